// Date expression parser: a word-table tokenizer and phrase recognisers for --newer.
#include "getdate.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "civil_date.h"

// Turns a date written by a person into seconds since the epoch, with nanoseconds where the form
// has a fraction. get_date_ns chooses the way: "@" seconds are read directly, ISO 8601 text is
// rewritten into plainer phrases, and other text is used as it stands. For the last two,
// getdate_compute cuts the text into tokens, lets date_parser consume them phrase by phrase, then
// works out the absolute time and applies relative seconds, relative months and a weekday, in that
// order. Failures travel up as nullopt and leave as -1. Without a zone in the text, the process's
// local time zone decides the result.
static_assert(sizeof(time_t) >= sizeof(std::int64_t), "time_t must hold 64-bit values");

namespace {

// Token kinds below 256 are the character itself.
enum token_kind : int {
    // Zero is also what date_parser::kind gives past the last token, so a pattern that runs over
    // the end fails to match without a length check.
    tok_end = 0,
    tok_ago = 260,
    tok_weekday = 261,
    tok_daylight_zone = 262,
    tok_ampm = 263,
    tok_month = 264,
    tok_month_unit = 265,
    tok_second_unit = 266,
    tok_number = 267,
    tok_zone = 268,
    tok_dst = 269,
};

// How Convert treats the daylight hour: yes takes an hour off, no leaves the time alone, and auto
// asks the local time zone whether daylight time holds at that moment.
enum daylight_mode { daylight_auto, daylight_yes, daylight_no };

// What `value` means depends on the kind: a month from 1, a weekday from 0 for Sunday, a zone's
// seconds to add for UTC, a unit's length in seconds or months, or the number itself. Punctuation
// has 0.
struct date_token {
    int kind;
    std::int64_t value;
    int digits = 0;  // how a number was written: "2001" has 4
};

// A text word matches when it is a prefix of `word` and has at least `abbrev` letters: with {3,
// "january"}, "jan" and "janu" match but "ja" and "janx" do not. Units are stored in the plural
// with a minimum that lets the singular through, as "year" for "years".
struct time_word {
    std::size_t abbrev;  // shortest accepted prefix; 0 = the whole word
    const char* word;
    int kind;
    std::int64_t value;
};

// Zone offsets in the table are seconds to add to get UTC, so "est" is plus five hours and "cet"
// minus one. A daylight zone carries its standard offset: "edt" is also five hours, and Convert
// takes the daylight hour off.
constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t DAY = 86400;

// Order matters: the first entry the word abbreviates wins.
constexpr time_word TimeWords[] = {
    {0, "am", tok_ampm, 0},
    {0, "pm", tok_ampm, 1},

    {3, "january", tok_month, 1},
    {3, "february", tok_month, 2},
    {3, "march", tok_month, 3},
    {3, "april", tok_month, 4},
    {3, "may", tok_month, 5},
    {3, "june", tok_month, 6},
    {3, "july", tok_month, 7},
    {3, "august", tok_month, 8},
    {3, "september", tok_month, 9},
    {3, "october", tok_month, 10},
    {3, "november", tok_month, 11},
    {3, "december", tok_month, 12},

    {2, "sunday", tok_weekday, 0},
    {3, "monday", tok_weekday, 1},
    {2, "tuesday", tok_weekday, 2},
    {3, "wednesday", tok_weekday, 3},
    {2, "thursday", tok_weekday, 4},
    {2, "friday", tok_weekday, 5},
    {2, "saturday", tok_weekday, 6},

    {0, "gmt", tok_zone, 0},
    {0, "ut", tok_zone, 0},
    {0, "utc", tok_zone, 0},
    {0, "wet", tok_zone, 0},
    {0, "bst", tok_daylight_zone, 0},
    {0, "wat", tok_zone, 1 * HOUR},
    {0, "at", tok_zone, 2 * HOUR},
    {0, "nft", tok_zone, 12600},
    {0, "nst", tok_zone, 12600},
    {0, "ndt", tok_daylight_zone, 12600},
    {0, "ast", tok_zone, 4 * HOUR},
    {0, "adt", tok_daylight_zone, 4 * HOUR},
    {0, "est", tok_zone, 5 * HOUR},
    {0, "edt", tok_daylight_zone, 5 * HOUR},
    {0, "cst", tok_zone, 6 * HOUR},
    {0, "cdt", tok_daylight_zone, 6 * HOUR},
    {0, "mst", tok_zone, 7 * HOUR},
    {0, "mdt", tok_daylight_zone, 7 * HOUR},
    {0, "pst", tok_zone, 8 * HOUR},
    {0, "pdt", tok_daylight_zone, 8 * HOUR},
    {0, "yst", tok_zone, 9 * HOUR},
    {0, "ydt", tok_daylight_zone, 9 * HOUR},
    {0, "hst", tok_zone, 10 * HOUR},
    {0, "hdt", tok_daylight_zone, 10 * HOUR},
    {0, "cat", tok_zone, 10 * HOUR},
    {0, "ahst", tok_zone, 10 * HOUR},
    {0, "nt", tok_zone, 11 * HOUR},
    {0, "idlw", tok_zone, 12 * HOUR},
    {0, "cet", tok_zone, -1 * HOUR},
    {0, "met", tok_zone, -1 * HOUR},
    {0, "mewt", tok_zone, -1 * HOUR},
    {0, "mest", tok_daylight_zone, -1 * HOUR},
    {0, "swt", tok_zone, -1 * HOUR},
    {0, "sst", tok_daylight_zone, -1 * HOUR},
    {0, "fwt", tok_zone, -1 * HOUR},
    {0, "fst", tok_daylight_zone, -1 * HOUR},
    {0, "eet", tok_zone, -2 * HOUR},
    {0, "bt", tok_zone, -3 * HOUR},
    {0, "it", tok_zone, -12600},
    {0, "zp4", tok_zone, -4 * HOUR},
    {0, "zp5", tok_zone, -5 * HOUR},
    {0, "ist", tok_zone, -19800},
    {0, "zp6", tok_zone, -6 * HOUR},
    {0, "wast", tok_zone, -7 * HOUR},
    {0, "wadt", tok_daylight_zone, -7 * HOUR},
    {0, "jt", tok_zone, -27000},
    {0, "cct", tok_zone, -8 * HOUR},
    {0, "jst", tok_zone, -9 * HOUR},
    {0, "cast", tok_zone, -34200},
    {0, "cadt", tok_daylight_zone, -34200},
    {0, "east", tok_zone, -10 * HOUR},
    {0, "eadt", tok_daylight_zone, -10 * HOUR},
    {0, "gst", tok_zone, -10 * HOUR},
    {0, "nzt", tok_zone, -12 * HOUR},
    {0, "nzst", tok_zone, -12 * HOUR},
    {0, "nzdt", tok_daylight_zone, -12 * HOUR},
    {0, "idle", tok_zone, -12 * HOUR},

    {0, "dst", tok_dst, 0},

    {4, "years", tok_month_unit, 12},
    {5, "months", tok_month_unit, 1},

    {9, "fortnights", tok_second_unit, 14 * DAY},
    {4, "weeks", tok_second_unit, 7 * DAY},
    {3, "days", tok_second_unit, DAY},
    {4, "hours", tok_second_unit, HOUR},
    {3, "minutes", tok_second_unit, 60},
    {3, "seconds", tok_second_unit, 1},
    {0, "tomorrow", tok_second_unit, DAY},
    {0, "yesterday", tok_second_unit, -DAY},
    {0, "today", tok_second_unit, 0},
    {0, "now", tok_second_unit, 0},

    {0, "last", tok_number, -1},
    {0, "this", tok_second_unit, 0},
    {0, "next", tok_number, 2},
    {0, "first", tok_number, 1},
    {0, "1st", tok_number, 1},
    {0, "2nd", tok_number, 2},
    {0, "third", tok_number, 3},
    {0, "3rd", tok_number, 3},
    {0, "fourth", tok_number, 4},
    {0, "4th", tok_number, 4},
    {0, "fifth", tok_number, 5},
    {0, "5th", tok_number, 5},
    {0, "sixth", tok_number, 6},
    {0, "seventh", tok_number, 7},
    {0, "eighth", tok_number, 8},
    {0, "ninth", tok_number, 9},
    {0, "tenth", tok_number, 10},
    {0, "eleventh", tok_number, 11},
    {0, "twelfth", tok_number, 12},

    {0, "ago", tok_ago, 1},

    {0, nullptr, 0, 0},
};

// A text with more tokens than this is refused as a whole.
constexpr std::size_t max_tokens = 255;
// Letters beyond this are dropped from the copy that is compared. That cannot create a match, as
// the longest table word, "fortnights", has ten letters.
constexpr std::size_t max_word = 63;

// Plain ASCII classes: the locale must not change what a date means.
bool getdate_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool getdate_is_digit(char c) { return c >= '0' && c <= '9'; }
bool getdate_is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char getdate_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The checked_ helpers return true when the result fits. On overflow the wrapped value is still
// stored, so a result must not be used after false.
bool checked_add(std::int64_t& acc, std::int64_t x) { return !__builtin_add_overflow(acc, x, &acc); }
bool checked_sub(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_sub_overflow(a, b, &out); }
bool checked_mul(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool checked_negate(std::int64_t& v)
{
    // The smallest value has no positive counterpart, so negating it would overflow.
    if (v == INT64_MIN) return false;
    v = -v;
    return true;
}

// Expects lower case. An empty word matches nothing, because the least length needed is at least
// one for every entry.
const time_word* getdate_lookup(std::string_view word)
{
    for (const time_word* w = TimeWords; w->word != nullptr; ++w) {
        const std::string_view full(w->word);
        const std::size_t need = w->abbrev == 0 ? full.size() : w->abbrev;
        if (word.size() >= need && full.starts_with(word))
            return w;
    }
    return nullptr;
}

// The military zones, one letter each: a to m (without j) are 1 to 12
// hours east, n to y 1 to 12 hours west, z is UTC.
std::optional<std::int64_t> getdate_military_zone(std::string_view word)
{
    if (word.size() != 1 || word[0] < 'a' || word[0] > 'z' || word[0] == 'j')
        return std::nullopt;
    const char c = word[0];
    if (c == 'z')
        return 0;
    if (c < 'j')
        return (c - 'a' + 1) * HOUR;
    // With j left out, the letters from k on count one less: i gives 9 through the branch above,
    // and k gives 10 here.
    if (c <= 'm')
        return (c - 'a') * HOUR;
    return -(c - 'n' + 1) * HOUR;
}

// One token from `in`, which is advanced past it. nullopt for a number too
// large to hold: no date can be made of it.
std::optional<date_token> nexttoken(std::string_view& in)
{
    // Blanks and comments can follow each other in any number, so both are skipped in turn until
    // something else comes up.
    for (;;) {
        while (!in.empty() && getdate_is_space(in.front())) in.remove_prefix(1);
        if (in.empty() || in.front() != '(') break;
        // Parentheses nest, so "(a (b) c)" is a single comment; the scan stops at the bracket that
        // brings the depth back to zero.
        std::size_t depth = 0, i = 0;
        for (; i < in.size(); ++i) {
            if (in[i] == '(') ++depth;
            else if (in[i] == ')' && --depth == 0) break;
        }
        if (i >= in.size()) return date_token{tok_end, 0};  // unclosed comment ends the text
        in.remove_prefix(i + 1);
    }
    if (in.empty()) return date_token{tok_end, 0};

    // A whole run of letters and digits is tried as a word before a number is read, or "1st" would
    // break into 1 and "st". Nothing is taken from `in` until a match is found, so "10am" fails
    // here and is then read as the number 10, leaving "am" for the next call.
    std::string word;
    std::size_t len = 0;
    for (; len < in.size(); ++len) {
        const char c = in[len];
        // Dots inside a word are ignored but counted in `len`, so "a.m." is looked up as "am" and
        // is consumed with its dots.
        if (c == '.') continue;
        if (!getdate_is_alpha(c) && !getdate_is_digit(c)) break;
        if (word.size() < max_word) word.push_back(getdate_lower(c));
    }
    if (const time_word* w = getdate_lookup(word)) {
        in.remove_prefix(len);
        return date_token{w->kind, w->value};
    }
    if (const std::optional<std::int64_t> zone = getdate_military_zone(word)) {
        in.remove_prefix(len);
        return date_token{tok_zone, *zone};
    }

    if (getdate_is_digit(in.front())) {
        std::int64_t v = 0;
        int digits = 0;
        while (!in.empty() && getdate_is_digit(in.front())) {
            // A number that does not fit refuses the whole text instead of wrapping round to some
            // other date.
            if (!checked_mul(v, 10, v) || !checked_add(v, in.front() - '0')) return std::nullopt;
            in.remove_prefix(1);
            ++digits;
        }
        return date_token{tok_number, v, digits};
    }

    // The cast keeps bytes above 127 positive and below the named kinds. Such a byte fits no
    // phrase, so the parser refuses the text.
    const auto c = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    return date_token{c, 0};
}

std::optional<std::vector<date_token>> getdate_tokenize(std::string_view in)
{
    std::vector<date_token> tokens;
    for (;;) {
        auto t = nexttoken(in);
        if (!t) return std::nullopt;
        // The end token is not stored; the parser knows the end from the size of the list.
        if (t->kind == tok_end) return tokens;
        if (tokens.size() == max_tokens) return std::nullopt;
        tokens.push_back(*t);
    }
}

// Full century rule: 2000 is a leap year, 1900 and 2100 are not.
bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table; Convert checks the range before it calls
// this.
std::int64_t days_in_month(std::int64_t year, std::int64_t month)
{
    static constexpr std::int64_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Reads the fields as if they were a UTC clock, with no regard to zone or daylight state. Taken
// for two readings of one moment, the difference is the offset between their clocks.
std::int64_t tm_seconds(const std::tm& t)
{
    return orvane::days_from_civil(t.tm_year + std::int64_t{1900}, t.tm_mon + 1, t.tm_mday) * DAY
        + t.tm_hour * HOUR + t.tm_min * 60 + t.tm_sec;
}

bool getdate_local(std::int64_t t, std::tm& out)
{
    const time_t tt = static_cast<time_t>(t);
    // localtime_r gives null when the year does not fit its field, which a very distant time can
    // cause.
    return localtime_r(&tt, &out) != nullptr;
}

bool getdate_utc(std::int64_t t, std::tm& out)
{
    const time_t tt = static_cast<time_t>(t);
    return gmtime_r(&tt, &out) != nullptr;
}

// Seconds since the epoch for a clock reading in the zone `zone_offset`
// (seconds to add for UTC); nullopt when a field is out of range.
std::optional<std::int64_t> Convert(std::int64_t month, std::int64_t day, std::int64_t year,
    std::int64_t hour, std::int64_t minutes, std::int64_t seconds,
    daylight_mode daylight, std::int64_t zone_offset)
{
    // Two-digit years: 0 to 68 become 2000 to 2068 and 69 to 99 become 1969 to 1999. The range
    // check below then drops what falls outside 1970 to 2038, so 38 is accepted as 2038 while 39
    // and 69 are refused.
    if (year >= 0 && year < 69) year += 2000;
    else if (year >= 69 && year < 100) year += 1900;
    // The month is tested before days_in_month is called, as it would otherwise index outside the
    // table.
    if (year < 1970 || year > 2038 || month < 1 || month > 12
        || day < 1 || day > days_in_month(year, month)
        || hour < 0 || hour > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59)
        return std::nullopt;
    std::int64_t t = orvane::days_from_civil(year, month, day) * DAY + hour * HOUR + minutes * 60 + seconds;
    // The fields are bounded by now, but an offset written as digits in the text can be huge,
    // hence the check.
    if (!checked_add(t, zone_offset)) return std::nullopt;
    if (daylight == daylight_yes) {
        // For "12:00 edt" the offset of five hours gives 17:00 UTC, and the daylight hour brings
        // it to the right 16:00.
        t -= HOUR;
    } else if (daylight == daylight_auto) {
        // `t` was computed as standard time; the local zone is asked about that moment, and if
        // daylight time holds, the clock reading lies an hour earlier.
        std::tm lt{};
        if (!getdate_local(t, lt)) return std::nullopt;
        if (lt.tm_isdst > 0) t -= HOUR;
    }
    return t;
}

// The distance from `start` to `future`, moved so that a daylight-time change
// between them does not shift the local clock time.
std::optional<std::int64_t> DSTcorrect(std::int64_t start, std::int64_t future)
{
    std::tm a{}, b{};
    if (!getdate_local(start, a) || !getdate_local(future, b)) return std::nullopt;
    std::int64_t diff = 0;
    // The difference in local hours is put back. If clocks go forward overnight, noon plus 24
    // hours reads 13:00, so an hour comes off and 23 hours lead to noon again. Adding one modulo
    // 24 keeps hours 23 and 0 one apart.
    if (!checked_sub(future, start, diff) || !checked_add(diff, ((a.tm_hour + 1) % 24 - (b.tm_hour + 1) % 24) * HOUR))
        return std::nullopt;
    return diff;
}

// Collects what the phrases say, without working out a time. Each phrase_ method either matches at
// `pos`, stores its values and moves past its tokens, or returns false and changes nothing, so
// they can be tried in turn. It refers to the token list without copying it, so the list must
// outlive the parser.
struct date_parser {
    const std::vector<date_token>& tokens;
    std::size_t pos = 0;
    bool broken = false;  // arithmetic overflowed: the text means nothing

    // These count instead of flagging, so that getdate_compute can refuse a date or time given
    // twice. Relative phrases may repeat and add up.
    int seen_year = 0, seen_month = 0, seen_day = 0, seen_weekday = 0;
    int seen_time = 0, seen_zone = 0, seen_relative = 0;
    std::int64_t zone_offset = 0, day = 0, hour = 0, minutes = 0, month = 0, seconds = 0, year = 0;
    daylight_mode daylight = daylight_auto;
    std::int64_t weekday_ordinal = 0, weekday_number = 0;
    // Months are kept apart from seconds because their length depends on the date they are applied
    // to.
    std::int64_t relative_months = 0, relative_seconds = 0;

    int kind(std::size_t ahead = 0) const
    {
        return pos + ahead < tokens.size() ? tokens[pos + ahead].kind : tok_end;
    }
    std::int64_t value(std::size_t ahead = 0) const
    {
        return pos + ahead < tokens.size() ? tokens[pos + ahead].value : 0;
    }
    int digits(std::size_t ahead) const
    {
        return pos + ahead < tokens.size() ? tokens[pos + ahead].digits : 0;
    }
    bool is_unit(std::size_t ahead) const
    {
        return kind(ahead) == tok_second_unit || kind(ahead) == tok_month_unit;
    }

    bool phrase()
    {
        // phrase_number has to come last: a plain number also begins times, dates, weekdays and
        // relative phrases, and "3 days" would otherwise be read as three o'clock.
        return phrase_time() || phrase_zone() || phrase_date() || phrase_weekday()
            || phrase_relative() || phrase_number();
    }

    bool phrase_time()
    {
        if (kind() != tok_number) return false;
        // The longer form is tried first, or "10:30:15" would stop after the minutes and leave a
        // ":" that begins no phrase.
        if (kind(1) == ':' && kind(2) == tok_number && kind(3) == ':' && kind(4) == tok_number) {
            hour = value(); minutes = value(2); seconds = value(4);
            pos += 5;
        } else if (kind(1) == ':' && kind(2) == tok_number) {
            hour = value(); minutes = value(2); seconds = 0;
            pos += 3;
        } else if (kind(1) == tok_ampm) {
            hour = value(); minutes = 0; seconds = 0;
            // Only the number is passed over, so the am/pm step below finds its word still
            // waiting.
            pos += 1;
        } else {
            return false;
        }
        ++seen_time;
        if (kind() == tok_ampm) {
            // 12 counts as 0 on a half-day clock: "12 am" becomes hour 0, and "12 pm" becomes 0
            // plus 12. Something like "13 pm" gives 25, which Convert refuses.
            if (hour == 12) hour = 0;
            if (value() == 1 && !checked_add(hour, 12)) broken = true;
            ++pos;
        }
        if ((kind() == '+' || kind() == '-') && kind(1) == tok_number) {
            // The digits are hours and minutes run together: "+0530" is 530, that is 5 hours and
            // 30 minutes or 19800 seconds. Clocks east of UTC are ahead, so plus is stored as a
            // negative offset.
            const std::int64_t n = value(1);
            std::int64_t h = 0, m = 0;
            if (!checked_mul(n / 100, HOUR, h) || !checked_mul(n % 100, 60, m) || !checked_add(h, m))
                broken = true;
            zone_offset = kind() == '+' ? -h : h;
            daylight = daylight_no;
            ++seen_zone;
            pos += 2;
        }
        return true;
    }

    bool phrase_zone()
    {
        // Tested before the plain zone, because "dst" alone begins no phrase and would make the
        // parse fail. "est dst" comes out the same as "edt".
        if (kind() == tok_zone && kind(1) == tok_dst) {
            zone_offset = value(); daylight = daylight_yes;
            pos += 2;
        } else if (kind() == tok_zone) {
            zone_offset = value(); daylight = daylight_no;
            pos += 1;
        } else if (kind() == tok_daylight_zone) {
            zone_offset = value(); daylight = daylight_yes;
            pos += 1;
        } else {
            return false;
        }
        ++seen_zone;
        return true;
    }

    void set_date(std::int64_t y, std::int64_t m, std::int64_t d)
    {
        year = y; month = m; day = d;
        ++seen_year; ++seen_month; ++seen_day;
    }
    void set_month_day(std::int64_t m, std::int64_t d)
    {
        month = m; day = d;
        ++seen_month; ++seen_day;
    }

    bool phrase_date()
    {
        const int k0 = kind(), k1 = kind(1), k2 = kind(2), k3 = kind(3), k4 = kind(4);
        if (k0 == tok_number && k1 == '/' && k2 == tok_number && k3 == '/' && k4 == tok_number) {
            // A first number of 13 or more cannot be a month, so "2001/6/17" is read as year,
            // month, day and "6/17/2001" as month, day, year.
            if (value() >= 13) set_date(value(), value(2), value(4));
            else set_date(value(4), value(), value(2));
            pos += 5;
        } else if (k0 == tok_number && k1 == '/' && k2 == tok_number) {
            set_month_day(value(), value(2));
            pos += 3;
        } else if (k0 == tok_number && k1 == '-' && k2 == tok_number && k3 == '-' && k4 == tok_number) {
            set_date(value(), value(2), value(4));
            pos += 5;
        } else if (k0 == tok_number && k1 == '-' && k2 == tok_month && k3 == '-' && k4 == tok_number) {
            // Here the first number is a day or a year, and 32 or more cannot be a day:
            // "17-jun-2001" and "2001-jun-17" give the same date.
            if (value() >= 32) set_date(value(), value(2), value(4));
            else set_date(value(4), value(2), value());
            pos += 5;
        } else if (k0 == tok_month && k1 == tok_number && k2 == ',' && k3 == tok_number) {
            set_date(value(3), value(), value(1));
            pos += 4;
        } else if (k0 == tok_month && k1 == tok_number && k2 == tok_number && digits(2) == 4 && k3 != ':') {
            // "Jun 17 2001": a four-digit number after the day is the year,
            // not the clock time 20:01.
            set_date(value(2), value(), value(1));
            pos += 3;
        } else if (k0 == tok_month && k1 == tok_number) {
            // Also reached for "jun 17 10:30", where the number after the day does not have four
            // digits; it is left for phrase_time.
            set_month_day(value(), value(1));
            pos += 2;
        } else if (k0 == tok_number && k1 == tok_month && k2 == tok_number) {
            set_date(value(2), value(1), value());
            pos += 3;
        } else if (k0 == tok_number && k1 == tok_month) {
            set_month_day(value(1), value());
            pos += 2;
        } else {
            return false;
        }
        return true;
    }

    bool phrase_weekday()
    {
        if (kind() == tok_weekday) {
            weekday_ordinal = 1; weekday_number = value();
            pos += 1;
            // Lets mail-style dates such as "Sun, 17 Jun 2001" through.
            if (kind() == ',') ++pos;
        } else if (kind() == tok_number && kind(1) == tok_weekday) {
            // The count may come from a word, as the table gives numbers to some: "last friday"
            // has -1 and "next friday" 2.
            weekday_ordinal = value(); weekday_number = value(1);
            pos += 2;
        } else {
            return false;
        }
        ++seen_weekday;
        return true;
    }

    bool phrase_relative()
    {
        std::int64_t amount = 0;
        int unit_kind = 0;
        if ((kind() == '-' || kind() == '+') && kind(1) == tok_number && is_unit(2)) {
            // The unit's own value is the multiplier, so "- 2 weeks" is 2 times 604800, negated to
            // -1209600. `pos` has not moved yet, which is why kind() still sees the sign.
            if (!checked_mul(value(1), value(2), amount) || (kind() == '-' && !checked_negate(amount)))
                broken = true;
            unit_kind = kind(2);
            pos += 3;
        } else if (kind() == tok_number && is_unit(1)) {
            if (!checked_mul(value(), value(1), amount)) broken = true;
            unit_kind = kind(1);
            pos += 2;
        } else if (is_unit(0)) {
            // A unit without a number carries its whole meaning in its value: "yesterday" is
            // -86400 and "now" is 0.
            amount = value();
            unit_kind = kind();
            pos += 1;
        } else {
            return false;
        }
        std::int64_t& total = unit_kind == tok_month_unit ? relative_months : relative_seconds;
        if (!checked_add(total, amount)) broken = true;
        ++seen_relative;
        if (kind() == tok_ago) {
            // "ago" turns round everything relative gathered so far, not only the last unit: "1
            // day 2 hours ago" adds up to 93600 seconds and becomes -93600.
            if (!checked_negate(relative_seconds) || !checked_negate(relative_months)) broken = true;
            ++pos;
        }
        return true;
    }

    bool phrase_number()
    {
        if (kind() != tok_number) return false;
        const std::int64_t v = value();
        // After a clock time a bare number is the year, as in "Sun Jun 17 10:30:00 2001". A
        // relative phrase before it switches this off.
        if (seen_time && !seen_year && !seen_relative) {
            year = v;
            ++seen_year;
        } else if (v > 10000) {
            // Digits run together as year, month, day: 20010617 splits into 2001, 6 and 17.
            set_date(v / 10000, v / 100 % 100, v % 100);
        } else if (v <= 23) {
            hour = v; minutes = 0; seconds = 0;
            ++seen_time;
        } else if (v / 100 <= 23 && v % 100 <= 59) {
            // Read as hours and minutes, so 2130 is 21:30. A number such as 1275 has no valid
            // minutes, fits nothing and refuses the text.
            hour = v / 100; minutes = v % 100; seconds = 0;
            ++seen_time;
        } else {
            return false;
        }
        ++pos;
        return true;
    }
};

// Local midnight of the day of `now`. Taking the clock time off alone lands
// an hour away on the days daylight time starts or ends, so the difference
// in daylight state is put back.
std::optional<std::int64_t> getdate_local_midnight(std::int64_t now)
{
    std::tm lt{}, mt{};
    if (!getdate_local(now, lt)) return std::nullopt;
    std::int64_t t = now - (lt.tm_hour * HOUR + lt.tm_min * 60 + lt.tm_sec);
    if (!getdate_local(t, mt)) return std::nullopt;
    // At noon on a day when clocks went forward, taking 12 hours off lands on 23:00 of the day
    // before. Now is daylight time and that moment is not, so one hour is added and gives 0:00.
    return t + ((lt.tm_isdst > 0) - (mt.tm_isdst > 0)) * HOUR;
}

std::optional<std::int64_t> getdate_compute(std::int64_t now, std::string_view text)
{
    const auto tokens = getdate_tokenize(text);
    if (!tokens) return std::nullopt;
    date_parser p{*tokens};
    while (p.pos < tokens->size()) {
        // A phrase that matches moves `pos` by at least one token, so the loop ends. Overflow is
        // seen only after the phrase returns, and the values stored by then are dropped with the
        // parser.
        if (!p.phrase() || p.broken) return std::nullopt;
    }

    std::tm gm{}, lt{};
    if (!getdate_utc(now, gm) || !getdate_local(now, lt)) return std::nullopt;
    // The offset of local standard time, in seconds to add for UTC. If the local clock reads 12:00
    // in daylight time at 16:00 UTC, this is 4 hours plus 1, so 5. Convert takes the hour off
    // again for dates that have daylight time.
    const std::int64_t local_offset = tm_seconds(gm) - tm_seconds(lt) + (lt.tm_isdst > 0 ? HOUR : 0);

    // A zone's clock reads UTC minus its offset, plus the hour in daylight time.
    std::int64_t zone_clock_shift = 0;
    std::tm base = lt;
    if (!p.seen_zone) {
        p.zone_offset = local_offset;
        p.daylight = daylight_auto;
    } else {
        zone_clock_shift = p.zone_offset - (p.daylight == daylight_yes ? HOUR : 0);
        std::int64_t t = now;
        // Shifting `now` and reading it as UTC yields the clock of the named zone, so date parts
        // left out are filled from today's date there, which may differ from the local one.
        if (!checked_sub(t, zone_clock_shift, t) || !getdate_utc(t, base)) return std::nullopt;
    }
    if (!p.seen_year) p.year = base.tm_year + std::int64_t{1900};
    if (!p.seen_month) p.month = base.tm_mon + 1;
    if (!p.seen_day) p.day = base.tm_mday;

    // A repeated field has overwritten the earlier value by now, so the text is refused instead of
    // letting the last one win.
    if (p.seen_time > 1 || p.seen_zone > 1 || p.seen_weekday > 1
        || p.seen_year > 1 || p.seen_month > 1 || p.seen_day > 1)
        return std::nullopt;

    std::int64_t start = now;
    // With a date or weekday but no time, the clock fields are still 0 and the result is midnight.
    // A text with only relative phrases keeps `start` at `now`, so "yesterday" is the same clock
    // reading less 24 hours of elapsed time.
    if (p.seen_year || p.seen_month || p.seen_day || p.seen_time || p.seen_weekday) {
        const auto t = Convert(p.month, p.day, p.year, p.hour, p.minutes, p.seconds,
            p.daylight, p.zone_offset);
        // Times before the epoch are refused here, though relative parts added later may still go
        // below it.
        if (!t || *t < 0) return std::nullopt;
        start = *t;
    } else if (!p.seen_relative) {
        // Reached when the text has no date, time, weekday or relative part, for instance nothing
        // but blanks: the answer is the start of the current local day.
        const auto t = getdate_local_midnight(now);
        if (!t) return std::nullopt;
        start = *t;
    }

    if (!checked_add(start, p.relative_seconds)) return std::nullopt;

    if (p.relative_months != 0) {
        // Month arithmetic is done on the clock of the zone the time is read
        // in; with an explicit zone that clock has no daylight changes.
        std::tm bt{};
        std::int64_t clock = start;
        if (!checked_sub(clock, zone_clock_shift, clock)) return std::nullopt;
        if (!(p.seen_zone ? getdate_utc(clock, bt) : getdate_local(start, bt))) return std::nullopt;
        // Months are counted from year 0, so adding carries into the year by itself: November 2001
        // is 2001 * 12 + 10 = 24022, three more make 24025, and that is year 2002, month 2.
        std::int64_t months = (bt.tm_year + std::int64_t{1900}) * 12 + bt.tm_mon;
        if (!checked_add(months, p.relative_months)) return std::nullopt;
        // Division in C++ rounds toward zero, so negative counts are rounded down by hand: -1
        // gives year -1 and month 12, which keeps the month between 1 and 12.
        const std::int64_t new_year = months >= 0 ? months / 12 : -((-months + 11) / 12);
        const std::int64_t new_month = months - new_year * 12 + 1;
        // Full years only: Convert would read 69..99 as two-digit years.
        if (new_year < 1970 || new_year > 2038) return std::nullopt;
        // A day the target month lacks (one month after January 31) moves to
        // that month's last day, as people mean by "a month later".
        std::int64_t new_day = bt.tm_mday;
        if (new_day > days_in_month(new_year, new_month)) new_day = days_in_month(new_year, new_month);
        const auto future = Convert(new_month, new_day, new_year, bt.tm_hour, bt.tm_min, bt.tm_sec,
            p.seen_zone ? p.daylight : daylight_auto, p.zone_offset);
        if (!future) return std::nullopt;
        std::int64_t delta = 0;
        if (p.seen_zone) {
            // A zone named in the text has one fixed offset, so the plain difference needs no
            // daylight correction.
            if (!checked_sub(*future, start, delta)) return std::nullopt;
        } else {
            const auto d = DSTcorrect(start, *future);
            if (!d) return std::nullopt;
            delta = *d;
        }
        if (!checked_add(start, delta)) return std::nullopt;
    }

    // When any part of a date is given, the weekday is accepted but has no effect and is not
    // compared with that date.
    if (p.seen_weekday && !p.seen_year && !p.seen_month && !p.seen_day) {
        // The weekday is the one on the clock of the zone in use, so the
        // daylight hour counts: local midnight in summer is still that day.
        std::tm wt{};
        std::int64_t clock = start;
        if (!checked_sub(clock, zone_clock_shift, clock)) return std::nullopt;
        if (!(p.seen_zone ? getdate_utc(clock, wt) : getdate_local(start, wt))) return std::nullopt;
        // Days ahead to the weekday, 0 to 6, with today counting as 0: from Saturday (6) to Monday
        // (1) it is (1 - 6 + 7) % 7 = 2.
        std::int64_t days = (p.weekday_number - wt.tm_wday + 7) % 7;
        std::int64_t weeks = 0;
        // An ordinal of 1 means the coming one, so it adds no week, while negative ordinals go
        // back by whole weeks. From a Wednesday, "friday" is 2 days ahead, "next friday" 9 ahead
        // and "last friday" 5 back.
        const std::int64_t ordinal = p.weekday_ordinal > 0 ? p.weekday_ordinal - 1 : p.weekday_ordinal;
        if (!checked_mul(ordinal, 7, weeks) || !checked_add(days, weeks)) return std::nullopt;
        std::int64_t future = 0;
        if (!checked_mul(days, DAY, future) || !checked_add(future, start)) return std::nullopt;
        if (p.daylight == daylight_auto) {
            // Without a named zone, whole days of 86400 seconds could cross a daylight change, so
            // the distance is corrected to keep the local clock time.
            const auto delta = DSTcorrect(start, future);
            if (!delta) return std::nullopt;
            start += *delta;
        } else {
            start = future;
        }
    }

    // Callers read -1 as failure, so the moment one second before the epoch is given as 0 instead.
    return start == -1 ? 0 : start;
}

// Reads a run of exactly `n` digits at `i` (advanced past them).
bool getdate_fixed_digits(std::string_view s, std::size_t& i, std::size_t n, std::int64_t& out)
{
    // On failure `i` stays where it was, but `out` may already hold part of a number.
    if (i + n > s.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!getdate_is_digit(s[i + k])) return false;
        out = out * 10 + (s[i + k] - '0');
    }
    i += n;
    return true;
}

// Reads the fraction digits after a '.', as nanoseconds (beyond nine
// digits they are dropped); false when there are none.
bool getdate_fraction(std::string_view s, std::size_t& i, long& nsec)
{
    const std::size_t start = i;
    nsec = 0;
    // The first digit counts for 100 million nanoseconds, so ".5" gives 500000000. After nine
    // digits the scale has dropped to 0: further digits add nothing, yet `i` still moves past
    // them.
    long scale = 100000000L;
    for (; i < s.size() && getdate_is_digit(s[i]); ++i) {
        nsec += (s[i] - '0') * scale;
        scale /= 10;
    }
    return i > start;
}

std::string_view getdate_trim(std::string_view s)
{
    while (!s.empty() && getdate_is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && getdate_is_space(s.back())) s.remove_suffix(1);
    return s;
}

// "@SECONDS" with an optional sign and fraction: a time since the epoch.
std::optional<std::int64_t> getdate_epoch(std::string_view s, long& nsec)
{
    // Starts behind the "@", which the caller has already checked.
    std::size_t i = 1;
    const bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const std::size_t digits_start = i;
    std::int64_t v = 0;
    for (; i < s.size() && getdate_is_digit(s[i]); ++i)
        if (!checked_mul(v, 10, v) || !checked_add(v, s[i] - '0')) return std::nullopt;
    // A bare "@" or a sign without digits is no time.
    if (i == digits_start) return std::nullopt;
    nsec = 0;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        ++i;
        if (!getdate_fraction(s, i, nsec)) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    if (negative) {
        // -1.5 is 1.5 seconds before the epoch: second -2, plus half a second.
        v = -v;
        if (nsec > 0) {
            // Cannot overflow: `v` was negated from a value of at least 0, so it is still one
            // above the smallest number.
            --v;
            nsec = 1000000000L - nsec;
        }
    }
    return v;
}

// ISO 8601 "YYYY-MM-DDThh:mm[:ss[.frac]]" with an optional "Z" or
// "+hh:mm" / "-hh:mm" / "+hhmm" / "+hh", rewritten into the phrases the
// parser knows ("YYYY-MM-DD hh:mm:ss UTC" or "... hh:mm:ss+hhmm").
std::optional<std::string> getdate_iso8601(std::string_view s, long& nsec)
{
    // Returning nullopt only says that the text does not have this form; get_date_ns then gives
    // the original text to the general parser. Only the layout is checked here, while the ranges
    // of date and clock fields are left to Convert.
    std::size_t i = 0;
    std::int64_t y, mo, d, h, mi, sec = 0;
    if (!getdate_fixed_digits(s, i, 4, y) || i >= s.size() || s[i++] != '-') return std::nullopt;
    if (!getdate_fixed_digits(s, i, 2, mo) || i >= s.size() || s[i++] != '-') return std::nullopt;
    // The letter T is required, so a date and time parted by a blank take the general way.
    if (!getdate_fixed_digits(s, i, 2, d) || i >= s.size() || (s[i] != 'T' && s[i] != 't')) return std::nullopt;
    ++i;
    if (!getdate_fixed_digits(s, i, 2, h) || i >= s.size() || s[i++] != ':') return std::nullopt;
    if (!getdate_fixed_digits(s, i, 2, mi)) return std::nullopt;
    nsec = 0;
    if (i < s.size() && s[i] == ':') {
        ++i;
        if (!getdate_fixed_digits(s, i, 2, sec)) return std::nullopt;
        if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
            ++i;
            if (!getdate_fraction(s, i, nsec)) return std::nullopt;
        }
    }
    std::string zone;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        zone = " UTC";
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const char sign = s[i++];
        std::int64_t zh, zm = 0;
        if (!getdate_fixed_digits(s, i, 2, zh)) return std::nullopt;
        if (i < s.size() && s[i] == ':') ++i;
        // After the hours there may be nothing, or exactly two digits of minutes with or without
        // the colon.
        if (i < s.size() && !getdate_fixed_digits(s, i, 2, zm)) return std::nullopt;
        if (zh > 23 || zm > 59) return std::nullopt;
        // Joined into one number, as phrase_time splits it by 100: "+05:30" becomes "+530" and
        // "+05" becomes "+500".
        zone = std::string(1, sign) + std::to_string(zh * 100 + zm);
    }
    if (i != s.size()) return std::nullopt;
    // Leading zeros are lost, which does not matter to the parser: "2001-06-17T10:30+05:30" turns
    // into "2001-6-17 10:30:0+530".
    return std::to_string(y) + "-" + std::to_string(mo) + "-" + std::to_string(d) + " " + std::to_string(h) + ":" +
        std::to_string(mi) + ":" + std::to_string(sec) + zone;
}

} // namespace

// `now` supplies what the text leaves out. `nsec` may be null when the caller does not want the
// fraction; otherwise it is set to 0 first, so it also holds 0 after a failure.
time_t get_date_ns(time_t now, const char* text, long* nsec)
{
    if (nsec != nullptr) *nsec = 0;
    if (text == nullptr) return -1;
    try {
        const std::string_view trimmed = getdate_trim(text);
        long fraction = 0;
        std::optional<std::int64_t> t;
        if (!trimmed.empty() && trimmed.front() == '@') {
            t = getdate_epoch(trimmed, fraction);
        } else if (const auto iso = getdate_iso8601(trimmed, fraction)) {
            t = getdate_compute(static_cast<std::int64_t>(now), *iso);
        } else {
            t = getdate_compute(static_cast<std::int64_t>(now), text);
        }
        if (!t) return -1;
        if (nsec != nullptr) *nsec = fraction;
        return static_cast<time_t>(*t);
    } catch (const std::bad_alloc&) {
        // Running out of memory is reported like a date that cannot be read, so this exception
        // does not reach the caller.
        return -1;
    }
}

time_t get_date(time_t now, const char* text)
{
    // The fraction is dropped, which rounds down: "@1.5" gives 1 and "@-1.5" gives -2.
    return get_date_ns(now, text, nullptr);
}
