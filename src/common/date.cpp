/*
 * Formats dates from letter codes, builds and parses 14-digit stamps, and reads the clock and the
 * zone. date_string breaks a time value down with gmtime_r and hands it to date_format.
 * date_format expands one shorthand letter in the format, then scans it character by character. It
 * asks letter_text for each letter's text and copies backslash-escaped and unknown characters as
 * they stand. The DateZone supplies the zone letters; the overloads without one call date_zone,
 * which runs tzset and reads the C library's tzname and timezone globals.
 */
#include "common/date.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/text.h"

namespace veskal {

namespace {

// Indexed by tm_wday with Sunday as 0; letter_text checks the range before indexing.
constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
// Indexed by tm_mon 0 to 11; date_monthnumber also matches input text against the first three
// letters of these names.
constexpr std::string_view kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kLongMonths[] = {"January", "February", "March",     "April",
                                            "May",     "June",     "July",      "August",
                                            "September", "October", "November", "December"};
// February is always 28 here; the "t" letter has never looked at leap years.
constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Largest result, in characters, that date_format builds; formats longer than this give an empty
// result.
constexpr std::size_t kMaxDate = 511;
// From this year on date_isleap applies the Gregorian rule; 'L' and date_weeknumber pass it
// explicitly.
constexpr int kFirstGregorianYear = 1582;

std::string printf_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed 128-byte buffer. vsnprintf returns the length the full text would have had,
// so a longer result is cut to the 127 characters actually written, and an encoding error gives an
// empty string.
std::string printf_text(const char* format, ...) {
    char buf[128];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0) return {};
    return std::string(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n)
                                                                    : sizeof buf - 1);
}

// Range checks that guard the name tables: a tm with an out-of-range month or weekday leaves the
// letter in the output instead of indexing past the array.
bool month_ok(const std::tm& tm) { return tm.tm_mon >= 0 && tm.tm_mon < 12; }
bool weekday_ok(const std::tm& tm) { return tm.tm_wday >= 0 && tm.tm_wday < 7; }
// tm_year counts from 1900; widening to long long before the addition keeps the sum from
// overflowing int for extreme years.
long long full_year(const std::tm& tm) { return tm.tm_year + 1900LL; }

// Seconds as whole hours with sign, then the remaining minutes without sign.
std::string signed_hours_minutes(long seconds, const char* separator) {
    // The hours take the sign of seconds through %+, and the minutes use labs of the remainder, so
    // they never carry a sign. Example: -19800 gives -5 hours, printed "-05", then 19800 % 3600 =
    // 1800, which is 30 minutes, so the result with an empty separator is "-0530".
    return printf_text("%+2.2li%s%2.2li", seconds / 3600, separator, std::labs(seconds % 3600) / 60);
}

// The text a format letter stands for, or nullopt when the letter is kept.
std::optional<std::string> letter_text(char letter, const std::tm& tm, const DateZone& zone) {
    const bool named_zone = !zone.standard_name.empty();
    switch (letter) {
    case 'd': return printf_text("%2.2i", tm.tm_mday);
    // 'j' is the day without padding, while 'd' zero-pads it to two digits.
    case 'j': return printf_text("%i", tm.tm_mday);
    case 'S': return std::string(date_suffix(tm.tm_mday));
    case 'D': return weekday_ok(tm) ? std::optional<std::string>(kShortDays[tm.tm_wday]) : std::nullopt;
    case 'l': return weekday_ok(tm) ? std::optional<std::string>(kLongDays[tm.tm_wday]) : std::nullopt;
    // ISO weekday: Sunday, which tm_wday counts as 0, becomes 7, and Monday stays 1.
    case 'N': return printf_text("%i", tm.tm_wday == 0 ? 7 : tm.tm_wday);
    case 'w': return printf_text("%i", tm.tm_wday);
    // tm_yday counts from 0, so 1 January gives 0.
    case 'z': return printf_text("%i", tm.tm_yday);
    case 'W': return printf_text("%i", date_weeknumber(tm));
    case 'F': return month_ok(tm) ? std::optional<std::string>(kLongMonths[tm.tm_mon]) : std::nullopt;
    case 'M': return month_ok(tm) ? std::optional<std::string>(kShortMonths[tm.tm_mon]) : std::nullopt;
    // tm_mon counts from 0, so one is added, after widening so the sum cannot overflow int.
    case 'm': return printf_text("%2.2lli", tm.tm_mon + 1LL);
    case 'n': return printf_text("%lli", tm.tm_mon + 1LL);
    case 't': return month_ok(tm) ? std::optional<std::string>(printf_text("%i", kMonthDays[tm.tm_mon]))
                                  : std::nullopt;
    case 'L': return printf_text("%1.1i", date_isleap(full_year(tm), kFirstGregorianYear));
    case 'Y': return printf_text("%4.4lli", full_year(tm));
    case 'y':
    case 'o': {
        const long long year = full_year(tm);
        // Two-digit year: the remainder by 1900 before 2000, otherwise by 2000. Example: 1987
        // gives 87 and 2024 gives 24. The precision of 2 is only a minimum, so a remainder of 100
        // or more prints in full.
        return printf_text("%2.2lli", year < 2000 ? year % 1900 : year % 2000);
    }
    case 'a': return std::string(tm.tm_hour < 12 ? "am" : "pm");
    case 'A': return std::string(tm.tm_hour < 12 ? "AM" : "PM");
    // 'B' always expands to the fixed text "0".
    case 'B': return std::string("0");
    // 'g' and 'h' take the hour modulo 12, so noon and midnight both give 0; 'h' pads to two
    // digits and 'g' does not.
    case 'g': return printf_text("%i", tm.tm_hour % 12);
    // 'G' and 'H' give the same text here: the 24-hour clock padded to two digits.
    case 'G': return printf_text("%2.2i", tm.tm_hour);
    case 'h': return printf_text("%2.2i", tm.tm_hour % 12);
    case 'H': return printf_text("%2.2i", tm.tm_hour);
    case 'i': return printf_text("%2.2i", tm.tm_min);
    case 's': return printf_text("%2.2i", tm.tm_sec);
    // The zone name is cut to 60 characters for 'e' and to its first 3 for 'T'.
    case 'e': return named_zone ? std::optional<std::string>(zone.standard_name.substr(0, 60)) : std::nullopt;
    case 'T': return named_zone ? std::optional<std::string>(zone.standard_name.substr(0, 3)) : std::nullopt;
    case 'I': return named_zone ? std::optional<std::string>(zone.daylight ? "1" : "0") : std::nullopt;
    // The times formatted here are the local clock read as standard time and
    // broken down in UTC, so during daylight-saving time they stand one
    // daylight shift ahead of UTC: the offset is that shift, east-positive.
    case 'O': return zone.daylight ? signed_hours_minutes(zone.daylight_shift, "") : std::string("+0000");
    case 'P': return signed_hours_minutes(zone.standard_offset, ":");
    // 'Z' prints the raw standard offset in seconds west of UTC, so a zone east of UTC gives a
    // negative number.
    case 'Z': return printf_text("%li", zone.standard_offset);
    case 'U': {
        std::tm copy = tm;
        // mktime reads the fields as local time; a daylight flag of 0 makes it read them as
        // standard time whatever the date. A failed conversion prints as -1.
        copy.tm_isdst = 0;
        return printf_text("%lli", static_cast<long long>(std::mktime(&copy)));
    }
    // Every other character is no format letter and is copied by the caller.
    default: return std::nullopt;
    }
}

// The format with its first shorthand expanded. Whether one applies is asked
// case-sensitively, but the letter replaced is the first of either case.
std::string expand_shorthand(std::string_view format) {
    std::string_view replacement;
    char letter = 0;
    // The order of the checks makes "r" win over "c", and "c" win over "C", when a format contains
    // several of them.
    if (format.find('r') != std::string_view::npos) {
        letter = 'r';
        replacement = "D, d M Y H:i:s O";
    } else if (format.find('c') != std::string_view::npos) {
        letter = 'c';
        // The backslash keeps the T literal during the scan, since 'T' is otherwise the zone
        // abbreviation.
        replacement = "Y-m-d\\TH:i:sO";
    } else if (format.find('C') != std::string_view::npos) {
        letter = 'c';
        replacement = "D M d H:i:s Y";
    }
    std::string text(format);
    if (letter == 0) return text;
    // pos is never npos: the letter searched for has already been found, and the set contains it.
    const std::size_t pos = text.find_first_of(letter == 'r' ? "rR" : "cC");
    // Expanding must not push the text past the result limit.
    if (text.size() - 1 + replacement.size() <= kMaxDate) text.replace(pos, 1, replacement);
    return text;
}

timespec clock_now(clockid_t clock) {
    // ts starts zeroed, so if clock_gettime fails the result is 0 seconds.
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts;
}

}  // namespace

DateZone date_zone(std::time_t at) {
    // tzset refreshes tzname and timezone from the TZ environment before they are read.
    tzset();
    DateZone zone;
    zone.standard_name = tzname[0] ? tzname[0] : "";
    // timezone is the global from time.h: seconds west of UTC for standard time.
    zone.standard_offset = timezone;
    std::tm local{};
    if (localtime_r(&at, &local) && local.tm_isdst > 0) {
        zone.daylight = true;
        // tm_gmtoff counts seconds east of UTC at that moment, while standard_offset counts
        // seconds west, so their sum is the daylight shift. Example: Central European Summer Time
        // gives 7200 + (-3600) = 3600.
        zone.daylight_shift = local.tm_gmtoff + zone.standard_offset;
    }
    return zone;
}

DateZone date_zone() { return date_zone(date_clock()); }

std::time_t date_clock() { return clock_now(CLOCK_REALTIME).tv_sec; }

std::time_t date_now(std::time_t at) {
    std::tm wall{};
    date_localtm(wall, at);
    // wall is already zeroed, and date_localtm does not touch this field; it is set here because
    // mktime reads it, and 0 makes the fields count as standard time instead of letting mktime
    // decide.
    wall.tm_isdst = 0;
    return std::mktime(&wall);
}

std::time_t date_now() { return date_now(date_clock()); }

void date_localtm(std::tm& tm, std::time_t at) {
    std::tm local{};
    // When localtime_r fails, tm keeps whatever it held before.
    if (!localtime_r(&at, &local)) return;
    tm.tm_year = local.tm_year;
    tm.tm_mon = local.tm_mon;
    tm.tm_mday = local.tm_mday;
    tm.tm_hour = local.tm_hour;
    tm.tm_min = local.tm_min;
    tm.tm_sec = local.tm_sec;
}

void date_localtm(std::tm& tm) { date_localtm(tm, date_clock()); }

std::string date_string(std::string_view format, std::time_t t, const DateZone& zone) {
    std::tm utc{};
    // -1 is also what mktime returns on failure, so a failed date_now formats as this placeholder
    // rather than as a date in 1969.
    if (t == -1 || !gmtime_r(&t, &utc)) return "00/00/00";
    return date_format(format, utc, zone);
}

std::string date_string(std::string_view format, std::time_t t) {
    return date_string(format, t, date_zone());
}

std::string date_format(std::string_view format, const std::tm& tm, const DateZone& zone) {
    if (format.empty() || format.size() > kMaxDate) return {};
    const std::string text = expand_shorthand(format);

    // The result is built as if in place: what is done so far plus the text
    // still to scan never exceeds the limit.
    std::string result;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\\') {
            // A trailing backslash with nothing after it is kept as itself; in both cases i moves
            // two places, which ends the loop after the last character.
            result.push_back(i + 1 < text.size() ? text[i + 1] : c);
            i += 2;
            continue;
        }
        const auto field = letter_text(c, tm, zone);
        // Non-letters, unknown letters and letters whose tm field is out of range are copied
        // unchanged.
        if (!field) {
            result.push_back(c);
            ++i;
            continue;
        }
        // rest counts the format characters after this letter. Example: with 500 characters built,
        // an 11-character field and 3 characters left, 514 exceeds 511. The letter and the
        // remaining text are then copied raw, and scanning stops.
        const std::size_t rest = text.size() - i - 1;
        if (result.size() + field->size() + rest > kMaxDate) {
            result.append(text, i);
            break;
        }
        result += *field;
        ++i;
    }
    return result;
}

std::string date_format(std::string_view format, const std::tm& tm) {
    return date_format(format, tm, date_zone());
}

std::string date_longnow() { return date_string("D, jS F Y H:i:s", date_now()); }

std::string date_stamp(const std::tm& tm) {
    // The year is padded with spaces (%4 without precision), not zeros, while the other fields are
    // zero-padded to two digits. So date_parsestamp, which demands 14 digits, reads back only
    // four-digit years.
    return printf_text("%4lli%2.2lli%2.2i%2.2i%2.2i%2.2i", full_year(tm), tm.tm_mon + 1LL, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::string date_stampnow(std::time_t at) {
    std::tm local{};
    // Unlike date_now, this uses the real local time with any daylight shift included.
    if (!localtime_r(&at, &local)) return {};
    return date_stamp(local);
}

std::string date_stampnow() { return date_stampnow(date_clock()); }

std::time_t date_parsestamp(std::string_view text) {
    // Only the first 14 characters are checked and read; a rejected text gives 0, the same value
    // as the epoch itself.
    if (text.size() < 14) return 0;
    for (std::size_t i = 0; i < 14; ++i)
        if (text[i] < '0' || text[i] > '9') return 0;
    const auto number = [&](std::size_t pos, std::size_t len) {
        int n = 0;
        for (std::size_t i = pos; i < pos + len; ++i) n = n * 10 + (text[i] - '0');
        return n;
    };
    // Example: "20240105140309" gives 2024, 1, 5, 14, 3 and 9.
    const int year = number(0, 4), month = number(4, 2), day = number(6, 2);
    const int hours = number(8, 2), minutes = number(10, 2), seconds = number(12, 2);

    std::tm tm{};
    // An out-of-range field keeps the 0 of the zeroed tm. Year 0 stays 1900, month 13 becomes
    // January, and day 0 stays 0, which mktime normalises to the last day of the previous month.
    // Hour 24 and minute or second 60 are accepted and carried over by mktime.
    if (year > 0) tm.tm_year = year - 1900;
    if (month >= 1 && month <= 12) tm.tm_mon = month - 1;
    if (day >= 1 && day <= 31) tm.tm_mday = day;
    if (hours <= 24) tm.tm_hour = hours;
    if (minutes <= 60) tm.tm_min = minutes;
    if (seconds <= 60) tm.tm_sec = seconds;
    // Read as standard time, matching date_now, whether or not daylight time is in force on that
    // date.
    tm.tm_isdst = 0;
    const std::time_t t = std::mktime(&tm);
    // A failed conversion gives 0 rather than -1.
    return t == -1 ? 0 : t;
}

int date_weeknumber(const std::tm& tm) {
    const long long Y = full_year(tm);
    const long long D = tm.tm_yday + 1LL;
    // yy and c split the previous year into its last two digits and its century, the inputs of the
    // Gauss weekday formula for 1 January.
    const long long yy = (Y - 1) % 100;
    const long long c = (Y - 1) - yy;
    const long long J = 1 + ((5 * ((c / 100) % 4)) + yy + yy / 4) % 7;  // weekday of 1 January, Monday 1
    const long long Wd = 1 + (D + J - 2) % 7;                           // weekday of the date
    // Example: 1 January 2021 gives yy = 20, c = 2000 and J = 1 + (0 + 20 + 5) % 7 = 5, a Friday.
    // D = 1 is at most 8 - 5 and J > 4, so the result is 53, a week of the year before.
    if (D <= 8 - J && J > 4) return J == 7 ? 52 : 53;  // last week of the year before
    // Late December days whose week has fewer than four days in this year become week 1; D counts
    // from 1, and Wd uses Monday as 1.
    if ((date_isleap(Y, kFirstGregorianYear) ? 366 : 365) - D < 4 - Wd) return 1;
    // Example: 1 January 2024, a Monday, has J = 1 and Wd = 1, so (1 + 6 + 0) / 7 - 0 = 1.
    return static_cast<int>((D + (7 - Wd) + (J - 1)) / 7 - (J > 4 ? 1 : 0));
}

int date_isleap(long long year, long long first_gregorian) {
    // Before first_gregorian every fourth year is a leap year, so 1500 gives 1.
    if (year < first_gregorian) return year % 4 == 0 ? 1 : 0;
    // Example: 1900 gives 0, 2000 gives 1 and 2024 gives 1.
    return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 1 : 0;
}

std::string_view date_suffix(int n) {
    // 10 to 20 take "th" whatever their last digit, so 11, 12 and 13 give "th" while 21, 22 and 23
    // give "st", "nd" and "rd".
    if (n >= 10 && n <= 20) return "th";
    switch (n % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
    }
}

int date_monthnumber(std::string_view text) {
    // Only the first three characters are compared, case-folded by lowchr, so "MARCH" and "mar"
    // both give 3 and anything after them is ignored.
    if (text.size() < 3) return 0;
    for (int i = 0; i < 12; ++i) {
        const std::string_view name = kShortMonths[i];
        if (lowchr(text[0]) == lowchr(name[0]) && lowchr(text[1]) == lowchr(name[1]) &&
            lowchr(text[2]) == lowchr(name[2]))
            return i + 1;
    }
    return 0;
}

}  // namespace veskal
