// Warnings and fatal errors of the commands, prefixed by the program name.
#ifndef ORVANE_FE_ERR_H
#define ORVANE_FE_ERR_H

#include <cstdarg>

// The name every message starts with; each program's main sets it first.
extern const char* tolv_progname;

void tolv_vwarnc(int error_number, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));
void tolv_warnc(int error_number, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void tolv_errc(int status, int error_number, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#endif
