// Entry ACLs: adding, counting and iterating entries, their wide text form
// and the parser that reads that form back; extended attributes.
#include "archive_entry_private.h"

#include <algorithm>
#include <climits>
#include <string_view>

using namespace orvane;

namespace {

// Owns a scratch archive_string.
struct scratch_string {
    archive_string s{};
    scratch_string() = default;
    // Copying is barred because two owners would each free the same buffer in their destructors.
    scratch_string(const scratch_string&) = delete;
    scratch_string& operator=(const scratch_string&) = delete;
    ~scratch_string() { __archive_string_free(&s); }
};

bool acl_base_tag(int tag)
{
    // The mask is left out on purpose: it has no bits in the mode, so it is kept as an ordinary
    // list entry.
    return tag == ARCHIVE_ENTRY_ACL_USER_OBJ || tag == ARCHIVE_ENTRY_ACL_GROUP_OBJ ||
           tag == ARCHIVE_ENTRY_ACL_OTHER;
}

// A named user or group without an id is known only by its name, so two
// of them with different names are different entries.
bool acl_keyed_by_name(int tag, int id)
{
    // Once an id is known the name plays no part in identity: adding user 1000 as "a" and then as
    // "b" leaves one entry, named "b".
    return id == -1 && (tag == ARCHIVE_ENTRY_ACL_USER || tag == ARCHIVE_ENTRY_ACL_GROUP);
}

// Builds the key in multibyte form, so that the same name added through the narrow and the wide
// calls meets in one index slot.
std::string acl_name_key_w(std::wstring_view name)
{
    // The view may point into the middle of a longer text with no terminator after it, and the
    // conversion calls take no length, so a terminated copy is made first.
    std::wstring w(name);
    scratch_string mbs;
    if (__archive_strappend_w_mbs(&mbs.s, w.c_str()) != nullptr)
        return std::string(archive_string_c_str(&mbs.s), mbs.s.length);
    // Not representable here: a key that no multibyte name can equal.
    scratch_string utf8;
    // A second scratch string is used so that anything the failed conversion left in the first
    // cannot get into the key.
    __archive_strappend_w_utf8(&utf8.s, w.c_str());
    std::string key(1, '\xff');
    key.append(archive_string_c_str(&utf8.s), utf8.s.length);
    return key;
}

// The entry constructor: finds the entry with the same identity and
// replaces its permissions, or appends a new one.
acl_entry* acl_new_entry(archive_entry* entry, int type, int permset, int tag, int id, std::string name_key)
{
    // The type must be exactly one of the two; a combined mask or any other value adds nothing and
    // leaves the text cache alone.
    if (type != ARCHIVE_ENTRY_ACL_TYPE_ACCESS && type != ARCHIVE_ENTRY_ACL_TYPE_DEFAULT)
        return nullptr;
    entry->acl_text_cache.clear();
    // For other entries the name must not take part in the lookup, or a renamed entry would be
    // appended instead of replaced.
    if (!acl_keyed_by_name(tag, id))
        name_key.clear();
    acl_key key(type, tag, id, std::move(name_key));
    if (auto it = entry->acl_index.find(key); it != entry->acl_index.end()) {
        // Only the permissions change here; the caller sets the name afterwards. The returned
        // pointer is good until the list next grows or is cleared.
        acl_entry& ap = entry->acl_head[it->second];
        ap.permset = permset;
        return &ap;
    }
    entry->acl_head.emplace_back();
    // The list and the index must stay in step, since the index holds positions in the list. If
    // the index cannot grow, the record just appended is taken off again.
    try {
        entry->acl_index.emplace(std::move(key), entry->acl_head.size() - 1);
    } catch (...) {
        entry->acl_head.pop_back();
        throw;
    }
    acl_entry& ap = entry->acl_head.back();
    ap.type = type;
    ap.tag = tag;
    ap.permset = permset;
    ap.id = id;
    return &ap;
}

// Access entries for the owner, group and other are the mode's bits.
void acl_set_mode_bits(archive_entry* entry, int tag, int permset)
{
    // Only the low three bits are used, so a permset cannot spill into a neighbouring class or the
    // file type. Example: group with permset 5 on mode 0644 clears 040, giving 0604, then sets
    // 050, giving 0654.
    const unsigned int bits = static_cast<unsigned int>(permset) & 7;
    unsigned int shift = 0;
    if (tag == ARCHIVE_ENTRY_ACL_USER_OBJ)
        shift = 6;
    else if (tag == ARCHIVE_ENTRY_ACL_GROUP_OBJ)
        shift = 3;
    entry->mode = (entry->mode & ~(7U << shift)) | (bits << shift);
    // The cached stat structure was built from the old mode, so it is marked stale.
    entry->stat_valid = 0;
    entry->acl_text_cache.clear();
}

int acl_matching(const archive_entry* entry, int want_type)
{
    long n = 0;
    for (const acl_entry& ap : entry->acl_head)
        if (ap.type & want_type)
            n++;
    // The cap leaves room for the three base entries that archive_entry_acl_count may add without
    // overflowing an int.
    return static_cast<int>(std::min<long>(n, INT_MAX - 3));
}

} // namespace

void archive_entry_acl_clear(archive_entry* entry)
{
    // The mode is not touched, so the owner, group and other permissions survive. List and index
    // must be emptied together, because the index holds list positions.
    entry->acl_head.clear();
    entry->acl_index.clear();
    // The swap gives the memory back, which clear() need not do. Text pointers returned earlier
    // become invalid.
    std::wstring().swap(entry->acl_text_cache);
    entry->acl_cursor = 0;
    entry->acl_state = 0;
}

void archive_entry_acl_add_entry(archive_entry* entry, int type, int permset, int tag, int id, const char* name)
{
    // Only the access type goes to the mode. A default entry for the owner, group or other has no
    // mode bits and is stored in the list.
    if (type == ARCHIVE_ENTRY_ACL_TYPE_ACCESS && acl_base_tag(tag)) {
        acl_set_mode_bits(entry, tag, permset);
        return;
    }
    try {
        acl_entry* ap = acl_new_entry(entry, type, permset, tag, id, name ? name : "");
        if (ap == nullptr)
            return;
        // This also runs when an existing entry was found, so the latest name wins, and adding
        // without a name erases the old one.
        if (name != nullptr && *name != '\0')
            aes_copy_mbs(&ap->name, name);
        else
            aes_clean(&ap->name);
    } catch (...) {
        // An unallocatable record is skipped.
    }
}

void archive_entry_acl_add_entry_w_len(archive_entry* entry, int type, int permset, int tag, int id,
                                       const wchar_t* name, std::size_t len)
{
    if (type == ARCHIVE_ENTRY_ACL_TYPE_ACCESS && acl_base_tag(tag)) {
        acl_set_mode_bits(entry, tag, permset);
        return;
    }
    try {
        // With a null name the length is ignored. Otherwise the name is taken by length and needs
        // no terminator, which lets the parser pass slices of its input.
        const std::wstring_view wname = name ? std::wstring_view(name, len) : std::wstring_view();
        acl_entry* ap = acl_new_entry(entry, type, permset, tag, id,
                                      acl_keyed_by_name(tag, id) ? acl_name_key_w(wname) : std::string());
        if (ap == nullptr)
            return;
        if (name != nullptr && len > 0 && *name != L'\0')
            aes_copy_wcs_len(&ap->name, name, len);
        else
            aes_clean(&ap->name);
    } catch (...) {
    }
}

void archive_entry_acl_add_entry_w(archive_entry* entry, int type, int permset, int tag, int id,
                                   const wchar_t* name)
{
    archive_entry_acl_add_entry_w_len(entry, type, permset, tag, id, name, name ? std::wcslen(name) : 0);
}

int archive_entry_acl_count(archive_entry* entry, int want_type)
{
    int n = acl_matching(entry, want_type);
    // The three base entries are counted only when something is listed; a plain mode gives 0. If
    // want_type asks for both types, n includes default entries, so a single default entry gives 1
    // + 3 = 4.
    if (n > 0 && (want_type & ARCHIVE_ENTRY_ACL_TYPE_ACCESS))
        n += 3;
    return n;
}

// Must be called before the first archive_entry_acl_next or archive_entry_acl_next_w, and with the
// same want_type, since it decides whether the base entries are reported.
int archive_entry_acl_reset(archive_entry* entry, int want_type)
{
    const int count = archive_entry_acl_count(entry, want_type);
    const int cutoff = (want_type & ARCHIVE_ENTRY_ACL_TYPE_ACCESS) ? 3 : 0;
    entry->acl_cursor = 0;
    // A request that includes access entries starts with the owner and walks through the three
    // mode entries; a default-only request starts straight in the list at state -1.
    if (count > cutoff)
        entry->acl_state = (want_type & ARCHIVE_ENTRY_ACL_TYPE_ACCESS) ? ARCHIVE_ENTRY_ACL_USER_OBJ : -1;
    else
        entry->acl_state = 0;
    return count;
}

// Steps the iteration; the name is left to the caller, which wants it in
// one form or the other. Returns the list entry, or none for a base entry.
static int acl_step(archive_entry* entry, int want_type, int* type, int* permset, int* tag, int* id,
                    acl_entry** found)
{
    *found = nullptr;
    *id = -1;
    // Reached when reset found nothing to report, when reset was not called, or when the end was
    // already reported.
    if (entry->acl_state == 0) {
        *type = *permset = *tag = 0;
        return ARCHIVE_WARN;
    }
    // Base permissions are read from the mode at each step, so a change to the mode during the
    // iteration shows in the entries still to come.
    const unsigned int mode = entry->mode;
    switch (entry->acl_state) {
    case ARCHIVE_ENTRY_ACL_USER_OBJ:
        *type = ARCHIVE_ENTRY_ACL_TYPE_ACCESS;
        *permset = static_cast<int>((mode >> 6) & 7);
        *tag = ARCHIVE_ENTRY_ACL_USER_OBJ;
        entry->acl_state = ARCHIVE_ENTRY_ACL_GROUP_OBJ;
        return ARCHIVE_OK;
    case ARCHIVE_ENTRY_ACL_GROUP_OBJ:
        *type = ARCHIVE_ENTRY_ACL_TYPE_ACCESS;
        *permset = static_cast<int>((mode >> 3) & 7);
        *tag = ARCHIVE_ENTRY_ACL_GROUP_OBJ;
        entry->acl_state = ARCHIVE_ENTRY_ACL_OTHER;
        return ARCHIVE_OK;
    case ARCHIVE_ENTRY_ACL_OTHER:
        *type = ARCHIVE_ENTRY_ACL_TYPE_ACCESS;
        *permset = static_cast<int>(mode & 7);
        *tag = ARCHIVE_ENTRY_ACL_OTHER;
        // The base entries are done; the next call falls through to the list and starts at its
        // first record.
        entry->acl_state = -1;
        entry->acl_cursor = 0;
        return ARCHIVE_OK;
    default:
        break;
    }
    // Skips records of types that were not asked for; the cursor counts positions in the whole
    // list, not matches.
    while (entry->acl_cursor < entry->acl_head.size() &&
           !(entry->acl_head[entry->acl_cursor].type & want_type))
        entry->acl_cursor++;
    if (entry->acl_cursor >= entry->acl_head.size()) {
        *type = *permset = *tag = 0;
        // Going idle here means the end is reported once as ARCHIVE_EOF, and further calls return
        // ARCHIVE_WARN.
        entry->acl_state = 0;
        return ARCHIVE_EOF;
    }
    // The cursor moves on before returning, so the next call starts behind this record. The record
    // is handed out by address, so the list must not change while the caller uses its name.
    acl_entry& ap = entry->acl_head[entry->acl_cursor++];
    *type = ap.type;
    *permset = ap.permset;
    *tag = ap.tag;
    *id = ap.id;
    *found = &ap;
    return ARCHIVE_OK;
}

int archive_entry_acl_next(archive_entry* entry, int want_type, int* type, int* permset, int* tag, int* id,
                           const char** name)
{
    acl_entry* ap;
    const int r = acl_step(entry, want_type, type, permset, tag, id, &ap);
    *name = ap ? aes_get_mbs(&ap->name) : nullptr;
    return r;
}

int archive_entry_acl_next_w(archive_entry* entry, int want_type, int* type, int* permset, int* tag, int* id,
                             const wchar_t** name)
{
    acl_entry* ap;
    const int r = acl_step(entry, want_type, type, permset, tag, id, &ap);
    *name = ap ? aes_get_wcs(&ap->name) : nullptr;
    return r;
}

// ------------------------------------------------------------ text form

static void acl_append_id(std::wstring& out, int id)
{
    out += std::to_wstring(id < 0 ? 0 : id);
}

// Writes prefix, tag word, name or id, and permissions, parted by colons. Fred with id 1000 and
// permissions 5 gives "user:fred:r-x", or "user:fred:r-x:1000" with extra_id; without a name it is
// "user:1000:r-x".
static void acl_append_entry(std::wstring& out, const wchar_t* prefix, int tag, const wchar_t* wname,
                             int perm, int id, bool extra_id)
{
    if (prefix != nullptr)
        out += prefix;
    switch (tag) {
    // The owner and the owning group share the words "user" and "group" with named entries.
    // Dropping name and id leaves the middle field empty, which is how the parser tells them
    // apart.
    case ARCHIVE_ENTRY_ACL_USER_OBJ: wname = nullptr; id = -1; [[fallthrough]];
    case ARCHIVE_ENTRY_ACL_USER: out += L"user"; break;
    case ARCHIVE_ENTRY_ACL_GROUP_OBJ: wname = nullptr; id = -1; [[fallthrough]];
    case ARCHIVE_ENTRY_ACL_GROUP: out += L"group"; break;
    case ARCHIVE_ENTRY_ACL_MASK: out += L"mask"; wname = nullptr; id = -1; break;
    case ARCHIVE_ENTRY_ACL_OTHER: out += L"other"; wname = nullptr; id = -1; break;
    default: break;
    }
    out += L':';
    const bool named = tag == ARCHIVE_ENTRY_ACL_USER || tag == ARCHIVE_ENTRY_ACL_GROUP;
    if (wname != nullptr)
        out += wname;
    else if (named)
        acl_append_id(out, id);
    out += L':';
    // Each mask tests one permission in all three octal digits, so list permissions (0 to 7) and
    // unshifted mode bits both work. For mode 0754 the group part is 050, which gives "r-x".
    out += (perm & 0444) ? L'r' : L'-';
    out += (perm & 0222) ? L'w' : L'-';
    out += (perm & 0111) ? L'x' : L'-';
    // An id-less entry keeps no id: writing 0 would name the superuser.
    if (extra_id && wname != nullptr && id >= 0) {
        out += L':';
        out += std::to_wstring(id);
    }
}

// Returns text owned by the entry, usable until the next call here, a change to the ACL, or the
// entry's end.
const wchar_t* archive_entry_acl_text_w(archive_entry* entry, int flags)
{
    const bool want_access = (flags & ARCHIVE_ENTRY_ACL_TYPE_ACCESS) != 0;
    const bool want_default = (flags & ARCHIVE_ENTRY_ACL_TYPE_DEFAULT) != 0;
    const int n_access = want_access ? acl_matching(entry, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) : 0;
    const int n_default = want_default ? acl_matching(entry, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT) : 0;
    // Without listed entries of the requested types there is no text, even though the mode has
    // permissions.
    if (n_access == 0 && n_default == 0)
        return nullptr;
    const bool extra_id = (flags & ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID) != 0;

    try {
        std::wstring out;
        if (n_access > 0) {
            const int mode = static_cast<int>(entry->mode);
            acl_append_entry(out, nullptr, ARCHIVE_ENTRY_ACL_USER_OBJ, nullptr, mode & 0700, -1, false);
            out += L',';
            acl_append_entry(out, nullptr, ARCHIVE_ENTRY_ACL_GROUP_OBJ, nullptr, mode & 0070, -1, false);
            out += L',';
            acl_append_entry(out, nullptr, ARCHIVE_ENTRY_ACL_OTHER, nullptr, mode & 0007, -1, false);
            for (acl_entry& ap : entry->acl_head) {
                if (ap.type != ARCHIVE_ENTRY_ACL_TYPE_ACCESS)
                    continue;
                out += L',';
                acl_append_entry(out, nullptr, ap.tag, aes_get_wcs(&ap.name), ap.permset, ap.id, extra_id);
            }
        }
        if (n_default > 0) {
            const wchar_t* prefix = (flags & ARCHIVE_ENTRY_ACL_STYLE_MARK_DEFAULT) ? L"default:" : nullptr;
            // A comma goes before the first default entry only if access entries were already
            // written.
            bool first = n_access == 0;
            for (acl_entry& ap : entry->acl_head) {
                if (ap.type != ARCHIVE_ENTRY_ACL_TYPE_DEFAULT)
                    continue;
                if (!first)
                    out += L',';
                first = false;
                acl_append_entry(out, prefix, ap.tag, aes_get_wcs(&ap.name), ap.permset, ap.id, extra_id);
            }
        }
        // The cache is replaced only after the whole text is built.
        entry->acl_text_cache = std::move(out);
    } catch (...) {
        __archive_errx(1, "No memory to generate the text version of the ACL");
    }
    return entry->acl_text_cache.c_str();
}

// ------------------------------------------------------------ text parser

namespace {

// A newline plays two roles in the parser: it is skipped as a blank before a field, and it ends
// the entry after one.
bool acl_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n'; }

// One or more decimal digits and nothing else; saturates at INT_MAX.
bool acl_isint(std::wstring_view f, int* result)
{
    if (f.empty())
        return false;
    int n = 0;
    for (wchar_t c : f) {
        if (c < L'0' || c > L'9')
            return false;
        const int d = static_cast<int>(c - L'0');
        // The test runs before multiplying, so the int never overflows. At 214748364 a next digit
        // 7 gives 2147483647 exactly, while 8 exceeds the limit (INT_MAX - 8) / 10 = 214748363 and
        // saturates; further digits then keep it there.
        n = (n > (INT_MAX - d) / 10) ? INT_MAX : n * 10 + d;
    }
    *result = n;
    return true;
}

// Letters may come in any order and repeat, and dashes add nothing: "r-x", "xr" and "rx" are
// equal, and "-" means no permissions. The result is written only on success.
bool acl_ismode(std::wstring_view f, int* permset)
{
    if (f.empty())
        return false;
    int p = 0;
    for (wchar_t c : f) {
        switch (c) {
        case L'r': case L'R': p |= ARCHIVE_ENTRY_ACL_READ; break;
        case L'w': case L'W': p |= ARCHIVE_ENTRY_ACL_WRITE; break;
        case L'x': case L'X': p |= ARCHIVE_ENTRY_ACL_EXECUTE; break;
        case L'-': break;
        default: return false;
        }
    }
    *permset = p;
    return true;
}

bool acl_prefix_of(std::wstring_view f, std::wstring_view word)
{
    // Accepts abbreviations such as "u" or "gr" but not longer words such as "users". The empty
    // field must be refused, since it would be a prefix of every word.
    return !f.empty() && f.size() <= word.size() && word.substr(0, f.size()) == f;
}

} // namespace

// Entries added before a failing one stay in place. Null or empty text adds nothing and counts as
// success.
int __archive_entry_acl_parse_w(archive_entry* entry, const wchar_t* text, int default_type)
{
    if (text == nullptr)
        return ARCHIVE_OK;
    const wchar_t* p = text;
    while (*p != L'\0') {
        // Fields that the entry does not have stay empty views, so the checks below can read all
        // four without looking at the count first.
        std::wstring_view field[4];
        int fields = 0;
        wchar_t sep;
        do {
            while (acl_blank(*p))
                p++;
            const wchar_t* start = p;
            while (*p != L'\0' && *p != L':' && *p != L',' && *p != L'\n')
                p++;
            const wchar_t* end = p;
            while (end > start && acl_blank(end[-1]))
                end--;
            sep = *p;
            // The terminator is not stepped over, so the outer loop still sees it and stops.
            if (*p != L'\0')
                p++;
            // Fields past the fourth are dropped but still counted, which lets the other and mask
            // forms insist on an exact count.
            if (fields < 4)
                field[fields] = std::wstring_view(start, static_cast<std::size_t>(end - start));
            if (fields < INT_MAX)
                fields++;
        } while (sep == L':');

        int id = -1;
        // The second field is tried as a number first, then the fourth: "user:1000:r-x" and
        // "user:fred:r-x:1000" both give id 1000. If neither is a number the id stays unknown.
        if (!acl_isint(field[1], &id) && !(fields > 3 && acl_isint(field[3], &id)))
            id = -1;

        int type = default_type;
        std::wstring_view tagword = field[0];
        if (tagword.size() > 7 && tagword.substr(0, 7) == L"default") {
            type = ARCHIVE_ENTRY_ACL_TYPE_DEFAULT;
            tagword.remove_prefix(7);
        }

        int permset = 0;
        int tag;
        std::wstring_view name;
        if (acl_prefix_of(tagword, L"user") || acl_prefix_of(tagword, L"group")) {
            const bool user = acl_prefix_of(tagword, L"user");
            if (!acl_ismode(field[2], &permset))
                return ARCHIVE_WARN;
            // Either an id or a name makes this a named entry; "user::rwx" has neither and means
            // the owner. A numeric second field serves as both id and name.
            if (id != -1 || !field[1].empty()) {
                tag = user ? ARCHIVE_ENTRY_ACL_USER : ARCHIVE_ENTRY_ACL_GROUP;
                name = field[1];
            } else {
                tag = user ? ARCHIVE_ENTRY_ACL_USER_OBJ : ARCHIVE_ENTRY_ACL_GROUP_OBJ;
            }
        } else if (acl_prefix_of(tagword, L"other") || acl_prefix_of(tagword, L"mask")) {
            tag = acl_prefix_of(tagword, L"other") ? ARCHIVE_ENTRY_ACL_OTHER : ARCHIVE_ENTRY_ACL_MASK;
            // The mode may sit in the second field or, after an empty one, in the third. Any other
            // count of fields is refused.
            if (fields == 2 && acl_ismode(field[1], &permset)) {
                // other:rwx
            } else if (fields == 3 && field[1].empty() && acl_ismode(field[2], &permset)) {
                // other::rwx
            } else {
                return ARCHIVE_WARN;
            }
        } else {
            return ARCHIVE_WARN;
        }
        // Access entries for the owner, group and other end up in the mode here rather than in the
        // list. The name is a slice of the input, so its length goes with it.
        archive_entry_acl_add_entry_w_len(entry, type, permset, tag, id,
                                          name.empty() ? nullptr : name.data(), name.size());
    }
    return ARCHIVE_OK;
}

// ------------------------------------------------------------ extended attributes

void archive_entry_xattr_clear(archive_entry* entry)
{
    entry->xattr_head.clear();
    entry->xattr_cursor = 0;
}

void archive_entry_xattr_add_entry(archive_entry* entry, const char* name, const void* value, std::size_t size)
{
    try {
        xattr_entry xp;
        // Names are not compared with those already present, so adding the same name twice keeps
        // two attributes.
        xp.name = name ? name : "";
        if (value != nullptr && size > 0) {
            const auto* v = static_cast<const unsigned char*>(value);
            try {
                xp.value.assign(v, v + size);
            } catch (...) {
                // Keep the attribute, without the value that could not be copied.
                xp.value.clear();
            }
        }
        // The cursor does not move, so an attribute added during an iteration is not returned
        // until the next reset.
        entry->xattr_head.push_back(std::move(xp));
    } catch (...) {
        // An unallocatable record is skipped.
    }
}

int archive_entry_xattr_count(archive_entry* entry)
{
    return static_cast<int>(std::min<std::size_t>(entry->xattr_head.size(), INT_MAX));
}

int archive_entry_xattr_reset(archive_entry* entry)
{
    // Starts behind the last attribute and counts down: with three attributes the indexes returned
    // are 2, 1 and 0.
    entry->xattr_cursor = entry->xattr_head.size();
    return archive_entry_xattr_count(entry);
}

int archive_entry_xattr_next(archive_entry* entry, const char** name, const void** value, std::size_t* size)
{
    // The upper bound keeps the index inside the list. The pointers handed out belong to the entry
    // and last until its attributes change.
    if (entry->xattr_cursor > 0 && entry->xattr_cursor <= entry->xattr_head.size()) {
        const xattr_entry& xp = entry->xattr_head[--entry->xattr_cursor];
        *name = xp.name.c_str();
        *value = xp.value.empty() ? nullptr : xp.value.data();
        *size = xp.value.size();
        return ARCHIVE_OK;
    }
    *name = nullptr;
    *value = nullptr;
    *size = 0;
    // The end is reported as ARCHIVE_WARN on every call, unlike the ACL iteration, which first
    // returns ARCHIVE_EOF.
    return ARCHIVE_WARN;
}
