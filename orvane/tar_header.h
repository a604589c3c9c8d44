// Tar on-disk layout shared by the tar reader and the ustar and pax writers:
// header fields, numeric codecs, checksum, pax records and GNU sparse maps.
#ifndef ORVANE_TAR_HEADER_H
#define ORVANE_TAR_HEADER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base64.h"

namespace orvane {

// ------------------------------------------------------------ header block

inline constexpr std::size_t tar_block_size = 512;

// A block a writer builds: a header, a sparse extension, padding.
using tar_block = std::array<unsigned char, tar_block_size>;
// A whole block as a reader finds it in the read-ahead buffer, or a
// writer's own block passed on for reading.
using tar_block_view = std::span<const unsigned char, tar_block_size>;

// Zero bytes after `size` bytes of data up to the next block boundary.
constexpr std::int64_t tar_block_padding(std::int64_t size)
{
    return (512 - (size & 511)) & 511;
}

struct tar_field {
    std::size_t offset;
    std::size_t width;
};

// Fields common to every dialect, and the ustar tail.
inline constexpr tar_field tar_name{0, 100};
inline constexpr tar_field tar_mode{100, 8};
inline constexpr tar_field tar_uid{108, 8};
inline constexpr tar_field tar_gid{116, 8};
inline constexpr tar_field tar_size{124, 12};
inline constexpr tar_field tar_mtime{136, 12};
inline constexpr tar_field tar_checksum{148, 8};
inline constexpr tar_field tar_typeflag{156, 1};
inline constexpr tar_field tar_linkname{157, 100};
inline constexpr tar_field tar_magic{257, 6};
inline constexpr tar_field tar_version{263, 2};
inline constexpr tar_field tar_uname{265, 32};
inline constexpr tar_field tar_gname{297, 32};
inline constexpr tar_field tar_devmajor{329, 8};
inline constexpr tar_field tar_devminor{337, 8};
inline constexpr tar_field tar_prefix{345, 155};

// The GNU dialect uses bytes 345..511 differently.
inline constexpr tar_field gnu_atime{345, 12};
inline constexpr tar_field gnu_ctime{357, 12};
inline constexpr tar_field gnu_offset{369, 12};
inline constexpr tar_field gnu_longnames{381, 4};
inline constexpr tar_field gnu_sparse_map{386, 96};
inline constexpr tar_field gnu_isextended{482, 1};
inline constexpr tar_field gnu_realsize{483, 12};

// One old-GNU sparse map entry: a 12-byte offset, then a 12-byte length.
inline constexpr std::size_t gnu_sparse_entry_size = 24;
inline constexpr std::size_t gnu_sparse_numeric_width = 12;
inline constexpr std::size_t gnu_sparse_header_entries = 4;
// An extension block holds 21 entries and its own is-extended byte.
inline constexpr std::size_t gnu_sparse_ext_entries = 21;
inline constexpr std::size_t gnu_sparse_ext_isextended = 504;

// Magic and version bytes (257..264).
inline constexpr std::string_view tar_ustar_magic{"ustar\0", 6};
inline constexpr std::string_view tar_ustar_version{"00", 2};
inline constexpr std::string_view tar_gnu_magic{"ustar  \0", 8};

// Digit counts D and maximum widths M of the written numeric fields.
inline constexpr int tar_mode_digits = 6, tar_mode_max = 8;
inline constexpr int tar_id_digits = 6, tar_id_max = 8;
inline constexpr int tar_dev_digits = 6, tar_dev_max = 8;
inline constexpr int tar_size_digits = 11, tar_size_max = 12;
inline constexpr int tar_mtime_digits = 11, tar_mtime_max = 11;

// The block every written header starts from. Mode, ids and device
// numbers: "000000 \0"; size and mtime: 11 zeros and a space; checksum:
// eight spaces; type '0'; "ustar\0" and "00".
constexpr tar_block make_template_header()
{
    tar_block t{};
    auto put = [&t](std::size_t off, std::string_view s) {
        for (std::size_t i = 0; i < s.size(); ++i)
            t[off + i] = static_cast<unsigned char>(s[i]);
    };
    for (std::size_t off : {tar_mode.offset, tar_uid.offset, tar_gid.offset,
                            tar_devmajor.offset, tar_devminor.offset})
        put(off, std::string_view("000000 \0", 8));
    put(tar_size.offset, "00000000000 ");
    put(tar_mtime.offset, "00000000000 ");
    put(tar_checksum.offset, "        ");
    put(tar_typeflag.offset, "0");
    put(tar_magic.offset, tar_ustar_magic);
    put(tar_version.offset, tar_ustar_version);
    return t;
}

inline constexpr tar_block template_header = make_template_header();

// A field of a header as text bytes.
inline std::string_view tar_field_chars(tar_block_view h, tar_field f)
{
    return {reinterpret_cast<const char*>(h.data() + f.offset), f.width};
}
// The field of a block being built, to be filled.
inline std::span<char> tar_field_chars(tar_block& h, tar_field f)
{
    return {reinterpret_cast<char*>(h.data() + f.offset), f.width};
}

// A text field cut at its first NUL; a value that fills the field has none.
std::string_view tar_field_text(tar_block_view h, tar_field f);

// ------------------------------------------------------------ numbers

// Decodes any numeric field: base-256 when the top bit of the first byte is
// set, octal otherwise. Saturates at the 64-bit limits, never wraps, and
// never reads past `width` bytes.
std::int64_t tar_atol(const char* p, std::size_t width);
std::int64_t tar_atol8(const char* p, std::size_t width);
std::int64_t tar_atol256(const char* p, std::size_t width);
// Decimal with the same rules, for pax values and sparse maps.
std::int64_t tar_atol10(const char* p, std::size_t width);
inline std::int64_t tar_atol10(std::string_view s) { return tar_atol10(s.data(), s.size()); }

inline std::int64_t tar_field_number(tar_block_view h, tar_field f)
{
    const std::string_view field = tar_field_chars(h, f);
    return tar_atol(field.data(), field.size());
}

// Exactly `digits` octal digits, zero-filled; a negative value writes all
// '0' and a value of 8^digits or more all '7'. False on either overflow.
bool format_octal(std::int64_t v, char* p, int digits);
// The low 8*width bits, big-endian two's complement, 0x80 set in byte 0.
void format_256(std::int64_t v, char* p, int width);
// Strict: octal in `digits` digits, false on overflow. Non-strict: octal in
// the fewest digits from `digits` to `maxsize`, else base-256 over
// `maxsize` bytes; never fails.
bool format_number(std::int64_t v, char* p, int digits, int maxsize, bool strict);

// ------------------------------------------------------------ checksum

// True when the stored checksum matches the unsigned or the signed byte sum.
bool checksum(tar_block_view h);
// Stores the unsigned sum as six octal digits, NUL, space.
void tar_set_checksum(tar_block& h);
// An all-zero block ends the archive.
bool archive_block_is_null(tar_block_view h);

// ------------------------------------------------------------ pax records

// The full length of the record "LEN KEY=VALUE\n".
std::size_t pax_record_length(std::size_t key_len, std::size_t value_len);
// Appends one record to `body`.
void pax_record_append(std::string& body, std::string_view key, std::string_view value);

struct pax_record {
    std::string_view key;
    std::string_view value;
};

enum class pax_parse {
    ok,          // a record was taken off the front
    end,         // nothing left
    bad_digits,  // a byte before the space is neither digit nor space
    too_long,    // LEN above 999999
    bad_length,  // LEN zero, past the end, or not ending in a newline
    no_equals,   // no '=' in the record
    empty_key,   // '=' right after the space
};

inline constexpr std::int64_t pax_record_max = 999999;
inline constexpr std::int64_t tar_special_body_max = 1048576;

// Takes the next record off the front of `body`.
pax_parse pax_next_record(std::string_view& body, pax_record& out);

// Time values: [-]seconds[.fraction], one real number; at most 9 fraction
// digits count. The nanoseconds (0..999999999) are never negative, so
// "-1.5" is seconds -2 and 500000000 ns, and is written back that way.
void pax_time(std::string_view s, std::int64_t& seconds, long& nanoseconds);
std::string pax_time_text(std::int64_t seconds, long nanoseconds);

// Extended-attribute names in keys, and their values.
std::string url_encode(std::string_view name);
std::string url_decode(std::string_view key);
// Base64 values skip line breaks and other stray bytes.
inline std::string base64_decode(std::string_view text)
{
    return base64_decode(text, base64_stray::skip);
}

// ------------------------------------------------------------ sparse maps

// A run of real data in a sparse file; everything between runs is a hole.
// `remaining` counts down while the run is served.
struct sparse_block {
    std::int64_t offset;
    std::int64_t remaining;
};

// The 0.1 form: "offset,length,offset,length...". False at a field with a
// byte other than a digit; the pairs before it stay appended. An unpaired
// trailing offset is dropped.
bool gnu_sparse_01_parse(std::string_view list, std::vector<sparse_block>& map);

} // namespace orvane

#endif
