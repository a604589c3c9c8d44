// Console helpers of hemlo: escaped printing, yes/no questions, lazy -C, numbers, loose path comparison.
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

// Pending escaped output is written out past this size; the margin leaves
// room for one more escaped character of up to four bytes.
static constexpr std::size_t util_flush_threshold = 256 - 20;

std::size_t hemlo_expand_char(char* buffer, std::size_t offset, char byte)
{
    const auto c = static_cast<unsigned char>(byte);
    char* p = buffer + offset;
    if (std::isprint(c) && c != '\\') {
        *p = byte;
        return 1;
    }
    p[0] = '\\';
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
        p[1] = code;
        return 2;
    }
    p[1] = static_cast<char>('0' + ((c >> 6) & 7));
    p[2] = static_cast<char>('0' + ((c >> 3) & 7));
    p[3] = static_cast<char>('0' + (c & 7));
    return 4;
}

static void util_flush(FILE* stream, std::string& pending)
{
    if (!pending.empty())
        std::fwrite(pending.data(), 1, pending.size(), stream);
    pending.clear();
}

// Appends one byte in escaped form.
static void util_expand_into(std::string& pending, char byte)
{
    std::array<char, 4> piece{};
    const std::size_t n = hemlo_expand_char(piece.data(), 0, byte);
    pending.append(piece.data(), n);
}

void safe_fprintf(FILE* stream, const char* format, ...)
{
    // A first attempt in a small buffer; longer texts are formatted again
    // at their full length. Without memory for that, the short form is used.
    std::array<char, 256> first{};
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(first.data(), first.size(), format, args);
    va_end(args);
    if (length < 0)
        return;

    std::string full;
    std::string_view text(first.data(), std::min<std::size_t>(static_cast<std::size_t>(length), first.size() - 1));
    if (static_cast<std::size_t>(length) >= first.size()) {
        try {
            full.resize(static_cast<std::size_t>(length) + 1);
            va_start(args, format);
            std::vsnprintf(full.data(), full.size(), format, args);
            va_end(args);
            text = std::string_view(full.data(), static_cast<std::size_t>(length));
        } catch (const std::bad_alloc&) {
            // keep the truncated text
        }
    }

    std::string pending;
    try {
        pending.reserve(256);
    } catch (const std::bad_alloc&) {
    }
    std::mbstate_t state{};
    bool decoding = true;
    std::size_t i = 0;
    while (i < text.size()) {
        if (decoding) {
            wchar_t wc = 0;
            std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
            if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
                // From the first undecodable byte on, every byte is shown on its own.
                util_expand_into(pending, text[i]);
                ++i;
                decoding = false;
            } else {
                if (n == 0)
                    n = 1;  // an embedded NUL
                if (std::iswprint(static_cast<std::wint_t>(wc)) && wc != L'\\') {
                    pending.append(text.data() + i, n);
                } else {
                    for (std::size_t k = 0; k < n; ++k)
                        util_expand_into(pending, text[i + k]);
                }
                i += n;
            }
        } else {
            util_expand_into(pending, text[i]);
            ++i;
        }
        if (pending.size() > util_flush_threshold)
            util_flush(stream, pending);
    }
    util_flush(stream, pending);
}

int yes(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, " (y/N)? ");
    std::fflush(stderr);

    // The answer comes from the terminal on descriptor 2, since standard
    // input may be carrying the archive.
    std::array<char, 32> reply{};
    ssize_t n;
    do {
        n = ::read(2, reply.data(), reply.size() - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return 0;
    for (ssize_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(reply[static_cast<std::size_t>(i)]);
        if (std::isspace(c))
            continue;
        return (c == 'y' || c == 'Y') ? 1 : 0;
    }
    return 0;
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

const char* tar_i64toa(std::int64_t value)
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
