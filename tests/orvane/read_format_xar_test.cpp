// Tests for the xar reader: TOC parsing, every data encoding, digests, hard links, damage and hostile TOCs.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "archive_private.h"
#include "memory_reader.h"

namespace {

// ------------------------------------------------------------ building archives

std::string be16(unsigned v) { return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)}; }
// Goes through be16, upper half first, so 28 becomes the bytes 00 00 00 1c. The masks in be16 keep
// bytes at or above 0x80 from spilling into their neighbour.
std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }
std::string be64(std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v)); }

// Compresses in one call. A failure is only recorded as a test failure, so the caller still gets a
// string back.
std::string zlib_of(const std::string& in)
{
    // n goes in as the capacity and comes back as the length written. compressBound is zlib's
    // worst case, so incompressible input still fits.
    uLongf n = compressBound(in.size());
    std::string out(n, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
                        in.size(), 9), Z_OK);
    out.resize(n);
    return out;
}

std::string bzip2_of(const std::string& in)
{
    // bzip2 asks for room of the input plus one percent plus 600 bytes to guarantee that a
    // one-shot call succeeds.
    unsigned int n = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
    std::string out(n, '\0');
    // The C interface takes a non-const source pointer but does not write through it, hence the
    // const_cast.
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(in.data()),
                                       static_cast<unsigned int>(in.size()), 9, 0, 0), BZ_OK);
    out.resize(n);
    return out;
}

// Runs an encoder that the caller has already set up over the whole input and then frees it, so
// the stream must not be used again afterwards. xz_of and lzma_of differ only in the encoder they
// set up.
std::string lzma_run(lzma_stream& s, const std::string& in)
{
    // Everything must fit in this buffer, because lzma_code is called just once. The 4096 spare
    // bytes cover container overhead and input that does not shrink.
    std::string out(in.size() + 4096, '\0');
    s.next_in = reinterpret_cast<const uint8_t*>(in.data());
    s.avail_in = in.size();
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = out.size();
    // LZMA_FINISH says that no more input follows. LZMA_STREAM_END is the one result that means
    // the trailer was written too; LZMA_OK would mean that output is still pending.
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    // avail_out now counts the unused tail, so the difference is the number of bytes written.
    out.resize(out.size() - s.avail_out);
    lzma_end(&s);
    return out;
}

std::string xz_of(const std::string& in)
{
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_easy_encoder(&s, 6, LZMA_CHECK_CRC64), LZMA_OK);
    return lzma_run(s, in);
}

// Produces the older .lzma container through the "alone" encoder. Unlike the xz one it carries no
// integrity check of its own.
std::string lzma_of(const std::string& in)
{
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    EXPECT_EQ(lzma_alone_encoder(&s, &opt), LZMA_OK);
    return lzma_run(s, in);
}

// Returns the raw digest bytes, 20 of them for SHA-1. The TOC digest is stored in this form, while
// digests inside the TOC also go through hex.
std::string digest(const std::string& in, const EVP_MD* md)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), d, &n, md, nullptr);
    return std::string(reinterpret_cast<char*>(d), n);
}

// Iterating as unsigned char matters: a plain char of 0x80 or more could be negative and index
// before the table. The byte 0xaf gives "af".
std::string hex(const std::string& b)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// The defaults describe a well-formed gzip block with SHA-1 digests, and a test names just the
// fields it wants to differ. Designated initializers must follow the declaration order, so moving
// a field can break callers. An empty override text means "use the computed value".
struct stored_opts {
    std::string encoding = "application/x-gzip";
    std::string sum = "sha1";           // "md5", "sha1", "sha256", "sha512" or "" for none
    std::string a_sum_text{};           // replaces the archived digest text
    std::string e_sum_text{};           // replaces the extracted digest text
    // The deltas alter only the numbers written into the TOC. The bytes in the heap stay as they
    // are, so a non-zero delta makes the two disagree.
    std::int64_t size_delta = 0;        // added to the stated size
    std::int64_t offset_delta = 0;      // added to the stated offset
    std::int64_t length_delta = 0;      // added to the stated length
    std::string raw{};                  // stored bytes to use instead of encoding
};

// The heap follows a 20-byte SHA-1 of the compressed TOC, so every offset
// the builder hands out starts past it.
struct xar_builder {
    // Grows by appending, and each block's offset is taken from the current size. The order of
    // calls to stored() and data() is therefore the order of the blocks in the archive, which
    // matters to tests of a reader that cannot go back.
    std::string heap;

    std::string encode(const std::string& content, const std::string& enc)
    {
        if (enc == "application/x-gzip") return zlib_of(content);
        if (enc == "application/x-bzip2") return bzip2_of(content);
        if (enc == "application/x-xz") return xz_of(content);
        if (enc == "application/x-lzma") return lzma_of(content);
        // Any other name stores the bytes unchanged, which is how "application/octet-stream" is
        // handled.
        return content;
    }

    // The children of a <data> or <ea> element for `content`, stored in the heap.
    std::string stored(const std::string& content, const stored_opts& o = {})
    {
        // With raw set, the size and the extracted digest still describe content, and the encoding
        // label stays, so the reader is led to run the named decoder over foreign bytes.
        const std::string s = o.raw.empty() ? encode(content, o.encoding) : o.raw;
        // Must be computed before the append below. The first block gets offset 20; if it is 12
        // bytes long, the next one gets 32.
        const std::uint64_t offset = 20 + heap.size();
        heap += s;
        std::string x = "<length>" + std::to_string(static_cast<std::int64_t>(s.size()) + o.length_delta) +
                        "</length><offset>" + std::to_string(static_cast<std::int64_t>(offset) + o.offset_delta) +
                        "</offset><size>" + std::to_string(static_cast<std::int64_t>(content.size()) + o.size_delta) +
                        "</size><encoding style=\"" + o.encoding + "\"/>";
        // An empty sum leaves out both checksum elements, giving an entry with nothing to verify.
        if (!o.sum.empty()) {
            const EVP_MD* md = EVP_get_digestbyname(o.sum.c_str());
            // The archived digest covers the stored bytes, the extracted one the decoded content.
            // Since this one is taken from s even when raw is used, it matches the garbage, and
            // the error such a test sees comes from the decoder.
            const std::string a = o.a_sum_text.empty() ? hex(digest(s, md)) : o.a_sum_text;
            const std::string e = o.e_sum_text.empty() ? hex(digest(content, md)) : o.e_sum_text;
            x += "<archived-checksum style=\"" + o.sum + "\">" + a + "</archived-checksum>";
            x += "<extracted-checksum style=\"" + o.sum + "\">" + e + "</extracted-checksum>";
        }
        return x;
    }

    // File data needs just this wrapper. Extended attributes call stored() directly, because their
    // element also holds a name and an id.
    std::string data(const std::string& content, const stored_opts& o = {})
    {
        return "<data>" + stored(content, o) + "</data>";
    }
};

// The checksum element promises a 20-byte SHA-1 at heap offset 0. That has to agree with what
// xar_archive writes after the TOC and with the 20 that xar_builder adds to its offsets.
std::string toc_of(const std::string& files)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar>\n <toc>\n"
           "  <creation-time>2009-02-13T23:31:30Z</creation-time>\n"
           "  <checksum style=\"sha1\"><offset>0</offset><size>20</size></checksum>\n" +
           files + " </toc>\n</xar>\n";
}

struct archive_opts {
    // Added to the uncompressed TOC length in the header; the TOC itself does not change.
    std::int64_t ulen_delta = 0;
    std::uint32_t alg = 1;
    std::string ztoc{};  // compressed TOC bytes to use instead
};

// Takes a complete TOC document, so tests can pass malformed XML. The digest is computed over
// whatever compressed bytes are used, so replaced or cut TOC bytes still match their checksum and
// the error arises in a later stage.
std::string xar_archive(const std::string& toc, const std::string& heap, const archive_opts& o = {})
{
    const std::string ztoc = o.ztoc.empty() ? zlib_of(toc) : o.ztoc;
    // The fixed header is 4 + 2 + 2 + 8 + 8 + 4 = 28 bytes, the value stated in its own size
    // field. A new field here means changing that number.
    return "xar!" + be16(28) + be16(1) + be64(ztoc.size()) +
           be64(static_cast<std::uint64_t>(static_cast<std::int64_t>(toc.size()) + o.ulen_delta)) + be32(o.alg) +
           ztoc + digest(ztoc, EVP_sha1()) + heap;
}

// A header whose TOC checksum is named after the fixed fields (code 3), the
// name in a 36-byte field; the TOC says where that digest lies.
std::string xar_archive_named(const std::string& files, const std::string& heap, const std::string& name,
                              bool corrupt = false)
{
    const EVP_MD* md = EVP_get_digestbyname(name.c_str());
    // The size stated in the TOC follows the algorithm: 32 for SHA-256 and 64 for SHA-512. File
    // offsets passed in files must start after that many bytes.
    const std::string size = std::to_string(EVP_MD_get_size(md));
    const std::string toc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar>\n <toc>\n"
                            "  <checksum style=\"" + name + "\"><offset>0</offset><size>" + size +
                            "</size></checksum>\n" + files + " </toc>\n</xar>\n";
    const std::string ztoc = zlib_of(toc);
    // The corrupt variant flips one bit of the stored digest after it was computed, leaving the
    // TOC and the heap intact, so the digest comparison is the only thing that can fail.
    std::string sum = digest(ztoc, md);
    if (corrupt)
        sum[3] = static_cast<char>(sum[3] ^ 1);
    // Pads the name with NUL bytes to the full field: "sha256" is followed by 30 of them. The
    // stated header size becomes 28 + 36 = 64.
    std::string field = name;
    field.resize(36, '\0');
    return "xar!" + be16(28 + 36) + be16(1) + be64(ztoc.size()) + be64(toc.size()) + be32(3) + field + ztoc +
           sum + heap;
}

// Shorthand for the usual case: wraps the file elements with toc_of and takes the heap from the
// builder. The type of the first argument picks the overload, a builder here and a full TOC string
// above.
std::string xar_archive(const xar_builder& b, const std::string& files, const archive_opts& o = {})
{
    return xar_archive(toc_of(files), b.heap, o);
}

// A fixed seed makes the text the same on each call, so a test can call it again to get the
// expected value instead of keeping a copy. Unsigned arithmetic wraps by definition, so the
// sequence does not depend on the platform.
std::string big_text(std::size_t n)
{
    std::string s;
    unsigned x = 7;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += static_cast<char>('a' + (x >> 16) % 26);
        // The repeated phrase gives the compressors something to shrink, while the pseudo-random
        // letters keep the result from collapsing to a few bytes.
        if ((x >> 9) % 5 == 0) s += " words and words\n";
    }
    // The phrase can carry the text past n, so the end is cut to the exact length.
    s.resize(n);
    return s;
}

// ------------------------------------------------------------ reading archives

struct item {
    // Status of the header call. When it is ARCHIVE_FAILED or ARCHIVE_RETRY, the remaining fields
    // keep their defaults, apart from data_error, which then holds the header's message.
    int status = 0;
    std::string name, data, symlink, hardlink, uname, gname, fflags, xattrs, data_error;
    // ARCHIVE_EOF after a complete read. It stays 0 when the data was not read, either by request
    // or because the header failed.
    int data_status = 0;
    std::int64_t size = 0, uid = 0, gid = 0;
    mode_t mode = 0;
    unsigned nlink = 0;
    time_t mtime = 0;
    dev_t rdevmajor = 0, rdevminor = 0;
};

// last is the status that ended the walk, and error is filled only when that was not a plain end
// of archive. Failures of single entries are kept in items.
struct result {
    std::vector<item> items;
    int last = ARCHIVE_OK;
    std::string error;
    std::string format_name;
    int format = 0;
};

// Constructing a std::string from a null pointer is undefined, so an unset text field is turned
// into "" before it is stored or compared.
std::string text_or_empty(const char* s) { return s ? s : ""; }

// Walks the whole archive and copies out everything the tests compare. With read_data false the
// bodies are left unread, so the reader must get past them itself on the next header call. With
// all_formats it must also recognise xar among the other registered formats.
result read_all(const std::string& bytes, std::size_t step = 1000000, bool read_data = true,
                bool all_formats = false)
{
    result r;
    // The archive keeps the address of c, so c has to live until archive_read_finish below.
    memtest::chunked c{bytes, step};
    archive* a = archive_read_new();
    if (all_formats) {
        archive_read_support_compression_all(a);
        archive_read_support_format_all(a);
    } else {
        archive_read_support_format_xar(a);
    }
    EXPECT_EQ(archive_read_open(a, &c, nullptr, memtest::chunked_read, nullptr), ARCHIVE_OK);
    // The cap keeps a reader that repeats an entry error forever from hanging the test. If it is
    // reached, last is still ARCHIVE_OK, which satisfies neither a test expecting ARCHIVE_EOF nor
    // one expecting ARCHIVE_FATAL.
    for (int guard = 0; guard < 1000; ++guard) {
        archive_entry* e = nullptr;
        const int s = archive_read_next_header(a, &e);
        // These two statuses spoil one entry and not the archive, so the failure is recorded in
        // its place in the list and the walk goes on.
        if (s == ARCHIVE_FAILED || s == ARCHIVE_RETRY) {
            item failed;
            failed.status = s;
            failed.data_error = text_or_empty(archive_error_string(a));
            r.items.push_back(failed);
            continue;
        }
        // ARCHIVE_WARN still delivers a usable entry and falls through to be recorded with its
        // status. Whatever is left, end of archive or a fatal error, ends the loop.
        if (s != ARCHIVE_OK && s != ARCHIVE_WARN) {
            r.last = s;
            if (s != ARCHIVE_EOF)
                r.error = text_or_empty(archive_error_string(a));
            break;
        }
        item it;
        it.status = s;
        // The entry belongs to the reader and is reused by the next header call, so its strings
        // are copied here and no pointers are kept.
        it.name = text_or_empty(archive_entry_pathname(e));
        it.symlink = text_or_empty(archive_entry_symlink(e));
        it.hardlink = text_or_empty(archive_entry_hardlink(e));
        it.uname = text_or_empty(archive_entry_uname(e));
        it.gname = text_or_empty(archive_entry_gname(e));
        it.fflags = text_or_empty(archive_entry_fflags_text(e));
        it.size = archive_entry_size(e);
        it.uid = archive_entry_uid(e);
        it.gid = archive_entry_gid(e);
        it.mode = archive_entry_mode(e);
        it.nlink = archive_entry_nlink(e);
        it.mtime = archive_entry_mtime(e);
        it.rdevmajor = archive_entry_rdevmajor(e);
        it.rdevminor = archive_entry_rdevminor(e);
        // Rewinds the attribute cursor before the loop. Values come with a length and may contain
        // NUL bytes, so they are copied by size and joined as "name=value;".
        archive_entry_xattr_reset(e);
        const char* xn;
        const void* xv;
        std::size_t xs;
        while (archive_entry_xattr_next(e, &xn, &xv, &xs) == ARCHIVE_OK)
            it.xattrs += std::string(xn) + "=" + std::string(static_cast<const char*>(xv), xs) + ";";
        // A complete read ends with ARCHIVE_EOF, so any other result is a failure whose message
        // has to be fetched before the next call on the archive.
        if (read_data) {
            const int d = memtest::read_data(a, it.data);
            it.data_status = d;
            if (d != ARCHIVE_EOF)
                it.data_error = text_or_empty(archive_error_string(a));
        }
        r.items.push_back(it);
        // After a fatal error the reader cannot continue. The item is already in the list, so a
        // test sees the partial entry as well as the final status and message.
        if (it.data_status == ARCHIVE_FATAL) {
            r.last = ARCHIVE_FATAL;
            r.error = it.data_error;
            break;
        }
    }
    // Has to come after the walk, since the format is known only once the reader has looked at the
    // input, and before archive_read_finish, which frees the handle.
    r.format = archive_format(a);
    r.format_name = text_or_empty(archive_format_name(a));
    archive_read_finish(a);
    return r;
}

// Gives order and outcome in one string: a good "a" followed by an entry "b" with a warning gives
// "a;b!;".
std::string names_of(const result& r)
{
    std::string s;
    for (const auto& it : r.items)
        s += it.name + (it.status == ARCHIVE_OK ? "" : "!") + ";";
    return s;
}

// Name and body are inserted as they are, without escaping, so they must already be valid XML
// unless a test wants otherwise.
std::string file_xml(int id, const std::string& name, const std::string& body)
{
    return "<file id=\"" + std::to_string(id) + "\"><name>" + name + "</name>" + body + "</file>\n";
}

// ------------------------------------------------------------ tests

TEST(XarReader, ReadsEveryEncodingWithAnyReadSize)
{
    const std::string big = big_text(100000);  // several output pieces
    const std::string small = "hello, heap\n";
    xar_builder b;
    std::string files;
    // This element is left open so that "gz" nests inside it and comes out as "d/gz"; the closing
    // tag follows two statements later.
    files += "<file id=\"1\"><name>d</name><type>directory</type><mode>0750</mode>"
             "<uid>501</uid><user>alice</user><gid>20</gid><group>staff</group>"
             "<mtime>2009-02-13T23:31:30Z</mtime>";
    // Each data() call is its own statement, so the heap is filled in id order. A reader that only
    // moves forward depends on that.
    files += file_xml(2, "gz", "<type>file</type><mode>0644</mode>" + b.data(big));
    files += "</file>\n";
    files += file_xml(3, "bz", "<type>file</type>" + b.data(big, {.encoding = "application/x-bzip2"}));
    files += file_xml(4, "plain", "<type>file</type>" + b.data(small, {.encoding = "application/octet-stream"}));
    files += file_xml(5, "xz", "<type>file</type>" + b.data(big, {.encoding = "application/x-xz"}));
    files += file_xml(6, "lz", "<type>file</type>" + b.data(small, {.encoding = "application/x-lzma"}));
    files += file_xml(7, "md5", "<type>file</type>" + b.data(small, {.sum = "md5"}));
    files += file_xml(8, "nosum", "<type>file</type>" + b.data(small, {.sum = ""}));
    files += file_xml(9, "ln", "<type>symlink</type><link type=\"file\">plain</link>");
    files += file_xml(10, "empty", "<type>file</type>");
    const std::string bytes = xar_archive(b, files);

    struct want { std::string name, data; mode_t mode; };
    // Listed in id order. The entries whose XML gives no mode are expected with permissions 0777,
    // the symlink included.
    const want wants[] = {
        {"d", "", AE_IFDIR | 0750}, {"d/gz", big, AE_IFREG | 0644}, {"bz", big, AE_IFREG | 0777},
        {"plain", small, AE_IFREG | 0777}, {"xz", big, AE_IFREG | 0777}, {"lz", small, AE_IFREG | 0777},
        {"md5", small, AE_IFREG | 0777}, {"nosum", small, AE_IFREG | 0777}, {"ln", "", AE_IFLNK | 0777},
        {"empty", "", AE_IFREG | 0777},
    };
    // A step of 1 or 2 splits the header fields, the compressed TOC and the encoded data across
    // reads, while the largest delivers the archive at once.
    for (std::size_t step : {1, 2, 7, 100, 1000000}) {
        // In the skipping pass the names, modes and sizes must still be right, which shows that
        // they come from the TOC and not from decoding.
        for (bool read_data : {true, false}) {
            for (bool all : {false, true}) {
                SCOPED_TRACE("step " + std::to_string(step) + (read_data ? " read" : " skip") + (all ? " all" : ""));
                const result r = read_all(bytes, step, read_data, all);
                EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
                EXPECT_EQ(r.format, ARCHIVE_FORMAT_XAR);
                EXPECT_EQ(r.format_name, "xar");
                // Fatal on purpose: the loop and the fixed indexes below would run out of range
                // with fewer items.
                ASSERT_EQ(r.items.size(), std::size(wants));
                for (std::size_t i = 0; i < r.items.size(); ++i) {
                    const item& it = r.items[i];
                    SCOPED_TRACE(wants[i].name);
                    EXPECT_EQ(it.name, wants[i].name);
                    EXPECT_EQ(it.mode, wants[i].mode);
                    EXPECT_EQ(it.size, static_cast<std::int64_t>(wants[i].data.size()));
                    if (read_data) {
                        EXPECT_EQ(it.data_status, ARCHIVE_EOF) << it.data_error;
                        EXPECT_TRUE(it.data == wants[i].data);
                    }
                }
                EXPECT_EQ(r.items[0].uname, "alice");
                EXPECT_EQ(r.items[0].uid, 501);
                EXPECT_EQ(r.items[0].gname, "staff");
                EXPECT_EQ(r.items[0].gid, 20);
                // The seconds since 1970 for 2009-02-13T23:31:30Z, independent of the local time
                // zone.
                EXPECT_EQ(r.items[0].mtime, 1234567890);
                EXPECT_EQ(r.items[0].nlink, 2u);
                EXPECT_EQ(r.items[8].symlink, "plain");
            }
        }
    }
}

TEST(XarReader, ReturnsFilesByIdAndDropsBareDirectories)
{
    // The ids decide the order, not the nesting: y (1), z (2), x (3), top (10). "top" has nothing
    // but a name and a type and is dropped, though its name still prefixes its children. "x"
    // survives because it states a mode.
    const std::string files =
        "<file id=\"10\"><name>top</name><type>directory</type>"
        "<file id=\"3\"><name>x</name><type>directory</type><mode>0755</mode></file>"
        "<file id=\"1\"><name>y</name><type>file</type></file>"
        "</file>\n" +
        file_xml(2, "z", "<type>file</type>");
    const result r = read_all(xar_archive(xar_builder{}, files));
    EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
    EXPECT_EQ(names_of(r), "top/y;z;top/x;");
}

TEST(XarReader, GroupsHardLinksUnderTheOriginal)
{
    // Two members name id 5 as their original, so the group has three names and each reports 3
    // links. The original carries no link target and the others point to its path, while a file
    // outside the group reports 1.
    const std::string files = file_xml(5, "orig", "<type link=\"original\">file</type>") +
                              file_xml(6, "m1", "<type link=\"5\">hardlink</type>") +
                              file_xml(7, "m2", "<type link=\"5\">hardlink</type>") +
                              file_xml(8, "alone", "<type>file</type>");
    const result r = read_all(xar_archive(xar_builder{}, files));
    EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
    ASSERT_EQ(r.items.size(), 4u);
    EXPECT_EQ(r.items[0].nlink, 3u);
    EXPECT_EQ(r.items[0].hardlink, "");
    EXPECT_EQ(r.items[1].nlink, 3u);
    EXPECT_EQ(r.items[1].hardlink, "orig");
    EXPECT_EQ(r.items[2].nlink, 3u);
    EXPECT_EQ(r.items[2].hardlink, "orig");
    EXPECT_EQ(r.items[3].nlink, 1u);
}

TEST(XarReader, DecodesFileFields)
{
    // The rows pin lenient parsing. A time must match entirely: no "Z", a trailing "x" or month 13
    // all give 0. Numbers stop at the first non-digit, so "123abc" is 123 and "x9" is 0. Base64
    // ends at the padding, so "junk" is ignored. An unknown type becomes a regular file.
    struct {
        const char* body;  // inside <file id="1">
        std::function<void(const item&)> check;
    } cases[] = {
        {"<name>n</name><mtime>2009-02-13T23:31:30Z</mtime>", [](const item& i) { EXPECT_EQ(i.mtime, 1234567890); }},
        {"<name>n</name><mtime>2009-02-13T23:31:30</mtime>", [](const item& i) { EXPECT_EQ(i.mtime, 0); }},
        {"<name>n</name><mtime>2009-02-13T23:31:30Zx</mtime>", [](const item& i) { EXPECT_EQ(i.mtime, 0); }},
        {"<name>n</name><mtime>2009-13-13T23:31:30Z</mtime>", [](const item& i) { EXPECT_EQ(i.mtime, 0); }},
        {"<name>n</name><mtime>1970-01-01T00:00:00Z</mtime>", [](const item& i) { EXPECT_EQ(i.mtime, 0); }},
        {"<name>n</name><mtime>2000-03-01T00:00:00Z</mtime>", [](const item& i) { EXPECT_EQ(i.mtime, 951868800); }},
        {"<name enctype=\"base64\">YWJj</name>", [](const item& i) { EXPECT_EQ(i.name, "abc"); }},
        {"<name enctype=\"base64\">YWJjZA==junk</name>", [](const item& i) { EXPECT_EQ(i.name, "abcd"); }},
        {"<name>n</name><type>dir</type><mode>0700</mode>", [](const item& i) { EXPECT_EQ(i.mode & AE_IFMT, static_cast<mode_t>(AE_IFDIR)); }},
        {"<name>n</name><type>fifo</type><mode>4755</mode>",
         [](const item& i) { EXPECT_EQ(i.mode, static_cast<mode_t>(AE_IFIFO | 04755)); }},
        {"<name>n</name><type>nonsense</type>", [](const item& i) { EXPECT_EQ(i.mode, static_cast<mode_t>(AE_IFREG | 0777)); }},
        {"<name>n</name><uid>123abc</uid><gid>x9</gid>",
         [](const item& i) { EXPECT_EQ(i.uid, 123); EXPECT_EQ(i.gid, 0); }},
        {"<name>n</name><type>block special</type><device><major>8</major><minor>3</minor></device>",
         [](const item& i) {
             // Only the type bits are compared, because this row gives no mode and the permission
             // part would be the default.
             EXPECT_EQ(i.mode & AE_IFMT, static_cast<mode_t>(AE_IFBLK));
             EXPECT_EQ(i.rdevmajor, 8u);
             EXPECT_EQ(i.rdevminor, 3u);
         }},
        {"<name>n</name><flags><UserNoDump/><SystemAppend/><Bogus/></flags><ext2><NoAtime/></ext2>",
         [](const item& i) { EXPECT_EQ(i.fflags, "nodump,sappend,noatime"); }},
        {"<name>n</name><unknown><name>ignored</name><file id=\"2\"/></unknown>",
         [](const item& i) { EXPECT_EQ(i.name, "n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Wraps the body by hand and not with file_xml, because some rows vary the name element
        // itself.
        const result r = read_all(xar_archive(xar_builder{}, std::string("<file id=\"1\">") + c.body + "</file>"));
        EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
        // Also proves that children of an unknown element are ignored: the row with a nested file
        // of id 2 must still give one entry.
        ASSERT_EQ(r.items.size(), 1u);
        c.check(r.items[0]);
    }
}

TEST(XarReader, ReadsExtendedAttributesInIdOrder)
{
    xar_builder b;
    // The attribute with the smaller id is stored first, though listed last.
    const std::string first = b.stored("one", {.encoding = "application/octet-stream"});
    // Large enough that the attribute spans many reads at the small steps. Its id is 2, so it must
    // be read after "one", although the XML lists it first; reading in listed order would need a
    // step backwards.
    const std::string second = b.stored(big_text(50000));
    // Stored after both attributes, because those are read along with the header, before the file
    // data.
    const std::string data = b.data("body");
    const std::string files = file_xml(1, "f", "<type>file</type><ea id=\"2\"><name>user.big</name>" + second +
                                                   "</ea><ea id=\"1\"><name>user.one</name>" + first + "</ea>" + data);
    for (std::size_t step : {1, 5, 1000000}) {
        SCOPED_TRACE(step);
        const result r = read_all(xar_archive(b, files), step);
        EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
        ASSERT_EQ(r.items.size(), 1u);
        // The entry hands attributes out newest first.
        EXPECT_TRUE(r.items[0].xattrs == "user.big=" + big_text(50000) + ";user.one=one;")
            << r.items[0].xattrs.substr(0, 40) << "... " << r.items[0].xattrs.size();
        EXPECT_EQ(r.items[0].data, "body");
    }
}

TEST(XarReader, ReportsDamagedEntriesAndGoesOn)
{
    // header_status and data_status tell where the damage must show: a wrong digest is noticed
    // while reading data, an unreachable offset already at the header.
    struct {
        const char* label;
        stored_opts first;
        int header_status, data_status;
        const char* error;
    } cases[] = {
        {"archived digest", {.a_sum_text = std::string(40, '0')}, ARCHIVE_OK, ARCHIVE_FAILED, "Sumcheck error"},
        {"extracted digest", {.e_sum_text = std::string(40, 'f')}, ARCHIVE_OK, ARCHIVE_FAILED, "Sumcheck error"},
        {"digest not hex", {.e_sum_text = "zz" + std::string(38, '0')}, ARCHIVE_OK, ARCHIVE_FAILED, "Sumcheck error"},
        {"digest too short", {.e_sum_text = "abcd"}, ARCHIVE_OK, ARCHIVE_FAILED, "Sumcheck error"},
        {"offset behind", {.offset_delta = -1}, ARCHIVE_FAILED, 0, "Cannot seek."},  // into the TOC checksum
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        xar_builder b;
        // The damaged entry lies in front of the good one in the heap, so the reader has to end up
        // at the right position after the failure for "second" to decode.
        std::string files = file_xml(1, "bad", "<type>file</type>" + b.data("first", c.first));
        files += file_xml(2, "good", "<type>file</type>" + b.data("second"));
        const result r = read_all(xar_archive(b, files));
        EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
        ASSERT_EQ(r.items.size(), 2u);
        EXPECT_EQ(r.items[0].status, c.header_status);
        // After a failed header read_all does not touch the data, so there is no data status to
        // compare.
        if (c.header_status == ARCHIVE_OK) {
            EXPECT_EQ(r.items[0].data_status, c.data_status);
        }
        // read_all keeps the message in data_error for both kinds of failure, so one check serves
        // all rows.
        EXPECT_EQ(r.items[0].data_error, c.error);
        EXPECT_EQ(r.items[1].name, "good") << r.items[1].status << r.items[1].data_error;
        EXPECT_EQ(r.items[1].data, "second");
        EXPECT_EQ(r.items[1].data_status, ARCHIVE_EOF);
    }
}

// SHA-256 and SHA-512 digests are checked like the others, for file data
// and for the TOC named in the header.
TEST(XarReader, VerifiesSha256AndSha512)
{
    for (const std::string alg : {"sha256", "sha512"}) {
        SCOPED_TRACE(alg);
        // Two hex digits per byte: SHA-256 has 32 bytes and SHA-512 has 64.
        const std::size_t hex_len = alg == "sha256" ? 64 : 128;
        struct {
            const char* label;
            stored_opts first;
            int data_status;
        } cases[] = {
            {"right digests", {.sum = alg}, ARCHIVE_EOF},
            {"archived digest", {.sum = alg, .a_sum_text = std::string(hex_len, '0')}, ARCHIVE_FAILED},
            {"extracted digest", {.sum = alg, .e_sum_text = std::string(hex_len, 'f')}, ARCHIVE_FAILED},
            {"digest of another length", {.sum = alg, .e_sum_text = std::string(40, '0')}, ARCHIVE_FAILED},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            xar_builder b;
            std::string files = file_xml(1, "first", "<type>file</type>" + b.data("first data", c.first));
            // The follow-up entry uses the same algorithm, so a digest state left over from the
            // failed entry would show here.
            files += file_xml(2, "good", "<type>file</type>" + b.data("second", {.sum = alg}));
            const result r = read_all(xar_archive(b, files));
            EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
            ASSERT_EQ(r.items.size(), 2u);
            EXPECT_EQ(r.items[0].data_status, c.data_status);
            if (c.data_status != ARCHIVE_EOF) {
                EXPECT_EQ(r.items[0].data_error, "Sumcheck error");
            } else {
                EXPECT_EQ(r.items[0].data, "first data");
            }
            EXPECT_EQ(r.items[1].data, "second");
            EXPECT_EQ(r.items[1].data_status, ARCHIVE_EOF);
        }
        // The TOC digest: the heap of these archives starts at the digest's
        // end, whose length the algorithm gives.
        const std::size_t sum_len = hex_len / 2;
        std::string heap = zlib_of("toc checked");
        // Written by hand because xar_builder assumes a 20-byte digest. Here the data starts at 32
        // or 64, and the stated size 11 is the length of "toc checked".
        const std::string files = file_xml(1, "f", "<type>file</type><data><length>" + std::to_string(heap.size()) +
                                                 "</length><offset>" + std::to_string(sum_len) + "</offset><size>11</size>"
                                                 "<encoding style=\"application/x-gzip\"/></data>");
        auto r = read_all(xar_archive_named(files, heap, alg), 7);
        EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
        ASSERT_EQ(r.items.size(), 1u);
        EXPECT_EQ(r.items[0].data, "toc checked");
        // The same archive with one digest bit flipped. The TOC cannot be relied on, so the error
        // is fatal and comes before any entry is returned.
        r = read_all(xar_archive_named(files, heap, alg, true), 7);
        EXPECT_EQ(r.last, ARCHIVE_FATAL);
        EXPECT_EQ(r.error, "Sumcheck error");
        EXPECT_TRUE(r.items.empty());
    }
}

TEST(XarReader, DataBehindTheCurrentPositionCannotBeReached)
{
    xar_builder b;
    // Calling data() once and using its text twice makes both files point at the same heap bytes.
    // Reading "a" moves past them, and the archive was opened without a seek callback.
    const std::string d = b.data("shared");
    const std::string files = file_xml(1, "a", "<type>file</type>" + d) + file_xml(2, "b", "<type>file</type>" + d);
    const result r = read_all(xar_archive(b, files));
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].data, "shared");
    EXPECT_EQ(r.items[1].status, ARCHIVE_FAILED);
    EXPECT_EQ(r.items[1].data_error, "Cannot seek.");
    // The unreachable entry fails alone, and the walk still reaches a normal end.
    EXPECT_EQ(r.last, ARCHIVE_EOF);
}

// Each hostile archive ends with a clear fatal error, never a crash or hang.
TEST(XarReader, RejectsHostileArchives)
{
    // 300 directories, each inside the one before, with distinct ids so that depth is the only
    // unusual thing about them.
    const std::string deep = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "<file id=\"" + std::to_string(i + 1) + "\"><name>d</name><type>directory</type>";
        for (int i = 0; i < 300; ++i) s += "</file>";
        return s;
    }();
    // Each of the 400 children repeats the 60000-character directory name in its path. The paths
    // add up to about 24 million characters from a TOC of less than 100 KB, so a limit on TOC size
    // alone would not catch it.
    const std::string many_long_paths = [] {
        std::string s = "<file id=\"1\"><name>" + std::string(60000, 'n') + "</name><type>directory</type>";
        for (int i = 0; i < 400; ++i) s += "<file id=\"" + std::to_string(i + 2) + "\"><name>c</name></file>";
        return s + "</file>";
    }();
    // Entity a is 10 characters, b is 8 times that, and c is 640. That is a small expansion, and
    // it still has to be refused.
    const std::string laughs =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE xar [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>\n<xar><toc><file id=\"1\"><name>&c;</name></file></toc></xar>\n";
    // Must end as a parsing error and not with a local file's content as the entry name.
    const std::string external =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE xar [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>\n"
        "<xar><toc><file id=\"1\"><name>&e;</name></file></toc></xar>\n";

    // make builds the archive on demand, once per read size. The lambdas that capture by reference
    // use the strings above, which outlive the table.
    struct hostile {
        const char* label;
        std::function<std::string()> make;
        const char* error;  // start of the message
    };
    const hostile cases[] = {
        {"toc checksum", [] {
             // The builder's heap is empty, so the archive ends with the TOC digest and its last
             // byte is a digest byte.
             std::string s = xar_archive(xar_builder{}, file_xml(1, "f", ""));
             const std::size_t at = s.size() - 1;
             s[at] = static_cast<char>(s[at] ^ 1);
             return s;
         }, "Sumcheck error"},
        {"toc size too small", [] { return xar_archive(xar_builder{}, file_xml(1, "f", ""), {.ulen_delta = -10}); },
         "TOC uncompressed size error"},
        {"toc size too large", [] { return xar_archive(xar_builder{}, file_xml(1, "f", ""), {.ulen_delta = 1}); },
         "TOC uncompressed size error"},
        {"toc size absurd", [] { return xar_archive(xar_builder{}, "", {.ulen_delta = std::int64_t{1} << 40}); },
         "TOC too large"},
        {"toc not zlib", [] { return xar_archive("", "", {.ztoc = "this is not zlib data"}); },
         "TOC decompression failed"},
        {"toc cut short", [] {
             // The digest and the stated compressed length are those of the 30 bytes kept, so the
             // checksum passes and the failure appears when the XML ends too early.
             const std::string toc = toc_of(file_xml(1, "f", ""));
             return xar_archive(toc, "", {.ztoc = zlib_of(toc).substr(0, 30)});
         }, "XML Parsing error"},
        {"malformed xml", [] { return xar_archive("<xar><toc><file id=\"1\"></toc></xar>", ""); },
         "XML Parsing error"},
        {"deep nesting", [&] { return xar_archive(xar_builder{}, deep); }, "XML Parsing error"},
        {"entity expansion", [&] { return xar_archive(laughs, ""); }, "XML Parsing error"},
        {"external entity", [&] { return xar_archive(external, ""); }, "XML Parsing error"},
        {"paths beyond the budget", [&] { return xar_archive(xar_builder{}, many_long_paths); }, "TOC too large"},
        {"offset beyond the heap", [] {
             xar_builder b;
             return xar_archive(b, file_xml(1, "f", "<type>file</type>" + b.data("abc", {.offset_delta = 100000})));
         }, "Truncated input file"},
        {"length beyond the heap", [] {
             xar_builder b;
             return xar_archive(b, file_xml(1, "f", "<type>file</type>" + b.data("abc", {.length_delta = 100000})));
         }, "Truncated archive file"},
        {"more data than stated", [] {
             // A million zero bytes compress to very little, and the stated size is 1000000 -
             // 999990 = 10. The reader must stop on the excess output and not deliver it.
             xar_builder b;
             return xar_archive(b, file_xml(1, "f", "<type>file</type>" +
                                                        b.data(std::string(1000000, '\0'), {.size_delta = -999990})));
         }, "Decompressed size error"},
        {"less data than stated", [] {
             // Three bytes are stored and 8 are stated, so the decoder finishes before the size is
             // reached.
             xar_builder b;
             return xar_archive(b, file_xml(1, "f", "<type>file</type>" + b.data("abc", {.size_delta = 5})));
         }, "Decompressed size error"},
        {"corrupt gzip data", [] {
             xar_builder b;
             return xar_archive(b, file_xml(1, "f", "<type>file</type>" + b.data("abc", {.raw = "garbage!"})));
         }, "File decompression failed"},
        {"corrupt bzip2 data", [] {
             // Starts with a valid bzip2 stream header, so the decoder gets going and fails on the
             // block that follows.
             xar_builder b;
             return xar_archive(b, file_xml(1, "f", "<type>file</type>" +
                                                        b.data("abc", {.encoding = "application/x-bzip2", .raw = "BZh9garbage"})));
         }, "bzip decompression failed"},
        {"corrupt xz data", [] {
             xar_builder b;
             return xar_archive(b, file_xml(1, "f", "<type>file</type>" +
                                                        b.data("abc", {.encoding = "application/x-xz", .raw = "garbage!"})));
         }, "xz decompression failed"},
        {"xattr size differs", [] {
             // "value" has 5 bytes and the TOC states 8.
             xar_builder b;
             return xar_archive(b, file_xml(1, "f", "<ea id=\"1\"><name>user.a</name>" +
                                                        b.stored("value", {.size_delta = 3}) + "</ea>"));
         }, "Decompressed size error"},
        {"xattr too large", [] {
             // The stated size is 5 bytes more than 2 to the power of 40. It must be turned down
             // on the number alone, before memory of that size is requested.
             xar_builder b;
             return xar_archive(b, file_xml(1, "f", "<ea id=\"1\"><name>user.a</name>" +
                                                        b.stored("value", {.size_delta = std::int64_t{1} << 40}) + "</ea>"));
         }, "Extended attribute too large"},
        {"size beyond int64", [] {
             // Has more digits than the largest 64-bit value, so the parser must report it and not
             // wrap or clamp. No heap data is needed.
             return xar_archive(xar_builder{}, file_xml(1, "f", "<data><size>99999999999999999999999</size></data>"));
         }, "Invalid file size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (std::size_t step : {3, 1000000}) {
            const result r = read_all(c.make(), step);
            // Depending on the case the error surfaces as the final status, at a header or while
            // reading data. All three are gathered into one flag and one message, with the
            // archive-level message taking precedence.
            bool failed = r.last == ARCHIVE_FATAL;
            std::string error = r.error;
            for (const auto& it : r.items)
                if (it.status != ARCHIVE_OK || (it.data_status != ARCHIVE_EOF && it.data_status != 0)) {
                    failed = true;
                    if (error.empty()) error = it.data_error;
                }
            EXPECT_TRUE(failed);
            // Compares just the beginning, so detail appended to a message does not break the
            // test.
            EXPECT_EQ(error.substr(0, std::strlen(c.error)), c.error);
        }
    }
}

// Cut anywhere, a small archive fails somewhere; nothing reads past the cut.
TEST(XarReader, EveryTruncationFails)
{
    xar_builder b;
    std::string files = file_xml(1, "a", "<type>file</type>" + b.data("alpha alpha alpha"));
    // Stored in its own statement so that it precedes the data of "b" in the heap. The order in
    // which the operands of + are evaluated would not guarantee that.
    const std::string ea = b.stored("xv", {.encoding = "application/x-bzip2"});
    files += file_xml(2, "b", "<type>file</type><ea id=\"1\"><name>user.x</name>" + ea + "</ea>" +
                                  b.data("beta", {.encoding = "application/octet-stream"}));
    // The uncompressed "beta" is the last thing in the archive, so the shortest cut removes a byte
    // of file content and not just some trailer.
    const std::string whole = xar_archive(b, files);
    // Control run: without it, an archive that is broken to begin with would make each truncation
    // below pass for the wrong reason.
    ASSERT_EQ(read_all(whole).last, ARCHIVE_EOF);
    // Covers each proper prefix, from the empty input to one byte short of the whole, and so cuts
    // in the header, the TOC, the digest and the heap.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        const result r = read_all(whole.substr(0, n), 7);
        // An empty item list with ARCHIVE_EOF also counts as clean, so a cut that made the reader
        // report an empty archive would be caught.
        bool clean = r.last == ARCHIVE_EOF;
        for (const auto& it : r.items)
            clean = clean && it.status == ARCHIVE_OK && it.data_status == ARCHIVE_EOF;
        EXPECT_FALSE(clean);
    }
}

} // namespace
