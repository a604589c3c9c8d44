// Shared support for tests that run the built programs in a scratch directory.
#ifndef ORVANE_TESTS_CLI_SUPPORT_H
#define ORVANE_TESTS_CLI_SUPPORT_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace clitest {

struct result {
    int status = -1;  // exit status, or 128+signal when killed
    std::string out;
    std::string err;
};

inline std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs `cmd` with /bin/sh in `dir`, capturing both output streams.
inline result run_in(const std::string& dir, const std::string& cmd, const std::string& input = {})
{
    namespace fs = std::filesystem;
    static int counter = 0;
    const std::string base = (fs::temp_directory_path() /
        ("clitest." + std::to_string(getpid()) + "." + std::to_string(counter++))).string();
    const std::string in = base + ".in", out = base + ".out", err = base + ".err";
    {
        std::ofstream f(in, std::ios::binary);
        f << input;
    }
    const std::string full = "cd '" + dir + "' && { " + cmd + " ; } <'" + in + "' >'" + out + "' 2>'" + err + "'";
    int rc = std::system(full.c_str());
    result r;
    if (rc != -1 && WIFEXITED(rc))
        r.status = WEXITSTATUS(rc);
    else if (rc != -1 && WIFSIGNALED(rc))
        r.status = 128 + WTERMSIG(rc);
    r.out = slurp(out);
    r.err = slurp(err);
    std::remove(in.c_str());
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

inline bool have_program(const std::string& name)
{
    return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

// A scratch directory per test, removed afterwards.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/orvane-cli-XXXXXX";
        char* d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        dir_ = d;
    }
    void TearDown() override
    {
        std::error_code ec;
        // Make everything removable first: tests create read-only trees.
        std::system(("chmod -R u+rwx '" + dir_ + "' 2>/dev/null").c_str());
        std::filesystem::remove_all(dir_, ec);
    }
    result run(const std::string& cmd, const std::string& input = {}) { return run_in(dir_, cmd, input); }
    std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
    void write_file(const std::string& rel, const std::string& content)
    {
        auto p = std::filesystem::path(path(rel));
        std::filesystem::create_directories(p.parent_path());
        std::ofstream f(p, std::ios::binary);
        f << content;
    }
    std::string read_file(const std::string& rel) const { return slurp(path(rel)); }
    const std::string& dir() const { return dir_; }
    // What `cmd` writes on standard output, with `data` in the file "in"
    // (which the command names itself); the command must succeed.
    std::string output_of(const std::string& cmd, const std::string& data)
    {
        write_file("in", data);
        auto r = run(cmd + " > out");
        EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
        return read_file("out");
    }

private:
    std::string dir_;
};

// A python script that runs a command with its standard error on a pipe
// filled to the brim, waits until the command blocks writing to it, changes
// a file meanwhile (`grow` or `shrink` by an amount), then drains the pipe
// and passes on what the command wrote and its status. Arguments: path, how,
// amount, command... It exits 77 on machines whose system call numbers it
// does not know.
inline constexpr const char* hold_on_stderr_py =
    "import fcntl, os, subprocess, sys, time\n"
    "path, how, amount, cmd = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]\n"
    "r, w = os.pipe()\n"
    "flags = fcntl.fcntl(w, fcntl.F_GETFL)\n"
    "fcntl.fcntl(w, fcntl.F_SETFL, flags | os.O_NONBLOCK)\n"
    "filler = 0\n"
    "for size in (4096, 1):\n"
    "    try:\n"
    "        while True:\n"
    "            filler += os.write(w, b'.' * size)\n"
    "    except BlockingIOError:\n"
    "        pass\n"
    "fcntl.fcntl(w, fcntl.F_SETFL, flags)\n"
    "child = subprocess.Popen(cmd, stderr=w)\n"
    "os.close(w)\n"
    "write_nr = {'x86_64': 1, 'aarch64': 64}.get(os.uname().machine)\n"
    "if write_nr is None:\n"
    "    sys.exit(77)\n"
    "for _ in range(100000):\n"
    "    with open('/proc/%d/syscall' % child.pid) as f:\n"
    "        if f.read().split()[:2] == [str(write_nr), '0x2']:\n"
    "            break\n"
    "    time.sleep(0.001)\n"
    "else:\n"
    "    sys.exit('the command never wrote to standard error')\n"
    "if how == 'grow':\n"
    "    with open(path, 'ab') as f:\n"
    "        f.write(b'+' * amount)\n"
    "else:\n"
    "    os.truncate(path, os.path.getsize(path) - amount)\n"
    "err = b''\n"
    "while True:\n"
    "    chunk = os.read(r, 65536)\n"
    "    if not chunk:\n"
    "        break\n"
    "    err += chunk\n"
    "sys.stderr.buffer.write(err[filler:])\n"
    "sys.exit(child.wait())\n";

} // namespace clitest

#endif
