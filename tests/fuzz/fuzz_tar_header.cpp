// Fuzz target for the tar header codecs: numeric fields, checksums, pax
// records and their values, and GNU sparse lists, on arbitrary bytes.
#include "tar_header.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace orvane;

static void fuzz_check(bool ok)
{
    if (!ok)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    // Numeric fields of every width the headers use, read from a copy of
    // exactly that width so any over-read lands outside the allocation.
    for (std::size_t width : {1u, 8u, 12u}) {
        if (size < width)
            continue;
        std::vector<char> field(data, data + width);
        (void)tar_atol(field.data(), width);
        (void)tar_atol8(field.data(), width);
        (void)tar_atol256(field.data(), width);
        (void)tar_atol10(field.data(), width);
    }
    {
        std::vector<char> all(data, data + size);
        (void)tar_atol10(all.data(), all.size());
    }

    // Whole header blocks.
    if (size >= tar_block_size) {
        tar_block h;
        std::copy_n(data, tar_block_size, h.begin());
        (void)checksum(h);
        (void)archive_block_is_null(h);
        for (tar_field f : {tar_name, tar_linkname, tar_magic, tar_uname, tar_prefix})
            (void)tar_field_text(h, f);
        for (tar_field f : {tar_mode, tar_uid, tar_size, tar_mtime, gnu_offset, gnu_realsize})
            (void)tar_field_number(h, f);
        tar_set_checksum(h);
        fuzz_check(checksum(h));
    }

    // Number formatting round trips through the decoder.
    if (size >= 8) {
        std::int64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = static_cast<std::int64_t>((static_cast<std::uint64_t>(v) << 8) | data[i]);
        char buf[12] = {};
        if (format_number(v, buf, 11, 12, false) && v >= 0)
            fuzz_check(tar_atol(buf, 12) == v);
        char oct[12] = {};
        if (format_octal(v, oct, 11))
            fuzz_check(tar_atol8(oct, 11) == v);
        char b256[12] = {};
        format_256(v, b256, 12);
        fuzz_check(tar_atol256(b256, 12) == v);
    }

    // Pax records, with every value decoded the ways the reader does.
    {
        std::string body(in);
        std::string_view rest(body);
        pax_record rec;
        for (int i = 0; i < 10000; ++i) {
            pax_parse r = pax_next_record(rest, rec);
            if (r != pax_parse::ok)
                break;
            std::int64_t s = 0;
            long ns = 0;
            pax_time(rec.value, s, ns);
            fuzz_check(ns >= 0 && ns < 1000000000);
            (void)pax_time_text(s, ns);
            (void)url_decode(rec.key);
            (void)base64_decode(rec.value);
            (void)tar_atol10(rec.value);
            std::vector<sparse_block> map;
            (void)gnu_sparse_01_parse(rec.value, map);
        }
    }

    // Encoders: what is written parses back to the same key and value.
    if (size >= 1) {
        const std::size_t cut = data[0] % (size + 1);
        std::string key = url_encode(in.substr(0, cut));
        if (key.empty())
            key = "k";
        std::string value = base64_encode({data, size});
        fuzz_check(base64_decode(value) == in);
        fuzz_check(url_decode(url_encode(in)) == in);
        std::string body;
        pax_record_append(body, key, value);
        fuzz_check(body.size() == pax_record_length(key.size(), value.size()));
        std::string_view rest(body);
        pax_record rec;
        if (key.find('=') == std::string::npos) {
            fuzz_check(pax_next_record(rest, rec) == pax_parse::ok);
            fuzz_check(rec.key == key && rec.value == value);
        }
    }
    return 0;
}
