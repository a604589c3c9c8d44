// Tests of hemlo's console helpers: escaped printing, yes/no, -C, numbers, path comparison.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <string>

#include "hemlo.h"

namespace {

// Captures what safe_fprintf writes to a stream.
template <typename F>
std::string printed(F&& print)
{
    FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    print(f);
    std::fflush(f);
    std::string out;
    std::rewind(f);
    int c;
    while ((c = std::fgetc(f)) != EOF)
        out += static_cast<char>(c);
    std::fclose(f);
    return out;
}

struct LocaleScope {
    std::string saved;
    explicit LocaleScope(const char* name)
    {
        saved = std::setlocale(LC_ALL, nullptr);
        have = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~LocaleScope() { std::setlocale(LC_ALL, saved.c_str()); }
    bool have = false;
};

} // namespace

TEST(HemloExpandChar, EscapesEveryKindOfByte)
{
    struct { char byte; std::string want; } cases[] = {
        {'a', "a"}, {' ', " "}, {'~', "~"},
        {'\a', "\\a"}, {'\b', "\\b"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\v', "\\v"},
        {'\f', "\\f"}, {'\r', "\\r"}, {'\\', "\\\\"},
        {'\033', "\\033"}, {'\0', "\\000"}, {'\177', "\\177"}, {static_cast<char>(233), "\\351"},
        {static_cast<char>(255), "\\377"},
    };
    LocaleScope c("C");
    for (const auto& t : cases) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(t.byte)));
        char buffer[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
        const std::size_t n = hemlo_expand_char(buffer, 2, t.byte);
        EXPECT_EQ(std::string(buffer + 2, n), t.want);
        EXPECT_EQ(buffer[1], '#');      // nothing before the offset
        EXPECT_EQ(buffer[2 + n], '#');  // nothing after the written bytes
    }
}

TEST(SafeFprintf, EscapesNamesInTheCLocale)
{
    LocaleScope c("C");
    struct { std::string name, want; } cases[] = {
        {"plain", "plain"},
        {"a\nb", "a\\nb"},
        {"a\\b", "a\\\\b"},
        {"esc\033[2J", "esc\\033[2J"},
        {"caf\xc3\xa9", "caf\\303\\251"},  // not decodable as ASCII
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.want);
        EXPECT_EQ(printed([&](FILE* f) { safe_fprintf(f, "%s", t.name.c_str()); }), t.want);
    }
}

TEST(SafeFprintf, StopsDecodingAfterTheFirstBadByteInUtf8)
{
    LocaleScope u("C.UTF-8");
    if (!u.have)
        GTEST_SKIP() << "no UTF-8 locale";
    EXPECT_EQ(printed([](FILE* f) { safe_fprintf(f, "%s", "caf\xc3\xa9"); }), "caf\xc3\xa9");
    // Byte 233 alone does not decode; the valid letter after it is then shown byte by byte.
    EXPECT_EQ(printed([](FILE* f) { safe_fprintf(f, "%s", "a\xe9z\xc3\xa9"); }), "a\\351z\\303\\251");
    // A truncated sequence at the end of the text does not decode either.
    EXPECT_EQ(printed([](FILE* f) { safe_fprintf(f, "%s", "x\xc3"); }), "x\\303");
}

TEST(SafeFprintf, PrintsLongTextsWhole)
{
    LocaleScope c("C");
    const std::string name(1000, 'n');
    EXPECT_EQ(printed([&](FILE* f) { safe_fprintf(f, "%s", name.c_str()); }), name);
    // Escapes that straddle the flush point are not cut.
    const std::string newlines(300, '\n');
    std::string want;
    for (int i = 0; i < 300; ++i)
        want += "\\n";
    EXPECT_EQ(printed([&](FILE* f) { safe_fprintf(f, "%s", newlines.c_str()); }), want);
    EXPECT_EQ(printed([&](FILE* f) { safe_fprintf(f, "%s-%d", name.c_str(), 7); }), name + "-7");
}

TEST(Pathcmp, ComparesLoosely)
{
    struct { const char* a; const char* b; int sign; } cases[] = {
        {"./a", "a", 0}, {"a", "./a", 0}, {"dir/", "dir", 0}, {"dir", "dir/", 0},
        {"a", "a", 0}, {"a", "b", -1}, {"b", "a", 1},
        {"./", "", 1},          // nothing follows the prefix, so it stays
        {"dir//", "dir", 1},    // only one trailing slash is ignored
        {"\xe9", "a", 1},       // bytes compare as unsigned
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.a) + " vs " + t.b);
        const int r = pathcmp(t.a, t.b);
        EXPECT_EQ((r > 0) - (r < 0), t.sign);
    }
}

TEST(SetChdir, JoinsRelativeDirectories)
{
    struct { std::vector<const char*> dirs; const char* want; } cases[] = {
        {{"a", "b"}, "a/b"},
        {{"/x", "y"}, "/x/y"},
        {{"x/", "y"}, "x/y"},
        {{"a", "/abs"}, "/abs"},
        {{"a"}, "a"},
    };
    for (const auto& t : cases) {
        hemlo_state s{};
        for (const char* d : t.dirs)
            set_chdir(&s, d);
        ASSERT_TRUE(s.pending_dir.has_value());
        EXPECT_EQ(*s.pending_dir, t.want);
    }
}

TEST(DoChdir, EntersOnceAndClears)
{
    namespace fs = std::filesystem;
    const fs::path start = fs::current_path();
    char tmpl[] = "/tmp/hemlo-util-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::create_directories(fs::path(tmpl) / "a" / "b");

    hemlo_state s{};
    do_chdir(&s);  // nothing pending: nothing happens
    EXPECT_EQ(fs::current_path(), start);
    set_chdir(&s, tmpl);
    set_chdir(&s, "a");
    do_chdir(&s);
    EXPECT_FALSE(s.pending_dir.has_value());
    EXPECT_EQ(fs::current_path(), fs::path(tmpl) / "a");
    set_chdir(&s, "b");  // relative to where we are now
    do_chdir(&s);
    EXPECT_EQ(fs::current_path(), fs::path(tmpl) / "a" / "b");

    fs::current_path(start);
    fs::remove_all(tmpl);
}

TEST(DoChdirDeathTest, MissingDirectoryIsFatal)
{
    hemlo_state s{};
    set_chdir(&s, "/nonexistent/hemlo/dir");
    EXPECT_EXIT(do_chdir(&s), ::testing::ExitedWithCode(1), "could not chdir to '/nonexistent/hemlo/dir'");
}

// Runs yes() with descriptor 2 on a socket that already holds `reply`
// (or is shut down when it is null).
static int ask(const char* reply)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return -1;
    if (reply != nullptr)
        (void)!write(sv[1], reply, std::strlen(reply));
    else
        shutdown(sv[1], SHUT_WR);
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(sv[0], 2);
    const int r = yes("extract '%s'", "f");
    dup2(saved, 2);
    close(saved);
    // The question went to the other end.
    char buf[64] = {};
    ssize_t n = read(sv[1], buf, sizeof buf - 1);
    close(sv[0]);
    close(sv[1]);
    if (n <= 0 || std::string(buf, static_cast<std::size_t>(n)) != "extract 'f' (y/N)? ")
        return -2;
    return r;
}

TEST(Yes, ReadsTheAnswerFromDescriptorTwo)
{
    struct { const char* reply; int want; } cases[] = {
        {"y\n", 1}, {"  Yes\n", 1}, {"Y", 1},
        {"no\n", 0}, {"\n", 0}, {"   \n", 0}, {"x y\n", 0}, {nullptr, 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.reply ? t.reply : "(end of file)");
        EXPECT_EQ(ask(t.reply), t.want);
    }
}
