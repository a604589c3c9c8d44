// uuencode read filter: decodes traditional uuencode and begin-base64 text,
// possibly preceded by other lines; encoded files in a row form one stream.
#include "archive_error.h"
#include "archive_private.h"
#include "base64.h"
#include "read_filter.h"
#include "read_view.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

namespace {

constexpr std::size_t uu_out_block_size = 65536;
constexpr std::size_t uu_in_block_size = 1024;
// Encoders write lines of well under 100 characters. A body line is capped
// so that twice its length always fits in an empty output block, which is
// what guarantees progress; longer lines are treated as malformed.
constexpr std::size_t uu_max_body_line = uu_out_block_size / 2;
// The bidder must not buffer a whole text file looking for a header: the
// header has to appear within this many bytes of the start.
constexpr std::size_t uu_max_bid_ahead = 131072;
// How far the bidder extends its read-ahead when a line is not complete.
constexpr std::size_t uu_bid_step = 160;
constexpr int uu_first_line_bonus = 20;

enum class uu_state { find_header, read_uu, expect_end, read_base64 };

struct uudecode_private_data {
    uu_state state;
    // A line that the upstream view ended in the middle of.
    std::vector<unsigned char> in_buff;
    std::size_t in_cnt;
    // Leading bytes of the kept ones already known to hold no line end:
    // all of a partial line, none of lines kept because the output filled.
    std::size_t in_scanned;
    // Passing over the rest of an overlong line outside an encoded body.
    bool skip_line;
    std::vector<unsigned char> out_buff;
    std::int64_t total;
};

enum : unsigned char { uu_binary = 0, uu_line = 1, uu_eol = 2 };

constexpr std::array<unsigned char, 256> make_line_class()
{
    std::array<unsigned char, 256> t{};
    for (int c = 0x20; c <= 0x7E; ++c)
        t[c] = uu_line;
    t['\n'] = uu_eol;
    t['\r'] = uu_eol;
    return t;
}

constexpr auto line_class = make_line_class();

constexpr bool is_uu(unsigned char c) { return c >= 0x20 && c <= 0x60; }
constexpr unsigned uu_value(unsigned char c) { return (c - 0x20u) & 0x3Fu; }
// A base64 body byte; "=" is the padding that ends the data.
constexpr bool is_base64(unsigned char c) { return c == '=' || orvane::base64_digit(c) >= 0; }

enum class uu_header { none, uu, base64 };

using bytes = std::span<const unsigned char>;

bool starts_with(bytes line, std::string_view prefix)
{
    return line.size() >= prefix.size() &&
           std::memcmp(line.data(), prefix.data(), prefix.size()) == 0;
}

// A header is the keyword, three octal mode digits, a blank and a name of at
// least one character. Bidder and decoder share this test, so whatever wins
// the bid is also decoded.
uu_header header_kind(bytes line)
{
    std::size_t p;
    uu_header kind;
    if (starts_with(line, "begin ") && line.size() >= 11) {
        p = 6;
        kind = uu_header::uu;
    } else if (starts_with(line, "begin-base64 ") && line.size() >= 18) {
        p = 13;
        kind = uu_header::base64;
    } else {
        return uu_header::none;
    }
    for (std::size_t i = p; i < p + 3; ++i)
        if (line[i] < '0' || line[i] > '7')
            return uu_header::none;
    return line[p + 3] == ' ' ? kind : uu_header::none;
}

// Splits off the line at the start of `b`: its length with the line end, or
// -1 for a binary byte; `nl` gets the size of the line end (0 when `b` ends
// first).
ssize_t get_line(bytes b, std::size_t* nl)
{
    for (std::size_t i = 0; i < b.size(); ++i) {
        const unsigned char k = line_class[b[i]];
        if (k == uu_binary)
            return -1;
        if (k == uu_eol) {
            if (b[i] == '\r' && i + 1 < b.size() && b[i + 1] == '\n') {
                *nl = 2;
                return static_cast<ssize_t>(i + 2);
            }
            *nl = 1;
            return static_cast<ssize_t>(i + 1);
        }
    }
    *nl = 0;
    return static_cast<ssize_t>(b.size());
}

} // namespace

// The bidder's view of the upstream bytes, looked at without consuming.
// Offsets are kept rather than pointers, since every read-ahead may move
// the bytes.
struct uu_bid_reader {
    archive_read_filter* filter;
    const unsigned char* base = nullptr;
    std::size_t avail = 0;

    // At least `n` bytes from the start, within the look-ahead cap. When the
    // input ends first, `base` and `avail` still show all that is left.
    bool ahead(std::size_t n)
    {
        if (base != nullptr && avail >= n)
            return true;
        if (n > uu_max_bid_ahead)
            return false;
        ssize_t got = 0;
        orvane::ahead_bytes view = orvane::read_ahead(filter, n, &got);
        if (view.data() != nullptr) {
            base = view.data();
            avail = view.size();
            return true;
        }
        // A failed request may have moved the bytes, so the old view is
        // gone either way. The end is reported with its count only once;
        // after that, all that is left is what we saw last.
        const std::size_t left = got > 0 ? static_cast<std::size_t>(got) : (got < 0 ? 0 : avail);
        base = nullptr;
        avail = 0;
        if (left == 0)
            return false;
        view = orvane::read_ahead(filter, left, &got);
        if (!view.empty()) {
            base = view.data();
            avail = view.size();
        }
        return false;
    }

    // The complete line that starts at `pos`; false for a binary byte, a
    // line without its end, or one reaching past the cap.
    bool line(std::size_t pos, bytes* text, std::size_t* len)
    {
        std::size_t want = pos + 1;
        std::size_t scanned = 0;  // bytes of the line known to hold no end
        for (;;) {
            const bool more = ahead(want);
            if (base == nullptr || avail <= pos)
                return false;
            const bytes rest(base + pos, avail - pos);
            std::size_t nl;
            const ssize_t r = get_line(rest.subspan(scanned), &nl);
            if (r < 0)
                return false;
            const std::size_t n = scanned + static_cast<std::size_t>(r);
            // A carriage return at the end of the view may be half of CR LF.
            const bool open_cr = more && nl == 1 && rest[n - 1] == '\r' && n == rest.size();
            if (nl != 0 && !open_cr) {
                *len = n;
                *text = rest.first(n - nl);
                return true;
            }
            if (!more)
                return false;
            scanned = open_cr ? n - 1 : n;
            want = avail + (open_cr ? 1 : uu_bid_step);
        }
    }

    // The byte at `pos`, if there is one.
    int byte_at(std::size_t pos)
    {
        return ahead(pos + 1) ? base[pos] : -1;
    }

    bool bytes_are(std::size_t pos, std::string_view s)
    {
        return ahead(pos + s.size()) && std::memcmp(base + pos, s.data(), s.size()) == 0;
    }
};

// Checks the first body line of a uuencoded file: a length character of at
// most 45 bytes, then uu characters for as many bytes as the line holds.
static bool uudecode_bid_uu_line(bytes line)
{
    if (line.empty() || !is_uu(line[0]))
        return false;
    unsigned l = uu_value(line[0]);
    if (l > 45)
        return false;
    std::size_t i = 1;
    while (l > 0) {
        if (line.size() - i < 2)
            break;
        if (!is_uu(line[i]) || !is_uu(line[i + 1]))
            return false;
        i += 2;
        --l;
        for (int k = 0; k < 2 && l > 0; ++k) {
            if (i >= line.size())
                break;
            if (!is_uu(line[i]))
                return false;
            ++i;
            --l;
        }
        if (i >= line.size())
            break;
    }
    // One character past the data is a checksum, or padding that some
    // encoders write in lower case.
    if (line.size() - i == 1) {
        const unsigned char c = line[i];
        if (!is_uu(c) && !(c >= 'a' && c <= 'z'))
            return false;
    }
    return true;
}

static int uudecode_bidder_bid(archive_read_filter_bidder*, archive_read_filter* filter)
{
    uu_bid_reader r{filter};
    if (!r.ahead(1))
        return 0;
    int bonus = uu_first_line_bonus;
    std::size_t pos = 0;
    uu_header kind;
    for (;;) {
        bytes text;
        std::size_t len;
        if (!r.line(pos, &text, &len))
            return 0;
        pos += len;
        kind = header_kind(text);
        if (kind != uu_header::none)
            break;
        bonus = 0;
    }

    bytes text;
    std::size_t len;
    if (!r.line(pos, &text, &len))
        return 0;
    if (kind == uu_header::uu) {
        if (!uudecode_bid_uu_line(text))
            return 0;
        pos += len;
        const int c = r.byte_at(pos);
        return c >= 0 && is_uu(static_cast<unsigned char>(c)) ? bonus + 30 : 0;
    }
    if (!std::all_of(text.begin(), text.end(), is_base64))
        return 0;
    pos += len;
    if (r.bytes_are(pos, "====\n") || r.bytes_are(pos, "====\r\n"))
        return bonus + 40;
    const int c = r.byte_at(pos);
    return c >= 0 && is_base64(static_cast<unsigned char>(c)) ? bonus + 30 : 0;
}

// Decodes one uuencoded body line (without its end) into `out` at `*cnt`.
static bool uudecode_uu_line(uudecode_private_data* uu, bytes line, std::size_t* cnt)
{
    if (line.empty() || !is_uu(line[0]))
        return false;
    std::size_t l = uu_value(line[0]);
    if (l == 0) {
        uu->state = uu_state::expect_end;
        return true;
    }
    const bytes body = line.subspan(1);
    if (l > body.size())
        return false;
    // Every byte needs its characters: 2 for the first of a group, then 1.
    if (body.size() < l + (l + 2) / 3)
        return false;
    std::size_t i = 0;
    while (l > 0) {
        const std::size_t group = std::min<std::size_t>(l, 3);
        std::uint32_t n = 0;
        for (std::size_t k = 0; k <= group; ++k) {
            if (!is_uu(body[i + k]))
                return false;
            n |= uu_value(body[i + k]) << (18 - 6 * k);
        }
        for (std::size_t k = 0; k < group; ++k)
            uu->out_buff[(*cnt)++] = static_cast<unsigned char>(n >> (16 - 8 * k));
        i += 4;
        l -= group;
    }
    return true;
}

// Decodes one base64 body line (without its end); "=" ends the data.
static bool uudecode_base64_line(uudecode_private_data* uu, bytes line, std::size_t* cnt)
{
    std::size_t i = 0;
    while (i < line.size()) {
        std::uint32_t n = 0;
        std::size_t k = 0;
        for (; k < 4 && i + k < line.size(); ++k) {
            const unsigned char c = line[i + k];
            if (c == '=')
                break;
            if (!is_base64(c))
                return false;
            n |= static_cast<std::uint32_t>(orvane::base64_digit(c)) << (18 - 6 * k);
        }
        // k characters make k - 1 bytes; a lone character makes none.
        if (k == 1)
            return false;
        for (std::size_t b = 0; b + 1 < k; ++b)
            uu->out_buff[(*cnt)++] = static_cast<unsigned char>(n >> (16 - 8 * b));
        if (k < 4)
            return true;  // padding, or the end of the line
        i += 4;
    }
    return true;
}

static int uudecode_bad_data(archive_read_filter* self)
{
    return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC, "Insufficient compressed data");
}

// Handles one complete line (without its end) in the current state.
static bool uudecode_line(uudecode_private_data* uu, bytes line, std::size_t* cnt)
{
    switch (uu->state) {
    case uu_state::find_header:
        switch (header_kind(line)) {
        case uu_header::uu: uu->state = uu_state::read_uu; break;
        case uu_header::base64: uu->state = uu_state::read_base64; break;
        case uu_header::none: break;
        }
        return true;
    case uu_state::read_uu:
        return uudecode_uu_line(uu, line, cnt);
    case uu_state::expect_end:
        if (line.size() != 3 || std::memcmp(line.data(), "end", 3) != 0)
            return false;
        uu->state = uu_state::find_header;
        return true;
    case uu_state::read_base64:
        if (starts_with(line, "===")) {
            uu->state = uu_state::find_header;
            return true;
        }
        return uudecode_base64_line(uu, line, cnt);
    }
    return false;
}

// Keeps `rest` (a partial line, or lines that did not fit) for the next
// call; `rest` may lie inside the input buffer itself.
static bool uudecode_keep(uudecode_private_data* uu, bytes rest, bool partial)
{
    if (rest.size() > uu->in_buff.size()) {
        std::size_t s = uu->in_buff.size();
        while (s < rest.size())
            s *= 2;
        std::vector<unsigned char> fresh;
        try {
            fresh.resize(s);
        } catch (const std::bad_alloc&) {
            return false;
        }
        std::copy(rest.begin(), rest.end(), fresh.begin());
        uu->in_buff.swap(fresh);
    } else if (!rest.empty() && rest.data() != uu->in_buff.data()) {
        std::memmove(uu->in_buff.data(), rest.data(), rest.size());
    }
    uu->in_cnt = rest.size();
    uu->in_scanned = partial ? rest.size() : 0;
    return true;
}

static int uudecode_no_memory(archive_read_filter* self)
{
    return orvane::fatal(self->archive, ENOMEM, "Can't allocate data for uudecode");
}

static ssize_t uudecode_filter_read(archive_read_filter* self, const void** buff)
{
    auto* uu = static_cast<uudecode_private_data*>(self->data);
    std::size_t cnt = 0;
    *buff = nullptr;

    // Upstream views with nothing to output (text around the encoded files)
    // are passed over here: a result of 0 would mean the end of the data.
    while (cnt == 0) {
        ssize_t status = 0;
        const orvane::ahead_bytes d = orvane::read_ahead(self->upstream, 1, &status);
        if (d.empty() && status < 0)
            return ARCHIVE_FATAL;
        const bool at_end = d.empty();
        if (at_end && uu->in_cnt == 0) {
            // The input ended inside an encoded body: the data is cut short.
            if (uu->state != uu_state::find_header)
                return uudecode_bad_data(self);
            return 0;
        }

        bytes in;
        std::size_t take = 0;  // upstream bytes consumed at the end
        bool buffered = false;
        // A kept partial line was scanned already; only its last byte, which
        // may be the first half of CR LF, needs another look.
        std::size_t scanned = uu->in_scanned > 0 ? uu->in_scanned - 1 : 0;
        if (uu->in_cnt > 0) {
            // Complete the kept bytes from a bounded piece of the view, so the
            // buffer stays small however large the upstream blocks are.
            take = at_end ? 0 : std::min(d.size(), uu_max_body_line);
            const std::size_t need = uu->in_cnt + take;
            if (need > uu->in_buff.size()) {
                std::vector<unsigned char> joined;
                try {
                    joined.reserve(std::max(need, 2 * uu->in_buff.size()));
                    joined.assign(uu->in_buff.begin(), uu->in_buff.begin() + static_cast<std::ptrdiff_t>(uu->in_cnt));
                    joined.resize(joined.capacity());
                } catch (const std::bad_alloc&) {
                    return uudecode_no_memory(self);
                }
                uu->in_buff.swap(joined);
            }
            if (take > 0)
                std::memcpy(uu->in_buff.data() + uu->in_cnt, d.data(), take);
            in = bytes(uu->in_buff.data(), need);
            buffered = true;
        } else {
            in = d;
            take = in.size();
        }
        uu->in_cnt = 0;
        uu->in_scanned = 0;

        std::size_t pos = 0;
        while (pos < in.size()) {
            const bytes rest = in.subspan(pos);
            std::size_t nl;
            const ssize_t r = get_line(rest.subspan(scanned), &nl);
            if (r < 0)
                return uudecode_bad_data(self);
            const std::size_t len = scanned + static_cast<std::size_t>(r);
            scanned = 0;
            // A carriage return that ends the view may be half of CR LF.
            const bool unfinished = !at_end && (nl == 0 || (nl == 1 && rest[len - 1] == '\r' && len == rest.size()));
            if (uu->skip_line) {
                pos += len;
                uu->skip_line = unfinished;
                continue;
            }
            const bool body = uu->state != uu_state::find_header;
            if (body && len > uu_max_body_line)
                return uudecode_bad_data(self);
            if (unfinished) {
                if (len <= uu_max_body_line) {
                    if (!uudecode_keep(uu, rest, true))
                        return uudecode_no_memory(self);
                } else {
                    // Far too long to be a body line: only its start can
                    // matter, as a header. The rest is passed over.
                    uudecode_line(uu, rest, &cnt);
                    uu->skip_line = true;
                }
                pos = in.size();
                break;
            }
            if (body && cnt + 2 * len > uu->out_buff.size())
                break;
            // At the end of the input the last line may lack its end.
            if (!uudecode_line(uu, rest.first(len - nl), &cnt))
                return uudecode_bad_data(self);
            pos += len;
        }

        if (pos < in.size()) {
            // The output block is full: the remaining lines wait.
            if (buffered) {
                if (!uudecode_keep(uu, in.subspan(pos), false))
                    return uudecode_no_memory(self);
            } else {
                take = pos;
            }
        }
        if (take > 0)
            __archive_read_filter_consume(self->upstream, static_cast<std::int64_t>(take));
    }

    uu->total += static_cast<std::int64_t>(cnt);
    *buff = uu->out_buff.data();
    return static_cast<ssize_t>(cnt);
}

static constexpr orvane::read_stage_ops uu_stage_ops{ARCHIVE_COMPRESSION_UU, "uu", uudecode_filter_read,
                                                     orvane::free_stage_state<uudecode_private_data>,
                                                     "Can't allocate data for uudecode"};

static int uudecode_bidder_init(archive_read_filter* self)
{
    auto uu = orvane::make_nothrow<uudecode_private_data>();
    if (uu) {
        try {
            uu->out_buff.resize(uu_out_block_size);
            uu->in_buff.resize(uu_in_block_size);
        } catch (const std::bad_alloc&) {
            uu.reset();
        }
    }
    // The zeroed state looks for a header first.
    return orvane::start_read_stage(self, uu_stage_ops, std::move(uu));
}

static constexpr orvane::read_filter_ops uu_filter_ops{uudecode_bidder_bid, uudecode_bidder_init, nullptr, nullptr};

int archive_read_support_compression_uu(archive* a)
{
    return orvane::install_read_filter(a, uu_filter_ops);
}
