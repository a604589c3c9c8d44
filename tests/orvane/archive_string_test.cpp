// Tests for growable strings, the small formatter and the text conversions.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "archive_private.h"
#include "archive_string.h"

namespace {

// Frees the record at scope exit.
struct scoped_string {
    // Value-initialisation zeroes the record, so text is null and both lengths are 0. Growth
    // starts from this state, and the free below must accept it too.
    archive_string s{};
    ~scoped_string() { __archive_string_free(&s); }
    // Builds the copy from the stored length, not the terminator, so embedded NUL bytes take part
    // in comparisons. A record without storage reads as empty, because std::string must not be
    // built from a null pointer.
    std::string bytes() const { return s.text ? std::string(s.text, s.length) : std::string(); }
};

// The decoder hands its wide text to the caller as a malloc-style block, so unique_ptr needs
// std::free here in place of its default delete.
struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};

// Restores the C locale after a test switches it.
struct locale_guard {
    // setlocale changes the whole process, so a locale left behind would alter later tests. The
    // destructor also runs when a failed ASSERT or a skip returns early.
    ~locale_guard() { std::setlocale(LC_ALL, "C"); }
};

} // namespace

// Storage starts at 32 bytes and doubles while small, and from 8192 it grows by a quarter: 8192 +
// 2048 = 10240. When the request exceeds the grown size, the request wins, as with 32 to 100,
// where doubling gives only 64.
TEST(ArchiveStringEnsure, FollowsTheGrowthRule)
{
    struct { std::size_t start; std::size_t request; std::size_t want; } cases[] = {
        {0, 1, 32},
        {32, 33, 64},
        {64, 65, 128},
        {8192, 8193, 10240},
        {32, 100, 100},          // a jump larger than doubling goes to the request
        {32, 20, 32},            // already big enough: untouched
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        scoped_string str;
        if (c.start > 0) {
            // Brings the record to the starting size through the function under test. From empty,
            // a request of 32 or more is met exactly, which the check of buffer_length below
            // confirms before the real request is made.
            ASSERT_NE(__archive_string_ensure(&str.s, c.start), nullptr);
        }
        ASSERT_EQ(str.s.buffer_length, c.start == 0 ? 0U : c.start);
        // Success returns the record itself, so callers need only compare the result with null.
        ASSERT_EQ(__archive_string_ensure(&str.s, c.request), &str.s);
        EXPECT_EQ(str.s.buffer_length, c.want);
        EXPECT_NE(str.s.text, nullptr);
    }
}

// A plain record is used without a scope guard because the failing call must release the storage
// itself. If it did not, the 32 bytes allocated here would leak.
TEST(ArchiveStringEnsure, OverflowingGrowthFailsAndReleasesStorage)
{
    archive_string s{};
    ASSERT_NE(__archive_string_ensure(&s, 32), nullptr);
    // Pretend the buffer is so large that growing by a quarter overflows.
    s.buffer_length = SIZE_MAX - 8;
    // The request exceeds the pretended size, so the early exit for a big enough buffer does not
    // apply. Adding a quarter then wraps round to a small number, which must be seen as failure
    // and not used as a size.
    EXPECT_EQ(__archive_string_ensure(&s, SIZE_MAX), nullptr);
    EXPECT_EQ(s.text, nullptr);
    EXPECT_EQ(s.length, 0U);
    EXPECT_EQ(s.buffer_length, 0U);
}

// Append has no error result for running out of memory: it prints the message and exits with code
// 1. EXPECT_EXIT runs the block in a child process, so the test program itself survives.
TEST(ArchiveStringDeathTest, AppendThatCannotBeSizedEndsTheProcess)
{
    EXPECT_EXIT(
        {
            archive_string s{};
            __archive_strappend_char(&s, 'x');
            __archive_string_append(&s, "y", SIZE_MAX);
        },
        testing::ExitedWithCode(1), "^Fatal Internal Error in orvane: Out of memory\n$");
}

TEST(ArchiveString, AppendKeepsEmbeddedNulAndTerminates)
{
    scoped_string str;
    // The count is explicit because the literal holds a NUL in the middle. Append copies by count
    // and does not look for a terminator.
    __archive_string_append(&str.s, "a\0b", 3);
    EXPECT_EQ(str.s.length, 3U);
    EXPECT_EQ(str.bytes(), std::string("a\0b", 3));
    EXPECT_EQ(str.s.text[3], '\0');
    // C string readers still stop at the first NUL, so code that needs all three bytes must use
    // the length.
    EXPECT_STREQ(str.s.text, "a");
}

TEST(ArchiveString, StrncatStopsAtLimitOrNul)
{
    struct { const char* src; std::size_t limit; const char* want; } cases[] = {
        {"abcdef", 3, "abc"},
        {"ab", 3, "ab"},
        {"ab\0cd", 5, "ab"},
        {"abc", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src);
        scoped_string str;
        // The copy ends at whichever comes first. With \"ab\" and a limit of 3 the NUL ends it
        // after two bytes; with \"abcdef\" the limit ends it after three.
        __archive_strncat(&str.s, c.src, c.limit);
        EXPECT_EQ(str.bytes(), c.want);
        ASSERT_NE(str.s.text, nullptr);  // even zero bytes give storage
        EXPECT_EQ(str.s.text[str.s.length], '\0');
    }
}

TEST(ArchiveString, StrncatReadsNoMoreThanTheLimit)
{
    // Not terminated: reading past the limit would leave the allocation.
    auto raw = std::make_unique<char[]>(4);
    // Fills the block exactly, leaving no terminator. The comparison below may still pass after an
    // over-read, so a memory checker such as AddressSanitizer gives this test its full strength.
    std::memcpy(raw.get(), "wxyz", 4);
    scoped_string str;
    __archive_strncat(&str.s, raw.get(), 4);
    EXPECT_EQ(str.bytes(), "wxyz");
}

TEST(ArchiveString, ShortFormsTreatMissingTextAsEmpty)
{
    scoped_string str;
    archive_strcpy(&str.s, "old");
    // A null source still replaces the old text, so \"old\" must be gone and not merely left
    // alone.
    archive_strcpy(&str.s, nullptr);
    EXPECT_EQ(str.s.length, 0U);
    EXPECT_STREQ(archive_string_c_str(&str.s), "");
    // The bounded copy replaces, giving \"he\", while the next call appends, giving \"he!\".
    archive_strncpy(&str.s, "hello", 2);
    archive_strcat(&str.s, "!");
    EXPECT_EQ(str.bytes(), "he!");
}

// Neither record is freed at the end, which is right only while these calls allocate nothing.
// Should they begin to make storage, this test would leak as well as fail.
TEST(ArchiveString, ConcatAndCopyOfEmptyStringsMakeNoStorage)
{
    archive_string empty{};
    archive_string dest{};
    __archive_string_concat(&dest, &empty);
    EXPECT_EQ(dest.text, nullptr);
    __archive_string_copy(&dest, &empty);
    EXPECT_EQ(dest.text, nullptr);
    EXPECT_EQ(dest.length, 0U);
}

TEST(ArchiveString, CopyReplacesAndConcatAppends)
{
    scoped_string a, b;
    archive_strcpy(&a.s, "first");
    archive_strcpy(&b.s, "xy");
    __archive_string_concat(&a.s, &b.s);
    EXPECT_EQ(a.bytes(), "firstxy");
    // The new text is shorter than \"firstxy\", so the length must drop to 2 and a terminator must
    // land at index 2, over the old bytes.
    __archive_string_copy(&a.s, &b.s);
    EXPECT_EQ(a.bytes(), "xy");
    EXPECT_EQ(a.s.text[2], '\0');

    // Copying an empty source empties a destination that has storage.
    archive_string_empty(&b.s);
    __archive_string_copy(&a.s, &b.s);
    EXPECT_EQ(a.s.length, 0U);
    // EXPECT_STREQ fails on a null pointer, so this also shows that the destination still has
    // storage after being emptied.
    EXPECT_STREQ(a.s.text, "");
}

// Source and destination share one buffer. Growth may move that buffer, so a source pointer taken
// before the growth would point at released memory.
TEST(ArchiveString, AppendingAStringToItselfSurvivesGrowth)
{
    scoped_string str;
    // 31 characters and the terminator fill the 32 bytes exactly. Doubling the text needs 63
    // bytes, so the append cannot be done in place.
    archive_strcpy(&str.s, std::string(31, 'q').c_str());  // buffer of 32, full
    ASSERT_EQ(str.s.buffer_length, 32U);
    __archive_string_concat(&str.s, &str.s);               // must reallocate
    EXPECT_EQ(str.bytes(), std::string(62, 'q'));
    // Copying onto itself must not clear the length before reading it, or the text would vanish.
    __archive_string_copy(&str.s, &str.s);
    EXPECT_EQ(str.bytes(), std::string(62, 'q'));
}

TEST(ArchiveString, LongAppendsKeepEveryByte)
{
    scoped_string str;
    std::string want;
    for (int i = 0; i < 5000; i++) {
        // A repeating alphabet makes a lost or doubled byte shift what follows, so the comparison
        // catches it. A run of one letter would reveal only a wrong length.
        const char c = static_cast<char>('a' + i % 26);
        __archive_strappend_char(&str.s, c);
        want += c;
    }
    EXPECT_EQ(str.bytes(), want);
    // The extra byte is the terminator, which the buffer must hold but the length does not count.
    EXPECT_GE(str.s.buffer_length, want.size() + 1);
}

TEST(ArchiveString, FreeResetsTheRecord)
{
    archive_string s{};
    archive_strcpy(&s, "text");
    // Null text and zero lengths make the second free below harmless, and they match the state of
    // a fresh record.
    __archive_string_free(&s);
    EXPECT_EQ(s.text, nullptr);
    EXPECT_EQ(s.length, 0U);
    EXPECT_EQ(s.buffer_length, 0U);
    __archive_string_free(&s);  // twice is harmless
}

// ------------------------------------------------------------------ formatter

TEST(ArchiveStringFormat, ConvertsEachKind)
{
    scoped_string str;
    // Both %x and %X give lower-case digits, unlike printf. Octal 8 prints as 10, and %% takes no
    // argument.
    __archive_string_sprintf(&str.s, "%d|%u|%x|%X|%o|%c|%s|%%", -5, 5u, 255u, 255u, 8u, 'A', "t");
    EXPECT_EQ(str.bytes(), "-5|5|ff|ff|10|A|t|%");
}

// The limits test the digit conversion. INT64_MIN has no positive counterpart in 64 bits, so it
// cannot simply be negated. UINT64_MAX in octal needs 22 digits, one for the top bit and 21 for
// the other 63. The rows using l expect a 64-bit long.
TEST(ArchiveStringFormat, SixtyFourBitModifiers)
{
    // Variadic arguments must have exactly the type the modifier names, so each row makes its own
    // call in a lambda. The result is copied out before the local string is freed.
    struct { std::string want; std::string got; } cases[] = {
        {"-9223372036854775808", [] { scoped_string s; __archive_string_sprintf(&s.s, "%jd", static_cast<intmax_t>(INT64_MIN)); return s.bytes(); }()},
        {"9223372036854775807", [] { scoped_string s; __archive_string_sprintf(&s.s, "%ld", static_cast<long>(INT64_MAX)); return s.bytes(); }()},
        {"18446744073709551615", [] { scoped_string s; __archive_string_sprintf(&s.s, "%ju", static_cast<uintmax_t>(UINT64_MAX)); return s.bytes(); }()},
        {"1777777777777777777777", [] { scoped_string s; __archive_string_sprintf(&s.s, "%jo", static_cast<uintmax_t>(UINT64_MAX)); return s.bytes(); }()},
        {"ffffffffffffffff", [] { scoped_string s; __archive_string_sprintf(&s.s, "%lX", static_cast<unsigned long>(UINT64_MAX)); return s.bytes(); }()},
        {"-2147483648", [] { scoped_string s; __archive_string_sprintf(&s.s, "%d", INT32_MIN); return s.bytes(); }()},
        {"4294967295", [] { scoped_string s; __archive_string_sprintf(&s.s, "%u", UINT32_MAX); return s.bytes(); }()},
        {"0|0", [] { scoped_string s; __archive_string_sprintf(&s.s, "%d|%jx", 0, static_cast<uintmax_t>(0)); return s.bytes(); }()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

// Unknown conversions go through a va_list so the compiler's format check
// does not reject what the formatter must tolerate.
static void append_v(archive_string* as, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    __archive_string_vsprintf(as, fmt, ap);
    va_end(ap);
}

// Arguments pass through C varargs, so give it only plain values such as integers and char
// pointers, not class objects.
template <class... Args>
static std::string format_v(const char* fmt, Args... args)
{
    scoped_string str;
    append_v(&str.s, fmt, args...);
    return str.bytes();
}

TEST(ArchiveStringFormat, UnknownConversionsAreCopiedLiterally)
{
    EXPECT_EQ(format_v("%q"), "%q");
    EXPECT_EQ(format_v("%lq"), "%lq");
    EXPECT_EQ(format_v("50%"), "50%");
    // The rejected %5d must take no argument from the list. Otherwise it would use up the 7 and
    // leave nothing for the later %d.
    EXPECT_EQ(format_v("%5d|%d", 7), "%5d|7");   // no width: "%5" is literal
    // There is no z modifier, so a size_t has to be cast to uintmax_t and printed with %ju.
    EXPECT_EQ(format_v("%zu"), "%zu");
}

TEST(ArchiveStringFormat, AppendsAfterExistingText)
{
    scoped_string str;
    __archive_string_sprintf(&str.s, "a%d", 1);
    // Unlike the C function of similar name, this one adds to the text: \"a1\" followed by \"bc\".
    __archive_string_sprintf(&str.s, "b%s", "c");
    EXPECT_EQ(str.bytes(), "a1bc");
    EXPECT_EQ(str.s.text[str.s.length], '\0');
}

TEST(ArchiveStringFormat, MissingFormatKeepsTheText)
{
    scoped_string str;
    EXPECT_EQ(format_v(nullptr), "");
    archive_strcpy(&str.s, "kept");
    append_v(&str.s, nullptr);
    EXPECT_STREQ(str.s.text, "kept");
    EXPECT_EQ(str.s.length, 4U);
    // Copying \"kept\" needs 5 bytes and so gives the 32-byte minimum. The larger buffer shows
    // that the formatter reserves its space even when there is no format.
    EXPECT_GE(str.s.buffer_length, 64U);
}

TEST(ArchiveStringFormat, LongArgumentsGrowTheBuffer)
{
    const std::string big(10000, 'z');
    scoped_string str;
    __archive_string_sprintf(&str.s, "<%s>", big.c_str());
    EXPECT_EQ(str.bytes(), "<" + big + ">");
}

// ------------------------------------------------------------------ conversions

TEST(ArchiveStringUtf8, EncodesWideText)
{
    // The pair D800 DF48 joins as 0x10000 + 0x348 = 0x10348, while a lone D800 is encoded as if it
    // were a character. Four bytes carry 21 bits, so 0x1FFFFF still fits and 0x200000 becomes a
    // question mark. Values above 0xFFFF need a 32-bit wchar_t.
    struct { std::wstring in; std::string want; bool ok; } cases[] = {
        {L"abc", "abc", true},
        {L"\u00e9", "\xC3\xA9", true},
        {L"\u20ac", "\xE2\x82\xAC", true},
        {std::wstring{wchar_t(0xD800), wchar_t(0xDF48)}, "\xF0\x90\x8D\x88", true},  // U+10348 as a pair
        {std::wstring{wchar_t(0x10348)}, "\xF0\x90\x8D\x88", true},
        {std::wstring{wchar_t(0xD800), L'a'}, "\xED\xA0\x80" "a", true},   // lone surrogate
        {std::wstring{wchar_t(0x1FFFFF)}, "\xF7\xBF\xBF\xBF", true},
        {std::wstring{L'x', wchar_t(0x200000), L'y'}, "x?y", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        scoped_string str;
        // Text already present must stay in front, so the expected result starts with this mark.
        archive_strcpy(&str.s, "<");
        archive_string* r = __archive_strappend_w_utf8(&str.s, c.in.c_str());
        // Null reports that something could not be encoded, yet the text is still complete up to
        // the end, as \"x?y\" shows. Callers must not read null as nothing appended.
        EXPECT_EQ(r != nullptr, c.ok);
        EXPECT_EQ(str.bytes(), "<" + c.want);
    }
}

TEST(ArchiveStringUtf8, LongTextCrossesTheWorkArea)
{
    // Three-byte characters so a flush point falls between them.
    std::wstring in(1000, wchar_t(0x20AC));
    // The expected 3000 bytes are built without the encoder, so a character cut or lost at a flush
    // shows up as a difference.
    std::string want;
    for (int i = 0; i < 1000; i++)
        want += "\xE2\x82\xAC";
    scoped_string str;
    ASSERT_NE(__archive_strappend_w_utf8(&str.s, in.c_str()), nullptr);
    EXPECT_EQ(str.bytes(), want);
}

TEST(ArchiveStringUtf8, DecodesToWideText)
{
    // The overlong row C1 81 decodes as (1 << 6) | 1 = 0x41, the letter A. Only the bit pattern is
    // checked, not whether a shorter form exists.
    struct { std::string in; std::wstring want; } good[] = {
        {"", L""},
        {"abc", L"abc"},
        {"\xE2\x82\xAC", L"\u20ac"},
        {"\xC3\xA9x", L"\u00e9x"},
        {"\xF0\x90\x8D\x88", std::wstring{wchar_t(0x10348)}},
        {"\xC1\x81", L"A"},                        // overlong forms are accepted as decoded
        {"ab\0cd", L"ab"},                          // stops at the terminator
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.in);
        archive_string s{};
        __archive_string_append(&s, c.in.data(), c.in.size());
        std::unique_ptr<wchar_t, free_deleter> w(__archive_string_utf8_w(&s));
        // The source is freed before the result is read, so the wide text must be a separate
        // allocation that the caller owns.
        __archive_string_free(&s);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(std::wstring(w.get()), c.want);
    }

    // One bad sequence rejects the whole text: \"ok\\xFF\" gives null, not \"ok\". In the
    // truncated row, E2 announces two more bytes but the terminator follows after one.
    const std::string bad[] = {
        "\xC3\x28",           // wrong continuation
        "\xE2\x82",           // truncated at the end
        "\x80",               // stray continuation byte
        "\xF8\x88\x80\x80\x80", // five-byte lead
        "ok\xFF",
    };
    for (const auto& in : bad) {
        SCOPED_TRACE(in);
        archive_string s{};
        __archive_string_append(&s, in.data(), in.size());
        EXPECT_EQ(__archive_string_utf8_w(&s), nullptr);
        __archive_string_free(&s);
    }
}

TEST(ArchiveStringUtf8, RecordWithoutStorageGivesEmptyText)
{
    // Here text itself is null, so the decoder must not read through it. The caller still gets an
    // allocated, empty wide string to free.
    archive_string s{};
    std::unique_ptr<wchar_t, free_deleter> w(__archive_string_utf8_w(&s));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w.get()[0], L'\0');
}

TEST(ArchiveStringMbs, CLocaleConvertsAsciiAndRejectsTheRest)
{
    // Declared before the locale is changed, so it is put back on whichever path leaves the test.
    locale_guard restore;
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    scoped_string str;
    EXPECT_NE(__archive_strappend_w_mbs(&str.s, L"plain"), nullptr);
    EXPECT_EQ(str.bytes(), "plain");

    scoped_string bad;
    EXPECT_EQ(__archive_strappend_w_mbs(&bad.s, L"a\u20acb"), nullptr);
    // Checks only that nothing after the bad character was written, leaving open whether the
    // leading 'a' is kept. The UTF-8 encoder differs: it writes a question mark and goes on.
    EXPECT_EQ(bad.bytes().find('b'), std::string::npos);  // stops at once
}

TEST(ArchiveStringMbs, Utf8LocaleConvertsLongText)
{
    locale_guard restore;
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr)
        GTEST_SKIP() << "no C.UTF-8 locale";
    // Mixes two-byte and three-byte characters, 600 in all and 1500 bytes, so that character ends
    // fall at uneven offsets.
    std::wstring in;
    std::string want;
    for (int i = 0; i < 300; i++) {
        in += L"\u00e9\u20ac";
        want += "\xC3\xA9\xE2\x82\xAC";
    }
    scoped_string str;
    ASSERT_NE(__archive_strappend_w_mbs(&str.s, in.c_str()), nullptr);
    EXPECT_EQ(str.bytes(), want);

    // A surrogate code is not a character in this locale.
    scoped_string bad;
    // The locale's own converter refuses this value, whereas the UTF-8 encoder above accepts a
    // lone surrogate.
    const std::wstring lone{L'a', wchar_t(0xD800)};
    EXPECT_EQ(__archive_strappend_w_mbs(&bad.s, lone.c_str()), nullptr);
}

TEST(ArchiveEndian, RoundTripsBothOrders)
{
    unsigned char b[8];
    archive_be16enc(b, 0x1234);
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(archive_be16dec(b), 0x1234);
    archive_le32enc(b, 0x12345678);
    EXPECT_EQ(b[0], 0x78);
    EXPECT_EQ(archive_le32dec(b), 0x12345678U);
    archive_be64enc(b, 0x0102030405060708ULL);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[7], 0x08);
    EXPECT_EQ(archive_be64dec(b), 0x0102030405060708ULL);
    archive_le64enc(b, 0xF1F2F3F4F5F6F7F8ULL);
    EXPECT_EQ(b[0], 0xF8);
    EXPECT_EQ(archive_le64dec(b), 0xF1F2F3F4F5F6F7F8ULL);
    // Unaligned access works byte by byte.
    unsigned char u[9] = {0, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0};
    EXPECT_EQ(archive_be32dec(u + 1), 0xAABBCCDDU);
    EXPECT_EQ(archive_le16dec(u + 1), 0xBBAA);
}

// A round trip alone would pass if encoder and decoder made the same mistake, so both are compared
// with fixed bytes here.
TEST(ArchiveEndian, EveryWidthAndOrderLaysOutItsBytes)
{
    // High bits set in every byte, so that no promotion or sign extension
    // goes unnoticed.
    const unsigned char big[8] = {0xF1, 0xE2, 0xD3, 0xC4, 0xB5, 0xA6, 0x97, 0x88};
    const unsigned char little[8] = {0x88, 0x97, 0xA6, 0xB5, 0xC4, 0xD3, 0xE2, 0xF1};
    EXPECT_EQ(archive_be16dec(big), 0xF1E2);
    EXPECT_EQ(archive_be32dec(big), 0xF1E2D3C4U);
    EXPECT_EQ(archive_be64dec(big), 0xF1E2D3C4B5A69788ULL);
    // The little array is the big one reversed, so the top 16 bits of the value are its last two
    // bytes, E2 F1, at offset 6. The top 32 bits start at offset 4.
    EXPECT_EQ(archive_le16dec(little + 6), 0xF1E2);
    EXPECT_EQ(archive_le32dec(little + 4), 0xF1E2D3C4U);
    EXPECT_EQ(archive_le64dec(little), 0xF1E2D3C4B5A69788ULL);

    // Shared by all the encoders without clearing, so each comparison covers only the width just
    // written.
    unsigned char out[8] = {};
    archive_be16enc(out, 0xF1E2);
    EXPECT_EQ(std::memcmp(out, big, 2), 0);
    archive_be32enc(out, 0xF1E2D3C4U);
    EXPECT_EQ(std::memcmp(out, big, 4), 0);
    archive_be64enc(out, 0xF1E2D3C4B5A69788ULL);
    EXPECT_EQ(std::memcmp(out, big, 8), 0);
    archive_le16enc(out, 0xF1E2);
    EXPECT_EQ(std::memcmp(out, little + 6, 2), 0);
    archive_le32enc(out, 0xF1E2D3C4U);
    EXPECT_EQ(std::memcmp(out, little + 4, 4), 0);
    archive_le64enc(out, 0xF1E2D3C4B5A69788ULL);
    EXPECT_EQ(std::memcmp(out, little, 8), 0);
}
