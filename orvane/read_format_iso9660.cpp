// The ISO9660 format reader: plain, Rockridge, Joliet and zisofs images, read
// forward; data an earlier session left before the tree is reached by seeking
// back when the input allows it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zlib.h>

#include <sys/sysmacros.h>

#include "archive_error.h"
#include "archive_private.h"
#include "byte_reader.h"
#include "checked.h"
#include "civil_date.h"
#include "read_view.h"
#include "utf8.h"

namespace {

// The unit of the volume descriptor area only. Everything located by a block number is scaled by
// logical_block_size instead, which comes from the descriptor and need not be 2048.
constexpr std::int64_t sector_size = 2048;
constexpr std::int64_t volume_descriptors_start = 16 * sector_size;
// Descriptors start at byte 32768, so 49152 bytes hold the eight sectors from there on. The bid
// loop wants more than 2048 bytes left and so looks at seven of them if no more is delivered. The
// UDF check at 8192-byte steps sees two positions, 32768 and 40960, just enough for "BEA01" and
// one NSR identifier.
constexpr std::size_t bid_read_ahead = 49152;

// Caps on what an image can make us keep. They are far above anything a
// real writer produces and keep a hostile image from exhausting memory.
constexpr std::size_t max_file_records = 4u << 20;
// Counted per CE entry over the whole image. Since chained areas may name further areas, the count
// also bounds how much work one record can cause.
constexpr std::size_t max_continuation_areas = 1u << 20;
constexpr std::size_t max_name_length = 4096;
constexpr std::size_t max_link_length = 65536;
// Bounds each walk up the parent links, in iso_is_within and in build_pathname.
constexpr std::size_t max_path_depth = 10000;
// A deflated zisofs block never needs much more room than the block itself.
constexpr std::uint32_t zisofs_block_slack = 4096;

// One contiguous run of a file's data, in bytes from the start of the image.
struct extent_chunk {
    std::int64_t offset;
    std::int64_t size;
};

// One file or directory. Records are owned by all_files and live until cleanup; the heaps, queues
// and parent links hold plain pointers to them. Most fields are filled by parse_file_info, but a
// continuation area read later can still change the Rockridge ones.
struct file_info {
    // Null only for a root. iso_relocate changes it when a relocated directory returns to its
    // logical place, so paths have to be built after the tree is read.
    file_info* parent = nullptr;
    std::uint32_t id = 0;  // distinguishes the record in messages
    // Where the data starts in the image. iso_read_header overwrites it for an empty entry with
    // the current position.
    std::int64_t offset = 0;
    // Bytes stored in the image: the sum of all extents for a multi-extent file, and the
    // compressed size for a zisofs file.
    std::int64_t size = 0;
    mode_t mode = 0;
    std::int64_t uid = 0, gid = 0;
    unsigned int nlinks = 1;
    // Identity for hard links: entries next to each other with equal numbers are links to one
    // file. It is the extent's block number unless a PX entry supplies a serial number; -1 marks
    // an empty file, which is not matched with others.
    std::int64_t number = 0;
    dev_t rdev = 0;
    time_t birthtime = 0;
    bool birthtime_set = false;
    time_t mtime = 0, atime = 0, ctime = 0;
    std::string name;
    std::string symlink;
    bool re = false;
    // Non-zero marks a placeholder whose directory was moved elsewhere; the value is the byte
    // offset of that directory's extent.
    std::int64_t cl_offset = 0;
    // Child directories by logical position, kept up to date by iso_relocate. It gives the link
    // count of a directory and decides whether rr_moved is still worth listing.
    unsigned int subdirs = 0;
    bool multi_extent = false;
    // Filled while the tree is read for multi-extent files only; parse_header adds the single
    // extent of the others, so the data code can rely on at least one.
    std::vector<extent_chunk> extents;
    bool zisofs = false;
    unsigned int pz_log2_bs = 0;
    std::uint32_t pz_uncompressed_size = 0;
    // The last NM or SL entry announced a continuation, so the next one appends to the text
    // instead of replacing it. This must outlast one parse_rockridge call, as the next entry may
    // lie in a continuation area.
    bool name_continues = false;
    bool link_continues = false;
    // Points only at string literals or is empty, so it stays valid between calls.
    std::string_view link_separator;  // carried into the next SL entry
    // Set once a directory's header was handed out; next_entry uses it to keep parents ahead of
    // their children.
    bool returned = false;
    bool queued = false;  // in the output order of the tree
};

// A binary min-heap keyed by offset. Equal keys stay in insertion order as
// far as a heap allows, which keeps the hard-link order of the directory.
template <class T>
class iso_heap {
public:
    // Reserves room only; the heap grows beyond `initial` as needed.
    explicit iso_heap(std::size_t initial) { items_.reserve(initial); }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const T& top() const { return items_.front(); }
    void add(T item)
    {
        // Callers have no way to receive an error from here, so running out of memory ends the
        // program.
        try {
            items_.push_back(std::move(item));
        } catch (const std::bad_alloc&) {
            __archive_errx(1, "Out of memory");
        }
        std::size_t hole = items_.size() - 1;
        // Moves the new item up while it is strictly smaller than its parent. Adding 3 to keys 5,
        // 9, 7 swaps it with 9 and then with 5, which gives 3, 5, 7, 9. Testing with "less than"
        // alone leaves equal keys where they are.
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (!(items_[hole].key < items_[parent].key))
                break;
            std::swap(items_[hole], items_[parent]);
            hole = parent;
        }
    }
    // Removes and returns the smallest item. The heap must not be empty: front and back are used
    // without a check, so callers test empty() first.
    T get()
    {
        T r = std::move(items_.front());
        items_.front() = std::move(items_.back());
        items_.pop_back();
        std::size_t hole = 0;
        const std::size_t n = items_.size();
        // The former last item sinks from the top, changing places with its smaller child until
        // neither child is smaller. Taking 5 from keys 5, 9, 7 puts 7 on top with 9 below it.
        for (;;) {
            std::size_t child = hole * 2 + 1;
            if (child >= n)
                break;
            if (child + 1 < n && items_[child + 1].key < items_[child].key)
                ++child;
            if (!(items_[child].key < items_[hole].key))
                break;
            std::swap(items_[hole], items_[child]);
            hole = child;
        }
        return r;
    }

private:
    std::vector<T> items_;
};

// The key is a copy made when the item is queued: the extent offset for files and directories, or
// the offset of the wanted directory for CL placeholders. Changing the record's offset later does
// not reorder the heap.
struct file_item {
    std::int64_t key;
    file_info* file;
};

// A continuation area waiting to be read. The area was checked to fit in one logical block before
// it was queued, so `size` bytes from `key` can be cut from that block directly.
struct ce_item {
    std::int64_t key;  // byte offset of the area in the image
    file_info* file;
    std::int64_t size;
};

// Progress through one zisofs body: a header, a table of block pointers, then the deflated blocks
// in order. One instance serves all entries in turn, and its buffers and zlib stream are kept
// between them.
struct zisofs_state {
    bool active = false;
    std::uint32_t uncompressed_size = 0;
    unsigned int log2_bs = 0;
    std::uint32_t block_size = 0;
    std::size_t table_size = 0;           // header and pointer table, in bytes
    std::vector<unsigned char> table;     // collected header and pointer table
    std::size_t blocks = 0;               // blocks of uncompressed data
    // Index of the block to deliver next; it also selects the pair of pointers in the table.
    std::size_t next_block = 0;
    // Compared with each block's start pointer. The two must agree, because the body is read
    // strictly forward.
    std::int64_t body_position = 0;       // bytes of the file body consumed
    std::vector<unsigned char> out;
    z_stream stream{};
    // True once inflateInit has succeeded. It decides between inflateInit and inflateReset for the
    // next block, and whether cleanup has to call inflateEnd.
    bool stream_valid = false;
};

// All state of one open image. The bid fills the volume fields, choose_volume picks a tree,
// read_tree empties the directory heaps into output_queue, and next_entry then serves that queue
// before it turns to pending_files.
struct iso9660_state {
    bool opt_support_joliet = true;
    bool opt_support_rockridge = true;
    bool seen_rockridge = false;
    bool seen_susp = false;
    int joliet_level = 0;
    // Bytes to pass over at the start of each system use area, taken from the SP entry of the root
    // record.
    unsigned int susp_skip = 0;
    file_info* rr_moved = nullptr;

    // Ordered by offset so that the data of successive files is met while reading forward.
    iso_heap<file_item> pending_files{1024};
    // Directories are all read before any file: in an image grown by a
    // later session the new directories lie after the files they keep.
    iso_heap<file_item> pending_dirs{1024};
    // re_dirs holds relocated directories by their own offset and cl_files the placeholders by the
    // offset they point to. Both come out in ascending order, so iso_relocate can match them like
    // two sorted lists.
    iso_heap<file_item> re_dirs{1024};
    iso_heap<file_item> cl_files{1024};
    iso_heap<ce_item> ce_queue{16};
    std::deque<file_info*> output_queue;
    // Relocated directories, each to go right after the directory it was
    // moved back into; merged into the output queue in one pass.
    std::unordered_map<file_info*, std::vector<file_info*>> placed_after;
    // Sole owner of the records, including a primary root that was given up for the Joliet one.
    // Nothing is removed before cleanup, so pointers held elsewhere stay valid.
    std::vector<std::unique_ptr<file_info>> all_files;
    std::size_t continuation_areas = 0;

    // Number and path of the last entry that was returned with its own data. parse_header compares
    // only against this one, which is why next_entry must bring links to the same file out one
    // after another.
    std::int64_t previous_number = -1;
    bool previous_set = false;
    std::string previous_pathname;
    std::string pathname;
    // Byte offset in the image of the next unread byte. Each consume, skip or seek has to be
    // matched by a change here, or every later offset comparison is wrong.
    std::int64_t current_position = 0;
    // End of the file data read so far. Data is never read again from
    // below it, so going back cannot make an image deliver its bytes twice.
    std::int64_t data_end = 0;
    bool tree_read = false;
    int tree_status = ARCHIVE_OK;  // a warning of the tree walk, for the first header

    // Bid results.
    bool primary_found = false;
    bool udf_only = false;  // a UDF volume without an ISO9660 one
    // Shared by both trees: the descriptor accepted last sets them. The root locations are kept
    // apart so that choose_volume can still pick either.
    std::int64_t logical_block_size = 0;
    std::int64_t volume_block = 0;
    std::int64_t volume_size = 0;
    std::int64_t primary_root_location = 0, primary_root_size = 0;
    std::int64_t joliet_root_location = 0, joliet_root_size = 0;

    // Lowest offset a continuation area may name while records are parsed.
    std::int64_t ce_floor = 0;

    // The current entry.
    file_info* entry_file = nullptr;
    // Index of the extent being read. Moving it to the number of extents ends the entry, as
    // archive_read_format_iso9660_read_data_skip does.
    std::size_t entry_chunk = 0;
    // Stored bytes left in the current extent, not in the whole file; for zisofs these are
    // compressed bytes.
    std::int64_t entry_bytes_remaining = 0;
    // Position in the delivered file of the next data block, running on across extents.
    std::int64_t entry_sparse_offset = 0;
    zisofs_state zisofs;
};

} // namespace

static iso9660_state* iso_state(archive_read* a)
{
    return static_cast<iso9660_state*>(a->format->data);
}

// The state is taken over by a unique_ptr, so records, heaps and buffers are freed on return
// whatever happens. Only the zlib stream needs an explicit call, and only if it was ever
// initialized.
static int archive_read_format_iso9660_cleanup(archive_read* a)
{
    std::unique_ptr<iso9660_state> iso(iso_state(a));
    a->format->data = nullptr;
    int r = ARCHIVE_OK;
    if (iso && iso->zisofs.stream_valid && inflateEnd(&iso->zisofs.stream) != Z_OK) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Failed to clean up zlib decompressor");
        r = ARCHIVE_FATAL;
    }
    return r;
}

static int archive_read_format_iso9660_options(archive_read* a, const char* key, const char* val)
{
    auto* iso = iso_state(a);
    const std::string_view k(key ? key : "");
    if (k == "joliet") {
        const std::string_view v(val ? val : "");
        // Joliet is on by default, so just a missing value or one of these words turns it off; any
        // other text leaves it on.
        iso->opt_support_joliet = !(val == nullptr || v == "off" || v == "ignore" || v == "disable" || v == "0");
        return ARCHIVE_OK;
    }
    if (k == "rockridge" || k == "Rockridge") {
        iso->opt_support_rockridge = val != nullptr;
        return ARCHIVE_OK;
    }
    // Tells the caller that this format does not know the key.
    return ARCHIVE_WARN;
}

// ------------------------------------------------------------------ bid

using bytes = std::span<const unsigned char>;

static bool iso_all_zero(bytes b)
{
    return std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0; });
}

// These readers do not check bounds: callers have to make sure that the span reaches `at` plus the
// width read.
static std::uint32_t iso_le32(bytes d, std::size_t at) { return archive_le32dec(d.data() + at); }
static std::uint32_t iso_be32(bytes d, std::size_t at) { return archive_be32dec(d.data() + at); }
static std::uint16_t iso_le16(bytes d, std::size_t at) { return archive_le16dec(d.data() + at); }

// Checks common to the primary, supplementary and enhanced descriptors.
static bool iso_volume_fields_ok(bytes d, std::int64_t* block_size, std::int64_t* blocks)
{
    // A block size of zero is refused because offsets are later divided by it. Otherwise any
    // 16-bit value is taken, not just powers of two.
    const std::int64_t bs = iso_le16(d, 128);
    const std::int64_t count = iso_le32(d, 80);
    if (bs <= 0 || count <= 20)
        return false;
    // Both path table locations must lie behind the descriptors and inside the volume. The tables
    // themselves are not read; this only makes a chance match less likely.
    const std::int64_t le_table = iso_le32(d, 140);
    const std::int64_t be_table = iso_be32(d, 148);
    if (le_table <= 18 || le_table >= count || be_table <= 18 || be_table >= count)
        return false;
    if (d[882] != 0 || !iso_all_zero(d.subspan(1395, 2048 - 1395)))
        return false;
    // The root directory record embedded here has a fixed length of 34 bytes: 33 fixed ones and a
    // one-byte name.
    if (d[156] != 34)
        return false;
    *block_size = bs;
    *blocks = count;
    return true;
}

// Takes the geometry of the volume descriptor `d` describes and where its
// root directory lies.
static void iso_record_volume(iso9660_state* iso, bytes d, std::int64_t bs, std::int64_t blocks,
                              std::int64_t* root_location, std::int64_t* root_size)
{
    // Callers run iso_volume_fields_ok first, so the block size is known to be non-zero. A 16-bit
    // size times a 32-bit count stays below 2^48, so the product fits with room to spare for later
    // additions.
    iso->logical_block_size = bs;
    iso->volume_block = blocks;
    iso->volume_size = bs * blocks;  // both at most 32 bits wide
    *root_location = iso_le32(d, 156 + 2);
    *root_size = iso_le32(d, 156 + 10);
}

// A descriptor of `type` and `version` with its reserved fields zero and
// file structure version `structure`.
static bool iso_descriptor_is(bytes d, unsigned type, unsigned version, unsigned structure)
{
    // Bytes 88 to 119 must be zero here. In a Joliet descriptor they hold the escape sequence, so
    // such a descriptor cannot pass this test.
    return d[0] == type && d[6] == version && d[7] == 0 && iso_all_zero(d.subspan(72, 8)) &&
           iso_all_zero(d.subspan(88, 32)) && d[881] == structure;
}

// The state changes only when every test has passed, so a refused descriptor leaves no half-set
// geometry behind.
static bool iso_is_primary(iso9660_state* iso, bytes d)
{
    std::int64_t bs = 0, blocks = 0;
    if (!iso_descriptor_is(d, 1, 1, 1) || !iso_volume_fields_ok(d, &bs, &blocks))
        return false;
    iso_record_volume(iso, d, bs, blocks, &iso->primary_root_location, &iso->primary_root_size);
    return true;
}

// Unlike iso_descriptor_is, this leaves the version byte and bytes 88 to 119 unchecked, which is
// what lets Joliet descriptors through.
static bool iso_is_supplementary(bytes d)
{
    std::int64_t bs = 0, blocks = 0;
    if (d[0] != 2 || !iso_all_zero(d.subspan(72, 8)) || d[881] != 1)
        return false;
    return iso_volume_fields_ok(d, &bs, &blocks);
}

// Recognises Joliet by its escape sequence "%/" and a third character. The level is stored as 1 to
// 3, but the rest of the reader only asks whether it is above zero.
static bool iso_is_joliet(iso9660_state* iso, bytes d)
{
    if (d[88] != '%' || d[89] != '/')
        return false;
    int level;
    switch (d[90]) {
    case '@': level = 1; break;
    case 'C': level = 2; break;
    case 'E': level = 3; break;
    default: return false;
    }
    if (!iso_is_supplementary(d))
        return false;
    std::int64_t bs = 0, blocks = 0;
    // Run a second time for its results, since iso_is_supplementary drops them. It cannot fail
    // here, having just passed on the same bytes.
    iso_volume_fields_ok(d, &bs, &blocks);
    iso->joliet_level = level;
    iso_record_volume(iso, d, bs, blocks, &iso->joliet_root_location, &iso->joliet_root_size);
    return true;
}

static bool iso_is_enhanced(bytes d)
{
    std::int64_t bs = 0, blocks = 0;
    return iso_descriptor_is(d, 2, 2, 2) && iso_volume_fields_ok(d, &bs, &blocks);
}

static bool iso_is_boot_record(bytes d) { return d[0] == 0 && d[6] == 1; }

static bool iso_is_volume_partition(bytes d)
{
    if (d[0] != 3 || d[6] != 1 || d[7] != 0)
        return false;
    // The location is stored in both byte orders and the two must agree.
    const std::uint32_t location = iso_le32(d, 72);
    // The block count is not known here; the primary's is checked later.
    return location > 16 && location == iso_be32(d, 76);
}

static bool iso_is_terminator(bytes d)
{
    return d[0] == 255 && d[6] == 1 && iso_all_zero(d.subspan(7, 2048 - 7));
}

// A UDF volume recognition sequence where ISO9660 keeps its volume
// descriptors: "BEA01", then "NSR02" or "NSR03", at 2 KiB steps or at
// the block size of the volume.
static bool iso_is_udf(bytes image)
{
    // Tries each spacing from the start. Up to 16 positions are looked at per step, fewer if the
    // bytes at hand end earlier. Identifiers other than these are passed over, while a wrong type
    // or version byte ends the attempt at that spacing.
    static constexpr std::size_t steps[] = {2048, 4096, 8192};
    for (std::size_t step : steps) {
        bool bea = false;
        for (std::size_t at = volume_descriptors_start; at + 7 <= image.size() && at < volume_descriptors_start + 16 * step;
             at += step) {
            const std::string_view id(reinterpret_cast<const char*>(image.data() + at + 1), 5);
            if (image[at] != 0 || image[at + 6] != 1)
                break;
            if (id == "BEA01")
                bea = true;
            else if (bea && (id == "NSR02" || id == "NSR03"))
                return true;
            else if (id == "TEA01")
                break;
        }
    }
    return false;
}

// Returns 48 for an image it recognises, 0 for one it does not, and -1 when too few bytes can be
// read. Besides judging the image it records geometry and root locations, which the header code
// depends on.
static int archive_read_format_iso9660_bid(archive_read* a)
{
    auto* iso = iso_state(a);
    const bytes image = orvane::read_ahead(a, bid_read_ahead);
    if (image.empty())
        return -1;
    // Cleared so that findings of an earlier bid do not linger in the state.
    iso->primary_found = false;
    iso->udf_only = false;
    iso->joliet_level = 0;
    // UDF is considered only if the first descriptor is not an ISO9660 one, so a volume that
    // carries both is read as ISO9660.
    if (std::memcmp(image.data() + volume_descriptors_start + 1, "CD001", 5) != 0 && iso_is_udf(image)) {
        // Otherwise its zero blocks would pass for an empty archive.
        iso->udf_only = true;
        // Bids as high as for a real ISO9660 volume, so that iso_read_header gets to explain why
        // the image is refused.
        return 48;
    }
    bool joliet_found = false, terminator = false;
    for (std::size_t at = volume_descriptors_start; image.size() - at > 2048; at += 2048) {
        const bytes d = image.subspan(at, 2048);
        if ((d[0] >= 4 && d[0] <= 254) || std::memcmp(d.data() + 1, "CD001", 5) != 0)
            return 0;
        // Only the first primary descriptor is taken. A second one matches none of the tests below
        // either and makes the bid 0.
        if (!iso->primary_found && iso_is_primary(iso, d)) {
            iso->primary_found = true;
            continue;
        }
        // Has to come before the supplementary test, which would accept the same descriptor and
        // lose its Joliet root.
        if (!joliet_found && iso_is_joliet(iso, d)) {
            joliet_found = true;
            continue;
        }
        if (iso_is_boot_record(d) || iso_is_enhanced(d) || iso_is_supplementary(d))
            continue;
        if (iso_is_volume_partition(d)) {
            if (iso->primary_found && iso_le32(d, 72) >= iso->volume_block)
                return 0;
            continue;
        }
        if (iso_is_terminator(d)) {
            terminator = true;
            break;
        }
        return 0;
    }
    // Without a terminator the loop ran out of bytes, and the descriptor set cannot be trusted to
    // be complete. A root at block 16 or before would overlap the descriptors.
    if (!terminator || !iso->primary_found || iso->primary_root_location <= 16)
        return 0;
    return 48;
}

// ------------------------------------------------------------------ times

// Fields as written: year counted from 1900, month 1..12. Out-of-range
// months and days are carried into the neighbouring fields.
static time_t iso_make_time(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                            std::int64_t minute, std::int64_t second, int offset)
{
    // Carries a month outside 1..12 into the year, rounding down. Month 13 gives m0 = 12, so one
    // year more and January; month 0 gives m0 = -1, so one year less and December.
    std::int64_t m0 = month - 1;
    std::int64_t y = 1900 + year + (m0 >= 0 ? m0 / 12 : (m0 - 11) / 12);
    m0 = ((m0 % 12) + 12) % 12;
    // The day is added as a plain count, so day 0 is the last day of the month before and day 32
    // runs on into the next.
    std::int64_t days = orvane::days_from_civil(y, m0 + 1, 1) + (day - 1);
    std::int64_t t = days * 86400 + hour * 3600 + minute * 60 + second;
    // The offset is in 15-minute units east of UTC.
    if (offset >= -47 && offset <= 51)
        t -= static_cast<std::int64_t>(offset) * 15 * 60;
    return static_cast<time_t>(t);
}

// The seven-byte form of directory records, one binary byte per field. The caller supplies at
// least seven bytes; the last one is signed.
static time_t isodate7(bytes p)
{
    return iso_make_time(p[0], p[1], p[2], p[3], p[4], p[5], static_cast<signed char>(p[6]));
}

// The 17-byte form with decimal digits: "2024" becomes 124 years after 1900. Anything that is not
// a digit counts as 0, and bytes 14 and 15 are not used. The offset in the last byte is binary,
// not text.
static time_t isodate17(bytes p)
{
    auto num = [p](std::size_t at, std::size_t n) {
        std::int64_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v = v * 10 + (p[at + i] >= '0' && p[at + i] <= '9' ? p[at + i] - '0' : 0);
        return v;
    };
    return iso_make_time(num(0, 4) - 1900, num(4, 2), num(6, 2), num(8, 2), num(10, 2), num(12, 2),
                         static_cast<signed char>(p[16]));
}

// ------------------------------------------------------------------ directory records

static bool iso_next_continuation(archive_read* a, iso9660_state* iso, file_info* file, std::int64_t location,
                                  std::int64_t offset, std::int64_t size)
{
    const std::int64_t bs = iso->logical_block_size;
    // The block number is at most 32 bits and the block size 16, so the product cannot overflow;
    // the addition is checked all the same.
    const auto start = orvane::checked_add(location * bs, offset);
    // For a regular file with data, the area must also lie before that data, since reading moves
    // forward and the file's attributes are needed by then.
    const bool regular_after = start && (file->mode & AE_IFMT) == AE_IFREG && *start >= file->offset &&
                               file->size > 0;
    // An area lies in one block, ahead of everything read so far.
    if (!start || *start < iso->ce_floor || offset < 0 || size <= 0 || offset + size > bs || regular_after ||
        location >= iso->volume_block) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Invalid location in SUSP \"CE\" extension");
        return false;
    }
    if (++iso->continuation_areas > max_continuation_areas) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Too many SUSP \"CE\" extensions");
        return false;
    }
    // The area is only noted here. iso_read_continuations parses it when reading gets there, so
    // the record stays incomplete until then.
    iso->ce_queue.add({*start, file, size});
    return true;
}

// Appends all of `add` or nothing. False means the cap would be passed, which callers turn into a
// fatal error.
static bool iso_append_limited(std::string* s, std::string_view add, std::size_t cap)
{
    if (s->size() + add.size() > cap)
        return false;
    s->append(add);
    return true;
}

// Handles one NM entry: a flag byte, then text. The first one replaces the name from the directory
// record. With flag 1 and "long", then flag 0 and "name", the result is "longname". Flags 2 and 4
// stand for "." and "..", which build_pathname later refuses.
static bool parse_rockridge_nm(file_info* file, bytes data)
{
    if (!file->name_continues)
        file->name.clear();
    file->name_continues = false;
    if (data.empty())
        return true;
    const std::string_view text(reinterpret_cast<const char*>(data.data() + 1), data.size() - 1);
    switch (data[0]) {
    case 0: return iso_append_limited(&file->name, text, max_name_length);
    case 1:
        file->name_continues = true;
        return iso_append_limited(&file->name, text, max_name_length);
    case 2: return iso_append_limited(&file->name, ".", max_name_length);
    case 4: return iso_append_limited(&file->name, "..", max_name_length);
    // An unknown flag adds no text. If the name had just been cleared it stays empty, and
    // build_pathname refuses an empty name for everything but the root.
    default: return true;
    }
}

// Builds a link target from components of flag, length and text. The separator is written before a
// component rather than after it, so the target does not end in a stray slash. Root, "usr", "lib"
// gives "/", then "/usr" with an empty separator, then "/usr/lib".
static bool parse_rockridge_sl(file_info* file, bytes data)
{
    // A continuation counts only if there is text to continue; otherwise this entry starts a new
    // target.
    if (!(file->link_continues && !file->symlink.empty())) {
        file->symlink.clear();
        file->link_separator = {};
    }
    file->link_continues = false;
    if (data.empty())
        return true;
    if (data[0] == 1)
        file->link_continues = true;
    else if (data[0] != 0)
        return true;
    data = data.subspan(1);
    // A target split over several entries goes on where the last one left
    // off, separator included.
    std::string_view separator = file->link_separator;
    while (data.size() >= 2) {
        const unsigned flag = data[0];
        const std::size_t len = data[1];
        data = data.subspan(2);
        if (!iso_append_limited(&file->symlink, separator, max_link_length))
            return false;
        bool ok = true;
        switch (flag) {
        case 0:
        case 1: {
            // A component longer than its entry ends the parsing quietly, and the text gathered so
            // far is kept.
            if (len > data.size())
                return true;
            const std::string_view part(reinterpret_cast<const char*>(data.data()), len);
            ok = iso_append_limited(&file->symlink, part, max_link_length);
            // Flag 1 says that the component itself goes on in the next one, so "li" and "b" must
            // join as "lib" with nothing between them.
            separator = flag == 0 ? "/" : "";
            break;
        }
        case 2: ok = iso_append_limited(&file->symlink, ".", max_link_length); separator = "/"; break;
        case 4: ok = iso_append_limited(&file->symlink, "..", max_link_length); separator = "/"; break;
        case 8: ok = iso_append_limited(&file->symlink, "/", max_link_length); separator = ""; break;
        case 16:
            // Drops everything collected so far, including the separator added just above.
            file->symlink.clear();
            ok = iso_append_limited(&file->symlink, "ROOT", max_link_length);
            separator = "/";
            break;
        case 32: ok = iso_append_limited(&file->symlink, "hostname", max_link_length); separator = "/"; break;
        default: return true;
        }
        if (!ok)
            return false;
        // Flags without text of their own may still state a length; those bytes are passed over,
        // limited to what the entry holds.
        data = data.subspan(std::min(len, data.size()));
    }
    file->link_separator = separator;
    return true;
}

// Timestamps are stored back to back, and only those whose flag bit is set. The tests below must
// therefore keep this order, since each one taken moves `data` to the next. Flag 0x0E, for
// example, means 21 bytes holding modification, access and change time.
static void parse_rockridge_tf(file_info* file, bytes data)
{
    if (data.empty())
        return;
    const unsigned flag = data[0];
    const std::size_t width = (flag & 0x80) ? 17 : 7;
    data = data.subspan(1);
    auto next = [&data, width](time_t* t) {
        // When a stamp is cut short nothing is consumed, so the ones after it fail as well. Those
        // fields keep the date of the directory record.
        if (data.size() < width)
            return false;
        *t = width == 17 ? isodate17(data) : isodate7(data);
        data = data.subspan(width);
        return true;
    };
    time_t t;
    if ((flag & 0x01) && next(&t)) {
        file->birthtime = t;
        file->birthtime_set = true;
    }
    if ((flag & 0x02) && next(&t))
        file->mtime = t;
    if ((flag & 0x04) && next(&t))
        file->atime = t;
    if ((flag & 0x08) && next(&t))
        file->ctime = t;
}

// Reads the SUSP entries of one system use or continuation area.
// Writers fill the two words of a device number differently: some store
// the major and the minor number, others the halves of the system's
// 64-bit device number. That high half is 0 for every device this system
// can have (12-bit majors, 20-bit minors), so a high word with low bits
// set is a major number.
static dev_t iso_device_number(std::uint32_t high, std::uint32_t low)
{
    // Words 8 and 1 give makedev(8, 1); words 0 and 0x801 are taken as the complete number 0x801.
    if (high != 0 && (high & 0xfff) != 0)
        return makedev(high, low);
    return static_cast<dev_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

// Walks entries made of two capital letters, a length that includes the four header bytes, and a
// version. It stops without an error at the first bytes that do not look like an entry, such as
// zero padding. Only a bad or excessive CE, or a name or link that is too long, is fatal.
static int parse_rockridge(archive_read* a, iso9660_state* iso, file_info* file, bytes area)
{
    while (area.size() >= 4 && area[0] >= 'A' && area[0] <= 'Z' && area[1] >= 'A' && area[1] <= 'Z' &&
           area[2] >= 4 && area[2] <= area.size()) {
        const bytes e = area.first(area[2]);
        area = area.subspan(area[2]);
        // The entry has already been cut from the area, so one of another version is stepped over
        // as a whole.
        if (e[3] != 1)
            continue;
        const bytes data = e.subspan(4);
        const std::string_view sig(reinterpret_cast<const char*>(e.data()), 2);
        if (sig == "CE") {
            // Numbers in these entries take eight bytes, little-endian first and then big-endian,
            // so fields start 8 bytes apart and only the first half is read.
            if (e.size() == 28 &&
                !iso_next_continuation(a, iso, file, iso_le32(e, 4), iso_le32(e, 12), iso_le32(e, 20)))
                return ARCHIVE_FATAL;
        } else if (sig == "CL") {
            if (e.size() == 12) {
                file->cl_offset = static_cast<std::int64_t>(iso_le32(e, 4)) * iso->logical_block_size;
                iso->seen_rockridge = true;
            }
        } else if (sig == "NM") {
            if (!parse_rockridge_nm(file, data))
                return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Rockridge name is too long");
            iso->seen_rockridge = true;
        } else if (sig == "PN") {
            if (e.size() == 20) {
                file->rdev = iso_device_number(iso_le32(e, 4), iso_le32(e, 12));
                iso->seen_rockridge = true;
            }
        } else if (sig == "PX") {
            // Each field is taken only if the entry is long enough, so the shorter form without a
            // serial number leaves the block number as the file's identity. The mode replaces the
            // one from the directory record, file type included.
            if (e.size() >= 12)
                file->mode = static_cast<mode_t>(iso_le32(e, 4));
            if (e.size() >= 20)
                file->nlinks = iso_le32(e, 12);
            if (e.size() >= 28)
                file->uid = iso_le32(e, 20);
            if (e.size() >= 36)
                file->gid = iso_le32(e, 28);
            if (e.size() >= 44)
                file->number = iso_le32(e, 36);
            iso->seen_rockridge = true;
        } else if (sig == "RE") {
            file->re = true;
            iso->seen_rockridge = true;
        } else if (sig == "SL") {
            if (!parse_rockridge_sl(file, data))
                return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Rockridge symbolic link is too long");
            iso->seen_rockridge = true;
        } else if (sig == "ST") {
            // The terminator ends the entries of this area only.
            if (e.size() == 4)
                return ARCHIVE_OK;
        } else if (sig == "TF") {
            parse_rockridge_tf(file, data);
            iso->seen_rockridge = true;
        } else if (sig == "ZF") {
            // Only marks the file. The block size is checked in zisofs_start, and the header of
            // the body must later repeat both values.
            if (data.size() == 12 && data[0] == 'p' && data[1] == 'z') {
                file->zisofs = true;
                file->pz_log2_bs = data[3];
                file->pz_uncompressed_size = iso_le32(data, 4);
            }
        }
    }
    return ARCHIVE_OK;
}

// UTF-16BE to UTF-8; unpaired surrogates become U+FFFD.
static std::string iso_utf16be_to_utf8(bytes p)
{
    std::string out;
    // Stops before an odd last byte, which is ignored.
    for (std::size_t i = 0; i + 1 < p.size(); i += 2) {
        std::uint32_t c = archive_be16dec(p.data() + i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < p.size()) {
            const std::uint32_t lo = archive_be16dec(p.data() + i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
                // step of i passes over the low half.
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            } else {
                // Only the high half is replaced; the unit after it is decoded on its own in the
                // next round.
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        orvane::utf8_append(out, c);
    }
    return out;
}

// Removes the version and then the dot left by an empty extension: "README.;1" becomes "README."
// and then "README". Versions other than 1 stay in the name, and the size checks keep it from
// becoming empty.
static void iso_strip_version(std::string* name)
{
    if (name->size() > 2 && name->ends_with(";1"))
        name->resize(name->size() - 2);
    if (name->size() > 1 && name->back() == '.')
        name->pop_back();
}

// Makes a file record from one directory record; the record is owned by
// the release list. Returns nullptr with the error set.
static file_info* parse_file_info(archive_read* a, iso9660_state* iso, file_info* parent, bytes rec)
{
    // The span may be longer than the record, as it is for the root, where a whole block is
    // passed. It is cut to the stated length so that nothing below can read into the next record.
    const std::size_t reclen = rec.empty() ? 0 : rec[0];
    if (reclen <= 33 || reclen > rec.size()) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Invalid length of directory record");
        return nullptr;
    }
    rec = rec.first(reclen);
    const std::size_t name_len = rec[32];
    if (name_len == 0 || name_len > reclen - 33) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Invalid length of file identifier");
        return nullptr;
    }
    // An extent must start inside the volume. Whether it also ends there is checked by
    // read_children for directories and by parse_header for the rest.
    const std::uint32_t location = iso_le32(rec, 2);
    if (location >= iso->volume_block) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Invalid location of extent of file");
        return nullptr;
    }
    if (iso->all_files.size() >= max_file_records) {
        archive_set_error(a, ENOMEM, "Too many files in ISO9660 image");
        return nullptr;
    }
    auto owned = orvane::make_nothrow<file_info>();
    if (!owned) {
        archive_set_error(a, ENOMEM, "No memory for file entry");
        return nullptr;
    }
    file_info* file = owned.get();
    file->parent = parent;
    file->id = static_cast<std::uint32_t>(iso->all_files.size());
    file->offset = static_cast<std::int64_t>(location) * iso->logical_block_size;
    file->size = iso_le32(rec, 10);
    file->mtime = isodate7(rec.subspan(18, 7));
    file->atime = file->ctime = file->mtime;

    const bytes ident = rec.subspan(33, name_len);
    if (iso->joliet_level > 0) {
        // Takes at most 206 bytes, which is 103 UTF-16 units.
        file->name = iso_utf16be_to_utf8(ident.first(std::min<std::size_t>(name_len, 206)));
        iso_strip_version(&file->name);
    } else if (name_len == 1 && ident[0] == 0) {
        // A single zero byte is the name of a directory's own record. For the root it means no
        // name, so paths start with its children.
        file->name.clear();
    } else {
        file->name.assign(reinterpret_cast<const char*>(ident.data()), ident.size());
        iso_strip_version(&file->name);
    }
    const unsigned flags = rec[25];
    file->mode = (flags & 0x02) ? (AE_IFDIR | 0700) : (AE_IFREG | 0400);
    file->multi_extent = (flags & 0x80) != 0;
    // Files that share an extent get the same number, which is how hard links are found without
    // Rockridge.
    file->number = location;
    if (file->size == 0 && static_cast<std::int32_t>(location) >= 0)
        file->number = -1;

    if (iso->opt_support_rockridge) {
        // A padding byte follows names of even length so that this area starts at an even offset:
        // 8 name bytes give 33 + 8 + 1 = 42, and 9 give 33 + 9 = 42.
        std::size_t sua_start = 33 + name_len + ((name_len & 1) == 0 ? 1 : 0);
        bytes sua = sua_start < reclen ? rec.subspan(sua_start) : bytes{};
        // The SP entry is looked for in the root record alone. The root is parsed before all else,
        // so its answer holds for the whole tree.
        if (parent == nullptr && sua.size() >= 7 && sua[0] == 'S' && sua[1] == 'P' && sua[2] == 7 &&
            sua[3] == 1 && sua[4] == 0xBE && sua[5] == 0xEF) {
            iso->susp_skip = sua[6];
            iso->seen_susp = true;
            sua = sua.subspan(7);
        }
        // A new record starts with no open NM or SL, and with the skip announced by SP applied
        // first.
        if (iso->seen_susp) {
            file->name_continues = false;
            file->link_continues = false;
            sua = sua.subspan(std::min<std::size_t>(iso->susp_skip, sua.size()));
            if (parse_rockridge(a, iso, file, sua) != ARCHIVE_OK)
                return nullptr;
        } else {
            // With no SP in the root, system use areas are left alone for the rest of the image.
            iso->opt_support_rockridge = false;
        }
    }
    // Replaces a count from PX. next_entry sets the number of links it really found, and
    // parse_header works out the count for directories.
    file->nlinks = 1;
    // A CL placeholder is left out here; iso_relocate counts the real directory once it is back in
    // place.
    if (parent != nullptr && (file->mode & AE_IFMT) == AE_IFDIR && file->cl_offset == 0)
        ++parent->subdirs;
    iso->all_files.push_back(std::move(owned));
    return file;
}

// ------------------------------------------------------------------ reading the tree

static int iso_skip_to(archive_read* a, iso9660_state* iso, std::int64_t offset)
{
    // Moves forward only. An offset behind the current position is not an error and changes
    // nothing, so callers that need the exact place have to compare first.
    if (offset > iso->current_position) {
        const std::int64_t step = offset - iso->current_position;
        if (__archive_read_skip(a, step) != step)
            return ARCHIVE_FATAL;  // the skip set the message
        iso->current_position = offset;
    }
    return ARCHIVE_OK;
}

// Goes back to data behind the current position; the input can seek. In an
// image grown by a later session, the earlier session's files lie before
// the new tree, which has to be read first.
static int iso_seek_back(archive_read* a, iso9660_state* iso, std::int64_t offset)
{
    // Positions between data_end and the current position were passed without delivering file
    // data, so going back to them repeats nothing.
    if (offset < iso->data_end)
        return orvane::warn(a, ARCHIVE_ERRNO_MISC, "Ignoring data of %s: it lies before the end of data already read (%jd < %jd)",
                            iso->pathname.c_str(), static_cast<intmax_t>(offset), static_cast<intmax_t>(iso->data_end));
    // The stream counts from where the image starts, as current_position does.
    const std::int64_t target = a->file_position - (iso->current_position - offset);
    if (orvane::read_seek(a, target, SEEK_SET) != target)
        return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Cannot seek back to the data of %s", iso->pathname.c_str());
    iso->current_position = offset;
    return ARCHIVE_OK;
}

// The next `n` bytes of a directory area, exactly; none when they are not
// all there.
static bytes iso_read_block(archive_read* a, std::size_t n)
{
    // Looks at the bytes without consuming them. The caller must consume them and advance
    // current_position, or leave both as they are to read the same block again. Failure shows as a
    // null data pointer.
    const bytes p = orvane::read_ahead(a, n);
    if (p.data() == nullptr)
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Failed to read full block when scanning ISO9660 directory list");
    return p.data() == nullptr ? p : p.first(n);
}

// Reads the continuation areas that lie before `limit`, one block at a
// time. Areas behind the current position can no longer be reached.
static int iso_read_continuations(archive_read* a, iso9660_state* iso, std::int64_t limit)
{
    const std::int64_t bs = iso->logical_block_size;
    while (!iso->ce_queue.empty() && iso->ce_queue.top().key < limit) {
        // Rounds down to the block: with 2048-byte blocks an area at 53300 lies in the block at
        // 53248, at byte 52.
        const std::int64_t block = iso->ce_queue.top().key / bs * bs;
        if (block < iso->current_position) {
            iso->ce_queue.get();
            continue;
        }
        if (iso_skip_to(a, iso, block) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        const bytes b = iso_read_block(a, static_cast<std::size_t>(bs));
        if (b.data() == nullptr)
            return ARCHIVE_FATAL;
        // The top is looked at afresh each round, because parsing an area may queue another one in
        // this same block.
        while (!iso->ce_queue.empty() && iso->ce_queue.top().key < block + bs) {
            const ce_item ce = iso->ce_queue.get();
            // A chained area in this block must lie after the one naming it.
            iso->ce_floor = ce.key + 1;
            const auto at = static_cast<std::size_t>(ce.key - block);
            if (parse_rockridge(a, iso, ce.file, b.subspan(at, static_cast<std::size_t>(ce.size))) != ARCHIVE_OK)
                return ARCHIVE_FATAL;
        }
        // Consumed only now, since `b` points into the data read ahead.
        __archive_read_consume(a, bs);
        iso->current_position = block + bs;
    }
    return ARCHIVE_OK;
}

static bool iso_is_dir(const file_info* f);

// Reads one directory area and sorts its children into the heaps. A directory that lies behind the
// current position or past the end of the volume gives a warning and no children; errors inside
// the area are fatal.
static int read_children(archive_read* a, iso9660_state* iso, file_info* parent)
{
    const std::int64_t bs = iso->logical_block_size;
    if (parent->offset < iso->current_position)
        return orvane::warn(a, ARCHIVE_ERRNO_MISC, "Ignoring out-of-order directory (%s) %jd > %jd",
                            parent->name.c_str(), static_cast<intmax_t>(iso->current_position),
                            static_cast<intmax_t>(parent->offset));
    if (parent->offset + parent->size > iso->volume_size)
        return orvane::warn(a, ARCHIVE_ERRNO_MISC, "Directory is beyond end-of-media: %s", parent->name.c_str());
    // Continuation areas before the directory must be read first: once the skip has passed them
    // they are out of reach.
    if (iso_read_continuations(a, iso, parent->offset) != ARCHIVE_OK || iso_skip_to(a, iso, parent->offset) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    // A partly used last block is still read whole: 3000 bytes in blocks of 2048 make 2 blocks.
    const std::int64_t blocks = (parent->size + bs - 1) / bs;
    // Areas named by these records must lie behind the last block of the directory, as all of it
    // will have been consumed before any of them is read.
    iso->ce_floor = parent->offset + blocks * bs;
    // The first record of a file whose further extents are still to come, or null between files.
    file_info* multi = nullptr;
    for (std::int64_t i = 0; i < blocks; ++i) {
        const bytes p = iso_read_block(a, static_cast<std::size_t>(bs));
        if (p.data() == nullptr)
            return ARCHIVE_FATAL;
        bytes block = p;
        // Records never cross a block; a zero length ends the block's records.
        while (!block.empty() && block[0] != 0 && block[0] <= block.size()) {
            const bytes rec = block.first(block[0]);
            block = block.subspan(block[0]);
            if (rec.size() > 33 && rec[32] == 1 && (rec[33] == 0 || rec[33] == 1))
                continue;  // the directory itself and its parent
            file_info* child = parse_file_info(a, iso, parent, rec);
            if (child == nullptr)
                return ARCHIVE_FATAL;
            if (child->cl_offset != 0) {
                iso->cl_files.add({child->cl_offset, child});
            } else if (child->multi_extent || multi != nullptr) {
                if (multi == nullptr) {
                    multi = child;
                    iso->pending_files.add({child->offset, child});
                } else {
                    const auto total = orvane::checked_add(multi->size, child->size);
                    if (!total)
                        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Invalid size of multi extent file");
                    multi->size = *total;
                }
                try {
                    multi->extents.push_back({child->offset, child->size});
                } catch (const std::bad_alloc&) {
                    return orvane::fatal(a, ENOMEM, "No memory for multi extent");
                }
                if (!child->multi_extent)
                    multi = nullptr;
            } else if (iso_is_dir(child)) {
                iso->pending_dirs.add({child->offset, child});
            } else {
                iso->pending_files.add({child->offset, child});
            }
        }
        __archive_read_consume(a, bs);
        iso->current_position += bs;
    }
    return ARCHIVE_OK;
}

// Goes by the current mode, so a PX entry can change the answer given by the directory record.
static bool iso_is_dir(const file_info* f) { return (f->mode & AE_IFMT) == AE_IFDIR; }

// True when `f` is `ancestor` or lies below it.
static bool iso_is_within(const file_info* f, const file_info* ancestor)
{
    for (std::size_t depth = 0; f != nullptr && depth <= max_path_depth; f = f->parent, ++depth)
        if (f == ancestor)
            return true;
    return f != nullptr;  // too deep to tell: treat as inside
}

// Marks the record so that iso_insert_after can tell whether its parent already has a place in the
// order.
static void iso_queue(iso9660_state* iso, file_info* f)
{
    iso->output_queue.push_back(f);
    f->queued = true;
}

// `f` goes right after `parent` (before what was placed there earlier), or
// at the end when `parent` is not queued.
static void iso_insert_after(iso9660_state* iso, file_info* parent, file_info* f)
{
    // The parent may itself be a relocated directory that has no place yet. Going to the end is
    // good enough, since next_entry moves a child behind a parent that is still waiting.
    if (!parent->queued) {
        iso_queue(iso, f);
        return;
    }
    try {
        iso->placed_after[parent].push_back(f);
    } catch (const std::bad_alloc&) {
        __archive_errx(1, "Out of memory");
    }
    f->queued = true;
}

// Each queued directory, then what was placed after it, newest first, each
// of those followed by its own: one pass over the tree, no recursion.
static void iso_merge_placed(iso9660_state* iso)
{
    if (iso->placed_after.empty())
        return;
    std::deque<file_info*> merged;
    std::vector<file_info*> stack;
    for (file_info* f : iso->output_queue) {
        // With A and then B placed after P, and C placed after B, popping from the stack gives P,
        // B, C, A.
        stack.push_back(f);
        while (!stack.empty()) {
            file_info* x = stack.back();
            stack.pop_back();
            merged.push_back(x);
            if (auto it = iso->placed_after.find(x); it != iso->placed_after.end())
                stack.insert(stack.end(), it->second.begin(), it->second.end());
        }
    }
    iso->output_queue = std::move(merged);
    iso->placed_after.clear();
}

// Finds the directory one placeholder stands for and hangs it below the placeholder's parent. Both
// heaps ascend, so directories before the wanted offset have no placeholder left that could match
// and are queued under the parent they have.
static void iso_relocate(iso9660_state* iso, file_info* link)
{
    while (!iso->re_dirs.empty()) {
        file_item re = iso->re_dirs.get();
        if (re.file->offset < link->cl_offset) {
            iso_queue(iso, re.file);
            continue;
        }
        // A directory must not be moved below itself: its parent links would then form a ring.
        if (re.file->offset == link->cl_offset && !iso_is_within(link->parent, re.file)) {
            // The old parent loses a child directory and the new one gains it, which keeps both
            // link counts right and lets an emptied rr_moved be recognised.
            if (re.file->parent && re.file->parent->subdirs > 0)
                --re.file->parent->subdirs;
            ++link->parent->subdirs;
            re.file->parent = link->parent;
            iso_insert_after(iso, link->parent, re.file);
        } else {
            // Belongs to a later placeholder or to none, so it goes back for the next call.
            iso->re_dirs.add(re);
        }
        return;
    }
}

// Reads every directory before any file data and leaves the directories in output_queue. Taking
// the lowest offset each time means that children found on the way join the order by position.
// Returns the worst status met.
static int read_tree(archive_read* a, iso9660_state* iso)
{
    int status = ARCHIVE_OK;
    while (!iso->pending_dirs.empty()) {
        file_info* dir = iso->pending_dirs.get().file;
        const int r = read_children(a, iso, dir);
        if (r == ARCHIVE_FATAL)
            return r;
        // A directory that cannot be read is still listed; the rest of the
        // tree is read all the same.
        status = std::min(status, r);
        // Tested after read_children, which parses the continuation areas before a directory it
        // can reach, so a name or RE entry stored there is already known. Only a directory
        // directly below the root qualifies, and only the first.
        if (iso->seen_rockridge && dir->parent != nullptr && dir->parent->parent == nullptr &&
            iso->rr_moved == nullptr && (dir->name == "rr_moved" || dir->name == ".rr_moved")) {
            iso->rr_moved = dir;
        } else if (dir->re) {
            iso->re_dirs.add({dir->offset, dir});
        } else {
            iso_queue(iso, dir);
        }
    }
    // Beyond the first file's data the input is used for contents, so this is the last chance to
    // read continuation areas. With no files there is no limit.
    const std::int64_t first_data =
        iso->pending_files.empty() ? INT64_MAX : iso->pending_files.top().file->offset;
    if (iso_read_continuations(a, iso, first_data) != ARCHIVE_OK)
        return ARCHIVE_FATAL;

    // Without the holding directory nothing is moved back; relocated directories are listed where
    // they were found.
    if (iso->rr_moved == nullptr) {
        while (!iso->re_dirs.empty())
            iso->output_queue.push_back(iso->re_dirs.get().file);
        return status;
    }
    while (!iso->cl_files.empty())
        iso_relocate(iso, iso->cl_files.get().file);
    // Has to run before anything is added below, while the queue still holds just the directories
    // that others were placed after.
    iso_merge_placed(iso);
    // Directories that found no placeholder still live in rr_moved, so it is listed ahead of them.
    // Once emptied it is left out, and the count of its parent is corrected.
    if (iso->rr_moved->subdirs > 0) {
        iso->output_queue.push_back(iso->rr_moved);
        while (!iso->re_dirs.empty())
            iso->output_queue.push_back(iso->re_dirs.get().file);
    } else if (iso->rr_moved->parent && iso->rr_moved->parent->subdirs > 0) {
        --iso->rr_moved->parent->subdirs;
    }
    return status;
}

// Decides between the primary and the Joliet tree and queues the root of the chosen one. Rockridge
// on the primary tree wins over Joliet, unless the Joliet root lies first.
static int choose_volume(archive_read* a, iso9660_state* iso)
{
    if (!iso->opt_support_joliet)
        iso->joliet_level = 0;
    auto parse_root = [a, iso](std::int64_t location, std::int64_t size) -> file_info* {
        if (iso_skip_to(a, iso, location * iso->logical_block_size) != ARCHIVE_OK)
            return nullptr;
        if (location * iso->logical_block_size < iso->current_position) {
            archive_set_error(a, ARCHIVE_ERRNO_MISC, "Invalid location of root directory");
            return nullptr;
        }
        // A root size of zero still reads one byte, and a large root just its first block, where
        // its own record comes first.
        const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(size, 1, iso->logical_block_size));
        const bytes p = iso_read_block(a, n);
        if (p.data() == nullptr)
            return nullptr;
        const int level = iso->joliet_level;
        // The root's own name is a single byte even in a Joliet tree, so its record is parsed by
        // the plain rules and the level is put back afterwards.
        iso->joliet_level = 0;
        iso->ce_floor = iso->current_position + iso->logical_block_size;
        file_info* root = parse_file_info(a, iso, nullptr, p);
        iso->joliet_level = level;
        // The block is deliberately not consumed: read_children starts at the same offset and
        // reads it again.
        return root;
    };
    file_info* root;
    // Input is read forward, so after parsing a primary root that lies later the Joliet root could
    // no longer be reached.
    const bool joliet_first = iso->joliet_level > 0 && iso->joliet_root_location < iso->primary_root_location;
    if (joliet_first) {
        root = parse_root(iso->joliet_root_location, iso->joliet_root_size);
    } else {
        root = parse_root(iso->primary_root_location, iso->primary_root_size);
        if (root != nullptr && iso->seen_rockridge) {
            iso->joliet_level = 0;
        } else if (root != nullptr && iso->joliet_level > 0) {
            // The primary root showed no Rockridge entries, so the Joliet tree is read without
            // looking for them.
            iso->seen_susp = false;
            iso->opt_support_rockridge = false;
            root = parse_root(iso->joliet_root_location, iso->joliet_root_size);
        }
    }
    if (root == nullptr)
        return ARCHIVE_FATAL;
    iso->pending_dirs.add({root->offset, root});
    if (iso->seen_rockridge) {
        a->archive_format = ARCHIVE_FORMAT_ISO9660_ROCKRIDGE;
        a->archive_format_name = "ISO9660 with Rockridge extensions";
    }
    return ARCHIVE_OK;
}

// ------------------------------------------------------------------ headers

static file_info* next_entry(iso9660_state* iso)
{
    // Directories are served first, in the order read_tree left them. After that the queue carries
    // small groups of files made below.
    if (!iso->output_queue.empty()) {
        // Parents come before their children; a bounded number of moves
        // keeps a strange queue from turning this into a loop.
        std::size_t moves = iso->output_queue.size();
        for (;;) {
            file_info* f = iso->output_queue.front();
            if (f->parent == nullptr || f->parent->returned || moves == 0)
                break;
            --moves;
            // Moves a child right behind its waiting parent: with c belonging to p, the queue c,
            // p, q becomes p, c, q. A parent that is no longer in the queue cannot be waited for,
            // so the child goes out as it is.
            auto it = std::find(iso->output_queue.begin(), iso->output_queue.end(), f->parent);
            if (it == iso->output_queue.end())
                break;
            iso->output_queue.pop_front();
            it = std::find(iso->output_queue.begin(), iso->output_queue.end(), f->parent);
            iso->output_queue.insert(it + 1, f);
        }
        file_info* f = iso->output_queue.front();
        iso->output_queue.pop_front();
        return f;
    }
    if (iso->pending_files.empty())
        return nullptr;
    file_info* first = iso->pending_files.get().file;
    // Special files and empty ones form no link group and go out alone.
    if ((first->mode & AE_IFMT) != AE_IFREG || first->number == -1)
        return first;
    // Gathers the files with the same number so that parse_header sees them one after another.
    // Numbers 30, -1, 30, 41 give a queue of both 30s and then the empty file, and stop at 41.
    // Without setting the empty one aside it would separate the links.
    iso->output_queue.push_back(first);
    unsigned int count = 1;
    std::vector<file_info*> empties;
    while (!iso->pending_files.empty()) {
        file_info* next = iso->pending_files.top().file;
        if (next->number == -1) {
            empties.push_back(next);
        } else if (next->number == first->number) {
            iso->output_queue.push_back(next);
            ++count;
        } else {
            break;
        }
        iso->pending_files.get();
    }
    // Runs before the empty files are added, so they keep a count of 1.
    if (count > 1)
        for (file_info* f : iso->output_queue)
            f->nlinks = count;
    for (file_info* f : empties)
        iso->output_queue.push_back(f);
    file_info* f = iso->output_queue.front();
    iso->output_queue.pop_front();
    return f;
}

// A name from the image may not step out of its directory.
static bool iso_name_is_safe(const file_info* f)
{
    const std::string& n = f->name;
    // The root is usually nameless; a name it does carry begins every path.
    if (f->parent == nullptr && n.empty())
        return true;
    // An embedded zero byte is refused because the path is passed on as a C string and would be
    // cut short there.
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
           n.find('\0') == std::string::npos;
}

// Builds the path from the root down to `file`. Every component is checked, not just the last, so
// one bad directory name makes all entries below it fail. On failure the previous path is left in
// place.
static int build_pathname(archive_read* a, iso9660_state* iso, file_info* file)
{
    std::vector<const file_info*> chain;
    for (const file_info* f = file; f != nullptr; f = f->parent) {
        if (chain.size() >= max_path_depth)
            return orvane::failed(a, ARCHIVE_ERRNO_FILE_FORMAT, "Directory structure is too deep");
        if (!iso_name_is_safe(f))
            return orvane::failed(a, ARCHIVE_ERRNO_FILE_FORMAT, "Invalid file name in ISO9660 image");
        chain.push_back(f);
    }
    iso->pathname.clear();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if ((*it)->name.empty())
            continue;
        if (!iso->pathname.empty())
            iso->pathname += '/';
        iso->pathname += (*it)->name;
    }
    // Happens for a root without a name.
    if (iso->pathname.empty())
        iso->pathname.assign(1, '.');
    return ARCHIVE_OK;
}

// Declared early because parse_header starts the decoder, which is defined with the other data
// code.
static int zisofs_start(archive_read* a, iso9660_state* iso, file_info* file);

// Fills the entry and prepares reading its data. The order matters: bounds of the volume, then
// hard links, then position, and only then is the entry remembered for later links.
static int parse_header(archive_read* a, iso9660_state* iso, file_info* file, archive_entry* entry)
{
    // Cleared first so that each early return below leaves an entry without data: read_data then
    // finds no file and nothing remaining, and reports the end.
    iso->entry_file = nullptr;
    iso->entry_chunk = 0;
    iso->entry_bytes_remaining = 0;
    iso->entry_sparse_offset = 0;
    iso->zisofs.active = false;

    int r = build_pathname(a, iso, file);
    if (r != ARCHIVE_OK)
        return r;
    archive_entry_set_mode(entry, file->mode);
    archive_entry_set_uid(entry, static_cast<uid_t>(file->uid));
    archive_entry_set_gid(entry, static_cast<gid_t>(file->gid));
    archive_entry_set_nlink(entry, file->nlinks);
    if (file->birthtime_set)
        archive_entry_set_birthtime(entry, file->birthtime, 0);
    else
        archive_entry_unset_birthtime(entry);
    archive_entry_set_mtime(entry, file->mtime, 0);
    archive_entry_set_ctime(entry, file->ctime, 0);
    archive_entry_set_atime(entry, file->atime, 0);
    archive_entry_set_rdev(entry, file->rdev);
    archive_entry_set_size(entry, file->size);
    archive_entry_copy_pathname(entry, iso->pathname.c_str());
    if (!file->symlink.empty())
        archive_entry_copy_symlink(entry, file->symlink.c_str());

    const bool regular = (file->mode & AE_IFMT) == AE_IFREG;
    if (file->extents.empty())
        file->extents.push_back({file->offset, file->size});
    for (const auto& c : file->extents) {
        // A directory's extent was checked, if at all, when the tree was read.
        if (!iso_is_dir(file) && c.offset + c.size > iso->volume_size) {
            archive_set_error(a, ARCHIVE_ERRNO_MISC, "File is beyond end-of-media: %s", iso->pathname.c_str());
            archive_entry_set_size(entry, 0);
            return ARCHIVE_WARN;
        }
    }
    // Comes before the position check, since the data of a link usually lies behind the current
    // position already, delivered with the first name. The remembered path is not changed, so
    // further links point to that first name too.
    if (file->number != -1 && iso->previous_set && file->number == iso->previous_number && !iso_is_dir(file)) {
        archive_entry_copy_hardlink(entry, iso->previous_pathname.c_str());
        archive_entry_unset_size(entry);
        return ARCHIVE_OK;
    }
    if (!iso_is_dir(file) && file->offset < iso->current_position && file->size > 0) {
        if (!orvane::read_can_seek(a)) {
            archive_set_error(a, ARCHIVE_ERRNO_MISC, "Ignoring out-of-order file @%x (%s) %jd < %jd", file->id,
                              iso->pathname.c_str(), static_cast<intmax_t>(file->offset),
                              static_cast<intmax_t>(iso->current_position));
            // The data went by already: the entry is listed but never
            // restored as a file of zeros that looks complete.
            return ARCHIVE_FAILED;
        }
        // Only a regular file's data is read; the others need no move.
        if (regular && (r = iso_seek_back(a, iso, file->offset)) != ARCHIVE_OK)
            return r;
    }
    // Set only now, so an entry refused above does not become the target of a hard link.
    iso->previous_number = file->number;
    iso->previous_set = true;
    iso->previous_pathname = iso->pathname;
    if (iso_is_dir(file)) {
        // The directory's name in its parent and its own "." make two, and each child directory
        // adds one with its "..": three children give 5.
        archive_entry_set_nlink(entry, file->subdirs + 2);
        file->returned = true;
        return ARCHIVE_OK;
    }
    if (!regular)
        return ARCHIVE_OK;
    if (file->zisofs) {
        r = zisofs_start(a, iso, file);
        if (r != ARCHIVE_OK)
            return r;
        // The entry shows the size after decompression, while entry_bytes_remaining below counts
        // the stored bytes.
        archive_entry_set_size(entry, file->pz_uncompressed_size);
    }
    iso->entry_file = file;
    iso->entry_bytes_remaining = file->extents[0].size;
    return ARCHIVE_OK;
}

// The first call also picks the volume and reads the whole tree; later calls only take the next
// entry. A warning from the tree is returned with the first entry, which is still complete and
// readable.
static int iso_read_header(archive_read* a, iso9660_state* iso, archive_entry* entry)
{
    if (a->archive_format == 0) {
        a->archive_format = ARCHIVE_FORMAT_ISO9660;
        a->archive_format_name = "ISO9660";
    }
    int warning = ARCHIVE_OK;
    if (iso->udf_only)
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "UDF images are not supported: no ISO9660 volume found");
    if (!iso->tree_read) {
        iso->tree_read = true;
        // The block size is a divisor in the tree code, so it must be known to be positive before
        // that runs.
        if (iso->logical_block_size <= 0)
            return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Invalid ISO9660 volume descriptor");
        if (choose_volume(a, iso) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        warning = read_tree(a, iso);
        if (warning == ARCHIVE_FATAL)
            return ARCHIVE_FATAL;
    }
    file_info* file = next_entry(iso);
    if (file == nullptr)
        return ARCHIVE_EOF;
    if (file->size == 0)
        file->offset = iso->current_position;  // nothing to seek to
    else if (file->offset + file->size <= iso->volume_size && iso_skip_to(a, iso, file->offset) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    const int r = parse_header(a, iso, file, entry);
    if (r != ARCHIVE_OK)
        return r;
    if (warning != ARCHIVE_OK)
        return warning;  // the tree walk left its message
    return ARCHIVE_OK;
}

static int archive_read_format_iso9660_read_header(archive_read* a, archive_entry* entry)
{
    return iso_read_header(a, iso_state(a), entry);
}

// ------------------------------------------------------------------ data

static int zisofs_start(archive_read* a, iso9660_state* iso, file_info* file)
{
    auto& z = iso->zisofs;
    // Only 32, 64 and 128 KiB blocks exist; the bound also caps the tables.
    if (file->pz_log2_bs < 15 || file->pz_log2_bs > 17)
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Illegal zisofs file body");
    z.active = true;
    z.uncompressed_size = file->pz_uncompressed_size;
    z.log2_bs = file->pz_log2_bs;
    z.block_size = 1u << z.log2_bs;
    // Rounds up: 100000 bytes in 32 KiB blocks give (100000 + 32767) >> 15 = 4 blocks. There is
    // one pointer more than blocks, as each block ends where the next starts, so the table takes
    // 16 + 5 * 4 = 36 bytes.
    z.blocks = (static_cast<std::size_t>(z.uncompressed_size) + z.block_size - 1) >> z.log2_bs;
    z.table_size = 16 + (z.blocks + 1) * 4;
    z.next_block = 0;
    z.body_position = 0;
    try {
        z.table.clear();
        // Reserved up front, rounded up to a multiple of 1024, so that collecting the table piece
        // by piece does not reallocate.
        z.table.reserve((z.table_size + 1023) & ~std::size_t{1023});
        z.out.resize(z.block_size);
    } catch (const std::bad_alloc&) {
        return orvane::fatal(a, ENOMEM, "No memory for zisofs decompression");
    }
    return ARCHIVE_OK;
}

// Delivers one uncompressed block per call. The loop first collects the header and pointer table,
// however the input is split up, and then goes on to the next block. The returned buffer belongs
// to the state and is overwritten by the next block.
static int zisofs_read_data(archive_read* a, iso9660_state* iso, const void** buff, std::size_t* size,
                            std::int64_t* offset)
{
    auto& z = iso->zisofs;
    *buff = nullptr;
    *size = 0;
    *offset = iso->entry_sparse_offset;
    for (;;) {
        if (z.table.size() == z.table_size && z.next_block >= z.blocks) {
            // Whatever the body still holds is padding: skip it with the entry.
            *offset = z.uncompressed_size;
            return ARCHIVE_EOF;
        }
        if (z.table.size() < z.table_size) {
            const bytes p = orvane::read_ahead(a, 1);
            if (p.empty() || iso->entry_bytes_remaining <= 0)
                return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated zisofs file body");
            // Takes no more than the input has at hand, the extent still holds, and the table
            // still lacks, so the first block is not touched here.
            const auto n = static_cast<std::size_t>(std::min<std::int64_t>(
                {static_cast<std::int64_t>(p.size()), iso->entry_bytes_remaining,
                 static_cast<std::int64_t>(z.table_size - z.table.size())}));
            const std::size_t had = z.table.size();
            z.table.insert(z.table.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
            __archive_read_consume(a, static_cast<std::int64_t>(n));
            iso->current_position += static_cast<std::int64_t>(n);
            iso->data_end = std::max(iso->data_end, iso->current_position);
            iso->entry_bytes_remaining -= static_cast<std::int64_t>(n);
            z.body_position += static_cast<std::int64_t>(n);
            static const unsigned char magic[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
            // True in just one round, the one that completes the 16-byte header. The header must
            // agree with what the ZF entry announced, because the table was sized from those
            // values.
            if (had < 16 && z.table.size() >= 16 &&
                (std::memcmp(z.table.data(), magic, 8) != 0 || archive_le32dec(z.table.data() + 8) != z.uncompressed_size ||
                 z.table[12] != 4 || z.table[13] != z.log2_bs))
                return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Illegal zisofs file body");
            continue;
        }
        // Pointer i sits at 16 + 4 * i, so block 2 starts at the value in bytes 24 to 27 and ends
        // at the one in bytes 28 to 31.
        const std::size_t at = 16 + z.next_block * 4;
        const std::uint32_t start = archive_le32dec(z.table.data() + at);
        const std::uint32_t end = archive_le32dec(z.table.data() + at + 4);
        // Blocks have to follow each other without gaps, the first directly after the table.
        if (start != z.body_position)
            return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Illegal zisofs block pointers(cannot seek)");
        // The upper limit, 36864 bytes for 32 KiB blocks, also bounds how much has to be read
        // ahead in one piece.
        if (end < start || end - start > z.block_size + zisofs_block_slack ||
            static_cast<std::int64_t>(end - start) > iso->entry_bytes_remaining)
            return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Illegal zisofs block pointers");
        const std::uint32_t clen = end - start;
        const std::int64_t block_offset = static_cast<std::int64_t>(z.next_block) << z.log2_bs;
        // Full blocks except for the last: of 100000 bytes, block 3 holds 100000 - 98304 = 1696.
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(z.block_size, static_cast<std::int64_t>(z.uncompressed_size) - block_offset));
        ++z.next_block;
        if (clen == 0) {
            // A block of zeros is stored as nothing at all.
            std::fill(z.out.begin(), z.out.begin() + static_cast<std::ptrdiff_t>(want), 0);
            *buff = z.out.data();
            *size = want;
            *offset = block_offset;
            iso->entry_sparse_offset = block_offset + static_cast<std::int64_t>(want);
            return ARCHIVE_OK;
        }
        // The whole compressed block is requested at once because it is inflated in a single call.
        const bytes p = orvane::read_ahead(a, clen);
        if (p.empty())
            return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated zisofs file body");
        // Each block is a zlib stream of its own. Resetting keeps the memory that inflateInit
        // allocated.
        int zr = z.stream_valid ? inflateReset(&z.stream) : inflateInit(&z.stream);
        if (zr != Z_OK)
            return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Can't initialize zisofs decompression.");
        z.stream_valid = true;
        z.stream.next_in = const_cast<Bytef*>(p.data());
        z.stream.avail_in = clen;
        z.stream.next_out = z.out.data();
        // Limits the output to this block's share, so a stream that would inflate to more cannot
        // run past the buffer.
        z.stream.avail_out = static_cast<uInt>(want);
        zr = inflate(&z.stream, Z_NO_FLUSH);
        if (zr != Z_OK && zr != Z_STREAM_END)
            return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "zisofs decompression failed (%d)", zr);
        __archive_read_consume(a, clen);
        iso->current_position += clen;
        iso->data_end = std::max(iso->data_end, iso->current_position);
        iso->entry_bytes_remaining -= clen;
        z.body_position += clen;
        *buff = z.out.data();
        *size = want - z.stream.avail_out;
        *offset = block_offset;
        iso->entry_sparse_offset = block_offset + static_cast<std::int64_t>(*size);
        return ARCHIVE_OK;
    }
}

// Hands out stored data directly from the read-ahead buffer, as much as is there but not beyond
// the current extent. zisofs files take their own path.
static int archive_read_format_iso9660_read_data(archive_read* a, const void** buff, std::size_t* size,
                                                 std::int64_t* offset)
{
    auto* iso = iso_state(a);
    if (iso->zisofs.active) {
        try {
            return zisofs_read_data(a, iso, buff, size, offset);
        } catch (const std::bad_alloc&) {
            return orvane::fatal(a, ENOMEM, "No memory for zisofs decompression");
        }
    }
    *buff = nullptr;
    *size = 0;
    *offset = iso->entry_sparse_offset;
    file_info* file = iso->entry_file;
    // A loop rather than a single test, so that extents of zero length are passed over. Without a
    // file, or after the last extent, this is the end of the entry.
    while (iso->entry_bytes_remaining <= 0) {
        if (file == nullptr || iso->entry_chunk + 1 >= file->extents.size())
            return ARCHIVE_EOF;
        ++iso->entry_chunk;
        const extent_chunk& c = file->extents[iso->entry_chunk];
        if (c.offset < iso->current_position) {
            if (!orvane::read_can_seek(a)) {
                archive_set_error(a, ARCHIVE_ERRNO_MISC, "Ignoring out-of-order file (%s) %jd < %jd",
                                  iso->pathname.c_str(), static_cast<intmax_t>(c.offset),
                                  static_cast<intmax_t>(iso->current_position));
                // Gives up the remaining extents too, so the next call reports the end instead of
                // going on with a hole in the file.
                iso->entry_chunk = file->extents.size();
                return ARCHIVE_WARN;
            }
            if (const int r = iso_seek_back(a, iso, c.offset); r != ARCHIVE_OK) {
                iso->entry_chunk = file->extents.size();
                return r;
            }
        } else if (iso_skip_to(a, iso, c.offset) != ARCHIVE_OK) {
            return ARCHIVE_FATAL;
        }
        // Set only once the position is right, so a failed move leaves nothing to read.
        iso->entry_bytes_remaining = c.size;
    }
    const bytes p = orvane::read_ahead(a, 1);
    if (p.empty())
        return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Truncated input file");
    const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(p.size()), iso->entry_bytes_remaining);
    *buff = p.data();
    *size = static_cast<std::size_t>(n);
    *offset = iso->entry_sparse_offset;
    iso->entry_sparse_offset += n;
    iso->entry_bytes_remaining -= n;
    iso->current_position += n;
    iso->data_end = std::max(iso->data_end, iso->current_position);
    __archive_read_consume(a, n);
    return ARCHIVE_OK;
}

// The next header skips forward to the next file's data.
static int archive_read_format_iso9660_read_data_skip(archive_read* a)
{
    // Consumes nothing. It only makes the entry look finished, so a later read of its data reports
    // the end; the zlib stream is kept for the next zisofs file.
    auto* iso = iso_state(a);
    iso->entry_bytes_remaining = 0;
    iso->zisofs.active = false;
    if (iso->entry_file != nullptr)
        iso->entry_chunk = iso->entry_file->extents.size();
    return ARCHIVE_OK;
}

static constexpr orvane::read_format_ops iso9660_format_ops{
    "iso9660", archive_read_format_iso9660_bid, archive_read_format_iso9660_options,
    archive_read_format_iso9660_read_header, archive_read_format_iso9660_read_data,
    archive_read_format_iso9660_read_data_skip, archive_read_format_iso9660_cleanup};

// The state type named here must be the one that iso_state casts to, as the pointer itself carries
// no type.
int archive_read_support_format_iso9660(archive* a)
{
    return orvane::registered_once_is_ok(
        orvane::install_read_format<iso9660_state>(a, iso9660_format_ops, "Can't allocate iso9660 data"));
}
