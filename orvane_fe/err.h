// Warnings and fatal errors of the commands, prefixed by the program name.
#ifndef ORVANE_FE_ERR_H
#define ORVANE_FE_ERR_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// The name every message starts with; each program's main sets it first.
extern const char* tolv_progname;

// Messages are shown with tolv_escape applied (backslashes kept), so a
// name quoted in one cannot drive the terminal. An error number above 0
// adds the system's text; 0 or below adds nothing.
// Called before any message is written, when set: a command that holds
// output back (work done ahead on other threads) writes it out first, so
// messages stay in order.
extern void (*tolv_before_message)();

void tolv_vwarnc(int error_number, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));
void tolv_warnc(int error_number, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void tolv_errc(int status, int error_number, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// `text` as the listings show names: characters the locale cannot print
// and backslashes become escapes (\n, \t, \\, \033 ...); from the first
// byte that does not decode on, every byte is shown on its own. Messages
// leave backslashes alone (`backslashes` false): some quote one, and a
// backslash does nothing to a terminal.
std::string tolv_escape(std::string_view text, bool backslashes = true);
// One byte as tolv_escape shows it, written to `out` (room for 4 bytes);
// returns how many bytes that took.
std::size_t tolv_escape_byte(char* out, unsigned char c, bool backslashes);
// Writes tolv_escape of the formatted text to `stream`.
void tolv_escaped_printf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// `value` in decimal, for messages and listings. The text stays valid until
// the next call.
const char* tolv_i64toa(std::int64_t value);

// The error number of a library message worth showing as system text: the
// library's own codes (misc, file format, programmer) have none.
int tolv_system_errno(int error_number);

// Makes a failed write or close of standard output end the process with
// "write error" and status 1, however it ends.
void tolv_check_stdout_at_exit();

#endif
