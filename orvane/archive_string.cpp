// Growable byte strings, the small formatter and wide/UTF-8/locale conversions.
#include "archive_string.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "archive_private.h"
#include "checked.h"
#include "utf8.h"

namespace {

// Does not return: __archive_errx ends the process with exit status 1, so callers go on as if the
// allocation had succeeded.
[[noreturn]] void string_out_of_memory()
{
    __archive_errx(1, "Out of memory");
}

// Leaves the record as a valid empty string, so it can be filled again, and a second release only
// frees a null pointer.
void string_release(archive_string* as)
{
    std::free(as->text);
    as->text = nullptr;
    as->length = 0;
    as->buffer_length = 0;
}

// True when `p` lies inside the string's own buffer, so an append from it
// must survive the buffer moving.
bool string_owns(const archive_string* as, const void* p)
{
    if (as->text == nullptr || p == nullptr)
        return false;
    // The built-in < on pointers into unrelated objects has no specified result; the std::less
    // family guarantees a total order, which this test needs because p may point anywhere.
    std::less_equal<const void*> le;
    std::less<const void*> lt;
    return le(as->text, p) && lt(p, as->text + as->buffer_length);
}

} // namespace

// Makes room for at least s bytes, terminator included, so callers pass text length plus one. On
// failure the old text is freed and null is returned; the previous contents are gone.
archive_string* __archive_string_ensure(archive_string* as, std::size_t s)
{
    if (as->text != nullptr && as->buffer_length >= s)
        return as;

    // Grows in steps to keep repeated small appends cheap: at least 32 bytes, doubling below 8192,
    // then a quarter more. A 32-byte buffer asked for 33 becomes 64, and one of 8192 becomes
    // 10240. A request beyond the step is met exactly, so an empty string asked for 100 gets 100.
    std::size_t new_length = as->buffer_length;
    if (new_length < 32) {
        new_length = 32;
    } else if (new_length < 8192) {
        new_length += new_length;
    } else {
        auto grown = orvane::checked_add(new_length, new_length / 4);
        if (!grown) {
            string_release(as);
            return nullptr;
        }
        new_length = *grown;
    }
    if (new_length < s)
        new_length = s;

    char* p = static_cast<char*>(std::realloc(as->text, new_length));
    // A failed realloc leaves the old block allocated, so it has to be released here.
    if (p == nullptr) {
        string_release(as);
        return nullptr;
    }
    as->text = p;
    as->buffer_length = new_length;
    return as;
}

// Every append in this file ends here. It copies exactly s bytes, embedded zero bytes included,
// and terminates the result. Overflow of the size and lack of memory both end the process.
archive_string* __archive_string_append(archive_string* as, const char* p, std::size_t s)
{
    auto need = orvane::checked_add(as->length, s);
    if (need)
        need = orvane::checked_add(*need, std::size_t{1});
    if (!need)
        string_out_of_memory();

    // Appending a string to itself: the source moves with the buffer.
    const bool own = string_owns(as, p);
    const std::size_t own_offset = own ? static_cast<std::size_t>(p - as->text) : 0;
    if (__archive_string_ensure(as, *need) == nullptr)
        string_out_of_memory();
    // The old p may point into freed memory after the call above, so it is rebuilt from the
    // offset. Appending 2 bytes from offset 1 of "abc" gives "abcbc" even when the buffer moved.
    if (own)
        p = as->text + own_offset;

    // A null p is allowed when s is 0, and memmove must not be given a null pointer. The
    // terminator is still written below.
    if (s > 0)
        std::memmove(as->text + as->length, p, s);
    as->length += s;
    as->text[as->length] = '\0';
    return as;
}

// Stops at the first zero byte or after n bytes, whichever comes first, so p needs no terminator
// within n. A null pointer appends nothing but still leaves the string allocated and terminated.
archive_string* __archive_strncat(archive_string* as, const void* _p, std::size_t n)
{
    const char* p = static_cast<const char*>(_p);
    std::size_t s = 0;
    if (p != nullptr) {
        const void* nul = std::memchr(p, '\0', n);
        s = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : n;
    }
    return __archive_string_append(as, p, s);
}

archive_string* __archive_strappend_char(archive_string* as, char c)
{
    return __archive_string_append(as, &c, 1);
}

// Uses the stored length, not a terminator, so embedded zero bytes are carried over. An empty src
// leaves dest untouched and may have null text.
void __archive_string_concat(archive_string* dest, archive_string* src)
{
    if (src->length > 0)
        __archive_string_append(dest, src->text, src->length);
}

void __archive_string_copy(archive_string* dest, archive_string* src)
{
    // An empty source may have no storage, so dest is emptied in place; it keeps its buffer and
    // nothing is allocated.
    if (src->length == 0) {
        dest->length = 0;
        if (dest->text != nullptr)
            dest->text[0] = '\0';
        return;
    }
    if (dest == src)
        return;
    auto need = orvane::checked_add(src->length, std::size_t{1});
    if (!need || __archive_string_ensure(dest, *need) == nullptr)
        string_out_of_memory();
    std::memmove(dest->text, src->text, src->length);
    dest->length = src->length;
    dest->text[dest->length] = '\0';
}

void __archive_string_free(archive_string* as)
{
    string_release(as);
}

// ------------------------------------------------------------------ formatter

namespace {

// Digits come out lowest first, so the buffer is filled from its end: 26 in base 16 stores 'a',
// then '1', giving "1a". The loop tests after the first digit so that 0 prints as "0".
void string_append_unsigned(archive_string* as, std::uint64_t v, unsigned base)
{
    static const char digits[] = "0123456789abcdef";
    // 64 bits in base 8 is 22 digits.
    std::array<char, 24> buf{};
    std::size_t i = buf.size();
    do {
        buf[--i] = digits[v % base];
        v /= base;
    } while (v != 0);
    __archive_string_append(as, buf.data() + i, buf.size() - i);
}

void string_append_signed(archive_string* as, std::int64_t v)
{
    std::uint64_t magnitude;
    if (v < 0) {
        __archive_strappend_char(as, '-');
        // Negate in unsigned arithmetic so the most negative value is safe.
        magnitude = ~static_cast<std::uint64_t>(v) + 1;
    } else {
        magnitude = static_cast<std::uint64_t>(v);
    }
    string_append_unsigned(as, magnitude, 10);
}

} // namespace

// Appends to the text already held; callers who want a fresh string empty it first. It knows %c,
// %d, %o, %u, %x, %X, %s and %%, with one optional j or l, and no widths or precisions. %X prints
// lowercase digits like %x.
void __archive_string_vsprintf(archive_string* as, const char* fmt, va_list ap)
{
    if (__archive_string_ensure(as, 64) == nullptr)
        string_out_of_memory();

    // A missing format appends nothing; the text already held is kept.
    if (fmt == nullptr) {
        as->text[as->length] = '\0';
        return;
    }

    for (const char* p = fmt; *p != '\0'; p++) {
        if (*p != '%') {
            __archive_strappend_char(as, *p);
            continue;
        }
        const char* conv = p + 1;
        bool wide = false;
        // Either prefix makes the integer conversions read a 64-bit argument; without it they read
        // an int or unsigned int.
        if (*conv == 'j' || *conv == 'l') {
            wide = true;
            conv++;
        }
        switch (*conv) {
        case '%':
            __archive_strappend_char(as, '%');
            break;
        case 'c':
            __archive_strappend_char(as, static_cast<char>(va_arg(ap, int)));
            break;
        case 'd':
            if (wide)
                string_append_signed(as, va_arg(ap, std::int64_t));
            else
                string_append_signed(as, va_arg(ap, int));
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            const unsigned base = *conv == 'o' ? 8 : *conv == 'u' ? 10 : 16;
            const std::uint64_t v = wide ? va_arg(ap, std::uint64_t) : va_arg(ap, unsigned int);
            string_append_unsigned(as, v, base);
            break;
        }
        case 's': {
            const char* s = va_arg(ap, const char*);
            archive_strcat(as, s != nullptr ? s : "(null)");
            break;
        }
        // Here continue belongs to the for loop, which steps over the '%' alone: "%5d" comes out
        // as "%5d" and takes no argument. A '%' at the very end also lands here and is kept.
        default:
            // Not a conversion we know: keep the "%" and rescan what follows.
            __archive_strappend_char(as, '%');
            continue;
        }
        // Moves to the conversion letter; the loop's own increment then steps past it.
        p = conv;
    }
}

void __archive_string_sprintf(archive_string* as, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    __archive_string_vsprintf(as, fmt, ap);
    va_end(ap);
}

// ------------------------------------------------------------------ conversions

archive_string* __archive_strappend_w_utf8(archive_string* as, const wchar_t* w)
{
    std::array<char, 256> buf{};
    std::size_t n = 0;
    bool ok = true;

    for (; *w != L'\0'; w++) {
        // Flushing at 240 keeps at least 17 bytes free for the next encoded character.
        if (n >= 240) {
            __archive_string_append(as, buf.data(), n);
            n = 0;
        }
        const std::uint32_t wc = orvane::wide_code_point(w);
        const std::size_t len =
            orvane::utf8_encode(wc, std::span<char, orvane::utf8_max_length>(buf.data() + n, orvane::utf8_max_length));
        // A code point that cannot be encoded becomes '?' and conversion goes on, so null here
        // means the whole text was appended with substitutions.
        if (len == 0) {
            buf[n++] = '?';
            ok = false;
        }
        n += len;
    }
    __archive_string_append(as, buf.data(), n);
    return ok ? as : nullptr;
}

archive_string* __archive_strappend_w_mbs(archive_string* as, const wchar_t* w)
{
    std::array<char, 256> buf{};
    const std::size_t max_char = MB_CUR_MAX;
    std::size_t n = 0;
    std::mbstate_t shift{};

    for (; *w != L'\0'; w++) {
        // wcrtomb may write up to MB_CUR_MAX bytes, so the chunk is flushed once less than that is
        // left.
        if (buf.size() - n < max_char) {
            __archive_string_append(as, buf.data(), n);
            n = 0;
        }
        const std::size_t r = std::wcrtomb(buf.data() + n, *w, &shift);
        // Unlike the UTF-8 version this stops at once. Chunks flushed earlier stay in the string;
        // the pending one is dropped.
        if (r == static_cast<std::size_t>(-1))
            return nullptr;
        n += r;
    }
    __archive_string_append(as, buf.data(), n);
    return as;
}

wchar_t* __archive_string_utf8_w(archive_string* as)
{
    // Each decoded character uses at least one byte and fills one wchar_t, so length plus one for
    // the terminator is enough.
    auto count = orvane::checked_add(as->length, std::size_t{1});
    std::optional<std::size_t> bytes;
    if (count)
        bytes = orvane::checked_mul(*count, sizeof(wchar_t));
    if (!bytes)
        string_out_of_memory();
    auto* ws = static_cast<wchar_t*>(std::malloc(*bytes));
    if (ws == nullptr)
        string_out_of_memory();

    const auto* src = reinterpret_cast<const unsigned char*>(as->text);
    const std::size_t len = src != nullptr ? as->length : 0;
    std::size_t i = 0;
    wchar_t* dest = ws;
    // Conversion ends at an embedded zero byte, even if the stored length goes further.
    while (i < len && src[i] != 0) {
        const orvane::utf8_char c =
            orvane::utf8_next({reinterpret_cast<const char*>(src) + i, len - i});
        // Malformed input yields null and no partial result; running out of memory ends the
        // process instead.
        if (c.status != orvane::utf8_status::ok) {
            std::free(ws);
            return nullptr;
        }
        i += c.length;
        *dest++ = static_cast<wchar_t>(c.value);
    }
    *dest = L'\0';
    return ws;
}
