// The entry record: multi-form name strings, numeric fields, file status,
// mode text, clone and clear, file flags and the sparse map.
#include "archive_entry_private.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/sysmacros.h>

// ------------------------------------------------------------ multi-form strings

multi_form_string::multi_form_string(multi_form_string&& o) noexcept
    : mbs(o.mbs), utf8(o.utf8), wcs(std::move(o.wcs)), forms_set(o.forms_set)
{
    // The two byte strings were copied as plain structs, so both objects now refer to the same
    // buffers. Emptying the source leaves one owner; otherwise both destructors would free them.
    o.mbs = {};
    o.utf8 = {};
    o.forms_set = 0;
}

multi_form_string& multi_form_string::operator=(multi_form_string&& o) noexcept
{
    // Without this test a self-move would free the buffers and then go on using them.
    if (this != &o) {
        // The struct assignments below overwrite the only references to the old buffers, so those
        // have to be released first.
        __archive_string_free(&mbs);
        __archive_string_free(&utf8);
        mbs = o.mbs;
        utf8 = o.utf8;
        wcs = std::move(o.wcs);
        forms_set = o.forms_set;
        o.mbs = {};
        o.utf8 = {};
        o.forms_set = 0;
    }
    return *this;
}

// The wide string releases itself; the two byte strings are plain structs and need the explicit
// calls.
multi_form_string::~multi_form_string()
{
    __archive_string_free(&mbs);
    __archive_string_free(&utf8);
}

namespace orvane {

// Stores the wide text for the functions below. An allocation failure is caught here and handed to
// __archive_errx with the caller's message `what`, since most of those callers have no way to
// return an error.
static void aes_set_wcs(multi_form_string* aes, std::wstring_view w, const char* what)
{
    try {
        aes->wcs.assign(w);
    } catch (...) {
        __archive_errx(1, what);
    }
}

// Gives the storage back, unlike archive_entry_clear, which empties the strings but keeps their
// buffers. The swap with a temporary is what frees the wide buffer; clear() alone would keep its
// capacity.
void aes_clean(multi_form_string* aes)
{
    std::wstring().swap(aes->wcs);
    __archive_string_free(&aes->mbs);
    __archive_string_free(&aes->utf8);
    aes->forms_set = 0;
}

// A source with no form set gives a destination with no form set, so "no text" stays distinct from
// an empty text. Buffers of `dest` are reused, and a form missing in the source is emptied rather
// than left with its former text.
void aes_copy(multi_form_string* dest, const multi_form_string* src)
{
    // Only the forms that hold the text: the others may keep old text.
    dest->forms_set = src->forms_set;
    if (src->forms_set & FORM_MBS)
        __archive_string_copy(&dest->mbs, const_cast<archive_string*>(&src->mbs));
    else
        archive_string_empty(&dest->mbs);
    if (src->forms_set & FORM_UTF8)
        __archive_string_copy(&dest->utf8, const_cast<archive_string*>(&src->utf8));
    else
        archive_string_empty(&dest->utf8);
    if (src->forms_set & FORM_WCS)
        aes_set_wcs(dest, src->wcs, "No memory for aes_copy()");
    else
        dest->wcs.clear();
}

// Makes the multibyte text the only valid form. The wide and UTF-8 forms are not computed here but
// derived when a getter asks for them.
void aes_copy_mbs(multi_form_string* aes, const char* mbs)
{
    // Null means "no text" and only drops the flags; the old characters stay in the buffers. Code
    // that reads a form must therefore test forms_set first and never judge by the buffer
    // contents.
    if (mbs == nullptr) {
        aes->forms_set = 0;
        return;
    }
    archive_strcpy(&aes->mbs, mbs);
    archive_string_empty(&aes->utf8);
    aes->wcs.clear();
    aes->forms_set = FORM_MBS;
}

// The length is explicit, so `wcs` need not be null-terminated. As with the multibyte setter, the
// given form becomes the only valid one.
void aes_copy_wcs_len(multi_form_string* aes, const wchar_t* wcs, std::size_t len)
{
    if (wcs == nullptr) {
        aes->forms_set = 0;
        return;
    }
    aes->forms_set = FORM_WCS;
    archive_string_empty(&aes->mbs);
    archive_string_empty(&aes->utf8);
    aes_set_wcs(aes, std::wstring_view(wcs, len), "No memory for aes_copy_wcs()");
}

void aes_copy_wcs(multi_form_string* aes, const wchar_t* wcs)
{
    // wcslen must not be given a null pointer, so null goes on with length 0 and the callee turns
    // it into "no text".
    aes_copy_wcs_len(aes, wcs, wcs ? std::wcslen(wcs) : 0);
}

// Takes over a wide text returned by the UTF-8 decoder.
static bool aes_adopt_utf8_w(multi_form_string* aes)
{
    wchar_t* w = __archive_string_utf8_w(&aes->utf8);
    // On failure neither the wide text nor the flags change, so the UTF-8 form stays usable.
    if (w == nullptr)
        return false;
    // The decoder's buffer is released with free() when this goes out of scope, after its
    // characters have been copied into aes->wcs.
    std::unique_ptr<wchar_t, decltype(&std::free)> owned(w, &std::free);
    aes_set_wcs(aes, w, "No memory for aes_get_wcs()");
    aes->forms_set |= FORM_WCS;
    return true;
}

// Stores UTF-8 text and derives the other two forms at once, going from UTF-8 to wide and from
// wide to multibyte. Returns 1 when all three hold the text and 0 when a step fails; the forms
// reached by then stay valid. A name that decodes but does not fit the locale thus returns 0 with
// the UTF-8 and wide forms set, and aes_get_mbs then hands out the UTF-8 form.
int aes_update_utf8(multi_form_string* aes, const char* utf8)
{
    // Removing the text counts as success.
    if (utf8 == nullptr) {
        aes->forms_set = 0;
        return 1;
    }
    archive_strcpy(&aes->utf8, utf8);
    // The multibyte conversion below appends to this buffer, so the former name must be gone
    // before it runs.
    archive_string_empty(&aes->mbs);
    aes->wcs.clear();
    aes->forms_set = FORM_UTF8;
    if (!aes_adopt_utf8_w(aes))
        return 0;
    if (__archive_strappend_w_mbs(&aes->mbs, aes->wcs.c_str()) == nullptr)
        return 0;
    aes->forms_set |= FORM_MBS;
    return 1;
}

// The byte form `form` (kept in `text`), made from the wide form when it
// is missing; none when the wide text does not convert.
static const char* aes_get_bytes(multi_form_string* aes, int form, archive_string* text,
                                 archive_string* (*from_wcs)(archive_string*, const wchar_t*))
{
    // The wide form is the only source for a conversion. Success is recorded in forms_set, so the
    // work is done once; a failure is not recorded, and the next call tries again.
    if (!(aes->forms_set & form) && (aes->forms_set & FORM_WCS)) {
        // Start afresh: a failed earlier attempt may have left a partial text.
        archive_string_empty(text);
        if (from_wcs(text, aes->wcs.c_str()) != nullptr)
            aes->forms_set |= form;
    }
    // The result points into the entry's own buffer, so it must not be freed and does not outlast
    // a change of this text.
    if (aes->forms_set & form)
        return archive_string_c_str(text);
    return nullptr;
}

// Gives null when only the multibyte form is stored, because no wide form exists to convert from.
// ae_utf8 covers that case by asking for the wide form first.
const char* aes_get_utf8(multi_form_string* aes)
{
    return aes_get_bytes(aes, FORM_UTF8, &aes->utf8, __archive_strappend_w_utf8);
}

const char* aes_get_mbs(multi_form_string* aes)
{
    if (const char* mbs = aes_get_bytes(aes, FORM_MBS, &aes->mbs, __archive_strappend_w_mbs))
        return mbs;
    // A name the locale cannot represent is handed out in UTF-8.
    return aes_get_utf8(aes);
}

// Tries the wide form, then the multibyte form, then UTF-8. The first conversion that works is
// kept in aes->wcs and flagged, so later calls return at once.
const wchar_t* aes_get_wcs(multi_form_string* aes)
{
    if (aes->forms_set & FORM_WCS)
        return aes->wcs.c_str();
    if (aes->forms_set & FORM_MBS) {
        // A multibyte text of `len` bytes decodes to at most `len` wide characters, so len + 1
        // leaves room for the terminator. A two-byte character alone gets a buffer of 3, mbstowcs
        // returns 1, and the string is cut to 1.
        const std::size_t len = aes->mbs.length;
        std::wstring w;
        try {
            w.resize(len + 1);
        } catch (...) {
            __archive_errx(1, "No memory for aes_get_wcs()");
        }
        const std::size_t r = std::mbstowcs(w.data(), archive_string_c_str(&aes->mbs), len + 1);
        // The value -1 reports an invalid sequence and 0 an empty text. Both go on to the UTF-8
        // form, so an empty name stored only as multibyte text yields null here, not an empty wide
        // string.
        if (r != static_cast<std::size_t>(-1) && r != 0) {
            w.resize(r);
            aes->wcs = std::move(w);
            aes->forms_set |= FORM_WCS;
            return aes->wcs.c_str();
        }
    }
    if (aes->forms_set & FORM_UTF8) {
        if (aes_adopt_utf8_w(aes))
            return aes->wcs.c_str();
    }
    return nullptr;
}

} // namespace orvane

using namespace orvane;

// ------------------------------------------------------------ life cycle

archive_entry* archive_entry_new(void)
{
    // A failed allocation and an exception during construction both reach the caller as null.
    // Otherwise the caller owns the record and ends it with archive_entry_free.
    try {
        return make_nothrow<archive_entry>().release();
    } catch (...) {
        return nullptr;
    }
}

archive_entry* archive_entry_clear(archive_entry* entry)
{
    if (entry == nullptr)
        return nullptr;
    // Every field is reset in place; buffers, lists and the status record
    // keep their storage, so that a reader reusing one entry allocates
    // nothing per header. A field added to the record must be reset here.
#if defined(__x86_64__) && defined(__GLIBCXX__)
    static_assert(sizeof(archive_entry) == 1024, "reset the new field of archive_entry here");
#endif
    archive_entry& e = *entry;
    // The status buffer itself is kept; this makes archive_entry_stat fill it again from the reset
    // fields.
    e.stat_valid = 0;
    e.atime = e.ctime = e.mtime = e.birthtime = 0;
    e.atime_nsec = e.ctime_nsec = e.mtime_nsec = e.birthtime_nsec = 0;
    e.gid = e.ino = e.size = e.uid = 0;
    e.mode = e.nlink = 0;
    e.dev = e.rdev = {};
    // With the bits off, the _is_set functions return 0 and the link getters return null, whatever
    // the fields hold.
    e.set_flags = 0;
    // Emptied by hand instead of through aes_clean, which would release the buffers that are meant
    // to be reused.
    for (multi_form_string* text : {&e.fflags_text, &e.gname, &e.hardlink, &e.pathname, &e.symlink, &e.uname,
                                    &e.sourcepath}) {
        archive_string_empty(&text->mbs);
        archive_string_empty(&text->utf8);
        text->wcs.clear();
        text->forms_set = 0;
    }
    e.fflags_set = e.fflags_clear = 0;
    e.acl_head.clear();
    e.acl_cursor = 0;
    e.acl_state = 0;
    e.acl_index.clear();
    e.acl_text_cache.clear();
    e.xattr_head.clear();
    e.xattr_cursor = 0;
    e.sparse_head.clear();
    e.sparse_cursor = 0;
    std::memset(e.strmode_buffer, 0, sizeof e.strmode_buffer);
    return entry;
}

void archive_entry_free(archive_entry* entry)
{
    // The temporary owner destroys the record on return; a null `entry` is accepted and does
    // nothing.
    std::unique_ptr<archive_entry> owned(entry);
}

// The numbers, flags and names of `s` (all but its source path) into `d`,
// reusing the buffers `d` already has.
static void ae_copy_fields(archive_entry* d, const archive_entry* s)
{
    // Leaves stat_valid alone, so a caller whose destination may already have a filled status
    // record must reset it, as entry_copy_header_fields does.
    d->atime = s->atime;
    d->atime_nsec = s->atime_nsec;
    d->ctime = s->ctime;
    d->ctime_nsec = s->ctime_nsec;
    d->mtime = s->mtime;
    d->mtime_nsec = s->mtime_nsec;
    d->birthtime = s->birthtime;
    d->birthtime_nsec = s->birthtime_nsec;
    d->gid = s->gid;
    d->ino = s->ino;
    d->mode = s->mode;
    d->nlink = s->nlink;
    d->size = s->size;
    d->uid = s->uid;
    d->dev = s->dev;
    d->rdev = s->rdev;
    // The bits must travel with the values: they tell an unset time or size from a zero one and
    // decide whether a link target is visible.
    d->set_flags = s->set_flags;
    d->fflags_set = s->fflags_set;
    d->fflags_clear = s->fflags_clear;
    aes_copy(&d->fflags_text, &s->fflags_text);
    aes_copy(&d->gname, &s->gname);
    aes_copy(&d->hardlink, &s->hardlink);
    aes_copy(&d->pathname, &s->pathname);
    aes_copy(&d->symlink, &s->symlink);
    aes_copy(&d->uname, &s->uname);
}

// Makes an independent copy that the caller must free. Null comes back for a null entry and for an
// allocation that fails at any point.
archive_entry* archive_entry_clone(archive_entry* entry)
{
    if (entry == nullptr)
        return nullptr;
    try {
        // The smart pointer owns the half-built copy until release(), so an exception from one of
        // the list copies below destroys it before null is returned.
        auto copy = make_nothrow<archive_entry>();
        if (!copy)
            return nullptr;
        archive_entry* c = copy.get();
        ae_copy_fields(c, entry);
        // Copied separately because ae_copy_fields, which also serves header copies, leaves the
        // source path out.
        aes_copy(&c->sourcepath, &entry->sourcepath);

        c->acl_head.reserve(entry->acl_head.size());
        // Built in place and in the same order as the source; the name goes through aes_copy so
        // that the clone gets the same valid forms.
        for (const acl_entry& ap : entry->acl_head) {
            c->acl_head.emplace_back();
            acl_entry& n = c->acl_head.back();
            n.type = ap.type;
            n.tag = ap.tag;
            n.permset = ap.permset;
            n.id = ap.id;
            aes_copy(&n.name, &ap.name);
        }
        c->acl_index = entry->acl_index;

        // Each attribute is re-added, and adding puts it at the front, so
        // the clone lists them in the opposite order.
        c->xattr_head.assign(entry->xattr_head.rbegin(), entry->xattr_head.rend());
        // The regions keep their order. The read cursors of the source's lists are not carried
        // over, so a walk in progress there has no effect on the clone.
        c->sparse_head = entry->sparse_head;
        return copy.release();
    } catch (...) {
        return nullptr;
    }
}

// ------------------------------------------------------------ numeric fields

#define AE_TIME_FIELD(field, flag)                                                  \
    time_t archive_entry_##field(archive_entry* e) { return static_cast<time_t>(e->field); } \
    long archive_entry_##field##_nsec(archive_entry* e) { return e->field##_nsec; } \
    int archive_entry_##field##_is_set(archive_entry* e) { return (e->set_flags & flag) != 0; } \
    void archive_entry_set_##field(archive_entry* e, time_t t, long ns)             \
    {                                                                               \
        e->stat_valid = 0;                                                          \
        e->set_flags |= flag;                                                       \
        e->field = t;                                                               \
        e->field##_nsec = static_cast<std::uint32_t>(ns);                           \
    }                                                                               \
    void archive_entry_unset_##field(archive_entry* e)                              \
    {                                                                               \
        archive_entry_set_##field(e, 0, 0);                                         \
        e->set_flags &= ~flag;                                                      \
    }

// For each time, the setter turns on the flag, and the unset function calls the setter with zeros
// and only then turns the flag off; in the opposite order the setter would switch it on again. An
// unset time reads as 0, the same as the epoch, so callers that care must ask the _is_set
// function. Setting and unsetting both invalidate the status record.
AE_TIME_FIELD(atime, AE_SET_ATIME)
AE_TIME_FIELD(ctime, AE_SET_CTIME)
AE_TIME_FIELD(mtime, AE_SET_MTIME)
AE_TIME_FIELD(birthtime, AE_SET_BIRTHTIME)
#undef AE_TIME_FIELD

std::int64_t archive_entry_size(archive_entry* e) { return e->size; }
// Tells a size known to be 0 from one that was never given; archive_entry_size returns 0 for both.
int archive_entry_size_is_set(archive_entry* e) { return (e->set_flags & AE_SET_SIZE) != 0; }

void archive_entry_set_size(archive_entry* e, std::int64_t s)
{
    e->stat_valid = 0;
    e->size = s;
    e->set_flags |= AE_SET_SIZE;
}

void archive_entry_unset_size(archive_entry* e)
{
    // The setter turns the bit on, so the bit can only be cleared after this call.
    archive_entry_set_size(e, 0);
    e->set_flags &= ~AE_SET_SIZE;
}

mode_t archive_entry_mode(archive_entry* e) { return e->mode; }
// Yields the type bits in place, ready to compare with the AE_IF... constants, as
// archive_entry_strmode does.
mode_t archive_entry_filetype(archive_entry* e) { return AE_IFMT & e->mode; }

// Replaces type and permissions together; the next two setters each change one part and keep the
// other.
void archive_entry_set_mode(archive_entry* e, mode_t m)
{
    e->stat_valid = 0;
    e->mode = m;
}

void archive_entry_set_filetype(archive_entry* e, unsigned int type)
{
    e->stat_valid = 0;
    // The old type bits must go first, since or-ing two types together would give a third value. A
    // regular file with mode 0644 that is given AE_IFDIR becomes a directory with mode 0644.
    e->mode &= ~AE_IFMT;
    e->mode |= AE_IFMT & type;
}

void archive_entry_set_perm(archive_entry* e, mode_t p)
{
    e->stat_valid = 0;
    // Keeps the type and drops all other bits. Type bits in `p` are masked off below, so a full
    // st_mode value can be passed without changing the type. The set-user-ID, set-group-ID and
    // sticky bits count as permissions here.
    e->mode &= AE_IFMT;
    e->mode |= ~AE_IFMT & p;
}

std::int64_t archive_entry_uid(archive_entry* e) { return e->uid; }
std::int64_t archive_entry_gid(archive_entry* e) { return e->gid; }

void archive_entry_set_uid(archive_entry* e, uid_t u)
{
    e->stat_valid = 0;
    // uid_t is unsigned on Linux, so a large id such as 4294967294 stays positive in the 64-bit
    // field.
    e->uid = static_cast<std::int64_t>(u);
}

void archive_entry_set_gid(archive_entry* e, gid_t g)
{
    e->stat_valid = 0;
    e->gid = static_cast<std::int64_t>(g);
}

ino_t archive_entry_ino(archive_entry* e) { return static_cast<ino_t>(e->ino); }
std::int64_t archive_entry_ino64(archive_entry* e) { return e->ino; }

void archive_entry_set_ino(archive_entry* e, unsigned long ino)
{
    e->stat_valid = 0;
    // A number above the signed 64-bit maximum is stored as a negative value; the cast back to
    // ino_t in archive_entry_ino restores it where ino_t is 64 bits wide.
    e->ino = static_cast<std::int64_t>(ino);
}

void archive_entry_set_ino64(archive_entry* e, std::int64_t ino)
{
    e->stat_valid = 0;
    e->ino = ino;
}

unsigned int archive_entry_nlink(archive_entry* e) { return e->nlink; }

void archive_entry_set_nlink(archive_entry* e, unsigned int n)
{
    e->stat_valid = 0;
    e->nlink = n;
}

// The device and the represented device: a number given whole is split
// by the platform, two parts given apart are joined by it.
static dev_t ae_device(const entry_device& d)
{
    // broken_down tells which members count: the two parts when it is on, `whole` when it is off.
    // The members not selected may hold old values.
    if (d.broken_down)
        return makedev(d.major_part, d.minor_part);
    return d.whole;
}

static dev_t ae_device_major(const entry_device& d)
{
    // Parts that were given apart are returned as they were given, without a trip through makedev
    // and major().
    return d.broken_down ? d.major_part : major(d.whole);
}

static dev_t ae_device_minor(const entry_device& d)
{
    return d.broken_down ? d.minor_part : minor(d.whole);
}

static void ae_set_device(archive_entry* e, entry_device& d, dev_t whole)
{
    e->stat_valid = 0;
    // From now on the parts are ignored, though they keep their values.
    d.broken_down = 0;
    d.whole = whole;
}

// One part given apart from the other: the number is broken down from now on.
static void ae_set_device_part(archive_entry* e, entry_device& d, std::uint64_t& part, dev_t value)
{
    // `part` has to be a member of `d`. The other part is not split out of an earlier `whole`; it
    // keeps its own last value, so a device given in parts needs both setters. Their order does
    // not matter.
    e->stat_valid = 0;
    d.broken_down = 1;
    part = value;
}

#define AE_DEVICE_FIELD(f)                                                                  \
    dev_t archive_entry_##f(archive_entry* e) { return ae_device(e->f); }                     \
    dev_t archive_entry_##f##major(archive_entry* e) { return ae_device_major(e->f); }        \
    dev_t archive_entry_##f##minor(archive_entry* e) { return ae_device_minor(e->f); }        \
    void archive_entry_set_##f(archive_entry* e, dev_t d) { ae_set_device(e, e->f, d); }      \
    void archive_entry_set_##f##major(archive_entry* e, dev_t m) { ae_set_device_part(e, e->f, e->f.major_part, m); } \
    void archive_entry_set_##f##minor(archive_entry* e, dev_t m) { ae_set_device_part(e, e->f, e->f.minor_part, m); }

// Setting devmajor to 8 and then devminor to 1 makes archive_entry_dev return makedev(8, 1).
// Setting dev whole afterwards switches back, and the major and minor getters then split that
// number.
AE_DEVICE_FIELD(dev)
AE_DEVICE_FIELD(rdev)
#undef AE_DEVICE_FIELD

// ------------------------------------------------------------ name fields

#define AE_NAME_FIELD(field)                                                              \
    const char* archive_entry_##field(archive_entry* e) { return aes_get_mbs(&e->field); } \
    const wchar_t* archive_entry_##field##_w(archive_entry* e) { return aes_get_wcs(&e->field); } \
    void archive_entry_set_##field(archive_entry* e, const char* t) { aes_copy_mbs(&e->field, t); } \
    void archive_entry_copy_##field(archive_entry* e, const char* t) { aes_copy_mbs(&e->field, t); } \
    void archive_entry_copy_##field##_w(archive_entry* e, const wchar_t* t) { aes_copy_wcs(&e->field, t); } \
    int archive_entry_update_##field##_utf8(archive_entry* e, const char* t) { return aes_update_utf8(&e->field, t); }

AE_NAME_FIELD(pathname)
AE_NAME_FIELD(gname)
AE_NAME_FIELD(uname)
#undef AE_NAME_FIELD

// The link targets are valid only while their set bit is on.
#define AE_LINK_FIELD(field, flag)                                                         \
    const char* archive_entry_##field(archive_entry* e)                                   \
    {                                                                                     \
        return (e->set_flags & flag) ? aes_get_mbs(&e->field) : nullptr;                  \
    }                                                                                     \
    const wchar_t* archive_entry_##field##_w(archive_entry* e)                            \
    {                                                                                     \
        return (e->set_flags & flag) ? aes_get_wcs(&e->field) : nullptr;                  \
    }                                                                                     \
    static void ae_mark_##field(archive_entry* e, bool given)                             \
    {                                                                                     \
        if (given)                                                                        \
            e->set_flags |= flag;                                                         \
        else                                                                              \
            e->set_flags &= ~flag;                                                        \
    }                                                                                     \
    void archive_entry_set_##field(archive_entry* e, const char* t)                       \
    {                                                                                     \
        aes_copy_mbs(&e->field, t);                                                       \
        ae_mark_##field(e, t != nullptr);                                                 \
    }                                                                                     \
    void archive_entry_copy_##field(archive_entry* e, const char* t)                      \
    {                                                                                     \
        archive_entry_set_##field(e, t);                                                  \
    }                                                                                     \
    void archive_entry_copy_##field##_w(archive_entry* e, const wchar_t* t)               \
    {                                                                                     \
        aes_copy_wcs(&e->field, t);                                                       \
        ae_mark_##field(e, t != nullptr);                                                 \
    }                                                                                     \
    int archive_entry_update_##field##_utf8(archive_entry* e, const char* t)              \
    {                                                                                     \
        ae_mark_##field(e, t != nullptr);                                                 \
        return aes_update_utf8(&e->field, t);                                             \
    }

AE_LINK_FIELD(hardlink, AE_SET_HARDLINK)
AE_LINK_FIELD(symlink, AE_SET_SYMLINK)
#undef AE_LINK_FIELD

// The "link" setters replace whichever target is active, without changing
// which one that is.
static multi_form_string* ae_active_link(archive_entry* e)
{
    // The symlink wins when both bits are on, and the hardlink is the default when neither is. In
    // that last case the text is stored, but archive_entry_hardlink still returns null because its
    // bit is off.
    return (e->set_flags & AE_SET_SYMLINK) ? &e->symlink : &e->hardlink;
}

// A null text drops the target's text but leaves its set bit as it was, unlike the setters for one
// kind of link, which clear the bit.
void archive_entry_set_link(archive_entry* e, const char* t) { aes_copy_mbs(ae_active_link(e), t); }
void archive_entry_copy_link(archive_entry* e, const char* t) { aes_copy_mbs(ae_active_link(e), t); }
void archive_entry_copy_link_w(archive_entry* e, const wchar_t* t) { aes_copy_wcs(ae_active_link(e), t); }
int archive_entry_update_link_utf8(archive_entry* e, const char* t) { return aes_update_utf8(ae_active_link(e), t); }

// The source path belongs to the entry alone: archive_entry_clone copies it, while
// entry_copy_header_fields keeps the one the destination has.
void archive_entry_copy_sourcepath(archive_entry* e, const char* t) { aes_copy_mbs(&e->sourcepath, t); }
const char* archive_entry_sourcepath(archive_entry* e) { return aes_get_mbs(&e->sourcepath); }

namespace orvane {

// A UTF-8 form can be derived through the wide form when only the
// multibyte form is stored.
static const char* ae_utf8(multi_form_string* aes)
{
    // The returned pointer is not needed: when the conversion works, the wide form is flagged in
    // forms_set and aes_get_utf8 picks it up. When it fails, aes_get_utf8 finds no usable form and
    // returns null.
    if (!(aes->forms_set & (FORM_UTF8 | FORM_WCS)))
        aes_get_wcs(aes);
    return aes_get_utf8(aes);
}

const char* entry_pathname_utf8(archive_entry* e) { return ae_utf8(&e->pathname); }
const char* entry_uname_utf8(archive_entry* e) { return ae_utf8(&e->uname); }
const char* entry_gname_utf8(archive_entry* e) { return ae_utf8(&e->gname); }

const char* entry_hardlink_utf8(archive_entry* e)
{
    // Same rule as the public getters: text left in the field is not reported while the set bit is
    // off.
    return (e->set_flags & AE_SET_HARDLINK) ? ae_utf8(&e->hardlink) : nullptr;
}

const char* entry_symlink_utf8(archive_entry* e)
{
    return (e->set_flags & AE_SET_SYMLINK) ? ae_utf8(&e->symlink) : nullptr;
}

} // namespace orvane

// ------------------------------------------------------------ file status

const struct stat* archive_entry_stat(archive_entry* e)
{
    // The record is allocated on first use and then kept with the entry. The caller gets a pointer
    // it does not own, and a later call after a change rewrites the contents at that same address.
    if (!e->stat_cache) {
        e->stat_cache = make_nothrow<struct stat>();
        if (!e->stat_cache)
            return nullptr;
        // The new record is still blank, so a leftover valid mark must not let it be returned as
        // filled.
        e->stat_valid = 0;
    }
    // Depends on the setters of the fields copied below resetting stat_valid. A new setter for one
    // of them must do the same, or callers would see old values here.
    if (e->stat_valid)
        return e->stat_cache.get();

    // Zeroed first, so that members with no counterpart in the entry, such as st_blocks, read as 0
    // and not as leftovers. The birth time has no place in this structure and is left out.
    struct stat* st = e->stat_cache.get();
    *st = {};
    // Goes through the getter because the device may be stored as two parts that have to be
    // joined.
    st->st_dev = archive_entry_dev(e);
    st->st_ino = static_cast<ino_t>(e->ino);
    st->st_mode = e->mode;
    st->st_nlink = e->nlink;
    st->st_uid = static_cast<uid_t>(e->uid);
    st->st_gid = static_cast<gid_t>(e->gid);
    st->st_rdev = archive_entry_rdev(e);
    st->st_size = e->size;
    st->st_atim.tv_sec = static_cast<time_t>(e->atime);
    st->st_atim.tv_nsec = e->atime_nsec;
    st->st_mtim.tv_sec = static_cast<time_t>(e->mtime);
    st->st_mtim.tv_nsec = e->mtime_nsec;
    st->st_ctim.tv_sec = static_cast<time_t>(e->ctime);
    st->st_ctim.tv_nsec = e->ctime_nsec;
    e->stat_valid = 1;
    return st;
}

// Uses the setters so that the set bits for the three times and the size come on and the cached
// status record is invalidated. Birth time, names, link targets and lists are not touched; an
// entry that is reused should be cleared first if they must not survive.
void archive_entry_copy_stat(archive_entry* e, const struct stat* st)
{
    archive_entry_set_atime(e, st->st_atim.tv_sec, st->st_atim.tv_nsec);
    archive_entry_set_ctime(e, st->st_ctim.tv_sec, st->st_ctim.tv_nsec);
    archive_entry_set_mtime(e, st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
    archive_entry_set_dev(e, st->st_dev);
    archive_entry_set_gid(e, st->st_gid);
    archive_entry_set_uid(e, st->st_uid);
    archive_entry_set_ino64(e, static_cast<std::int64_t>(st->st_ino));
    archive_entry_set_nlink(e, static_cast<unsigned int>(st->st_nlink));
    archive_entry_set_rdev(e, st->st_rdev);
    archive_entry_set_size(e, st->st_size);
    archive_entry_set_mode(e, st->st_mode);
}

// ------------------------------------------------------------ mode text

const char* archive_entry_strmode(archive_entry* e)
{
    // In the order of the text, owner to others and read, write, execute within each, so that
    // entry i belongs to character i + 1.
    static constexpr unsigned int permbits[] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    char* bp = e->strmode_buffer;
    // Starts with every permission shown and takes away below. The 12 bytes are the type
    // character, nine permissions, one place for the ACL mark and the terminator. The buffer is
    // part of the entry, so the next call overwrites the text.
    std::memcpy(bp, "?rwxrwxrwx ", 12);

    switch (archive_entry_filetype(e)) {
    case AE_IFIFO: bp[0] = 'p'; break;
    case AE_IFCHR: bp[0] = 'c'; break;
    case AE_IFDIR: bp[0] = 'd'; break;
    case AE_IFBLK: bp[0] = 'b'; break;
    case AE_IFREG: bp[0] = '-'; break;
    case AE_IFLNK: bp[0] = 'l'; break;
    case AE_IFSOCK: bp[0] = 's'; break;
    default:
        // The hard link letter appears only when the mode has no known type; a hard link entry
        // that also carries a regular file type shows '-'. With neither, the '?' stays.
        if (archive_entry_hardlink(e) != nullptr)
            bp[0] = 'h';
        break;
    }

    const mode_t mode = archive_entry_mode(e);
    // Mode 0644 leaves "rw-r--r--".
    for (int i = 0; i < 9; i++)
        if (!(mode & permbits[i]))
            bp[i + 1] = '-';

    // Has to follow the loop, because these letters replace the execute characters it settled.
    // Lower case means the execute bit is on too: 04755 gives "rwsr-xr-x" and 04644 gives
    // "rwSr--r--".
    if (mode & S_ISUID)
        bp[3] = (mode & 0100) ? 's' : 'S';
    if (mode & S_ISGID)
        bp[6] = (mode & 010) ? 's' : 'S';
    if (mode & S_ISVTX)
        bp[9] = (mode & 01) ? 't' : 'T';
    // One or more access ACL entries turn the trailing space into '+'; the text is 11 characters
    // long either way.
    if (archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) != 0)
        bp[10] = '+';
    return bp;
}

// ------------------------------------------------------------ file flags

namespace {

// One known file flag: its name with the "no" prefix and the bits that the
// plain name (without "no") sets and clears.
struct fflag_name {
    // Must begin with "no": the code reaches the plain name by skipping two characters.
    const char* name;
    // The same name in wide characters, used when a wide text is parsed.
    const wchar_t* wname;
    unsigned long set;
    unsigned long clear;
};

// This platform restores no file flags, so it knows no names.
constexpr std::array<fflag_name, 0> fileflags{};

bool ae_fflag_sep(wchar_t c) { return c == L'\t' || c == L' ' || c == L','; }

// Turns a flag text into bits; returns the first token that names no flag.
template <class Char>
const Char* ae_strtofflags(const Char* s, unsigned long* setp, unsigned long* clrp)
{
    // Both masks are gathered in locals and written once at the end. An unknown token does not
    // stop the parse, so known flags after it still count.
    unsigned long set = 0, clear = 0;
    const Char* failed = nullptr;
    const Char* p = s;
    while (*p != 0) {
        // Skips runs of separators, so leading, doubled and trailing ones produce no empty tokens.
        while (*p != 0 && ae_fflag_sep(static_cast<wchar_t>(*p)))
            p++;
        if (*p == 0)
            break;
        const Char* start = p;
        while (*p != 0 && !ae_fflag_sep(static_cast<wchar_t>(*p)))
            p++;
        const std::size_t len = static_cast<std::size_t>(p - start);
        bool found = false;
        // With an empty table this loop finds nothing: the masks come out 0 and the result is the
        // first token, or null for a text made only of separators.
        for (const fflag_name& f : fileflags) {
            std::basic_string_view<Char> full;
            if constexpr (sizeof(Char) == 1)
                full = f.name;
            else
                full = f.wname;
            const std::basic_string_view<Char> tok(start, len);
            // The full name carries "no", so it does the reverse of the plain name and the masks
            // are swapped. For a record "nofoo" with set 4 and clear 0, "nofoo" clears 4 and "foo"
            // sets 4.
            if (tok == full) {
                set |= f.clear;
                clear |= f.set;
                found = true;
                break;
            }
            if (full.size() > 2 && tok == full.substr(2)) {
                set |= f.set;
                clear |= f.clear;
                found = true;
                break;
            }
        }
        // Keeps the first unknown token. The pointer leads into the input itself, so the string
        // seen there runs on to the end of the text, not just to the end of the token.
        if (!found && failed == nullptr)
            failed = start;
    }
    *setp = set;
    *clrp = clear;
    return failed;
}

// Builds the text for the bits; empty when no flag name applies.
std::string ae_fflagstostr(unsigned long bitset, unsigned long bitclear)
{
    std::string out;
    for (const fflag_name& f : fileflags) {
        const char* name;
        // The reverse of the parser: bits in the sense of the plain name give the name without
        // "no", bits in the opposite sense give the full name. A record with neither is passed
        // over.
        if ((bitset & f.set) || (bitclear & f.clear))
            name = f.name + 2;
        else if ((bitset & f.clear) || (bitclear & f.set))
            name = f.name;
        else
            continue;
        // Handled bits are taken out, so a later record for the same bits adds no second name; the
        // earlier one in the table wins.
        bitset &= ~(f.set | f.clear);
        bitclear &= ~(f.set | f.clear);
        if (!out.empty())
            out += ',';
        out += name;
    }
    return out;
}

} // namespace

void archive_entry_fflags(archive_entry* e, unsigned long* set, unsigned long* clear)
{
    *set = e->fflags_set;
    *clear = e->fflags_clear;
}

void archive_entry_set_fflags(archive_entry* e, unsigned long set, unsigned long clear)
{
    // A stored text takes precedence in archive_entry_fflags_text, so it has to go here or it
    // would keep describing the former bits.
    aes_clean(&e->fflags_text);
    e->fflags_set = set;
    e->fflags_clear = clear;
}

// Keeps the text in the form `copy` stores and takes the flags it names;
// the first word it does not know, none when it knows them all.
template <class Char>
static const Char* ae_copy_fflags_text(archive_entry* e, const Char* text,
                                       void (*copy)(multi_form_string*, const Char*))
{
    // Stored before parsing and kept in full, so words that name no known flag still come back
    // from archive_entry_fflags_text even though the masks leave them out.
    copy(&e->fflags_text, text);
    if (text == nullptr) {
        e->fflags_set = e->fflags_clear = 0;
        return nullptr;
    }
    // A non-null result points into the caller's `text`, not into the entry's copy, and is valid
    // only as long as that text is.
    return ae_strtofflags(text, &e->fflags_set, &e->fflags_clear);
}

const char* archive_entry_copy_fflags_text(archive_entry* e, const char* text)
{
    return ae_copy_fflags_text(e, text, aes_copy_mbs);
}

const wchar_t* archive_entry_copy_fflags_text_w(archive_entry* e, const wchar_t* text)
{
    return ae_copy_fflags_text(e, text, aes_copy_wcs);
}

const char* archive_entry_fflags_text(archive_entry* e)
{
    // Text that was given, or built by an earlier call, is returned before the bits are looked at.
    if (const char* f = aes_get_mbs(&e->fflags_text))
        return f;
    if (e->fflags_set == 0 && e->fflags_clear == 0)
        return nullptr;
    std::string text;
    try {
        text = ae_fflagstostr(e->fflags_set, e->fflags_clear);
    } catch (...) {
        return nullptr;
    }
    // Bits that no record names produce no text; with the table empty this holds for whatever bits
    // are set.
    if (text.empty())
        return nullptr;
    // Stored in the entry so that the returned pointer outlives the local string and later calls
    // skip the work. Setting new bits discards it again.
    aes_copy_mbs(&e->fflags_text, text.c_str());
    return aes_get_mbs(&e->fflags_text);
}

// ------------------------------------------------------------ header copies

namespace orvane {

void entry_copy_header_fields(archive_entry* d, archive_entry* s)
{
    // The numbers are about to change without going through the setters, so the cached status
    // record has to be invalidated here.
    d->stat_valid = 0;
    ae_copy_fields(d, s);
    // The lists of `d` are emptied, not filled from `s`: the result has the source's header fields
    // but no ACL entries, attributes or sparse regions. The cursors go back to 0 with them, so
    // that none points past an emptied list.
    d->acl_head.clear();
    d->acl_cursor = 0;
    d->acl_state = 0;
    d->acl_index.clear();
    d->acl_text_cache.clear();
    d->xattr_head.clear();
    d->xattr_cursor = 0;
    d->sparse_head.clear();
    d->sparse_cursor = 0;
}

} // namespace orvane

// ------------------------------------------------------------ sparse map

void archive_entry_sparse_clear(archive_entry* e)
{
    e->sparse_head.clear();
    e->sparse_cursor = 0;
}

// Regions with a negative offset or length, or that end past the largest
// offset, describe no file and are dropped.
void archive_entry_sparse_add_entry(archive_entry* e, std::int64_t offset, std::int64_t length)
{
    // The sign tests must come first: with `length` known to be at least 0, the subtraction cannot
    // overflow, whereas adding offset and length could. An offset of INT64_MAX - 10 is accepted
    // with length 10, which ends exactly at the limit, and dropped with length 20.
    if (offset < 0 || length < 0 || offset > INT64_MAX - length)
        return;
    try {
        // Regions are kept in the order they were added; they are neither sorted nor merged, and a
        // length of 0 is accepted.
        e->sparse_head.push_back({offset, length});
    } catch (...) {
        // Like the other optional lists, an unallocatable record is skipped.
    }
}

int archive_entry_sparse_count(archive_entry* e)
{
    // The count is capped at INT_MAX, since a larger size would not fit the return type.
    return static_cast<int>(std::min<std::size_t>(e->sparse_head.size(), INT_MAX));
}

// Starts a walk over the regions: rewinds the cursor and returns how many there are, after which
// archive_entry_sparse_next is called for each.
int archive_entry_sparse_reset(archive_entry* e)
{
    e->sparse_cursor = 0;
    return archive_entry_sparse_count(e);
}

int archive_entry_sparse_next(archive_entry* e, std::int64_t* offset, std::int64_t* length)
{
    // Each call hands out one region and moves the cursor on. At the end it returns ARCHIVE_WARN
    // with both outputs 0 and goes on doing so until the cursor is reset or another region is
    // added. Since a stored region may itself be 0, 0, callers must test the return value, not the
    // outputs.
    if (e->sparse_cursor < e->sparse_head.size()) {
        const sparse_block& b = e->sparse_head[e->sparse_cursor++];
        *offset = b.offset;
        *length = b.length;
        return ARCHIVE_OK;
    }
    *offset = 0;
    *length = 0;
    return ARCHIVE_WARN;
}
