// CLI tests: how hemlo reads its command line, its texts and exit statuses.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "cli_support.h"

using clitest::CliTest;

namespace {

// Runs the hemlo program with prepared argument strings and checks its exit status, standard
// output and standard error. Tables of cases pair arguments with the expected message, and a loop
// runs them one by one, mostly under a trace that names the failing arguments. The tests go from
// help and version texts through scanner errors, fatal option errors and mode rules to
// combinations that must pass. The two constants here are shared expected texts, compared byte for
// byte, so a changed space or newline in the program's output fails them.
const std::string usage_text =
    "Usage:\n"
    "  List:    hemlo -tf <archive-filename>\n"
    "  Extract: hemlo -xf <archive-filename>\n"
    "  Create:  hemlo -cf <archive-filename> [filenames...]\n"
    "  Help:    hemlo --help\n";

// Holds the help text without its first line, which the long help test puts in front. The last
// line repeats what --version prints, so a version change has to be made both here and in
// VersionLine.
const std::string help_body =
    "Usage: hemlo -c|-r|-u|-t|-x [options] [operands]\n"
    "Modes:\n"
    "  -c  Create an archive of files, directories and @archives\n"
    "  -r  Append to an archive       -u  Append what is newer than in it\n"
    "  -t  List the entries           -x  Extract the entries\n"
    "Common options:\n"
    "  -f <archive>   Archive to read or write (- for standard input/output)\n"
    "  -C <dir>       Change to <dir> first (create: before the next operand)\n"
    "  -v             Verbose (twice: long listing)\n"
    "  -w             Ask before each entry\n"
    "  -T <file>      Names (create) or patterns (list, extract) from <file>\n"
    "  --exclude <pattern>, -X <file>, --include <pattern>  Select entries\n"
    "  -s <rule>      Edit names with a /pattern/replacement/ rule\n"
    "  --progress     Show a status line on standard error\n"
    "Create options:\n"
    "  --xattrs, --acls   Keep extended attributes and ACLs (extract: restore them)\n"
    "  --exclude-vcs, --exclude-backups, --exclude-caches  Leave such files out\n"
    "  --sort=name --mtime=<date> --owner=<name> --group=<name>  Repeatable output\n"
    "Extract options:\n"
    "  -k  Keep existing files        -m  Don't restore modification times\n"
    "  -O  Write data to stdout       -p  Restore modes, owner; not ACLs, xattrs\n"
    "  -P  Keep absolute names        --strip-components <n>  Drop <n> elements\n"
    "Compression (create; reading detects every one):\n"
    "  -z, --gzip   -j, --bzip2   -J, --xz   --lzma   -Z, --compress\n"
    "  --zstd   --lz4   -a, --auto-compress  (from the archive name's suffix)\n"
    "  --threads <n>  Compress gzip, xz, zstd on <n> threads (0: every core)\n"
    "  --options zstd:compression-level=<n>  1-19; 20-22 need much more memory\n"
    "  --options lz4:block-size=<64K|256K|1M|4M>,block-checksum,!content-checksum\n"
    "  --use-compress-program <command>  Filter through <command>\n"
    "Formats (create: --format <name>; default: restricted pax):\n"
    "  pax posix ustar cpio odc newc shar shardump mtree zip ar arbsd argnu arsvr4\n"
    "  Reading detects tar of every kind, cpio, zip, ISO9660, ar, mtree and xar.\n"
    "Every option: man hemlo\n"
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
    // Four spellings must give the same text: the full name, the letter, an unambiguous
    // abbreviation, and the long name passed through -W. The letter gives help here because no
    // mode comes with it; after -t or -c it is read as -L, as the mode tests show.
    for (const char* args : {" --help", " -h", " --hel", " -W help"}) {
        SCOPED_TRACE(args);
        const auto r = run(std::string(HEMLO) + args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "hemlo: manipulate archive files\n" + help_body);
    }
}

TEST_F(CliTest, LongHelpNamesARenamedProgram)
{
    // The link gives the same binary another name. If it can't be made, the assertion ends the
    // test, since running ./other would then say nothing about the help text.
    ASSERT_EQ(run(std::string("ln -s ") + HEMLO + " other").status, 0);
    const auto r = run("./other --help");
    EXPECT_EQ(r.status, 0);
    // The two literals have no comma between them and form one string. The invoked name comes
    // first with the real one in parentheses, and the usage line then carries the invoked name
    // alone.
    EXPECT_TRUE(r.out.starts_with("other(hemlo): manipulate archive files\n"
        "Usage: other -c|-r|-u|-t|-x [options] [operands]\n")) << r.out;
    EXPECT_NE(r.out.find("Every option: man other\n"), std::string::npos);
}

TEST_F(CliTest, ScannerErrorsEndInUsage)
{
    // The message is what must precede the usage text; an empty one means standard error holds the
    // usage text and nothing else. A letter word without a dash is reported without one, so "xf"
    // gives "Option f" but "-xf" gives "Option -f".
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
    // These errors print one line without the usage text; the loop adds the "hemlo: " prefix and
    // the newline. In a conflict the later option is named first, so "-c -j -z" gives "-z and -j",
    // and --xz is reported as -J. Repeating -z conflicts with itself, unlike repeating -c. For -b,
    // 0 and 8193 lie just outside the range, and the twenty-digit number doesn't fit in 64 bits.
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
    // The option field is the name the message uses, which can differ from the one typed: -h after
    // -t is reported as -L, -q as --fast-read, -l as --check-links and --posix as --format. In "-x
    // -U -n --one-file-system" the last word is reported although -n alone also fails with -x, so
    // the order of the checks decides, not that of the command line.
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
        // A shell reports death by signal as 128 plus the signal number, for example 139 for a
        // segmentation fault (11). Lower statuses pass, failures included, because operands such
        // as x are never created here.
        EXPECT_LT(r.status, 128) << r.err;
    }
}

TEST_F(CliTest, HugeOptionWordsDoNotCrash)
{
    // Linux limits a single argument to 131072 bytes with 4 KiB pages, so 100000 characters still
    // fit; a much larger size could stop the command from starting at all. As v is a valid letter,
    // the third case passes 100000 good flags before it meets the unknown Q.
    const std::string big(100000, 'v');
    struct { std::string args; std::string message_start; } cases[] = {
        {" --" + big, "hemlo: Option --vvvv"},
        {" -x -W" + big + "=1", "hemlo: Option -W vvvv"},
        {" -x -" + big + "Q", ""},
    };
    for (const auto& c : cases) {
        const auto r = run(std::string(HEMLO) + c.args);
        EXPECT_EQ(r.status, 1);
        // Only the start of the message is compared, so how much of the long word is echoed stays
        // open. The empty start in the third case matches anything, which leaves the status and
        // the usage ending as its checks.
        EXPECT_TRUE(r.err.starts_with(c.message_start));
        EXPECT_TRUE(r.err.ends_with(usage_text));
    }
}

namespace {

// The words of the line that follows the help line starting with `heading`.
std::set<std::string> help_words_after(const std::string& help, const std::string& heading)
{
    std::set<std::string> words;
    // The leading newline ties the heading to the start of a line, so the same words in mid-line
    // don't match.
    const auto at = help.find("\n" + heading);
    if (at == std::string::npos)
        return words;
    // The search starts one past the newline that was matched; otherwise it would find that one
    // again and return the heading line itself.
    const auto begin = help.find('\n', at + 1) + 1;
    std::istringstream line(help.substr(begin, help.find('\n', begin) - begin));
    for (std::string w; line >> w;)
        words.insert(w);
    return words;
}

} // namespace

TEST_F(CliTest, HelpNamesEveryWritableFormatAndTheCompressions)
{
    // The names come from the program's own output, not from help_body, so the loop below tries
    // what the help really offers.
    const std::string help = run(HEMLO " --help").out;
    const std::set<std::string> formats = help_words_after(help, "Formats (");
    // Comparing whole sets catches a missing name as well as an extra one. A new format needs an
    // entry here, and it must sit on the line right after the heading to be seen.
    EXPECT_EQ(formats, (std::set<std::string>{"ar", "arbsd", "argnu", "arsvr4", "cpio", "mtree", "newc", "odc",
                                              "pax", "posix", "shar", "shardump", "ustar", "zip"}));
    write_file("f", "x\n");
    for (const auto& name : formats) {
        SCOPED_TRACE(name);
        const auto r = run(HEMLO " -cf out --format " + name + " f");
        EXPECT_EQ(r.status, 0) << r.err;
    }
    for (const std::string option : {"-z", "--gzip", "-j", "--bzip2", "-J", "--xz", "--lzma", "-Z", "--compress",
                                     "--use-compress-program"}) {
        SCOPED_TRACE(option);
        // The delimiters make the option match as a whole word: a bare "-z" would also be found
        // inside "--zstd". The newline is among them because --compress ends its line in the help.
        EXPECT_TRUE(std::regex_search(help, std::regex("[ ,]" + option + "[ ,\n]")));
        // This option needs a command as its argument, so the plain create call below doesn't suit
        // it.
        if (option == "--use-compress-program")
            continue;
        // Each round overwrites the same archive. Stopping on a failed create keeps the listing
        // from reading the archive of the round before.
        ASSERT_EQ(run(HEMLO " -c " + option + " -f out f").status, 0);
        // No compression option is given for the listing, so this also checks that reading detects
        // the filter by itself.
        EXPECT_EQ(run(HEMLO " -tf out").out, "f\n");
    }
}
