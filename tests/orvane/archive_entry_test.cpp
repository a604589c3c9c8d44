// Tests for the entry record: name forms, numeric fields, file status, mode
// text, clone and clear, file flags and the sparse map.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <sys/sysmacros.h>

#include "archive.h"
#include "archive_entry_private.h"

namespace {

// Sets a locale for one test and restores "C" after it.
class LocaleGuard {
public:
    // setlocale returns null and leaves the locale as it was when the name is unknown, so a test
    // has to check ok() before relying on it. The setting belongs to the whole process, which is
    // why the destructor has to undo it.
    explicit LocaleGuard(const char* name) { ok_ = std::setlocale(LC_ALL, name) != nullptr; }
    ~LocaleGuard() { std::setlocale(LC_ALL, "C"); }
    bool ok() const { return ok_; }
private:
    bool ok_;
};

using entry_ptr = orvane::entry_ptr;

// The returned pointer owns the entry, so a test that stops early at a fatal assertion still frees
// it.
entry_ptr new_entry() { return entry_ptr(archive_entry_new()); }

// A std::string can't be built from null. The marker also keeps a missing name distinct from an
// empty one in comparisons and failure messages.
std::string str(const char* s) { return s ? s : "<none>"; }
std::wstring wstr(const wchar_t* s) { return s ? s : L"<none>"; }

// The five name fields through their public accessors.
struct name_field {
    const char* name;
    void (*copy)(archive_entry*, const char*);
    void (*copy_w)(archive_entry*, const wchar_t*);
    // Returns 1 when the name could be converted to the other forms and 0 when it could not; the
    // text is stored in both cases.
    int (*update_utf8)(archive_entry*, const char*);
    const char* (*get)(archive_entry*);
    const wchar_t* (*get_w)(archive_entry*);
    const char* (*get_utf8)(archive_entry*);
};

// The initialisers are positional, and get and get_utf8 have the same type, so swapping those two
// would compile and quietly test the wrong accessor.
const name_field name_fields[] = {
    {"pathname", archive_entry_copy_pathname, archive_entry_copy_pathname_w, archive_entry_update_pathname_utf8,
     archive_entry_pathname, archive_entry_pathname_w, orvane::entry_pathname_utf8},
    {"gname", archive_entry_copy_gname, archive_entry_copy_gname_w, archive_entry_update_gname_utf8,
     archive_entry_gname, archive_entry_gname_w, orvane::entry_gname_utf8},
    {"uname", archive_entry_copy_uname, archive_entry_copy_uname_w, archive_entry_update_uname_utf8,
     archive_entry_uname, archive_entry_uname_w, orvane::entry_uname_utf8},
    {"hardlink", archive_entry_copy_hardlink, archive_entry_copy_hardlink_w, archive_entry_update_hardlink_utf8,
     archive_entry_hardlink, archive_entry_hardlink_w, orvane::entry_hardlink_utf8},
    {"symlink", archive_entry_copy_symlink, archive_entry_copy_symlink_w, archive_entry_update_symlink_utf8,
     archive_entry_symlink, archive_entry_symlink_w, orvane::entry_symlink_utf8},
};

TEST(Entry, NewEntryIsEmpty)
{
    auto e = new_entry();
    ASSERT_TRUE(e);
    for (const auto& f : name_fields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.get(e.get()), nullptr);
        EXPECT_EQ(f.get_w(e.get()), nullptr);
    }
    EXPECT_EQ(archive_entry_sourcepath(e.get()), nullptr);
    EXPECT_EQ(archive_entry_size_is_set(e.get()), 0);
    EXPECT_EQ(archive_entry_mtime_is_set(e.get()), 0);
    EXPECT_EQ(archive_entry_fflags_text(e.get()), nullptr);
    // The text has eleven columns: a type, nine permission letters, and a last column that is a
    // space unless there are extended ACL entries. No file type shows as "?".
    EXPECT_STREQ(archive_entry_strmode(e.get()), "?--------- ");
}

TEST(Entry, NameSetInOneFormReadsBackInTheOthers)
{
    LocaleGuard loc("C.UTF-8");
    if (!loc.ok())
        GTEST_SKIP() << "C.UTF-8 locale missing";
    // The names cover UTF-8 sequences of one to four bytes. The last is a single character above
    // U+FFFF, which must come back as one wide character and not as a pair.
    struct { const char* utf8; const wchar_t* wide; } names[] = {
        {"dir/file", L"dir/file"},
        {"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", L"caf\u00e9/\u65e5\u672c"},
        {"\xf0\x90\x8d\x88", L"\U00010348"},
    };
    for (const auto& f : name_fields) {
        for (const auto& n : names) {
            SCOPED_TRACE(std::string(f.name) + " " + n.utf8);
            auto e = new_entry();
            f.copy(e.get(), n.utf8);  // the locale is UTF-8, so this is the multibyte form
            // Asks for the wide form first, while just the multibyte form has been set, so the
            // getter has to convert on demand. The multibyte form is read last, to show that the
            // conversions left it alone.
            EXPECT_EQ(wstr(f.get_w(e.get())), n.wide);
            EXPECT_EQ(str(f.get_utf8(e.get())), n.utf8);
            EXPECT_EQ(str(f.get(e.get())), n.utf8);

            // Reuses the same entry, so the forms left over from the previous set must be replaced
            // and not merely filled in.
            f.copy_w(e.get(), n.wide);
            EXPECT_EQ(str(f.get(e.get())), n.utf8);
            EXPECT_EQ(str(f.get_utf8(e.get())), n.utf8);
            EXPECT_EQ(wstr(f.get_w(e.get())), n.wide);

            // A result of 1 means that both the multibyte and the wide form could be made from the
            // UTF-8 text.
            EXPECT_EQ(f.update_utf8(e.get(), n.utf8), 1);
            EXPECT_EQ(str(f.get(e.get())), n.utf8);
            EXPECT_EQ(wstr(f.get_w(e.get())), n.wide);
        }
    }
}

TEST(Entry, NameTheLocaleCannotRepresentComesOutInUtf8)
{
    LocaleGuard loc("C");
    auto e = new_entry();
    // The accented letter has no multibyte form in the "C" locale, so the plain getter hands out
    // the UTF-8 bytes in place of null.
    archive_entry_copy_pathname_w(e.get(), L"caf\u00e9");
    EXPECT_EQ(str(archive_entry_pathname(e.get())), "caf\xc3\xa9");
    EXPECT_EQ(wstr(archive_entry_pathname_w(e.get())), L"caf\u00e9");

    // Taken from UTF-8: wide form exists, multibyte falls back to UTF-8.
    EXPECT_EQ(archive_entry_update_pathname_utf8(e.get(), "\xe6\x97\xa5"), 0);
    EXPECT_EQ(str(archive_entry_pathname(e.get())), "\xe6\x97\xa5");
    EXPECT_EQ(wstr(archive_entry_pathname_w(e.get())), L"\u65e5");
}

TEST(Entry, BytesInvalidInTheirEncodingKeepTheirBytes)
{
    LocaleGuard loc("C.UTF-8");
    if (!loc.ok())
        GTEST_SKIP() << "C.UTF-8 locale missing";
    auto e = new_entry();
    // Not UTF-8: only the stored form survives.
    EXPECT_EQ(archive_entry_update_pathname_utf8(e.get(), "a\xc3\x28"), 0);
    // 0xC3 announces a two-byte sequence, but 0x28 is no continuation byte. The getter still
    // returns the stored bytes, while the wide form, which would need decoding, is null.
    EXPECT_EQ(str(archive_entry_pathname(e.get())), "a\xc3\x28");
    EXPECT_EQ(archive_entry_pathname_w(e.get()), nullptr);

    // Invalid in the locale: the multibyte form is kept, there is no wide one.
    archive_entry_copy_pathname(e.get(), "b\xff\xfe");
    // 0xFF and 0xFE never occur in valid UTF-8, so neither the wide nor the UTF-8 form can be
    // derived. Callers of those getters have to expect null even though a name is set.
    EXPECT_EQ(str(archive_entry_pathname(e.get())), "b\xff\xfe");
    EXPECT_EQ(archive_entry_pathname_w(e.get()), nullptr);
    EXPECT_EQ(orvane::entry_pathname_utf8(e.get()), nullptr);

    // A set replaces every form: the old wide text is not handed out.
    archive_entry_copy_pathname_w(e.get(), L"wide");
    archive_entry_copy_pathname(e.get(), "narrow");
    EXPECT_EQ(wstr(archive_entry_pathname_w(e.get())), L"narrow");
}

TEST(Entry, EmptyAndMissingNames)
{
    auto e = new_entry();
    archive_entry_copy_pathname(e.get(), "");
    // An empty name is set, not missing: the multibyte getter returns "" while the wide getter
    // returns null. Setting null afterwards removes the name altogether.
    EXPECT_EQ(str(archive_entry_pathname(e.get())), "");
    EXPECT_EQ(archive_entry_pathname_w(e.get()), nullptr);
    archive_entry_copy_pathname(e.get(), nullptr);
    EXPECT_EQ(archive_entry_pathname(e.get()), nullptr);
    // Null clears the name and counts as success, since nothing had to be converted.
    EXPECT_EQ(archive_entry_update_pathname_utf8(e.get(), nullptr), 1);
    EXPECT_EQ(archive_entry_pathname(e.get()), nullptr);
    archive_entry_copy_sourcepath(e.get(), "/src/x");
    EXPECT_EQ(str(archive_entry_sourcepath(e.get())), "/src/x");
}

TEST(Entry, LinkTargetsFollowTheirSetBits)
{
    auto e = new_entry();
    archive_entry_copy_hardlink(e.get(), "target");
    EXPECT_EQ(str(archive_entry_hardlink(e.get())), "target");
    // Setting null also clears the set bit, so the getters report no hard link at all.
    archive_entry_copy_hardlink(e.get(), nullptr);
    EXPECT_EQ(archive_entry_hardlink(e.get()), nullptr);
    EXPECT_EQ(archive_entry_hardlink_w(e.get()), nullptr);

    // Neither bit: the "link" text lands in the hard link, which stays hidden.
    archive_entry_copy_link(e.get(), "hidden");
    EXPECT_EQ(archive_entry_hardlink(e.get()), nullptr);
    EXPECT_EQ(archive_entry_symlink(e.get()), nullptr);

    // Now the symlink bit is set, so the generic link setters below write to the symlink. The
    // multibyte, wide and UTF-8 variants must all pick the same target.
    archive_entry_copy_symlink(e.get(), "old");
    archive_entry_copy_link(e.get(), "new");
    EXPECT_EQ(str(archive_entry_symlink(e.get())), "new");
    EXPECT_EQ(archive_entry_hardlink(e.get()), nullptr);
    archive_entry_copy_link_w(e.get(), L"wide");
    EXPECT_EQ(str(archive_entry_symlink(e.get())), "wide");
    EXPECT_EQ(archive_entry_update_link_utf8(e.get(), "utf"), 1);
    EXPECT_EQ(str(archive_entry_symlink(e.get())), "utf");

    // Setting the hard link explicitly leaves the symlink alone, so an entry can report both.
    archive_entry_set_hardlink(e.get(), "both");
    EXPECT_EQ(str(archive_entry_hardlink(e.get())), "both");
    EXPECT_EQ(str(archive_entry_symlink(e.get())), "utf");
}

TEST(Entry, NumericFieldsAndTheirSetBits)
{
    auto e = new_entry();
    // A time before 1970 with the largest valid nanosecond part: the two are stored separately,
    // with no carry from one into the other.
    archive_entry_set_mtime(e.get(), -5, 999999999);
    EXPECT_EQ(archive_entry_mtime(e.get()), -5);
    EXPECT_EQ(archive_entry_mtime_nsec(e.get()), 999999999);
    EXPECT_TRUE(archive_entry_mtime_is_set(e.get()));
    // Unsetting resets the value to 0 as well as the bit, so the bit is what tells a missing time
    // from the epoch.
    archive_entry_unset_mtime(e.get());
    EXPECT_EQ(archive_entry_mtime(e.get()), 0);
    EXPECT_FALSE(archive_entry_mtime_is_set(e.get()));
    // Each time has its own bit: setting the birth time must not make the access time look set.
    archive_entry_set_birthtime(e.get(), 10, 1);
    EXPECT_TRUE(archive_entry_birthtime_is_set(e.get()));
    EXPECT_FALSE(archive_entry_atime_is_set(e.get()));

    // A size of 0 is a known size. Code that needs to know whether there is one has to ask the bit
    // and not compare with 0.
    archive_entry_set_size(e.get(), 0);
    EXPECT_TRUE(archive_entry_size_is_set(e.get()));
    archive_entry_unset_size(e.get());
    EXPECT_FALSE(archive_entry_size_is_set(e.get()));

    archive_entry_set_mode(e.get(), AE_IFREG | 0644);
    // The type setter takes just the type bits of its argument: regular 0644 becomes directory
    // 0644, and the 0777 is ignored. The permission setter below does the reverse, dropping
    // AE_IFLNK and keeping the set-user-id bit in 04755.
    archive_entry_set_filetype(e.get(), AE_IFDIR | 0777);
    EXPECT_EQ(archive_entry_mode(e.get()), static_cast<mode_t>(AE_IFDIR | 0644));
    archive_entry_set_perm(e.get(), AE_IFLNK | 04755);
    EXPECT_EQ(archive_entry_mode(e.get()), static_cast<mode_t>(AE_IFDIR | 04755));
    EXPECT_EQ(archive_entry_filetype(e.get()), static_cast<mode_t>(AE_IFDIR));

    // Ids at or above 2^31 are valid here and come back unchanged, also
    // through a file status.
    archive_entry_set_uid(e.get(), 3000000000U);
    archive_entry_set_gid(e.get(), 4000000000U);
    EXPECT_EQ(archive_entry_uid(e.get()), 3000000000);
    EXPECT_EQ(archive_entry_gid(e.get()), 4000000000);
    EXPECT_EQ(archive_entry_stat(e.get())->st_uid, 3000000000U);
    EXPECT_EQ(archive_entry_stat(e.get())->st_gid, 4000000000U);

    archive_entry_set_ino(e.get(), 12);
    EXPECT_EQ(archive_entry_ino64(e.get()), 12);
    // The value needs more than 32 bits, so a narrowing step in either accessor would show. Both
    // pairs of accessors work on the same inode number.
    archive_entry_set_ino64(e.get(), INT64_C(0x123456789));
    EXPECT_EQ(archive_entry_ino(e.get()), static_cast<ino_t>(INT64_C(0x123456789)));
}

TEST(Entry, DeviceNumbersPackedAndBrokenDown)
{
    auto e = new_entry();
    // Set as two parts and read back packed; the packed setter below then replaces both parts.
    // Either way of setting must serve both ways of reading.
    archive_entry_set_devmajor(e.get(), 3);
    archive_entry_set_devminor(e.get(), 4);
    EXPECT_EQ(archive_entry_devmajor(e.get()), 3U);
    EXPECT_EQ(archive_entry_devminor(e.get()), 4U);
    EXPECT_EQ(archive_entry_dev(e.get()), makedev(3, 4));
    archive_entry_set_dev(e.get(), makedev(8, 1));
    EXPECT_EQ(archive_entry_devmajor(e.get()), 8U);
    EXPECT_EQ(archive_entry_devminor(e.get()), 1U);

    // A major above 255 and a minor above 65535 don't fit the narrow traditional layouts, so the
    // split must use the platform's own macros or equivalent masks.
    archive_entry_set_rdev(e.get(), makedev(259, 70000));
    EXPECT_EQ(archive_entry_rdevmajor(e.get()), 259U);
    EXPECT_EQ(archive_entry_rdevminor(e.get()), 70000U);
    // The entry holds a packed number at this point, so setting the parts must switch it over and
    // lose neither 1 nor 5.
    archive_entry_set_rdevmajor(e.get(), 1);
    archive_entry_set_rdevminor(e.get(), 5);
    EXPECT_EQ(archive_entry_rdev(e.get()), makedev(1, 5));
}

TEST(Entry, FileStatusRoundTrips)
{
    // Nearly every field gets its own value, so two crossed fields would show. Inode and size
    // exceed 32 bits, and the modification time is negative.
    struct stat st = {};
    st.st_dev = makedev(8, 3);
    st.st_ino = 0x1234567890LL;
    st.st_mode = S_IFCHR | 0620;
    st.st_nlink = 7;
    st.st_uid = 1001;
    st.st_gid = 2002;
    st.st_rdev = makedev(136, 2);
    st.st_size = INT64_C(5000000000);
    st.st_atim = {1000, 1};
    st.st_mtim = {-2000, 2};
    st.st_ctim = {3000, 999999999};

    auto e = new_entry();
    archive_entry_copy_stat(e.get(), &st);
    EXPECT_TRUE(archive_entry_atime_is_set(e.get()));
    EXPECT_TRUE(archive_entry_ctime_is_set(e.get()));
    EXPECT_TRUE(archive_entry_mtime_is_set(e.get()));
    EXPECT_TRUE(archive_entry_size_is_set(e.get()));
    // The file status carries no birth time here, so copying it must leave that bit clear.
    EXPECT_FALSE(archive_entry_birthtime_is_set(e.get()));

    // Points to a record that belongs to the entry: it is not freed here, and an unchanged entry
    // returns the same address again.
    const struct stat* back = archive_entry_stat(e.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->st_dev, st.st_dev);
    EXPECT_EQ(back->st_ino, st.st_ino);
    EXPECT_EQ(back->st_mode, st.st_mode);
    EXPECT_EQ(back->st_nlink, st.st_nlink);
    EXPECT_EQ(back->st_uid, st.st_uid);
    EXPECT_EQ(back->st_gid, st.st_gid);
    EXPECT_EQ(back->st_rdev, st.st_rdev);
    EXPECT_EQ(back->st_size, st.st_size);
    for (auto [got, want] : {std::pair{back->st_atim, st.st_atim}, std::pair{back->st_mtim, st.st_mtim},
                             std::pair{back->st_ctim, st.st_ctim}}) {
        EXPECT_EQ(got.tv_sec, want.tv_sec);
        EXPECT_EQ(got.tv_nsec, want.tv_nsec);
    }

    // Any numeric setter makes the next call refill the record.
    EXPECT_EQ(archive_entry_stat(e.get()), back);
    archive_entry_set_size(e.get(), 9);
    EXPECT_EQ(archive_entry_stat(e.get())->st_size, 9);
    // Changes half of the device number, so the refill has to combine the new major with the minor
    // 3 that was copied earlier.
    archive_entry_set_devmajor(e.get(), 9);
    EXPECT_EQ(major(archive_entry_stat(e.get())->st_dev), 9U);
    // An access entry for "other" without an id is folded into the mode: permission 7 turns 0620
    // into 0627. That path changes the mode without the mode setter, so it must invalidate the
    // cached status too.
    archive_entry_acl_add_entry(e.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 7, ARCHIVE_ENTRY_ACL_OTHER, -1, nullptr);
    EXPECT_EQ(archive_entry_stat(e.get())->st_mode, static_cast<mode_t>(S_IFCHR | 0627));
}

TEST(Entry, ModeText)
{
    // Special bits share the execute columns: lower case means execute is set as well, upper case
    // that it isn't. So 04755 gives "rws" and 04644 "rwS" for the owner, while 01777 ends in "t"
    // and 01776 in "T". The last two rows have no file type, where a hard link shows as "h" and
    // anything else as "?".
    struct { mode_t mode; bool hardlink; const char* want; } cases[] = {
        {AE_IFREG | 0104755, false, "-rwsr-xr-x "},
        {AE_IFDIR | 01777, false, "drwxrwxrwt "},
        {AE_IFREG | 02644, false, "-rw-r-Sr-- "},
        {AE_IFREG | 04644, false, "-rwSr--r-- "},
        {AE_IFREG | 02654, false, "-rw-r-sr-- "},
        {AE_IFDIR | 01776, false, "drwxrwxrwT "},
        {AE_IFLNK | 0777, false, "lrwxrwxrwx "},
        {AE_IFIFO | 0600, false, "prw------- "},
        {AE_IFCHR | 0620, false, "crw--w---- "},
        {AE_IFBLK | 0660, false, "brw-rw---- "},
        {AE_IFSOCK | 0755, false, "srwxr-xr-x "},
        {0644, true, "hrw-r--r-- "},
        {0644, false, "?rw-r--r-- "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto e = new_entry();
        archive_entry_set_mode(e.get(), c.mode);
        if (c.hardlink)
            archive_entry_copy_hardlink(e.get(), "x");
        EXPECT_STREQ(archive_entry_strmode(e.get()), c.want);
    }
    auto e = new_entry();
    archive_entry_set_mode(e.get(), AE_IFREG | 0640);
    // A named user doesn't fit in the mode bits, so 0640 still reads "rw-r-----" and the last
    // column turns from a space into "+".
    archive_entry_acl_add_entry(e.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 4, ARCHIVE_ENTRY_ACL_USER, 5, "bob");
    EXPECT_STREQ(archive_entry_strmode(e.get()), "-rw-r-----+");
}

// An entry with every kind of field set, for clone and clear.
entry_ptr full_entry()
{
    // Names go in through the multibyte, wide and UTF-8 setters in turn, so a clone that copied
    // one form alone would lose some. The small numbers differ from each other to expose fields
    // copied to the wrong place.
    auto e = new_entry();
    archive_entry_copy_pathname(e.get(), "p");
    archive_entry_copy_gname_w(e.get(), L"g");
    archive_entry_update_uname_utf8(e.get(), "u");
    archive_entry_copy_hardlink(e.get(), "h");
    archive_entry_copy_symlink(e.get(), "s");
    archive_entry_copy_sourcepath(e.get(), "src");
    archive_entry_set_mode(e.get(), AE_IFREG | 0640);
    archive_entry_set_size(e.get(), 77);
    archive_entry_set_mtime(e.get(), 5, 6);
    archive_entry_set_uid(e.get(), 1);
    archive_entry_set_gid(e.get(), 2);
    archive_entry_set_nlink(e.get(), 3);
    archive_entry_set_devmajor(e.get(), 4);
    archive_entry_set_devminor(e.get(), 5);
    archive_entry_set_rdev(e.get(), 6);
    archive_entry_set_ino64(e.get(), 7);
    archive_entry_set_fflags(e.get(), 8, 9);
    archive_entry_acl_add_entry(e.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 6, ARCHIVE_ENTRY_ACL_USER, 1001, "bob");
    archive_entry_acl_add_entry(e.get(), ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, 7, ARCHIVE_ENTRY_ACL_USER_OBJ, -1, nullptr);
    // The value holds a NUL in the middle, so a copy that measured it as a string would keep one
    // byte of three.
    archive_entry_xattr_add_entry(e.get(), "user.a", "1\0x", 3);
    archive_entry_xattr_add_entry(e.get(), "user.b", "2", 1);
    archive_entry_sparse_add_entry(e.get(), 0, 10);
    archive_entry_sparse_add_entry(e.get(), 100, 10);
    return e;
}

std::string xattr_list(archive_entry* e)
{
    std::string out;
    // Rewinds first, so the list is complete however far an earlier walk got. The value is built
    // from its size, which keeps embedded NULs.
    archive_entry_xattr_reset(e);
    const char* name;
    const void* value;
    std::size_t size;
    while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK)
        out += std::string(name) + "=" + std::string(static_cast<const char*>(value), size) + ";";
    return out;
}

TEST(Entry, CloneIsAnIndependentCopy)
{
    auto e = full_entry();
    // Fills the cached status before cloning, so that the clone is taken from an entry that
    // already has one and must still report its own values.
    archive_entry_stat(e.get());
    entry_ptr c(archive_entry_clone(e.get()));
    ASSERT_TRUE(c);

    // Change everything in the source.
    archive_entry_copy_pathname(e.get(), "other");
    archive_entry_copy_gname(e.get(), "other");
    archive_entry_copy_uname(e.get(), "other");
    archive_entry_copy_hardlink(e.get(), nullptr);
    archive_entry_copy_symlink(e.get(), "other");
    archive_entry_set_size(e.get(), 1);
    archive_entry_set_mode(e.get(), AE_IFDIR | 0777);
    archive_entry_set_fflags(e.get(), 0, 0);
    // Same type, tag and id as bob's entry, with another name and permission; the clone's list
    // must not notice.
    archive_entry_acl_add_entry(e.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 1, ARCHIVE_ENTRY_ACL_USER, 1001, "eve");
    archive_entry_acl_add_entry(e.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 1, ARCHIVE_ENTRY_ACL_GROUP, 7, "g");
    archive_entry_xattr_clear(e.get());
    archive_entry_sparse_clear(e.get());
    // Destroys the source before the clone is read, so memory shared between the two would show up
    // as a use after free under a memory checker.
    e.reset();

    archive_entry* k = c.get();
    EXPECT_EQ(str(archive_entry_pathname(k)), "p");
    EXPECT_EQ(wstr(archive_entry_gname_w(k)), L"g");
    EXPECT_EQ(str(archive_entry_uname(k)), "u");
    EXPECT_EQ(str(archive_entry_hardlink(k)), "h");
    EXPECT_EQ(str(archive_entry_symlink(k)), "s");
    EXPECT_EQ(str(archive_entry_sourcepath(k)), "src");
    EXPECT_EQ(archive_entry_mode(k), static_cast<mode_t>(AE_IFREG | 0640));
    EXPECT_EQ(archive_entry_size(k), 77);
    EXPECT_EQ(archive_entry_mtime_nsec(k), 6);
    EXPECT_EQ(archive_entry_dev(k), makedev(4, 5));
    EXPECT_EQ(archive_entry_ino64(k), 7);
    EXPECT_EQ(archive_entry_stat(k)->st_nlink, 3U);
    unsigned long set, clear;
    archive_entry_fflags(k, &set, &clear);
    EXPECT_EQ(set, 8U);
    EXPECT_EQ(clear, 9U);
    // The first three parts come from mode 0640. Permission 6 gives bob "rw-", with the id 1001
    // appended by the extra-id style, and the final "user::rwx" is the default entry with
    // permission 7.
    EXPECT_EQ(wstr(archive_entry_acl_text_w(k, ARCHIVE_ENTRY_ACL_TYPE_ACCESS | ARCHIVE_ENTRY_ACL_TYPE_DEFAULT |
                                                ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID)),
              L"user::rw-,group::r--,other::---,user:bob:rw-:1001,user::rwx");
    // Attributes added a, b are listed b, a; the clone re-adds them, so it lists a, b.
    EXPECT_EQ(xattr_list(k), std::string("user.a=1\0x;user.b=2;", 20));
    std::int64_t off, len;
    // Returns the number of regions and moves back to the first one, so the second call to next
    // must land on offset 100.
    ASSERT_EQ(archive_entry_sparse_reset(k), 2);
    ASSERT_EQ(archive_entry_sparse_next(k, &off, &len), ARCHIVE_OK);
    ASSERT_EQ(archive_entry_sparse_next(k, &off, &len), ARCHIVE_OK);
    EXPECT_EQ(off, 100);
}

TEST(Entry, ClearReleasesEverything)
{
    auto e = full_entry();
    // These two calls make the entry build its cached status and ACL text, so that clear has them
    // to drop as well.
    archive_entry_stat(e.get());
    archive_entry_acl_text_w(e.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS);
    // Hands back its argument, null included, and keeps the entry itself allocated.
    EXPECT_EQ(archive_entry_clear(e.get()), e.get());
    EXPECT_EQ(archive_entry_clear(nullptr), nullptr);
    for (const auto& f : name_fields)
        EXPECT_EQ(f.get(e.get()), nullptr) << f.name;
    EXPECT_EQ(archive_entry_mode(e.get()), 0U);
    EXPECT_FALSE(archive_entry_size_is_set(e.get()));
    EXPECT_EQ(archive_entry_acl_count(e.get(), ARCHIVE_ENTRY_ACL_TYPE_DEFAULT), 0);
    EXPECT_EQ(archive_entry_xattr_count(e.get()), 0);
    EXPECT_EQ(archive_entry_sparse_count(e.get()), 0);
    // The link count was 3 in the status cached above, so a 0 here shows that clear also
    // invalidated that cache.
    EXPECT_EQ(archive_entry_stat(e.get())->st_nlink, 0U);
    // The cleared entry is usable again.
    archive_entry_copy_pathname(e.get(), "again");
    EXPECT_EQ(str(archive_entry_pathname(e.get())), "again");
}

TEST(Entry, FileFlagTextWithNoKnownFlags)
{
    auto e = new_entry();
    const char* text = " ,nodump,uchg";
    // Points into the caller's text at the first word that isn't a known flag: the space and the
    // comma are skipped, which gives text + 2. A later unknown word, such as "uchg", isn't
    // reported.
    EXPECT_EQ(archive_entry_copy_fflags_text(e.get(), text), text + 2);
    // Both start at 1 so that the zeros below must have been written by the call.
    unsigned long set = 1, clear = 1;
    archive_entry_fflags(e.get(), &set, &clear);
    EXPECT_EQ(set, 0U);
    EXPECT_EQ(clear, 0U);
    // The text is kept whole, separators and unknown words included, although no bit came out of
    // it.
    EXPECT_EQ(str(archive_entry_fflags_text(e.get())), text);

    // Separators alone hold no word, so there is nothing unknown to point at and the result is
    // null.
    EXPECT_EQ(archive_entry_copy_fflags_text(e.get(), " \t,"), nullptr);
    const wchar_t* wtext = L"nodump";
    // The wide variant returns a pointer into the wide text, and the stored text can still be read
    // in multibyte form.
    EXPECT_EQ(archive_entry_copy_fflags_text_w(e.get(), wtext), wtext);
    EXPECT_EQ(str(archive_entry_fflags_text(e.get())), "nodump");

    // Bits without a name for them give no text.
    archive_entry_set_fflags(e.get(), 0x10, 0x20);
    // Setting bits must also discard the stored "nodump", or the old text would be returned for
    // unrelated flags.
    EXPECT_EQ(archive_entry_fflags_text(e.get()), nullptr);
    archive_entry_fflags(e.get(), &set, &clear);
    EXPECT_EQ(set, 0x10U);
    EXPECT_EQ(clear, 0x20U);
}

TEST(Entry, SparseMap)
{
    auto e = new_entry();
    archive_entry_sparse_add_entry(e.get(), 0, 512);
    archive_entry_sparse_add_entry(e.get(), -1, 5);            // dropped
    archive_entry_sparse_add_entry(e.get(), 10, -5);           // dropped
    archive_entry_sparse_add_entry(e.get(), INT64_MAX, 1);     // dropped: ends past the largest offset
    // A region of length 0 is valid and kept, so two of the five additions remain.
    archive_entry_sparse_add_entry(e.get(), 4096, 0);
    ASSERT_EQ(archive_entry_sparse_reset(e.get()), 2);
    std::int64_t off = -1, len = -1;
    ASSERT_EQ(archive_entry_sparse_next(e.get(), &off, &len), ARCHIVE_OK);
    EXPECT_EQ(off, 0);
    EXPECT_EQ(len, 512);
    ASSERT_EQ(archive_entry_sparse_next(e.get(), &off, &len), ARCHIVE_OK);
    EXPECT_EQ(off, 4096);
    // Past the last region the walk answers ARCHIVE_WARN and not ARCHIVE_OK, which is what ends a
    // loop over the map.
    EXPECT_EQ(archive_entry_sparse_next(e.get(), &off, &len), ARCHIVE_WARN);
    archive_entry_sparse_clear(e.get());
    EXPECT_EQ(archive_entry_sparse_count(e.get()), 0);
}

} // namespace
