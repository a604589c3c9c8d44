// Tests for the ISO9660 reader: images from a peer writer compared with their source trees, and hostile images built here.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "archive_private.h"
#include "memory_reader.h"

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------ reading

struct got {
    // Unlike the cpio items, an entry can also carry ARCHIVE_FAILED or ARCHIVE_RETRY here, because
    // read_image records lost entries and goes on.
    int status;
    std::string path, symlink, hardlink, data;
    mode_t mode;
    std::int64_t size, uid, gid;
    unsigned nlink;
    time_t mtime;
    std::string message;  // of a header or of data that did not end well
};

// The error holds the last message seen, even when last is ARCHIVE_EOF. The tests on damaged
// images use that to check a complaint about one entry in a walk that finished normally.
struct reading {
    std::vector<got> entries;
    int last = ARCHIVE_OK;  // the status that ended the walk
    std::string error;
    std::string format;
};

// Walks the whole image, copying each entry and its data. Just EOF, a fatal header or failed data
// ends the walk; a lost entry is noted and passed over. Without a seek callback the image is a
// plain forward stream.
reading read_image(const std::string& image, std::size_t step, const char* options = nullptr,
                   archive_seek_callback seek = nullptr)
{
    reading r;
    archive* a = archive_read_new();
    archive_read_support_format_all(a);
    // Options and the seek callback are set before the archive is opened, so they are in place
    // when the first bytes are looked at.
    if (options != nullptr) {
        EXPECT_EQ(archive_read_set_format_options(a, options), ARCHIVE_OK);
    }
    if (seek != nullptr)
        archive_read_set_seek_callback(a, seek);
    memtest::chunked c{image, step};
    EXPECT_EQ(archive_read_open(a, &c, nullptr, memtest::chunked_read, nullptr), ARCHIVE_OK);
    // If this bound runs out, last keeps ARCHIVE_OK, which is how CutImagesFailCleanly tells an
    // endless walk from one that came to an end.
    for (int guard = 0; guard < 100000; ++guard) {
        archive_entry* e = nullptr;
        const int s = archive_read_next_header(a, &e);
        if (s == ARCHIVE_EOF || s == ARCHIVE_FATAL) {
            r.last = s;
            break;
        }
        if (s != ARCHIVE_OK)
            r.error = archive_error_string(a);
        got g{s, archive_entry_pathname(e) ? archive_entry_pathname(e) : "",
              archive_entry_symlink(e) ? archive_entry_symlink(e) : "",
              archive_entry_hardlink(e) ? archive_entry_hardlink(e) : "", "",
              archive_entry_mode(e), archive_entry_size(e), archive_entry_uid(e), archive_entry_gid(e),
              archive_entry_nlink(e), archive_entry_mtime(e), ""};
        if (s != ARCHIVE_OK)
            g.message = r.error;
        if (s == ARCHIVE_FAILED || s == ARCHIVE_RETRY) {
            r.entries.push_back(g);
            continue;  // the entry is lost and has no data
        }
        // The buffer is larger than a 2048-byte block but not a multiple of it, so requests do not
        // line up with block boundaries.
        char buf[3000];
        ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
            g.data.append(buf, static_cast<std::size_t>(n));
        // A negative count is a status code, not a length. The entry is still recorded, with the
        // bytes that arrived before the failure.
        if (n < 0) {
            r.last = static_cast<int>(n);
            r.error = archive_error_string(a);
            g.message = r.error;
            r.entries.push_back(g);
            break;
        }
        r.entries.push_back(g);
    }
    // A walk that ended in EOF skips this, so the message of an earlier warning or lost entry is
    // not overwritten.
    if (r.last != ARCHIVE_OK && r.last != ARCHIVE_EOF && archive_error_string(a))
        r.error = archive_error_string(a);
    r.format = archive_format_name(a) ? archive_format_name(a) : "";
    archive_read_finish(a);
    return r;
}

std::string slurp(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Asks the shell whether the program can be found; exit status 0 means yes. The name goes into the
// command unquoted, so it has to be a plain word.
bool have(const char* program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// ------------------------------------------------------------ images from a peer writer

class PeerImage : public ::testing::Test {
protected:
    // Without the peer program there is nothing to compare with, so the test is skipped and not
    // failed.
    void SetUp() override
    {
        if (!have("genisoimage"))
            GTEST_SKIP() << "genisoimage not installed";
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/orvane-iso-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // The overload with an error code does not throw, so a failed removal cannot disturb the
        // test result. TearDown also runs after a skip in SetUp, when dir_ is still empty.
        std::error_code ec;
        if (!dir_.empty())
            fs::remove_all(dir_, ec);
    }
    void write(const std::string& rel, const std::string& content)
    {
        const fs::path p = src() / rel;
        // Creates missing parents, src() itself included, so a tree is made by its files alone.
        fs::create_directories(p.parent_path());
        // The stream is a temporary and closes at the end of the statement, so the content is on
        // disk before an image is made from it.
        std::ofstream(p, std::ios::binary) << content;
    }
    fs::path src() const { return fs::path(dir_) / "src"; }

    // A tree with what each extension has to carry: hard and symbolic links,
    // a tree deeper than plain ISO9660 allows, long names, empty files.
    void make_rich_tree()
    {
        write("a.txt", "hello\n");
        std::string big;
        // The 9000 bytes run over five blocks of 2048, the last one partly filled. A period of 26
        // does not divide the block size, so a repeated or swapped block changes the content.
        for (int i = 0; i < 9000; ++i)
            big += static_cast<char>('a' + i % 26);
        write("dir/big.dat", big);
        write("dir/sub/empty", "");
        write("empty2", "");
        // The name has 185 characters. The length of a directory record is one byte, so name and
        // other fields compete for at most 255 bytes.
        write(std::string(180, 'n') + ".long", "long name\n");
        write("d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/deep", "deep\n");
        fs::create_hard_link(src() / "a.txt", src() / "hard.txt");
        fs::create_symlink("../a.txt", src() / "dir/link");
        // The target has a root, a "." and a ".." component. It must come back letter for letter,
        // not shortened to an equivalent path.
        fs::create_symlink("/abs/./x/../y", src() / "abslink");
        // An unusual mode shows that the permission bits come from the image and are not a
        // default.
        chmod((src() / "dir/big.dat").c_str(), 0751);
        // Changing the owner needs root. For other users the owner check still runs, with the ids
        // of the user running the test.
        if (getuid() == 0) {
            ASSERT_EQ(lchown((src() / "a.txt").c_str(), 1234, 5678), 0);
        }
    }
    // Names a plain image keeps as they are.
    void make_plain_tree()
    {
        write("HELLO.TXT", "hello\n");
        write("DIR/DATA.BIN", std::string(5000, 'z'));
        write("DIR/SUB/EMPTY", "");
        fs::create_hard_link(src() / "HELLO.TXT", src() / "SAME.TXT");
    }
    // Each call overwrites the same image file and returns its bytes, so earlier results stay
    // valid. The flags are pasted unquoted so that the shell splits "-R -J" into two options.
    std::string make_image(const std::string& flags, const fs::path& tree)
    {
        const fs::path out = fs::path(dir_) / "image.iso";
        const std::string cmd = "genisoimage -quiet " + flags + " -o '" + out.string() + "' '" + tree.string() +
                                "' 2>/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return slurp(out);
    }

    std::string dir_;
};

// Counts two links for the directory itself plus one for the ".." of each subdirectory; a root
// holding dir and d1 gives 4. It is computed because some file systems do not report this number
// in st_nlink. A link to a directory is excluded, since is_directory follows links.
unsigned expected_dir_nlink(const fs::path& p)
{
    unsigned n = 2;
    for (const auto& e : fs::directory_iterator(p))
        if (e.is_directory() && !e.is_symlink())
            ++n;
    return n;
}

// Every entry matches the source tree field by field, every source object
// appears exactly once, and parents come before their children.
// How much of the metadata an image carries.
enum class fields { all, plain, data_only };

// With all, mode, owner and time must equal those of the source. With plain, the type must match
// and the permissions must be 0700 for directories and 0400 for the rest. With data_only, just the
// type is compared. Contents, sizes and link counts are checked in each case.
void expect_matches_tree(const reading& r, const fs::path& src, fields what)
{
    ASSERT_EQ(r.last, ARCHIVE_EOF) << r.error;
    ASSERT_FALSE(r.entries.empty());
    EXPECT_EQ(r.entries[0].path, ".");
    std::map<std::string, int> seen;
    std::map<std::string, std::string> hardlinks;
    for (const auto& g : r.entries) {
        SCOPED_TRACE(g.path);
        EXPECT_EQ(g.status, ARCHIVE_OK);
        // The old count is compared before it goes up, so a second entry with the same path fails.
        EXPECT_EQ(seen[g.path]++, 0);
        const auto slash = g.path.rfind('/');
        if (g.path != ".") {
            // The parent of "dir/sub" is "dir", and a path without a slash has "." as its parent.
            // Either must have been returned earlier.
            EXPECT_TRUE(seen.count(slash == std::string::npos ? "." : g.path.substr(0, slash)));
        }
        struct stat st;
        // lstat describes a symbolic link itself; stat would follow it and compare the wrong
        // object.
        ASSERT_EQ(lstat((src / g.path).c_str(), &st), 0);
        // A hard link repeats no data and its other fields are not compared. Its target is checked
        // after the loop.
        if (!g.hardlink.empty()) {
            hardlinks[g.path] = g.hardlink;
            EXPECT_EQ(g.data, "");
            continue;
        }
        if (what == fields::all) {
            EXPECT_EQ(g.mode, st.st_mode);
            EXPECT_EQ(g.uid, st.st_uid);
            EXPECT_EQ(g.gid, st.st_gid);
            EXPECT_EQ(g.mtime, st.st_mtime);
        } else {
            EXPECT_EQ(g.mode & AE_IFMT, st.st_mode & AE_IFMT);
        }
        if (what == fields::plain) {
            EXPECT_EQ(g.mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0400u);
        }
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(g.size, st.st_size);
            EXPECT_EQ(g.data, slurp(src / g.path));
            EXPECT_EQ(g.nlink, st.st_nlink);
        } else if (S_ISDIR(st.st_mode)) {
            EXPECT_EQ(g.nlink, expected_dir_nlink(src / g.path));
        } else if (S_ISLNK(st.st_mode)) {
            EXPECT_EQ(g.symlink, fs::read_symlink(src / g.path).string());
        }
    }
    for (const auto& [from, to] : hardlinks) {
        struct stat a, b;
        ASSERT_EQ(lstat((src / from).c_str(), &a), 0);
        ASSERT_EQ(lstat((src / to).c_str(), &b), 0);
        // Which name of a group comes first is up to the image, so the test compares inode numbers
        // in the source and does not expect a fixed target.
        EXPECT_EQ(a.st_ino, b.st_ino) << from << " -> " << to;
    }
    // Starts at 1 for the root, which the recursive iterator does not list. Since no path was seen
    // twice and no source path is missing, equal totals rule out extra entries.
    std::size_t objects = 1;
    for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it) {
        ++objects;
        const auto rel = fs::relative(it->path(), src).string();
        EXPECT_TRUE(seen.count(rel)) << rel << " missing";
    }
    EXPECT_EQ(r.entries.size(), objects);
}

TEST_F(PeerImage, RockridgeImagesMatchTheirTree)
{
    make_rich_tree();
    // Both rows expect the same format name: when an image carries Rockridge and Joliet together,
    // the Rockridge metadata must be the one used, or the owner and mode checks would fail.
    struct { const char* flags; const char* format; } cases[] = {
        {"-R", "ISO9660 with Rockridge extensions"},
        {"-R -J", "ISO9660 with Rockridge extensions"},
    };
    for (const auto& c : cases) {
        const std::string image = make_image(c.flags, src());
        for (std::size_t step : {1u, 7u, 4096u, 1u << 20}) {
            SCOPED_TRACE(std::string(c.flags) + " step " + std::to_string(step));
            const reading r = read_image(image, step);
            expect_matches_tree(r, src(), fields::all);
            EXPECT_EQ(r.format, c.format);
        }
    }
}

TEST_F(PeerImage, PlainAndJolietImagesMatchTheirTree)
{
    // The names are upper case and short, so they survive in the primary tree and one source tree
    // serves all three rows.
    make_plain_tree();
    struct { const char* flags; const char* options; } cases[] = {
        {"", nullptr},
        {"-J", nullptr},
        {"-J", "joliet=off"},  // the primary names, version and dot removed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.flags) + " " + (c.options ? c.options : ""));
        const reading r = read_image(make_image(c.flags, src()), 5, c.options);
        expect_matches_tree(r, src(), fields::plain);
        EXPECT_EQ(r.format, "ISO9660");
    }
}

TEST_F(PeerImage, JolietNamesAreUnicodeAndCanBeTurnedOff)
{
    // The escapes are UTF-8 for an accented letter. Joliet stores names in 16-bit units, so
    // getting the same bytes back shows the conversion.
    write("mixed Case \xc3\xa9t\xc3\xa9.txt", "x");
    const std::string image = make_image("-J", src());
    const reading on = read_image(image, 3);
    ASSERT_EQ(on.last, ARCHIVE_EOF) << on.error;
    ASSERT_EQ(on.entries.size(), 2u);
    EXPECT_EQ(on.entries[1].path, "mixed Case \xc3\xa9t\xc3\xa9.txt");
    const reading off = read_image(image, 3, "joliet=off");
    ASSERT_EQ(off.entries.size(), 2u);
    // Names in the primary tree end in a version such as ";1", which must have been taken off.
    EXPECT_EQ(off.entries[1].path.find(';'), std::string::npos);
    EXPECT_NE(off.entries[1].path, on.entries[1].path);
    EXPECT_EQ(off.entries[1].data, "x");
}

TEST_F(PeerImage, ZisofsFilesAreInflated)
{
    if (!have("mkzftree"))
        GTEST_SKIP() << "mkzftree not installed";
    // More than a megabyte of text, far above the 32 KiB covered by one block when the size
    // exponent is 15.
    std::string text;
    for (int i = 0; i < 200000; ++i)
        text += "line " + std::to_string(i % 97) + "\n";
    write("text", text);                         // several zisofs blocks
    write("zeros", std::string(100000, '\0'));   // all-zero blocks
    write("tiny", "t");
    const fs::path ztree = fs::path(dir_) / "z";
    ASSERT_EQ(std::system(("mkzftree '" + src().string() + "' '" + ztree.string() + "'").c_str()), 0);
    // The image is made from the compressed tree, but the result is compared with the uncompressed
    // source. Reported size and data must both be those after inflation.
    const std::string image = make_image("-R -z", ztree);
    for (std::size_t step : {3u, 65536u}) {
        const reading r = read_image(image, step);
        expect_matches_tree(r, src(), fields::data_only);
    }
}

TEST_F(PeerImage, CutImagesFailCleanly)
{
    make_rich_tree();
    const std::string image = make_image("-R -J", src());
    // 997 shares no factor with 2048, so the cuts land at changing offsets inside the blocks and
    // not just on their edges.
    for (std::size_t cut = 0; cut < image.size(); cut += 997) {
        SCOPED_TRACE(cut);
        const reading r = read_image(image.substr(0, cut), 4096);
        EXPECT_NE(r.last, ARCHIVE_OK);  // the walk came to an end
    }
}

// ------------------------------------------------------------ hostile images built here

constexpr std::size_t block = 2048;
// Byte offset 43008. The messages expected below are worked out from this number, so moving the
// root means changing them.
constexpr std::uint32_t root_block = 21;
// The volume descriptor announces this size, so an extent reaching past block 40 is beyond the
// media.
constexpr std::uint32_t image_blocks = 40;

void put_le32(std::string& s, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (8 * i));
}
void put_be32(std::string& s, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + 3 - i] = static_cast<char>(v >> (8 * i));
}
// ISO9660 stores many numbers twice, little-endian and then big-endian, in eight bytes: 10 becomes
// 0a 00 00 00 00 00 00 0a.
void put_both32(std::string& s, std::size_t at, std::uint32_t v)
{
    put_le32(s, at, v);
    put_be32(s, at + 4, v);
}

struct record {
    std::string id;
    std::uint32_t location;
    std::uint32_t size;
    // 0x02 marks a directory, 0x80 a file that goes on in the next record.
    unsigned char flags = 0;
    // Raw bytes placed after the identifier, where the Rockridge entries live.
    std::string sua{};
    // A value of 0 or more replaces the length byte while the record's real bytes stay as they
    // are; -1 writes the true length.
    int length_override = -1;
};

// Lays out one record: 33 fixed bytes, the identifier, a pad byte if needed, then the extension
// bytes. The true length must stay within 255, since it is stored in a single byte.
std::string directory_record(const record& r)
{
    // The pad puts the extension bytes at an even offset: "F" ends at 34 and needs none, "FILE"
    // ends at 37 and gets one.
    const std::size_t pad = r.id.size() % 2 == 0 ? 1 : 0;
    std::string s(33 + r.id.size() + pad, '\0');
    s += r.sua;
    s[0] = static_cast<char>(r.length_override >= 0 ? r.length_override : static_cast<int>(s.size()));
    put_both32(s, 2, r.location);
    put_both32(s, 10, r.size);
    const char date[7] = {120, 1, 2, 3, 4, 5, 0};  // 2020-01-02 03:04:05 UTC
    std::memcpy(&s[18], date, 7);
    s[25] = static_cast<char>(r.flags);
    s[28] = 1;
    // The volume sequence number is 16 bits in both byte orders, so the 1 goes into byte 28 for
    // the first copy and byte 31 for the second.
    s[31] = 1;
    s[32] = static_cast<char>(r.id.size());
    std::memcpy(&s[33], r.id.data(), r.id.size());
    return s;
}

// The length is given because the last byte is a NUL, where a plain literal would end. Rockridge
// images open the root's "." record with this entry.
const std::string susp_sp("SP\x07\x01\xBE\xEF\x00", 7);

std::string susp_entry(const char* sig, const std::string& body)
{
    std::string e = sig;
    // The length byte counts the four bytes of signature, length and version, so an entry with an
    // empty body has length 4.
    e += static_cast<char>(4 + body.size());
    e += '\x01';
    return e + body;
}

std::string both32(std::uint32_t v)
{
    std::string s(8, '\0');
    put_both32(s, 0, v);
    return s;
}

// A volume of `image_blocks` blocks with its root directory at block 21;
// `root` lists the records after "." and "..".
struct iso_builder {
    // Zero-filled, so any block a test does not write reads as zeros.
    std::string image = std::string(image_blocks * block, '\0');
    // Written only when rockridge is true, and then just into the "." record of the root.
    std::string root_sua = susp_sp;
    bool rockridge = false;

    void put(std::uint32_t blk, std::size_t at, const std::string& bytes)
    {
        // The write must fit inside the image: past the end, replace would make the string longer
        // or throw.
        image.replace(blk * block + at, bytes.size(), bytes);
    }
    // Writes one directory block with ".", ".." and the children. The data and subdirectories the
    // children point to must be put in place separately.
    void directory(std::uint32_t blk, std::uint32_t parent, const std::vector<record>& children, bool is_root = false)
    {
        // The identifier of "." is a single zero byte, which needs this constructor; the literal
        // "\0" would give an empty string.
        std::string d = directory_record({std::string(1, '\0'), blk, block, 0x02, is_root && rockridge ? root_sua : ""});
        d += directory_record({std::string(1, '\1'), parent, block, 0x02});
        for (const auto& c : children)
            d += directory_record(c);
        // A directory is declared as one block, so records past 2048 bytes are cut off and must
        // not spill into the next block.
        put(blk, 0, d.substr(0, std::min(d.size(), block)));
    }
    // Writes blocks 16, 17 and 21 and leaves all others alone, so a test may fill its data blocks
    // before or after. The return value is a copy: a later put changes image, not what was
    // returned.
    std::string build(const std::vector<record>& root)
    {
        std::string pvd(block, '\0');
        pvd[0] = 1;
        pvd.replace(1, 5, "CD001");
        pvd[6] = 1;
        put_both32(pvd, 80, image_blocks);
        pvd[120] = 1; pvd[123] = 1; pvd[124] = 1; pvd[127] = 1;
        pvd[128] = 0; pvd[129] = 8; pvd[130] = 8; pvd[131] = 0;  // 2048 both ways
        // Path table size and the blocks of its two copies, at 19 and 20. The builder writes no
        // table there; the tests reach everything through the directory records.
        put_both32(pvd, 132, 10);
        put_le32(pvd, 140, 19);
        put_be32(pvd, 148, 20);
        // A record with a one-byte identifier is exactly 34 bytes, the room the descriptor has for
        // the root.
        pvd.replace(156, 34, directory_record({std::string(1, '\0'), root_block, block, 0x02}));
        pvd[881] = 1;
        put(16, 0, pvd);
        std::string term(7, '\0');
        // Type 255 ends the list of volume descriptors.
        term[0] = static_cast<char>(255);
        term.replace(1, 5, "CD001");
        term[6] = 1;
        put(17, 0, term);
        directory(root_block, root_block, root, true);
        return image;
    }
};

TEST(Iso9660Reader, HostileDirectoryRecordsGiveClearErrors)
{
    // "FILE" needs 37 bytes up to the end of its name, so a length of 36 cuts into it, and 20 is
    // below the fixed 33. LOOP starts at 43008, but after the root block the reader stands at
    // 45056, and that is the pair in its message.
    struct {
        const char* what;
        record rec;
        int last;
        const char* message;
    } cases[] = {
        {"record too short", {"F", 30, 4, 0, "", 20}, ARCHIVE_FATAL, "Invalid length of directory record"},
        {"identifier past the record", {"FILE", 30, 4, 0, "", 36}, ARCHIVE_FATAL, "Invalid length of file identifier"},
        {"extent beyond the image", {"F", 5000, 4}, ARCHIVE_FATAL, "Invalid location of extent of file"},
        {"huge file", {"F", 30, 0xFFFFFFF0u}, ARCHIVE_EOF, "File is beyond end-of-media: F"},
        {"huge directory", {"D", 30, 0xFFFFF000u, 0x02}, ARCHIVE_EOF, "Directory is beyond end-of-media: D"},
        {"directory is its parent", {"LOOP", root_block, block, 0x02}, ARCHIVE_EOF,
         "Ignoring out-of-order directory (LOOP) 45056 > 43008"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        iso_builder b;
        const std::string image = b.build({c.rec});
        const reading r = read_image(image, 3);
        // Records that cannot be parsed end the walk. An extent with an impossible size costs that
        // one entry, and the walk goes on to EOF with the message kept in r.error.
        EXPECT_EQ(r.last, c.last);
        EXPECT_EQ(r.error, c.message);
        EXPECT_LE(r.entries.size(), 2u);
    }
}

TEST(Iso9660Reader, RecordThatOverrunsItsBlockIsNotRead)
{
    iso_builder b;
    // The returned copy is dropped on purpose: the blocks are changed afterwards, and b.image is
    // what gets read.
    b.build({{"A", 30, 3}});
    // A second record claiming 200 bytes where 50 remain in the block.
    std::string bad = directory_record({"B", 31, 3});
    bad[0] = static_cast<char>(200);
    b.put(root_block, block - 50, bad.substr(0, 50));
    b.put(30, 0, "abc");
    const reading r = read_image(b.image, 2);
    ASSERT_EQ(r.last, ARCHIVE_EOF) << r.error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[1].path, "A");
    EXPECT_EQ(r.entries[1].data, "abc");
}

TEST(Iso9660Reader, DirectoriesPointingAtEachOtherEndTheWalk)
{
    iso_builder b;
    // BACK names its own directory and UP names the root, so following either would go round for
    // ever. Both blocks have already been passed when these records are met.
    b.directory(25, root_block, {{"BACK", 25, block, 0x02}, {"UP", root_block, block, 0x02}});
    const std::string image = b.build({{"SUB", 25, block, 0x02}});
    const reading r = read_image(image, 1000);
    EXPECT_EQ(r.last, ARCHIVE_EOF);
    EXPECT_EQ(r.entries.size(), 4u);  // ".", SUB and its two bad children, once each
}

TEST(Iso9660Reader, MultiExtentFileIsOneEntry)
{
    iso_builder b;
    b.put(30, 0, "first-");
    b.put(32, 0, "second-");
    b.put(34, 0, "third");
    // The 0x80 flag joins the three records into one file, ended by the record without it. The
    // extents leave gaps at blocks 31 and 33 that must not appear in the data; the size is 6 + 7 +
    // 5 = 18.
    const std::string image = b.build({{"M", 30, 6, 0x80}, {"M", 32, 7, 0x80}, {"M", 34, 5, 0}});
    const reading r = read_image(image, 1);
    ASSERT_EQ(r.last, ARCHIVE_EOF) << r.error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[1].size, 18);
    EXPECT_EQ(r.entries[1].data, "first-second-third");
}

TEST(Iso9660Reader, SharedExtentsAreHardLinksButEmptyFilesAreNot)
{
    iso_builder b;
    b.put(30, 0, "same");
    const std::string image =
        b.build({{"A", 30, 4}, {"B", 30, 4}, {"E1", 30, 0}, {"E2", 30, 0}});
    const reading r = read_image(image, 5);
    ASSERT_EQ(r.last, ARCHIVE_EOF) << r.error;
    // Entries are looked up by path, so the test does not depend on where the empty files fall in
    // the order.
    std::map<std::string, got> by;
    for (const auto& g : r.entries)
        by[g.path] = g;
    ASSERT_EQ(by.size(), 5u);
    EXPECT_EQ(by["A"].data, "same");
    EXPECT_EQ(by["A"].nlink, 2u);
    EXPECT_EQ(by["B"].hardlink, "A");
    EXPECT_EQ(by["B"].nlink, 2u);
    EXPECT_EQ(by["E1"].hardlink, "");
    EXPECT_EQ(by["E2"].hardlink, "");
    EXPECT_EQ(by["E2"].mode & AE_IFMT, static_cast<mode_t>(AE_IFREG));
}

TEST(Iso9660Reader, RockridgeTimeStamps)
{
    auto tf_long = [](const char* digits, signed char offset) {
        // Flag 0x80 selects the long form and 0x02 the modification time. Then come fourteen
        // digits, two for hundredths and a signed offset from UTC in quarters of an hour.
        return susp_entry("TF", std::string("\x82") + digits + "00" + std::string(1, static_cast<char>(offset)));
    };
    // An offset of 4 means local time is an hour ahead, so an hour is subtracted; -2 adds half an
    // hour. In the short form 0x64 is 100 years after 1900, and the other bytes give 31 December,
    // 23:59:59. The cut stamp falls back to the date that directory_record writes.
    struct { std::string sua; time_t want; } cases[] = {
        {tf_long("19991231235959", 0), 946684799},
        {tf_long("19991231235959", 4), 946684799 - 3600},     // one hour east of UTC
        {tf_long("19991231235959", -2), 946684799 + 1800},
        {tf_long("19991231235959", 100), 946684799},          // nonsense offset ignored
        {susp_entry("TF", std::string("\x02") + std::string("\x64\x0c\x1f\x17\x3b\x3b\x00", 7)), 978307199},
        {susp_entry("TF", "\x02\x64"), 1577934245},          // stamp cut short: the record's date
    };
    for (const auto& c : cases) {
        iso_builder b;
        b.rockridge = true;
        // PX comes first and gives the mode, so the mode check below also shows that a bad time
        // entry does not spoil its neighbours.
        const std::string image = b.build({{"T", 30, 0, 0, susp_entry("PX", both32(0100644) + both32(1)) + c.sua}});
        const reading r = read_image(image, 11);
        ASSERT_EQ(r.last, ARCHIVE_EOF) << r.error;
        ASSERT_EQ(r.entries.size(), 2u);
        EXPECT_EQ(r.entries[1].mtime, c.want);
        EXPECT_EQ(r.entries[1].mode, 0100644u);
    }
}

TEST(Iso9660Reader, RockridgeNamesThatLeaveTheirDirectoryAreRefused)
{
    for (const char* name : {"../escape", "a/b", ".."}) {
        SCOPED_TRACE(name);
        iso_builder b;
        b.rockridge = true;
        // The zero byte before the name is the flags field, meaning the name is complete in this
        // entry.
        const std::string image = b.build({{"X", 30, 0, 0, susp_entry("NM", std::string("\0", 1) + name)}});
        const reading r = read_image(image, 64);
        ASSERT_EQ(r.entries.size(), 2u);
        // The refused entry is still reported, with a status of its own, and the walk does not
        // treat it as fatal.
        EXPECT_EQ(r.entries[1].status, ARCHIVE_FAILED);
        EXPECT_EQ(r.error, "Invalid file name in ISO9660 image");
    }
}

TEST(Iso9660Reader, RootNameThatLeavesTheVolumeIsRefused)
{
    // The root's own record names it "..": every path below would start there.
    for (const char* name : {"..", "../up", "."}) {
        SCOPED_TRACE(name);
        iso_builder b;
        b.rockridge = true;
        b.root_sua = susp_sp + susp_entry("NM", std::string("\0", 1) + name);
        const std::string image = b.build({{"X", 30, 0}});
        const reading r = read_image(image, 64);
        // The child X is still walked after the root is refused, so its path is checked for any
        // trace of the bad name.
        for (const auto& g : r.entries) {
            EXPECT_NE(g.path.substr(0, 2), "..") << g.path;
            EXPECT_NE(g.path.substr(0, 2), "./") << g.path;
        }
        ASSERT_FALSE(r.entries.empty());
        EXPECT_EQ(r.entries[0].status, ARCHIVE_FAILED);
        EXPECT_EQ(r.error, "Invalid file name in ISO9660 image");
    }
}

TEST(Iso9660Reader, ContinuationAreasAreFollowedOnceAndNeverLoop)
{
    // The root's continuation area at block 23 names itself again.
    iso_builder b;
    b.rockridge = true;
    // A CE entry holds block, offset and length, each in both byte orders: 4 + 3 * 8 = 28 bytes,
    // the length given. The same entry stands at its own target, so following it freely would
    // never end.
    b.root_sua = susp_sp + susp_entry("CE", both32(23) + both32(0) + both32(28));
    b.put(23, 0, susp_entry("CE", both32(23) + both32(0) + both32(28)));
    const reading loop = read_image(b.build({}), 9);
    EXPECT_EQ(loop.last, ARCHIVE_FATAL);
    EXPECT_EQ(loop.error, "Invalid location in SUSP \"CE\" extension");

    // A name split between the record and a continuation area.
    iso_builder ok;
    ok.rockridge = true;
    // The entry takes 4 + 1 + 5 = 10 bytes at offset 100, which is what the CE entry below
    // announces. Flag 1 on "head" says the name goes on; flag 0 here ends it.
    ok.put(23, 100, susp_entry("NM", std::string("\0", 1) + "-tail"));
    const std::string image = ok.build(
        {{"X", 30, 0, 0, susp_entry("NM", std::string("\1", 1) + "head") + susp_entry("CE", both32(23) + both32(100) + both32(10))}});
    const reading r = read_image(image, 9);
    ASSERT_EQ(r.last, ARCHIVE_EOF) << r.error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[1].path, "head-tail");
}

TEST(Iso9660Reader, RelocatedDirectoryThatLinksToItselfStaysPut)
{
    // rr_moved/R is a relocated directory holding a child link back to R.
    iso_builder b;
    b.rockridge = true;
    const std::string px_dir = susp_entry("PX", both32(040755) + both32(2));
    // RE marks R as moved here from its proper place. CL in block 26 names the directory to be put
    // in that place, and that is block 26 itself.
    b.directory(25, root_block, {{"R", 26, block, 0x02, px_dir + susp_entry("RE", "")}});
    b.directory(26, 25, {{"C", 0, 0, 0, susp_entry("CL", both32(26))}});
    const std::string image = b.build({{"rr_moved", 25, block, 0x02, px_dir}});
    const reading r = read_image(image, 13);
    EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
    for (const auto& g : r.entries)
        EXPECT_LT(g.path.size(), 100u) << g.path;
}

TEST(Iso9660Reader, CorruptZisofsBodiesAreRejected)
{
    // The entry gives the header size in units of four bytes, so 4 means 16, then the block size
    // as a power of two, 2^15, and the inflated size of 10 bytes.
    const std::string zf = susp_entry("ZF", std::string("pz\x04\x0f", 4) + both32(10));
    const std::string magic("\x37\xE4\x53\x96\xC9\xDB\xD6\x07", 8);
    // Builds the 16-byte file header that must agree with the ZF entry: magic, inflated size,
    // header size in units of four, and block size exponent.
    auto header = [&magic](std::uint32_t size, char log2) {
        std::string h = magic + std::string(8, '\0');
        put_le32(h, 8, size);
        h[12] = 4;
        h[13] = log2;
        return h;
    };
    // Ten bytes fit in one block of 32 KiB, and a table has one pointer more than blocks: the
    // start of the block and its end. The table ends at 16 + 8 = 24, so a correct first pointer is
    // 24.
    auto pointers = [](std::uint32_t a, std::uint32_t b) {
        std::string p(8, '\0');
        put_le32(p, 0, a);
        put_le32(p, 4, b);
        return p;
    };
    // Each row breaks one thing. The header says 11 where the entry says 10, the first pointer
    // leaves a gap after 24, the end lies before the start, or the end lies past the body. "junk"
    // has valid pointers and fails in zlib with -3, its code for bad data.
    struct { const char* what; std::string body; const char* message; } cases[] = {
        {"bad magic", std::string(24, 'x'), "Illegal zisofs file body"},
        {"size differs", header(11, 15) + pointers(24, 24), "Illegal zisofs file body"},
        {"pointer does not follow the table", header(10, 15) + pointers(30, 40), "Illegal zisofs block pointers(cannot seek)"},
        {"block ends before it starts", header(10, 15) + pointers(24, 20), "Illegal zisofs block pointers"},
        {"block beyond the body", header(10, 15) + pointers(24, 100000), "Illegal zisofs block pointers"},
        {"not deflate", header(10, 15) + pointers(24, 28) + "junk", "zisofs decompression failed (-3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        iso_builder b;
        b.rockridge = true;
        b.put(30, 0, c.body);
        const std::string image = b.build({{"Z", 30, static_cast<std::uint32_t>(c.body.size()), 0, zf}});
        const reading r = read_image(image, 4);
        EXPECT_EQ(r.last, ARCHIVE_FATAL);
        EXPECT_EQ(r.error, c.message);
    }
    // A well-formed body with one all-zero block reads as zeros.
    iso_builder b;
    b.rockridge = true;
    // Equal pointers mean a block stored with no bytes at all, which stands for zeros.
    const std::string body = header(10, 15) + pointers(24, 24);
    b.put(30, 0, body);
    const reading r = read_image(b.build({{"Z", 30, static_cast<std::uint32_t>(body.size()), 0, zf}}), 4);
    ASSERT_EQ(r.last, ARCHIVE_EOF) << r.error;
    ASSERT_EQ(r.entries.size(), 2u);
    // The size comes from the ZF entry and not from the 24 bytes stored in the extent.
    EXPECT_EQ(r.entries[1].size, 10);
    EXPECT_EQ(r.entries[1].data, std::string(10, '\0'));
}

// ------------------------------------------------------------ data behind the tree

// As a second session leaves it: the tree (root at 21, D at 25) lies after
// the data of files at blocks 18 to 24; only D/NEW's data follows the tree.
struct behind_the_tree {
    std::string image;
    behind_the_tree()
    {
        const std::string zf = susp_entry("ZF", std::string("pz\x04\x0f", 4) + both32(10));
        std::string z("\x37\xE4\x53\x96\xC9\xDB\xD6\x07", 8);
        z += std::string(8, '\0');
        put_le32(z, 8, 10);
        z[12] = 4;
        z[13] = 15;
        z += std::string(8, '\0');
        put_le32(z, 16, 24);
        put_le32(z, 20, 24);  // one block of zeros, stored as nothing
        iso_builder b;
        b.rockridge = true;
        b.put(18, 0, "old data");
        // M fills block 22 completely and goes on in block 23, so its data is 2048 bytes of x
        // followed by "tail".
        b.put(22, 0, std::string(block, 'x'));
        b.put(23, 0, "tail");
        b.put(24, 0, z);
        b.put(30, 0, "new data");
        b.directory(25, root_block, {{"NEW", 30, 8}});
        // After D's block at 25 the reader stands at 26 * 2048 = 53248, the number in the messages
        // below. OLD at block 18 starts at 36864, M at 45056 and Z at 49152, all behind that
        // point.
        image = b.build({{"D", 25, block, 0x02},
                         {"OLD", 18, 8},
                         {"LINK", 18, 8},
                         {"M", 22, block, 0x80},
                         {"M", 23, 4},
                         {"Z", 24, static_cast<std::uint32_t>(z.size()), 0, zf}});
    }
};

// Refuses to go back to OLD's data (block 18), and only that.
std::int64_t failing_seek(archive* a, void* cd, std::int64_t offset, int whence)
{
    if (whence == SEEK_SET && offset == 18 * static_cast<std::int64_t>(block)) {
        // The callback sets its own message, but the test expects the reader's text, which names
        // the file the seek was for.
        archive_set_error(a, EIO, "seek refused");
        return ARCHIVE_FATAL;
    }
    return memtest::chunked_seek(a, cd, offset, whence);
}

TEST(Iso9660Reader, DataBehindTheTreeIsReadBySeekingBackOrReported)
{
    const behind_the_tree t;
    struct expect {
        const char* path;
        int status;
        std::string data;
        std::string hardlink;
        std::string message;
    };
    // One full block, the first extent of M.
    const std::string x(block, 'x');
    struct {
        const char* what;
        archive_seek_callback seek;
        int last;
        std::vector<expect> entries;
    } cases[] = {
        {"seekable",
         memtest::chunked_seek,
         ARCHIVE_EOF,
         {{".", ARCHIVE_OK, "", "", ""},
          {"D", ARCHIVE_OK, "", "", ""},
          {"OLD", ARCHIVE_OK, "old data", "", ""},
          {"LINK", ARCHIVE_OK, "", "OLD", ""},
          {"M", ARCHIVE_OK, x + "tail", "", ""},
          {"Z", ARCHIVE_OK, std::string(10, '\0'), "", ""},
          {"D/NEW", ARCHIVE_OK, "new data", "", ""}}},
        {"a stream",
         nullptr,
         ARCHIVE_EOF,
         {{".", ARCHIVE_OK, "", "", ""},
          {"D", ARCHIVE_OK, "", "", ""},
          {"OLD", ARCHIVE_FAILED, "", "", "Ignoring out-of-order file @2 (OLD) 36864 < 53248"},
          {"LINK", ARCHIVE_FAILED, "", "", "Ignoring out-of-order file @3 (LINK) 36864 < 53248"},
          {"M", ARCHIVE_FAILED, "", "", "Ignoring out-of-order file @4 (M) 45056 < 53248"},
          {"Z", ARCHIVE_FAILED, "", "", "Ignoring out-of-order file @6 (Z) 49152 < 53248"},
          {"D/NEW", ARCHIVE_OK, "new data", "", ""}}},
        {"seek fails",
         failing_seek,
         ARCHIVE_FATAL,
         {{".", ARCHIVE_OK, "", "", ""}, {"D", ARCHIVE_OK, "", "", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t step : {7u, 5000u}) {
            const reading r = read_image(t.image, step, nullptr, c.seek);
            EXPECT_EQ(r.last, c.last) << r.error;
            // The loop below indexes both lists together, so different lengths must stop here.
            ASSERT_EQ(r.entries.size(), c.entries.size()) << r.error;
            for (std::size_t i = 0; i < c.entries.size(); ++i) {
                const auto& want = c.entries[i];
                const auto& g = r.entries[i];
                SCOPED_TRACE(want.path);
                EXPECT_EQ(g.path, want.path);
                EXPECT_EQ(g.status, want.status);
                EXPECT_EQ(g.data, want.data);
                EXPECT_EQ(g.hardlink, want.hardlink);
                EXPECT_EQ(g.message, want.message);
            }
            if (c.last == ARCHIVE_FATAL) {
                EXPECT_EQ(r.error, "Cannot seek back to the data of OLD");
            }
        }
    }
}

// The files of an image, their data taken block by block, so that what
// came before a warning is kept; the last message with it.
std::vector<std::string> read_blocks(const std::string& image, std::string* message)
{
    std::vector<std::string> files;
    archive* a = archive_read_new();
    archive_read_support_format_iso9660(a);
    archive_read_set_seek_callback(a, memtest::chunked_seek);
    memtest::chunked c{image, 11};
    EXPECT_EQ(archive_read_open(a, &c, nullptr, memtest::chunked_read, nullptr), ARCHIVE_OK);
    archive_entry* e = nullptr;
    int s;
    // Warnings are noted and the entry is still used. Any other status ends the loop, and the
    // check after it accepts only EOF.
    while ((s = archive_read_next_header(a, &e)) == ARCHIVE_OK || s == ARCHIVE_WARN) {
        if (s == ARCHIVE_WARN)
            *message = archive_error_string(a);
        // Directories have no data and would add empty strings to the list.
        if ((archive_entry_mode(e) & AE_IFMT) != AE_IFREG)
            continue;
        files.emplace_back();
        // The bytes that came before the warning stay in the list, which is what the expected data
        // in the test below relies on.
        if (memtest::read_data(a, files.back()) != ARCHIVE_EOF)
            *message = archive_error_string(a);
    }
    EXPECT_EQ(s, ARCHIVE_EOF) << archive_error_string(a);
    archive_read_finish(a);
    return files;
}

// Going back never delivers bytes a second time: extents that overlap or
// come back to data already read are refused, and reading goes on.
TEST(Iso9660Reader, DataAlreadyReadIsNeverReadAgain)
{
    const std::string a(block, 'a');
    // A has 3000 bytes from block 22: 2048 of a, then 952 of b from block 23. It ends at 45056 +
    // 3000 = 48056, past the start of B at 47104. The repeated M ends at 45066 and would start
    // again at 45056. In the last row block 22 comes after 47114 has been reached.
    struct {
        const char* what;
        std::vector<record> files;
        std::vector<std::string> data;  // of each file, in the order returned
        std::string message;
    } cases[] = {
        {"second file inside the first", {{"A", 22, 3000}, {"B", 23, 5}, {"C", 24, 3}}, {a + std::string(952, 'b'), "", "ccc"},
         "Ignoring data of B: it lies before the end of data already read (47104 < 48056)"},
        {"extent repeated", {{"M", 22, 10, 0x80}, {"M", 22, 10, 0x80}, {"M", 22, 10}, {"C", 24, 3}},
         {std::string(10, 'a'), "ccc"},
         "Ignoring data of M: it lies before the end of data already read (45056 < 45066)"},
        {"extents backwards", {{"M", 23, 10, 0x80}, {"M", 22, 10}, {"C", 24, 3}}, {std::string(10, 'b'), "ccc"},
         "Ignoring data of M: it lies before the end of data already read (45056 < 47114)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        iso_builder b;
        b.put(22, 0, a);
        b.put(23, 0, std::string(block, 'b'));
        b.put(24, 0, "ccc");
        // An empty directory at block 25 makes the reader pass blocks 22 to 24 before any file
        // data is taken, so each file here needs a seek back.
        b.directory(25, root_block, {});
        std::vector<record> root = {{"D", 25, block, 0x02}};
        root.insert(root.end(), c.files.begin(), c.files.end());
        std::string message;
        // C at block 24 lies after all data read so far and must still arrive, which shows that a
        // refused extent does not stop the files behind it.
        EXPECT_EQ(read_blocks(b.build(root), &message), c.data);
        EXPECT_EQ(message, c.message);
    }
}

TEST(Iso9660Reader, BidsOnlyOnVolumeDescriptors)
{
    iso_builder b;
    std::string image = b.build({});
    std::string not_iso = image;
    not_iso[16 * block + 1] = 'X';  // "CD001" broken
    struct { const std::string* bytes; bool iso; } cases[] = {{&image, true}, {&not_iso, false}};
    for (const auto& c : cases) {
        // All formats are registered, so for the broken image the check is that none of them
        // reports itself as ISO9660.
        const reading r = read_image(*c.bytes, 4096);
        EXPECT_EQ(r.format == "ISO9660", c.iso) << r.format;
    }
}

} // namespace
