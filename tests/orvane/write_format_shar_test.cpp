// Tests for the shell-archive writer: script text, quoting, and scripts run by /bin/sh.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive_owning.h"
#include "archive_private.h"

namespace {

using orvane::entry_ptr;

// One archive member for write_shar. The tests fill it by position, as in {"sym", AE_IFLNK | 0777,
// {}, "target"}, so the order of the fields is part of its interface. An empty symlink, hardlink,
// uname or gname leaves that attribute unset on the entry.
struct item {
    std::string path;
    mode_t mode = AE_IFREG | 0644;
    std::vector<std::string> data{};  // handed over one piece per call
    std::string symlink{};
    std::string hardlink{};
    std::string uname{}, gname{};
};

// What one run of write_shar produced. header_status and taken each gain one element per item,
// refused ones included, so index i there belongs to items[i].
struct outcome {
    std::string script;
    std::vector<int> header_status;
    std::vector<std::vector<ssize_t>> taken;
    // Holds the message of the last header that did not return ARCHIVE_OK; a later failure
    // overwrites an earlier one.
    std::string error;
};

// Write callback: cd is the std::string given to archive_write_open. Returning n reports the whole
// block as consumed.
ssize_t collect(archive*, void* cd, const void* buff, std::size_t n)
{
    static_cast<std::string*>(cd)->append(static_cast<const char*>(buff), n);
    return static_cast<ssize_t>(n);
}

// Writes with the default blocking, so that any padding would show.
outcome write_shar(bool dump, const std::vector<item>& items)
{
    outcome o;
    archive* a = archive_write_new();
    // EXPECT is used here because the ASSERT macros return without a value and so do not compile
    // in a function that returns an outcome.
    EXPECT_EQ(dump ? archive_write_set_format_shar_dump(a) : archive_write_set_format_shar(a), ARCHIVE_OK);
    EXPECT_EQ(archive_write_open(a, &o.script, nullptr, collect, nullptr), ARCHIVE_OK);
    for (const auto& it : items) {
        entry_ptr e(archive_entry_new());
        archive_entry_copy_pathname(e.get(), it.path.c_str());
        archive_entry_set_mode(e.get(), it.mode);
        // The size must be announced before any data is written, so the pieces are summed first:
        // {"sp", "lit\nli", "ne"} announces 2 + 6 + 2 = 10 bytes.
        std::size_t size = 0;
        for (const auto& d : it.data)
            size += d.size();
        archive_entry_set_size(e.get(), static_cast<std::int64_t>(size));
        if (!it.symlink.empty()) archive_entry_copy_symlink(e.get(), it.symlink.c_str());
        if (!it.hardlink.empty()) archive_entry_copy_hardlink(e.get(), it.hardlink.c_str());
        if (!it.uname.empty()) archive_entry_copy_uname(e.get(), it.uname.c_str());
        if (!it.gname.empty()) archive_entry_copy_gname(e.get(), it.gname.c_str());
        const int s = archive_write_header(a, e.get());
        o.header_status.push_back(s);
        // The null check matters because assigning a null char pointer to a std::string is
        // undefined. The text is copied here since the archive is gone by the time the caller
        // looks at it.
        if (s != ARCHIVE_OK && archive_error_string(a))
            o.error = archive_error_string(a);
        // Added even when the header was refused, which keeps taken in step with items. The data
        // calls below are made in that case too, and their results are recorded rather than
        // checked.
        o.taken.emplace_back();
        for (const auto& d : it.data)
            o.taken.back().push_back(archive_write_data(a, d.data(), d.size()));
    }
    // Closing completes the script, including its final "exit" line, so o.script must not be
    // judged before this point.
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_finish(a);
    return o;
}

const std::string opening = "#!/bin/sh\n# This is a shell archive\n";

// ------------------------------------------------------------ script text

TEST(SharWriter, WritesTheDocumentedPlainScript)
{
    // The directory has an entry of its own, so the file below it brings no second mkdir. Each
    // data line gets a leading X that the sed command strips again when the script runs.
    auto o = write_shar(false, {{"d", AE_IFDIR | 0755}, {"d/a", AE_IFREG | 0644, {"x\ny\n"}}});
    EXPECT_EQ(o.script, opening +
              "echo x d\n"
              "mkdir -p d > /dev/null 2>&1\n"
              "echo x d/a\n"
              "sed 's/^X//' > d/a << 'SHAR_END'\n"
              "Xx\n"
              "Xy\n"
              "SHAR_END\n"
              "exit\n");
}

TEST(SharWriter, PlainDataLinesAndTheirEnd)
{
    struct {
        // The same text may arrive cut at arbitrary points. The X belongs to the start of a line,
        // not of a piece, so "sp", "lit\nli", "ne" becomes Xsplit and Xline.
        std::vector<std::string> pieces;
        std::string body;
    } cases[] = {
        {{"no newline"}, "Xno newline\n"},
        {{"ends\n"}, "Xends\n"},
        {{"a\n", "b\n"}, "Xa\nXb\n"},
        {{"sp", "lit\nli", "ne"}, "Xsplit\nXline\n"},
        {{"\n\n"}, "X\nX\n"},
        {{"SHAR_END\n"}, "XSHAR_END\n"},  // never ends the here-document
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto o = write_shar(false, {{"f", AE_IFREG | 0644, c.pieces}});
        // Data without a final newline gets one, because SHAR_END ends the here-document only when
        // it stands alone on its line. The file restored from "no newline" is therefore one byte
        // longer than the original.
        EXPECT_EQ(o.script, opening + "echo x f\nsed 's/^X//' > f << 'SHAR_END'\n" + c.body + "SHAR_END\nexit\n");
    }
}

TEST(SharWriter, MakesEachNeededDirectoryOnce)
{
    // a/b/c comes first, and mkdir -p creates a and a/b on the way, so a/b/f2 needs no command.
    // x/bc and x/b each need one, and ./h lies in the current directory, which leaves three.
    auto o = write_shar(false, {{"a/b/c/f1"}, {"a/b/f2"}, {"x/bc/f"}, {"x/b/g"}, {"./h"}});
    const std::string s = o.script;
    auto count = [&s](const std::string& needle) {
        std::size_t n = 0;
        // The search resumes one byte after the last match, so overlapping matches would count
        // too.
        for (auto at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("mkdir -p"), 3u) << s;
    // The blank at the end of the needle closes the name; without it "mkdir -p x/b" would also
    // match the line for x/bc.
    EXPECT_EQ(count("mkdir -p a/b/c "), 1u);
    EXPECT_EQ(count("mkdir -p x/bc "), 1u);
    // x/b is a byte prefix of x/bc, but not a directory made by it.
    EXPECT_EQ(count("mkdir -p x/b "), 1u);
}

TEST(SharWriter, OtherTypes)
{
    auto o = write_shar(false, {
        {"fifo", AE_IFIFO | 0644},
        {"sym", AE_IFLNK | 0777, {}, "target"},
        {"hard", AE_IFREG | 0644, {"not taken"}, {}, "orig"},
        {"empty", AE_IFREG | 0644},
        {".", AE_IFDIR | 0755},
    });
    // The empty file is made with "test -e empty ||" in front, so a file that already exists keeps
    // its contents. The entry for "." adds no line, as the directory is already there.
    EXPECT_EQ(o.script, opening +
              "echo x fifo\nmkfifo fifo\n"
              "echo x sym\nln -fs -- target sym\n"
              "echo x hard\nln -f -- orig hard\n"
              "echo x empty\ntest -e empty || :> empty\n"
              "exit\n");
    EXPECT_EQ(o.taken[2], std::vector<ssize_t>{0});  // a hard link's data is not taken
}

TEST(SharWriter, RefusesSocketsAndWritesNothingForThem)
{
    auto o = write_shar(false, {{"sock", AE_IFSOCK | 0644}, {"f", AE_IFREG | 0644, {"1\n"}}});
    EXPECT_EQ(o.header_status[0], ARCHIVE_FAILED);
    EXPECT_EQ(o.error, "shar format cannot archive this");
    // The opening lines do not contain "sock", so a miss here means that no command for the
    // refused entry got into the script.
    EXPECT_EQ(o.script.find("sock"), std::string::npos);
    EXPECT_NE(o.script.find("echo x f\n"), std::string::npos);
}

TEST(SharWriter, NothingWrittenIsAnEmptyOutput)
{
    // Not even the #!/bin/sh line appears, so the opening has to wait for a first entry instead of
    // being written on open.
    EXPECT_EQ(write_shar(false, {}).script, "");
    EXPECT_EQ(write_shar(true, {}).script, "");
}

TEST(SharWriter, QuotesEverySpecialCharacter)
{
    // Each special character stands between two letters, so the expected text shows exactly which
    // ones get a backslash.
    auto o = write_shar(false, {{"a b'c\"d$e`f;g&h|i*j?k[l]m{n}o(p)q<r>s\\t!u#v^w~x\ty"}});
    EXPECT_NE(o.script.find("echo x a\\ b\\'c\\\"d\\$e\\`f\\;g\\&h\\|i\\*j\\?k\\[l\\]m\\{n\\}o\\(p\\)q\\<r\\>s"
                            "\\\\t\\!u\\#v\\^w\\~x\\\ty\n"),
              std::string::npos)
        << o.script;
    o = write_shar(false, {{"new\nline"}, {"-rf"}});
    // A newline is put in double quotes because the shell removes a backslash followed by a
    // newline as a line continuation, which would join the two halves of the name.
    EXPECT_NE(o.script.find("echo x new\"\n\"line\n"), std::string::npos) << o.script;
    // The leading ./ keeps a name such as -rf from being read as options by the commands that
    // receive it.
    EXPECT_NE(o.script.find("test -e ./-rf || :> ./-rf\n"), std::string::npos) << o.script;
}

TEST(SharWriter, DumpEncodesLinesOf45Bytes)
{
    // One byte more than a full line, so a second, short line is needed. Its length 1 is written
    // as '!' (32 + 1), and 0x41 padded with zero bits splits into 16, 16, 0, 0, which gives "00``"
    // with a backquote for zero.
    const std::string data(46, 'A');
    auto o = write_shar(true, {{"f", AE_IFREG | 0640, {data.substr(0, 45), data.substr(45)}}});
    // 'A' is 0x41: every group of three encodes as "04%!".
    std::string line45 = "M";
    // Fifteen groups of three bytes make 45, and the leading 'M' is that length plus 32.
    for (int i = 0; i < 15; ++i)
        line45 += "04%!";
    EXPECT_EQ(o.script, opening +
              "echo x f\n"
              "uudecode -o f << 'SHAR_END'\n"
              "begin 640 f\n" +
              line45 + "\n"
              "!00``\n"
              "`\nend\nSHAR_END\n"
              "chmod 640 f\n"
              "exit\n");
}

// ------------------------------------------------------------ running the script

std::string slurp(const std::string& path)
{
    // A file that cannot be opened also yields an empty string, so a test for an empty file has to
    // check separately that the file exists.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Gives each test a scratch directory with out/ inside. The script and its log are kept beside
// out/, so out/ holds just what the script created and its entries can be counted.
class SharRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/orvane-shar-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directory(dir_ + "/out");
    }
    void TearDown() override
    {
        // A script may leave directories without write permission, such as "locked" with mode
        // 0555. Their contents cannot be deleted by an ordinary user until that permission is
        // restored.
        std::system(("chmod -R u+rwx " + dir_ + " 2>/dev/null").c_str());
        std::filesystem::remove_all(dir_);
    }
    // Runs the script with /bin/sh inside out/; returns its exit status.
    int unpack(const std::string& script)
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the shell reads it.
        std::ofstream(dir_ + "/a.shar", std::ios::binary) << script;
        const int rc = std::system(("cd " + dir_ + "/out && /bin/sh ../a.shar >../log 2>&1").c_str());
        // A shell that was ended by a signal has no exit status and is reported as -1.
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    std::string out(const std::string& name) const { return dir_ + "/out/" + name; }
    std::string dir_;
};

// Names that would run commands, split words or pass as options if a
// script used them carelessly.
const std::vector<std::string> hostile_names = {
    "plain",
    "with space",
    "quote'single",
    "quote\"double",
    "$(touch PWNED)",
    "`touch PWNED`",
    "semi;touch PWNED",
    "new\nline",
    "new\ntouch PWNED\n",
    "-rf",
    "--help",
    "glob*?[x]",
    "tab\there",
    "back\\slash\\n",
    "amp&&touch PWNED",
    "pipe|touch PWNED",
    "redir>PWNED",
    "~tilde",
    "#hash",
    "!bang",
    "{brace,x}",
    "SHAR_END",
    "'SHAR_END'",
};

TEST_F(SharRun, HostileNamesAreRestoredExactlyAndRunNothing)
{
    // Dump scripts call uudecode, so without it the loop checks the plain format alone.
    const bool have_uudecode = std::system("command -v uudecode >/dev/null 2>&1") == 0;
    for (bool dump : {false, true}) {
        if (dump && !have_uudecode)
            continue;
        SCOPED_TRACE(dump ? "dump" : "plain");
        // Starting from an empty out/ keeps files left by the plain round from satisfying the
        // checks of the dump round.
        std::filesystem::remove_all(dir_ + "/out");
        std::filesystem::create_directory(dir_ + "/out");
        std::vector<item> items;
        // Five entries per name put it into each role: directory, file inside it, symlink target,
        // part of a hard link target, and empty file. Four of them land at the top level of out/.
        for (const auto& n : hostile_names) {
            items.push_back({"d " + n, AE_IFDIR | 0755});
            items.push_back({"d " + n + "/" + n, AE_IFREG | 0644, {"content of " + n + "\n"}});
            items.push_back({"l " + n, AE_IFLNK | 0777, {}, n});
            items.push_back({"h " + n, AE_IFREG | 0644, {}, {}, "d " + n + "/" + n});
            items.push_back({"e " + n, AE_IFREG | 0644});
        }
        // A file whose parent directory has no entry of its own.
        items.push_back({"p $(touch PWNED)/-q/f", AE_IFREG | 0600, {"deep\n"}});
        // Names and targets that start like options.
        items.push_back({"-rf", AE_IFREG | 0644, {"dash\n"}});
        items.push_back({"--lnk", AE_IFLNK | 0777, {}, "-target"});
        items.push_back({"-d", AE_IFDIR | 0755});
        items.push_back({"-d/-f", AE_IFREG | 0644, {"z\n"}});
        const auto o = write_shar(dump, items);
        EXPECT_EQ(o.script.find('\0'), std::string::npos);
        EXPECT_EQ(unpack(o.script), 0) << slurp(dir_ + "/log");
        // A command that slipped through would run in out/ and leave PWNED there; the next line
        // covers the directory above.
        EXPECT_FALSE(std::filesystem::exists(out("PWNED")));
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/PWNED"));
        for (const auto& n : hostile_names) {
            SCOPED_TRACE(n);
            EXPECT_EQ(slurp(out("d " + n + "/" + n)), "content of " + n + "\n");
            std::error_code ec;
            // With the error_code overload a missing link gives an empty path and a failed
            // comparison instead of an exception.
            EXPECT_EQ(std::filesystem::read_symlink(out("l " + n), ec).string(), n);
            struct stat a{}, b{};
            ASSERT_EQ(stat(out("h " + n).c_str(), &a), 0);
            ASSERT_EQ(stat(out("d " + n + "/" + n).c_str(), &b), 0);
            // Equal inode numbers show a real hard link; comparing contents would also accept a
            // copy.
            EXPECT_EQ(a.st_ino, b.st_ino);
            EXPECT_TRUE(std::filesystem::is_regular_file(out("e " + n)));
            EXPECT_EQ(std::filesystem::file_size(out("e " + n)), 0u);
        }
        EXPECT_EQ(slurp(out("p $(touch PWNED)/-q/f")), "deep\n");
        EXPECT_EQ(slurp(out("-rf")), "dash\n");
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink(out("--lnk"), ec).string(), "-target");
        EXPECT_EQ(slurp(out("-d/-f")), "z\n");
        // Nothing else was created.
        std::size_t entries = 0;
        for (auto it = std::filesystem::directory_iterator(dir_ + "/out"); it != std::filesystem::directory_iterator(); ++it)
            ++entries;
        // Per name the "d", "l", "h" and "e" items, plus "p $(touch PWNED)", "-rf", "--lnk" and
        // "-d". With 23 names that is 96; the iterator does not descend into directories.
        EXPECT_EQ(entries, hostile_names.size() * 4 + 4);
    }
}

TEST_F(SharRun, DumpRestoresBinaryDataModesAndLockedDirectories)
{
    if (std::system("command -v uudecode >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "uudecode not installed";
    std::string binary;
    // 7 and 256 share no factor, so i * 7 % 256 runs through every byte value within 256 steps,
    // NUL and newline included.
    for (int i = 0; i < 1000; ++i)
        binary += static_cast<char>(i * 7 % 256);
    // "locked" loses write permission yet has members after it, so its mode has to be applied
    // after they are unpacked. The pieces of 100, 1 and 899 bytes do not end on 45-byte lines, so
    // the encoder must carry a remainder from one call to the next.
    const auto o = write_shar(true, {
        {"locked", AE_IFDIR | 0555},
        {"locked/bin", AE_IFREG | 0751, {binary.substr(0, 100), binary.substr(100, 1), binary.substr(101)}},
        {"locked/sym", AE_IFLNK | 0777, {}, "../outside"},
        {"outside", AE_IFREG | 0600, {"x"}},
        {"hostile-owner", AE_IFREG | 0644, {"y"}, {}, {}, "$(touch PWNED)", "`touch PWNED`"},
    });
    // chown of a name that does not exist fails, but must run nothing.
    unpack(o.script);
    EXPECT_FALSE(std::filesystem::exists(out("PWNED")));
    EXPECT_EQ(slurp(out("locked/bin")), binary);
    struct stat st{};
    ASSERT_EQ(stat(out("locked/bin").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    ASSERT_EQ(stat(out("locked").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    // The link's mode is not applied through the link.
    ASSERT_EQ(stat(out("outside").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SharRun, PeerUnsharUnpacksThePlainScript)
{
    if (std::system("command -v unshar >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshar not installed";
    const auto o = write_shar(false, {{"d", AE_IFDIR | 0755}, {"d/a", AE_IFREG | 0644, {"one\ntwo"}}});
    std::ofstream(dir_ + "/a.shar", std::ios::binary) << o.script;
    ASSERT_EQ(std::system(("cd " + dir_ + "/out && unshar ../a.shar >/dev/null 2>&1").c_str()), 0);
    // The archived text lacked a final newline; the plain format supplies it, so eight bytes come
    // back for seven.
    EXPECT_EQ(slurp(out("d/a")), "one\ntwo\n");
}

} // namespace
