// rpm read filter: strips a package's lead and header sections so that the
// next round of bidding sees the payload; it decodes nothing itself.
#include "archive_endian.h"
#include "archive_error.h"
#include "archive_private.h"
#include "read_filter.h"
#include "read_view.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t rpm_lead_size = 96;
constexpr std::size_t rpm_header_intro = 16;
constexpr unsigned char rpm_lead_magic[4] = {0xED, 0xAB, 0xEE, 0xDB};
constexpr unsigned char rpm_header_magic[4] = {0x8E, 0xAD, 0xE8, 0x01};
// Real headers are at most a few megabytes; a length far beyond that is
// corrupt, and reporting it at once beats reading the input to its end.
constexpr std::uint64_t rpm_max_header_length = std::uint64_t{256} << 20;

enum class rpm_state { lead, header, header_data, padding, payload };

struct rpm_private_data {
    std::int64_t total_in;
    // Bytes of the lead or of the current header passed so far.
    std::uint64_t hpos;
    std::uint64_t hlen;
    std::array<unsigned char, rpm_header_intro> header;
    rpm_state state;
    bool first_header;
};

} // namespace

static int rpm_bidder_bid(archive_read_filter_bidder*, archive_read_filter* filter)
{
    const orvane::ahead_bytes b = orvane::peek_magic(filter, 8, rpm_lead_magic);
    if (b.empty())
        return 0;
    // Major version 3 or 4; package type 0 (binary) or 1 (source).
    if (b[4] != 3 && b[4] != 4)
        return 0;
    if (b[6] != 0 || (b[7] != 0 && b[7] != 1))
        return 0;
    return 56;
}

static ssize_t rpm_truncated(archive_read_filter* self)
{
    return orvane::fatal(self->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated rpm header");
}

// Called at the end of the input: only whole sections may end there.
static ssize_t rpm_at_end(archive_read_filter* self, const void** buff)
{
    auto* rpm = static_cast<rpm_private_data*>(self->data);
    switch (rpm->state) {
    case rpm_state::padding:
    case rpm_state::payload:
        return 0;
    case rpm_state::header:
        // A short payload may be all that a later "header" holds.
        if (!rpm->first_header && rpm->hpos > 0 &&
            std::memcmp(rpm->header.data(), rpm_header_magic,
                        std::min<std::size_t>(rpm->hpos, sizeof rpm_header_magic)) != 0) {
            rpm->state = rpm_state::payload;
            *buff = rpm->header.data();
            return static_cast<ssize_t>(rpm->hpos);
        }
        return rpm_truncated(self);
    case rpm_state::lead:
    case rpm_state::header_data:
        break;
    }
    return rpm_truncated(self);
}

static ssize_t rpm_filter_read(archive_read_filter* self, const void** buff)
{
    auto* rpm = static_cast<rpm_private_data*>(self->data);
    *buff = nullptr;
    const unsigned char* b = nullptr;
    std::size_t avail = 0;
    std::size_t used = 0;

    auto finish = [&](ssize_t result) {
        if (used > 0) {
            __archive_read_filter_consume(self->upstream, static_cast<std::int64_t>(used));
            rpm->total_in += static_cast<std::int64_t>(used);
        }
        return result;
    };

    for (;;) {
        if (b != nullptr && used == avail) {
            finish(0);
            b = nullptr;
            used = 0;
        }
        if (b == nullptr) {
            ssize_t status = 0;
            const orvane::ahead_bytes view = orvane::read_ahead(self->upstream, 1, &status);
            if (view.empty()) {
                if (status < 0)
                    return ARCHIVE_FATAL;
                return rpm_at_end(self, buff);
            }
            b = view.data();
            avail = view.size();
            used = 0;
        }
        const std::size_t left = avail - used;
        switch (rpm->state) {
        case rpm_state::lead: {
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(left, rpm_lead_size - rpm->hpos));
            used += n;
            rpm->hpos += n;
            if (rpm->hpos == rpm_lead_size) {
                rpm->state = rpm_state::header;
                rpm->hpos = 0;
                rpm->first_header = true;
            }
            break;
        }
        case rpm_state::header: {
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>(left, rpm_header_intro - rpm->hpos));
            std::memcpy(rpm->header.data() + rpm->hpos, b + used, n);
            used += n;
            rpm->hpos += n;
            if (rpm->hpos < rpm_header_intro)
                break;
            if (std::memcmp(rpm->header.data(), rpm_header_magic, sizeof rpm_header_magic) != 0) {
                if (rpm->first_header) {
                    // Callers match this exact text, spelling included.
                    return orvane::fatal(self->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Unrecoginized rpm header");
                }
                // No further header: these bytes begin the payload.
                rpm->state = rpm_state::payload;
                *buff = rpm->header.data();
                return finish(static_cast<ssize_t>(rpm_header_intro));
            }
            // Both counts are 32-bit, so the length cannot overflow 64 bits.
            const std::uint64_t entries = archive_be32dec(rpm->header.data() + 8);
            const std::uint64_t data = archive_be32dec(rpm->header.data() + 12);
            rpm->hlen = rpm_header_intro + 16 * entries + data;
            if (rpm->hlen > rpm_max_header_length)
                return orvane::fatal(self->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Rpm header too large");
            rpm->state = rpm_state::header_data;
            rpm->first_header = false;
            break;
        }
        case rpm_state::header_data: {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, rpm->hlen - rpm->hpos));
            used += n;
            rpm->hpos += n;
            if (rpm->hpos == rpm->hlen)
                rpm->state = rpm_state::padding;
            break;
        }
        case rpm_state::padding:
            while (used < avail && b[used] == 0)
                ++used;
            if (used < avail) {
                rpm->state = rpm_state::header;
                rpm->hpos = 0;
            }
            break;
        case rpm_state::payload:
            *buff = b + used;
            used = avail;
            return finish(static_cast<ssize_t>(left));
        }
    }
}

static constexpr orvane::read_stage_ops rpm_stage_ops{ARCHIVE_COMPRESSION_RPM, "rpm", rpm_filter_read,
                                                      orvane::free_stage_state<rpm_private_data>,
                                                      "Can't allocate data for rpm"};

// The zeroed state starts at the lead.
static int rpm_bidder_init(archive_read_filter* self)
{
    return orvane::start_read_stage(self, rpm_stage_ops, orvane::make_nothrow<rpm_private_data>());
}

static constexpr orvane::read_filter_ops rpm_filter_ops{rpm_bidder_bid, rpm_bidder_init, nullptr, nullptr};

int archive_read_support_compression_rpm(archive* a)
{
    return orvane::install_read_filter(a, rpm_filter_ops);
}
