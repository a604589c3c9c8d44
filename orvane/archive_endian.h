// Byte-order helpers: unaligned big- and little-endian codecs.
#ifndef ORVANE_ARCHIVE_ENDIAN_H
#define ORVANE_ARCHIVE_ENDIAN_H

#include <cstddef>
#include <cstdint>

namespace orvane::endian {

// The unsigned `T` in the sizeof(T) bytes at `pp`, most significant byte
// first when `big`, last otherwise.
template <class T, bool big>
inline T decode(const void* pp)
{
    // Going through unsigned char lets `pp` have any alignment and keeps bytes above 0x7f from
    // being sign-extended.
    auto p = static_cast<const unsigned char*>(pp);
    T v = 0;
    // The most significant byte is taken first in both orders; only the index differs. For the
    // bytes 12 34 (hex) and a 16-bit `T`, big gives 0x12 and then 0x1234, little starts at p[1]
    // and gives 0x3412.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v = static_cast<T>((v << 8) | p[big ? i : sizeof(T) - 1 - i]);
    return v;
}

// The inverse of decode: writes exactly sizeof(T) bytes at `pp`, which needs no alignment but must
// have room for them.
template <class T, bool big>
inline void encode(void* pp, T u)
{
    auto p = static_cast<unsigned char*>(pp);
    // Here the least significant byte comes first, so for 0x1234 the first round stores 0x34 in
    // p[1] when `big` and in p[0] otherwise.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        p[big ? sizeof(T) - 1 - i : i] = static_cast<unsigned char>(u >> (8 * i));
}

} // namespace orvane::endian

// The caller must have as many readable bytes at `p` as the result is wide; nothing here checks a
// length.
inline std::uint16_t archive_be16dec(const void* p) { return orvane::endian::decode<std::uint16_t, true>(p); }
inline std::uint32_t archive_be32dec(const void* p) { return orvane::endian::decode<std::uint32_t, true>(p); }
inline std::uint64_t archive_be64dec(const void* p) { return orvane::endian::decode<std::uint64_t, true>(p); }
inline std::uint16_t archive_le16dec(const void* p) { return orvane::endian::decode<std::uint16_t, false>(p); }
inline std::uint32_t archive_le32dec(const void* p) { return orvane::endian::decode<std::uint32_t, false>(p); }
inline std::uint64_t archive_le64dec(const void* p) { return orvane::endian::decode<std::uint64_t, false>(p); }

inline void archive_be16enc(void* p, std::uint16_t u) { orvane::endian::encode<std::uint16_t, true>(p, u); }
inline void archive_be32enc(void* p, std::uint32_t u) { orvane::endian::encode<std::uint32_t, true>(p, u); }
inline void archive_be64enc(void* p, std::uint64_t u) { orvane::endian::encode<std::uint64_t, true>(p, u); }
inline void archive_le16enc(void* p, std::uint16_t u) { orvane::endian::encode<std::uint16_t, false>(p, u); }
inline void archive_le32enc(void* p, std::uint32_t u) { orvane::endian::encode<std::uint32_t, false>(p, u); }
inline void archive_le64enc(void* p, std::uint64_t u) { orvane::endian::encode<std::uint64_t, false>(p, u); }

#endif
