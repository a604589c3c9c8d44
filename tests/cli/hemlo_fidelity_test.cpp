// CLI tests: archives written by peer programs come out of hemlo as the peer
// itself extracts them, and hemlo's output reads back as it was written.
#include <gtest/gtest.h>

#include "cli_support.h"

#include <string>

namespace {

class HemloFidelity : public clitest::CliTest {
protected:
    // 0 when the trees hold the same names, types, link targets and content.
    int tree_diff(const std::string& a, const std::string& b)
    {
        return run("diff -r --no-dereference " + a + " " + b).status;
    }
};

// ------------------------------------------------------------ tar

TEST_F(HemloFidelity, GnuIncrementalArchiveExtractsAsGnuTarDoes)
{
    if (!clitest::have_program("tar")) GTEST_SKIP() << "peer tar not installed";
    write_file("src/d/a.txt", "alpha\n");
    write_file("src/d/sub/b.txt", "beta\n");
    ASSERT_EQ(run("cd src && tar -cf ../inc.tar -g ../snap d").status, 0);
    ASSERT_EQ(run("mkdir peer mine && tar -xf inc.tar -C peer").status, 0);
    auto x = run(HEMLO " -xf inc.tar -C mine");
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err, "");
    EXPECT_EQ(tree_diff("peer", "mine"), 0);
    EXPECT_EQ(tree_diff("src", "mine"), 0);
}

} // namespace
