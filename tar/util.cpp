// Console helpers of hemlo: escaped printing, yes/no questions, lazy -C, numbers, loose path comparison.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>
#include <string>

#include "err.h"
#include "hemlo.h"

std::size_t hemlo_expand_char(char* buffer, std::size_t offset, char byte)
{
    return tolv_escape_byte(buffer + offset, static_cast<unsigned char>(byte), true);
}

// Plain printable ASCII other than the backslash is shown as it is in every
// locale the commands run in; it needs no character decoding.
static bool util_plain_ascii(std::string_view text)
{
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7f || c == '\\')
            return false;
    }
    return true;
}

void safe_fprintf(FILE* stream, const char* format, ...)
{
    if (tolv_before_message != nullptr)
        tolv_before_message();
    va_list args;
    // The commonest call prints one name as it is: no formatting, and for
    // plain ASCII no escaping either.
    if (format[0] == '%' && format[1] == 's' && format[2] == '\0') {
        va_start(args, format);
        const char* name = va_arg(args, const char*);
        va_end(args);
        const std::string_view view = name != nullptr ? std::string_view(name) : std::string_view("(null)");
        if (util_plain_ascii(view)) {
            std::fwrite(view.data(), 1, view.size(), stream);
        } else {
            const std::string shown = tolv_escape(view);
            std::fwrite(shown.data(), 1, shown.size(), stream);
        }
        return;
    }
    va_start(args, format);
    std::string text;
    {
        va_list copy;
        va_copy(copy, args);
        const int length = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (length < 0) {
            va_end(args);
            return;
        }
        try {
            text.resize(static_cast<std::size_t>(length) + 1);
        } catch (const std::bad_alloc&) {
            text.resize(256);  // without memory, the start of the text is shown
        }
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(std::min<std::size_t>(static_cast<std::size_t>(length), text.size() - 1));
    }
    va_end(args);
    const std::string shown = tolv_escape(text);
    std::fwrite(shown.data(), 1, shown.size(), stream);
}

int yes(const char* format, ...)
{
    if (tolv_before_message != nullptr)
        tolv_before_message();
    va_list args;
    va_start(args, format);
    std::string question;
    {
        va_list copy;
        va_copy(copy, args);
        const int length = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (length > 0) {
            question.resize(static_cast<std::size_t>(length) + 1);
            std::vsnprintf(question.data(), question.size(), format, args);
            question.resize(static_cast<std::size_t>(length));
        }
    }
    va_end(args);
    const std::string shown = tolv_escape(question);
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    std::fprintf(stderr, " (y/N)? ");
    std::fflush(stderr);

    // The answer comes from the terminal on descriptor 2, since standard
    // input may be carrying the archive. The reply is read to its line end,
    // one byte at a time so nothing after it is taken, and so no rest of a
    // long reply answers the next question; a reply that stops without a
    // line end is not waited on.
    int answer = -1;
    bool first = true;
    for (;;) {
        if (!first) {
            pollfd p{2, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
                break;
        }
        char c = 0;
        const ssize_t n = ::read(2, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        first = false;
        if (n <= 0 || c == '\n')
            break;
        if (answer < 0 && !std::isspace(static_cast<unsigned char>(c)))
            answer = (c == 'y' || c == 'Y') ? 1 : 0;
    }
    return answer == 1 ? 1 : 0;
}

void set_chdir(hemlo_state* state, const char* directory)
{
    try {
        if (directory[0] == '/')
            state->pending_dir.reset();
        if (state->pending_dir) {
            std::string& old = *state->pending_dir;
            if (!old.empty() && old.back() == '/')
                old.pop_back();
            old += '/';
            old += directory;
        } else {
            state->pending_dir = std::string(directory);
        }
    } catch (const std::bad_alloc&) {
        tolv_errc(1, ENOMEM, "No memory");
    }
}

void do_chdir(hemlo_state* state)
{
    if (!state->pending_dir)
        return;
    if (::chdir(state->pending_dir->c_str()) != 0)
        tolv_errc(1, 0, "could not chdir to '%s'\n", state->pending_dir->c_str());
    state->pending_dir.reset();
}

int pathcmp(const char* a, const char* b)
{
    if (a[0] == '.' && a[1] == '/' && a[2] != '\0')
        a += 2;
    if (b[0] == '.' && b[1] == '/' && b[2] != '\0')
        b += 2;
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    if (*a == *b)
        return 0;
    // A trailing '/' on one side alone does not make the names differ.
    if ((a[0] == '/' && a[1] == '\0' && *b == '\0') || (b[0] == '/' && b[1] == '\0' && *a == '\0'))
        return 0;
    return static_cast<int>(static_cast<unsigned char>(*a)) - static_cast<int>(static_cast<unsigned char>(*b));
}
