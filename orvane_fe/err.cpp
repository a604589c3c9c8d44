// Warnings and fatal errors of the commands, prefixed by the program name.
#include "err.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <vector>

std::size_t tolv_escape_byte(char* out, unsigned char c, bool backslashes)
{
    if (std::isprint(c) && (c != '\\' || !backslashes)) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    out[0] = '\\';
    char code = 0;
    switch (c) {
    case '\a': code = 'a'; break;
    case '\b': code = 'b'; break;
    case '\t': code = 't'; break;
    case '\n': code = 'n'; break;
    case '\v': code = 'v'; break;
    case '\f': code = 'f'; break;
    case '\r': code = 'r'; break;
    case '\\': code = '\\'; break;
    }
    if (code != 0) {
        out[1] = code;
        return 2;
    }
    out[1] = static_cast<char>('0' + ((c >> 6) & 7));
    out[2] = static_cast<char>('0' + ((c >> 3) & 7));
    out[3] = static_cast<char>('0' + (c & 7));
    return 4;
}

const char* tolv_progname = nullptr;
void (*tolv_before_message)() = nullptr;

namespace {

void escape_byte(std::string& out, unsigned char c, bool backslashes)
{
    char shown[4];
    out.append(shown, tolv_escape_byte(shown, c, backslashes));
}

std::string format_text(const char* format, va_list arguments)
{
    va_list copy;
    va_copy(copy, arguments);
    std::array<char, 512> first{};
    const int length = std::vsnprintf(first.data(), first.size(), format, copy);
    va_end(copy);
    if (length < 0)
        return {};
    if (static_cast<std::size_t>(length) < first.size())
        return std::string(first.data(), static_cast<std::size_t>(length));
    std::vector<char> full(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(full.data(), full.size(), format, arguments);
    return std::string(full.data(), static_cast<std::size_t>(length));
}

void check_stdout()
{
    // Output already lost to a closed pipe ends as quietly as the signal would.
    const bool failed_before = std::ferror(stdout) != 0;
    errno = 0;
    const bool failed = std::fclose(stdout) != 0 || failed_before;
    // A closed descriptor that nothing was written to is no lost output.
    if (!failed || errno == EPIPE || (errno == EBADF && !failed_before))
        return;
    std::fprintf(stderr, "%s: write error\n", tolv_progname != nullptr ? tolv_progname : "");
    std::fflush(stderr);
    _exit(1);
}

} // namespace

std::string tolv_escape(std::string_view text, bool backslashes)
{
    // Plain printable ASCII is itself in every locale the commands run in,
    // so it needs no character decoding; most names are nothing else.
    auto plain = [backslashes](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7f && (c != '\\' || !backslashes);
    };
    std::string out;
    out.reserve(text.size());
    std::mbstate_t state{};
    std::size_t i = 0;
    while (i < text.size()) {
        if (plain(text[i]) && std::mbsinit(&state)) {
            out += text[i++];
            continue;
        }
        wchar_t wc = 0;
        std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
            for (; i < text.size(); ++i)
                escape_byte(out, static_cast<unsigned char>(text[i]), backslashes);
            break;
        }
        if (n == 0)
            n = 1;  // an embedded NUL
        if (std::iswprint(static_cast<std::wint_t>(wc)) && (wc != L'\\' || !backslashes))
            out.append(text.data() + i, n);
        else
            for (std::size_t k = 0; k < n; ++k)
                escape_byte(out, static_cast<unsigned char>(text[i + k]), backslashes);
        i += n;
    }
    return out;
}

void tolv_escaped_printf(FILE* stream, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string text = tolv_escape(format_text(format, arguments));
    va_end(arguments);
    std::fwrite(text.data(), 1, text.size(), stream);
}

void tolv_vwarnc(int error_number, const char* format, va_list arguments)
{
    if (tolv_before_message != nullptr)
        tolv_before_message();
    std::string text = format_text(format, arguments);
    // Line ends that the format itself ends with stay line ends.
    std::size_t keep = text.size();
    while (keep > 0 && text[keep - 1] == '\n')
        --keep;
    std::string line = tolv_progname != nullptr ? tolv_progname : "";
    line += ": ";
    line += tolv_escape(std::string_view(text).substr(0, keep), false);
    line.append(text, keep, std::string::npos);
    if (error_number > 0) {
        line += ": ";
        line += std::strerror(error_number);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void tolv_warnc(int error_number, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    tolv_vwarnc(error_number, format, arguments);
    va_end(arguments);
}

void tolv_errc(int status, int error_number, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    tolv_vwarnc(error_number, format, arguments);
    va_end(arguments);
    std::exit(status);
}

const char* tolv_i64toa(std::int64_t value)
{
    static char buffer[24];
    char* p = buffer + sizeof buffer;
    *--p = '\0';
    // Work on the magnitude as unsigned so the most negative value is exact.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--p = '-';
    return p;
}

int tolv_system_errno(int error_number)
{
    // EILSEQ and EINVAL are what the library stores for damaged input and
    // for wrong calls; no system call failed behind those messages.
    if (error_number <= 0 || error_number == EILSEQ || error_number == EINVAL)
        return 0;
    return error_number;
}

void tolv_check_stdout_at_exit()
{
    std::atexit(check_stdout);
}
