// Installing: exactly the shipped files land under DESTDIR, and C programs
// build against them with pkg-config and with find_package(orvane).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "cli_support.h"

using clitest::CliTest;

namespace {

namespace fs = std::filesystem;

// Installs the build under ./stage and looks at the result from outside: the list of files, the
// ELF data of the shared library, and C programs that are compiled, linked and run against it. The
// paths and versions come from build macros and are kept here without the stage in front; staged()
// adds it. Each test calls install() before anything else, because every later command reads the
// staged tree.
const std::string prefix = ORVANE_PREFIX;
// Adjacent literals are joined at compile time, so the macro must be a string literal: "/usr" and
// "lib" would give "/usr/lib".
const std::string libdir = prefix + "/" ORVANE_LIBDIR;
const std::string version = ORVANE_VERSION;
const std::string soname = std::string("liborvane.so.") + ORVANE_SOVERSION;

class Install : public CliTest {
protected:
    // The build installed under ./stage, as `make install DESTDIR=stage` does.
    void install()
    {
        // CMake puts DESTDIR in front of the absolute install paths, so the whole prefix appears
        // inside the stage.
        const auto r = run("DESTDIR=\"$PWD/stage\" '" ORVANE_CMAKE "' --install '" ORVANE_BUILD_DIR "'");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // The argument starts with a slash: "/usr/lib" becomes "stage/usr/lib", relative to the
    // working directory.
    std::string staged(const std::string& installed) const { return "stage" + installed; }
};

} // namespace

// Comparing whole sets reports missing files and unexpected ones alike.
TEST_F(Install, PutsExactlyTheShippedFiles)
{
    install();
    const std::string bin = prefix + "/" ORVANE_BINDIR, inc = prefix + "/" ORVANE_INCLUDEDIR,
                      man = prefix + "/" ORVANE_MANDIR;
    // Path and kind: f for a file, l for a symbolic link (with its target).
    const std::set<std::string> want = {
        bin + "/hemlo f",
        bin + "/ravik f",
        libdir + "/liborvane.a f",
        libdir + "/liborvane.so l " + soname,
        libdir + "/" + soname + " l liborvane.so." + version,
        libdir + "/liborvane.so." + version + " f",
        libdir + "/pkgconfig/orvane.pc f",
        libdir + "/cmake/orvane/orvaneConfig.cmake f",
        libdir + "/cmake/orvane/orvaneConfigVersion.cmake f",
        inc + "/orvane/archive.h f",
        man + "/man1/hemlo.1 f",
        man + "/man1/ravik.1 f",
        man + "/man3/orvane.3 f",
    };
    std::set<std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(path("stage"))) {
        // Cutting off the stage and adding a slash gives back the installed path, the form used in
        // the wanted set.
        const std::string name = "/" + e.path().lexically_relative(path("stage")).string();
        // Links are tested first because is_directory() follows them. The raw target is recorded,
        // so a link that names the right file by a full path would still differ.
        if (e.is_symlink())
            got.insert(name + " l " + fs::read_symlink(e.path()).string());
        else if (!e.is_directory())
            got.insert(name + " f");
    }
    EXPECT_EQ(got, want);

    // Placed after the comparison, so the file list is checked even without readelf.
    if (!clitest::have_program("readelf"))
        GTEST_SKIP() << "readelf not installed";
    // The soname is what a linked program asks the loader for, so it must equal the name of the
    // installed link.
    const auto r = run("readelf -d " + staged(libdir) + "/liborvane.so." + version);
    EXPECT_NE(r.out.find("Library soname: [" + soname + "]"), std::string::npos) << r.out;
    // Only the public calls are exported.
    const auto syms = run("readelf --dyn-syms -W " + staged(libdir) + "/liborvane.so." + version +
                          " | awk '$5 == \"GLOBAL\" && $7 != \"UND\" {print $8}' | grep -v '^archive_' | "
                          "grep -v '^ORVANE_'");
    // The awk fields are binding, section and name, and UND marks imports. Only the output is
    // compared, since grep exits with 1 when nothing is left, which is the good case.
    EXPECT_EQ(syms.out, "");
}

TEST_F(Install, CProgramBuildsWithPkgConfigAndRuns)
{
    if (!clitest::have_program("pkg-config"))
        GTEST_SKIP() << "pkg-config not installed";
    install();
    // PKG_CONFIG_LIBDIR replaces the default search path, so an orvane.pc of the system cannot be
    // picked up. The sysroot is put before the -I and -L paths, which name the final prefix. The
    // trailing space lets a command follow directly.
    const std::string env = "PKG_CONFIG_LIBDIR=\"$PWD/" + staged(libdir) + "/pkgconfig\" PKG_CONFIG_SYSROOT_DIR=\"$PWD/stage\" ";
    auto r = run(env + "pkg-config --modversion orvane");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, version + "\n");

    // Strict C99 with warnings as errors also tests that the public header is plain C. The string
    // ends in "-o " so that the program name can be appended.
    const std::string cc = "'" ORVANE_C_COMPILER "' -std=c99 -pedantic -Wall -Wextra -Werror " ORVANE_SANITIZE_FLAGS " '"
        ORVANE_CONSUMER_DIR "/consumer.c' -o ";
    // Shared: the library the program loads is the staged one.
    r = run(env + cc + "consumer $(" + env + "pkg-config --cflags --libs orvane)");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = run("LD_LIBRARY_PATH=\"$PWD/" + staged(libdir) + "\" ./consumer");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok orvane " + version + "\n");
    // A successful run does not tell which library was loaded; ldd shows the staged path.
    r = run("LD_LIBRARY_PATH=\"$PWD/" + staged(libdir) + "\" ldd ./consumer");
    EXPECT_NE(r.out.find(path(staged(libdir)) + "/" + soname), std::string::npos) << r.out;

    // Static: the archive with what pkg-config --static adds must link alone.
    r = run(cc + "consumer_static $(" + env + "pkg-config --static --cflags --libs orvane | sed 's|-lorvane|" +
            path(staged(libdir)) + "/liborvane.a|')");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Needs no library path: sed replaced -lorvane by the .a file itself, as the linker would
    // otherwise prefer the shared library next to it.
    r = run("./consumer_static");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok orvane " + version + "\n");
    // grep -c prints 0 when no line matches, so the program does not depend on the shared library.
    EXPECT_EQ(run("ldd ./consumer_static | grep -c liborvane").out, "0\n");
}

TEST_F(Install, CMakePackageFindsTheLibrary)
{
    install();
    // The prefix path leads find_package to the staged package files, which must therefore work
    // away from the final prefix. Joined with &&, configuring and building share one status.
    auto r = run("'" ORVANE_CMAKE "' -S '" ORVANE_CONSUMER_DIR "/cmake_consumer' -B build"
                 " -DCMAKE_C_COMPILER='" ORVANE_C_COMPILER "' -DCMAKE_PREFIX_PATH=\"$PWD/" + staged(prefix) + "\""
                 " -DCMAKE_C_FLAGS='" ORVANE_SANITIZE_FLAGS "' -DCMAKE_EXE_LINKER_FLAGS='" ORVANE_SANITIZE_FLAGS "'"
                 " && '" ORVANE_CMAKE "' --build build");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* program : {"consumer_shared", "consumer_static"}) {
        SCOPED_TRACE(program);
        // Run without LD_LIBRARY_PATH, so consumer_shared has to locate the library by itself.
        r = run(std::string("cd build && ./") + program);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "ok orvane " + version + "\n");
    }
    // The shared one finds the staged library by its run path.
    EXPECT_NE(run("ldd build/consumer_shared").out.find(path(staged(libdir)) + "/" + soname), std::string::npos);
}
