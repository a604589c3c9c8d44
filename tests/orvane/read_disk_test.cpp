// Tests for the disk reader: entries built from files, links and lookups.
#include <gtest/gtest.h>

#include "archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Exercises the disk reader against real files in a temporary directory that each fixture test
// gets for itself. The fixture owns one reader and one entry; most tests create a file or link,
// set an option on the reader, have the entry filled by path, descriptor or ready status record,
// and then inspect it. Because the reader keeps its options between calls, the order of the setter
// calls within a test matters. Name lookups need no files, so those tests make their own reader.
class ReadDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/orvane-rd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        a_ = archive_read_disk_new();
        ASSERT_NE(a_, nullptr);
        e_ = archive_entry_new();
    }
    // GoogleTest calls this even when an ASSERT ended the body early or the test was skipped, so
    // the directory is removed in those cases too.
    void TearDown() override
    {
        archive_entry_free(e_);
        archive_read_finish(a_);
        std::filesystem::remove_all(dir_);
    }
    std::string p(const std::string& rel) const { return dir_ + "/" + rel; }
    void make_file(const std::string& rel, const std::string& body)
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the reader looks at it.
        std::ofstream(p(rel)) << body;
    }
    // Clearing first keeps fields of an earlier call, such as a link target, from passing for
    // results of this one. With -1 and a null record, the path is the reader's only source.
    int from_path(const std::string& rel)
    {
        archive_entry_clear(e_);
        archive_entry_copy_pathname(e_, p(rel).c_str());
        return archive_read_disk_entry_from_file(a_, e_, -1, nullptr);
    }

    std::string dir_;
    archive* a_ = nullptr;
    archive_entry* e_ = nullptr;
};

TEST_F(ReadDisk, PhysicalModeDescribesLinksAsLinks)
{
    make_file("f", "hello");
    // A relative target is resolved from the link's own directory, so plain "f" finds the file
    // whatever the working directory is.
    ASSERT_EQ(symlink("f", p("l").c_str()), 0);
    archive_read_disk_set_symlink_physical(a_);
    ASSERT_EQ(from_path("l"), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_filetype(e_), static_cast<mode_t>(AE_IFLNK));
    EXPECT_STREQ(archive_entry_symlink(e_), "f");

    archive_read_disk_set_symlink_logical(a_);
    ASSERT_EQ(from_path("l"), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_filetype(e_), static_cast<mode_t>(AE_IFREG));
    // The size of "hello", the target; the link itself would have size 1, the length of "f".
    EXPECT_EQ(archive_entry_size(e_), 5);
    EXPECT_TRUE(archive_entry_symlink(e_) == nullptr || *archive_entry_symlink(e_) == '\0');
}

TEST_F(ReadDisk, DanglingLinkInLogicalModeFails)
{
    ASSERT_EQ(symlink("missing", p("l").c_str()), 0);
    archive_read_disk_set_symlink_logical(a_);
    EXPECT_EQ(from_path("l"), ARCHIVE_FAILED);
    EXPECT_EQ(archive_errno(a_), ENOENT);
    EXPECT_EQ(std::string(archive_error_string(a_)), "Can't lstat " + p("l"));
}

TEST_F(ReadDisk, LongLinkTargetsArriveWhole)
{
    for (std::size_t len : {1024u, 1500u, 4000u}) {
        SCOPED_TRACE(len);
        std::string target(len, 'x');
        // A slash at every 200th position keeps each path component below the usual 255-byte limit
        // for names.
        for (std::size_t i = 200; i < len; i += 200)
            target[i] = '/';
        std::string name = "l" + std::to_string(len);
        ASSERT_EQ(symlink(target.c_str(), p(name).c_str()), 0);
        // No link mode has been set and the target doesn't exist, so success also shows that a new
        // reader describes links themselves.
        ASSERT_EQ(from_path(name), ARCHIVE_OK);
        EXPECT_EQ(std::string(archive_entry_symlink(e_)), target);
    }
}

TEST_F(ReadDisk, DescriptorAndStatusRecordAreUsed)
{
    make_file("f", "abc");
    int fd = open(p("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The path leads nowhere, so a size of 3 can only come from the descriptor.
    archive_entry_copy_pathname(e_, "does/not/exist");
    ASSERT_EQ(archive_read_disk_entry_from_file(a_, e_, fd, nullptr), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_size(e_), 3);
    // The descriptor stays the caller's.
    EXPECT_EQ(fcntl(fd, F_GETFD), 0);
    close(fd);

    struct stat st{};
    // With no descriptor and a path that still doesn't exist, the values can only come from this
    // record. The uid exceeds INT32_MAX, so passing it through a signed 32-bit type would be
    // noticed.
    st.st_mode = S_IFREG | 0640;
    st.st_size = 77;
    st.st_uid = 3000000000u;
    ASSERT_EQ(archive_read_disk_entry_from_file(a_, e_, -1, &st), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_size(e_), 77);
    EXPECT_EQ(archive_entry_uid(e_), 3000000000u);
}

struct lookup_log {
    int calls = 0;
    int cleanups = 0;
};

const char* fake_uname(void* d, uid_t uid)
{
    static_cast<lookup_log*>(d)->calls++;
    return uid == getuid() ? "me" : nullptr;
}
void fake_cleanup(void* d) { static_cast<lookup_log*>(d)->cleanups++; }

TEST(ReadDiskLookup, ReplacingALookupCleansUpTheOldOneOnce)
{
    // Both logs must outlive the reader, since the cleanup callbacks write to them, the last one
    // during archive_read_finish.
    lookup_log first, second;
    archive* a = archive_read_disk_new();
    EXPECT_EQ(archive_read_disk_uname(a, 0), nullptr);  // no names without a lookup
    archive_read_disk_set_uname_lookup(a, &first, fake_uname, fake_cleanup);
    EXPECT_STREQ(archive_read_disk_uname(a, getuid()), "me");
    archive_read_disk_set_uname_lookup(a, &second, fake_uname, fake_cleanup);
    // The old lookup is cleaned up at the moment of replacement, with its own data pointer, and
    // finishing the reader must not do it again.
    EXPECT_EQ(first.cleanups, 1);
    EXPECT_EQ(second.cleanups, 0);
    archive_read_finish(a);
    EXPECT_EQ(first.cleanups, 1);
    EXPECT_EQ(second.cleanups, 1);
}

TEST_F(ReadDisk, ExtendedAttributesAreRead)
{
    make_file("f", "x");
    // The zero byte in the middle shows that the value is carried by size and not cut off like a C
    // string.
    const char value[] = {'v', 0, 'w'};
    if (setxattr(p("f").c_str(), "user.orvane", value, sizeof value, 0) != 0)
        GTEST_SKIP() << "file system without user attributes";
    ASSERT_EQ(from_path("f"), ARCHIVE_OK);
    // A minimum and a search by name are used because the system may attach attributes of its own
    // to a new file.
    ASSERT_GE(archive_entry_xattr_count(e_), 1);
    archive_entry_xattr_reset(e_);
    const char* name;
    const void* v;
    std::size_t size;
    bool found = false;
    while (archive_entry_xattr_next(e_, &name, &v, &size) == ARCHIVE_OK) {
        if (std::string(name) == "user.orvane") {
            found = true;
            // Must stop the test on a mismatch, or memcmp could read past the end of the shorter
            // value.
            ASSERT_EQ(size, sizeof value);
            EXPECT_EQ(std::memcmp(v, value, size), 0);
        }
    }
    EXPECT_TRUE(found);
}

// The kernel's ACL attribute: version 2, then (tag, perm, id) entries.
std::string acl_value(std::initializer_list<std::array<unsigned, 3>> entries)
{
    // The length is given because the literal contains zero bytes; the version is a 32-bit
    // little-endian number.
    std::string v("\x02\0\0\0", 4);
    for (const auto& [tag, perm, id] : entries) {
        // Tag and permissions are 16 bits wide with the low byte first, and the values used here
        // fit that byte. The id takes four bytes: 4321 is 0x10e1, stored as e1 10 00 00.
        const unsigned char b[8] = {static_cast<unsigned char>(tag), 0, static_cast<unsigned char>(perm), 0,
                                    static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
                                    static_cast<unsigned char>(id >> 16), static_cast<unsigned char>(id >> 24)};
        v.append(reinterpret_cast<const char*>(b), 8);
    }
    return v;
}

std::wstring acl_text(archive_entry* e, int type)
{
    // The text may be null when there is nothing to show, and a wstring must not be built from a
    // null pointer.
    const wchar_t* w = archive_entry_acl_text_w(e, type | ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID);
    return w ? w : L"";
}

TEST_F(ReadDisk, AclsAreDecodedOnlyWhenAsked)
{
    make_file("f", "x");
    std::filesystem::create_directory(p("d"));
    constexpr unsigned none = 0xFFFFFFFFu;
    // Tags are 1 owner, 2 named user, 4 owning group, 8 named group, 0x10 mask and 0x20 other;
    // only the named ones carry an id. {2, 4, 4321} therefore reads user:4321:r--.
    const std::string access = acl_value({{1, 6, none}, {2, 4, 4321}, {4, 4, none}, {0x10, 6, none}, {0x20, 0, none}});
    const std::string dflt = acl_value({{1, 7, none}, {4, 5, none}, {8, 5, 4322}, {0x10, 5, none}, {0x20, 5, none}});
    if (setxattr(p("f").c_str(), "system.posix_acl_access", access.data(), access.size(), 0) != 0 ||
        setxattr(p("d").c_str(), "system.posix_acl_default", dflt.data(), dflt.size(), 0) != 0)
        GTEST_SKIP() << "file system without POSIX ACLs";

    // By default (and with attributes only) the ACL is neither an ACL
    // nor an attribute of the entry.
    for (int what : {-1, ARCHIVE_READDISK_XATTRS}) {
        // The first pass leaves the reader untouched to test its default, so -1 has to come before
        // the pass that sets an option.
        if (what >= 0)
            archive_read_disk_set_metadata(a_, what);
        ASSERT_EQ(from_path("f"), ARCHIVE_OK);
        EXPECT_EQ(archive_entry_acl_count(e_, ARCHIVE_ENTRY_ACL_TYPE_ACCESS), 0);
        archive_entry_xattr_reset(e_);
        const char* name;
        const void* v;
        std::size_t size;
        while (archive_entry_xattr_next(e_, &name, &v, &size) == ARCHIVE_OK)
            EXPECT_NE(std::string(name).rfind("system.", 0), 0u) << name;
    }

    archive_read_disk_set_metadata(a_, ARCHIVE_READDISK_ACLS);
    ASSERT_EQ(from_path("f"), ARCHIVE_OK);
    EXPECT_EQ(acl_text(e_, ARCHIVE_ENTRY_ACL_TYPE_ACCESS), L"user::rw-,group::r--,other::---,user:4321:r--,mask::rw-");
    // A mask narrower than the owning group's entry: the group keeps only
    // what the mask lets through, in the ACL and in the mode.
    make_file("g", "x");
    // The owning group has 6 and the mask 4, leaving 6 & 4 = 4, or r--. The named user's entry
    // keeps its full rw- in the text.
    const std::string narrow = acl_value({{1, 6, none}, {2, 6, 4321}, {4, 6, none}, {0x10, 4, none}, {0x20, 0, none}});
    ASSERT_EQ(setxattr(p("g").c_str(), "system.posix_acl_access", narrow.data(), narrow.size(), 0), 0);
    ASSERT_EQ(from_path("g"), ARCHIVE_OK);
    EXPECT_EQ(acl_text(e_, ARCHIVE_ENTRY_ACL_TYPE_ACCESS), L"user::rw-,group::r--,other::---,user:4321:rw-,mask::r--");
    EXPECT_EQ(archive_entry_mode(e_) & 0777, 0640u);
    ASSERT_EQ(from_path("d"), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_acl_count(e_, ARCHIVE_ENTRY_ACL_TYPE_ACCESS), 0);  // the mode says it all
    // Default entries appear in the order of the attribute, whereas the access text above starts
    // with owner, group and other.
    EXPECT_EQ(acl_text(e_, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT),
              L"user::rwx,group::r-x,group:4322:r-x,mask::r-x,other::r-x");
}

TEST_F(ReadDisk, AttributesComeThroughTheDescriptorAndOnlyFromKeptNamespaces)
{
    make_file("f", "x");
    if (setxattr(p("f").c_str(), "user.kept", "1", 1, 0) != 0)
        GTEST_SKIP() << "file system without user attributes";
    // The open descriptor keeps the file and its attributes alive after its last name is removed
    // below.
    const int fd = open(p("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // The name now leads elsewhere: only the descriptor still has the file.
    ASSERT_EQ(unlink(p("f").c_str()), 0);
    make_file("f", "other");
    archive_entry_copy_pathname(e_, p("f").c_str());
    ASSERT_EQ(archive_read_disk_entry_from_file(a_, e_, fd, &st), ARCHIVE_OK);
    // The new file under that name has no user.kept, so reading by path would miss it. Exactly one
    // also means that nothing from other namespaces was added.
    EXPECT_EQ(archive_entry_xattr_count(e_), 1);

    // Without this the attribute from the previous call could still be counted.
    archive_entry_clear(e_);
    archive_read_disk_set_metadata(a_, 0);
    archive_entry_copy_pathname(e_, p("f").c_str());
    ASSERT_EQ(archive_read_disk_entry_from_file(a_, e_, fd, &st), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_xattr_count(e_), 0);
    close(fd);
}

} // namespace

namespace {

TEST(ReadDiskStandardLookup, NamesComeFromTheDatabasesAndFailuresAreCached)
{
    archive* a = archive_read_disk_new();
    ASSERT_EQ(archive_read_disk_set_standard_lookup(a), ARCHIVE_OK);
    EXPECT_STREQ(archive_read_disk_uname(a, 0), "root");
    EXPECT_STREQ(archive_read_disk_gname(a, 0), "root");
    // Twice, through the cache.
    EXPECT_STREQ(archive_read_disk_uname(a, 0), "root");
    // Ids without a name, including the largest, which must index the
    // cache safely.
    EXPECT_EQ(archive_read_disk_uname(a, 0xFFFFFFFFu), nullptr);
    // The repeat checks that a remembered failure still comes back as null.
    EXPECT_EQ(archive_read_disk_uname(a, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(archive_read_disk_gname(a, 3000000000u), nullptr);
    // Two ids in the same slot take turns.
    EXPECT_STREQ(archive_read_disk_uname(a, 0), "root");
    // 127000000 is a multiple of 127, so it leaves the same remainder as id 0.
    EXPECT_EQ(archive_read_disk_uname(a, 127 * 1000000), nullptr);
    // The slot was just taken by an id without a name; unless the stored id is compared, root
    // would come back as null here.
    EXPECT_STREQ(archive_read_disk_uname(a, 0), "root");
    archive_read_finish(a);
}

} // namespace
