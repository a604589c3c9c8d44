// Tests for the uuencode and rpm read filters: bids, decoding, malformed
// input, and archives wrapped by peer tools.
#include <gtest/gtest.h>

#include "archive_private.h"
#include "memory_reader.h"
#include "cli_support.h"

#include <random>
#include <string>
#include <vector>

namespace {

// When the open fails, codes stays empty and out holds nothing, because decode returns before it
// walks the chain or reads a byte.
struct decoded {
    bool failed = false;
    std::string out;
    std::string error;
    std::vector<int> codes;  // compression of each stage, newest first
};

// Opens `input` with every filter and returns what the newest stage yields.
decoded decode(const std::string& input, std::size_t chunk, bool fixed = false)
{
    decoded d;
    archive* a = archive_read_new();
    archive_read_support_compression_all(a);
    archive_read_support_format_empty(a);
    memtest::chunked src{input, chunk};
    src.fixed = fixed;
    // The cast gives access to the filter chain, which the public archive type used by the API
    // calls does not show here.
    auto* ar = static_cast<archive_read*>(a);
    if (archive_read_open(a, &src, nullptr, memtest::chunked_read, nullptr) != ARCHIVE_OK) {
        d.failed = true;
        // The message may be null, and building a std::string from a null pointer is undefined, so
        // it becomes an empty string. The copy has to be made before archive_read_finish releases
        // the archive.
        d.error = archive_error_string(a) ? archive_error_string(a) : "";
        archive_read_finish(a);
        return d;
    }
    // The chain exists only after a successful open. It runs from the newest stage back towards
    // the source, so codes.front() is the last filter applied, the one whose output is drained
    // below.
    for (auto* f = ar->filter; f != nullptr; f = f->upstream)
        d.codes.push_back(f->code);
    const ssize_t avail = memtest::drain_stages(a, d.out);
    if (avail < 0) {
        d.failed = true;
        d.error = archive_error_string(a) ? archive_error_string(a) : "";
    }
    archive_read_finish(a);
    return d;
}

// The bid that a single registered filter makes on `input`.
int bid_of(int (*support)(archive*), const std::string& input, std::size_t chunk)
{
    // Two archives are used. This one only registers the filter, so its bidder lands in slot 0;
    // the second registers no filter, so its filter field is the plain source and the bidder sees
    // the raw input. Both stay open until the bid has been made.
    archive* reg = archive_read_new();
    support(reg);
    auto bidder = static_cast<archive_read*>(reg)->bidders[0];
    archive* a = archive_read_new();
    archive_read_support_format_empty(a);
    memtest::chunked src{input, chunk};
    archive_read_open(a, &src, nullptr, memtest::chunked_read, nullptr);
    int bid = bidder.bid(&bidder, static_cast<archive_read*>(a)->filter);
    archive_read_finish(a);
    archive_read_finish(reg);
    return bid;
}

// The defaults describe a listing that has not started; failed is set unless the archive was read
// through to its proper end.
struct listing {
    bool failed = false;
    std::string names;  // one per line
    std::string data;   // all entry data, in order
    std::string error;
    int compression = -1;
};

// Reads a whole archive through every filter and format.
listing list(const std::string& input, std::size_t chunk)
{
    listing l;
    archive* a = archive_read_new();
    archive_read_support_compression_all(a);
    archive_read_support_format_all(a);
    memtest::chunked src{input, chunk};
    int r = archive_read_open(a, &src, nullptr, memtest::chunked_read, nullptr);
    archive_entry* e;
    // One status, r, carries the result of the open, of each header and of the data. Only
    // ARCHIVE_OK keeps the loop going, so a failed open reads no header, and a warning ends the
    // listing just as an error does.
    while (r == ARCHIVE_OK && (r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        l.names += std::string(archive_entry_pathname(e)) + "\n";
        char buf[4096];
        ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
            l.data.append(buf, static_cast<std::size_t>(n));
        // A data error goes into r, so the loop test fails before another header is asked for and
        // the message of the data error is still there to be copied.
        if (n < 0)
            r = static_cast<int>(n);
    }
    l.compression = archive_compression(a);
    // ARCHIVE_EOF from the header call is the only good ending; whatever else stopped the loop
    // counts as a failure.
    if (r != ARCHIVE_EOF) {
        l.failed = true;
        l.error = archive_error_string(a) ? archive_error_string(a) : "";
    }
    archive_read_finish(a);
    return l;
}


// The body line decodes to "cat": the length character # is 0x23 - 0x20 = 3 bytes, and 8V%T gives
// the values 24, 54, 5, 52, which join to 0x63 0x61 0x74. The lone grave accent is a line of
// length 0 and closes the body.
const std::string uu_cat = "begin 644 name\n#8V%T\n`\nend\n";
const std::string mail = "From: someone\nSubject: the file\n\n";
const std::string b64_cat = "begin-base64 644 name\nY2F0\n====\n";

} // namespace

TEST(UuBid, ScoresTheHeaderAndTheFirstBodyLines)
{
    // Text ahead of the header costs 20 points in either encoding: 50 drops to 30 and 60 to 40.
    // For base64, 60 needs the closing line straight after the first body line; a second data line
    // there gives 50. A fault in the first body line gives 0, not a lower score.
    struct { std::string in; int want; } cases[] = {
        {uu_cat, 50},
        {mail + uu_cat, 30},
        {b64_cat, 60},
        {"begin-base64 644 name\r\nY2F0\r\n====\r\n", 60},
        {"begin-base64 644 name\nY2F0\nY2F0\n====\n", 50},
        {mail + b64_cat, 40},
        {"begin 644 a\n#8V%T\n`\nend\n", 50},                // shortest name
        {"begin 644 name\n#8V%\tT\n`\nend\n", 0},              // tab is binary
        {"begin 644 name\nN" + std::string(60, 'A') + "\n`\nend\n", 0},  // 46 bytes
        {"begin 644 name\n#8V%T", 0},                          // body line unended
        {"begin 944 name\n#8V%T\n`\nend\n", 0},              // not octal
        {"begin-base64 644 name\nY2F0!\n====\n", 0},
        {"", 0},
        {std::string(200000, 'x') + "\n" + uu_cat, 0},        // header too far in
        {"ustar\0\0\0" + std::string(504, '\0'), 0},
    };
    for (const auto& c : cases) {
        // The score must not depend on how the input is split, so even single-byte blocks, which
        // divide the header and each line, have to give the same number.
        for (std::size_t chunk : {1u, 5u, 100000u}) {
            SCOPED_TRACE(c.in.substr(0, 40) + " chunk " + std::to_string(chunk));
            EXPECT_EQ(bid_of(archive_read_support_compression_uu, c.in, chunk), c.want);
        }
    }
}

TEST(UuDecode, DecodesWellFormedText)
{
    // Q has the base64 value 16, so QQQQ is 010000 four times, which regroups as 0x41 0x04 0x10.
    // The 20000 characters make 5000 such groups.
    const std::string long_b64_line = std::string(20000, 'Q');  // 15000 bytes of 0x41 0x04 0x10
    std::string long_b64_out;
    for (int i = 0; i < 5000; ++i)
        long_b64_out += "A\x04\x10";
    // In the group padding case the length character ! announces 1 byte, while four characters
    // still follow: 8 and 0 give 24 and 16, whose first eight bits are 0x61, "a". The rest of the
    // group is dropped. Base64 marks the same thing with its = signs.
    struct { std::string in; std::string want; } cases[] = {
        {uu_cat, "cat"},
        {mail + uu_cat + "trailing text\n", "cat"},
        {b64_cat, "cat"},
        {"begin 644 name\r\n#8V%T\r\n`\r\nend\r\n", "cat"},
        {uu_cat + mail + uu_cat, "catcat"},
        {uu_cat + b64_cat, "catcat"},
        {"begin 644 a\n#8V%T\n`\nend\n", "cat"},
        {"begin 644 name\n#8V%T\n`\nend", "cat"},               // last line unended
        {"begin 644 name\n!80``\n`\nend\n", "a"},                // group padding
        {"begin-base64 644 name\nYQ==\n====\n", "a"},
        {"begin-base64 644 name\nYWI=\n====\n", "ab"},
        {"begin-base64 644 name\n" + long_b64_line + "\n====\n", long_b64_out},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {1u, 3u, 7919u}) {
            SCOPED_TRACE(c.in.substr(0, 40) + " chunk " + std::to_string(chunk));
            auto d = decode(c.in, chunk);
            EXPECT_FALSE(d.failed) << d.error;
            EXPECT_TRUE(d.out == c.want) << d.out.size();
            // Calling front() on an empty vector is undefined, so this has to be an ASSERT, which
            // leaves the test at once if the open failed.
            ASSERT_FALSE(d.codes.empty());
            EXPECT_EQ(d.codes.front(), ARCHIVE_COMPRESSION_UU);
        }
    }
}

TEST(UuDecode, PassesOverOverlongLinesBetweenFiles)
{
    // Longer than any line the decoder keeps, and split across blocks.
    const std::string in = uu_cat + std::string(100000, 'x') + "\n" + uu_cat;
    for (std::size_t chunk : {1000u, 7919u}) {
        SCOPED_TRACE(chunk);
        auto d = decode(in, chunk);
        EXPECT_FALSE(d.failed) << d.error;
        EXPECT_EQ(d.out, "catcat");
    }
}

TEST(UuDecode, DecodesLongBase64LinesThatFillTheOutput)
{
    // Lines near the length limit make the output block fill while lines
    // are still waiting in the decoder's own buffer.
    std::string in = "begin-base64 644 name\n", want;
    // Each length is a multiple of 4, so no line needs padding and n characters give n / 4 * 3
    // bytes. The first four lines make 62550 bytes; the fifth adds 18750 and so crosses the 65536
    // of a 64 KiB output block part way through a line.
    for (std::size_t n : {32000u, 21000u, 30000u, 400u, 25000u, 31996u, 21000u}) {
        in += std::string(n, 'Q') + "\n";
        for (std::size_t i = 0; i < n / 4; ++i)
            want += "A\x04\x10";
    }
    in += "====\n";
    for (std::size_t chunk : {4096u, 40000u, 70000u, 100000u}) {
        SCOPED_TRACE(chunk);
        auto d = decode(in, chunk, true);
        EXPECT_FALSE(d.failed) << d.error;
        EXPECT_TRUE(d.out == want) << d.out.size();
    }
}

TEST(UuDecode, RejectsMalformedBodies)
{
    // One good body line comes first so that the filter claims the input. With a bad first line
    // the bid would be 0 and the text would pass through undecoded, without any error.
    const std::string head = "begin 644 name\n#8V%T\n";
    // In the too-few case, # promises 3 bytes, which take four characters, but only two follow.
    // The brace is 0x7B, above the grave accent at 0x60, the highest character the encoding uses.
    // A lone base64 character holds 6 bits, too few for a byte.
    struct { std::string in; } cases[] = {
        {head + "#8V\t%T\n`\nend\n"},                           // tab in the body
        {head + "#8V{T\n`\nend\n"},                             // not a uu character
        {head + "#8V\n`\nend\n"},                               // too few characters
        {head + "`\nfinish\n"},                                 // no "end"
        {head + "`\n"},                                         // cut before "end"
        {head + "#8V%T\n"},                                      // cut inside the body
        {head + "M" + std::string(40000, 'A') + "\n`\nend\n"},  // longer than any line
        {"begin-base64 644 name\nY2F0\nY2!0\n====\n"},
        {"begin-base64 644 name\nY2F0\nY\n====\n"},             // a lone character
        {"begin-base64 644 name\nY2F0\nY2F0\n"},                // no "====" line
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {1u, 7919u}) {
            SCOPED_TRACE(c.in.substr(0, 60) + " chunk " + std::to_string(chunk));
            auto d = decode(c.in, chunk);
            EXPECT_TRUE(d.failed);
            // Bad characters, overlong lines and cut input all share this one message, so the text
            // does not tell which fault was met.
            EXPECT_EQ(d.error, "Insufficient compressed data");
        }
    }
}

// Traditional uuencoding of `data`, 45 bytes a line, grave accents for 0.
std::string uu_encode(const std::string& data, const std::string& eol)
{
    std::string out = "begin 600 big" + eol;
    // Empty data gives no body line, only the header and the closing lines. Otherwise each part
    // has 1 to 45 bytes, so a data line can't be mistaken for the zero-length line that ends the
    // body.
    for (std::size_t off = 0; off < data.size(); off += 45) {
        const std::string part = data.substr(off, 45);
        // A full line starts with 0x20 + 45 = 0x4D, the letter M. For 200000 bytes the last line
        // holds 20, and 0x20 + 20 is the digit 4.
        out.push_back(static_cast<char>(0x20 + part.size()));
        for (std::size_t i = 0; i < part.size(); i += 3) {
            // Positions past the end of the part read as 0, so the last group is still four
            // characters long; the length character tells the decoder how many bytes are real. The
            // cast to unsigned char keeps bytes from 0x80 up from sign-extending over their
            // neighbours in n.
            const auto b = [&](std::size_t k) {
                return i + k < part.size() ? static_cast<unsigned char>(part[i + k]) : 0u;
            };
            const unsigned n = (b(0) << 16) | (b(1) << 8) | b(2);
            // The six-bit values are taken from the top down. For "cat", n is 0x636174, and shifts
            // of 18, 12, 6 and 0 give 24, 54, 5 and 52, written as 8V%T.
            for (int sh = 18; sh >= 0; sh -= 6) {
                const unsigned v = (n >> sh) & 0x3F;
                // Zero would come out as a space, 0x20 + 0, so it is written as a grave accent;
                // the values 1 to 63 map to 0x21 to 0x5F.
                out.push_back(static_cast<char>(v == 0 ? '`' : 0x20 + v));
            }
        }
        out += eol;
    }
    return out + "`" + eol + "end" + eol;
}

TEST(UuDecode, DecodesLargeInputInAnyBlocking)
{
    // Several 64 KiB output blocks; CR LF pairs split by block boundaries.
    const std::string data = memtest::random_bytes(200000, 4);
    // A full line is 61 characters before its line end, so 62 bytes with LF and 63 with CR LF.
    // Chunks of 61 and 62 are one byte short of that, which lets block ends drift over the line
    // ends instead of keeping step with them.
    struct { const char* eol; std::size_t chunk; } cases[] = {
        {"\n", 65536}, {"\n", 61}, {"\r\n", 62}, {"\r\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(std::string(c.eol).size()) + " chunk " + std::to_string(c.chunk));
        auto d = decode(uu_encode(data, c.eol), c.chunk);
        EXPECT_FALSE(d.failed) << d.error;
        EXPECT_TRUE(d.out == data);
    }
}

namespace {

// Appends the most significant byte first, the order in which the section header stores its
// counts: 13 becomes 00 00 00 0D.
void put_be32(std::string& s, std::uint32_t v)
{
    for (int sh = 24; sh >= 0; sh -= 8)
        s.push_back(static_cast<char>((v >> sh) & 0xff));
}

// The lead is 96 bytes: four magic bytes, the major number at offset 4, the type in the byte at
// offset 7, and zeros elsewhere. With the defaults it is one that the filter accepts.
std::string rpm_lead(int major = 3, int type = 0)
{
    std::string lead = "\xED\xAB\xEE\xDB";
    lead.push_back(static_cast<char>(major));
    lead.push_back(0);
    lead.push_back(0);
    lead.push_back(static_cast<char>(type));
    lead.resize(96, '\0');
    return lead;
}

// A header section with `entries` index records and `data` store bytes;
// the contents are never interpreted, so they are filler.
std::string rpm_header(std::uint32_t entries, std::uint32_t data)
{
    // The fixed part is 16 bytes: magic, four zeros, then the two counts.
    std::string h = "\x8E\xAD\xE8\x01";
    h.append(4, '\0');
    put_be32(h, entries);
    put_be32(h, data);
    // Each index record takes 16 bytes, so rpm_header(2, 13) is 16 + 32 + 13 = 61 bytes long. The
    // count is widened to size_t before it is multiplied.
    h.append(16 * std::size_t{entries} + data, '\x7f');
    return h;
}

// Lead, a signature header padded to 8 bytes, and a main header.
std::string rpm_wrap(const std::string& payload)
{
    std::string s = rpm_lead() + rpm_header(2, 13);
    // Lead and signature header make 96 + 61 = 157 bytes, so 3 zeros bring them to 160. The outer
    // remainder turns a padding of 8 into 0 when the size is already aligned. The payload follows
    // the main header without padding.
    s.append((8 - s.size() % 8) % 8, '\0');
    return s + rpm_header(5, 100) + payload;
}

} // namespace

TEST(RpmBid, AcceptsOnlyKnownLeads)
{
    // The lead alone is enough for a bid; no header section has to follow it. Seven bytes are too
    // few, since the type ends at offset 7, the eighth byte.
    struct { std::string in; int want; } cases[] = {
        {rpm_lead(3, 0), 56},
        {rpm_lead(4, 1), 56},
        {rpm_lead(2, 0), 0},
        {rpm_lead(3, 2), 0},
        {rpm_lead().substr(0, 7), 0},
        {std::string(96, '\0'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in.substr(0, 8)));
        EXPECT_EQ(bid_of(archive_read_support_compression_rpm, c.in, 3), c.want);
    }
}

TEST(RpmFilter, PassesThePayloadOn)
{
    const std::string payload = memtest::random_bytes(70000, 5);
    // After a section the filter has to tell padding, another header and payload apart. A tail of
    // only 5 bytes that doesn't start like a header must come through as payload rather than count
    // as a cut header, and a tail of zeros alone yields nothing.
    struct { std::string in; std::string want; } cases[] = {
        {rpm_wrap(payload), payload},
        {rpm_lead() + rpm_header(0, 0) + payload, payload},    // no signature
        {rpm_lead() + rpm_header(1, 3) + "short", "short"},     // under 16 bytes
        {rpm_lead() + rpm_header(1, 3) + std::string(9, '\0'), ""},  // padding only
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {1u, 17u, 65536u}) {
            SCOPED_TRACE(chunk);
            auto d = decode(c.in, chunk);
            EXPECT_FALSE(d.failed) << d.error;
            EXPECT_TRUE(d.out == c.want) << d.out.size();
        }
    }
}

TEST(RpmFilter, ReportsBrokenSections)
{
    // This section is built by hand because rpm_header would really append the contents. Its
    // counts claim 17 * 4294967295 bytes, some 73 GB, with only 100 present; the expected message
    // is about size, not truncation, so the claim must be refused before its contents are waited
    // for.
    std::string huge = rpm_lead() + "\x8E\xAD\xE8\x01" + std::string(4, '\0');
    put_be32(huge, 0xFFFFFFFFu);
    put_be32(huge, 0xFFFFFFFFu);
    // The cuts fall in the lead, in the 16 fixed bytes of a header, and in its index:
    // rpm_header(4, 30) is 110 bytes long and is cut to 40. Three bytes that match the start of
    // the magic count as a cut header, unlike the short payload in PassesThePayloadOn.
    struct { std::string in; const char* error; } cases[] = {
        {rpm_lead() + std::string(16, 'x') + "payload", "Unrecoginized rpm header"},
        {rpm_lead().substr(0, 50), "Truncated rpm header"},
        {rpm_lead() + rpm_header(1, 3).substr(0, 10), "Truncated rpm header"},
        {rpm_lead() + rpm_header(4, 30).substr(0, 40), "Truncated rpm header"},
        {rpm_lead() + rpm_header(1, 3) + "\x8E\xAD\xE8", "Truncated rpm header"},
        {huge + std::string(100, '\0'), "Rpm header too large"},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {1u, 65536u}) {
            SCOPED_TRACE(std::string(c.error) + " chunk " + std::to_string(chunk));
            auto d = decode(c.in, chunk);
            EXPECT_TRUE(d.failed);
            // The whole text is compared, so the strings in the table must match the filter's
            // messages letter for letter, spelling included.
            EXPECT_EQ(d.error, c.error);
        }
    }
}

class UuRpmPeers : public clitest::CliTest {
protected:
    void SetUp() override
    {
        clitest::CliTest::SetUp();
        write_file("d/one.txt", "first file\n");
        write_file("d/two.bin", memtest::random_bytes(100000, 6));
    }
    // The order matters: list() joins the data in archive order, so the archives made below must
    // hold one.txt before two.bin.
    std::string files_data() { return read_file("d/one.txt") + read_file("d/two.bin"); }
    // The command must itself write its result to the file out, which the next call overwrites. A
    // failing command is recorded, but the test goes on with whatever could be read.
    std::string made_by(const std::string& cmd)
    {
        auto r = run(cmd);
        EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
        return read_file("out");
    }
};

TEST_F(UuRpmPeers, ReadsUuencodedTarsFromThePeer)
{
    if (!clitest::have_program("uuencode") || !clitest::have_program("python3") ||
        !clitest::have_program("gzip"))
        GTEST_SKIP() << "uuencode, python3 or gzip not installed";
    ASSERT_EQ(run("python3 -c \"import tarfile; t = tarfile.open('a.tar', 'w', format=tarfile.USTAR_FORMAT); "
                  "t.add('d/one.txt'); t.add('d/two.bin'); t.close()\"").status, 0);
    ASSERT_EQ(run("gzip -c a.tar > a.tgz").status, 0);
    // The expected code is that of the newest stage. A plain tar inside uuencode reports UU, while
    // for a .tgz the gzip filter sits on top of the uu one and is reported instead.
    struct { const char* cmd; int compression; } cases[] = {
        {"uuencode a.tar a.tar > out", ARCHIVE_COMPRESSION_UU},
        {"uuencode -m a.tar a.tar > out", ARCHIVE_COMPRESSION_UU},
        {"uuencode a.tgz a.tgz > out", ARCHIVE_COMPRESSION_GZIP},
        {"uuencode -m a.tgz a.tgz > out", ARCHIVE_COMPRESSION_GZIP},
        {"{ printf 'Subject: files\\n\\n'; uuencode a.tar a.tar; } > out", ARCHIVE_COMPRESSION_UU},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        const std::string in = made_by(c.cmd);
        for (std::size_t chunk : {1u, 4096u}) {
            auto l = list(in, chunk);
            EXPECT_FALSE(l.failed) << l.error;
            EXPECT_EQ(l.names, "d/one.txt\nd/two.bin\n");
            EXPECT_TRUE(l.data == files_data());
            EXPECT_EQ(l.compression, c.compression);
        }
    }
}

// A decoder that fails while the formats look at its output says why;
// its fault is not hidden behind "Unrecognized archive format".
TEST_F(UuRpmPeers, DecoderErrorsDuringBiddingAreReported)
{
    if (!clitest::have_program("uuencode") || !clitest::have_program("tar"))
        GTEST_SKIP() << "uuencode or tar not installed";
    write_file("small", "small\n");
    ASSERT_EQ(run("tar -cf s.tar small").status, 0);
    const std::string uu = made_by("uuencode s.tar s.tar > out");
    // Offset of the first body line, just past the newline of the begin line, so that the faults
    // below leave the header whole.
    const std::size_t body = uu.find('\n') + 1;
    std::string long_line = uu;
    long_line.insert(body, std::string(40000, 'M'));
    // A full body line is 62 bytes with its newline and carries 45 bytes of data. The cuts at 100
    // and 183 fall in the second and third line, so at most 90 bytes decode before the fault, less
    // than one 512-byte tar header; the formats therefore meet the error while still bidding.
    struct { const char* what; std::string input; } cases[] = {
        {"cut in the first body lines", uu.substr(0, body + 100)},
        {"cut after a few lines", uu.substr(0, body + 61 * 3)},
        {"over-long body line", long_line},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {7u, 100000u}) {
            SCOPED_TRACE(std::string(c.what) + " chunk " + std::to_string(chunk));
            auto l = list(c.input, chunk);
            EXPECT_TRUE(l.failed);
            EXPECT_EQ(l.error, "Insufficient compressed data");
        }
    }
    // Text that is no archive at all is still called so.
    auto l = list("just some words\n", 7);
    EXPECT_TRUE(l.failed);
    EXPECT_EQ(l.error, "Unrecognized archive format");
}

TEST_F(UuRpmPeers, ListsTheCpioPayloadOfAnRpm)
{
    if (!clitest::have_program("cpio") || !clitest::have_program("gzip"))
        GTEST_SKIP() << "cpio or gzip not installed";
    // The names are given to cpio in the order that files_data() joins the contents. The doubled
    // backslashes leave the newlines for printf to expand.
    const std::string payload =
        made_by("printf 'd/one.txt\\nd/two.bin\\n' | cpio -o -H newc --quiet | gzip -c > out");
    for (std::size_t chunk : {1u, 4096u}) {
        SCOPED_TRACE(chunk);
        auto l = list(rpm_wrap(payload), chunk);
        EXPECT_FALSE(l.failed) << l.error;
        EXPECT_EQ(l.names, "d/one.txt\nd/two.bin\n");
        EXPECT_TRUE(l.data == files_data());
        EXPECT_EQ(l.compression, ARCHIVE_COMPRESSION_GZIP);
    }
}

TEST_F(UuRpmPeers, ListsTheZstdCpioPayloadOfAnRpmLikeTheCpioInside)
{
    if (!clitest::have_program("cpio") || !clitest::have_program("zstd"))
        GTEST_SKIP() << "cpio or zstd not installed";
    // Built by hand: lead, signature and main header, then the payload as
    // current package builders compress it.
    ASSERT_EQ(run("printf 'd/one.txt\\nd/two.bin\\n' | cpio -o -H newc --quiet > payload.cpio").status, 0);
    const std::string payload = made_by("zstd -q -19 -c payload.cpio > out");
    auto peer = run("cpio -it --quiet < payload.cpio");
    ASSERT_EQ(peer.status, 0) << peer.err;
    for (std::size_t chunk : {1u, 4096u}) {
        SCOPED_TRACE(chunk);
        auto l = list(rpm_wrap(payload), chunk);
        EXPECT_FALSE(l.failed) << l.error;
        // Both sides have one name per line, so the peer's output can be compared as it stands.
        EXPECT_EQ(l.names, peer.out);
        EXPECT_TRUE(l.data == files_data());
        EXPECT_EQ(l.compression, ARCHIVE_COMPRESSION_ZSTD);
    }
}
