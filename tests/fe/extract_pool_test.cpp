// Unit tests of the extraction pool: jobs come back in the order given,
// with the disk writer's statuses, among jobs done by the caller; after a
// job that stops the run the later ones are not tried.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "extract_pool.h"

namespace {

namespace fs = std::filesystem;

class ExtractPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/orvane-pool-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_ = fs::current_path();
        // Disk writers restore beneath the working directory.
        fs::current_path(dir_);
    }
    void TearDown() override
    {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    static std::unique_ptr<tolv_extract_job> file_job(const std::string& name, const std::string& data)
    {
        auto job = std::make_unique<tolv_extract_job>();
        job->entry.reset(archive_entry_new());
        archive_entry_set_pathname(job->entry.get(), name.c_str());
        archive_entry_set_filetype(job->entry.get(), AE_IFREG);
        archive_entry_set_perm(job->entry.get(), 0644);
        archive_entry_set_size(job->entry.get(), static_cast<std::int64_t>(data.size()));
        // Two blocks, so that the second one's offset counts.
        const std::size_t half = data.size() / 2;
        job->add_block(data.data(), half, 0);
        job->add_block(data.data() + half, data.size() - half, static_cast<std::int64_t>(half));
        job->name = name;
        job->group = fs::path(name).parent_path().string();
        return job;
    }
    static std::string read(const std::string& name)
    {
        std::ifstream f(name, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string dir_;
    fs::path old_;
};

TEST_F(ExtractPool, JobsComeBackInOrderWithTheirStatuses)
{
    for (int g = 0; g < 6; ++g)
        fs::create_directory("g" + std::to_string(g));
    std::vector<std::string> given, back;
    std::vector<int> statuses;
    auto done = [&](tolv_extract_job& job) {
        back.push_back(job.name);
        statuses.push_back(job.status);
        if (job.status != ARCHIVE_OK) {
            EXPECT_NE(job.message, "") << job.name;
        }
    };
    tolv_extract_pool pool(4, ARCHIVE_EXTRACT_NO_AUTODIR | ARCHIVE_EXTRACT_SECURE_SYMLINKS, 0, 0);
    for (int i = 0; i < 600; ++i) {
        std::string name = "g" + std::to_string(i % 6) + "/f" + std::to_string(i);
        if (i % 97 == 5) {
            // Done by the caller: it keeps its place.
            auto job = std::make_unique<tolv_extract_job>();
            job->name = "caller" + std::to_string(i);
            given.push_back(job->name);
            pool.submit_done(std::move(job), done);
            continue;
        }
        if (i % 101 == 7)
            name = "missing/f" + std::to_string(i);  // no directory, and none may be made
        given.push_back(name);
        pool.submit(file_job(name, std::string(static_cast<std::size_t>(i), static_cast<char>('a' + i % 26))), done);
    }
    std::string message;
    EXPECT_EQ(pool.close(done, message), ARCHIVE_OK) << message;
    ASSERT_EQ(back, given);
    for (std::size_t i = 0; i < given.size(); ++i) {
        SCOPED_TRACE(given[i]);
        EXPECT_EQ(statuses[i], given[i].rfind("missing/", 0) == 0 ? ARCHIVE_WARN : ARCHIVE_OK);
    }
    EXPECT_EQ(read("g1/f13"), std::string(13, 'n'));
    EXPECT_EQ(read("g5/f599"), std::string(599, static_cast<char>('a' + 599 % 26)));
    EXPECT_FALSE(fs::exists("missing"));
}

// A read that failed part way is the job's status and message, after the
// data that came before it is written.
TEST_F(ExtractPool, AFatalJobStopsTheLaterOnes)
{
    std::vector<std::string> back;
    std::vector<bool> skipped;
    auto done = [&](tolv_extract_job& job) {
        back.push_back(job.name);
        skipped.push_back(job.skipped);
    };
    tolv_extract_pool pool(1, ARCHIVE_EXTRACT_SECURE_SYMLINKS, 0, 0);
    pool.submit(file_job("a", "aaaa"), done);
    auto cut = file_job("cut", "partial data");
    cut->read_status = ARCHIVE_FATAL;
    cut->read_message = "Truncated input file";
    pool.submit(std::move(cut), done);
    for (int i = 0; i < 20; ++i)
        pool.submit(file_job("after" + std::to_string(i), "x"), done);
    pool.drain(done);
    ASSERT_EQ(back.size(), 22u);
    EXPECT_FALSE(skipped[0]);
    EXPECT_FALSE(skipped[1]);
    for (std::size_t i = 2; i < back.size(); ++i)
        EXPECT_TRUE(skipped[i]) << back[i];
    EXPECT_EQ(read("a"), "aaaa");
    EXPECT_EQ(read("cut"), "partial data");
    EXPECT_FALSE(fs::exists("after0"));
    std::string message;
    EXPECT_EQ(pool.close(done, message), ARCHIVE_OK);
}

// A job may leave its data in the archive's file, for the worker to read
// there: it is restored the same, and a file that no longer holds it stops
// the run with the reason, nothing made for it.
TEST_F(ExtractPool, DataIsReadFromTheArchiveFile)
{
    const std::string stored = "headerFIRST-DATAmoreSECOND";
    std::ofstream("archive", std::ios::binary) << stored;
    const int fd = ::open("archive", O_RDONLY);
    ASSERT_GE(fd, 0);
    auto placed = [fd](const std::string& name, std::int64_t offset, std::int64_t size) {
        auto job = file_job(name, std::string(static_cast<std::size_t>(size), '?'));
        job->data.clear();
        job->blocks.clear();
        job->data_fd = fd;
        job->data_offset = offset;
        job->data_size = size;
        return job;
    };
    std::vector<std::string> back;
    std::vector<int> statuses;
    std::vector<std::string> messages;
    auto done = [&](tolv_extract_job& job) {
        back.push_back(job.name);
        statuses.push_back(job.status);
        messages.push_back(job.message);
    };
    tolv_extract_pool pool(2, ARCHIVE_EXTRACT_SECURE_SYMLINKS, 0, 0);
    pool.submit(placed("first", 6, 10), done);
    pool.submit(placed("second", 20, 6), done);
    pool.submit(placed("empty", 0, 0), done);
    pool.drain(done);
    pool.submit(placed("beyond", 20, 100), done);
    pool.submit(file_job("after", "x"), done);
    pool.drain(done);
    std::string message;
    EXPECT_EQ(pool.close(done, message), ARCHIVE_OK);
    ::close(fd);

    EXPECT_EQ((std::vector<std::string>{"first", "second", "empty", "beyond", "after"}), back);
    EXPECT_EQ((std::vector<int>{ARCHIVE_OK, ARCHIVE_OK, ARCHIVE_OK, ARCHIVE_FATAL}),
              std::vector<int>(statuses.begin(), statuses.begin() + 4));
    EXPECT_EQ(messages[3], "Truncated input file (needed 100 bytes, only 6 available)");
    EXPECT_EQ(read("first"), "FIRST-DATA");
    EXPECT_EQ(read("second"), "SECOND");
    EXPECT_TRUE(fs::exists("empty"));
    EXPECT_EQ(fs::file_size("empty"), 0u);
    EXPECT_FALSE(fs::exists("beyond"));
    EXPECT_FALSE(fs::exists("after"));
}

} // namespace
