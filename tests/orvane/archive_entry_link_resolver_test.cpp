// Tests for the hard-link resolver: the output sequence of every strategy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive.h"

namespace {

// Drives the hard-link resolver with small lists of made-up entries and compares the text of what
// comes out with an expected sequence. A case is a list of these records; run turns each into an
// entry, passes it through a resolver set to one format, then drains what the resolver still
// holds. describe reduces an entry to its name, link target and size, so a whole strategy reads as
// a list of strings. The order of the strings matters, since some formats hand out an entry later
// than it went in.
struct input {
    // Borrowed pointer: the text has to outlive the call to run, which hands it to the entry being
    // built.
    const char* path;
    std::int64_t ino;
    unsigned int nlink;
    // The defaults let a case stop after nlink. A case that needs another dev must spell out the
    // type as well, as the one with device 8 does.
    mode_t type = AE_IFREG;
    dev_t dev = 7;
};

archive_entry* make_entry(const input& in)
{
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, in.path);
    archive_entry_set_dev(e, in.dev);
    archive_entry_set_ino64(e, in.ino);
    archive_entry_set_nlink(e, in.nlink);
    archive_entry_set_mode(e, in.type | 0644);
    // A nonzero size makes an entry that carries data print "size=5", clearly apart from a link
    // entry whose size was unset.
    archive_entry_set_size(e, 5);
    return e;
}

std::string describe(archive_entry* e)
{
    std::string s = archive_entry_pathname(e);
    if (const char* h = archive_entry_hardlink(e))
        s += std::string(" ->") + h;
    // Tests the set bit and not the value, so a size of 0 would still print as "size=0" and not as
    // "nosize".
    s += archive_entry_size_is_set(e) ? " size=" + std::to_string(archive_entry_size(e)) : " nosize";
    return s;
}

// Passes every input through the resolver and flushes it, describing what
// comes out; "-" stands for a call that hands out nothing.
std::vector<std::string> run(int format, const std::vector<input>& inputs)
{
    // Input a, b, c with nlink 3 in the new cpio format gives "-" (a is held), "a ->a nosize" (b
    // is now held), then "b ->a nosize" together with "F c size=5", because the third name
    // completes the set.
    std::vector<std::string> out;
    archive_entry_linkresolver* res = archive_entry_linkresolver_new();
    archive_entry_linkresolver_set_strategy(res, format);
    for (const input& in : inputs) {
        archive_entry* e = make_entry(in);
        // Starts as a junk non-null pointer so that linkify has to write null itself when there is
        // no second entry. Left untouched, it would reach describe and be dereferenced.
        archive_entry* f = reinterpret_cast<archive_entry*>(1);
        archive_entry_linkify(res, &e, &f);
        out.push_back(e ? describe(e) : "-");
        if (f != nullptr)
            out.push_back("F " + describe(f));
        // After linkify the caller owns whatever e and f point to. An entry the resolver holds
        // back comes out as a null e, so it isn't freed here, and either pointer may be null.
        archive_entry_free(e);
        archive_entry_free(f);
    }
    // A null e asks for held entries, one per call, and a null result ends the loop. Entries whose
    // remaining names never arrived come out here with their size intact.
    for (;;) {
        archive_entry* e = nullptr;
        archive_entry* f = nullptr;
        archive_entry_linkify(res, &e, &f);
        EXPECT_EQ(f, nullptr);
        if (e == nullptr)
            break;
        out.push_back("flush " + describe(e));
        archive_entry_free(e);
    }
    archive_entry_linkresolver_free(res);
    return out;
}

// One format per strategy: tar puts the data with the first name and unsets the size of later
// ones, mtree links but keeps the size, old cpio repeats the data without links, and new cpio
// leaves the data to the last name.
constexpr int TAR = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED;
constexpr int MTREE = ARCHIVE_FORMAT_MTREE;
constexpr int OLD_CPIO = ARCHIVE_FORMAT_CPIO_POSIX;
constexpr int NEW_CPIO = ARCHIVE_FORMAT_CPIO_SVR4_NOCRC;

TEST(LinkResolver, GivesTheSequenceOfEachStrategy)
{
    const std::vector<input> three = {{"a", 1, 3}, {"b", 1, 3}, {"c", 1, 3}};
    // The link count promises a third name that never comes, so a strategy that waits for the last
    // name must release its held entry in the flush.
    const std::vector<input> two_of_three = {{"a", 1, 3}, {"b", 1, 3}};
    struct {
        const char* name;
        int format;
        std::vector<input> inputs;
        std::vector<std::string> want;
    } cases[] = {
        {"tar, all three names", TAR, three, {"a size=5", "b ->a nosize", "c ->a nosize"}},
        {"tar, last name missing", TAR, two_of_three, {"a size=5", "b ->a nosize"}},
        {"tar, nlink 2 across directories", TAR, {{"d1/x", 4, 2}, {"d2/y", 4, 2}},
         {"d1/x size=5", "d2/y ->d1/x nosize"}},
        {"ustar is tar", ARCHIVE_FORMAT_TAR_USTAR, {{"a", 1, 2}, {"b", 1, 2}}, {"a size=5", "b ->a nosize"}},
        {"zip repeats the data", ARCHIVE_FORMAT_ZIP, {{"a", 1, 2}, {"b", 1, 2}}, {"a size=5", "b size=5"}},
        {"tar, two files interleaved", TAR, {{"a1", 1, 2}, {"b1", 2, 2}, {"a2", 1, 2}, {"b2", 2, 2}},
         {"a1 size=5", "b1 size=5", "a2 ->a1 nosize", "b2 ->b1 nosize"}},
        {"tar, same inode on another device is another file", TAR, {{"a", 1, 2}, {"b", 1, 2, AE_IFREG, 8}},
         {"a size=5", "b size=5"}},
        {"mtree keeps the size", MTREE, three, {"a size=5", "b ->a size=5", "c ->a size=5"}},
        {"old cpio repeats the data", OLD_CPIO, three, {"a size=5", "b size=5", "c size=5"}},
        {"binary cpio is old cpio", ARCHIVE_FORMAT_CPIO_BIN_LE, two_of_three, {"a size=5", "b size=5"}},
        {"ar has no links", ARCHIVE_FORMAT_AR_GNU, three, {"a size=5", "b size=5", "c size=5"}},
        {"bsd ar has no links", ARCHIVE_FORMAT_AR_BSD, two_of_three, {"a size=5", "b size=5"}},
        {"new cpio, all three names", NEW_CPIO, three,
         {"-", "a ->a nosize", "b ->a nosize", "F c size=5"}},
        {"new cpio with crc", ARCHIVE_FORMAT_CPIO_SVR4_CRC, three,
         {"-", "a ->a nosize", "b ->a nosize", "F c size=5"}},
        {"new cpio, last name missing", NEW_CPIO, two_of_three, {"-", "a ->a nosize", "flush b size=5"}},
        {"new cpio, only one name of two", NEW_CPIO, {{"a", 1, 2}}, {"-", "flush a size=5"}},
        {"new cpio, nlink 2", NEW_CPIO, {{"x", 9, 2}, {"y", 9, 2}}, {"-", "x ->x nosize", "F y size=5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.format, c.inputs), c.want);
    }
}

TEST(LinkResolver, PassesEntriesThatNeedNoPairing)
{
    for (int format : {TAR, MTREE, OLD_CPIO, NEW_CPIO}) {
        SCOPED_TRACE(format);
        // Directories, devices and single names pass; so do entries whose
        // link count is unknown (0), which must not be paired by inode.
        EXPECT_EQ(run(format, {{"d", 1, 5, AE_IFDIR}, {"e", 1, 5, AE_IFDIR}}), (std::vector<std::string>{"d size=5", "e size=5"}));
        // Same inode and a link count of 2, yet device nodes must come out unpaired, in new cpio
        // too, where a regular file would be held back.
        EXPECT_EQ(run(format, {{"b", 1, 2, AE_IFBLK}, {"c", 1, 2, AE_IFCHR}}), (std::vector<std::string>{"b size=5", "c size=5"}));
        EXPECT_EQ(run(format, {{"s", 1, 1}, {"t", 1, 1}}), (std::vector<std::string>{"s size=5", "t size=5"}));
        EXPECT_EQ(run(format, {{"u", 0, 0}, {"v", 0, 0}}), (std::vector<std::string>{"u size=5", "v size=5"}));
    }
}

TEST(LinkResolver, HashWithTopBitSetStaysInTheTable)
{
    // dev 7 XOR these inodes has bit 31 set.
    EXPECT_EQ(run(TAR, {{"a", 0x80000001, 2}, {"b", 0x80000001, 2}}),
              (std::vector<std::string>{"a size=5", "b ->a nosize"}));
    // 0xFFFFFFF0 XOR 7 is 0xFFFFFFF7, so the top bit is set on the path that holds entries back as
    // well.
    EXPECT_EQ(run(NEW_CPIO, {{"a", 0xFFFFFFF0LL, 2}, {"b", 0xFFFFFFF0LL, 2}}),
              (std::vector<std::string>{"-", "a ->a nosize", "F b size=5"}));
}

TEST(LinkResolver, GrowingTheTableKeepsEveryRecord)
{
    // Far more records than twice the initial 1024 buckets.
    constexpr int n = 5000;
    std::vector<input> inputs;
    std::vector<std::string> names;
    names.reserve(2 * n);
    for (int i = 0; i < n; i++)
        names.push_back("first" + std::to_string(i));
    for (int i = 0; i < n; i++)
        names.push_back("second" + std::to_string(i));
    // Entries i and i + n share an inode: names[0] and names[5000] both get 3, names[1] and
    // names[5001] both get 1034. The c_str pointers stay valid because names has stopped growing
    // by now.
    for (int i = 0; i < 2 * n; i++)
        inputs.push_back({names[i].c_str(), (i % n) * 1031 + 3, 2});
    const auto out = run(TAR, inputs);
    // Has to be fatal, since the loop below indexes out up to 2 * n - 1.
    ASSERT_EQ(out.size(), static_cast<std::size_t>(2 * n));
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(out[i], names[i] + " size=5");
        ASSERT_EQ(out[n + i], names[n + i] + " ->" + names[i] + " nosize");
    }
}

TEST(LinkResolver, FreeReleasesHeldBackEntries)
{
    archive_entry_linkresolver* res = archive_entry_linkresolver_new();
    ASSERT_NE(res, nullptr);
    archive_entry_linkresolver_set_strategy(res, NEW_CPIO);
    // Two of three promised names: the first call keeps "a" and nulls e, the second gives "a" back
    // as a link and keeps "b". Both results are freed here, which leaves just the held one to the
    // resolver.
    for (const char* p : {"a", "b"}) {
        archive_entry* e = make_entry({p, 1, 3});
        archive_entry* f = nullptr;
        archive_entry_linkify(res, &e, &f);
        archive_entry_free(e);
        archive_entry_free(f);
    }
    // "b" is held back; the leak checker proves the resolver frees it.
    archive_entry_linkresolver_free(res);
    // Freeing a null resolver must do nothing.
    archive_entry_linkresolver_free(nullptr);
}

} // namespace
