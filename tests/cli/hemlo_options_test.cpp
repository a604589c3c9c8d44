// CLI tests: how hemlo reads its command line, its texts and exit statuses.
#include <gtest/gtest.h>

#include <string>

#include "cli_support.h"

using clitest::CliTest;

namespace {

const std::string usage_text =
    "Usage:\n"
    "  List:    hemlo -tf <archive-filename>\n"
    "  Extract: hemlo -xf <archive-filename>\n"
    "  Create:  hemlo -cf <archive-filename> [filenames...]\n"
    "  Help:    hemlo --help\n";

const std::string help_body =
    "First option must be a mode specifier:\n"
    "  -c Create  -r Add/Replace  -t List  -u Update  -x Extract\n"
    "Common Options:\n"
    "  -b #  Use # 512-byte records per I/O block\n"
    "  -f <filename>  Location of archive (default /dev/tape)\n"
    "  -v    Verbose\n"
    "  -w    Interactive\n"
    "Create: hemlo -c [options] [<file> | <dir> | @<archive> | -C <dir> ]\n"
    "  <file>, <dir>  add these items to archive\n"
    "  -z, -j, -J, --lzma  Compress archive with gzip/bzip2/xz/lzma\n"
    "  --format {ustar|pax|cpio|shar}  Select archive format\n"
    "  --exclude <pattern>  Skip files that match pattern\n"
    "  -C <dir>  Change to <dir> before processing remaining files\n"
    "  @<archive>  Add entries from <archive> to output\n"
    "List: hemlo -t [options] [<patterns>]\n"
    "  <patterns>  If specified, list only entries that match\n"
    "Extract: hemlo -x [options] [<patterns>]\n"
    "  <patterns>  If specified, extract only entries that match\n"
    "  -k    Keep (don't overwrite) existing files\n"
    "  -m    Don't restore modification times\n"
    "  -O    Write entries to stdout, don't restore to disk\n"
    "  -p    Restore permissions (including ACLs, owner, file flags)\n"
    "hemlo 2.8.4 - orvane 2.8.4\n";

} // namespace

TEST_F(CliTest, VersionLine)
{
    const auto r = run(HEMLO " --version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "hemlo 2.8.4 - orvane 2.8.4\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, LongHelpEndsWithTheVersion)
{
    for (const char* args : {" --help", " -h", " --hel", " -W help"}) {
        SCOPED_TRACE(args);
        const auto r = run(std::string(HEMLO) + args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "hemlo: manipulate archive files\n" + help_body);
    }
}

TEST_F(CliTest, LongHelpNamesARenamedProgram)
{
    ASSERT_EQ(run(std::string("ln -s ") + HEMLO + " other").status, 0);
    const auto r = run("./other --help");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("other(hemlo): manipulate archive files\n"
        "First option must be a mode specifier:\n")) << r.out;
    EXPECT_NE(r.out.find("List: other -t [options]"), std::string::npos);
}

TEST_F(CliTest, ScannerErrorsEndInUsage)
{
    struct { const char* args; std::string message; } cases[] = {
        {" xf", "hemlo: Option f requires an argument\n"},
        {" -xf", "hemlo: Option -f requires an argument\n"},
        {" -x --file", "hemlo: Option --file requires an argument\n"},
        {" -x --list=x", "hemlo: Option --list does not allow an argument\n"},
        {" -x --new x", "hemlo: Ambiguous option --new (matches --newer-than and --newer-mtime-than)\n"},
        {" -x --bogus=1", "hemlo: Option --bogus=1 is not supported\n"},
        {" -x -W bogus", "hemlo: Option -W bogus is not supported\n"},
        {" -xQ", ""},
        {" cW x", ""},   // -W in the letter word has no use
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = run(std::string(HEMLO) + c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message + usage_text);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(CliTest, FatalOptionErrors)
{
    struct { const char* args; std::string message; } cases[] = {
        {"", "Must specify one of -c, -r, -t, -u, -x"},
        {" -v", "Must specify one of -c, -r, -t, -u, -x"},
        {" -c -x", "Can't specify both -x and -c"},
        {" cxf a", "Can't specify both -x and -c"},
        {" -czf a.tgz -z dir", "Can't specify both -z and -z"},
        {" -c -j -z", "Can't specify both -z and -j"},
        {" -c --lzma --xz", "Can't specify both -J and --lzma"},
        {" -c -b 0", "Argument to -b is out of range (1..8192)"},
        {" -c -b 8193", "Argument to -b is out of range (1..8192)"},
        {" -c -b x", "Argument to -b is out of range (1..8192)"},
        {" -c -b -1", "Argument to -b is out of range (1..8192)"},
        {" -c -b 99999999999999999999", "Argument to -b is out of range (1..8192)"},
        {" -x --newer yesterdy", "Can't parse date 'yesterdy'"},
        {" -x --newer-mtime 'next blursday'", "Can't parse date 'next blursday'"},
        {" -x --newer-than missing", "Can't open file missing"},
        {" -x --newer-mtime-than missing", "Can't open file missing"},
        {" -x -X missing", "Couldn't open missing: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = run(std::string(HEMLO) + c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "hemlo: " + c.message + "\n");
    }
}

TEST_F(CliTest, ModeRulesInTheirOrder)
{
    struct { const char* args; const char* option; char mode; } cases[] = {
        {" -th -f a", "-L", 't'},
        {" -t -L -f a", "-L", 't'},
        {" -x -H", "-H", 'x'},
        {" -r -z -f a dir", "-z", 'r'},
        {" -u --lzma -f a dir", "--lzma", 'u'},
        {" -t -o -f a", "-o", 't'},
        {" -x --one-file-system", "--one-file-system", 'x'},
        {" -c -q", "--fast-read", 'c'},
        {" -t --nodump", "--nodump", 't'},
        {" -x -n", "-n", 'x'},
        {" -c -O", "-O", 'c'},
        {" -t -U", "-U", 't'},
        {" -u -l", "--check-links", 'u'},
        {" -x --check-links", "--check-links", 'x'},
        {" -t --format pax", "--format", 't'},
        {" -x --posix", "--format", 'x'},
        {" -c --strip-components 1", "--strip-components", 'c'},
        // The first failing rule is the one reported.
        {" -x -U -n --one-file-system", "--one-file-system", 'x'},
        {" -t -z -n", "-n", 't'},
        {" -r -H -z --strip-components 2", "-z", 'r'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = run(std::string(HEMLO) + c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("hemlo: Option ") + c.option
            + " is not permitted in mode -" + c.mode + "\n");
    }
}

TEST_F(CliTest, AcceptedCombinationsPassTheRules)
{
    // These reach the mode; whatever it reports, the option checks let them by.
    for (const char* args : {" -c -c -f a x", " -ch -f a x", " -c -o --format pax -f a x",
             " -x --strip-components 0 -f a", " -t --strip-components 1 -f a",
             " -x -o -f a", " -xzf a", " -c --use-compress-program cat -z -f a x",
             " -x -- -f", " -x - -f a"}) {
        SCOPED_TRACE(args);
        const auto r = run(std::string(HEMLO) + args);
        EXPECT_EQ(r.err.find("Option "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Can't specify"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
        EXPECT_LT(r.status, 128) << r.err;
    }
}

TEST_F(CliTest, HugeOptionWordsDoNotCrash)
{
    const std::string big(100000, 'v');
    struct { std::string args; std::string message_start; } cases[] = {
        {" --" + big, "hemlo: Option --vvvv"},
        {" -x -W" + big + "=1", "hemlo: Option -W vvvv"},
        {" -x -" + big + "Q", ""},
    };
    for (const auto& c : cases) {
        const auto r = run(std::string(HEMLO) + c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with(c.message_start));
        EXPECT_TRUE(r.err.ends_with(usage_text));
    }
}
