// CLI tests of --progress: the status line on a terminal (a pseudo-terminal
// here) and on a pipe, its format, its clearing, and other output around it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"

using clitest::CliTest;

namespace {

// Runs `cmd` with /bin/sh in `dir`, its standard input, output and error on
// one pseudo-terminal, and returns the exit status and every byte written
// to the terminal (output post-processing off, so the bytes are exact).
clitest::result run_on_terminal(const std::string& dir, const std::string& cmd)
{
    clitest::result r;
    int master = -1;
    winsize ws{};
    ws.ws_col = 200;
    ws.ws_row = 50;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0)
        return r;
    if (pid == 0) {
        termios t{};
        tcgetattr(0, &t);
        t.c_oflag &= ~OPOST;
        tcsetattr(0, TCSANOW, &t);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
            r.out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;  // EIO once the last writer has gone
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// What a terminal shows after `bytes`: carriage return, erase to the end of
// the line and newline are interpreted; every status line drawn (the text
// on the line when it was erased or rewritten) is collected.
struct screen {
    std::vector<std::string> lines;  // finished lines
    std::string current;             // the line the cursor is on
    std::vector<std::string> drawn;  // status lines seen
    bool other_escape = false;       // an escape sequence other than erase-line
};

screen emulate(const std::string& bytes)
{
    screen s;
    std::size_t col = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            s.lines.push_back(s.current);
            s.current.clear();
            col = 0;
        } else if (c == '\033') {
            if (bytes.compare(i, 3, "\033[K") != 0) {
                s.other_escape = true;
                continue;
            }
            if (col == 0 && !s.current.empty())
                s.drawn.push_back(s.current);
            s.current.resize(col);
            i += 2;
        } else {
            if (col < s.current.size())
                s.current[col] = c;
            else
                s.current += c;
            ++col;
        }
    }
    return s;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The status line: program, entries, bytes processed, archive bytes (read
// or written, absent when there is no archive), rate, and for a read of a
// regular file the share done and the time left.
const std::string size_re = R"(\d+(\.\d)? (B|KiB|MiB|GiB))";
std::regex status_re(const std::string& program, const std::string& archive, bool share)
{
    std::string re = program + R"(: \d+ entr(y|ies), )" + size_re + " processed";
    if (!archive.empty())
        re += ", " + size_re + " " + archive;
    re += ", " + size_re + "/s";
    if (share)
        re += R"(, \d{1,3}% done(, \d+:\d\d(:\d\d)? left)?)";
    return std::regex(re);
}

class Progress : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        write_file("src/a.txt", std::string(70000, 'a'));
        write_file("src/sub/b.txt", "bee\n");
        write_file("src/c.txt", "sea\n");
        ASSERT_EQ(run(HEMLO " -czf a.tgz src").status, 0);
        ASSERT_EQ(run("find src | " RAVIK " -o --quiet > a.cpio").status, 0);
    }
    clitest::result terminal(const std::string& cmd) { return run_on_terminal(dir(), cmd); }
};

} // namespace

TEST_F(Progress, OnATerminalTheLineIsRedrawnInPlaceAndClearedAtTheEnd)
{
    struct {
        std::string cmd;
        std::regex status;
        std::string shown;  // what the screen holds at the end
    } cases[] = {
        {HEMLO " -tf a.tgz --progress", status_re("hemlo", "read", true),
         "src/\nsrc/a.txt\nsrc/c.txt\nsrc/sub/\nsrc/sub/b.txt\n"},
        {HEMLO " -xf a.tgz --progress -C out", status_re("hemlo", "read", true), ""},
        {"cat a.tgz | " HEMLO " -tf - --progress >/dev/null", status_re("hemlo", "read", false), ""},
        {HEMLO " -cf b.tar --progress src", status_re("hemlo", "written", false), ""},
        {RAVIK " -it --progress --quiet < a.cpio", status_re("ravik", "read", true),
         "src\nsrc/a.txt\nsrc/c.txt\nsrc/sub\nsrc/sub/b.txt\n"},
        {"find src | " RAVIK " -o --progress --quiet > b.cpio", status_re("ravik", "written", false), ""},
        {"find src | " RAVIK " -pd --progress --quiet pass", status_re("ravik", "", false), ""},
    };
    ASSERT_EQ(run("mkdir out").status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        const auto r = terminal(c.cmd);
        EXPECT_EQ(r.status, 0) << r.out;
        const screen s = emulate(r.out);
        EXPECT_FALSE(s.other_escape);
        ASSERT_FALSE(s.drawn.empty()) << r.out;
        for (const auto& line : s.drawn)
            EXPECT_TRUE(std::regex_match(line, c.status)) << line;
        // Nothing of the status line is left, and it never ran into a line.
        EXPECT_EQ(s.current, "");
        // The listing is whole; its order is the order the walk met the names.
        auto shown = s.lines;
        auto want = lines_of(c.shown);
        std::sort(shown.begin(), shown.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(shown, want);
    }
}

TEST_F(Progress, MessagesOnTheTerminalNeverMixWithTheLine)
{
    // A file that -k keeps: that one entry fails while the run goes on and
    // the line is up.
    write_file("out/src/c.txt", "kept\n");
    struct {
        std::string cmd;
        int status;
        std::regex status_line;
        std::regex message;  // every line on the screen is one of these
        std::string last;
    } cases[] = {
        {HEMLO " -xkvf a.tgz --progress -C out", 1, status_re("hemlo", "read", true),
         std::regex(R"(x src/\S*(: .+)?|hemlo: .+)"), "hemlo: Error exit delayed from previous errors."},
        {HEMLO " -cvf b.tar --progress src missing", 1, status_re("hemlo", "written", false),
         std::regex(R"(a src\S*|hemlo: .+)"), "hemlo: Error exit delayed from previous errors."},
        {"find src | " RAVIK " -ov --progress > b.cpio", 0, status_re("ravik", "written", false),
         std::regex(R"(src\S*|\d+ blocks?)"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        const auto r = terminal(c.cmd);
        EXPECT_EQ(r.status, c.status);
        const screen s = emulate(r.out);
        ASSERT_FALSE(s.drawn.empty()) << r.out;
        for (const auto& line : s.drawn)
            EXPECT_TRUE(std::regex_match(line, c.status_line)) << line;
        EXPECT_EQ(s.current, "");
        ASSERT_FALSE(s.lines.empty());
        // Every line on the screen is a whole message.
        for (const auto& line : s.lines) {
            SCOPED_TRACE(line);
            EXPECT_TRUE(std::regex_match(line, c.message));
            EXPECT_EQ(line.find(" processed"), std::string::npos);
        }
        if (!c.last.empty()) {
            EXPECT_EQ(s.lines.back(), c.last);
        }
    }
}

TEST_F(Progress, OnAPipeTheLinesArePlainAndApart)
{
    struct {
        std::string cmd;
        std::regex status;
    } cases[] = {
        {HEMLO " -tf a.tgz --progress >/dev/null", status_re("hemlo", "read", true)},
        {HEMLO " -xf - --progress -C out < a.tgz", status_re("hemlo", "read", true)},
        {"cat a.tgz | " HEMLO " -tf - --progress >/dev/null", status_re("hemlo", "read", false)},
        {HEMLO " -czf b.tgz --progress src", status_re("hemlo", "written", false)},
        {"cat a.cpio | " RAVIK " -it --progress --quiet >/dev/null", status_re("ravik", "read", false)},
        {"find src | " RAVIK " -o --progress --quiet > b.cpio", status_re("ravik", "written", false)},
    };
    ASSERT_EQ(run("mkdir out").status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        const auto r = run(c.cmd);
        EXPECT_EQ(r.status, 0) << r.err;
        const auto lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        for (const auto& line : lines)
            EXPECT_TRUE(std::regex_match(line, c.status)) << line;
        EXPECT_EQ(r.err.find_first_of("\r\033"), std::string::npos);
        EXPECT_TRUE(r.err.ends_with("\n"));
    }
}

TEST_F(Progress, OnASharedPipeOutputAndMessagesKeepWholeLines)
{
    // Listing and status lines share one pipe; the listing is buffered, so
    // the line must wait for whole listing lines.
    const auto r = run(HEMLO " -tvf a.tgz --progress 2>&1 | cat");
    EXPECT_EQ(r.status, 0);
    int listed = 0, status = 0;
    for (const auto& line : lines_of(r.out)) {
        SCOPED_TRACE(line);
        if (std::regex_match(line, status_re("hemlo", "read", true)))
            ++status;
        else if (std::regex_match(line, std::regex(R"([-d]r[-w][-x]\S+ +\d+ .* src/\S*)")))
            ++listed;
        else
            ADD_FAILURE() << "neither a listing line nor a status line";
    }
    EXPECT_EQ(listed, 5);
    EXPECT_GE(status, 1);
}

TEST_F(Progress, OffByDefault)
{
    for (const char* cmd : {HEMLO " -tf a.tgz", RAVIK " -it < a.cpio"}) {
        SCOPED_TRACE(cmd);
        const auto r = run(cmd);
        EXPECT_EQ(r.err.find("entr"), std::string::npos) << r.err;
    }
    const auto t = terminal(HEMLO " -tf a.tgz");
    EXPECT_EQ(t.out.find_first_of("\r\033"), std::string::npos);
}
