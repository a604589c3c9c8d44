// Deflated fixtures made with zlib itself, so that the readers are tested
// against what the reference library writes.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace zfix {

// `in` deflated in one go: `window_bits` -15 gives a raw stream, 15 + 16 a
// gzip member.
inline std::string deflate_bytes(const std::string& in, int window_bits, int level = Z_DEFAULT_COMPRESSION)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

} // namespace zfix
