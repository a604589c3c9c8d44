// Extraction while another process swaps directories of the target tree
// for symbolic links to a directory outside it: nothing outside may be
// created, changed or removed, whatever the timing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "swapper.h"

using clitest::CliTest;
using clitest::run_program;
using clitest::start_swapper;
namespace fs = std::filesystem;

namespace {

// Names, types, owners, modes, sizes, times, link counts and contents of
// everything under `root`, and of `root` itself.
std::string fingerprint(const fs::path& root)
{
    std::string s;
    auto add = [&s](const fs::path& p) {
        struct stat st{};
        lstat(p.c_str(), &st);
        s += p.string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
             std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_nlink) + " " +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
        if (S_ISREG(st.st_mode))
            s += clitest::slurp(p.string()) + "\n";
    };
    add(root);
    for (const auto& de : fs::recursive_directory_iterator(root))
        add(de.path());
    return s;
}

struct race_case {
    const char* what;
    std::vector<std::string> argv;
    const char* input;  // standard input, in the scratch directory
    const char* root;   // the directory the names are restored under
    bool pass;          // names are copied from the scratch directory
    bool without_openat2;
};

void PrintTo(const race_case& c, std::ostream* os) { *os << c.what; }

const race_case race_cases[] = {
    {"hemlo_x", {HEMLO, "-xf", "../a.tar"}, "names", "t", false, false},
    {"hemlo_xp", {HEMLO, "-xpf", "../a.tar"}, "names", "t", false, false},
    {"ravik_i", {RAVIK, "-idmu"}, "a.cpio", "t", false, false},
    {"ravik_p", {RAVIK, "-pdmu", "t"}, "names", "t/src", true, false},
    {"hemlo_xp_without_openat2", {HEMLO, "-xpf", "../a.tar"}, "names", "t", false, true},
    {"ravik_i_without_openat2", {RAVIK, "-idmu"}, "a.cpio", "t", false, true},
};

class ExtractRace : public CliTest, public ::testing::WithParamInterface<race_case> {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        // Files named as the outside one, hard links (with data in newc),
        // a link, directories two deep: every kind of step has a victim.
        for (const char* f : {"src/d/secret", "src/d/f", "src/d/sub/secret", "src/d/sub/g", "src/d/sub/deep/x"})
            write_file(f, std::string("archived ") + f);
        ASSERT_EQ(link(path("src/d/f").c_str(), path("src/d/sub/h").c_str()), 0);
        ASSERT_EQ(symlink("f", path("src/d/s").c_str()), 0);
        ASSERT_EQ(run("chown -R 4321:4321 src && chmod 0777 src/d/sub && chmod 04755 src/d/f").status, 0);
        ASSERT_EQ(run("cd src && " HEMLO " -cf ../a.tar d").status, 0);
        ASSERT_EQ(run("cd src && find d | " RAVIK " -o -H newc > ../a.cpio 2>/dev/null").status, 0);
        ASSERT_EQ(run("find src/d > names").status, 0);
        reset_outside();
        before_ = fingerprint(path("outside"));
    }
    void reset_outside()
    {
        std::error_code ec;
        fs::remove_all(path("outside"), ec);
        fs::create_directories(path("outside/sub"));
        write_file("outside/secret", "keep");
        write_file("outside/sub/secret", "keep too");
        chown(path("outside/secret").c_str(), 1234, 1234);
        chmod(path("outside/secret").c_str(), 0600);
        struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
        for (const char* p : {"outside/secret", "outside/sub/secret", "outside/sub", "outside"})
            utimensat(AT_FDCWD, path(p).c_str(), ts, AT_SYMLINK_NOFOLLOW);
    }
    std::string before_;
};

TEST_P(ExtractRace, SwappedDirectoriesNeverLeadOutside)
{
    const race_case& c = GetParam();
    // Bounded in tries and in time: a slow (sanitized) build stops early.
    const char* limit = std::getenv("ORVANE_RACE_SECONDS");
    const auto budget = std::chrono::seconds(limit != nullptr ? std::atoi(limit) : 6);
    const int max_tries = 2000;
    const std::string root = path(c.root);
    const std::vector<std::string> victims = {root + "/d", root + "/d/sub"};
    const std::string run_dir = c.pass ? dir() : path("t");
    int tries = 0, lost = 0;
    const auto start = std::chrono::steady_clock::now();
    while (tries < max_tries && std::chrono::steady_clock::now() - start < budget) {
        std::error_code ec;
        fs::remove_all(path("t"), ec);
        fs::create_directories(root);
        pid_t swapper = start_swapper(victims, path("outside"));
        ASSERT_GT(swapper, 0);
        run_program(run_dir, c.argv, path(c.input), c.without_openat2);
        kill(swapper, SIGKILL);
        waitpid(swapper, nullptr, 0);
        ++tries;
        if (fingerprint(path("outside")) != before_) {
            ++lost;
            reset_outside();
        }
    }
    EXPECT_EQ(lost, 0) << lost << " of " << tries << " tries changed the outside directory";
    std::printf("%s: %d tries, %d lost\n", c.what, tries, lost);

    // The ordinary result still arrives when nobody interferes.
    std::error_code ec;
    fs::remove_all(path("t"), ec);
    fs::create_directories(root);
    ASSERT_EQ(run_program(run_dir, c.argv, path(c.input), c.without_openat2), 0);
    EXPECT_EQ(read_file(std::string(c.root) + "/d/sub/h"), "archived src/d/f");
    EXPECT_EQ(read_file(std::string(c.root) + "/d/sub/deep/x"), "archived src/d/sub/deep/x");
    EXPECT_EQ(fs::read_symlink(root + "/d/s").string(), "f");
}

INSTANTIATE_TEST_SUITE_P(Commands, ExtractRace, ::testing::ValuesIn(race_cases),
                         [](const ::testing::TestParamInfo<race_case>& i) { return std::string(i.param.what); });

} // namespace
