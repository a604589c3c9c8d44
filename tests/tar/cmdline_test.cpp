// Tests for the hemlo option scanner and for the effects the driver gives options.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "err.h"
#include "getdate.h"
#include "hemlo.h"

namespace {

// A command line with storage that outlives the scan.
struct command_line {
    // Takes the words by value and keeps them, because argv_ holds raw pointers into the strings.
    // A copied command_line would still point at the strings of its source.
    explicit command_line(std::vector<std::string> words) : words_(std::move(words))
    {
        // Pointers are taken once words_ has its final contents. Adding a word later could move
        // the strings and leave argv_ dangling.
        for (auto& w : words_)
            argv_.push_back(w.data());
        // The list ends in a null pointer like a real argv, and argc() does not count it. scan()
        // relies on that null to find the end of the operands.
        argv_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return argv_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

// A scan that reaches the end leaves a '|' in options, followed by the operands. One that stops on
// an error has no '|' and ends in "? ".
struct scan_result {
    std::string options;  // "x v f=a.tar | operand ...", codes below 32 as #N
    std::string err;
};

// Runs the scanner until the options end or it reports an error.
scan_result scan(std::vector<std::string> words)
{
    // hemlo_configure is not called here, so the name that starts each error message has to be set
    // by hand.
    tolv_progname = "hemlo";
    command_line cl(std::move(words));
    hemlo_state state{};
    state.arg_count = cl.argc();
    // The scanner moves arg_list and arg_count forward as it works. After the last option they
    // describe the operands alone, without the program name.
    state.arg_list = cl.argv();

    std::string out;
    testing::internal::CaptureStderr();
    int opt;
    while ((opt = hemlo_getopt(&state)) != -1) {
        // Long options without a letter return small codes, which would be unprintable as
        // characters: --newer returns 10 and is written as "#10".
        out += opt < 32 ? "#" + std::to_string(opt) : std::string(1, static_cast<char>(opt));
        // A null opt_arg means no argument, while an empty one still counts: "--file=" prints as
        // "f= ".
        if (state.opt_arg != nullptr)
            out += std::string("=") + state.opt_arg;
        out += ' ';
        // Leaving the loop here keeps opt at '?', so the operand part below is skipped.
        if (opt == '?')
            break;
    }
    scan_result r;
    r.err = testing::internal::GetCapturedStderr();
    if (opt == -1) {
        out += '|';
        int operands = 0;
        for (char** w = state.arg_list; *w != nullptr; ++w, ++operands)
            out += std::string(" ") + *w;
        // Counting up to the null must agree with arg_count, so the two ways of finding the end of
        // the operands cannot drift apart.
        EXPECT_EQ(state.arg_count, operands);
    }
    r.options = out;
    return r;
}

} // namespace

// The spellings are a bundle without a dash, short options with a dash, and long options, which
// may also be given through -W. A bundle takes its arguments from the following words in order, so
// "cfb a.tar 20" gives f=a.tar and b=20. After a dash the rest of the word is the argument, so
// "-xfv a.tar" gives f=v and leaves a.tar as an operand.
TEST(HemloGetopt, ScansTheThreeSpellings)
{
    // Options may follow operands, and "--" ends them: "-c a -f x.tar b -- -v c" yields c and
    // f=x.tar, then the operands a, b, -v and c. A lone "-" is an operand, but "--file -x" takes
    // -x as its argument. Long names may be shortened while they stay unique, as --gz does for z.
    struct { std::vector<std::string> words; std::string want; } cases[] = {
        {{"hemlo"}, "|"},
        {{"hemlo", "tvf", "a.tar"}, "t v f=a.tar |"},
        {{"hemlo", "cvf", "a.tar", "-C", "/tmp", "x"}, "c v f=a.tar C=/tmp | x"},
        {{"hemlo", "cfb", "a.tar", "20"}, "c f=a.tar b=20 |"},
        {{"hemlo", "cW", "x"}, "c W=x |"},
        {{"hemlo", "-xvfa.tar"}, "x v f=a.tar |"},
        {{"hemlo", "-xfv", "a.tar"}, "x f=v | a.tar"},
        {{"hemlo", "-x", "-f", "a", "-v"}, "x f=a v |"},
        {{"hemlo", "--newer", "d"}, "#10=d |"},
        {{"hemlo", "--newer-mtime", "d"}, "#12=d |"},
        {{"hemlo", "--gz"}, "z |"},
        {{"hemlo", "--verb"}, "v |"},
        {{"hemlo", "--cd", "d"}, "C=d |"},
        {{"hemlo", "--file=a.tar"}, "f=a.tar |"},
        {{"hemlo", "--file", "a.tar"}, "f=a.tar |"},
        {{"hemlo", "--file", "-x"}, "f=-x |"},
        {{"hemlo", "--file="}, "f= |"},
        {{"hemlo", "--exclude=a=b"}, "#3=a=b |"},
        {{"hemlo", "-W", "exclude=*.o"}, "#3=*.o |"},
        {{"hemlo", "-Wexclude=*.o"}, "#3=*.o |"},
        {{"hemlo", "-W", "file", "a"}, "f=a |"},
        {{"hemlo", "-cW", "verbose", "-v"}, "c v v |"},
        {{"hemlo", "-c", "--", "-x"}, "c | -x"},
        {{"hemlo", "--", "-x"}, "| -x"},
        {{"hemlo", "-c", "-", "-v"}, "c v | -"},
        {{"hemlo", "-c", "file", "-v"}, "c v | file"},
        {{"hemlo", "c", "file", "-v"}, "c v | file"},
        {{"hemlo", "-c", "a", "-f", "x.tar", "b", "--", "-v", "c"}, "c f=x.tar | a b -v c"},
        {{"hemlo", "cf", "x.tgz", "dir", "--exclude", "*.o"}, "c f=x.tgz #3=*.o | dir"},
        {{"hemlo", "xQ"}, "x ? "},
        {{"hemlo", "-xQ"}, "x ? "},
        {{"hemlo", "x:"}, "x ? "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const scan_result r = scan(c.words);
        EXPECT_EQ(r.options, c.want);
        // This holds for the unknown letters too: for "xQ" the scanner returns '?' and prints
        // nothing itself.
        EXPECT_EQ(r.err, "");
    }
}

// Messages name the option in the spelling used: "f" in a bundle, "-f" after a dash, "--file" or
// "-W file" for long names. When a value is refused, a shortened name is reported in full, so
// --li=x is reported as --list. Ambiguous and unsupported words are quoted as typed, including any
// "=value".
TEST(HemloGetopt, ReportsEachErrorWithItsMessage)
{
    struct { std::vector<std::string> words; std::string message; } cases[] = {
        {{"hemlo", "xf"}, "Option f requires an argument"},
        {{"hemlo", "-xf"}, "Option -f requires an argument"},
        {{"hemlo", "-W"}, "Option -W requires an argument"},
        {{"hemlo", "--new"}, "Ambiguous option --new (matches --newer-than and --newer-mtime-than)"},
        {{"hemlo", "--g"}, "Ambiguous option --g (matches --gzip and --gunzip)"},
        {{"hemlo", "--ver"}, "Ambiguous option --ver (matches --version and --verbose)"},
        {{"hemlo", "--bz"}, "Ambiguous option --bz (matches --bzip2 and --bzip)"},
        {{"hemlo", "--g=1"}, "Ambiguous option --g=1 (matches --gzip and --gunzip)"},
        {{"hemlo", "--list=x"}, "Option --list does not allow an argument"},
        {{"hemlo", "--li=x"}, "Option --list does not allow an argument"},
        {{"hemlo", "--file"}, "Option --file requires an argument"},
        {{"hemlo", "--fil"}, "Ambiguous option --fil (matches --files-from and --file)"},
        {{"hemlo", "--file-"}, "Option --file- is not supported"},
        {{"hemlo", "--bogus=1"}, "Option --bogus=1 is not supported"},
        {{"hemlo", "--=x"}, "Option --=x is not supported"},
        {{"hemlo", "-W", "bogus"}, "Option -W bogus is not supported"},
        {{"hemlo", "-W", "list=x"}, "Option -W list does not allow an argument"},
        {{"hemlo", "-Wfile"}, "Option -W file requires an argument"},
        {{"hemlo", "-W", "ver"}, "Ambiguous option -W ver (matches --version and --verbose)"},
        {{"hemlo", "-W", ""}, "Option -W  is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const scan_result r = scan(c.words);
        // Valid options may come before the failure, so the end alone is compared. It also shows
        // that opt_arg was null, since an argument would be printed between the question mark and
        // the space.
        EXPECT_TRUE(r.options.ends_with("? ")) << r.options;
        // The whole captured text is compared, so a second message or a missing newline fails the
        // test.
        EXPECT_EQ(r.err, "hemlo: " + c.message + "\n");
    }
}

// scan() returns at least "|" or "? ", so these cases check that the scanner comes back at all,
// together with the operand count inside scan().
TEST(HemloGetopt, SurvivesLongAndMalformedWords)
{
    // 1 << 20 is 1048576 characters. As v takes no argument, a bundle of them is over a million
    // separate options from one word.
    const std::string big(1 << 20, 'v');
    // The bytes \xff and \x80 are negative where char is signed, and \xff would then equal -1, the
    // value that ends a scan.
    const std::vector<std::vector<std::string>> lines = {
        {"hemlo", big},
        {"hemlo", "-" + big},
        {"hemlo", "--" + big},
        {"hemlo", "--" + big + "=" + big},
        {"hemlo", "-W" + big},
        {"hemlo", "-f" + big},
        {"hemlo", "--file=" + big},
        {"hemlo", std::string("\xff\x80\x01", 3)},
        {"hemlo", "-", "-", "=", "--="},
        {"hemlo", "---"},
        {"hemlo", "-W="},
        {"hemlo", "-W", "="},
    };
    for (const auto& words : lines) {
        const scan_result r = scan(words);
        EXPECT_FALSE(r.options.empty());
    }

    // A long run of operands ("-" is one) must not deepen the stack.
    std::vector<std::string> dashes(200000, "-");
    // The first of the 200000 dashes becomes the program name, which leaves 199999 dashes plus
    // "operand". The loop below stops one short of the last word to build the same count.
    dashes.front() = "hemlo";
    dashes.push_back("operand");
    std::string all_dashes = "|";
    for (std::size_t i = 1; i < dashes.size() - 1; ++i)
        all_dashes += " -";
    EXPECT_EQ(scan(dashes).options, all_dashes + " operand");

    // Pseudo-random words built from the characters the scanner cares about.
    const std::string alphabet = "-=W:fbxvcT?zZ\xff ";
    // A fixed seed gives the same words on each run, so a failure can be repeated.
    std::uint32_t seed = 12345;
    // Unsigned arithmetic wraps modulo 2^32 by definition. The shift drops the low bits, which
    // repeat quickly in this kind of generator, and leaves values from 0 to 65535.
    auto next = [&seed] { seed = seed * 1103515245u + 12345u; return seed >> 16; };
    for (int line = 0; line < 3000; ++line) {
        std::vector<std::string> words{"hemlo"};
        // Zero to five words of zero to seven characters, so bare command lines and empty words
        // occur as well.
        const int count = static_cast<int>(next() % 6);
        for (int i = 0; i < count; ++i) {
            std::string w;
            const int len = static_cast<int>(next() % 8);
            for (int j = 0; j < len; ++j)
                w += alphabet[next() % alphabet.size()];
            words.push_back(w);
        }
        const scan_result r = scan(words);
        EXPECT_FALSE(r.options.empty());
    }
}

// ---------------------------------------------------------------- option effects

namespace {

// Extended attributes and ACLs are restored only when named: neither -p
// nor being the superuser brings back a file capability from an archive.
constexpr int perm_flags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_FFLAGS;
// Used below mostly as bits that must be absent from the result.
constexpr int metadata_flags = ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_XATTR;

// The superuser restores owners and permissions by default.
int default_flags()
{
    int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    // Asking for the effective user at run time lets the same expectations hold for root and for
    // an ordinary user.
    if (geteuid() == 0)
        flags |= ARCHIVE_EXTRACT_OWNER | perm_flags;
    return flags;
}

// Applies a command line to a fresh state the way start-up does.
struct configured {
    explicit configured(std::vector<std::string> words) : cl(std::move(words))
    {
        // Set before configuring because 0, the value left by the initialiser, is a valid
        // descriptor.
        state.archive_fd = -1;
        hemlo_configure(&state, cl.argc(), cl.argv());
    }
    // Kept beside the state so that any pointer the state holds into the words stays valid as long
    // as the object does.
    command_line cl;
    hemlo_state state{};
};

class HemloOptions : public testing::Test {
protected:
    // A TAPE variable inherited from the caller's environment would supply an archive name and
    // upset the tests that expect none.
    void SetUp() override { unsetenv("TAPE"); }
};

} // namespace

TEST_F(HemloOptions, DefaultsAndArchiveName)
{
    configured plain({"hemlo", "-t"});
    EXPECT_EQ(plain.state.mode, 't');
    // Listing starts at 1 without any -v, whereas extraction with two v's reaches 2 in
    // FieldsSetByOptions.
    EXPECT_EQ(plain.state.verbosity, 1);
    EXPECT_EQ(plain.state.archive_name, nullptr);  // standard input or output
    EXPECT_EQ(plain.state.disk_flags, default_flags());
    EXPECT_EQ(plain.state.effective_uid, static_cast<int>(geteuid()));
    EXPECT_EQ(plain.state.block_bytes, 0);
    EXPECT_STREQ(tolv_progname, "hemlo");

    setenv("TAPE", "/tmp/tape0", 1);
    // The temporary lives until the end of the full expression, so archive_name can still be read
    // during the comparison.
    EXPECT_STREQ(configured({"hemlo", "-t"}).state.archive_name, "/tmp/tape0");
    EXPECT_STREQ(configured({"hemlo", "-tf", "a.tar"}).state.archive_name, "a.tar");
    // "-" gives a null name even while TAPE is set, so it overrides the variable instead of
    // falling back to it.
    EXPECT_EQ(configured({"hemlo", "-tf", "-"}).state.archive_name, nullptr);
    unsetenv("TAPE");

    // The directory part is dropped: "/usr/local/bin/other" becomes "other".
    configured named({"/usr/local/bin/other", "-t"});
    EXPECT_STREQ(tolv_progname, "other");
}

TEST_F(HemloOptions, BlockSizeCountsRecords)
{
    // A record is 512 bytes, so 20 gives 10240 and 8192 gives 4194304. Leading blanks are skipped
    // and reading stops at the first non-digit, so "20x" counts as 20.
    struct { const char* arg; int want; } cases[] = {
        {"1", 512}, {"20", 10240}, {"8192", 4194304}, {"20x", 10240}, {" 7", 3584},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(configured({"hemlo", "-t", "-b", c.arg}).state.block_bytes, c.want);
    }
}

TEST_F(HemloOptions, DiskFlagsFollowTheOptionsInOrder)
{
    constexpr int secure = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    // The expected flags are the defaults with add set and then remove cleared. For an ordinary
    // user, -P turns TIME plus the two secure flags into TIME alone. Of two opposing options the
    // later one wins, which is why -p and --no-same-permissions appear in both orders. The latter
    // also clears ACLs and extended attributes requested earlier.
    struct { std::vector<std::string> words; int add; int remove; } cases[] = {
        {{"hemlo", "-x"}, 0, 0},
        {{"hemlo", "-x", "-k"}, ARCHIVE_EXTRACT_NO_OVERWRITE, 0},
        {{"hemlo", "-x", "--keep-newer-files"}, ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER, 0},
        {{"hemlo", "-x", "-m"}, 0, ARCHIVE_EXTRACT_TIME},
        {{"hemlo", "-x", "-P"}, 0, secure},
        {{"hemlo", "-x", "-p"}, perm_flags, 0},
        {{"hemlo", "-x", "-p", "--no-same-permissions"}, 0, perm_flags},
        {{"hemlo", "-x", "--no-same-permissions", "-p"}, perm_flags, 0},
        {{"hemlo", "-x", "--same-owner"}, ARCHIVE_EXTRACT_OWNER, 0},
        {{"hemlo", "-x", "--same-owner", "--no-same-owner"}, 0, ARCHIVE_EXTRACT_OWNER},
        {{"hemlo", "-x", "--same-owner", "-o"}, 0, ARCHIVE_EXTRACT_OWNER},
        {{"hemlo", "-x", "-S"}, ARCHIVE_EXTRACT_SPARSE, 0},
        {{"hemlo", "-x", "-p"}, perm_flags, metadata_flags},
        {{"hemlo", "-x", "--xattrs"}, ARCHIVE_EXTRACT_XATTR, ARCHIVE_EXTRACT_ACL},
        {{"hemlo", "-x", "--acls"}, ARCHIVE_EXTRACT_ACL, ARCHIVE_EXTRACT_XATTR},
        {{"hemlo", "-x", "--xattrs", "--acls", "--no-xattrs"}, ARCHIVE_EXTRACT_ACL, ARCHIVE_EXTRACT_XATTR},
        {{"hemlo", "-x", "--acls", "--no-acls"}, 0, metadata_flags},
        {{"hemlo", "-x", "--xattrs", "--acls", "--no-same-permissions"}, 0, perm_flags | metadata_flags},
        {{"hemlo", "-x", "-U"}, ARCHIVE_EXTRACT_UNLINK, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        // Starting from default_flags() matters for root, whose defaults already contain the owner
        // and permission bits: adding them changes nothing, while removing them must still work.
        EXPECT_EQ(configured(c.words).state.disk_flags, (default_flags() | c.add) & ~c.remove);
    }
}

TEST_F(HemloOptions, FieldsSetByOptions)
{
    configured x({"hemlo", "-xvv", "-O", "-o", "-P", "-U", "-w", "-q", "--null", "--null",
        "--numeric-owner", "--strip-components", "2", "--chroot", "--options", "k=v",
        "--use-compress-program", "prog", "-T", "list", "-z"});
    EXPECT_EQ(x.state.verbosity, 2);
    EXPECT_TRUE(x.state.data_to_stdout);
    // The meaning of -o depends on the mode: in mode x it sets this field, in mode c it selects
    // the ustar format.
    EXPECT_TRUE(x.state.ignore_owner);
    EXPECT_TRUE(x.state.keep_absolute_paths);
    EXPECT_TRUE(x.state.unlink_first);
    EXPECT_TRUE(x.state.interactive);
    EXPECT_TRUE(x.state.fast_read);
    // The option is counted, not just noted, so giving --null twice yields 2.
    EXPECT_EQ(x.state.null_names, 2);
    EXPECT_EQ(x.state.numeric_ids, 1);
    EXPECT_EQ(x.state.strip_count, 2);
    EXPECT_TRUE(x.state.chroot_first);
    EXPECT_STREQ(x.state.options_text, "k=v");
    EXPECT_STREQ(x.state.compress_command, "prog");
    EXPECT_STREQ(x.state.names_file, "list");
    EXPECT_EQ(x.state.compression_letter, 'z');

    configured c({"hemlo", "-cn", "-l", "--nodump", "--one-file-system", "--totals", "--lzma",
        "--format", "pax", "-o", "-H"});
    EXPECT_TRUE(c.state.no_recursion);
    EXPECT_TRUE(c.state.check_links);
    EXPECT_TRUE(c.state.honor_nodump);
    EXPECT_TRUE(c.state.one_file_system);
    EXPECT_EQ(c.state.totals, 1);
    // The field holds either an option letter, such as 'z' for -z, or an option code when the
    // choice has no letter.
    EXPECT_EQ(c.state.compression_letter, OPTION_LZMA);
    EXPECT_STREQ(c.state.format_name, "ustar");  // -o wins over --format in mode c
    EXPECT_EQ(c.state.symlink_policy, 'H');

    EXPECT_STREQ(configured({"hemlo", "-c", "--posix"}).state.format_name, "pax");
    EXPECT_EQ(configured({"hemlo", "-ch"}).state.symlink_policy, 'L');
    // Repeating the same mode is accepted.
    EXPECT_EQ(configured({"hemlo", "-c", "-c"}).state.mode, 'c');
}

TEST_F(HemloOptions, CreationOptionsForRepeatableArchives)
{
    // SetUp does not clear this variable, so the test does it before its first configuration.
    unsetenv("SOURCE_DATE_EPOCH");
    // "@-5" is a count of seconds since the epoch and may be negative. "build:1234" is split at
    // the colon into a name and an id.
    configured c({"hemlo", "-c", "--sort=name", "--mtime", "@-5", "--clamp-mtime", "--owner=build:1234",
                  "--group", "0", "--xattrs", "--acls", "--no-sparse", "--exclude-vcs", "--exclude-caches",
                  "--exclude-backups"});
    EXPECT_TRUE(c.state.sort_names);
    EXPECT_EQ(c.state.mtime_value, std::optional<std::int64_t>(-5));
    EXPECT_TRUE(c.state.clamp_mtime);
    EXPECT_EQ(c.state.owner_name, std::optional<std::string>("build"));
    EXPECT_EQ(c.state.owner_id, std::optional<std::int64_t>(1234));
    // The optional keeps an id of 0 apart from an id that was not given.
    EXPECT_EQ(c.state.group_id, std::optional<std::int64_t>(0));
    EXPECT_TRUE(c.state.store_xattrs && c.state.store_acls && c.state.no_sparse);
    EXPECT_TRUE(c.state.exclude_vcs && c.state.exclude_caches && c.state.exclude_backups);

    // The epoch of a build clamps like --mtime=@N --clamp-mtime; an
    // explicit --mtime or the off switch wins over it.
    struct { std::vector<std::string> words; std::optional<std::int64_t> mtime; bool clamp; } cases[] = {
        {{"hemlo", "-c"}, 1700000000, true},
        {{"hemlo", "-c", "--mtime=@7"}, 7, false},
        {{"hemlo", "-c", "--no-source-date-epoch"}, std::nullopt, false},
        {{"hemlo", "-x"}, std::nullopt, false},
    };
    // Set after the first half so that it affects just these cases. The -x row shows that
    // extraction ignores the variable, and the @7 row that an explicit time does not switch
    // clamping on.
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::PrintToString(t.words));
        configured r(t.words);
        EXPECT_EQ(r.state.mtime_value, t.mtime);
        EXPECT_EQ(r.state.clamp_mtime, t.clamp);
    }
    unsetenv("SOURCE_DATE_EPOCH");
    // A fresh configuration no longer sees the epoch, so the value does not carry over from
    // earlier ones.
    EXPECT_FALSE(configured({"hemlo", "-c"}).state.mtime_value.has_value());
}

TEST_F(HemloOptions, NewerThanFileTakesItsTimes)
{
    // A writable array, because mkstemp replaces the X's in place with the name that the options
    // then use.
    char tmpl[] = "/tmp/orvane-newer-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // The first entry is the access time and the second the modification time. They differ so that
    // taking the wrong one would show.
    const struct timespec times[2] = {{1000, 1}, {123456789, 987654321}};
    ASSERT_EQ(futimens(fd, times), 0);
    struct stat st;
    // The change time cannot be chosen through futimens; the system sets it. It is therefore read
    // back, and after futimens, since that call alters it.
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);

    configured m({"hemlo", "-x", "--newer-mtime-than", tmpl});
    EXPECT_EQ(m.state.min_mtime_sec, 123456789);
    EXPECT_EQ(m.state.min_mtime_nsec, 987654321);
    // Each option sets one of the two limits and leaves the other at zero.
    EXPECT_EQ(m.state.min_ctime_sec, 0);

    // Without a qualifier, --newer-than compares the change time, just like --newer-ctime-than.
    for (const char* option : {"--newer-than", "--newer-ctime-than"}) {
        configured ct({"hemlo", "-x", option, tmpl});
        EXPECT_EQ(ct.state.min_ctime_sec, st.st_ctim.tv_sec);
        EXPECT_EQ(ct.state.min_ctime_nsec, st.st_ctim.tv_nsec);
        EXPECT_EQ(ct.state.min_mtime_sec, 0);
    }
    unlink(tmpl);
}

TEST_F(HemloOptions, NewerDateUsesTheDateParser)
{
    // The expected value comes from the same parser the options use, so the local time zone
    // affects both sides alike.
    const time_t want = get_date(std::time(nullptr), "2020-01-02 03:04:05");
    ASSERT_GT(want, 0) << "date parser not available";
    EXPECT_EQ(configured({"hemlo", "-x", "--newer", "2020-01-02 03:04:05"}).state.min_ctime_sec, want);
    EXPECT_EQ(configured({"hemlo", "-x", "--newer-ctime", "2020-01-02 03:04:05"}).state.min_ctime_sec, want);
    configured m({"hemlo", "-x", "--newer-mtime", "2020-01-02 03:04:05"});
    EXPECT_EQ(m.state.min_mtime_sec, want);
    EXPECT_EQ(m.state.min_ctime_sec, 0);
}

TEST_F(HemloOptions, UnparsableDateIsFatal)
{
    // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run.
    // The status must be 1 and the pattern must match the child's standard error.
    EXPECT_EXIT(configured({"hemlo", "-x", "--newer", "yesterdy"}),
        testing::ExitedWithCode(1), "hemlo: Can't parse date 'yesterdy'");
    EXPECT_EXIT(configured({"hemlo", "-x", "--newer-mtime", "32/32/32"}),
        testing::ExitedWithCode(1), "hemlo: Can't parse date '32/32/32'");
}

// need_report() clears the request as it reports it, so the first call after a signal returns
// nonzero and the next returns 0.
TEST(HemloSignal, ReportIsRequestedOncePerSignal)
{
    siginfo_occurred = 0;
    EXPECT_EQ(need_report(), 0);
    // The handler is called directly as a plain function, so no signal has to be delivered.
    siginfo_handler(SIGUSR1);
    EXPECT_NE(need_report(), 0);
    EXPECT_EQ(need_report(), 0);
}
