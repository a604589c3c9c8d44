// Byte-order helpers: unaligned big- and little-endian codecs.
#ifndef ORVANE_ARCHIVE_ENDIAN_H
#define ORVANE_ARCHIVE_ENDIAN_H

#include <cstdint>

inline std::uint16_t archive_be16dec(const void* pp)
{ auto p = static_cast<const unsigned char*>(pp); return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t archive_be32dec(const void* pp)
{ auto p = static_cast<const unsigned char*>(pp);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3]; }
inline std::uint64_t archive_be64dec(const void* pp)
{ auto p = static_cast<const unsigned char*>(pp);
  return (std::uint64_t{archive_be32dec(p)} << 32) | archive_be32dec(p + 4); }
inline std::uint16_t archive_le16dec(const void* pp)
{ auto p = static_cast<const unsigned char*>(pp); return static_cast<std::uint16_t>((p[1] << 8) | p[0]); }
inline std::uint32_t archive_le32dec(const void* pp)
{ auto p = static_cast<const unsigned char*>(pp);
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0]; }
inline std::uint64_t archive_le64dec(const void* pp)
{ auto p = static_cast<const unsigned char*>(pp);
  return (std::uint64_t{archive_le32dec(p + 4)} << 32) | archive_le32dec(p); }

inline void archive_be16enc(void* pp, std::uint16_t u)
{ auto p = static_cast<unsigned char*>(pp); p[0] = (u >> 8) & 0xff; p[1] = u & 0xff; }
inline void archive_be32enc(void* pp, std::uint32_t u)
{ auto p = static_cast<unsigned char*>(pp);
  p[0] = (u >> 24) & 0xff; p[1] = (u >> 16) & 0xff; p[2] = (u >> 8) & 0xff; p[3] = u & 0xff; }
inline void archive_be64enc(void* pp, std::uint64_t u)
{ auto p = static_cast<unsigned char*>(pp);
  archive_be32enc(p, static_cast<std::uint32_t>(u >> 32)); archive_be32enc(p + 4, static_cast<std::uint32_t>(u)); }
inline void archive_le16enc(void* pp, std::uint16_t u)
{ auto p = static_cast<unsigned char*>(pp); p[1] = (u >> 8) & 0xff; p[0] = u & 0xff; }
inline void archive_le32enc(void* pp, std::uint32_t u)
{ auto p = static_cast<unsigned char*>(pp);
  p[3] = (u >> 24) & 0xff; p[2] = (u >> 16) & 0xff; p[1] = (u >> 8) & 0xff; p[0] = u & 0xff; }
inline void archive_le64enc(void* pp, std::uint64_t u)
{ auto p = static_cast<unsigned char*>(pp);
  archive_le32enc(p + 4, static_cast<std::uint32_t>(u >> 32)); archive_le32enc(p, static_cast<std::uint32_t>(u)); }

#endif
