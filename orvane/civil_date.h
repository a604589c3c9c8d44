// Dates of the proleptic Gregorian calendar as days since 1970-01-01, for
// the readers of archive dates and for hemlo's date expressions.
#ifndef ORVANE_CIVIL_DATE_H
#define ORVANE_CIVIL_DATE_H

#include <cstdint>

namespace orvane {

// The days from 1970-01-01 to year `y`, month `m` (1..12), day `d` (day 0 and
// days past the month's end count on from its first). The callers keep the
// year within a few billion, so nothing here overflows.
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

} // namespace orvane

#endif
