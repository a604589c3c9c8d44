// Tests for the date expression parser behind --newer.
#include <gtest/gtest.h>

#include "getdate.h"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// Sets TZ for one scope and puts the old value back.
class ScopedTZ {
public:
    // TZ belongs to the whole process, so a scope must hold one of these while it works out or
    // checks local times. Scopes may nest, as they are undone in reverse order.
    explicit ScopedTZ(const char* tz)
    {
        // Copies the text at once, because the pointer from getenv may go stale as soon as setenv
        // changes the variable.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        // Makes the C library read TZ again; localtime_r need not do so by itself and could go on
        // using the previous zone.
        tzset();
    }
    ~ScopedTZ()
    {
        // An unset TZ and an empty one are different settings, so a variable that was missing is
        // removed again, not set to an empty string.
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    ScopedTZ(const ScopedTZ&) = delete;
    ScopedTZ& operator=(const ScopedTZ&) = delete;
private:
    std::optional<std::string> old_;
};

// An instant given as a UTC clock reading.
time_t U(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    std::tm t{};
    t.tm_year = y - 1900; t.tm_mon = mo - 1; t.tm_mday = d;
    t.tm_hour = h; t.tm_min = mi; t.tm_sec = s;
    // timegm ignores TZ, so U gives the same instant in any ScopedTZ, and june_now can be worked
    // out before a zone is chosen.
    return timegm(&t);
}

// An instant given as a local clock reading; out-of-range fields roll over.
time_t L(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    std::tm t{};
    t.tm_year = y - 1900; t.tm_mon = mo - 1; t.tm_mday = d;
    t.tm_hour = h; t.tm_min = mi; t.tm_sec = s;
    // -1 lets mktime decide from the zone's rules whether daylight time applies; the 0 from the
    // initialiser would claim standard time and shift summer readings.
    t.tm_isdst = -1;
    // Uses the zone in force at the moment of the call. Rolling over is relied on: month -6 of
    // 2025 is stored as tm_mon -7 and comes out as June 2024.
    return mktime(&t);
}

struct Case {
    std::string text;
    time_t want;
};

// Passing now in keeps the results independent of the machine's clock. A failed EXPECT_EQ does not
// stop the loop, so one run reports each wrong row.
void expect_all(time_t now, const std::vector<Case>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        EXPECT_EQ(get_date(now, c.text.c_str()), c.want);
    }
}

// Covers offsets east and west of UTC, a half-hour offset, and daylight time in both hemispheres:
// in June Sydney is on standard time while Berlin and New York are on summer time.
constexpr const char* zones[] = {
    "UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata", "Australia/Sydney",
};

// A Wednesday in UTC, Berlin, New York and Kolkata; already Thursday in Sydney.
const time_t june_now = U(2025, 6, 11, 14, 30, 0);

} // namespace

// The table is built inside the zone loop because its L rows must be computed under the zone being
// tested, while @ counts and times with an offset must come out the same in each.
TEST(GetDate, ReadsEpochSecondsAndIso8601InEveryZone)
{
    for (const char* zone : zones) {
        SCOPED_TRACE(zone);
        ScopedTZ tz(zone);
        // The seconds round down and nsec counts forward from there, so -1.5 is -2 plus 500000000
        // ns. An offset is subtracted to reach UTC: 03:04:05+05:30 is 21:34:05 on the day before.
        // Without Z or an offset the time is local.
        struct { const char* text; time_t want; long nsec; } cases[] = {
            {"@1000000000", 1000000000, 0},
            {" @1000000000.25 ", 1000000000, 250000000},
            {"@0.000000001", 0, 1},
            {"@-1.5", -2, 500000000},
            {"@+7", 7, 0},
            {"@", -1, 0},
            {"@12x", -1, 0},
            {"@1.", -1, 0},
            {"2024-01-02T03:04:05", L(2024, 1, 2, 3, 4, 5), 0},
            {"2024-01-02t03:04", L(2024, 1, 2, 3, 4), 0},
            {"2024-01-02T03:04:05Z", U(2024, 1, 2, 3, 4, 5), 0},
            {"2024-01-02T03:04:05.5Z", U(2024, 1, 2, 3, 4, 5), 500000000},
            {"2024-01-02T03:04:05+05:30", U(2024, 1, 1, 21, 34, 5), 0},
            {"2024-01-02T03:04:05-0200", U(2024, 1, 2, 5, 4, 5), 0},
            {"2024-01-02T03:04:05+01", U(2024, 1, 2, 2, 4, 5), 0},
            {"2024-07-02T03:04:05+00:00", U(2024, 7, 2, 3, 4, 5), 0},
            {"2024-01-02T25:04:05Z", -1, 0},
            {"2024-01-02T03:04:05+24:00", -1, 0},
            {"2024-01-02T03:04:05Q", -1, 0},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            // No row expects -1 here, so a successful call that leaves nsec unwritten fails the
            // check.
            long nsec = -1;
            EXPECT_EQ(get_date_ns(june_now, c.text, &nsec), c.want);
            if (c.want != -1) {
                EXPECT_EQ(nsec, c.nsec);
            }
        }
    }
}

// The expected values come from june_now as the zone's own clock shows it, so one table serves all
// the zones, although Sydney already reads 00:30 on June 12.
TEST(GetDate, ReadsEveryFormInEveryZone)
{
    for (const char* zone : zones) {
        SCOPED_TRACE(zone);
        ScopedTZ tz(zone);
        const time_t now = june_now;
        std::tm lt{};
        ASSERT_NE(localtime_r(&now, &lt), nullptr);
        const int Y = lt.tm_year + 1900, M = lt.tm_mon + 1, D = lt.tm_mday;
        auto today = [&](int h, int mi = 0, int s = 0) { return L(Y, M, D, h, mi, s); };
        // L carries months past the year's ends. Day 11 or 12 exists in each month, so no
        // shortening to a month's end comes into play.
        auto months = [&](int n) { return L(Y, M + n, D, lt.tm_hour, lt.tm_min, lt.tm_sec); };
        auto weekday = [&](int wd, int ordinal, int h = 0, int mi = 0) {
            // Days up to the coming wd, today counting as 0, then whole weeks by ordinal. On
            // Wednesday June 11, Tuesday gives (2 - 3 + 7) % 7 = 6: ordinal 1 adds nothing and
            // means June 17, 2 adds a week and means June 24, and -1 takes a week off and means
            // June 10.
            const int delta = (wd - lt.tm_wday + 7) % 7 + 7 * (ordinal > 0 ? ordinal - 1 : ordinal);
            return L(Y, M, D + delta, h, mi);
        };
        // A zone name alone changes nothing, but beside a time it also fixes the date: june_now is
        // June 11 on an EST clock, so 12:00 EST is 17:00 UTC on June 11 even under Sydney, where
        // it is June 12. With an offset the UTC date may move on: 19:14:12 plus 5:30 is 00:44:12
        // on June 12.
        expect_all(now, {
            // Nothing but blanks and comments is today's midnight.
            {"", today(0)},
            {" \t\n", today(0)},
            {"(a comment (nested))", today(0)},
            {"EST", today(0)},
            {"EST DST", today(0)},
            // A relative phrase keeps the clock time.
            {"now", now},
            {"today", now},
            {"this", now},
            {"tomorrow", now + 86400},
            {"yesterday", now - 86400},
            {"3 days ago", now - 259200},
            {"2 weeks", now + 1209600},
            {"fortnight", now + 1209600},
            {"-1 hour", now - 3600},
            {"+1 hour", now + 3600},
            {"1 hour ago EST", now - 3600},
            {"90 sec", now + 90},
            {"1 second", now + 1},
            {"5 min", now + 300},
            {"1 day 2 hours", now + 93600},
            {"1 day 2 hours ago", now - 93600},
            {"1 day ago 2 hours", now - 86400 + 7200},  // ago turns what came before it
            {"0000000000000000000000001 day", now + 86400},
            {"1 month", months(1)},
            {"next month", months(2)},  // next is the number two
            {"last month", months(-1)},
            {"1 year ago", months(-12)},
            {"2 years", months(24)},
            // Calendar dates in every order.
            {"2004/01/29", L(2004, 1, 29)},
            {"01/29/2004", L(2004, 1, 29)},
            {"1/29/04", L(2004, 1, 29)},
            {"02/03/04", L(2004, 2, 3)},
            {"12/31/99", L(1999, 12, 31)},
            {"6/15", L(Y, 6, 15)},
            {"2004-03-01", L(2004, 3, 1)},
            {"2004-03-01 12:00", L(2004, 3, 1, 12)},
            {"20040301", L(2004, 3, 1)},
            {"17-Jun-1992", L(1992, 6, 17)},
            {"1992-Jun-17", L(1992, 6, 17)},
            {"17-Jun-92", L(1992, 6, 17)},
            {"Jun 17, 2001", L(2001, 6, 17)},
            {"17 June 2001", L(2001, 6, 17)},
            {"17 june", L(Y, 6, 17)},
            {"Sept 17", L(Y, 9, 17)},
            {"Sept. 17", L(Y, 9, 17)},
            {"sep 17", L(Y, 9, 17)},
            {"SEPTEMBER 17", L(Y, 9, 17)},
            {"June first", L(Y, 6, 1)},
            {"Jun 17, (a remark) 2001", L(2001, 6, 17)},
            {"Jun 17, 2001 (never closed", L(2001, 6, 17)},
            {"Jun 17 12:00 2001", L(2001, 6, 17, 12)},  // a number after a time is the year
            {"Jun 17 2001", L(2001, 6, 17)},             // four digits after the day: the year
            {"Jun 17 201", L(Y, 6, 17, 2, 1)},           // fewer digits: hhmm
            // Times.
            {"1430", today(14, 30)},
            {"9", today(9)},
            {"0", today(0)},
            {"7pm", today(19)},
            {"12am", today(0)},
            {"12pm", today(12)},
            {"12:30 a.m.", today(0, 30)},
            {"1:05:07 PM", today(13, 5, 7)},
            {"23:59:59", today(23, 59, 59)},
            // Zones; the date is the one on that zone's clock.
            {"12:00 EST", U(2025, 6, 11, 17)},
            {"12:00 EDT", U(2025, 6, 11, 16)},
            {"12:00 EST DST", U(2025, 6, 11, 16)},
            {"12:00 UTC", U(2025, 6, 11, 12)},
            {"12:00 z", U(2025, 6, 11, 12)},
            {"12:00 a", U(2025, 6, 11, 13)},
            {"12:00 cet", U(2025, 6, 11, 11)},
            {"12:00 ist", U(2025, 6, 11, 6, 30)},
            {"12:00+0530", U(2025, 6, 11, 6, 30)},
            {"19:14:12-0530", U(2025, 6, 12, 0, 44, 12)},
            {"7pm -0100", U(2025, 6, 11, 20)},
            {"2004-03-01 12:00 UTC", U(2004, 3, 1, 12)},
            // Weekdays, from today's midnight.
            {"wednesday", weekday(3, 1)},
            {"tuesday", weekday(2, 1)},
            {"Tu", weekday(2, 1)},
            {"Thu", weekday(4, 1)},
            {"thurs", weekday(4, 1)},
            {"sa", weekday(6, 1)},
            {"friday,", weekday(5, 1)},
            {"last tuesday", weekday(2, -1)},
            {"next tuesday", weekday(2, 2)},
            {"2 tuesday", weekday(2, 2)},
            {"1st tuesday", weekday(2, 1)},
            {"this tuesday", weekday(2, 1)},
            {"tuesday 12:00", weekday(2, 1, 12)},
            // A weekday beside a date is counted but does not move it.
            {"Sunday, Jun 17, 2001", L(2001, 6, 17)},
        });
    }
}

// A refusal is the return value -1 and must not depend on the zone. Fields out of range are
// refused, not rolled over as in L: April 31 does not become May 1.
TEST(GetDate, RejectsWhatItCannotRead)
{
    for (const char* zone : zones) {
        SCOPED_TRACE(zone);
        ScopedTZ tz(zone);
        // Years outside 1970 to 2038 are refused, whether written or reached by counting: 2025 -
        // 56 is 1969. So is a second time, zone, weekday or date in one text, and DST after a zone
        // that already includes it. 2360 fails as 23:60.
        expect_all(june_now, {
            {"Feb 29 2005", -1},  // 20:05 on Feb 29 of 2025, which has none
            {"Feb 29, 2005", -1},
            {"2005-02-29", -1},
            {"2004-04-31", -1},
            {"2004-13-01", -1},
            {"13/13/2004", -1},
            {"25:00", -1},
            {"24:00", -1},
            {"12:60", -1},
            {"12:00:60", -1},
            {"13pm", -1},
            {"1969-12-31", -1},
            {"12/31/69", -1},
            {"2039-01-01", -1},
            {"1970-01-01 00:59:59 +0100", -1},  // before the epoch
            {"2360", -1},
            {"9999", -1},
            {"10000", -1},
            {"10001", -1},  // yyyymmdd with month 0
            {"last", -1},   // hour -1
            {"12:00 last", -1},  // year -1 is no two-digit year
            {"12:00 13:00", -1},
            {"EST PST", -1},
            {"12:00+0100 EST", -1},
            {"tuesday wednesday", -1},
            {"Jun 17 Jul 18", -1},
            {"2004-01-01 20050101", -1},
            {"ago", -1},
            {"3 ago", -1},
            {"dst", -1},
            {"EDT DST", -1},
            {"foo", -1},
            {"12:00 xyz", -1},
            {"mi", -1},
            {"1.5", -1},
            {")", -1},
            {"12:00 j", -1},
            {"\xff\xfe", -1},
            {"Jun\xc3\xa9 17", -1},
            {"100 years", -1},
            {"56 years ago", -1},
            {"1950 years ago", -1},  // year 75 must not pass for 1975
        });
        // Kept out of the table because a std::string cannot be built from a null pointer.
        EXPECT_EQ(get_date(june_now, nullptr), -1);
    }
}

// 0 is a valid result and must stay distinct from the -1 of a refusal. A two-digit 70 means 1970
// and is read, where 69 is refused.
TEST(GetDate, KeepsTheEpochEdges)
{
    ScopedTZ tz("UTC");
    expect_all(june_now, {
        {"1970-01-01 00:00 UTC", 0},
        {"1970-01-01 00:00:01 UTC", 1},
        {"1970-01-01 UTC 1 second ago", 0},  // -1 would read as failure
        {"1/1/70", 0},
        {"2038-12-31 23:59:59 UTC", U(2038, 12, 31, 23, 59, 59)},
        {"50 years ago", U(1975, 6, 11, 14, 30)},
    });
    // Opened inside the UTC scope, so it is undone first and TZ goes back through UTC to its value
    // before the test.
    ScopedTZ berlin("Europe/Berlin");
    EXPECT_EQ(get_date(june_now, "1/1/70"), -1);  // 23:00 UTC the day before
}

TEST(GetDate, WeekdaysAcrossDaylightChanges)
{
    // Built before a ScopedTZ exists, so the rows use U; L would take whatever zone the process
    // happens to have.
    struct {
        const char* zone;
        time_t now;
        // In the first table Monday's midnight comes only 23 hours after Sunday's. Adding three
        // times 86400 seconds to Friday's midnight would give 01:00 on Monday, not 00:00. In the
        // October table the same gap is 25 hours.
        std::vector<Case> cases;
    } tables[] = {
        {"Europe/Berlin", U(2025, 3, 28, 11), {  // Friday noon; summer time from Sunday
            {"friday", U(2025, 3, 27, 23)},
            {"sunday", U(2025, 3, 29, 23)},
            {"monday", U(2025, 3, 30, 22)},
            {"tuesday", U(2025, 3, 31, 22)},
            {"tuesday 12:00", U(2025, 4, 1, 10)},
            {"last tuesday", U(2025, 3, 24, 23)},
            {"next tuesday", U(2025, 4, 7, 22)},
        }},
        {"Europe/Berlin", U(2025, 10, 24, 10), {  // Friday noon; winter time from Sunday
            {"sunday", U(2025, 10, 25, 22)},
            {"monday", U(2025, 10, 26, 23)},
            {"tuesday", U(2025, 10, 27, 23)},
            {"last monday", U(2025, 10, 19, 22)},
        }},
        {"Europe/Berlin", june_now, {  // summer: local midnight is still the day before in UTC
            {"wednesday", U(2025, 6, 10, 22)},
            {"thursday", U(2025, 6, 11, 22)},
        }},
        {"America/New_York", U(2025, 3, 7, 17), {
            {"sunday", U(2025, 3, 9, 5)},
            {"monday", U(2025, 3, 10, 4)},
            {"tuesday", U(2025, 3, 11, 4)},
        }},
        {"America/New_York", U(2025, 10, 31, 16), {
            {"friday", U(2025, 10, 31, 4)},
            {"monday", U(2025, 11, 3, 5)},
        }},
        {"America/New_York", june_now, {
            {"wednesday", U(2025, 6, 11, 4)},
        }},
        // With a zone the weekday is the one on that zone's clock.
        {"Europe/Berlin", U(2025, 1, 15, 23, 30), {  // Thursday in Berlin, Wednesday in EST
            {"wednesday 23:00 EST", U(2025, 1, 16, 4)},
            {"thursday 12:00 EST", U(2025, 1, 16, 17)},
        }},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.zone);
        ScopedTZ tz(t.zone);
        expect_all(t.now, t.cases);
    }
}

// A month is a step on the calendar, not a number of seconds: 12:00 on March 15 in Berlin becomes
// 12:00 on April 15, so the UTC hour falls from 11 to 10.
TEST(GetDate, MonthsAcrossDaylightChangesAndMonthEnds)
{
    struct {
        const char* zone;
        time_t now;
        // Only the final month can shorten the day: next month, which counts two, goes from May 31
        // to July 31 and loses nothing to June. EST keeps its five hours even on March 15, when
        // New York is already on summer time.
        std::vector<Case> cases;
    } tables[] = {
        {"Europe/Berlin", U(2025, 3, 15, 11), {  // 12:00 winter time
            {"1 month", U(2025, 4, 15, 10)},
            {"next month", U(2025, 5, 15, 10)},
            {"2025-03-15 12:00 1 month", U(2025, 4, 15, 10)},
        }},
        {"Europe/Berlin", U(2025, 4, 15, 10), {  // 12:00 summer time
            {"1 month ago", U(2025, 3, 15, 11)},
            {"last month", U(2025, 3, 15, 11)},
        }},
        {"Europe/Berlin", U(2025, 10, 15, 10), {
            {"next month", U(2025, 12, 15, 11)},
        }},
        {"America/New_York", U(2025, 2, 20, 17), {
            {"1 month", U(2025, 3, 20, 16)},
        }},
        {"America/New_York", U(2025, 11, 20, 17), {
            {"1 month ago", U(2025, 10, 20, 16)},
        }},
        // A day the target month lacks becomes its last day.
        {"UTC", U(2024, 1, 31, 10), {{"1 month", U(2024, 2, 29, 10)}}},
        {"UTC", U(2025, 1, 31, 10), {{"1 month", U(2025, 2, 28, 10)}}},
        {"UTC", U(2024, 3, 31, 10), {{"1 month ago", U(2024, 2, 29, 10)}}},
        {"UTC", U(2024, 12, 31, 10), {
            {"1 month ago", U(2024, 11, 30, 10)},
            {"2 months ago", U(2024, 10, 31, 10)},
            {"1 month", U(2025, 1, 31, 10)},
        }},
        {"UTC", U(2024, 2, 29, 10), {{"1 year", U(2025, 2, 28, 10)}}},
        {"UTC", U(2024, 5, 31, 10), {{"next month", U(2024, 7, 31, 10)}}},
        {"Europe/Berlin", U(2024, 10, 31, 11), {{"1 month", U(2024, 11, 30, 11)}}},
        {"Europe/Berlin", U(2024, 3, 31, 10), {  // 12:00 on the first day of summer time
            {"1 month", U(2024, 4, 30, 10)},
            {"1 month ago", U(2024, 2, 29, 11)},
        }},
        // With a zone, months are counted on that zone's clock.
        {"Europe/Berlin", U(2025, 1, 15, 17), {
            {"12:00 EST 1 month", U(2025, 2, 15, 17)},
            {"12:00 EST next month", U(2025, 3, 15, 17)},
        }},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.zone);
        ScopedTZ tz(t.zone);
        expect_all(t.now, t.cases);
    }
}

// Midnight on these days has another offset than now. At 12:00 on March 30 in Berlin only 11 hours
// have passed since midnight, so taking 12 hours off now would land at 23:00 on March 29; on
// October 26 it is 13 hours.
TEST(GetDate, MidnightOnDaylightChangeDays)
{
    struct { const char* zone; time_t now; time_t want; } cases[] = {
        {"Europe/Berlin", U(2025, 3, 30, 10), U(2025, 3, 29, 23)},
        {"Europe/Berlin", U(2025, 10, 26, 11), U(2025, 10, 25, 22)},
        {"America/New_York", U(2025, 3, 9, 16), U(2025, 3, 9, 5)},
        {"America/New_York", U(2025, 11, 2, 17), U(2025, 11, 2, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        ScopedTZ tz(c.zone);
        EXPECT_EQ(get_date(c.now, ""), c.want);
    }
}

TEST(GetDate, ZoneDateFollowsThatZonesClock)
{
    ScopedTZ tz("UTC");
    const time_t now = U(2025, 6, 12, 4, 30);  // 00:30 June 12 in EDT, 23:30 June 11 in EST
    // The date has to be taken after DST is applied to EST; on the plain EST clock the middle row
    // would come out a day early.
    expect_all(now, {
        {"12:00 EDT", U(2025, 6, 12, 16)},
        {"12:00 EST DST", U(2025, 6, 12, 16)},
        {"12:00 EST", U(2025, 6, 11, 17)},
    });
}

TEST(GetDate, HoldsItsLimits)
{
    ScopedTZ tz("UTC");
    const time_t now = june_now;
    auto repeat = [](const std::string& s, std::size_t n) {
        std::string r;
        for (std::size_t i = 0; i < n; ++i) r += s;
        return r;
    };
    // 255 tokens are accepted and 256 are not. Relative phrases add up, so 255 times tomorrow is
    // 255 days. 9223372036854775807 is the largest signed 64-bit value: scaling it to weeks or
    // adding it to now would overflow, and such text must be refused, not wrap round to a
    // plausible date.
    expect_all(now, {
        {repeat("today ", 255), now},
        {repeat("today ", 256), -1},
        {repeat("1 ", 256), -1},
        {repeat("tomorrow ", 255), now + 255 * 86400},
        {repeat("(x) ", 1000) + "today", now},  // comments are no tokens
        {repeat("(", 100000), U(2025, 6, 11)},
        {"Sept" + std::string(100, '.') + " 17, 2004", L(2004, 9, 17)},  // dots are dropped
        {"september" + std::string(100, 'x'), -1},
        {std::string(100000, 'a'), -1},
        {std::string(100000, '9'), -1},
        {"99999999999999999999", -1},
        {"9223372036854775807", -1},
        {"9223372036854775807 seconds", -1},
        {"9223372036854775807 fortnights", -1},
        {"-9223372036854775807 weeks ago", -1},
        {"99999999999999 years", -1},
        {"9223372036854775807 years ago", -1},
        {"9223372036854775807 tuesday", -1},
        {"9223372036854775807pm", -1},
        {"12:00 +9223372036854775807", -1},
        {"12:00 +99999999", -1},
        {"9223372036854775807:00", -1},
    });
    // A clock far outside any calendar is no reason to crash.
    for (const time_t far : {std::numeric_limits<time_t>::max(), std::numeric_limits<time_t>::min()}) {
        // With a 64-bit time_t these extremes lie in years too large for the int in tm_year, so
        // they have no calendar date to count from.
        for (const char* text : {"", "1 day", "tuesday", "1 month", "12:00 EST"})
            EXPECT_EQ(get_date(far, text), -1) << text;
    }
}

// Needs no ScopedTZ, because each text carries its own date and zone and so names one instant
// whatever TZ says.
TEST(GetDate, ReadsTheMilitaryZoneLetters)
{
    // As the parser has always read them: the offset is added to the clock.
    const std::string letters = "abcdefghiklmnopqrstuvwxyz";
    // Runs in step with letters, which leaves out j: a to m give 1 to 12, n to y give -1 to -12,
    // and z gives 0.
    const int hours[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, -1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12, 0};
    for (std::size_t i = 0; i < letters.size(); ++i) {
        for (const std::string& text : {std::string("2025-06-11 12:00 ") + letters[i],
                                       std::string("2025-06-11 12:00 ") + char(letters[i] - 'a' + 'A') + "."}) {
            SCOPED_TRACE(text);
            // 12:00 a is 13:00 UTC and 12:00 y is 00:00 UTC. Numeric offsets go the other way:
            // 12:00+0530 is 06:30 UTC.
            EXPECT_EQ(get_date(june_now, text.c_str()), U(2025, 6, 11, 12) + hours[i] * 3600);
        }
    }
}
