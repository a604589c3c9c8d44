// Archiving while another process swaps files of the tree, or a directory
// of it, for links to what lies outside: that must never be archived,
// whatever the timing. (A name read by ravik is followed through
// directories as given; only the walk of hemlo holds them open.)
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"
#include "swapper.h"

using clitest::CliTest;
namespace fs = std::filesystem;

namespace {

struct create_case {
    const char* what;
    std::vector<std::string> argv;
    const char* input;
    bool swap_directory;  // else the files are swapped
};

void PrintTo(const create_case& c, std::ostream* os) { *os << c.what; }

const create_case create_cases[] = {
    {"hemlo_c_files", {HEMLO, "-cf", "../out", "src"}, "/dev/null", false},
    {"hemlo_c_one_thread_files", {HEMLO, "-cf", "../out", "--threads", "1", "src"}, "/dev/null", false},
    {"hemlo_c_directory", {HEMLO, "-cf", "../out", "src"}, "/dev/null", true},
    {"hemlo_c_one_thread_directory", {HEMLO, "-cf", "../out", "--threads", "1", "src"}, "/dev/null", true},
    {"ravik_o_files", {RAVIK, "-o", "-H", "newc", "-O", "../out"}, "../names", false},
    {"ravik_o_one_thread_files", {RAVIK, "-o", "-H", "newc", "--threads", "1", "-O", "../out"}, "../names", false},
};

class CreateRace : public CliTest, public ::testing::WithParamInterface<create_case> {};

TEST_P(CreateRace, SwappedNamesNeverLetOutsideFilesIn)
{
    const create_case& c = GetParam();
    std::vector<std::string> victims;
    for (int i = 0; i < 200; ++i) {
        write_file("t/src/d/f" + std::to_string(i), "archived " + std::to_string(i) + "\n");
        write_file("outside/f" + std::to_string(i), "SECRET " + std::to_string(i) + "\n");
        if (!c.swap_directory)
            victims.push_back(path("t/src/d/f" + std::to_string(i)));
    }
    if (c.swap_directory)
        victims.push_back(path("t/src/d"));
    const std::string outside = path(c.swap_directory ? "outside" : "outside/f0");
    ASSERT_EQ(run("cd t && find src > ../names").status, 0);
    // Bounded in tries and in time: a slow (sanitized) build stops early.
    const char* limit = std::getenv("ORVANE_RACE_SECONDS");
    const auto budget = std::chrono::seconds(limit != nullptr ? std::atoi(limit) : 6);
    const auto start = std::chrono::steady_clock::now();
    int tries = 0, leaked = 0;
    while (tries < 300 && std::chrono::steady_clock::now() - start < budget) {
        const pid_t swapper = clitest::start_swapper(victims, outside);
        ASSERT_GT(swapper, 0);
        clitest::run_program(path("t"), c.argv, c.input, false);
        kill(swapper, SIGKILL);
        waitpid(swapper, nullptr, 0);
        // The swapper may have been stopped half way through a swap.
        for (const auto& v : victims) {
            std::error_code ec;
            if (fs::exists(fs::symlink_status(v + ".away", ec))) {
                fs::remove(v, ec);
                fs::rename(v + ".away", v, ec);
            }
        }
        ++tries;
        if (read_file("out").find("SECRET") != std::string::npos)
            ++leaked;
    }
    EXPECT_EQ(leaked, 0) << leaked << " of " << tries << " archives hold a file from outside";
    std::printf("%s: %d tries, %d leaked\n", c.what, tries, leaked);

    // Undisturbed, every file is archived.
    ASSERT_EQ(clitest::run_program(path("t"), c.argv, c.input, false), 0);
    const std::string out = read_file("out");
    EXPECT_NE(out.find("archived 0\n"), std::string::npos);
    EXPECT_NE(out.find("archived 199\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Commands, CreateRace, ::testing::ValuesIn(create_cases),
                         [](const ::testing::TestParamInfo<create_case>& i) { return std::string(i.param.what); });

} // namespace
