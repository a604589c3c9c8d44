// The mtree format writer: a text line per entry with its attributes and the checksums of its data.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "archive_error.h"
#include "archive_owning.h"
#include "archive_private.h"

namespace {

// Turns each archive entry into one line of mtree text, held in a buffer that goes to the
// compressor in large pieces. The header operation keeps a copy of the entry, writes any lines
// that must precede it and then its name; the data operation only feeds the checksums; finishing
// the entry adds the keywords and sums and ends the line. A line therefore stays open between
// header and finish, and the three must run in that order. The writer state also remembers which
// values the last /set lines put in force, so that later lines can leave them out.
constexpr int F_CKSUM = 0x00000001;
constexpr int F_DEV = 0x00000002;
constexpr int F_FLAGS = 0x00000008;
constexpr int F_GID = 0x00000010;
constexpr int F_GNAME = 0x00000020;
constexpr int F_MD5 = 0x00000100;
constexpr int F_MODE = 0x00000200;
constexpr int F_NLINK = 0x00000400;
constexpr int F_RMD160 = 0x00002000;
constexpr int F_SHA1 = 0x00004000;
constexpr int F_SIZE = 0x00008000;
constexpr int F_SLINK = 0x00010000;
constexpr int F_TIME = 0x00040000;
constexpr int F_TYPE = 0x00080000;
constexpr int F_UID = 0x00100000;
constexpr int F_UNAME = 0x00200000;
constexpr int F_SHA256 = 0x00800000;
constexpr int F_SHA384 = 0x01000000;
constexpr int F_SHA512 = 0x02000000;
constexpr int F_ALL = F_CKSUM | F_DEV | F_FLAGS | F_GID | F_GNAME | F_MD5 | F_MODE | F_NLINK | F_RMD160 |
                      F_SHA1 | F_SIZE | F_SLINK | F_TIME | F_TYPE | F_UID | F_UNAME | F_SHA256 | F_SHA384 |
                      F_SHA512;
// The default has no checksums: those keywords must be asked for, as each one costs a pass over
// the file data.
constexpr int F_DEFAULT = 0x3D863A;
static_assert(F_DEFAULT == (F_DEV | F_FLAGS | F_GID | F_GNAME | F_MODE | F_NLINK | F_SIZE | F_SLINK | F_TIME |
                            F_TYPE | F_UID | F_UNAME));

// Keywords that a /set line can carry.
constexpr int SET_KEYS = F_FLAGS | F_GID | F_GNAME | F_NLINK | F_MODE | F_TYPE | F_UID | F_UNAME;

// Tested only after a whole entry is finished, so the buffer can grow past this size before it is
// written.
constexpr std::size_t mtree_flush_size = 32768;
constexpr std::size_t indent_column = 16;
// Counts the keyword text alone. With the 16 columns before it and the space and backslash after
// it, a full line comes to 80 characters.
constexpr std::size_t indent_width = 62;

struct keyword_option {
    std::string_view name;
    int bit;
};

// Several names may share one bit, so "md5" and "md5digest" switch the same checksum. The line
// always carries the word from digest_kinds, whichever name was used here.
constexpr keyword_option keyword_options[] = {
    {"all", F_ALL},
    {"cksum", F_CKSUM},
    {"device", F_DEV},
    {"flags", F_FLAGS},
    {"gid", F_GID},
    {"gname", F_GNAME},
    {"link", F_SLINK},
    {"md5", F_MD5},
    {"md5digest", F_MD5},
    {"mode", F_MODE},
    {"nlink", F_NLINK},
    {"ripemd160digest", F_RMD160},
    {"rmd160", F_RMD160},
    {"rmd160digest", F_RMD160},
    {"sha1", F_SHA1},
    {"sha1digest", F_SHA1},
    {"sha256", F_SHA256},
    {"sha256digest", F_SHA256},
    {"sha384", F_SHA384},
    {"sha384digest", F_SHA384},
    {"sha512", F_SHA512},
    {"sha512digest", F_SHA512},
    {"size", F_SIZE},
    {"time", F_TIME},
    {"type", F_TYPE},
    {"uid", F_UID},
    {"uname", F_UNAME},
};

// In the order the digests appear on a line.
struct digest_kind {
    int bit;
    const char* keyword;
    const EVP_MD* (*md)();
};

// The index into this table is also the index into the state's digests array, which ties each
// context to its algorithm.
const digest_kind digest_kinds[] = {
    {F_MD5, "md5digest", EVP_md5},          {F_RMD160, "rmd160digest", EVP_ripemd160},
    {F_SHA1, "sha1digest", EVP_sha1},       {F_SHA256, "sha256digest", EVP_sha256},
    {F_SHA384, "sha384digest", EVP_sha384}, {F_SHA512, "sha512digest", EVP_sha512},
};
constexpr std::size_t digest_count = std::size(digest_kinds);

struct md_ctx_free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;

// The table of the POSIX cksum CRC: polynomial 0x04C11DB7, most
// significant bit first.
constexpr std::array<std::uint32_t, 256> crctab = [] {
    // Entry i is the effect of shifting the byte i through the register bit by bit. For i = 1 the
    // bit reaches the top after seven shifts and falls out on the eighth, which leaves the
    // polynomial itself, 0x04C11DB7.
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80000000U) ? (c << 1) ^ 0x04C11DB7U : c << 1;
        t[i] = c;
    }
    return t;
}();

struct mtree_writer_state {
    // A clone owned by the writer from header to finish; null means that no entry is open.
    orvane::entry_ptr entry;
    bool first = true;
    std::string buf;   // output not yet handed to the compressor
    std::string ebuf;  // the current line, when it is to be indented
    // Data of the open entry still to be accepted; never below 0, which the unsigned comparison in
    // the data operation relies on.
    std::int64_t entry_bytes_remaining = 0;
    int keys = F_DEFAULT;
    // The checksums running for the open entry: a subset of keys, without digests that failed to
    // start, and 0 for entries that get none.
    int compute_sum = 0;
    std::uint32_t crc = 0;
    std::uint64_t crc_len = 0;
    // Each context is created when first needed and then started afresh for each later file.
    std::array<md_ctx_ptr, digest_count> digests;
    bool dironly = false;
    bool indent = false;
    // Turned on by the "use-set" option. With dironly it goes off again after the first /set, so
    // that output has one such group at most.
    bool output_global_set = false;
    // A name without a slash is read relative to a current directory that
    // earlier lines moved into: a relative directory (and, for other
    // readers, the directory of a full path). That many ".." lines go
    // before the next such name, so that it reads back where it was.
    std::size_t leave_dirs = 0;
    // What a reader holds as defaults at this point of the output. A value here counts only while
    // its bit is in this struct's own keys; after an /unset the old value stays behind with its
    // bit cleared.
    struct {
        bool processed = false;
        int keys = 0;
        mode_t type = 0;
        std::int64_t uid = 0;
        std::int64_t gid = 0;
        mode_t mode = 0;
        unsigned long fflags_set = 0;
        unsigned long fflags_clear = 0;
        std::string uname;
        std::string gname;
        std::string dir;
    } set;
};

mtree_writer_state* mtree_writer(archive_write* a)
{
    return static_cast<mtree_writer_state*>(a->format_slot.state);
}

bool mtree_safe_char(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // The printable characters refused here are '#', '=', the backslash and the space, which have
    // a meaning in mtree text. Bytes outside printable ASCII are refused too.
    return c == 0x21 || c == 0x22 || (c >= 0x24 && c <= 0x2F) || (c >= 0x3A && c <= 0x3C) ||
           (c >= 0x3E && c <= 0x40) || c == 0x5B || (c >= 0x5D && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

void mtree_quote(std::string& out, const char* text)
{
    if (text == nullptr)
        return;
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (mtree_safe_char(c)) {
            out += static_cast<char>(c);
        } else {
            // Three octal digits, enough for any byte: a space (0x20) becomes \040 and 0xFF
            // becomes \377. Since spaces never survive, mtree_indent can split a finished line at
            // them.
            out += '\\';
            out += static_cast<char>('0' + ((c >> 6) & 3));
            out += static_cast<char>('0' + ((c >> 3) & 7));
            out += static_cast<char>('0' + (c & 7));
        }
    }
}

template <class... Args>
void mtree_printf(std::string& out, const char* fmt, Args... args)
{
    char b[96];
    // snprintf returns the length it wanted, not what it stored, so the count is capped at 95
    // characters. That is ample for the numeric keywords; text of any length goes through
    // mtree_quote instead.
    const int n = std::snprintf(b, sizeof b, fmt, args...);
    if (n > 0)
        out.append(b, std::min(static_cast<std::size_t>(n), sizeof b - 1));
}

bool mtree_has_text(const char* s) { return s != nullptr && *s != '\0'; }

bool mtree_is_relative(const char* path)
{
    // "a" is relative, while "./a", "a/b" and "." are not: a slash makes it a full path, and "."
    // names the top itself.
    return mtree_has_text(path) && std::strchr(path, '/') == nullptr && std::strcmp(path, ".") != 0;
}

// The depth of the directory a line leaves readers in: the entry itself
// for a directory, else its parent; "." and empty components count nothing.
std::size_t mtree_depth_after(const char* path, bool is_dir)
{
    std::string_view p = path != nullptr ? path : "";
    // The last component of a file is dropped first: the file "./a/b" leaves depth 1, the
    // directory "./a/b" depth 2, and a plain file "b" depth 0.
    if (!is_dir) {
        const std::size_t slash = p.rfind('/');
        p = slash == std::string_view::npos ? std::string_view{} : p.substr(0, slash);
    }
    std::size_t depth = 0;
    while (!p.empty()) {
        const std::size_t slash = p.find('/');
        const std::string_view part = p.substr(0, slash);
        if (!part.empty() && part != ".")
            ++depth;
        p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
    }
    return depth;
}

std::string_view mtree_dirname(const char* path)
{
    const std::string_view p = path != nullptr ? path : "";
    const std::size_t slash = p.rfind('/');
    // A name without a slash and one directly under "/" both give the empty string.
    return slash == std::string_view::npos ? std::string_view{} : p.substr(0, slash);
}

// Lays the words of one line out in columns: the name, then the keywords
// from column 16, continued with a backslash before a line grows too wide.
void mtree_indent(std::string& out, std::string_view line)
{
    static const std::string_view brk = " \\\n                ";
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        const std::size_t sp = line.find(' ', i);
        const std::size_t end = sp == std::string_view::npos ? line.size() : sp;
        // Empty pieces between neighbouring spaces are dropped, so no empty word is laid out.
        if (end > i)
            words.push_back(line.substr(i, end - i));
        i = end + 1;
    }
    if (words.empty()) {
        out += '\n';
        return;
    }
    out += words[0];
    if (words.size() > 1) {
        // A name of 16 characters or more leaves no room before the keyword column, so the
        // keywords start on a continuation line. A name of 5 is followed by 11 spaces.
        if (words[0].size() >= indent_column)
            out += brk;
        else
            out.append(indent_column - words[0].size(), ' ');
    }
    std::size_t width = 0;  // of the text since the last break
    for (std::size_t w = 1; w < words.size(); ++w) {
        // The 1 is for the joining space: with 50 columns used, a word of 11 still fits at 62 and
        // one of 12 breaks. The test for a width above 0 lets an overlong word stand alone instead
        // of breaking forever onto empty lines.
        if (width > 0 && width + 1 + words[w].size() > indent_width) {
            out += brk;
            width = 0;
        }
        if (width > 0) {
            out += ' ';
            ++width;
        }
        out += words[w];
        width += words[w].size();
    }
    out += '\n';
}

// Emits /unset and /set lines when a regular file (or, for directory-only
// output, a directory) starts a new directory, so that the lines after it
// can leave out what they share.
void set_global(mtree_writer_state* mtree, archive_entry* entry)
{
    const mode_t type = archive_entry_filetype(entry);
    mode_t settype;
    if (mtree->dironly) {
        if (type != AE_IFDIR)
            return;
        settype = AE_IFDIR;
    } else {
        if (type != AE_IFREG)
            return;
        settype = AE_IFREG;
    }
    const std::string_view dir = mtree_dirname(archive_entry_pathname(entry));
    // The processed test is needed because the stored directory starts out empty, which is also
    // what a top-level name gives; without it the first such file would get no /set line.
    if (mtree->set.processed && dir == mtree->set.dir)
        return;
    mtree->set.dir.assign(dir);

    auto& set = mtree->set;
    int keys = mtree->keys & SET_KEYS;
    const std::int64_t uid = archive_entry_uid(entry);
    const std::int64_t gid = archive_entry_gid(entry);
    const mode_t mode = archive_entry_mode(entry) & 07777;
    unsigned long fset = 0, fclear = 0;
    archive_entry_fflags(entry, &fset, &fclear);
    const char* uname = archive_entry_uname(entry);
    const char* gname = archive_entry_gname(entry);
    // From here keys holds only what must change. The first time nothing is in force, so every
    // keyword asked for stays in.
    if (set.processed) {
        // The type depends on dironly alone, so the first /set line settles it.
        keys &= ~F_TYPE;
        // A name is the same only when both have it; one without a name
        // must not keep the name of the last /set.
        if (uid == set.uid)
            keys &= ~F_UID;
        if ((set.keys & F_UNAME) && mtree_has_text(uname) && set.uname == uname)
            keys &= ~F_UNAME;
        if (gid == set.gid)
            keys &= ~F_GID;
        if ((set.keys & F_GNAME) && mtree_has_text(gname) && set.gname == gname)
            keys &= ~F_GNAME;
        if (mode == set.mode)
            keys &= ~F_MODE;
        if (fset == set.fflags_set && fclear == set.fflags_clear)
            keys &= ~F_FLAGS;
    }

    std::string setstr, unsetstr;
    int unset_keys = 0;
    // A text keyword: set to the entry's text, or, when the entry has none,
    // unset if the last /set gave it. True when set.
    auto text_key = [&](int bit, std::string_view word, const char* text) {
        if (mtree_has_text(text)) {
            setstr.append(" ").append(word).append("=");
            mtree_quote(setstr, text);
            return true;
        }
        // Dropping the bit keeps the final update of set.keys from recording a keyword that no
        // /set line gave.
        keys &= ~bit;
        if (set.keys & bit) {
            unsetstr.append(" ").append(word);
            unset_keys |= bit;
        }
        return false;
    };
    if (keys & F_TYPE) {
        setstr += settype == AE_IFDIR ? " type=dir" : " type=file";
        set.type = settype;
    }
    if (keys & F_UNAME) {
        if (const char* name = archive_entry_uname(entry); text_key(F_UNAME, "uname", name))
            set.uname = name;
    }
    if (keys & F_UID) {
        mtree_printf(setstr, " uid=%jd", static_cast<intmax_t>(uid));
        set.uid = uid;
    }
    if (keys & F_GNAME) {
        if (const char* name = archive_entry_gname(entry); text_key(F_GNAME, "gname", name))
            set.gname = name;
    }
    if (keys & F_GID) {
        mtree_printf(setstr, " gid=%jd", static_cast<intmax_t>(gid));
        set.gid = gid;
    }
    if (keys & F_MODE) {
        mtree_printf(setstr, " mode=%o", static_cast<unsigned>(mode));
        set.mode = mode;
    }
    if ((keys & F_FLAGS) && text_key(F_FLAGS, "flags", archive_entry_fflags_text(entry))) {
        set.fflags_set = fset;
        set.fflags_clear = fclear;
    }
    // A keyword lands in one of the two strings, never both, so the /unset line cannot undo what
    // the /set line gives.
    if (!unsetstr.empty())
        mtree->buf += "/unset" + unsetstr + "\n";
    if (!setstr.empty())
        mtree->buf += "/set" + setstr + "\n";
    // Keywords left out because their value did not change stay in force from earlier lines, hence
    // the union. With uid and gid in force and only a new mode to write, all three are in force
    // afterwards.
    set.keys = (set.keys | keys) & ~unset_keys;
    set.processed = true;
    if (mtree->dironly)
        mtree->output_global_set = false;
}

// A /set value that the entry does not have would stand for it when read
// back (an owner without a name restored as the /set's named owner); such
// keywords are unset before its line.
void unset_missing(mtree_writer_state* mtree, archive_entry* entry)
{
    // Only text keywords can be missing. The uid, gid and mode have a value for each entry, and a
    // differing one is simply written on the entry's own line.
    auto& set = mtree->set;
    if (!set.processed)
        return;
    std::string unsetstr;
    if ((set.keys & F_UNAME) && !mtree_has_text(archive_entry_uname(entry))) {
        unsetstr += " uname";
        // With the bit cleared, a later entry that does have a name writes it on its own line, and
        // the next new directory puts it back in a /set line even if the name is the same.
        set.keys &= ~F_UNAME;
    }
    if ((set.keys & F_GNAME) && !mtree_has_text(archive_entry_gname(entry))) {
        unsetstr += " gname";
        set.keys &= ~F_GNAME;
    }
    if ((set.keys & F_FLAGS) && !mtree_has_text(archive_entry_fflags_text(entry))) {
        unsetstr += " flags";
        set.keys &= ~F_FLAGS;
    }
    if (!unsetstr.empty())
        mtree->buf += "/unset" + unsetstr + "\n";
}

int mtree_flush(archive_write* a, mtree_writer_state* mtree)
{
    if (mtree->buf.empty())
        return ARCHIVE_OK;
    const int r = a->compressor.write(a, mtree->buf.data(), mtree->buf.size());
    // Cleared even when the write failed, so the same text is never sent twice.
    mtree->buf.clear();
    return r == ARCHIVE_OK ? ARCHIVE_OK : ARCHIVE_FATAL;
}

} // namespace

static int archive_write_mtree_options(archive_write* a, const char* key, const char* value)
{
    auto* mtree = mtree_writer(a);
    const std::string_view k = key != nullptr ? key : "";
    // A null value switches a keyword off. So "all" with no value and then "sha256" with one
    // leaves just that checksum.
    for (const auto& o : keyword_options) {
        if (o.name != k)
            continue;
        if (value != nullptr)
            mtree->keys |= o.bit;
        else
            mtree->keys &= ~o.bit;
        return ARCHIVE_OK;
    }
    if (k == "dironly") {
        mtree->dironly = value != nullptr;
        return ARCHIVE_OK;
    }
    if (k == "indent") {
        mtree->indent = value != nullptr;
        return ARCHIVE_OK;
    }
    if (k == "use-set") {
        mtree->output_global_set = value != nullptr;
        return ARCHIVE_OK;
    }
    // An unknown key changes nothing and is reported by the warning code.
    return ARCHIVE_WARN;
}

static int mtree_header(archive_write* a, mtree_writer_state* mtree, archive_entry* entry)
{
    // The keywords are written only after the data has passed, so the entry is copied here and
    // does not depend on the caller leaving its own unchanged. Assigning also frees any earlier
    // copy.
    mtree->entry.reset(archive_entry_clone(entry));
    if (!mtree->entry)
        return orvane::fatal(a, ENOMEM, "Can't allocate mtree data");
    if (mtree->first) {
        mtree->first = false;
        mtree->buf += "#mtree\n";
    }
    const mode_t type = archive_entry_filetype(entry);
    // The order matters from here to the name: /set and /unset lines act on the lines after them,
    // so they must be complete in the buffer before the entry's line begins.
    if (mtree->output_global_set)
        set_global(mtree, entry);
    if (!mtree->dironly || type == AE_IFDIR) {
        unset_missing(mtree, entry);
        if (mtree_is_relative(archive_entry_pathname(entry))) {
            // After the directory "./a/b" the count is 2, so a following plain "c" gets two ".."
            // lines first. A full path needs none and leaves the count alone until its entry is
            // finished.
            for (; mtree->leave_dirs > 0; --mtree->leave_dirs)
                mtree->buf += "..\n";
        }
    }

    mtree->ebuf.clear();
    // When indenting, the line is gathered apart, as its layout can be worked out only once all
    // its words are known.
    if (!mtree->dironly || type == AE_IFDIR)
        mtree_quote(mtree->indent ? mtree->ebuf : mtree->buf, archive_entry_pathname(entry));

    mtree->entry_bytes_remaining = std::max<std::int64_t>(0, archive_entry_size(entry));
    // Reset before the early return, so that data sent for an entry without checksums cannot touch
    // the sums of an earlier file.
    mtree->compute_sum = 0;
    if (type != AE_IFREG || mtree->dironly)
        return ARCHIVE_OK;
    if (mtree->keys & F_CKSUM) {
        mtree->compute_sum |= F_CKSUM;
        mtree->crc = 0;
        mtree->crc_len = 0;
    }
    for (std::size_t i = 0; i < digest_count; ++i) {
        const auto& d = digest_kinds[i];
        if (!(mtree->keys & d.bit))
            continue;
        if (!mtree->digests[i])
            mtree->digests[i].reset(EVP_MD_CTX_new());
        // A digest this build of the crypto library lacks is left out of
        // the line rather than written wrong.
        if (mtree->digests[i] && EVP_DigestInit_ex(mtree->digests[i].get(), d.md(), nullptr) == 1)
            mtree->compute_sum |= d.bit;
    }
    return ARCHIVE_OK;
}

static int archive_write_mtree_header(archive_write* a, archive_entry* entry)
{
    return mtree_header(a, mtree_writer(a), entry);
}

static ssize_t archive_write_mtree_data(archive_write* a, const void* buff, std::size_t n)
{
    auto* mtree = mtree_writer(a);
    // Data beyond the size the entry gave is neither summed nor counted, and the caller is told
    // the smaller number: with 10 bytes left, a call with 25 returns 10.
    if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(mtree->entry_bytes_remaining))
        n = static_cast<std::size_t>(mtree->entry_bytes_remaining);
    mtree->entry_bytes_remaining -= static_cast<std::int64_t>(n);
    // Directory-only output still counts the bytes as taken but has no sums to feed.
    if (mtree->dironly || n == 0)
        return static_cast<ssize_t>(n);
    if (mtree->compute_sum & F_CKSUM) {
        const auto* p = static_cast<const unsigned char*>(buff);
        std::uint32_t crc = mtree->crc;
        // The top byte of a 32-bit value and a data byte are both below 256, so their combination
        // needs no mask before it indexes the table.
        for (std::size_t i = 0; i < n; ++i)
            crc = (crc << 8) ^ crctab[(crc >> 24) ^ p[i]];
        mtree->crc = crc;
        mtree->crc_len += n;
    }
    for (std::size_t i = 0; i < digest_count; ++i)
        if (mtree->compute_sum & digest_kinds[i].bit)
            EVP_DigestUpdate(mtree->digests[i].get(), buff, n);
    return static_cast<ssize_t>(n);
}

static void mtree_append_sums(mtree_writer_state* mtree, std::string& line)
{
    if (mtree->compute_sum & F_CKSUM) {
        std::uint32_t crc = mtree->crc;
        // The cksum CRC also covers the length, lowest byte first and without leading zero bytes:
        // 300 (0x12C) feeds 0x2C and then 0x01. An empty file feeds nothing, so the inverted
        // result is 4294967295.
        for (std::uint64_t len = mtree->crc_len; len != 0; len >>= 8)
            crc = (crc << 8) ^ crctab[((crc >> 24) ^ len) & 0xff];
        mtree_printf(line, " cksum=%ju", static_cast<uintmax_t>(static_cast<std::uint32_t>(~crc)));
    }
    static const char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < digest_count; ++i) {
        if (!(mtree->compute_sum & digest_kinds[i].bit))
            continue;
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        // Ends the digest, so the context must be started again before the next file, which the
        // header operation does. A digest that fails here is left off the line.
        if (EVP_DigestFinal_ex(mtree->digests[i].get(), md, &len) != 1)
            continue;
        line += ' ';
        line += digest_kinds[i].keyword;
        line += '=';
        for (unsigned int k = 0; k < len; ++k) {
            line += hex[md[k] >> 4];
            line += hex[md[k] & 0xf];
        }
    }
    // No sum is running any more, so a second call could not finish the same contexts twice.
    mtree->compute_sum = 0;
}

static int mtree_finish_entry(archive_write* a, mtree_writer_state* mtree)
{
    archive_entry* entry = mtree->entry.get();
    if (entry == nullptr)
        return orvane::fatal(a, EINVAL, "Finished entry without being open first.");
    const mode_t type = archive_entry_filetype(entry);
    // The header wrote nothing for this entry, so there is no line to end; only the copy is
    // released.
    if (mtree->dironly && type != AE_IFDIR) {
        mtree->entry.reset();
        return ARCHIVE_OK;
    }

    // Leave out what the last /set already says.
    int keys = mtree->keys;
    const auto& set = mtree->set;
    // Each test masks with set.keys because an equal value alone is not enough: a uid that matches
    // set.uid may be left out only while a /set line has uid in force. Otherwise the reader would
    // never learn it.
    if (set.processed) {
        if (archive_entry_gid(entry) == set.gid)
            keys &= ~(set.keys & F_GID);
        // The text test comes first, as the comparison with a std::string needs a non-null
        // pointer.
        if (mtree_has_text(archive_entry_gname(entry)) && set.gname == archive_entry_gname(entry))
            keys &= ~(set.keys & F_GNAME);
        if (archive_entry_uid(entry) == set.uid)
            keys &= ~(set.keys & F_UID);
        if (mtree_has_text(archive_entry_uname(entry)) && set.uname == archive_entry_uname(entry))
            keys &= ~(set.keys & F_UNAME);
        unsigned long fset = 0, fclear = 0;
        archive_entry_fflags(entry, &fset, &fclear);
        if (fset == set.fflags_set && fclear == set.fflags_clear)
            keys &= ~(set.keys & F_FLAGS);
        if ((archive_entry_mode(entry) & 07777) == set.mode)
            keys &= ~(set.keys & F_MODE);
        if ((set.type == AE_IFDIR && type == AE_IFDIR) || (set.type == AE_IFREG && type == AE_IFREG))
            keys &= ~(set.keys & F_TYPE);
    }

    // The same string that received the name in the header operation, so the keywords continue
    // that line.
    std::string& line = mtree->indent ? mtree->ebuf : mtree->buf;
    // A link count of 0 is not known, and says nothing about the file.
    const unsigned int nlink = archive_entry_nlink(entry);
    // A count of 1 is left out as the ordinary case, and directories never carry one.
    if ((keys & F_NLINK) && nlink != 1 && nlink != 0 && type != AE_IFDIR)
        mtree_printf(line, " nlink=%u", nlink);
    if ((keys & F_GNAME) && mtree_has_text(archive_entry_gname(entry))) {
        line += " gname=";
        mtree_quote(line, archive_entry_gname(entry));
    }
    if ((keys & F_UNAME) && mtree_has_text(archive_entry_uname(entry))) {
        line += " uname=";
        mtree_quote(line, archive_entry_uname(entry));
    }
    if (keys & F_FLAGS) {
        if (const char* text = archive_entry_fflags_text(entry); mtree_has_text(text)) {
            line += " flags=";
            mtree_quote(line, text);
        }
    }
    if (keys & F_TIME)
        mtree_printf(line, " time=%jd.%jd", static_cast<intmax_t>(archive_entry_mtime(entry)),
                     static_cast<intmax_t>(archive_entry_mtime_nsec(entry)));
    if (keys & F_MODE)
        mtree_printf(line, " mode=%o", static_cast<unsigned>(archive_entry_mode(entry) & 07777));
    if (keys & F_GID)
        mtree_printf(line, " gid=%jd", static_cast<intmax_t>(archive_entry_gid(entry)));
    if (keys & F_UID)
        mtree_printf(line, " uid=%jd", static_cast<intmax_t>(archive_entry_uid(entry)));

    // The type's word, then what the type carries.
    static constexpr struct {
        mode_t type;
        std::string_view word;
    } type_words[] = {
        {AE_IFIFO, " type=fifo"}, {AE_IFCHR, " type=char"}, {AE_IFDIR, " type=dir"},
        {AE_IFBLK, " type=block"}, {AE_IFLNK, " type=link"}, {AE_IFSOCK, " type=socket"},
    };
    if (keys & F_TYPE) {
        // Regular files, and any type not in the table, keep this word.
        std::string_view word = " type=file";
        for (const auto& t : type_words) {
            if (t.type == type)
                word = t.word;
        }
        line += word;
    }
    switch (type) {
    case AE_IFCHR:
    case AE_IFBLK:
        if (keys & F_DEV)
            mtree_printf(line, " device=native,%ju,%ju", static_cast<uintmax_t>(archive_entry_rdevmajor(entry)),
                         static_cast<uintmax_t>(archive_entry_rdevminor(entry)));
        break;
    case AE_IFLNK:
        if (keys & F_SLINK) {
            line += " link=";
            mtree_quote(line, archive_entry_symlink(entry));
        }
        break;
    case AE_IFIFO:
    case AE_IFDIR:
    case AE_IFSOCK:
        break;
    // Regular files come here, and so does any type not named above, which matches the "file" word
    // they were given.
    default:
        if (keys & F_SIZE)
            mtree_printf(line, " size=%jd", static_cast<intmax_t>(archive_entry_size(entry)));
        break;
    }
    // Must come after the size, as the sums close the line, and only regular files had any
    // started.
    if (type == AE_IFREG)
        mtree_append_sums(mtree, line);
    line += '\n';
    if (mtree->indent) {
        std::string_view text = mtree->ebuf;
        // mtree_indent splits at spaces only and adds its own newline, so the one just appended
        // would otherwise stick to the last word.
        text.remove_suffix(1);
        mtree_indent(mtree->buf, text);
        mtree->ebuf.clear();
    }
    // Replaces the old count rather than adding to it: a plain name had its ".." lines written
    // first, and a full path is counted from the top. It must run before the reset below, which
    // frees the entry that owns the path.
    mtree->leave_dirs = mtree_depth_after(archive_entry_pathname(entry), type == AE_IFDIR);
    mtree->entry.reset();
    // The line is whole at this point, so the buffer is handed over only between entries. Exactly
    // 32768 bytes still wait.
    if (mtree->buf.size() > mtree_flush_size)
        return mtree_flush(a, mtree);
    return ARCHIVE_OK;
}

static int archive_write_mtree_finish_entry(archive_write* a)
{
    return mtree_finish_entry(a, mtree_writer(a));
}

static int archive_write_mtree_finish(archive_write* a)
{
    // Without a compressor there is nowhere to write, so finishing does nothing and succeeds.
    if (a->compressor.write == nullptr)
        return ARCHIVE_OK;
    auto* mtree = mtree_writer(a);
    // The text is not padded to a whole block.
    archive_write_set_bytes_in_last_block(a, 1);
    try {
        // Even a tree with no files gets an mtree file.
        if (mtree->first) {
            mtree->first = false;
            mtree->buf += "#mtree\n";
        }
    } catch (const std::bad_alloc&) {
        return orvane::fatal(a, ENOMEM, "Can't allocate mtree data");
    }
    // Sends whatever stayed below the flush threshold, which for a small tree is the whole output.
    return mtree_flush(a, mtree);
}

static constexpr orvane::write_format_ops mtree_format_ops{
    "mtree", nullptr, archive_write_mtree_options, archive_write_mtree_header, archive_write_mtree_data,
    archive_write_mtree_finish_entry, archive_write_mtree_finish,
    orvane::free_write_format_state<mtree_writer_state>, false, ARCHIVE_FORMAT_MTREE, "mtree"};

int archive_write_set_format_mtree(archive* a)
{
    return orvane::install_write_format<mtree_writer_state>(a, "archive_write_set_format_mtree", mtree_format_ops,
                                                            "Can't allocate mtree data");
}
