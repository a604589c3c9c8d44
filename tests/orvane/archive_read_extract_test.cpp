// Tests of the extraction bridge: restore through the cached disk writer,
// fix-ups at read close, the archive's own file, and progress reports.
#include <gtest/gtest.h>

#include "archive.h"
#include "child_limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct member {
    std::string name;
    mode_t mode;
    std::string data;
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

mode_t perm_of(const std::string& path)
{
    struct stat st{};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

void write_tar(const std::string& path, const std::vector<member>& members)
{
    archive* w = archive_write_new();
    ASSERT_EQ(archive_write_set_format_ustar(w), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_compression_none(w), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(w, path.c_str()), ARCHIVE_OK);
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, m.name.c_str());
        archive_entry_set_mode(e, m.mode);
        archive_entry_set_size(e, static_cast<std::int64_t>(m.data.size()));
        archive_entry_set_mtime(e, 86400 * 365, 0);
        ASSERT_EQ(archive_write_header(w, e), ARCHIVE_OK);
        if (!m.data.empty()) {
            ASSERT_EQ(archive_write_data(w, m.data.data(), m.data.size()), static_cast<ssize_t>(m.data.size()));
        }
        archive_entry_free(e);
    }
    ASSERT_EQ(archive_write_finish(w), ARCHIVE_OK);
}

class ReadExtractTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/read_extract_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        cwd_ = open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(fchdir(cwd_), 0);
        close(cwd_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    archive* open_tar(const std::string& path)
    {
        archive* r = archive_read_new();
        archive_read_support_format_tar(r);
        EXPECT_EQ(archive_read_open_filename(r, path.c_str(), 10240), ARCHIVE_OK);
        return r;
    }

    // Extracts every entry; returns the status and message of each.
    std::vector<std::pair<int, std::string>> extract_all(archive* r, int flags)
    {
        std::vector<std::pair<int, std::string>> out;
        archive_entry* e;
        while (archive_read_next_header(r, &e) == ARCHIVE_OK) {
            int s = archive_read_extract(r, e, flags);
            out.emplace_back(s, s == ARCHIVE_OK ? "" : archive_error_string(r));
        }
        return out;
    }

    std::string dir_;
    int cwd_ = -1;
};

TEST_F(ReadExtractTest, RestoresEntriesAndFixesDirectoriesAtClose)
{
    write_tar("a.tar", {{"d", AE_IFDIR | 0555, ""}, {"d/f", AE_IFREG | 0644, "hello"}});
    archive* r = open_tar("a.tar");
    auto results = extract_all(r, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
    ASSERT_EQ(results.size(), 2u);
    for (const auto& [status, message] : results)
        EXPECT_EQ(status, ARCHIVE_OK) << message;
    EXPECT_EQ(read_file("d/f"), "hello");
    EXPECT_EQ(perm_of("d"), 0755u);  // its contents are still being restored
    EXPECT_EQ(archive_read_close(r), ARCHIVE_OK);
    EXPECT_EQ(perm_of("d"), 0555u);
    struct stat st;
    ASSERT_EQ(stat("d", &st), 0);
    EXPECT_EQ(st.st_mtime, 86400 * 365);
    EXPECT_EQ(archive_read_finish(r), ARCHIVE_OK);
}

TEST_F(ReadExtractTest, NeverOverwritesTheArchiveBeingRead)
{
    write_tar("self.tar", {{"self.tar", AE_IFREG | 0644, "clobber"}, {"after", AE_IFREG | 0644, "x"}});
    const std::string before = read_file("self.tar");
    archive* r = open_tar("self.tar");
    auto results = extract_all(r, 0);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].first, ARCHIVE_WARN);
    EXPECT_EQ(results[0].second, "Refusing to overwrite archive");
    EXPECT_EQ(results[1].first, ARCHIVE_OK);
    archive_read_finish(r);
    EXPECT_EQ(read_file("self.tar"), before);
    EXPECT_EQ(read_file("after"), "x");
}

TEST_F(ReadExtractTest, RefusedHeaderSkipsItsData)
{
    write_tar("a.tar", {{"keep", AE_IFREG | 0644, "archived"}, {"next", AE_IFREG | 0644, "n"}});
    std::ofstream("keep") << "on disk";
    archive* r = open_tar("a.tar");
    auto results = extract_all(r, ARCHIVE_EXTRACT_NO_OVERWRITE);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].first, ARCHIVE_WARN);
    EXPECT_EQ(results[0].second, "Already exists");
    EXPECT_EQ(results[1].first, ARCHIVE_OK);
    archive_read_finish(r);
    EXPECT_EQ(read_file("keep"), "on disk");
    EXPECT_EQ(read_file("next"), "n");
}

// Under a file-size limit the disk writer cannot give the file its final
// size and reports ARCHIVE_FATAL; the bridge passes that on, while lesser
// refusals still arrive as warnings. Runs in a child, which alone gets the
// limit.
TEST_F(ReadExtractTest, FatalDiskErrorsPassThrough)
{
    write_tar("a.tar", {{"big", AE_IFREG | 0644, std::string(100000, 'b')}, {"next", AE_IFREG | 0644, "n"}});
    std::ofstream("next") << "kept";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!childlimits::limit_file_size(4096))
            _exit(10);
        archive* r = archive_read_new();
        archive_read_support_format_tar(r);
        if (archive_read_open_filename(r, "a.tar", 10240) != ARCHIVE_OK)
            _exit(11);
        archive_entry* e;
        if (archive_read_next_header(r, &e) != ARCHIVE_OK)
            _exit(12);
        const int big = archive_read_extract(r, e, 0);
        if (archive_read_next_header(r, &e) != ARCHIVE_OK)
            _exit(13);
        const int next = archive_read_extract(r, e, ARCHIVE_EXTRACT_NO_OVERWRITE);
        archive_read_finish(r);
        _exit((big == ARCHIVE_FATAL ? 0 : 1) | (next == ARCHIVE_WARN ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file("next"), "kept");
}

// Extracting with no-overwrite into the tree the archive came from: the
// directories, "./" included, are used as they are and only the files
// already there are refused.
TEST_F(ReadExtractTest, NoOverwriteExtractsIntoAnExistingTree)
{
    write_tar("a.tar", {{"./", AE_IFDIR | 0755, ""},
                        {"./d/", AE_IFDIR | 0700, ""},
                        {"./d/f", AE_IFREG | 0644, "archived"},
                        {"./d/g", AE_IFREG | 0644, "g"}});
    ASSERT_EQ(mkdir("d", 0750), 0);
    std::ofstream("d/f") << "on disk";
    archive* r = open_tar("a.tar");
    auto results = extract_all(r, ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                      ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_TIME);
    EXPECT_EQ(archive_read_finish(r), ARCHIVE_OK);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].first, ARCHIVE_OK) << results[0].second;
    EXPECT_EQ(results[1].first, ARCHIVE_OK) << results[1].second;
    EXPECT_EQ(results[2].first, ARCHIVE_WARN);
    EXPECT_EQ(results[2].second, "Already exists");
    EXPECT_EQ(results[3].first, ARCHIVE_OK) << results[3].second;
    EXPECT_EQ(read_file("d/f"), "on disk");
    EXPECT_EQ(read_file("d/g"), "g");
    EXPECT_EQ(perm_of("d"), 0750u);
}

void count_call(void* data) { ++*static_cast<int*>(data); }

TEST_F(ReadExtractTest, ProgressRunsPerDataBlockOnly)
{
    write_tar("a.tar", {{"empty-dir", AE_IFDIR | 0755, ""}, {"f", AE_IFREG | 0644, std::string(3000, 'x')}});
    archive* r = open_tar("a.tar");
    int calls = 0;
    archive_read_extract_set_progress_callback(r, count_call, &calls);
    archive_entry* e;
    ASSERT_EQ(archive_read_next_header(r, &e), ARCHIVE_OK);
    EXPECT_EQ(archive_read_extract(r, e, 0), ARCHIVE_OK);
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(archive_read_next_header(r, &e), ARCHIVE_OK);
    EXPECT_EQ(archive_read_extract(r, e, 0), ARCHIVE_OK);
    EXPECT_GE(calls, 1);
    archive_read_finish(r);
    EXPECT_EQ(read_file("f"), std::string(3000, 'x'));
}

TEST_F(ReadExtractTest, CallersOwnDiskWriterStillReportsProgress)
{
    write_tar("a.tar", {{"f", AE_IFREG | 0644, "data"}});
    archive* disk = archive_write_disk_new();
    archive* r = open_tar("a.tar");
    int calls = 0;
    archive_read_extract_set_progress_callback(r, count_call, &calls);
    archive_entry* e;
    ASSERT_EQ(archive_read_next_header(r, &e), ARCHIVE_OK);
    EXPECT_EQ(archive_read_extract2(r, e, disk), ARCHIVE_OK);
    EXPECT_GE(calls, 1);
    archive_read_finish(r);
    EXPECT_EQ(archive_write_finish(disk), ARCHIVE_OK);
    EXPECT_EQ(read_file("f"), "data");
}

} // namespace

namespace {

bool have_program(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(ReadExtractTest, PeerTarFindsTheRestoredTreeIdentical)
{
    if (!have_program("tar"))
        GTEST_SKIP() << "peer tar not installed";
    ASSERT_EQ(std::system("mkdir -p src/d/e && printf hello > src/d/f && ln src/d/f src/d/hard"
                          " && ln -s f src/d/sym && mkfifo src/d/fifo && chmod 0751 src/d/e"
                          " && touch -d '2001-02-03 04:05:06' src/d/f src/d/e src/d"
                          " && tar -C src -cf peer.tar d && rm -rf src"),
              0);
    archive* r = open_tar("peer.tar");
    for (const auto& [status, message] : extract_all(r, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME))
        EXPECT_EQ(status, ARCHIVE_OK) << message;
    EXPECT_EQ(archive_read_finish(r), ARCHIVE_OK);
    EXPECT_EQ(std::system("tar -df peer.tar"), 0);
}

} // namespace

namespace {

TEST_F(ReadExtractTest, PeerSparseFileKeepsItsHoles)
{
    if (!have_program("tar"))
        GTEST_SKIP() << "peer tar not installed";
    ASSERT_EQ(std::system("truncate -s 4M sparse && printf middle | dd of=sparse bs=1 seek=2097152 conv=notrunc"
                          " 2>/dev/null && tar --sparse --format=pax -cf peer.tar sparse && rm sparse"),
              0);
    archive* r = open_tar("peer.tar");
    for (const auto& [status, message] : extract_all(r, 0))
        EXPECT_EQ(status, ARCHIVE_OK) << message;
    archive_read_finish(r);
    struct stat st;
    ASSERT_EQ(stat("sparse", &st), 0);
    EXPECT_EQ(st.st_size, 4 << 20);
    EXPECT_LT(st.st_blocks * 512, st.st_size);
    EXPECT_EQ(read_file("sparse").substr(2097152, 6), "middle");
}

} // namespace

namespace {

// A stored zip member without a central directory; `flags` bit 0 marks it
// encrypted.
std::string zip_member(const std::string& name, const std::string& data, unsigned flags)
{
    auto le = [](std::uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += static_cast<char>((v >> (8 * i)) & 0xff);
        return s;
    };
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    const auto n = static_cast<std::uint32_t>(data.size());
    return std::string("PK\3\4", 4) + le(20, 2) + le(flags, 2) + le(0, 2) + le(0, 4) + le(crc, 4) + le(n, 4) +
           le(n, 4) + le(static_cast<std::uint32_t>(name.size()), 2) + le(0, 2) + name + data;
}

} // namespace

// Data that cannot be read at all leaves nothing on the disk, not even an
// empty file in place of one that was there.
TEST_F(ReadExtractTest, UnreadableDataLeavesNoFile)
{
    const std::string z = zip_member("secret", "ciphertext", 1) + zip_member("old", "xx", 1) +
                          zip_member("plain", "clear", 0) + std::string("PK\5\6", 4) + std::string(18, '\0');
    std::ofstream("a.zip", std::ios::binary) << z;
    std::ofstream("old") << "kept";
    archive* r = archive_read_new();
    archive_read_support_format_zip(r);
    ASSERT_EQ(archive_read_open_filename(r, "a.zip", 10240), ARCHIVE_OK);
    auto results = extract_all(r, ARCHIVE_EXTRACT_PERM);
    archive_read_finish(r);
    ASSERT_EQ(results.size(), 3u);
    for (int i : {0, 1}) {
        EXPECT_EQ(results[i].first, ARCHIVE_FAILED);
        EXPECT_EQ(results[i].second, "Encrypted entry is not supported");
    }
    EXPECT_EQ(results[2].first, ARCHIVE_OK) << results[2].second;
    struct stat st;
    EXPECT_NE(lstat("secret", &st), 0);
    EXPECT_EQ(read_file("old"), "kept");
    EXPECT_EQ(read_file("plain"), "clear");
}
