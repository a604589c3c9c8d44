// The xar format reader: an XML table of contents and a heap of checksummed, compressed data.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <bzlib.h>
#include <libxml/xmlreader.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "archive_error.h"
#include "archive_private.h"
#include "base64.h"
#include "byte_reader.h"
#include "bzip2_decoder.h"
#include "checked.h"
#include "number_field.h"
#include "read_view.h"

namespace {

// The fixed fields add up to this: 4 bytes of magic, 2 of header size, 2 of version, 8 and 8 for
// the compressed and inflated TOC lengths, 4 for the checksum code.
constexpr std::size_t xar_header_size = 28;
constexpr std::uint32_t xar_magic = 0x78617221;
// Also the yardstick for a full buffer: xar_rd_contents takes an output of exactly this size as a
// sign that the decoder may hold more.
constexpr std::size_t xar_outbuff_size = 32768;
// 1 GiB. Both lzma decoders get this limit, and a stream whose dictionary needs more ends in a
// decompression error instead of a huge allocation.
constexpr std::uint64_t xar_lzma_memlimit = std::uint64_t{1} << 30;

// The TOC is parsed into memory before the first entry, so everything it
// makes us hold is bounded: the inflated TOC itself, the nesting depth
// (libxml2 stops at 256 on its own; ours gives the clearer message), what
// the file descriptions may hold in total (pathnames repeat their parents',
// so a small TOC could otherwise ask for gigabytes), and one attribute value.
constexpr std::uint64_t xar_toc_max = std::uint64_t{64} << 20;
constexpr int xar_depth_max = 200;
// The budget is this base plus 8 bytes per inflated TOC byte: a 1 MiB TOC may use 16 + 8 = 24 MiB,
// the largest accepted one, 64 MiB, may use 528 MiB.
constexpr std::uint64_t xar_budget_base = std::uint64_t{16} << 20;
constexpr std::uint64_t xar_budget_per_toc_byte = 8;
// Tested before the value's memory is reserved, since the size comes straight from the TOC.
constexpr std::uint64_t xar_xattr_max = std::uint64_t{16} << 20;
// No digest we check is longer than this; a longer stored TOC checksum
// cannot match and is not worth reading.
constexpr std::uint64_t xar_toc_sum_max = 64;

enum xar_encoding { ENC_NONE = 0, ENC_GZIP = 1, ENC_BZIP2 = 2, ENC_LZMA = 3, ENC_XZ = 4 };
// The first three are also the header's codes; code 3 there means "named
// after the header", which gives the others.
enum xar_cksum { CKSUM_NONE = 0, CKSUM_SHA1 = 1, CKSUM_MD5 = 2, CKSUM_SHA256 = 4, CKSUM_SHA384, CKSUM_SHA512 };
constexpr std::uint32_t xar_header_cksum_other = 3;
// A named checksum makes the header longer; real names are a few bytes.
constexpr std::size_t xar_header_size_max = 28 + 64;

// Bits of xar_file::has, set as elements are met. Some are tested one by one when the entry is
// filled in; the rest still matter, because xar_next_header compares the whole mask to recognise a
// directory that has nothing but a name and a type.
enum : unsigned {
    HAS_DATA = 0x1, HAS_PATHNAME = 0x2, HAS_SYMLINK = 0x4, HAS_TIME = 0x8,
    HAS_UID = 0x10, HAS_GID = 0x20, HAS_MODE = 0x40, HAS_TYPE = 0x80,
    HAS_DEV = 0x100, HAS_DEVMAJOR = 0x200, HAS_DEVMINOR = 0x400, HAS_INO = 0x800,
    HAS_FFLAGS = 0x1000, HAS_XATTR = 0x2000, HAS_ACL = 0x4000,
};

// A digest as stored in the TOC.
struct xar_digest {
    int alg = CKSUM_NONE;
    // Counts the decoded bytes, even those that did not fit in val. A length above 64 therefore
    // equals no digest size and the comparison fails.
    std::size_t len = 0;
    std::array<unsigned char, 64> val{};
    bool valid = true;  // false when its text held a non-hex character
};

// Where one piece of stored data lies in the heap and how it is kept.
struct xar_stored {
    std::uint64_t length = 0;  // stored bytes
    std::uint64_t offset = 0;  // from the start of the heap
    std::uint64_t size = 0;    // extracted bytes
    int encoding = ENC_NONE;
    // a_sum covers the bytes as stored in the heap, e_sum the bytes after decompression. For
    // ENC_NONE both see the same bytes.
    xar_digest a_sum, e_sum;
};

struct xar_xattr {
    std::uint64_t id = 0;
    std::string name;
    std::string fstype;
    xar_stored data;
};

// Owned by xar_state::files. The heap moves the unique_ptrs and not the objects, so the raw
// pointers held during parsing (the parent, the current file, the hard link lists) stay good while
// the heap is reordered.
struct xar_file {
    xar_file* parent = nullptr;  // valid only while the TOC is parsed
    std::uint64_t id = 0;
    xar_stored data;
    std::string pathname, symlink, uname, gname, fflags_text, hardlink;
    std::uint64_t uid = 0, gid = 0;
    // What a file has when the TOC gives neither type nor mode. The two elements replace separate
    // parts of this value, so each default survives if its element is absent.
    mode_t mode = AE_IFREG | 0777;
    time_t ctime = 0, mtime = 0, atime = 0;
    std::uint64_t dev = 0, devmajor = 0, devminor = 0, ino = 0;
    std::uint64_t link = 0;
    // Raised by xar_resolve_hardlinks for the files of a hard link group. Directories ignore it
    // and derive their count from subdirs.
    unsigned int nlink = 1;
    // Direct child directories, counted as each child element closes.
    unsigned int subdirs = 0;
    std::list<xar_xattr> xattrs;  // sorted by id
    unsigned int has = 0;
};

// Where the parser is in the TOC; the element nesting decides it.
enum class pstate {
    INIT, XAR, TOC, TOC_CREATION_TIME, TOC_CHECKSUM, TOC_CHECKSUM_OFFSET, TOC_CHECKSUM_SIZE,
    FILE, FILE_DATA, FILE_DATA_LENGTH, FILE_DATA_OFFSET, FILE_DATA_SIZE, FILE_DATA_ENCODING,
    FILE_DATA_A_CHECKSUM, FILE_DATA_E_CHECKSUM,
    FILE_EA, FILE_EA_LENGTH, FILE_EA_OFFSET, FILE_EA_SIZE, FILE_EA_ENCODING,
    FILE_EA_A_CHECKSUM, FILE_EA_E_CHECKSUM, FILE_EA_NAME, FILE_EA_FSTYPE,
    FILE_CTIME, FILE_MTIME, FILE_ATIME, FILE_GROUP, FILE_GID, FILE_USER, FILE_UID, FILE_MODE,
    FILE_DEVICE, FILE_DEVICE_MAJOR, FILE_DEVICE_MINOR, FILE_DEVICENO, FILE_INODE, FILE_LINK,
    FILE_TYPE, FILE_NAME, FILE_ACL, FILE_ACL_DEFAULT, FILE_ACL_ACCESS, FILE_ACL_APPLEEXTENDED,
    FILE_FLAGS, FILE_FLAGS_ITEM, FILE_EXT2, FILE_EXT2_ITEM,
};

// One permitted step: inside state `from`, an element called `name` leads to state `to`.
struct xar_transition {
    pstate from;
    std::string_view name;
    pstate to;
};

// An element not listed under its parent's state is skipped together with its content, unless it
// is a flag name, which xar_next_state looks up separately. "file" is listed under both TOC and
// FILE, which is what lets directories nest. Data and attributes use the same child names but lead
// to different states, so that xar_text knows which xar_stored to fill.
constexpr xar_transition xar_transitions[] = {
    {pstate::INIT, "xar", pstate::XAR},
    {pstate::XAR, "toc", pstate::TOC},
    {pstate::TOC, "creation-time", pstate::TOC_CREATION_TIME},
    {pstate::TOC, "checksum", pstate::TOC_CHECKSUM},
    {pstate::TOC, "file", pstate::FILE},
    {pstate::TOC_CHECKSUM, "offset", pstate::TOC_CHECKSUM_OFFSET},
    {pstate::TOC_CHECKSUM, "size", pstate::TOC_CHECKSUM_SIZE},
    {pstate::FILE, "file", pstate::FILE},
    {pstate::FILE, "data", pstate::FILE_DATA},
    {pstate::FILE, "ea", pstate::FILE_EA},
    {pstate::FILE, "ctime", pstate::FILE_CTIME},
    {pstate::FILE, "mtime", pstate::FILE_MTIME},
    {pstate::FILE, "atime", pstate::FILE_ATIME},
    {pstate::FILE, "group", pstate::FILE_GROUP},
    {pstate::FILE, "gid", pstate::FILE_GID},
    {pstate::FILE, "user", pstate::FILE_USER},
    {pstate::FILE, "uid", pstate::FILE_UID},
    {pstate::FILE, "mode", pstate::FILE_MODE},
    {pstate::FILE, "device", pstate::FILE_DEVICE},
    {pstate::FILE, "deviceno", pstate::FILE_DEVICENO},
    {pstate::FILE, "inode", pstate::FILE_INODE},
    {pstate::FILE, "link", pstate::FILE_LINK},
    {pstate::FILE, "type", pstate::FILE_TYPE},
    {pstate::FILE, "name", pstate::FILE_NAME},
    {pstate::FILE, "acl", pstate::FILE_ACL},
    {pstate::FILE, "flags", pstate::FILE_FLAGS},
    {pstate::FILE, "ext2", pstate::FILE_EXT2},
    {pstate::FILE_DATA, "length", pstate::FILE_DATA_LENGTH},
    {pstate::FILE_DATA, "offset", pstate::FILE_DATA_OFFSET},
    {pstate::FILE_DATA, "size", pstate::FILE_DATA_SIZE},
    {pstate::FILE_DATA, "encoding", pstate::FILE_DATA_ENCODING},
    {pstate::FILE_DATA, "archived-checksum", pstate::FILE_DATA_A_CHECKSUM},
    {pstate::FILE_DATA, "extracted-checksum", pstate::FILE_DATA_E_CHECKSUM},
    {pstate::FILE_EA, "length", pstate::FILE_EA_LENGTH},
    {pstate::FILE_EA, "offset", pstate::FILE_EA_OFFSET},
    {pstate::FILE_EA, "size", pstate::FILE_EA_SIZE},
    {pstate::FILE_EA, "encoding", pstate::FILE_EA_ENCODING},
    {pstate::FILE_EA, "archived-checksum", pstate::FILE_EA_A_CHECKSUM},
    {pstate::FILE_EA, "extracted-checksum", pstate::FILE_EA_E_CHECKSUM},
    {pstate::FILE_EA, "name", pstate::FILE_EA_NAME},
    {pstate::FILE_EA, "fstype", pstate::FILE_EA_FSTYPE},
    {pstate::FILE_DEVICE, "major", pstate::FILE_DEVICE_MAJOR},
    {pstate::FILE_DEVICE, "minor", pstate::FILE_DEVICE_MINOR},
    {pstate::FILE_ACL, "default", pstate::FILE_ACL_DEFAULT},
    {pstate::FILE_ACL, "access", pstate::FILE_ACL_ACCESS},
    {pstate::FILE_ACL, "appleextended", pstate::FILE_ACL_APPLEEXTENDED},
};

struct xar_flag_name {
    std::string_view element;
    std::string_view flag;
};

// This table both decides which elements are accepted inside "flags" and supplies the flag text,
// so one new row is enough to support another flag.
constexpr xar_flag_name xar_flags_names[] = {
    {"UserNoDump", "nodump"}, {"UserImmutable", "uimmutable"}, {"UserAppend", "uappend"},
    {"UserOpaque", "opaque"}, {"UserNoUnlink", "nouunlink"}, {"SystemArchived", "archived"},
    {"SystemImmutable", "simmutable"}, {"SystemAppend", "sappend"},
    {"SystemNoUnlink", "nosunlink"}, {"SystemSnapshot", "snapshot"},
};

// The same arrangement for elements inside "ext2". Several rows yield the same flag text as rows
// of the table above, so a file carrying both groups can get a flag twice in its text.
constexpr xar_flag_name xar_ext2_names[] = {
    {"SecureDeletion", "securedeletion"}, {"Undelete", "nouunlink"}, {"Compress", "compress"},
    {"Synchronous", "sync"}, {"Immutable", "simmutable"}, {"AppendOnly", "sappend"},
    {"NoDump", "nodump"}, {"NoAtime", "noatime"}, {"CompDirty", "compdirty"},
    {"CompBlock", "comprblk"}, {"NoCompBlock", "nocomprblk"}, {"CompError", "comperr"},
    {"BTree", "btree"}, {"HashIndexed", "hashidx"}, {"iMagic", "imagic"},
    {"Journaled", "journal"}, {"NoTail", "notail"}, {"DirSync", "dirsync"},
    {"TopDir", "topdir"}, {"Reserved", "reserved"},
};

// A null result means that there is nothing to compute, and xar_running_digest::init accepts it as
// success.
static const EVP_MD* xar_digest_md(int alg)
{
    switch (alg) {
    case CKSUM_SHA1: return EVP_sha1();
    case CKSUM_MD5: return EVP_md5();
    case CKSUM_SHA256: return EVP_sha256();
    case CKSUM_SHA384: return EVP_sha384();
    case CKSUM_SHA512: return EVP_sha512();
    default: return nullptr;
    }
}

// One running digest, over stored or over extracted bytes.
class xar_running_digest {
public:
    // Starts a new digest and may be called again for the next piece of data. Pass CKSUM_NONE or a
    // code known to xar_digest_md: the other methods skip their work for CKSUM_NONE alone and
    // otherwise rely on the context made here.
    bool init(int alg)
    {
        alg_ = alg;
        const EVP_MD* md = xar_digest_md(alg);
        if (md == nullptr)
            return true;
        // Allocated on first real use and then kept; EVP_DigestInit_ex resets it for each later
        // piece.
        if (!ctx_)
            ctx_.reset(EVP_MD_CTX_new());
        // A failed allocation leaves ctx_ null and shows up here as false, which the caller
        // reports as a lack of memory.
        return ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) == 1;
    }
    void update(const void* p, std::size_t n)
    {
        // Without an algorithm there may be no context at all. The length test also covers the
        // null pointer passed when a decoder is drained without new input.
        if (alg_ != CKSUM_NONE && n > 0)
            EVP_DigestUpdate(ctx_.get(), p, n);
    }
    // True when the stored value matches what was fed in.
    bool check(const unsigned char* want, std::size_t want_len, bool valid = true)
    {
        // Data without a checksum, or with a style that was not recognised, passes.
        if (alg_ == CKSUM_NONE)
            return true;
        unsigned char got[EVP_MAX_MD_SIZE];
        unsigned int got_len = 0;
        // Finalising ends the digest, so check can be asked once per init.
        if (EVP_DigestFinal_ex(ctx_.get(), got, &got_len) != 1)
            return false;
        const auto need = static_cast<std::size_t>(EVP_MD_get_size(xar_digest_md(alg_)));
        // The lengths must agree before the bytes are compared. SHA-1 needs 20 bytes, that is 40
        // hex digits in the TOC; a shorter stored value is a mismatch and not a partial match.
        return valid && want_len == need && got_len == need && std::memcmp(got, want, need) == 0;
    }
    bool check(const xar_digest& d) { return check(d.val.data(), d.len, d.valid); }

private:
    struct ctx_free { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
    int alg_ = CKSUM_NONE;
    std::unique_ptr<EVP_MD_CTX, ctx_free> ctx_;
};

// The standard heap functions keep the largest element in front. Reversing the comparison puts the
// smallest id there, so files with ids 3, 1 and 2 come out as 1, 2, 3.
struct xar_file_later {
    bool operator()(const std::unique_ptr<xar_file>& x, const std::unique_ptr<xar_file>& y) const
    {
        return x->id > y->id;
    }
};

// Everything the reader remembers between calls. The first header call runs the TOC through the
// parser and fills `files`; later calls take files out one by one and copy what reading needs into
// the entry fields. The decoder and the two digests are shared by the TOC, the extended attributes
// and the entry data, so one piece must be finished before another is begun.
struct xar_state {
    // Kept in step by xar_consume and xar_skip. Input taken in another way would make every later
    // move in the heap land in the wrong place.
    std::uint64_t offset = 0;  // bytes consumed from the stream
    // Offsets in the TOC count from here. Set once the whole compressed TOC has been consumed.
    std::uint64_t h_base = 0;  // stream offset of the heap
    bool end_of_file = false;
    bool toc_read = false;

    // The TOC while it is inflated.
    std::uint64_t toc_remaining = 0;  // compressed bytes still to read
    std::uint64_t toc_total = 0;      // inflated bytes so far
    // The inflated size the header announced. xar_toc_read fails as soon as more comes out, and
    // xar_read_toc fails if less did.
    std::uint64_t toc_expected = 0;
    std::uint64_t toc_chksum_offset = 0;
    std::uint64_t toc_chksum_size = 0;
    std::string toc_tail;          // last bytes of the previous chunk, for the DTD scan
    bool callback_error = false;   // a message is set that the parser must not replace

    // Parser.
    std::vector<pstate> stack;
    // How many elements are open inside an unrecognised one, itself included. While it is above
    // zero the stack is left alone and text is ignored.
    std::size_t unknown_depth = 0;
    // Set from the attributes of a "name" element, used when its text arrives, and cleared when it
    // closes.
    bool base64text = false;
    std::vector<std::unique_ptr<xar_file>> files;  // min-heap by id
    // The innermost open "file" element, or null outside of one.
    xar_file* file = nullptr;
    // The open "ea" element of that file, or null.
    xar_xattr* xattr = nullptr;
    // The key is the id of the original file, the value the files whose "type" element links to
    // it.
    std::map<std::uint64_t, std::vector<xar_file*>> hdlink_groups;
    std::vector<xar_file*> hdlink_orgs;  // in the order met
    // Grows only. Text that replaces earlier text is charged again, so this is an upper estimate
    // and not the memory in use.
    std::uint64_t budget_used = 0;
    std::uint64_t budget_max = 0;

    // The current entry.
    bool entry_init = true;
    // Stored bytes of the entry not yet consumed. Zero, with no flush pending, means the end of
    // its data.
    std::uint64_t entry_remaining = 0;
    // Extracted bytes handed out so far, which is also the file offset of the next block.
    std::uint64_t entry_total = 0;
    std::uint64_t entry_size = 0;
    int entry_encoding = ENC_NONE;
    xar_digest entry_a_sum, entry_e_sum;

    // Decompression of the piece being read.
    int rd_encoding = ENC_NONE;
    bool stream_ended = false;   // the decoder saw its end; later input is ignored
    bool flush_pending = false;  // the decoder may still hold output for no more input
    z_stream stream{};
    // Tells whether inflateEnd is due at cleanup; the other two flags do the same for their
    // libraries.
    bool stream_valid = false;
    bz_stream bzstream{};
    bool bzstream_valid = false;
    lzma_stream lzstream = LZMA_STREAM_INIT;
    bool lzstream_valid = false;
    // a_sumwrk is fed with stored bytes, e_sumwrk with extracted ones.
    xar_running_digest a_sumwrk, e_sumwrk;
    // Decompressed blocks returned to the caller point into this, so the next read overwrites
    // them.
    std::vector<unsigned char> outbuff;
};

} // namespace

static xar_state* xar_get_state(archive_read* a)
{
    return static_cast<xar_state*>(a->format->data);
}

static int xar_cleanup(archive_read* a)
{
    // Takes ownership, so the state is freed on return whatever the library calls below report.
    std::unique_ptr<xar_state> xar(xar_get_state(a));
    a->format->data = nullptr;
    int r = ARCHIVE_OK;
    if (xar->stream_valid && inflateEnd(&xar->stream) != Z_OK) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Failed to clean up zlib decompressor");
        // Recorded without returning, so that the remaining decoders are released too.
        r = ARCHIVE_FATAL;
    }
    if (xar->bzstream_valid && BZ2_bzDecompressEnd(&xar->bzstream) != BZ_OK) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Failed to clean up bzip2 decompressor");
        r = ARCHIVE_FATAL;
    }
    if (xar->lzstream_valid)
        lzma_end(&xar->lzstream);
    return r;
}

static std::optional<int> xar_header_cksum(const unsigned char* p, std::size_t hsize, std::uint32_t alg);

static int xar_bid(archive_read* a)
{
    // Bidding looks ahead and consumes nothing, since xar_read_toc parses the same header again
    // from its first byte.
    orvane::ahead_bytes p = orvane::read_ahead(a, xar_header_size);
    if (p.empty())
        return -1;
    orvane::byte_reader h(p.first(xar_header_size));
    const std::uint32_t magic = h.be32();
    const std::uint16_t hsize = h.be16();
    const std::uint16_t version = h.be16();
    // The two TOC lengths are passed over to reach the checksum code behind them.
    h.be64();
    h.be64();
    const std::uint32_t alg = h.be32();
    if (magic != xar_magic || version != 1)
        return 0;
    // The checksum name lies after the fixed fields, where the first view need not reach, so a
    // view of the whole header is taken.
    if (hsize > xar_header_size) {
        p = orvane::read_ahead(a, hsize);
        if (p.empty())
            return 0;
    }
    // This also turns away a header size below 28, and it is the test xar_read_toc applies, so a
    // header that gets a bid here is not refused there for its checksum.
    if (!xar_header_cksum(p.data(), hsize, alg))
        return 0;
    return 96;
}

// ------------------------------------------------------------------ fields

// A leading digit is required; the first non-digit ends the number, and
// a number too large for 64 bits saturates.
static std::uint64_t xar_atol10(std::string_view s)
{
    return orvane::parse_digits(s, 10).value;
}

static std::uint64_t xar_atol8(std::string_view s)
{
    return orvane::parse_digits(s, 8).value;
}

// YYYY-MM-DDTHH:MM:SS and one more character, as UTC; anything else is 0.
static time_t xar_parse_time(std::string_view s)
{
    // "2024-03-01T12:00:00Z" has 20 characters. The last one is not looked at.
    if (s.size() != 20)
        return 0;
    // Yields -1 on a non-digit; each range check below has a lower bound that rejects it.
    auto num = [&](std::size_t at, std::size_t n) -> int {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return -1;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return 0;
    const int year = num(0, 4), mon = num(5, 2), day = num(8, 2);
    const int hour = num(11, 2), min = num(14, 2), sec = num(17, 2);
    // Second 60 is allowed for leap seconds and runs into the next minute. Days are checked
    // against 31 for every month, so 31 February 2023 comes out as 3 March.
    if (year < 1900 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        min < 0 || min > 59 || sec < 0 || sec > 60)
        return 0;
    static constexpr int days_before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const std::int64_t y = year - 1900;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Counted from 0. For 1 March 2024 it is 59 + 1 + 1 - 1 = 60.
    const std::int64_t yday = days_before[mon - 1] + (leap && mon > 2 ? 1 : 0) + day - 1;
    // Days are summed as 365 per year plus leap days since 1970. For 2024-03-01T12:00:00Z, y is
    // 124: 54 years, 55/4 = 13 leap days, less 123/100 = 1, plus 423/400 = 1, and 60 days and 12
    // hours of this year, giving 1709294400.
    const std::int64_t t = sec + 60 * std::int64_t{min} + 3600 * std::int64_t{hour} + 86400 * yday +
                           31536000 * (y - 70) + 86400 * ((y - 69) / 4) - 86400 * ((y - 1) / 100) +
                           86400 * ((y + 299) / 400);
    return static_cast<time_t>(t);
}

// Reads two hex digits per byte into d and leaves d.alg alone, because the algorithm was set from
// the element's attributes before the text came.
static void xar_hex_digest(xar_digest& d, std::string_view s)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    d.len = 0;
    d.valid = true;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = nibble(s[i]);
        // An odd number of digits leaves the last one without a partner, which makes the digest
        // invalid.
        const int lo = i + 1 < s.size() ? nibble(s[i + 1]) : -1;
        if (hi < 0 || lo < 0) {
            d.valid = false;
            return;
        }
        // Bytes beyond the array are counted and dropped. 130 hex digits give a length of 65 with
        // 64 bytes kept.
        if (d.len < d.val.size())
            d.val[d.len] = static_cast<unsigned char>(hi << 4 | lo);
        ++d.len;
    }
}

static int xar_encoding_of(std::string_view style, int old)
{
    if (style == "application/octet-stream") return ENC_NONE;
    if (style == "application/x-gzip") return ENC_GZIP;
    if (style == "application/x-bzip2") return ENC_BZIP2;
    if (style == "application/x-lzma") return ENC_LZMA;
    if (style == "application/x-xz") return ENC_XZ;
    // An unknown style keeps the earlier value, which is ENC_NONE unless another encoding element
    // came first, and so the data is handled as stored.
    return old;
}

static int xar_cksum_of(std::string_view style)
{
    // Setting bit 0x20 turns ASCII capitals into small letters and leaves digits unchanged, so
    // "SHA1" matches "sha1". The word to compare with must be in lower case.
    auto same = [&](std::string_view w) {
        return style.size() == w.size() &&
               std::equal(style.begin(), style.end(), w.begin(),
                          [](char x, char y) { return (x | 0x20) == y; });
    };
    if (same("sha1")) return CKSUM_SHA1;
    if (same("md5")) return CKSUM_MD5;
    if (same("sha256")) return CKSUM_SHA256;
    if (same("sha384")) return CKSUM_SHA384;
    if (same("sha512")) return CKSUM_SHA512;
    // For data in the heap this means that no check is made; in a header the caller rejects it.
    return CKSUM_NONE;
}

// The TOC checksum of a header: its code, or for code 3 the name that
// follows the fixed fields. Nothing when the header is not one we read.
static std::optional<int> xar_header_cksum(const unsigned char* p, std::size_t hsize, std::uint32_t alg)
{
    // The numbered codes leave no room for a name, so the header must be exactly 28 bytes long.
    if (alg == CKSUM_NONE || alg == CKSUM_SHA1 || alg == CKSUM_MD5)
        return hsize == xar_header_size ? std::optional<int>(static_cast<int>(alg)) : std::nullopt;
    if (alg != xar_header_cksum_other || hsize <= xar_header_size || hsize > xar_header_size_max)
        return std::nullopt;
    // The caller must have hsize bytes available at p.
    std::string_view name(reinterpret_cast<const char*>(p) + xar_header_size, hsize - xar_header_size);
    // The name may be padded with zero bytes. A 36-byte header holding "sha256" and two zeros
    // yields "sha256".
    name = name.substr(0, name.find('\0'));
    const int c = xar_cksum_of(name);
    if (c == CKSUM_NONE)
        return std::nullopt;
    return c;
}

// Compared over the text's length, so "dir" is a directory.
static std::optional<mode_t> xar_type_of(std::string_view text)
{
    static constexpr std::pair<std::string_view, mode_t> types[] = {
        {"file", AE_IFREG}, {"hardlink", AE_IFREG}, {"directory", AE_IFDIR},
        {"symlink", AE_IFLNK}, {"character special", AE_IFCHR}, {"block special", AE_IFBLK},
        {"socket", AE_IFSOCK}, {"fifo", AE_IFIFO},
    };
    // The first word that begins with the text wins, so the order of the table matters: "fi" gives
    // "file" and not "fifo".
    for (const auto& [word, type] : types)
        if (text.size() <= word.size() && word.compare(0, text.size(), text) == 0)
            return type;
    return std::nullopt;
}

// ------------------------------------------------------------------ TOC parser

using xar_attrs = std::vector<std::pair<std::string, std::string>>;

// A missing attribute gives an empty view. The result points into attrs and must not outlive it.
static std::string_view xar_attr(const xar_attrs& attrs, std::string_view name)
{
    std::string_view v;
    for (const auto& [k, val] : attrs)
        if (k == name)
            v = val;  // the last one decides
    return v;
}

// Every allocation the TOC can cause is meant to be counted here. An overflow of the sum is
// treated like an exceeded budget, and the error ends the parse.
static int xar_charge(archive_read* a, xar_state* xar, std::uint64_t n)
{
    auto sum = orvane::checked_add(xar->budget_used, n);
    if (!sum || *sum > xar->budget_max)
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "TOC too large");
    xar->budget_used = *sum;
    return ARCHIVE_OK;
}

// Nothing is returned for an element that has no meaning at this place; the caller then skips it
// whole.
static std::optional<pstate> xar_next_state(pstate from, std::string_view name)
{
    for (const auto& t : xar_transitions)
        if (t.from == from && t.name == name)
            return t.to;
    // All flag elements share one state. Which flag it was is found again by name in
    // xar_append_flag.
    if (from == pstate::FILE_FLAGS)
        for (const auto& f : xar_flags_names)
            if (f.element == name)
                return pstate::FILE_FLAGS_ITEM;
    if (from == pstate::FILE_EXT2)
        for (const auto& f : xar_ext2_names)
            if (f.element == name)
                return pstate::FILE_EXT2_ITEM;
    return std::nullopt;
}

static int xar_append_flag(archive_read* a, xar_state* xar, std::span<const xar_flag_name> table,
                           std::string_view element)
{
    for (const auto& f : table) {
        if (f.element != element)
            continue;
        xar_file* file = xar->file;
        if (!file->fflags_text.empty())
            file->fflags_text += ',';
        file->fflags_text += f.flag;
        file->has |= HAS_FFLAGS;
        // One more byte for the comma. "UserNoDump" followed by "UserAppend" builds
        // "nodump,uappend" and charges 7 and then 8.
        return xar_charge(a, xar, f.flag.size() + 1);
    }
    return ARCHIVE_OK;
}

static int xar_start_file(archive_read* a, xar_state* xar, const xar_attrs& attrs)
{
    // Charged before the allocation, so a table full of empty file elements is stopped as well.
    if (int r = xar_charge(a, xar, sizeof(xar_file)); r != ARCHIVE_OK)
        return r;
    auto file = std::make_unique<xar_file>();
    // The file that is still open becomes the parent, or null at the top level. xar_end_element
    // goes back the same way.
    file->parent = xar->file;
    file->id = xar_atol10(xar_attr(attrs, "id"));
    // Without time elements a file appears as accessed and modified now, while ctime stays 0.
    file->atime = file->mtime = std::time(nullptr);
    xar->file = file.get();
    xar->files.push_back(std::move(file));
    // The id is an attribute and so is known already when the element opens. It must not change
    // later, or the heap order would break.
    std::push_heap(xar->files.begin(), xar->files.end(), xar_file_later{});
    return ARCHIVE_OK;
}

static int xar_start_xattr(archive_read* a, xar_state* xar, const xar_attrs& attrs)
{
    if (int r = xar_charge(a, xar, sizeof(xar_xattr)); r != ARCHIVE_OK)
        return r;
    const std::uint64_t id = xar_atol10(xar_attr(attrs, "id"));
    auto& list = xar->file->xattrs;
    // Goes in before the first larger id, so 2 lands between 1 and 3, and equal ids keep the order
    // of the document.
    auto at = std::find_if(list.begin(), list.end(), [&](const xar_xattr& x) { return x.id > id; });
    auto it = list.emplace(at);
    it->id = id;
    // List nodes do not move, so the pointer holds until the element closes.
    xar->xattr = &*it;
    xar->file->has |= HAS_XATTR;
    return ARCHIVE_OK;
}

static int xar_start_type(archive_read* a, xar_state* xar, const xar_attrs& attrs)
{
    const std::string_view link = xar_attr(attrs, "link");
    if (link.empty())
        return ARCHIVE_OK;
    // Two pointers' worth, as a rough share of the hard link containers filled below.
    if (int r = xar_charge(a, xar, sizeof(xar_file*) * 2); r != ARCHIVE_OK)
        return r;
    // The file that the others refer to by its id. It is matched with them only after the whole
    // TOC is parsed, because its links may come before or after it.
    if (link == "original") {
        xar->hdlink_orgs.push_back(xar->file);
        return ARCHIVE_OK;
    }
    const std::uint64_t group = xar_atol10(link);
    // Zero stands for no group, and the file then stays an ordinary one.
    if (group > 0) {
        xar->file->link = group;
        xar->hdlink_groups[group].push_back(xar->file);
    }
    return ARCHIVE_OK;
}

static int xar_start_element(archive_read* a, xar_state* xar, std::string_view name, const xar_attrs& attrs)
{
    // Within an unknown element only the nesting is counted. For <foo><bar></bar></foo> the depth
    // goes 1, 2, 1, 0, and normal parsing resumes after it.
    if (xar->unknown_depth > 0) {
        ++xar->unknown_depth;
        return ARCHIVE_OK;
    }
    // An empty stack counts as INIT, where nothing but "xar" is accepted as the root.
    const auto next = xar_next_state(xar->stack.empty() ? pstate::INIT : xar->stack.back(), name);
    if (!next) {
        xar->unknown_depth = 1;
        return ARCHIVE_OK;
    }
    // Pushed before the element is handled, because the closing tag pops one state for each known
    // element.
    xar->stack.push_back(*next);
    switch (*next) {
    case pstate::FILE:
        return xar_start_file(a, xar, attrs);
    case pstate::FILE_EA:
        return xar_start_xattr(a, xar, attrs);
    case pstate::FILE_DATA_ENCODING:
        xar->file->data.encoding = xar_encoding_of(xar_attr(attrs, "style"), xar->file->data.encoding);
        break;
    case pstate::FILE_EA_ENCODING:
        xar->xattr->data.encoding = xar_encoding_of(xar_attr(attrs, "style"), xar->xattr->data.encoding);
        xar->file->has |= HAS_XATTR;
        break;
    case pstate::FILE_DATA_A_CHECKSUM:
        // The attributes give the algorithm here; the hex digits follow as text and are stored by
        // xar_text.
        xar->file->data.a_sum.alg = xar_cksum_of(xar_attr(attrs, "style"));
        break;
    case pstate::FILE_DATA_E_CHECKSUM:
        xar->file->data.e_sum.alg = xar_cksum_of(xar_attr(attrs, "style"));
        break;
    case pstate::FILE_EA_A_CHECKSUM:
        xar->xattr->data.a_sum.alg = xar_cksum_of(xar_attr(attrs, "style"));
        xar->file->has |= HAS_XATTR;
        break;
    case pstate::FILE_EA_E_CHECKSUM:
        xar->xattr->data.e_sum.alg = xar_cksum_of(xar_attr(attrs, "style"));
        xar->file->has |= HAS_XATTR;
        break;
    case pstate::FILE_TYPE:
        return xar_start_type(a, xar, attrs);
    case pstate::FILE_NAME:
        xar->base64text = xar_attr(attrs, "enctype") == "base64";
        break;
    case pstate::FILE_ACL_DEFAULT:
    case pstate::FILE_ACL_ACCESS:
    case pstate::FILE_ACL_APPLEEXTENDED:
        // The ACL text itself is not kept. The bit does keep a directory with an ACL from being
        // passed over as a bare parent.
        xar->file->has |= HAS_ACL;
        break;
    case pstate::FILE_FLAGS_ITEM:
        return xar_append_flag(a, xar, xar_flags_names, name);
    case pstate::FILE_EXT2_ITEM:
        return xar_append_flag(a, xar, xar_ext2_names, name);
    default:
        break;
    }
    return ARCHIVE_OK;
}

// The counterpart of xar_start_element: each start must be matched by one call, or the stack and
// the current file drift apart.
static void xar_end_element(xar_state* xar)
{
    if (xar->unknown_depth > 0) {
        --xar->unknown_depth;
        return;
    }
    if (xar->stack.empty())
        return;
    const pstate s = xar->stack.back();
    xar->stack.pop_back();
    switch (s) {
    case pstate::FILE: {
        xar_file* file = xar->file;
        // Tested on closing, since the type is a child element and is not known when the file
        // opens.
        if (file->parent != nullptr && (file->mode & AE_IFMT) == AE_IFDIR)
            ++file->parent->subdirs;
        // Children that follow belong to the enclosing file again.
        xar->file = file->parent;
        break;
    }
    case pstate::FILE_EA:
        xar->xattr = nullptr;
        break;
    case pstate::FILE_NAME:
        xar->base64text = false;
        break;
    default:
        break;
    }
}

static int xar_text(archive_read* a, xar_state* xar, std::string_view text)
{
    if (xar->unknown_depth > 0 || xar->stack.empty())
        return ARCHIVE_OK;
    // Null outside of a file. The FILE states can be reached only below an open file, and the
    // FILE_EA ones only below an open "ea", so the cases that dereference these pointers find them
    // set.
    xar_file* file = xar->file;
    xar_xattr* xattr = xar->xattr;
    // A text kept whole, which counts against the table's memory.
    auto keep = [&](std::string& field, int has) {
        field = text;
        file->has |= has;
        return xar_charge(a, xar, text.size());
    };
    switch (xar->stack.back()) {
    case pstate::TOC_CHECKSUM_OFFSET: xar->toc_chksum_offset = xar_atol10(text); break;
    case pstate::TOC_CHECKSUM_SIZE: xar->toc_chksum_size = xar_atol10(text); break;
    case pstate::FILE_DATA_LENGTH: file->data.length = xar_atol10(text); file->has |= HAS_DATA; break;
    case pstate::FILE_DATA_OFFSET: file->data.offset = xar_atol10(text); file->has |= HAS_DATA; break;
    case pstate::FILE_DATA_SIZE: file->data.size = xar_atol10(text); file->has |= HAS_DATA; break;
    case pstate::FILE_DATA_A_CHECKSUM: xar_hex_digest(file->data.a_sum, text); break;
    case pstate::FILE_DATA_E_CHECKSUM: xar_hex_digest(file->data.e_sum, text); break;
    case pstate::FILE_EA_LENGTH: xattr->data.length = xar_atol10(text); file->has |= HAS_XATTR; break;
    case pstate::FILE_EA_OFFSET: xattr->data.offset = xar_atol10(text); file->has |= HAS_XATTR; break;
    case pstate::FILE_EA_SIZE: xattr->data.size = xar_atol10(text); file->has |= HAS_XATTR; break;
    case pstate::FILE_EA_A_CHECKSUM: xar_hex_digest(xattr->data.a_sum, text); file->has |= HAS_XATTR; break;
    case pstate::FILE_EA_E_CHECKSUM: xar_hex_digest(xattr->data.e_sum, text); file->has |= HAS_XATTR; break;
    case pstate::FILE_EA_NAME: return keep(xattr->name, HAS_XATTR);
    case pstate::FILE_EA_FSTYPE: return keep(xattr->fstype, HAS_XATTR);
    case pstate::FILE_CTIME: file->ctime = xar_parse_time(text); file->has |= HAS_TIME; break;
    case pstate::FILE_MTIME: file->mtime = xar_parse_time(text); file->has |= HAS_TIME; break;
    case pstate::FILE_ATIME: file->atime = xar_parse_time(text); file->has |= HAS_TIME; break;
    case pstate::FILE_GROUP: return keep(file->gname, HAS_GID);
    case pstate::FILE_GID: file->gid = xar_atol10(text); file->has |= HAS_GID; break;
    case pstate::FILE_USER: return keep(file->uname, HAS_UID);
    case pstate::FILE_UID: file->uid = xar_atol10(text); file->has |= HAS_UID; break;
    case pstate::FILE_MODE:
        // Takes the twelve permission bits and leaves the file type, so "mode" and "type" may come
        // in either order. Text "0100755" contributes 0755.
        file->mode = static_cast<mode_t>((file->mode & AE_IFMT) | (xar_atol8(text) & 07777));
        file->has |= HAS_MODE;
        break;
    case pstate::FILE_DEVICE_MAJOR: file->devmajor = xar_atol10(text); file->has |= HAS_DEVMAJOR; break;
    case pstate::FILE_DEVICE_MINOR: file->devminor = xar_atol10(text); file->has |= HAS_DEVMINOR; break;
    case pstate::FILE_DEVICENO: file->dev = xar_atol10(text); file->has |= HAS_DEV; break;
    case pstate::FILE_INODE: file->ino = xar_atol10(text); file->has |= HAS_INO; break;
    case pstate::FILE_LINK: return keep(file->symlink, HAS_SYMLINK);
    case pstate::FILE_TYPE:
        // An unknown type leaves the mode as it was, but still counts as having been given.
        if (auto type = xar_type_of(text))
            file->mode = static_cast<mode_t>((file->mode & ~AE_IFMT) | *type);
        file->has |= HAS_TYPE;
        break;
    case pstate::FILE_NAME: {
        const std::string name =
            xar->base64text ? orvane::base64_decode(text, orvane::base64_stray::stop) : std::string(text);
        std::string path;
        // The parent's path is copied as it stands now, so a directory's name must come before the
        // files nested in it. With "usr" as the parent, "bin" becomes "usr/bin".
        if (file->parent != nullptr)
            path = file->parent->pathname + "/";
        path += name;
        // The full path is charged and not just the new part, since each level stores its parents'
        // names again.
        if (int r = xar_charge(a, xar, path.size()); r != ARCHIVE_OK)
            return r;
        file->pathname = std::move(path);
        file->has |= HAS_PATHNAME;
        break;
    }
    default:
        break;
    }
    return ARCHIVE_OK;
}

// ------------------------------------------------------------------ decompression

static int xar_init_decompression(archive_read* a, xar_state* xar, int encoding, int a_alg, int e_alg)
{
    // Called before each piece of data, whatever its encoding: it readies the decoder and also
    // resets the end and flush flags and both digests, which still hold the results of the
    // previous piece.
    switch (encoding) {
    case ENC_GZIP:
        if (xar->stream_valid) {
            // zlib can restart an existing stream and keep its memory.
            inflateReset(&xar->stream);
        } else {
            xar->stream = z_stream{};
            if (inflateInit(&xar->stream) != Z_OK)
                return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Couldn't initialize zlib stream.");
            xar->stream_valid = true;
        }
        break;
    case ENC_BZIP2: {
        // libbz2 has no reset, so the old decoder is released and a new one made.
        if (xar->bzstream_valid) {
            BZ2_bzDecompressEnd(&xar->bzstream);
            xar->bzstream_valid = false;
        }
        xar->bzstream = bz_stream{};
        if (orvane::bzip2_decoder_init(a, &xar->bzstream) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        xar->bzstream_valid = true;
        break;
    }
    case ENC_LZMA:
    case ENC_XZ: {
        // Must happen before the structure is overwritten, or the memory of the old decoder would
        // be lost.
        if (xar->lzstream_valid) {
            lzma_end(&xar->lzstream);
            xar->lzstream_valid = false;
        }
        xar->lzstream = LZMA_STREAM_INIT;
        // With LZMA_CONCATENATED several xz streams in a row decode as one, and the end is
        // reported only after LZMA_FINISH has been given. xar_rd_contents therefore passes that
        // action along with the last input.
        const lzma_ret r = encoding == ENC_XZ
                               ? lzma_stream_decoder(&xar->lzstream, xar_lzma_memlimit, LZMA_CONCATENATED)
                               : lzma_alone_decoder(&xar->lzstream, xar_lzma_memlimit);
        if (r != LZMA_OK) {
            switch (r) {
            case LZMA_MEM_ERROR:
                archive_set_error(a, ENOMEM,
                                  "Internal error initializing compression library: Cannot allocate memory");
                break;
            case LZMA_OPTIONS_ERROR:
                archive_set_error(a, ARCHIVE_ERRNO_MISC,
                                  "Internal error initializing compression library: Invalid or unsupported options");
                break;
            default:
                archive_set_error(a, ARCHIVE_ERRNO_MISC, "Internal error initializing lzma library");
                break;
            }
            return ARCHIVE_FATAL;
        }
        xar->lzstream_valid = true;
        break;
    }
    default:
        break;
    }
    xar->rd_encoding = encoding;
    xar->stream_ended = false;
    xar->flush_pending = false;
    // CKSUM_NONE succeeds here without a context, so failure means that a wanted digest could not
    // be started.
    if (!xar->a_sumwrk.init(a_alg) || !xar->e_sumwrk.init(e_alg))
        return orvane::fatal(a, ENOMEM, "Can't initialize digest");
    return ARCHIVE_OK;
}

// Decompresses one piece of at most `remaining` stored bytes into the
// output buffer (stored data is handed out in place). With nothing stored
// left, only drains what the decoder still holds. Reports the input used
// and the output made; consuming the input is the caller's.
static int xar_rd_contents(archive_read* a, xar_state* xar, std::uint64_t remaining, const void** blk,
                           std::size_t* out, std::size_t* used)
{
    *blk = nullptr;
    *out = 0;
    *used = 0;
    const unsigned char* in = nullptr;
    std::size_t in_len = 0;
    // With no stored bytes left, `in` stays null with length 0, and the decoder is called just to
    // give up what it still holds.
    if (remaining > 0) {
        ssize_t avail = 0;
        const orvane::ahead_bytes view = orvane::read_ahead(a, 1, &avail);
        if (avail < 0)
            return ARCHIVE_FATAL;
        // The stream ended although the TOC promised more stored bytes.
        if (view.empty())
            return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated archive file");
        in = view.data();
        // The view can run on into the next piece of the heap. With 4096 bytes in view and 100
        // remaining, 100 are used.
        in_len = static_cast<std::size_t>(std::min<std::uint64_t>(view.size(), remaining));
    }
    // Nothing is copied: the block points straight into the input view.
    if (xar->rd_encoding == ENC_NONE) {
        *blk = in;
        *out = *used = in_len;
        xar->a_sumwrk.update(in, in_len);
        xar->e_sumwrk.update(in, in_len);
        return ARCHIVE_OK;
    }
    if (xar->stream_ended) {
        // Stored bytes past the end of the compressed stream produce nothing,
        // but they are part of what the archived digest covers.
        *used = in_len;
        xar->a_sumwrk.update(in, in_len);
        xar->flush_pending = false;
        return ARCHIVE_OK;
    }
    // Allocates on the first call; later calls find the size already right.
    xar->outbuff.resize(xar_outbuff_size);
    unsigned char* ob = xar->outbuff.data();
    // zlib and bzip2 count input in an unsigned int. Whatever is cut off here is not reported as
    // used and is offered again on the next call.
    const std::size_t in_cap = std::min<std::size_t>(in_len, std::numeric_limits<unsigned int>::max());
    switch (xar->rd_encoding) {
    case ENC_GZIP: {
        z_stream& s = xar->stream;
        s.next_in = const_cast<Bytef*>(in);
        s.avail_in = static_cast<uInt>(in_cap);
        s.next_out = ob;
        s.avail_out = static_cast<uInt>(xar_outbuff_size);
        const int r = inflate(&s, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            xar->stream_ended = true;
        } else if (r == Z_BUF_ERROR && in_cap == 0) {
            // Nothing more to drain.
        } else if (r != Z_OK) {
            return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "File decompression failed (%d)", r);
        }
        *used = in_cap - s.avail_in;
        *out = xar_outbuff_size - s.avail_out;
        break;
    }
    case ENC_BZIP2: {
        bz_stream& s = xar->bzstream;
        s.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
        s.avail_in = static_cast<unsigned int>(in_cap);
        s.next_out = reinterpret_cast<char*>(ob);
        s.avail_out = static_cast<unsigned int>(xar_outbuff_size);
        const int r = BZ2_bzDecompress(&s);
        *used = in_cap - s.avail_in;
        *out = xar_outbuff_size - s.avail_out;
        if (r == BZ_STREAM_END) {
            xar->stream_ended = true;
            // Cleared first because the decoder is ended right here. xar_cleanup and the next
            // setup would otherwise end it a second time.
            xar->bzstream_valid = false;
            if (BZ2_bzDecompressEnd(&s) != BZ_OK)
                return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Failed to clean up decompressor");
        } else if (r != BZ_OK) {
            return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "bzip decompression failed");
        }
        break;
    }
    case ENC_LZMA:
    case ENC_XZ: {
        lzma_stream& s = xar->lzstream;
        s.next_in = in;
        s.avail_in = in_cap;
        s.next_out = ob;
        s.avail_out = xar_outbuff_size;
        // The last stored bytes finish the stream, so that a cut one is
        // reported rather than waited for.
        const lzma_ret r = lzma_code(&s, in_cap == remaining ? LZMA_FINISH : LZMA_RUN);
        *used = in_cap - s.avail_in;
        *out = xar_outbuff_size - s.avail_out;
        if (r == LZMA_STREAM_END) {
            xar->stream_ended = true;
        } else if (r != LZMA_OK || (in_cap == 0 && *out == 0)) {
            // Finishing without input and without output: the stream is cut.
            return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "%s decompression failed(%d)",
                                 xar->rd_encoding == ENC_XZ ? "xz" : "lzma",
                                 static_cast<int>(r == LZMA_OK ? LZMA_BUF_ERROR : r));
        }
        break;
    }
    default:
        break;
    }
    // Input was offered, yet nothing was taken or produced. Calling again would not change that,
    // so the caller's loop would never end.
    if (*used == 0 && *out == 0 && in_cap > 0 && !xar->stream_ended)
        return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "File decompression failed (no progress)");
    // A full output buffer may mean the decoder holds more for the same
    // input; an lzma decoder is also asked once its input is all given, as
    // only then does it tell a whole stream from a cut one.
    const bool lzma = xar->rd_encoding == ENC_LZMA || xar->rd_encoding == ENC_XZ;
    // Say the last 500 stored bytes inflate to 40000. The first call takes them all, returns 32768
    // bytes and sets this; the second runs without input, returns the other 7232 and clears it.
    xar->flush_pending = !xar->stream_ended && (*out == xar_outbuff_size || (lzma && *used == remaining));
    *blk = ob;
    // Only what the decoder took is hashed. The rest comes round again in the next call and would
    // be counted twice.
    xar->a_sumwrk.update(in, *used);
    xar->e_sumwrk.update(ob, *out);
    return ARCHIVE_OK;
}

// The pair to xar_rd_contents and the TOC reader, which look at input without taking it. Going
// through here keeps xar->offset true.
static void xar_consume(archive_read* a, xar_state* xar, std::size_t n)
{
    if (n == 0)
        return;
    __archive_read_consume(a, static_cast<std::int64_t>(n));
    xar->offset += n;
}

// Passes over the next `n` bytes of the input.
static int xar_skip(archive_read* a, xar_state* xar, std::uint64_t n)
{
    // The skip call takes a signed count, and no stream is long enough for a larger one.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated archive file");
    if (__archive_read_skip(a, static_cast<std::int64_t>(n)) < 0)
        return ARCHIVE_FATAL;
    // Advanced only after the skip succeeded.
    xar->offset += n;
    return ARCHIVE_OK;
}

// Moves forward to an offset in the heap; the stream cannot go back.
static int xar_move_to(archive_read* a, xar_state* xar, std::uint64_t offset)
{
    // Valid once h_base is set; from then on the stream position is at or past the heap start, so
    // the difference does not wrap.
    const std::uint64_t pos = xar->offset - xar->h_base;
    if (offset == pos)
        return ARCHIVE_OK;
    // Files are read in id order, not heap order, so this can happen in a well-formed archive. At
    // heap position 500, offset 620 skips 120 bytes, while offset 300 fails here.
    if (offset < pos)
        return orvane::failed(a, ARCHIVE_ERRNO_MISC, "Cannot seek.");
    return xar_skip(a, xar, offset - pos);
}

// ------------------------------------------------------------------ reading the TOC

// Feeds the XML reader with inflated TOC bytes, never more than the header
// announced.
static int xar_toc_read(archive_read* a, char* buffer, int len)
{
    // Used both by libxml2, through the callback, and by xar_read_toc to drain what the parser
    // left. Returns the number of bytes produced, 0 at the end and -1 on failure.
    xar_state* xar = xar_get_state(a);
    // Once failed, it keeps failing, so the first message stays in place if the parser asks again.
    if (xar->callback_error)
        return -1;
    if (len <= 0)
        return 0;
    std::size_t produced = 0;
    // inflate may take input, such as the stream's header, without producing output. Returning 0
    // then would look like the end of the document, so the loop goes on until there is output or
    // nothing is left.
    while (produced == 0 && xar->toc_remaining > 0 && !xar->stream_ended) {
        ssize_t avail = 0;
        const orvane::ahead_bytes in = orvane::read_ahead(a, 1, &avail);
        if (in.empty()) {
            if (avail >= 0)
                archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated archive file");
            xar->callback_error = true;
            return -1;
        }
        const std::uint64_t cap = std::min<std::uint64_t>(
            {in.size(), xar->toc_remaining, std::numeric_limits<unsigned int>::max()});
        z_stream& s = xar->stream;
        s.next_in = const_cast<Bytef*>(in.data());  // zlib only reads it
        s.avail_in = static_cast<uInt>(cap);
        // Starting at the beginning each time is right, since the loop repeats only while nothing
        // has been written.
        s.next_out = reinterpret_cast<Bytef*>(buffer);
        s.avail_out = static_cast<uInt>(len);
        const int r = inflate(&s, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            xar->stream_ended = true;
        } else if (r != Z_OK) {
            archive_set_error(a, ARCHIVE_ERRNO_MISC, "TOC decompression failed (%d)", r);
            xar->callback_error = true;
            return -1;
        }
        const std::size_t used = static_cast<std::size_t>(cap) - s.avail_in;
        produced = static_cast<std::size_t>(len) - s.avail_out;
        if (used == 0 && produced == 0 && !xar->stream_ended) {
            archive_set_error(a, ARCHIVE_ERRNO_MISC, "TOC decompression failed (no progress)");
            xar->callback_error = true;
            return -1;
        }
        // The TOC checksum covers the compressed bytes, so the input is hashed and not the output.
        xar->a_sumwrk.update(in.data(), used);
        xar_consume(a, xar, used);
        xar->toc_remaining -= used;
        xar->toc_total += produced;
        // Checked before the chunk is handed over, so the excess does not reach the parser.
        if (xar->toc_total > xar->toc_expected) {
            archive_set_error(a, ARCHIVE_ERRNO_MISC, "TOC uncompressed size error");
            xar->callback_error = true;
            return -1;
        }
    }
    // The TOC never needs a document type declaration; refusing one keeps
    // entity declarations, and every expansion trick with them, out. The
    // tail of the previous chunk catches a declaration cut in two.
    static constexpr std::string_view doctype = "<!DOCTYPE";
    const std::string_view chunk(buffer, produced);
    // The word has 9 characters, so 8 from each side are enough for any cut. A chunk ending in
    // "<!DO" followed by one starting with "CTYPE" is found here, in neither chunk alone.
    std::string joint = xar->toc_tail;
    joint.append(chunk.substr(0, doctype.size() - 1));
    if (chunk.find(doctype) != std::string_view::npos || joint.find(doctype) != std::string::npos) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "XML Parsing error: %s",
                          "document type declarations are not accepted");
        xar->callback_error = true;
        return -1;
    }
    xar->toc_tail.append(chunk.substr(chunk.size() - std::min(chunk.size(), doctype.size() - 1)));
    // The tail is appended to and then trimmed, not replaced, so a word spread over several very
    // short chunks is still caught.
    if (xar->toc_tail.size() > doctype.size() - 1)
        xar->toc_tail.erase(0, xar->toc_tail.size() - (doctype.size() - 1));
    return static_cast<int>(produced);
}

// Called from inside libxml2, so nothing may be thrown through it.
static int xar_toc_read_callback(void* context, char* buffer, int len)
{
    try {
        return xar_toc_read(static_cast<archive_read*>(context), buffer, len);
    } catch (const std::bad_alloc&) {
        __archive_errx(1, "Out of memory");
    }
}

static void xar_xml_error(void* arg, const char* msg, xmlParserSeverities, xmlTextReaderLocatorPtr)
{
    auto* a = static_cast<archive_read*>(arg);
    xar_state* xar = xar_get_state(a);
    // The read callback has already said what went wrong. The parser's own complaint about the
    // missing input would hide it.
    if (xar->callback_error)
        return;
    std::string_view m = msg ? msg : "";
    // libxml2 ends its messages with a line break.
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r'))
        m.remove_suffix(1);
    try {
        // Copied because the view need not end in a zero byte. If the copy cannot be allocated,
        // the plain message below has to do.
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "XML Parsing error: %s", std::string(m).c_str());
    } catch (const std::bad_alloc&) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "XML Parsing error");
    }
}

// Lets a parse failure fall back on a general message just when neither the read callback nor
// libxml2's handler left a better one.
static bool xar_error_is_set(archive_read* a)
{
    return a->error != nullptr && *a->error != '\0';
}

struct xml_reader_free {
    void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};

static int xar_parse_toc(archive_read* a, xar_state* xar)
{
    // No network, no external subset, no entity substitution.
    std::unique_ptr<xmlTextReader, xml_reader_free> reader(
        xmlReaderForIO(xar_toc_read_callback, nullptr, a, nullptr, nullptr, XML_PARSE_NONET));
    if (!reader)
        return orvane::fatal(a, ENOMEM, "Couldn't allocate memory for xml parser");
    xmlTextReaderSetErrorHandler(reader.get(), xar_xml_error, a);
    xar->stack.clear();
    xar->unknown_depth = 0;
    int r;
    // The reader returns 1 for each node, 0 at the end of the document and a negative value on
    // error, which is sorted out after the loop.
    while ((r = xmlTextReaderRead(reader.get())) == 1) {
        if (xmlTextReaderDepth(reader.get()) > xar_depth_max)
            return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "XML Parsing error: %s", "TOC is nested too deeply");
        int status = ARCHIVE_OK;
        switch (xmlTextReaderNodeType(reader.get())) {
        case XML_READER_TYPE_ELEMENT: {
            const auto* n = reinterpret_cast<const char*>(xmlTextReaderConstName(reader.get()));
            const std::string name = n ? n : "";
            // Asked now, because the reader stands on an attribute and no longer on the element
            // once the loop below has started.
            const bool empty = xmlTextReaderIsEmptyElement(reader.get()) == 1;
            xar_attrs attrs;
            int ar = xmlTextReaderMoveToFirstAttribute(reader.get());
            while (ar == 1) {
                const auto* k = reinterpret_cast<const char*>(xmlTextReaderConstName(reader.get()));
                const auto* v = reinterpret_cast<const char*>(xmlTextReaderConstValue(reader.get()));
                attrs.emplace_back(k ? k : "", v ? v : "");
                ar = xmlTextReaderMoveToNextAttribute(reader.get());
            }
            // The reader must go back from the last attribute to the element before the next read.
            if (ar < 0 || (!attrs.empty() && xmlTextReaderMoveToElement(reader.get()) < 0)) {
                if (!xar_error_is_set(a))
                    archive_set_error(a, ARCHIVE_ERRNO_MISC, "XML Parsing error: %s", "bad attributes");
                return ARCHIVE_FATAL;
            }
            status = xar_start_element(a, xar, name, attrs);
            // An element written as <a/> has no end node, so it is closed here to keep the stack
            // balanced.
            if (status == ARCHIVE_OK && empty)
                xar_end_element(xar);
            break;
        }
        case XML_READER_TYPE_TEXT: {
            const auto* v = reinterpret_cast<const char*>(xmlTextReaderConstValue(reader.get()));
            status = xar_text(a, xar, v ? v : "");
            break;
        }
        case XML_READER_TYPE_END_ELEMENT:
            xar_end_element(xar);
            break;
        // A second barrier behind the text scan in xar_toc_read. Since no substitution is asked
        // for, entity references show up as nodes of their own.
        case XML_READER_TYPE_DOCUMENT_TYPE:
        case XML_READER_TYPE_ENTITY_REFERENCE:
            return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "XML Parsing error: %s", "entities are not accepted");
        default:
            break;
        }
        if (status != ARCHIVE_OK)
            return status;
    }
    if (r < 0) {
        if (!xar_error_is_set(a))
            archive_set_error(a, ARCHIVE_ERRNO_MISC, "XML Parsing error: %s", "malformed TOC");
        return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
}

// Runs after the whole TOC is parsed, when all paths and all members of each group are known.
static void xar_resolve_hardlinks(xar_state* xar)
{
    // If two originals share an id, the later one gets the group: going backwards it comes first,
    // and the group is erased once used.
    for (auto it = xar->hdlink_orgs.rbegin(); it != xar->hdlink_orgs.rend(); ++it) {
        xar_file* org = *it;
        auto g = xar->hdlink_groups.find(org->id);
        if (g == xar->hdlink_groups.end())
            continue;
        // The members and the original itself: a file with id 5 and two files linking to 5 all get
        // a count of 3.
        const auto n = static_cast<unsigned int>(
            std::min<std::size_t>(g->second.size() + 1, std::numeric_limits<unsigned int>::max()));
        org->nlink = n;
        for (xar_file* m : g->second) {
            m->nlink = n;
            // Members name the original's path. The original has no hardlink text and stays a
            // regular entry, and so do members whose original never appeared.
            m->hardlink = org->pathname;
        }
        xar->hdlink_groups.erase(g);
    }
    xar->hdlink_groups.clear();
    xar->hdlink_orgs.clear();
    // From here on files are released one at a time as they are read, so a parent may be gone
    // before its children.
    for (auto& f : xar->files)
        f->parent = nullptr;
}

static int xar_read_toc(archive_read* a, xar_state* xar)
{
    // The order of the steps counts: the header is consumed, the TOC parsed and drained, the heap
    // start fixed, the stored digest compared, and only then are the parsed files made ready for
    // use.
    orvane::ahead_bytes p = orvane::read_ahead(a, xar_header_size);
    if (p.empty())
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated archive header");
    orvane::byte_reader h(p.first(xar_header_size));
    const std::uint32_t magic = h.be32();
    const std::uint16_t hsize = h.be16();
    const std::uint16_t version = h.be16();
    const std::uint64_t toc_clen = h.be64();
    const std::uint64_t toc_ulen = h.be64();
    const std::uint32_t alg = h.be32();
    if (magic != xar_magic)
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Invalid header magic");
    if (version != 1)
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Unsupported header version(%d)", version);
    // Must come before the budget is computed; with at most 64 MiB the multiplication there cannot
    // overflow.
    if (toc_ulen > xar_toc_max)
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "TOC too large");
    if (hsize > xar_header_size)
        p = orvane::read_ahead(a, hsize);
    // A header cut short and a header size below 28 end in the same error as an unknown checksum.
    const std::optional<int> named = !p.empty() ? xar_header_cksum(p.data(), hsize, alg) : std::nullopt;
    if (!named)
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Unsupported header or TOC checksum");
    // The header itself is not part of the digest, which starts with the compressed TOC.
    xar_consume(a, xar, hsize);
    xar->toc_remaining = toc_clen;
    xar->toc_expected = toc_ulen;
    xar->toc_total = 0;
    xar->budget_max = xar_budget_base + xar_budget_per_toc_byte * toc_ulen;
    const int toc_alg = *named;
    // The TOC is a zlib stream whatever the entries use. Its one digest covers the stored form, so
    // none is set for the inflated bytes.
    if (int r = xar_init_decompression(a, xar, ENC_GZIP, toc_alg, CKSUM_NONE); r != ARCHIVE_OK)
        return r;
    xar->files.reserve(1024);

    if (int r = xar_parse_toc(a, xar); r != ARCHIVE_OK)
        return r;
    // The parser may stop before the end of the compressed TOC; the heap
    // starts after all of it, and the TOC digest covers all of it.
    std::vector<char> scratch(4096);
    int n;
    // Goes through xar_toc_read, so the size limit and the document type scan hold for the rest
    // too.
    while ((n = xar_toc_read(a, scratch.data(), static_cast<int>(scratch.size()))) > 0) {
    }
    if (n < 0)
        return ARCHIVE_FATAL;
    // Compressed bytes left after the zlib stream's own end. They are hashed and consumed unread,
    // so that the heap start comes out right.
    while (xar->toc_remaining > 0) {
        ssize_t got = 0;
        const orvane::ahead_bytes in = orvane::read_ahead(a, 1, &got);
        if (in.empty()) {
            if (got >= 0)
                archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated archive file");
            return ARCHIVE_FATAL;
        }
        const auto used = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), xar->toc_remaining));
        xar->a_sumwrk.update(in.data(), used);
        xar_consume(a, xar, used);
        xar->toc_remaining -= used;
    }
    // Must precede the first xar_move_to, which measures from it.
    xar->h_base = xar->offset;
    // Too much output failed earlier; this catches a TOC that inflated to less than announced.
    if (xar->toc_total != xar->toc_expected)
        return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "TOC uncompressed size error");

    if (toc_alg != CKSUM_NONE) {
        // The digest lies in the heap at its own offset. If that cannot be reached the archive is
        // given up, even where the move alone would be a lesser failure.
        if (xar_move_to(a, xar, xar->toc_chksum_offset) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        if (xar->toc_chksum_size > xar_toc_sum_max)
            return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Sumcheck error");
        const auto size = static_cast<std::size_t>(xar->toc_chksum_size);
        const orvane::ahead_bytes sum = orvane::read_ahead(a, size);
        if (sum.data() == nullptr)  // size may be 0
            return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated archive file");
        if (!xar->a_sumwrk.check(sum.data(), size))
            return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Sumcheck error");
        // Moves past the digest, so entry data must lie behind it in the heap.
        xar_consume(a, xar, size);
    }
    xar_resolve_hardlinks(xar);
    a->archive_format = ARCHIVE_FORMAT_XAR;
    a->archive_format_name = "xar";
    return ARCHIVE_OK;
}

// ------------------------------------------------------------------ entries

static int xar_read_xattr(archive_read* a, xar_state* xar, archive_entry* entry, const xar_xattr& x)
{
    // Attribute values are read while the header is being built, as they lie in the same
    // forward-only heap as the data.
    if (int r = xar_move_to(a, xar, x.data.offset); r != ARCHIVE_OK)
        return r;
    if (x.data.size > xar_xattr_max)
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Extended attribute too large");
    if (int r = xar_init_decompression(a, xar, x.data.encoding, x.data.a_sum.alg, x.data.e_sum.alg);
        r != ARCHIVE_OK)
        return r;
    std::string value;
    value.reserve(static_cast<std::size_t>(x.data.size));
    std::uint64_t remaining = x.data.length;
    // Goes on after the input is used up for as long as the decoder may hold output.
    while (remaining > 0 || xar->flush_pending) {
        const void* blk;
        std::size_t out, used;
        if (int r = xar_rd_contents(a, xar, remaining, &blk, &out, &used); r != ARCHIVE_OK)
            return r;
        // Written as a subtraction that cannot wrap, since the value never grows past the
        // announced size.
        if (out > x.data.size - value.size())
            return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Decompressed size error");
        value.append(static_cast<const char*>(blk), out);
        xar_consume(a, xar, used);
        remaining -= used;
        // A round that takes nothing and yields nothing ends the loop, and the size check below
        // decides whether the value is whole.
        if (used == 0 && out == 0)
            break;
    }
    if (value.size() != x.data.size)
        return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Decompressed size error");
    // The value is added to the entry only once its size and both digests agree.
    if (!xar->a_sumwrk.check(x.data.a_sum) || !xar->e_sumwrk.check(x.data.e_sum))
        return orvane::failed(a, ARCHIVE_ERRNO_MISC, "Sumcheck error");
    archive_entry_xattr_add_entry(entry, x.name.c_str(), value.data(), value.size());
    return ARCHIVE_OK;
}

// Sets one name from UTF-8; a name the locale cannot show is kept as it is.
static int xar_set_name(archive_read* a, archive_entry* entry, const std::string& text,
                        int (*update)(archive_entry*, const char*), void (*copy)(archive_entry*, const char*),
                        const char* what)
{
    if (update(entry, text.c_str()))
        return ARCHIVE_OK;
    copy(entry, text.c_str());
    return orvane::warn(a, ARCHIVE_ERRNO_FILE_FORMAT, "%s can't be converted to current locale.", what);
}

static int xar_fill_entry(archive_read* a, archive_entry* entry, const xar_file& f)
{
    // Status codes get more negative with severity, so taking the minimum keeps the worst one and
    // lets the remaining fields still be set.
    int r = ARCHIVE_OK;
    archive_entry_set_atime(entry, f.atime, 0);
    archive_entry_set_ctime(entry, f.ctime, 0);
    archive_entry_set_mtime(entry, f.mtime, 0);
    archive_entry_set_gid(entry, static_cast<gid_t>(f.gid));
    if (!f.gname.empty())
        r = std::min(r, xar_set_name(a, entry, f.gname, archive_entry_update_gname_utf8,
                                     archive_entry_copy_gname, "Gname"));
    archive_entry_set_uid(entry, static_cast<uid_t>(f.uid));
    if (!f.uname.empty())
        r = std::min(r, xar_set_name(a, entry, f.uname, archive_entry_update_uname_utf8,
                                     archive_entry_copy_uname, "Uname"));
    archive_entry_set_mode(entry, f.mode);
    r = std::min(r, xar_set_name(a, entry, f.pathname, archive_entry_update_pathname_utf8,
                                 archive_entry_copy_pathname, "Pathname"));
    if (f.has & HAS_SYMLINK)
        r = std::min(r, xar_set_name(a, entry, f.symlink, archive_entry_update_symlink_utf8,
                                     archive_entry_copy_symlink, "Linkname"));
    // A directory is linked from its parent, from its own "." and from the ".." of each
    // subdirectory, so three subdirectories give 5. The addition is capped at the type's limit.
    if ((f.mode & AE_IFMT) == AE_IFDIR)
        archive_entry_set_nlink(entry, f.subdirs > std::numeric_limits<unsigned int>::max() - 2
                                           ? std::numeric_limits<unsigned int>::max() : f.subdirs + 2);
    else
        archive_entry_set_nlink(entry, f.nlink);
    // The entry's size is signed, and a larger value would turn negative.
    if (f.data.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return orvane::failed(a, ARCHIVE_ERRNO_FILE_FORMAT, "Invalid file size");
    archive_entry_set_size(entry, static_cast<std::int64_t>(f.data.size));
    if (!f.hardlink.empty())
        r = std::min(r, xar_set_name(a, entry, f.hardlink, archive_entry_update_hardlink_utf8,
                                     archive_entry_copy_hardlink, "Hardlink"));
    archive_entry_set_ino64(entry, static_cast<std::int64_t>(f.ino));
    if (f.has & HAS_DEV)
        archive_entry_set_dev(entry, static_cast<dev_t>(f.dev));
    if (f.has & HAS_DEVMAJOR)
        archive_entry_set_rdevmajor(entry, static_cast<dev_t>(f.devmajor));
    if (f.has & HAS_DEVMINOR)
        archive_entry_set_rdevminor(entry, static_cast<dev_t>(f.devminor));
    if (f.has & HAS_FFLAGS)
        archive_entry_copy_fflags_text(entry, f.fflags_text.c_str());
    return r;
}

static int xar_next_header(archive_read* a, xar_state* xar, archive_entry* entry)
{
    // Done on the first header call. The flag is set only after success.
    if (!xar->toc_read) {
        int r;
        try {
            r = xar_read_toc(a, xar);
        } catch (const std::bad_alloc&) {
            __archive_errx(1, "Out of memory");
        }
        if (r != ARCHIVE_OK)
            return r;
        xar->toc_read = true;
    }
    std::unique_ptr<xar_file> file;
    for (;;) {
        if (xar->files.empty()) {
            xar->end_of_file = true;
            return ARCHIVE_EOF;
        }
        // Moves the file with the smallest id to the back, from where it can be taken.
        std::pop_heap(xar->files.begin(), xar->files.end(), xar_file_later{});
        // Owned by this call and freed when it returns, which is why the entry fields copy what
        // the data reads need.
        file = std::move(xar->files.back());
        xar->files.pop_back();
        // Some writers list the parents of files as bare name and type.
        if ((file->mode & AE_IFMT) == AE_IFDIR && file->has == (HAS_PATHNAME | HAS_TYPE))
            continue;
        break;
    }
    // Reset before anything can fail, so that a data read after a failed header finds nothing
    // left.
    xar->entry_init = true;
    xar->entry_remaining = 0;
    xar->entry_total = 0;
    xar->flush_pending = false;
    int r = xar_fill_entry(a, entry, *file);
    // A warning, such as a name that could not be converted, does not stop the entry.
    if (r < ARCHIVE_WARN)
        return r;
    xar->entry_remaining = file->data.length;
    xar->entry_size = file->data.size;
    xar->entry_encoding = file->data.encoding;
    xar->entry_a_sum = file->data.a_sum;
    xar->entry_e_sum = file->data.e_sum;
    // Attributes come before the data, and the stream cannot go back, so data stored ahead of them
    // is refused by xar_move_to below.
    for (const auto& x : file->xattrs) {
        if (int s = xar_read_xattr(a, xar, entry, x); s != ARCHIVE_OK) {
            // The stream does not stand at the entry's data, so neither a read nor a skip may take
            // these bytes from it.
            xar->entry_remaining = 0;
            return s;
        }
    }
    // Without data the stream stays where it is, ready for the next file.
    if (file->has & HAS_DATA) {
        if (int s = xar_move_to(a, xar, file->data.offset); s != ARCHIVE_OK) {
            xar->entry_remaining = 0;
            return s;
        }
    }
    return r;
}

static int xar_read_header(archive_read* a, archive_entry* entry)
{
    return xar_next_header(a, xar_get_state(a), entry);
}

static int xar_read_data(archive_read* a, const void** buff, std::size_t* size, std::int64_t* offset)
{
    xar_state* xar = xar_get_state(a);
    *buff = nullptr;
    *size = 0;
    *offset = static_cast<std::int64_t>(xar->entry_total);
    if (xar->end_of_file || (xar->entry_remaining == 0 && !xar->flush_pending))
        return ARCHIVE_EOF;
    try {
        // Delayed until here because reading the attributes left the decoder and digests in their
        // own state.
        if (xar->entry_init) {
            xar->entry_init = false;
            if (int r = xar_init_decompression(a, xar, xar->entry_encoding, xar->entry_a_sum.alg,
                                               xar->entry_e_sum.alg);
                r != ARCHIVE_OK) {
                // Makes later calls report the end instead of feeding a decoder that was not set
                // up.
                xar->entry_remaining = 0;
                return r;
            }
        }
        const void* blk;
        std::size_t out, used;
        if (int r = xar_rd_contents(a, xar, xar->entry_remaining, &blk, &out, &used); r != ARCHIVE_OK)
            return r;
        xar_consume(a, xar, used);
        xar->entry_remaining -= used;
        // Never hand out more than the entry says it holds.
        if (out > xar->entry_size - xar->entry_total)
            return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Decompressed size error");
        *buff = blk;
        *size = out;
        xar->entry_total += out;
        // Size and digests can be judged only when the last stored byte is used and the decoder is
        // empty, so the checks below run along with the final block.
        if (xar->entry_remaining > 0 || xar->flush_pending)
            return ARCHIVE_OK;
        if (xar->entry_total != xar->entry_size)
            return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Decompressed size error");
        // A mismatch is reported by the call that produced the last block; earlier blocks have
        // been handed out by then. An entry that is skipped or read in part is not checked.
        if (!xar->a_sumwrk.check(xar->entry_a_sum) || !xar->e_sumwrk.check(xar->entry_e_sum))
            return orvane::failed(a, ARCHIVE_ERRNO_MISC, "Sumcheck error");
        return ARCHIVE_OK;
    } catch (const std::bad_alloc&) {
        return orvane::fatal(a, ENOMEM, "Out of memory");
    }
}

static int xar_read_data_skip(archive_read* a)
{
    xar_state* xar = xar_get_state(a);
    if (xar->end_of_file)
        return ARCHIVE_EOF;
    // Output still held in the decoder belongs to the entry being left and is dropped.
    xar->flush_pending = false;
    if (xar->entry_remaining == 0)
        return ARCHIVE_OK;
    const std::uint64_t n = xar->entry_remaining;
    // Cleared before the skip, so a failed skip is not tried again with the same count.
    xar->entry_remaining = 0;
    return xar_skip(a, xar, n);
}

static constexpr orvane::read_format_ops xar_format_ops{
    "xar", xar_bid, nullptr, xar_read_header, xar_read_data, xar_read_data_skip, xar_cleanup};

int archive_read_support_format_xar(archive* a)
{
    // The type named here must stay the one that xar_get_state casts the format data to and that
    // xar_cleanup deletes.
    return orvane::registered_once_is_ok(
        orvane::install_read_format<xar_state>(a, xar_format_ops, "Can't allocate xar data"));
}
