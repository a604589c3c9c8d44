// Tests for entry ACLs, their text form and parser, and extended attributes.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_entry_private.h"

namespace {

using entry_ptr = orvane::entry_ptr;

// Builds entries, gives them ACLs through the add calls or the text parser, and reads them back as
// a count, an iteration, a text and the mode bits. The views must agree, because the access
// permissions of owner, group and others live in the mode while other ACL entries live in a list.
// new_entry, text and listing are the shared helpers. Iteration state is kept in the entry, so a
// reset comes before the stepping. The last test does the same for extended attributes.
constexpr int ACCESS = ARCHIVE_ENTRY_ACL_TYPE_ACCESS;
constexpr int DEFAULT = ARCHIVE_ENTRY_ACL_TYPE_DEFAULT;
constexpr int EXTRA_ID = ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID;
// Selects both ACLs when reading; it is not a valid type for adding an entry.
constexpr int BOTH = ACCESS | DEFAULT;

// Without an argument the mode has no permission bits, so whatever a test finds there later was
// set by the ACL calls.
entry_ptr new_entry(mode_t mode = AE_IFREG)
{
    entry_ptr e(archive_entry_new());
    archive_entry_set_mode(e.get(), mode);
    return e;
}

std::wstring text(archive_entry* e, int flags)
{
    const wchar_t* t = archive_entry_acl_text_w(e, flags);
    return t ? t : L"<none>";
}

// Everything the iteration hands out, one line per entry.
std::vector<std::string> listing(archive_entry* e, int want)
{
    // Each line is type, tag, permissions, id and name, with "-" for a null name: "256 10001 6
    // 1001 bob" is an access entry for user 1001 with rw-.
    std::vector<std::string> out;
    archive_entry_acl_reset(e, want);
    int type, permset, tag, id;
    const char* name;
    int r;
    while ((r = archive_entry_acl_next(e, want, &type, &permset, &tag, &id, &name)) == ARCHIVE_OK)
        out.push_back(std::to_string(type) + " " + std::to_string(tag) + " " + std::to_string(permset) + " " +
                      std::to_string(id) + " " + (name ? name : "-"));
    // The end is ARCHIVE_EOF only if something matched; with no match the first step gives
    // ARCHIVE_WARN, so callers need at least one matching entry. The end must also clear id and
    // name.
    EXPECT_EQ(r, ARCHIVE_EOF);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(name, nullptr);
    return out;
}

TEST(EntryAcl, AccessBaseEntriesAreTheModeBits)
{
    auto e = new_entry(AE_IFREG | 0644);
    archive_entry_acl_add_entry(e.get(), ACCESS, 5, ARCHIVE_ENTRY_ACL_USER_OBJ, -1, nullptr);
    // Only the owner digit changes: 0644 with 5 becomes 0544, and 0100000 is the regular file
    // type.
    EXPECT_EQ(archive_entry_mode(e.get()), static_cast<mode_t>(0100544));
    archive_entry_acl_add_entry_w(e.get(), ACCESS, 7, ARCHIVE_ENTRY_ACL_GROUP_OBJ, -1, nullptr);
    // Only the low three bits count, so 0xF is stored as 7; with the group's 7 the mode ends as
    // 0577.
    archive_entry_acl_add_entry(e.get(), ACCESS, 0xF, ARCHIVE_ENTRY_ACL_OTHER, -1, nullptr);
    EXPECT_EQ(archive_entry_mode(e.get()), static_cast<mode_t>(0100577));
    // Base entries alone do not make an ACL, since the mode already says it all: the count is 0
    // and there is no text.
    EXPECT_EQ(archive_entry_acl_count(e.get(), ACCESS), 0);
    EXPECT_EQ(archive_entry_acl_text_w(e.get(), ACCESS), nullptr);
    // Types other than access and default add nothing.
    archive_entry_acl_add_entry(e.get(), 0x400, 7, ARCHIVE_ENTRY_ACL_USER, 3, "x");
    // Each bit is valid alone, but an entry must belong to exactly one ACL.
    archive_entry_acl_add_entry(e.get(), BOTH, 7, ARCHIVE_ENTRY_ACL_USER, 3, "x");
    EXPECT_EQ(archive_entry_acl_count(e.get(), BOTH), 0);
}

// An entry is identified by type, tag and id, and a second add overwrites permissions and name in
// place.
TEST(EntryAcl, SameIdentityAddedTwiceKeepsOneEntry)
{
    auto e = new_entry(AE_IFREG | 0750);
    archive_entry_acl_add_entry(e.get(), ACCESS, 4, ARCHIVE_ENTRY_ACL_USER, 1001, "bob");
    archive_entry_acl_add_entry(e.get(), ACCESS, 6, ARCHIVE_ENTRY_ACL_USER, 1001, "robert");
    archive_entry_acl_add_entry(e.get(), DEFAULT, 1, ARCHIVE_ENTRY_ACL_USER, 1001, "bob");
    // The first three lines are made from mode 0750 (7, 5, 0). User 1001 appears once per ACL, as
    // the default entry has another type.
    EXPECT_EQ(listing(e.get(), BOTH), (std::vector<std::string>{
                                          "256 10002 7 -1 -", "256 10004 5 -1 -", "256 10006 0 -1 -",
                                          "256 10001 6 1001 robert", "512 10001 1 1001 bob"}));
    // Named entries without an id are told apart by their names.
    archive_entry_acl_add_entry(e.get(), ACCESS, 4, ARCHIVE_ENTRY_ACL_USER, -1, "ann");
    archive_entry_acl_add_entry_w(e.get(), ACCESS, 2, ARCHIVE_ENTRY_ACL_USER, -1, L"ben");
    // The wide "ann" matches the narrow one added before, so her entry goes from 4 to 6 and keeps
    // its place ahead of ben.
    archive_entry_acl_add_entry_w(e.get(), ACCESS, 6, ARCHIVE_ENTRY_ACL_USER, -1, L"ann");
    // ann and ben have no id, so nothing is appended for them even with EXTRA_ID.
    EXPECT_EQ(text(e.get(), ACCESS | EXTRA_ID),
              L"user::rwx,group::r-x,other::---,user:robert:rw-:1001,user:ann:rw-,user:ben:-w-");
}

TEST(EntryAcl, CountAndIterationOrder)
{
    auto e = new_entry(AE_IFREG | 0640);
    archive_entry_acl_add_entry(e.get(), ACCESS, 6, ARCHIVE_ENTRY_ACL_USER, 1001, "bob");
    // One stored entry counts as 4, because the three base entries from the mode join in as soon
    // as the access ACL has another entry.
    EXPECT_EQ(archive_entry_acl_count(e.get(), ACCESS), 4);
    EXPECT_EQ(archive_entry_acl_count(e.get(), DEFAULT), 0);
    EXPECT_EQ(listing(e.get(), ACCESS), (std::vector<std::string>{"256 10002 6 -1 -", "256 10004 4 -1 -",
                                                                  "256 10006 0 -1 -", "256 10001 6 1001 bob"}));
    // No matching entry: iteration stays idle.
    EXPECT_EQ(archive_entry_acl_reset(e.get(), DEFAULT), 0);
    // Start values that differ from the expected -1 and null, to prove that the call clears them
    // even without a match.
    int type, permset, tag, id = 0;
    const char* name = "x";
    EXPECT_EQ(archive_entry_acl_next(e.get(), DEFAULT, &type, &permset, &tag, &id, &name), ARCHIVE_WARN);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(name, nullptr);

    auto fresh = new_entry();
    // Stepping without any reset is answered the same way.
    EXPECT_EQ(archive_entry_acl_next(fresh.get(), ACCESS, &type, &permset, &tag, &id, &name), ARCHIVE_WARN);

    const wchar_t* wname = nullptr;
    archive_entry_acl_reset(e.get(), ACCESS);
    // The three base entries come first and bob is the fourth; wname keeps the value of the last
    // step.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(archive_entry_acl_next_w(e.get(), ACCESS, &type, &permset, &tag, &id, &wname), ARCHIVE_OK);
    EXPECT_EQ(std::wstring(wname), L"bob");

    archive_entry_acl_clear(e.get());
    EXPECT_EQ(archive_entry_acl_count(e.get(), ACCESS), 0);
    EXPECT_EQ(archive_entry_acl_text_w(e.get(), ACCESS), nullptr);
}

TEST(EntryAcl, TextForms)
{
    auto e = new_entry(AE_IFREG | 0750);
    archive_entry_acl_add_entry(e.get(), ACCESS, 6, ARCHIVE_ENTRY_ACL_USER, 1001, "bob");
    EXPECT_EQ(text(e.get(), ACCESS | EXTRA_ID), L"user::rwx,group::r-x,other::---,user:bob:rw-:1001");
    EXPECT_EQ(text(e.get(), ACCESS), L"user::rwx,group::r-x,other::---,user:bob:rw-");
    EXPECT_EQ(text(e.get(), DEFAULT), L"<none>");

    auto n = new_entry(AE_IFREG | 0750);
    archive_entry_acl_add_entry(n.get(), ACCESS, 6, ARCHIVE_ENTRY_ACL_USER, 1001, nullptr);
    // With a null or empty name the id takes the place of the name and is not repeated at the end;
    // the negative id is written as 0.
    archive_entry_acl_add_entry(n.get(), ACCESS, 4, ARCHIVE_ENTRY_ACL_GROUP, -5, "");
    EXPECT_EQ(text(n.get(), ACCESS | EXTRA_ID), L"user::rwx,group::r-x,other::---,user:1001:rw-,group:0:r--");

    // The default ACL has no base entries of its own.
    auto d = new_entry(AE_IFDIR | 0755);
    // Base entries of the default ACL are stored in its list, in the order added, and leave mode
    // 0755 alone.
    archive_entry_acl_add_entry(d.get(), DEFAULT, 7, ARCHIVE_ENTRY_ACL_USER_OBJ, -1, nullptr);
    archive_entry_acl_add_entry(d.get(), DEFAULT, 5, ARCHIVE_ENTRY_ACL_GROUP_OBJ, -1, nullptr);
    archive_entry_acl_add_entry(d.get(), DEFAULT, 5, ARCHIVE_ENTRY_ACL_MASK, -1, nullptr);
    archive_entry_acl_add_entry(d.get(), DEFAULT, 0, ARCHIVE_ENTRY_ACL_OTHER, -1, nullptr);
    EXPECT_EQ(text(d.get(), DEFAULT | ARCHIVE_ENTRY_ACL_STYLE_MARK_DEFAULT),
              L"default:user::rwx,default:group::r-x,default:mask::r-x,default:other::---");
    // The access side still has only its mode bits, so it yields no text and adds nothing to the
    // combined one below.
    EXPECT_EQ(text(d.get(), ACCESS), L"<none>");
    EXPECT_EQ(text(d.get(), BOTH), L"user::rwx,group::r-x,mask::r-x,other::---");

    // This first stored access entry brings in the base entries from mode 0755. The access part
    // comes first, and without the marking style nothing separates the two parts.
    archive_entry_acl_add_entry(d.get(), ACCESS, 1, ARCHIVE_ENTRY_ACL_GROUP, 9, "g");
    EXPECT_EQ(text(d.get(), BOTH | EXTRA_ID),
              L"user::rwx,group::r-x,other::r-x,group:g:--x:9,user::rwx,group::r-x,mask::r-x,other::---");
}

TEST(EntryAcl, NamesInOtherEncodings)
{
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr)
        GTEST_SKIP() << "C.UTF-8 locale missing";
    auto e = new_entry(AE_IFREG | 0600);
    // The bytes c3 bc are UTF-8 for U+00FC; converting them to wide text depends on the locale set
    // above.
    archive_entry_acl_add_entry(e.get(), ACCESS, 7, ARCHIVE_ENTRY_ACL_USER, 5, "j\xc3\xbcrgen");
    EXPECT_EQ(text(e.get(), ACCESS), L"user::rw-,group::---,other::---,user:j\u00fcrgen:rwx");
    // Parsing adds to the ACL that is there: three base entries, the first user and this group
    // make the 5 lines below.
    ASSERT_EQ(__archive_entry_acl_parse_w(e.get(), L"group:\u65e5:r--:7", ACCESS), ARCHIVE_OK);
    const auto l = listing(e.get(), ACCESS);
    // The listing is taken while the locale can still encode U+65E5. The locale is restored before
    // the next ASSERT, which could leave the test early.
    std::setlocale(LC_ALL, "C");
    ASSERT_EQ(l.size(), 5U);
    EXPECT_EQ(l[4], "256 10003 4 7 \xe6\x97\xa5");
}

TEST(EntryAclParse, ReadsTheTextForms)
{
    // Tags may be shortened to one letter and permissions may be upper case. An empty name
    // followed by an id means a named user, so "user::rwx:1001" leaves the mode at 0. A number
    // that is too large stops at 2147483647. An empty text or a trailing comma is fine, but a lone
    // comma is an empty entry and is rejected.
    struct {
        const wchar_t* text;
        // Applies to entries without a prefix: "defaultuser::rwx" goes to the default ACL even
        // when ACCESS is given, while "default:user::rwx" is rejected.
        int type;
        int want;
        mode_t mode;          // permission bits after the parse
        const wchar_t* back;  // text of both ACLs afterwards, with ids
    } cases[] = {
        {L"user::rw-,group::r--,other::r--", ACCESS, ARCHIVE_OK, 0644, L"<none>"},
        {L"user:bob:rw-:1001,mask::rw-", ACCESS, ARCHIVE_OK, 0,
         L"user::---,group::---,other::---,user:bob:rw-:1001,mask::rw-"},
        {L"u:bob:rw-", ACCESS, ARCHIVE_OK, 0, L"user::---,group::---,other::---,user:bob:rw-"},
        {L"g:1001:RWX", ACCESS, ARCHIVE_OK, 0, L"user::---,group::---,other::---,group:1001:rwx:1001"},
        {L"user::rwx:1001", ACCESS, ARCHIVE_OK, 0, L"user::---,group::---,other::---,user:1001:rwx"},
        {L"other:r-x", ACCESS, ARCHIVE_OK, 05, L"<none>"},
        {L"other::r-x", ACCESS, ARCHIVE_OK, 05, L"<none>"},
        {L"o::x,m:rw", ACCESS, ARCHIVE_OK, 01, L"user::---,group::---,other::--x,mask::rw-"},
        {L" user : bob : rw- : 12 \n\tgroup::r-x\n", ACCESS, ARCHIVE_OK, 050,
         L"user::---,group::r-x,other::---,user:bob:rw-:12"},
        {L"user:bob:rw-:1:extra:fields", ACCESS, ARCHIVE_OK, 0, L"user::---,group::---,other::---,user:bob:rw-:1"},
        {L"user:99999999999:r--", ACCESS, ARCHIVE_OK, 0,
         L"user::---,group::---,other::---,user:99999999999:r--:2147483647"},
        {L"user::rwx,group::r-x,other::---", DEFAULT, ARCHIVE_OK, 0, L"user::rwx,group::r-x,other::---"},
        {L"defaultuser::rwx,defaultmask::r-x", ACCESS, ARCHIVE_OK, 0, L"user::rwx,mask::r-x"},
        {L"", ACCESS, ARCHIVE_OK, 0, L"<none>"},
        {L"user::rwx,", ACCESS, ARCHIVE_OK, 0700, L"<none>"},
        // Rejected; what came before the bad entry stays.
        {L"usr:bob:rw-", ACCESS, ARCHIVE_WARN, 0, L"<none>"},
        {L"other:x:r-x", ACCESS, ARCHIVE_WARN, 0, L"<none>"},
        {L"user:bob:rwz", ACCESS, ARCHIVE_WARN, 0, L"<none>"},
        {L"default:user::rwx", ACCESS, ARCHIVE_WARN, 0, L"<none>"},
        {L"user::rw-,bogus::r--,other::r--", ACCESS, ARCHIVE_WARN, 0600, L"<none>"},
        {L"user:bob", ACCESS, ARCHIVE_WARN, 0, L"<none>"},
        {L"other:::rwx", ACCESS, ARCHIVE_WARN, 0, L"<none>"},
        {L"mask::", ACCESS, ARCHIVE_WARN, 0, L"<none>"},
        {L"user::r w", ACCESS, ARCHIVE_WARN, 0, L"<none>"},
        {L",", ACCESS, ARCHIVE_WARN, 0, L"<none>"},
        {L":::", ACCESS, ARCHIVE_WARN, 0, L"<none>"},
        {L"\t\n", ACCESS, ARCHIVE_WARN, 0, L"<none>"},
        {L"user", ACCESS, ARCHIVE_WARN, 0, L"<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        auto e = new_entry();
        EXPECT_EQ(__archive_entry_acl_parse_w(e.get(), c.text, c.type), c.want);
        // The mask drops the file type that new_entry() sets.
        EXPECT_EQ(archive_entry_mode(e.get()) & 07777, c.mode);
        // Reading both ACLs also shows an entry that landed in the wrong one.
        EXPECT_EQ(text(e.get(), BOTH | EXTRA_ID), c.back);
    }
    auto e = new_entry();
    EXPECT_EQ(__archive_entry_acl_parse_w(e.get(), nullptr, ACCESS), ARCHIVE_OK);
}

// The texts are already in the form the writer produces, base entries first and ids last, so one
// parse and one write must return them unchanged.
TEST(EntryAclParse, RealAclsRoundTrip)
{
    struct { const wchar_t* text; int type; } cases[] = {
        {L"user::rwx,group::r-x,other::r--,user:bob:rw-:1001,group:staff:r--:50,mask::rwx", ACCESS},
        {L"user::rwx,group::r-x,other::---,mask::r-x,user:alice:r-x:1002,group:wheel:rwx:0", DEFAULT},
        {L"user::rw-,group::---,other::---,user:1001:rw-:1001,group:20:r--:20", ACCESS},
        {L"user::---,group::---,other::---,user:bob:rw-,user:alice:r--", ACCESS},
        {L"user::rwx,group::rwx,other::rwx,user:j\u00fcrgen:rwx:1003,mask::r--", ACCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        auto first = new_entry();
        ASSERT_EQ(__archive_entry_acl_parse_w(first.get(), c.text, c.type), ARCHIVE_OK);
        const std::wstring t1 = text(first.get(), c.type | EXTRA_ID);
        EXPECT_EQ(t1, c.text);
        auto second = new_entry();
        ASSERT_EQ(__archive_entry_acl_parse_w(second.get(), t1.c_str(), c.type), ARCHIVE_OK);
        EXPECT_EQ(text(second.get(), c.type | EXTRA_ID), t1);
        // The text does not show which ACL an entry belongs to; the listing does, and the mode
        // covers the access base entries.
        EXPECT_EQ(listing(first.get(), BOTH), listing(second.get(), BOTH));
        EXPECT_EQ(archive_entry_mode(first.get()), archive_entry_mode(second.get()));
    }
}

// Tries every prefix of a good text, and the text with each position replaced by each noise
// character. Success and a warning are both accepted; any other result fails.
TEST(EntryAclParse, DamagedTextsNeverCrash)
{
    const std::wstring good = L"user::rwx,group:staff:r-x:50,defaultmask::rw-,other:r--,user:bob:rw-:1001";
    const wchar_t noise[] = {L':', L',', L'\n', L' ', L'x', L'9', L'-', L'\x7f', L'\xffff'};
    auto check = [](const std::wstring& t) {
        auto e = new_entry();
        const int r = __archive_entry_acl_parse_w(e.get(), t.c_str(), ACCESS);
        EXPECT_TRUE(r == ARCHIVE_OK || r == ARCHIVE_WARN);
        // The text itself is not compared; writing it walks whatever the parser left behind.
        archive_entry_acl_text_w(e.get(), BOTH | EXTRA_ID | ARCHIVE_ENTRY_ACL_STYLE_MARK_DEFAULT);
    };
    for (std::size_t i = 0; i <= good.size(); i++) {
        check(good.substr(0, i));
        for (wchar_t n : noise) {
            std::wstring t = good;
            // At the position past the end there is nothing to replace, so the character is
            // appended.
            if (i < t.size())
                t[i] = n;
            else
                t += n;
            check(t);
        }
    }
    // One entry of 100001 empty fields, then 100001 empty entries, so that sheer length is tried
    // as well.
    check(std::wstring(100000, L':'));
    check(std::wstring(100000, L','));
}

// Attributes come back in reverse order of adding, and a repeated name is kept as a second
// attribute rather than replacing the first.
TEST(EntryXattr, NewestFirstAndBinaryValues)
{
    auto e = new_entry();
    const char* name;
    const void* value;
    std::size_t size;
    EXPECT_EQ(archive_entry_xattr_next(e.get(), &name, &value, &size), ARCHIVE_WARN);
    archive_entry_xattr_add_entry(e.get(), "user.a", "\0\1\2", 3);
    archive_entry_xattr_add_entry(e.get(), "user.b", nullptr, 0);
    archive_entry_xattr_add_entry(e.get(), "user.a", "dup", 3);
    // The reset returns the number of attributes, counting both named "user.a".
    ASSERT_EQ(archive_entry_xattr_reset(e.get()), 3);
    ASSERT_EQ(archive_entry_xattr_next(e.get(), &name, &value, &size), ARCHIVE_OK);
    EXPECT_STREQ(name, "user.a");
    EXPECT_EQ(std::string(static_cast<const char*>(value), size), "dup");
    ASSERT_EQ(archive_entry_xattr_next(e.get(), &name, &value, &size), ARCHIVE_OK);
    EXPECT_STREQ(name, "user.b");
    EXPECT_EQ(size, 0U);
    ASSERT_EQ(archive_entry_xattr_next(e.get(), &name, &value, &size), ARCHIVE_OK);
    // The value starts with a NUL, so both sides are built with an explicit length; as C strings
    // they would be empty.
    EXPECT_EQ(std::string(static_cast<const char*>(value), size), std::string("\0\1\2", 3));
    // Here the end is ARCHIVE_WARN, unlike the ACL iteration with its ARCHIVE_EOF, and all three
    // outputs are cleared.
    EXPECT_EQ(archive_entry_xattr_next(e.get(), &name, &value, &size), ARCHIVE_WARN);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(size, 0U);
    archive_entry_xattr_clear(e.get());
    EXPECT_EQ(archive_entry_xattr_count(e.get()), 0);
}

} // namespace
