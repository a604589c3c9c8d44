// Tests of the pax writer, both variants: when extended headers appear and
// what they hold, and peers reading every field of a table of entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "archive.h"
#include "cli_support.h"

namespace {

// Names in these tests are UTF-8.
const bool utf8_locale = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;

using setter = std::function<void(archive_entry*)>;

struct member {
    std::string header;                       // the ustar header of the entry
    std::map<std::string, std::string> pax;   // records of its extended header, if any
    std::string pax_header;                   // the extended header's own ustar header
    std::vector<std::string> pax_keys;        // record keys in order
};

// Reads a text field of a tar header up to its first NUL. A field filled to the last byte has no
// NUL, and then the whole field is returned, so a 100-byte name comes back complete.
std::string text(const std::string& h, std::size_t off, std::size_t len)
{
    std::string f = h.substr(off, len);
    return f.substr(0, f.find('\0'));
}

// Parsing stops at the space or NUL that ends the digits, so "00000000012 " gives 10. A base-256
// field begins with a byte that is no digit and makes stoll throw, so tests of such fields compare
// the raw bytes.
std::int64_t octal(const std::string& h, std::size_t off, std::size_t len)
{
    return std::stoll(h.substr(off, len), nullptr, 8);
}

// Splits an archive into members; enough of a reader for these tests.
std::vector<member> members_of(const std::string& bytes)
{
    // An extended header is gathered into `cur` first and the ordinary header after it completes
    // the member. The result has one element per real entry, whether or not an extended header
    // came before it.
    std::vector<member> out;
    member cur;
    for (std::size_t pos = 0; pos + 512 <= bytes.size();) {
        const std::string h = bytes.substr(pos, 512);
        // A block of zeros marks the end of the archive; whatever follows is padding.
        if (h == std::string(512, '\0'))
            break;
        const std::int64_t size = octal(h, 124, 12);
        const std::size_t body = pos + 512;
        // Bodies are padded to whole blocks, so the size is rounded up: 0 stays 0, 512 stays 512
        // and 513 becomes 1024.
        pos = body + static_cast<std::size_t>((size + 511) / 512 * 512);
        // Byte 156 of the header is the type flag, and 'x' marks an extended header that applies
        // to the next entry only.
        if (h[156] == 'x') {
            cur.pax_header = h;
            std::string_view rec(bytes.data() + body, static_cast<std::size_t>(size));
            while (!rec.empty()) {
                // A record is "length key=value\n", and the length counts the whole record
                // including its own digits. In "6 a=b\n" the six bytes are the digit, the space,
                // "a=b" and the newline.
                const std::size_t len = std::stoul(std::string(rec.substr(0, rec.find(' '))));
                const std::string_view r = rec.substr(0, len);
                const std::size_t sp = r.find(' '), eq = r.find('=');
                const std::string key(r.substr(sp + 1, eq - sp - 1));
                // Drops the '=' before the value and the newline after it. For "6 a=b\n" the '='
                // is at index 3, so 6 - 3 - 2 leaves one byte, "b". Since the first '=' splits the
                // record, a value may contain more of them, and NUL bytes survive too.
                cur.pax[key] = std::string(r.substr(eq + 1, len - eq - 2));
                // The map sorts its keys, so the order in which the records were written is kept
                // separately for tests that depend on it.
                cur.pax_keys.push_back(key);
                rec.remove_prefix(len);
            }
            continue;
        }
        cur.header = h;
        out.push_back(cur);
        // Starting afresh keeps the records of this entry from appearing on a following entry that
        // has no extended header.
        cur = member{};
    }
    return out;
}

struct result {
    std::string bytes;
    int status;
    std::string error;
    std::int64_t size_after;  // the caller's entry size after the header
};

// Writes an archive with a single entry and no data. The setter runs after the path and mode are
// set, so it can add to them or replace them. The status of the header call is returned unchecked,
// because some tests expect a warning or a refusal.
result write_one(int format, const char* path, mode_t mode, const setter& more = {})
{
    std::vector<char> buf(1 << 16);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format(a, format);
    // Keeps the last block from being padded to the full output block size, so the length of the
    // result says exactly what was written; the tests for refused entries depend on that.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    archive_entry* e = archive_entry_new();
    // A null path leaves the pathname unset, which is different from passing an empty one.
    if (path)
        archive_entry_copy_pathname(e, path);
    archive_entry_set_mode(e, mode);
    if (more)
        more(e);
    result r;
    r.status = archive_write_header(a, e);
    // After success there may be no error text, and building a std::string from a null pointer is
    // undefined, so the message is fetched only for other results.
    r.error = r.status == ARCHIVE_OK ? "" : archive_error_string(a);
    // Read before the entry is freed, because the writer may change the size on the caller's own
    // entry.
    r.size_after = archive_entry_size(e);
    archive_entry_free(e);
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_finish(a);
    // `used` is brought up to date by the writer while it works, so the bytes are copied only
    // after the archive has been closed.
    r.bytes.assign(buf.data(), used);
    return r;
}

constexpr int PAX = ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE;
constexpr int RESTRICTED = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

} // namespace

// Every value of this entry fits the ustar header, so any records come from the variant and not
// from need: the interchange form adds device, inode and link count, and the restricted form
// writes no extended header at all.
TEST(PaxWriter, InterchangeAlwaysWritesAnExtendedHeaderRestrictedOnlyWhenNeeded)
{
    const auto setup = [](archive_entry* e) {
        archive_entry_set_dev(e, 77);
        archive_entry_set_ino64(e, 88);
        archive_entry_set_nlink(e, 2);
    };
    auto m = members_of(write_one(PAX, "dir/name", AE_IFREG | 0644, setup).bytes);
    ASSERT_EQ(m.size(), 1u);
    // The extended header is itself a tar entry and needs a name; "PaxHeader" is put in front of
    // the last element of the entry's own path.
    EXPECT_EQ(text(m[0].pax_header, 0, 100), "dir/PaxHeader/name");
    EXPECT_EQ(m[0].pax["SCHILY.dev"], "77");
    EXPECT_EQ(m[0].pax["SCHILY.ino"], "88");
    EXPECT_EQ(m[0].pax["SCHILY.nlink"], "2");

    m = members_of(write_one(RESTRICTED, "dir/name", AE_IFREG | 0644, setup).bytes);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(m[0].pax_keys.empty());
    EXPECT_EQ(text(m[0].header, 0, 100), "dir/name");
}

// What each kind of entry puts into the extended header and the ustar
// header, in the restricted variant (records appear only when needed).
TEST(PaxWriter, RecordsForWhatUstarCannotHold)
{
    // At 50 + 1 + 50 bytes this is one too long for the 100-byte name field, but it can be divided
    // at the slash between prefix and name, so no record is needed. The next path has no slash to
    // divide at.
    const std::string p101 = repeat('a', 50) + "/" + repeat('b', 50);
    const std::string p200 = repeat('c', 200);
    const std::string t150 = repeat('t', 150);
    // The checks read ustar fields by offset: name 0, uid 108, size 124, mtime 136, type 156, link
    // name 157, user 265, group 297 and prefix 345. Times are seconds plus nanoseconds counted
    // forward, so -2 s and 500000000 ns must be recorded as "-1.5". A 32-byte user name fills its
    // field without room for a NUL and gets a record, while a 31-byte group name gets none.
    struct {
        const char* what;
        std::string path;
        mode_t mode;
        setter more;
        std::map<std::string, std::string> want_records;  // "" key: no record of that name
        std::function<void(const member&)> check;
    } cases[] = {
        {"splittable 101", p101, AE_IFREG | 0644, {}, {{"path", ""}},
         [](const member& m) {
             EXPECT_TRUE(m.pax_keys.empty());
             EXPECT_EQ(text(m.header, 345, 155), repeat('a', 50));
         }},
        {"200 without slash", p200, AE_IFREG | 0644, {}, {{"path", p200}},
         [](const member& m) {
             // The fallback name in the ustar header is cut to 99 bytes, so it still ends in a NUL
             // inside the 100-byte field.
             EXPECT_EQ(text(m.header, 0, 100), repeat('c', 99));
             EXPECT_EQ(text(m.header, 345, 155), "");
         }},
        {"long symlink", "s", AE_IFLNK | 0777, [&](archive_entry* e) { archive_entry_copy_symlink(e, t150.c_str()); },
         {{"linkpath", t150}},
         [](const member& m) { EXPECT_EQ(text(m.header, 157, 100), "././@LongSymLink"); }},
        {"long hardlink", "h", AE_IFREG | 0644, [&](archive_entry* e) { archive_entry_copy_hardlink(e, t150.c_str()); },
         {{"linkpath", t150}},
         [](const member& m) {
             // A link target too long for the field is replaced by a fixed placeholder, and the
             // true target is carried by the linkpath record. The type flag still says hard link.
             EXPECT_EQ(text(m.header, 157, 100), "././@LongHardLink");
             EXPECT_EQ(m.header[156], '1');
         }},
        {"fractional mtime", "f", AE_IFREG | 0644,
         [](archive_entry* e) { archive_entry_set_mtime(e, 1, 500000000); archive_entry_set_uid(e, 300000); },
         {{"mtime", "1.5"}, {"uid", "300000"}},
         [](const member& m) {
             EXPECT_EQ(octal(m.header, 136, 12), 1);
             // 300000 is octal 1111740. Six digits end at 262143, so the entry's own header uses a
             // seventh place, while the extended header's uid stays at the six-digit maximum,
             // 777777.
             EXPECT_EQ(m.header.substr(108, 8), std::string("1111740\0", 8));  // 7 octal digits
             EXPECT_EQ(m.pax_header.substr(108, 8), std::string("777777 \0", 8));
         }},
        {"negative mtime", "f", AE_IFREG | 0644, [](archive_entry* e) { archive_entry_set_mtime(e, -1, 0); },
         {{"mtime", "-1"}},
         [](const member& m) {
             // A negative time has no octal form. In two's complement -1 is all 0xff bytes, eleven
             // of them here with the closing space kept. The extended header's own time is held at
             // 0 instead.
             EXPECT_EQ(m.header.substr(136, 12), repeat('\xff', 11) + " ");  // base-256, 11 bytes
             EXPECT_EQ(m.pax_header.substr(136, 12), "00000000000 ");
         }},
        {"negative fractional mtime", "f", AE_IFREG | 0644,
         [](archive_entry* e) { archive_entry_set_mtime(e, -2, 500000000); },
         {{"mtime", "-1.5"}}, {}},
        {"late mtime", "f", AE_IFREG | 0644, [](archive_entry* e) { archive_entry_set_mtime(e, 2147483647, 0); },
         {{"mtime", "2147483647"}}, {}},
        {"uid 3000000", "f", AE_IFREG | 0644, [](archive_entry* e) { archive_entry_set_uid(e, 3000000); },
         {{"uid", "3000000"}},
         [](const member& m) { EXPECT_EQ(m.header.substr(108, 8), "13343300"); }},
        {"uid 2^24", "f", AE_IFREG | 0644, [](archive_entry* e) { archive_entry_set_uid(e, 16777216); },
         {{"uid", "16777216"}},
         [](const member& m) { EXPECT_EQ(m.header.substr(108, 8), std::string("\x80\0\0\0\x01\0\0\0", 8)); }},
        {"uid above 2^31", "f", AE_IFREG | 0644, [](archive_entry* e) { archive_entry_set_uid(e, 4000000000u); },
         {{"uid", "4000000000"}}, {}},
        {"gid 262144", "f", AE_IFREG | 0644, [](archive_entry* e) { archive_entry_set_gid(e, 262144); },
         {{"gid", "262144"}}, {}},
        {"uname 32", "f", AE_IFREG | 0644, [](archive_entry* e) { archive_entry_copy_uname(e, repeat('u', 32).c_str()); },
         {{"uname", repeat('u', 32)}},
         [](const member& m) { EXPECT_EQ(m.header.substr(265, 32), repeat('u', 32)); }},
        {"uname 31", "f", AE_IFREG | 0644, [](archive_entry* e) { archive_entry_copy_gname(e, repeat('g', 31).c_str()); },
         {{"gname", ""}}, [](const member& m) { EXPECT_TRUE(m.pax_keys.empty()); }},
        {"long gname", "f", AE_IFREG | 0644, [](archive_entry* e) { archive_entry_copy_gname(e, repeat('g', 40).c_str()); },
         {{"gname", repeat('g', 40)}},
         [](const member& m) {
             // Both headers keep the first 32 bytes of the 40-byte group name; only the record has
             // it complete.
             EXPECT_EQ(m.header.substr(297, 32), repeat('g', 32));
             EXPECT_EQ(m.pax_header.substr(297, 32), repeat('g', 32));
         }},
        {"UTF-8 name", "d\xc3\xa9j\xc3\xa0/\xe6\x97\xa5.txt", AE_IFREG | 0644, {},
         {{"path", "d\xc3\xa9j\xc3\xa0/\xe6\x97\xa5.txt"}},
         [](const member& m) { EXPECT_EQ(text(m.header, 0, 100), "d\xc3\xa9j\xc3\xa0/\xe6\x97\xa5.txt"); }},
        {"big device", "c", AE_IFCHR | 0600,
         [](archive_entry* e) { archive_entry_set_rdevmajor(e, 300000); archive_entry_set_rdevminor(e, 5); },
         {{"SCHILY.devmajor", "300000"}, {"SCHILY.devminor", ""}}, {}},
        {"xattr", "f", AE_IFREG | 0644,
         [](archive_entry* e) { archive_entry_xattr_add_entry(e, "user.a b=c", "\x01\xff=", 3); },
         {{"ORVANE.xattr.user.a%20b%3Dc", "Af89"}, {"SCHILY.xattr.user.a b%3Dc", "\x01\xff="}}, {}},
        {"acl", "f", AE_IFREG | 0640,
         [](archive_entry* e) {
             // Permission 6 is read plus write and prints as rw-, and the numeric id follows the
             // name, giving user:bob:rw-:1001. The user::, group:: and other:: parts of the
             // expected text match the mode, 0640.
             archive_entry_acl_add_entry(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 6, ARCHIVE_ENTRY_ACL_USER, 1001, "bob");
             // The mask applies to no particular user, so it has id -1 and no name, and is written
             // as mask::r--.
             archive_entry_acl_add_entry(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 4, ARCHIVE_ENTRY_ACL_MASK, -1, nullptr);
         },
         {{"SCHILY.acl.access", "user::rw-,group::r--,other::---,user:bob:rw-:1001,mask::r--"}}, {}},
    };
    // Each row runs through the restricted writer, so a record shows that ustar could not hold the
    // value. Octal uids use up to eight digits: 3000000 fills the field as 13343300, but 2^24
    // would need nine and is stored in base-256. The xattr value 01 ff 3d appears twice, as base64
    // "Af89" and as raw bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = write_one(RESTRICTED, c.path.c_str(), c.mode, c.more);
        ASSERT_EQ(r.status, ARCHIVE_OK) << r.error;
        const auto m = members_of(r.bytes);
        ASSERT_EQ(m.size(), 1u);
        for (const auto& [key, value] : c.want_records) {
            if (value.empty()) {
                EXPECT_EQ(m[0].pax.count(key), 0u) << key;
            } else {
                // Looking the key up first keeps at() from throwing, so an absent record is
                // reported as "(none)" and the remaining checks still run.
                EXPECT_EQ(m[0].pax.count(key) ? m[0].pax.at(key) : "(none)", value) << key;
            }
        }
        if (c.check)
            c.check(m[0]);
    }
}

// Uses the interchange variant because it writes an extended header even for short names. Trailing
// slashes are dropped before the path is divided, so "a/b/" gives "a/PaxHeader/b" and not an empty
// last element; "/", "." and the empty path get substitute names.
TEST(PaxWriter, ExtendedHeaderNames)
{
    struct {
        std::string path;
        mode_t mode;
        std::string want;
    } cases[] = {
        {"/", AE_IFDIR | 0755, "/PaxHeader/rootdir"},
        {".", AE_IFDIR | 0755, "PaxHeader/currentdir"},
        {"a/b/c", AE_IFREG | 0644, "a/b/PaxHeader/c"},
        {"a/b/", AE_IFDIR | 0755, "a/PaxHeader/b"},
        {"file", AE_IFREG | 0644, "PaxHeader/file"},
        {"", AE_IFREG | 0644, "PaxHeader/blank"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto m = members_of(write_one(PAX, c.path.c_str(), c.mode).bytes);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(text(m[0].pax_header, 0, 100), c.want);
    }
}

// Any long path gets a ustar name that the prefix/name split stores, with
// the start of the path and as much of its last element as fits.
TEST(PaxWriter, LongPathsGetAStorableUstarName)
{
    // The first path is 156 + 1 + 98 bytes: 255 in all, yet its front part is one byte over the
    // 155-byte prefix. The others cover several directories, a leading slash with nothing to
    // divide at, a trailing slash after an overlong element, and a short directory with a 400-byte
    // name.
    const std::vector<std::string> paths = {
        repeat('p', 156) + "/" + repeat('n', 98),
        repeat('d', 40) + "/" + repeat('e', 40) + "/" + repeat('f', 40) + "/" + repeat('g', 40) + "/" +
            repeat('h', 40) + "/" + repeat('i', 90),
        "/" + repeat('r', 300),
        repeat('x', 120) + "/" + repeat('y', 150) + "/",
        "a/" + repeat('z', 400),
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        // A trailing slash marks a directory in this table, so the mode is chosen to agree with
        // the path.
        const mode_t mode = p.back() == '/' ? AE_IFDIR | 0755 : AE_IFREG | 0644;
        const auto r = write_one(RESTRICTED, p.c_str(), mode);
        ASSERT_EQ(r.status, ARCHIVE_OK) << r.error;
        const auto m = members_of(r.bytes);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].pax.at("path"), p);
        const std::string prefix = text(m[0].header, 345, 155), name = text(m[0].header, 0, 100);
        EXPECT_FALSE(name.empty());
        // The last element keeps its start.
        const auto last = [](std::string s) {
            // Trailing slashes go first, otherwise a directory's last element would come out
            // empty. Without any slash rfind gives npos, and npos + 1 wraps to 0, so the whole
            // string is returned.
            while (!s.empty() && s.back() == '/')
                s.pop_back();
            return s.substr(s.rfind('/') + 1);
        };
        const std::string tail = last(name), want = last(p);
        // Only a prefix is required: the stored element may be shortened by any amount, but it
        // must not start in the middle or contain foreign bytes.
        EXPECT_EQ(want.substr(0, tail.size()), tail);
        const std::string ext = text(m[0].pax_header, 0, 100);
        EXPECT_NE(ext.find("PaxHeader/"), std::string::npos);
    }
}

// The byte 0xff cannot occur in UTF-8. The entry is still written and the call returns a warning,
// unlike the refusals further down that leave nothing in the archive.
TEST(PaxWriter, UntranslatableNameIsWrittenRawAsBinary)
{
    // Whether a name can be translated depends on the process locale, which was set when the
    // file's constants were initialised. If that locale is absent the test fails here and not
    // later with a confusing difference.
    ASSERT_TRUE(utf8_locale);
    const auto r = write_one(RESTRICTED, "bad\xff" "name", AE_IFREG | 0644);
    EXPECT_EQ(r.status, ARCHIVE_WARN);
    EXPECT_EQ(r.error, "Can't translate pathname 'bad\xff" "name' to UTF-8");
    const auto m = members_of(r.bytes);
    ASSERT_EQ(m.size(), 1u);
    ASSERT_FALSE(m[0].pax_keys.empty());
    // The character set record governs how the records after it are to be read, so it has to stand
    // before the path.
    EXPECT_EQ(m[0].pax_keys[0], "hdrcharset");
    EXPECT_EQ(m[0].pax.at("hdrcharset"), "BINARY");
    EXPECT_EQ(m[0].pax.at("path"), "bad\xff" "name");
}

// A hard link repeats data stored under another name. The writer sets the size to 0 on the
// caller's entry as well as in the header, so a caller that looks at the size afterwards sends no
// data.
TEST(PaxWriter, EntriesWithoutDataAreWrittenWithSizeZero)
{
    const auto r = write_one(PAX, "h", AE_IFREG | 0644, [](archive_entry* e) {
        archive_entry_copy_hardlink(e, "f");
        archive_entry_set_size(e, 100);
    });
    ASSERT_EQ(r.status, ARCHIVE_OK);
    EXPECT_EQ(r.size_after, 0);
    const auto m = members_of(r.bytes);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(octal(m[0].header, 124, 12), 0);
}

TEST(PaxWriter, RefusedEntriesLeaveNothing)
{
    // The second mode has permission bits but no file type, which leads to the type=00 message.
    struct {
        mode_t mode;
        const char* want;
    } cases[] = {
        {AE_IFSOCK | 0644, "tar format cannot archive socket"},
        {0644, "tar format cannot archive this (type=00)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        const auto r = write_one(PAX, "s", c.mode);
        // Nothing of the entry is written, so the caller must not count it
        // as archived.
        EXPECT_EQ(r.status, ARCHIVE_FAILED);
        EXPECT_EQ(r.error, c.want);
        // 1024 bytes are the two zero blocks that end an archive, so no header or extended header
        // came before them.
        EXPECT_EQ(r.bytes.size(), 1024u);
    }
    const auto r = write_one(PAX, "neg", AE_IFREG | 0644, [](archive_entry* e) { archive_entry_set_size(e, -5); });
    EXPECT_EQ(r.status, ARCHIVE_FAILED);
    EXPECT_EQ(r.error, "File size out of range");
    EXPECT_EQ(r.bytes.size(), 1024u);
}

// ------------------------------------------------------------------ peers

namespace {

// The time is text so that the script can compare it exactly. The loop takes only the whole
// seconds from it, and a row with a fraction sets seconds and nanoseconds in its setter, so the
// two must describe the same moment.
struct peer_entry {
    std::string name;
    mode_t mode;
    std::string data;           // written through archive_write_data
    setter more = {};
    std::string mtime = "1700000000";  // as the peers print it: exact decimal
    std::int64_t size = -1;     // -1: the data's length
    // Empty means the time survives in full. It is set for rows whose fraction alone does not make
    // the restricted writer add an extended header, so that "1.5" comes back as "1".
    std::string restricted_mtime = {};  // what survives when no extended header is needed
};

// Going through unsigned char matters: a byte such as 0xff would be negative as a signed char and
// give a wrong index after the shift.
std::string hex(std::string_view s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Escapes quotes, backslashes and control characters. Bytes from 0x80 up are passed through, so
// the text must already be UTF-8; arbitrary data goes through hex() first.
std::string json_string(std::string_view s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            // Backslash, 'u', four digits and the closing NUL take seven of these eight bytes.
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// 1 MiB of zeros; the client turns writes of it into holes in the output.
const std::string& zeros()
{
    // The static string gives one address for the whole run, and sparse_write recognises the block
    // by that address and not by its content.
    static const std::string z(1 << 20, '\0');
    return z;
}

// A hole is made by seeking forward instead of writing. Seeking alone does not lengthen a file;
// the blocks that end the archive are written after the zeros and fix its length. The pointer test
// works only if the buffer arrives uncopied.
ssize_t sparse_write(archive* a, void* d, const void* buff, std::size_t n)
{
    const int fd = *static_cast<int*>(d);
    if (buff == zeros().data()) {
        if (lseek(fd, static_cast<off_t>(n), SEEK_CUR) < 0)
            return -1;
        return static_cast<ssize_t>(n);
    }
    const ssize_t w = write(fd, buff, n);
    // A return of 0 is treated as an error like -1, because it would mean that no progress was
    // made.
    if (w <= 0)
        archive_set_error(a, errno, "Write error");
    return w;
}

// Reads the archive with Python's tarfile and with GNU tar (listing, then
// extracting with attributes), comparing every field with the table.
const char* check_script = R"PY(
import json, os, re, stat, subprocess, sys, tarfile
from decimal import Decimal
arc, exp_path, out = sys.argv[1:4]
exp = json.load(open(exp_path))
bad = []
def check(what, got, want):
    if got != want:
        bad.append(f"{what}: got {got!r}, want {want!r}")

with tarfile.open(arc) as t:
    ms = t.getmembers()
    check("tarfile count", len(ms), len(exp))
    for m, e in zip(ms, exp):
        n = e["name"]
        check(n + " name", m.name, n.rstrip("/") if e["type"] == "5" else n)
        check(n + " type", m.type.decode(), e["type"])
        check(n + " mode", m.mode, e["mode"])
        check(n + " uid", m.uid, e["uid"]); check(n + " gid", m.gid, e["gid"])
        check(n + " uname", m.uname, e["uname"]); check(n + " gname", m.gname, e["gname"])
        check(n + " size", m.size, e["size"])
        # tarfile keeps times as floats; the record holds them exactly
        check(n + " mtime", Decimal(m.pax_headers.get("mtime", str(m.mtime))), Decimal(e["mtime"]))
        check(n + " linkname", m.linkname, e["link"])
        if e["type"] in "34":
            check(n + " dev", (m.devmajor, m.devminor), (e["major"], e["minor"]))
        if e["data"] is not None:
            check(n + " data", t.extractfile(m).read().hex(), e["data"])
        for k, v in e["xattrs"].items():
            got = m.pax_headers.get("SCHILY.xattr." + k)
            check(n + " xattr " + k, got.encode("utf-8", "surrogateescape").hex() if got is not None else None, v)
        if e["acl"]:
            check(n + " acl", m.pax_headers.get("SCHILY.acl.access"), e["acl"])

env = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
def tar(*args):
    r = subprocess.run(["tar", *args], capture_output=True, env=env)
    err = [l for l in r.stderr.decode("utf-8", "replace").splitlines()
           if "Ignoring unknown extended header keyword" not in l]
    if r.returncode != 0 or err:
        bad.append(f"tar {args}: status {r.returncode}: {err}")
    return r.stdout.decode("utf-8", "surrogateescape")

check("tar -t", tar("-tf", arc).splitlines(), [e["name"] for e in exp])
listing = tar("--numeric-owner", "-tvf", arc).splitlines()
check("tar -tv count", len(listing), len(exp))
for line, e in zip(listing, exp):
    f = line.split(None, 5)
    n = e["name"]
    check(n + " tv mode", f[0][1:], stat.filemode(e["mode"])[1:])
    check(n + " tv owner", f[1], f"{e['uid']}/{e['gid']}")
    check(n + " tv size", f[2], f"{e['major']},{e['minor']}" if e["type"] in "34" else str(e["size"] if e["type"] != "1" else 0))

os.mkdir(out)
tar("--warning=no-timestamp", "--xattrs", "--xattrs-include=*", "--acls", "--numeric-owner", "--same-owner", "-p",
    "--exclude=big.bin", "-xf", arc, "-C", out)
for e in exp:
    n = e["name"]
    if n == "big.bin":
        continue
    p = os.path.join(out, n)
    st = os.lstat(p)
    check(n + " x mode", stat.S_IMODE(st.st_mode), e["mode"])
    check(n + " x uid", (st.st_uid, st.st_gid), (e["uid"], e["gid"]))
    if e["type"] != "2":
        check(n + " x mtime", Decimal(st.st_mtime_ns), Decimal(e["mtime"]) * 1000000000)
    if e["type"] in "0":
        check(n + " x data", open(p, "rb").read().hex(), e["data"])
    if e["type"] == "1":
        check(n + " x hardlink", st.st_ino, os.lstat(os.path.join(out, e["link"])).st_ino)
    if e["type"] == "2":
        check(n + " x symlink", os.readlink(p), e["link"])
    if e["type"] in "34":
        check(n + " x rdev", (os.major(st.st_rdev), os.minor(st.st_rdev)), (e["major"], e["minor"]))
    for k, v in e["xattrs"].items():
        check(n + " x xattr " + k, os.getxattr(p, k, follow_symlinks=False).hex(), v)
    if e["acl"]:
        try:
            raw = os.getxattr(p, "system.posix_acl_access")
        except OSError as err:
            bad.append(f"{n} x acl: {err}")
            continue
        ents = [(int.from_bytes(raw[i:i+2], "little"), int.from_bytes(raw[i+2:i+4], "little"),
                 int.from_bytes(raw[i+4:i+8], "little")) for i in range(4, len(raw), 8)]
        uid = int(re.search(r"user:[^:,]+:[-rwx]+:(\d+)", e["acl"]).group(1))
        check(n + " x acl user", (2, 6, uid) in ents, True)
print("\n".join(bad))
sys.exit(1 if bad else 0)
)PY";

// The parameter is the format code, so the one test body below runs for both variants.
class PaxPeers : public clitest::CliTest, public testing::WithParamInterface<int> {};

} // namespace

// Each row of the table is written to an archive and described in a JSON file. A script then reads
// the archive with tarfile and tar and compares every field, so the expected values never pass
// through this library's reader.
TEST_P(PaxPeers, ReadEveryFieldBack)
{
    if (!clitest::have_program("tar") || !clitest::have_program("python3"))
        GTEST_SKIP() << "peer tar or python3 not installed";
    // Only root may hand files to other owners and create device nodes, and the script compares
    // both after extracting.
    if (geteuid() != 0)
        GTEST_SKIP() << "restoring owners and devices needs root";
    ASSERT_TRUE(utf8_locale);

    const std::string n100 = repeat('a', 100);
    const std::string n101 = repeat('b', 101);
    // Both this path and the next are 255 bytes long. This one divides into exactly 155 and 99;
    // the next has 156 bytes before its slash, one too many for the prefix field, and needs a
    // record.
    const std::string p255 = repeat('p', 155) + "/" + repeat('n', 99);
    const std::string q255 = repeat('q', 156) + "/" + repeat('n', 98);
    std::string deep;
    for (int i = 0; i < 6; ++i)
        deep += "dir" + std::to_string(i) + repeat('x', 40) + "/";
    // Six directories of 45 bytes each, slash included, and a 64-byte file name make 334 bytes.
    const std::string deepfile = deep + "file" + repeat('y', 60);
    const std::string t150 = repeat('t', 150);
    const std::string utf = "h\xc3\xa4\xc3\x9flich/\xe6\x97\xa5\xe6\x9c\xac.txt";
    // Eleven octal digits end one byte short of 8 GiB, so 10 GiB forces a size that the plain
    // header field cannot express in octal.
    const std::int64_t big = std::int64_t{10} << 30;
    // getpwnam returns a pointer to static storage, so another lookup before the ACL row has been
    // written could overwrite it.
    const passwd* acl_user = getpwnam("daemon");
    ASSERT_NE(acl_user, nullptr);
    const std::string acl_text = "user::rw-,group::rw-,other::---,user:daemon:rw-:" + std::to_string(acl_user->pw_uid) +
                                 ",mask::rw-";

    // Returns a setter for the given owner. It copies the pointers and not the text, so the names
    // passed in must outlive the table, as string literals do.
    const auto ids = [](uid_t u, gid_t g, const char* un = "alice", const char* gn = "staff") {
        return [=](archive_entry* e) {
            archive_entry_set_uid(e, u);
            archive_entry_set_gid(e, g);
            archive_entry_copy_uname(e, un);
            archive_entry_copy_gname(e, gn);
        };
    };
    const auto plain = ids(1000, 1000);
    // Rows are extracted in this order, so the target of a hard link has to come before the link,
    // as plain.txt does before "hard" and the deep file before "longhard". Each row sets both
    // owner names, because the JSON below is built from them without a null check.
    std::vector<peer_entry> table = {
        {"plain.txt", AE_IFREG | 0644, "hello\n", plain},
        {n100, AE_IFREG | 0600, "a", plain},
        {n101, AE_IFREG | 0600, "b", plain},
        {"prefix/", AE_IFDIR | 0755, "", plain},
        {p255, AE_IFREG | 0600, "p", plain},
        {q255, AE_IFREG | 0600, "q", plain},
        {deepfile, AE_IFREG | 0640, "deep", plain},
        {"h\xc3\xa4\xc3\x9flich/", AE_IFDIR | 0755, "", plain},
        {utf, AE_IFREG | 0644, "utf", ids(1000, 1000, "j\xc3\xbcrgen", "gr\xc3\xbcppe")},
        {"longsym", AE_IFLNK | 0777, "", [&](archive_entry* e) { plain(e); archive_entry_copy_symlink(e, t150.c_str()); }},
        {"longhard", AE_IFREG | 0640, "", [&](archive_entry* e) { plain(e); archive_entry_copy_hardlink(e, deepfile.c_str()); }},
        {"hard", AE_IFREG | 0644, "", [&](archive_entry* e) { plain(e); archive_entry_copy_hardlink(e, "plain.txt"); }},
        {"sym", AE_IFLNK | 0777, "", [&](archive_entry* e) { plain(e); archive_entry_copy_symlink(e, "plain.txt"); }},
        {"uid8", AE_IFREG | 0644, "8", ids(3000000, 2097152)},
        {"uid256", AE_IFREG | 0644, "9", ids(16777216, 16777217)},
        {"uidhigh", AE_IFREG | 0644, "h", ids(4000000000u, 3000000000u)},
        {"longnames", AE_IFREG | 0644, "n", ids(1000, 1000, "averyveryverylongusernamethatexceeds32", "g")},
        {"neg", AE_IFREG | 0644, "-", plain, "-1"},
        {"frac", AE_IFREG | 0644, "f", [&](archive_entry* e) { plain(e); archive_entry_set_mtime(e, 1, 500000000); }, "1.5",
         -1, "1"},
        {"negfrac", AE_IFREG | 0644, "nf", [&](archive_entry* e) { plain(e); archive_entry_set_mtime(e, -2, 250000000); },
         "-1.75"},
        {"nanos", AE_IFREG | 0644, "ns",
         [&](archive_entry* e) { plain(e); archive_entry_set_mtime(e, 1700000000, 123456789); }, "1700000000.123456789",
         -1, "1700000000"},
        {"future", AE_IFREG | 0644, "fu", plain, "8589934592"},
        {"chr", AE_IFCHR | 0600, "", [&](archive_entry* e) {
             plain(e); archive_entry_set_rdevmajor(e, 1); archive_entry_set_rdevminor(e, 3); }},
        {"blk", AE_IFBLK | 0600, "", [&](archive_entry* e) {
             // The minor number 300000 exceeds the six-digit octal maximum of 262143, while the
             // major number 8 fits.
             plain(e); archive_entry_set_rdevmajor(e, 8); archive_entry_set_rdevminor(e, 300000); }},
        {"fifo", AE_IFIFO | 0644, "", plain},
        {"attrs", AE_IFREG | 0644, "x", [&](archive_entry* e) {
             plain(e);
             archive_entry_xattr_add_entry(e, "user.comment", "hello world", 11);
             // The length is passed because the value contains a NUL; its five bytes are 'a', '=',
             // NUL, 0xff and a newline.
             archive_entry_xattr_add_entry(e, "user.bin", "a=\0\xff\n", 5);
         }},
        // Peers look ACL names up, so the named user must exist here.
        // On disk the group bits are the mask, so the mode agrees with it.
        {"acl", AE_IFREG | 0660, "acl", [&](archive_entry* e) {
             plain(e);
             archive_entry_acl_add_entry(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 6, ARCHIVE_ENTRY_ACL_USER,
                                         static_cast<int>(acl_user->pw_uid), acl_user->pw_name);
             archive_entry_acl_add_entry(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 6, ARCHIVE_ENTRY_ACL_MASK, -1, nullptr);
         }},
        {"big.bin", AE_IFREG | 0644, "", plain, "1700000000", big},
    };

    // The archive goes to a regular file; the 10 GiB member's zeros become a hole.
    const std::string arc = path("a.tar");
    // The write callback gets the address of this variable, so it must stay in scope and open
    // until the archive has been closed.
    int fd = open(arc.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format(a, GetParam()), ARCHIVE_OK);
    // Turns off output blocking, so large writes reach the callback as the caller's own buffer.
    // With the data gathered into blocks, sparse_write would not see the address of zeros() and
    // would write all 10 GiB.
    archive_write_set_bytes_per_block(a, 0);
    ASSERT_EQ(archive_write_open(a, &fd, nullptr, sparse_write, nullptr), ARCHIVE_OK);

    std::string expect = "[";
    for (const auto& t : table) {
        SCOPED_TRACE(t.name);
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, t.name.c_str());
        archive_entry_set_mode(e, t.mode);
        // stoll stops at the decimal point, so "1.5" sets 1 here. For "-1.75" it sets -1, and the
        // row's setter then replaces it with -2 s plus 250000000 ns.
        archive_entry_set_mtime(e, static_cast<time_t>(std::stoll(t.mtime)), 0);
        const std::int64_t size = t.size >= 0 ? t.size : static_cast<std::int64_t>(t.data.size());
        archive_entry_set_size(e, size);
        if (t.more)
            t.more(e);
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
        if (t.size >= 0) {
            // Sends the declared size in pieces of at most 1 MiB, always from the start of the
            // same buffer, so 10 GiB takes 10240 calls.
            for (std::int64_t left = size; left > 0;) {
                const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, zeros().size()));
                ASSERT_EQ(archive_write_data(a, zeros().data(), n), static_cast<ssize_t>(n));
                left -= static_cast<std::int64_t>(n);
            }
        } else if (!t.data.empty()) {
            ASSERT_EQ(archive_write_data(a, t.data.data(), t.data.size()), static_cast<ssize_t>(t.data.size()));
        }

        // The expected values are taken from the entry after its header was written, so changes
        // made by the writer, such as a size set to 0, are included.
        const char* hl = archive_entry_hardlink(e);
        const char* sl = archive_entry_symlink(e);
        char type = '0';
        switch (archive_entry_filetype(e)) {
        case AE_IFDIR: type = '5'; break;
        case AE_IFLNK: type = '2'; break;
        case AE_IFCHR: type = '3'; break;
        case AE_IFBLK: type = '4'; break;
        case AE_IFIFO: type = '6'; break;
        }
        // A hard link carries the mode of a regular file, so its type cannot be told from the mode
        // and is set last.
        if (hl)
            type = '1';
        std::string xattrs = "{";
        // The entry has a single cursor over its attributes; it is rewound so that the loop starts
        // at the first one wherever it stood before.
        archive_entry_xattr_reset(e);
        const char* xn;
        const void* xv;
        std::size_t xs;
        while (archive_entry_xattr_next(e, &xn, &xv, &xs) == ARCHIVE_OK) {
            // A size above 1 means that something follows the opening brace, so a comma is needed.
            // Values are written in hex because they may hold bytes that JSON text cannot.
            xattrs += (xattrs.size() > 1 ? "," : "") + json_string(xn) + ":" +
                      json_string(hex(std::string_view(static_cast<const char*>(xv), xs)));
        }
        xattrs += "}";
        const bool has_acl = archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) > 0;
        // The data is null unless the row is a regular file with its bytes in the table, so the
        // script skips the comparison for the 10 GiB member and for links. The mode is reduced to
        // its permission bits, since the type has a field of its own.
        expect += std::string(expect.size() > 1 ? ",\n" : "\n") + "{\"name\":" + json_string(t.name) +
                  ",\"type\":\"" + type + "\"" +
                  ",\"mode\":" + std::to_string(archive_entry_mode(e) & 07777) +
                  ",\"uid\":" + std::to_string(archive_entry_uid(e)) +
                  ",\"gid\":" + std::to_string(archive_entry_gid(e)) +
                  ",\"uname\":" + json_string(archive_entry_uname(e)) +
                  ",\"gname\":" + json_string(archive_entry_gname(e)) +
                  ",\"size\":" + std::to_string(archive_entry_size(e)) +
                  ",\"mtime\":\"" +
                      (GetParam() == RESTRICTED && !t.restricted_mtime.empty() ? t.restricted_mtime : t.mtime) + "\"" +
                  ",\"link\":" + json_string(hl ? hl : sl ? sl : "") +
                  ",\"major\":" + std::to_string(archive_entry_rdevmajor(e)) +
                  ",\"minor\":" + std::to_string(archive_entry_rdevminor(e)) +
                  ",\"data\":" + (type == '0' && t.size < 0 ? json_string(hex(t.data)) : "null") +
                  ",\"xattrs\":" + xattrs +
                  ",\"acl\":" + (has_acl ? json_string(acl_text) : "null") +
                  "}";
        archive_entry_free(e);
    }
    expect += "\n]\n";
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_finish(a);
    // The descriptor is closed only after the archive, because closing the archive still writes
    // through it.
    close(fd);

    write_file("expect.json", expect);
    write_file("check.py", check_script);
    // The script prints one line for each mismatch and exits with 1 if there were any, so its
    // output becomes the failure message.
    const auto r = run("python3 check.py a.tar expect.json out");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(BothVariants, PaxPeers, testing::Values(PAX, RESTRICTED),
                         [](const testing::TestParamInfo<int>& i) {
                             // These names replace the numeric index in the test's name, so a
                             // failing variant can be seen at once.
                             return std::string(i.param == PAX ? "Interchange" : "Restricted");
                         });

// ------------------------------------------------------------------ own reader

TEST(PaxWriter, OwnReaderReadsEveryFieldBack)
{
    ASSERT_TRUE(utf8_locale);
    // The last element alone has 130 bytes, more than the name field holds, so the slash does not
    // help and a path record is required.
    const std::string longpath = repeat('d', 120) + "/" + repeat('f', 130);
    const std::string utf = "d\xc3\xa9j\xc3\xa0/\xe6\x97\xa5.txt";
    // `link` is a hard link target when `hardlink` is set and a symlink target otherwise. The uid
    // is used for the gid too, so one column covers both. Among the times, 8589934592 is 2^33, one
    // more than eleven octal digits can hold.
    struct want {
        std::string path, link, uname, data;
        mode_t mode;
        uid_t uid;
        std::int64_t mtime;
        long nsec;
        bool hardlink;
        dev_t major, minor;
    } table[] = {
        {"plain", "", "alice", "hello", AE_IFREG | 0644, 1000, 1700000000, 0, false, 0, 0},
        {longpath, "", repeat('u', 40), "long", AE_IFREG | 0600, 3000000, 1, 500000000, false, 0, 0},
        {utf, "", "j\xc3\xbcrgen", "utf", AE_IFREG | 0644, 4000000000u, -1, 0, false, 0, 0},
        {"sym", repeat('t', 150), "alice", "", AE_IFLNK | 0777, 1, 8589934592, 0, false, 0, 0},
        {"hard", longpath, "alice", "", AE_IFREG | 0644, 1, 5, 0, true, 0, 0},
        {"dev", "", "alice", "", AE_IFBLK | 0600, 1, 5, 0, false, 8, 300000},
    };
    for (int format : {PAX, RESTRICTED}) {
        SCOPED_TRACE(format);
        std::vector<char> buf(1 << 16);
        std::size_t used = 0;
        archive* a = archive_write_new();
        archive_write_set_format(a, format);
        archive_write_set_bytes_in_last_block(a, 1);
        ASSERT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
        for (const auto& t : table) {
            archive_entry* e = archive_entry_new();
            archive_entry_copy_pathname(e, t.path.c_str());
            archive_entry_set_mode(e, t.mode);
            archive_entry_set_uid(e, t.uid);
            archive_entry_set_gid(e, t.uid);
            archive_entry_copy_uname(e, t.uname.c_str());
            archive_entry_set_mtime(e, static_cast<time_t>(t.mtime), t.nsec);
            archive_entry_set_size(e, static_cast<std::int64_t>(t.data.size()));
            if (t.hardlink)
                archive_entry_copy_hardlink(e, t.link.c_str());
            else if (!t.link.empty())
                archive_entry_copy_symlink(e, t.link.c_str());
            archive_entry_set_rdevmajor(e, t.major);
            archive_entry_set_rdevminor(e, t.minor);
            // The NUL in the middle shows that the value is carried by its length: treated as a C
            // string it would come back as "v".
            archive_entry_xattr_add_entry(e, "user.k", "v\0w", 3);
            ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
            archive_write_data(a, t.data.data(), t.data.size());
            archive_entry_free(e);
        }
        ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
        archive_write_finish(a);

        // The reader works directly on the first `used` bytes of the buffer, so the buffer must
        // not change or go away until the reader is finished.
        archive* r = archive_read_new();
        archive_read_support_format_tar(r);
        ASSERT_EQ(archive_read_open_memory(r, buf.data(), used), ARCHIVE_OK);
        for (const auto& t : table) {
            SCOPED_TRACE(t.path);
            archive_entry* e;
            ASSERT_EQ(archive_read_next_header(r, &e), ARCHIVE_OK) << archive_error_string(r);
            EXPECT_EQ(archive_entry_pathname(e), t.path);
            EXPECT_EQ(archive_entry_uid(e), t.uid);
            EXPECT_EQ(archive_entry_gid(e), t.uid);
            EXPECT_EQ(archive_entry_uname(e), t.uname);
            EXPECT_EQ(archive_entry_mtime(e), t.mtime);
            EXPECT_EQ(archive_entry_mtime_nsec(e), t.nsec);  // the only fraction rides with a long path
            if (t.hardlink) {
                EXPECT_STREQ(archive_entry_hardlink(e), t.link.c_str());
            } else {
                EXPECT_EQ(archive_entry_mode(e), t.mode);
                if (!t.link.empty()) {
                    EXPECT_STREQ(archive_entry_symlink(e), t.link.c_str());
                }
            }
            // Device numbers mean something only for device entries, so the other rows are not
            // checked for them.
            if (archive_entry_filetype(e) == AE_IFBLK) {
                EXPECT_EQ(archive_entry_rdevmajor(e), t.major);
                EXPECT_EQ(archive_entry_rdevminor(e), t.minor);
            }
            const char* xn;
            const void* xv;
            std::size_t xs;
            archive_entry_xattr_reset(e);
            ASSERT_EQ(archive_entry_xattr_next(e, &xn, &xv, &xs), ARCHIVE_OK);
            EXPECT_STREQ(xn, "user.k");
            EXPECT_EQ(std::string(static_cast<const char*>(xv), xs), std::string("v\0w", 3));
            // 64 bytes are more than any row holds, so one read returns the whole content; for
            // links and the device n is 0 and the comparison is with an empty string.
            std::string data(64, '\0');
            const ssize_t n = archive_read_data(r, data.data(), data.size());
            ASSERT_GE(n, 0);
            EXPECT_EQ(data.substr(0, static_cast<std::size_t>(n)), t.data);
        }
        archive_entry* e;
        // Shows that the extended headers were consumed and not handed out as entries of their
        // own.
        EXPECT_EQ(archive_read_next_header(r, &e), ARCHIVE_EOF);
        archive_read_finish(r);
    }
}

namespace {

// Writes one regular file; `options` go to the writer, `data` follows.
std::string write_with(int format, const char* options, const setter& more, const std::string& data)
{
    std::vector<char> buf(1 << 20);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format(a, format);
    archive_write_set_bytes_in_last_block(a, 1);
    // A null pointer leaves the option call out entirely, so the defaults are tested and not an
    // empty option string.
    if (options != nullptr) {
        EXPECT_EQ(archive_write_set_format_options(a, options), ARCHIVE_OK);
    }
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, "dir/file");
    archive_entry_set_mode(e, AE_IFREG | 0644);
    // The size is set before the setter runs, so a setter can replace it. The sparse test declares
    // 3 MiB this way while only seven bytes of data are handed over.
    archive_entry_set_size(e, static_cast<std::int64_t>(data.size()));
    if (more)
        more(e);
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    EXPECT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    archive_entry_free(e);
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_finish(a);
    return std::string(buf.data(), used);
}

} // namespace

// Restricted archives keep only what a restore needs, so two archives of
// one tree agree; the times can be asked for.
TEST(PaxWriter, RestrictedLeavesOutAccessChangeTimesAndIdentityUnlessAsked)
{
    const auto setup = [](archive_entry* e) {
        archive_entry_set_uid(e, 300000);  // too large for ustar: an extended header is needed
        // 500 nanoseconds are 0.0000005 s, so the record must read 5.0000005 with no trailing
        // zeros.
        archive_entry_set_mtime(e, 5, 500);
        archive_entry_set_atime(e, 6, 0);
        archive_entry_set_ctime(e, 7, 0);
        archive_entry_set_ino64(e, 88);
    };
    // `times` also stands for the device, inode and link count records, which come and go together
    // with the two times. The rows show that the option works with and without the "pax:" prefix
    // and that "!times" equals the restricted default.
    struct { int format; const char* options; bool times; } cases[] = {
        {RESTRICTED, nullptr, false},
        {RESTRICTED, "times", true},
        {RESTRICTED, "pax:times", true},
        {RESTRICTED, "!times", false},
        {PAX, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options ? c.options : "(none)");
        auto m = members_of(write_with(c.format, c.options, setup, "x"));
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].pax["mtime"], "5.0000005");
        // The setter gives no device or link count, yet both records are expected when times are
        // on, so they are written from the entry's defaults too.
        for (const char* key : {"atime", "ctime", "SCHILY.ino", "SCHILY.dev", "SCHILY.nlink"})
            EXPECT_EQ(m[0].pax.count(key), c.times ? 1u : 0u) << key;
    }
}

// A sparse map on the entry: the data written are the regions' bytes; the
// archive holds a map and those bytes, and reads back as the full file.
TEST(PaxWriter, SparseEntriesStoreOnlyTheirRegions)
{
    const std::int64_t real = 3 * 1024 * 1024;
    const auto setup = [&](archive_entry* e) {
        archive_entry_set_size(e, real);
        archive_entry_sparse_add_entry(e, 0, 3);
        archive_entry_sparse_add_entry(e, 1 << 20, 4);
        // The empty region at the very end states where the file stops, so the hole after the
        // second region is part of the map.
        archive_entry_sparse_add_entry(e, real, 0);
    };
    for (int format : {PAX, RESTRICTED}) {
        SCOPED_TRACE(format);
        const std::string bytes = write_with(format, nullptr, setup, "abcWXYZ");
        auto m = members_of(bytes);
        ASSERT_EQ(m.size(), 1u);
        // The ustar header carries a substitute name, so a reader that does not know sparse files
        // extracts the condensed form under that name; the true path is in GNU.sparse.name.
        EXPECT_EQ(text(m[0].header, 0, 100), "dir/GNUSparseFile.0/file");
        EXPECT_EQ(m[0].pax["GNU.sparse.major"], "1");
        EXPECT_EQ(m[0].pax["GNU.sparse.minor"], "0");
        EXPECT_EQ(m[0].pax["GNU.sparse.name"], "dir/file");
        EXPECT_EQ(m[0].pax["GNU.sparse.realsize"], std::to_string(real));
        // The header counts stored bytes, 519, while the length of the full file is given only by
        // the realsize record.
        EXPECT_EQ(octal(m[0].header, 124, 12), 512 + 7);  // the map block, then the regions
        // The map is decimal text, one number to a line: the count of regions, then an offset and
        // a length for each. Here that is 3, then 0 and 3, 1048576 and 4, 3145728 and 0, 26 bytes
        // in all.
        const std::size_t data = bytes.find("3\n0\n3\n");
        ASSERT_NE(data, std::string::npos);
        EXPECT_EQ(bytes.substr(data, 26), std::string("3\n0\n3\n1048576\n4\n3145728\n0\n", 26));
        // The map is padded to a full 512-byte block, and the regions follow one after another
        // without their gaps.
        EXPECT_EQ(bytes.substr(data + 512, 7), "abcWXYZ");

        archive* r = archive_read_new();
        archive_read_support_format_all(r);
        // The reader is given a pointer to modifiable memory, so it gets its own copy, which has
        // to live until the reader is finished.
        std::string copy = bytes;
        ASSERT_EQ(archive_read_open_memory(r, copy.data(), copy.size()), ARCHIVE_OK);
        archive_entry* e;
        ASSERT_EQ(archive_read_next_header(r, &e), ARCHIVE_OK);
        EXPECT_STREQ(archive_entry_pathname(e), "dir/file");
        EXPECT_EQ(archive_entry_size(e), real);
        std::string seen;
        const void* buff;
        std::size_t size;
        std::int64_t offset;
        // Each block comes with its offset in the full file, so the gap shows as a jump from 0 to
        // 1048576. Blocks without bytes, as the closing region may give, are left out of the text.
        while (archive_read_data_block(r, &buff, &size, &offset) == ARCHIVE_OK)
            if (size > 0)
                seen += std::to_string(offset) + ":" + std::string(static_cast<const char*>(buff), size) + " ";
        EXPECT_EQ(seen, "0:abc 1048576:WXYZ ");
        archive_read_finish(r);
    }
}
