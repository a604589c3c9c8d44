// Warnings and fatal errors of the commands, prefixed by the program name.
#include "err.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* tolv_progname = nullptr;

void tolv_vwarnc(int error_number, const char* format, va_list arguments)
{
    std::fprintf(stderr, "%s: ", tolv_progname != nullptr ? tolv_progname : "");
    std::vfprintf(stderr, format, arguments);
    if (error_number != 0)
        std::fprintf(stderr, ": %s", std::strerror(error_number));
    std::fprintf(stderr, "\n");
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
