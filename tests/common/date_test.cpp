#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "common/date.h"
#include "support/tz_guard.h"

using namespace veskal;

namespace {

using veskal::test::use_zone;
using veskal::test::ZoneGuard;

// Runs each test in a known local zone and puts the caller's zone back.
class DateTest : public ::testing::Test {
private:
    ZoneGuard zone_{"UTC0"};
};

// New York rules written out, so no zone files are needed.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

constexpr std::time_t kJan5 = 1704463389;    // 2024-01-05 14:03:09 UTC, a Friday
constexpr std::time_t kJuly1 = 1719842400;   // 2024-07-01 14:00:00 UTC, 10:00 EDT

// A full broken-down UTC time (weekday and day of year filled in).
std::tm utc(int year, int month, int day, int h = 0, int m = 0, int s = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    const std::time_t t = timegm(&tm);
    gmtime_r(&t, &tm);
    return tm;
}

std::time_t timegm_of(std::tm tm) { return timegm(&tm); }

const DateZone kUtcZone{"UTC", 0, false, 0};

}  // namespace

TEST_F(DateTest, FormatLetters) {
    const std::tm t = utc(2024, 1, 5, 14, 3, 9);
    struct Row { const char* format; const char* expected; };
    const Row rows[] = {
        {"D, d M Y H:i:s O", "Fri, 05 Jan 2024 14:03:09 +0000"},
        {"YMdHis", "2024Jan05140309"},
        {"D, jS F Y H:i:s", "Fri, 5th January 2024 14:03:09"},
        {"Y/m/d", "2024/01/05"},
        {"l N w z W n t L y o", "Friday 5 5 4 1 1 31 1 24 24"},
        {"a A B g G h", "pm PM 0 2 14 02"},
        {"Y-m-d\\TH:i:sO", "2024-01-05T14:03:09+0000"},  // escaped letter stays a letter
        {"\\Y\\\\x", "Y\\x"},
        {"Y\\", "2024\\"},                                  // a trailing backslash is kept
        {"x q ! #", "x q ! #"},                             // letters not in the table stay
        {"r", "Fri, 05 Jan 2024 14:03:09 +0000"},
        {"rr", "Fri, 05 Jan 2024 14:03:09 +0000r"},         // one shorthand per call
        {"Rr", "Fri, 05 Jan 2024 14:03:09 +0000r"},         // asked for "r", first of either case replaced
        {"c", "2024-01-05T14:03:09+0000"},
        {"C", "Fri Jan 05 14:03:09 2024"},
        {"Cc", "2024-01-05T14:03:09+0000c"},
        {"U", "1704463389"},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(date_format(r.format, t, kUtcZone), r.expected) << r.format;
}

TEST_F(DateTest, DayHourAndYearLetters) {
    struct Row { std::tm tm; const char* format; const char* expected; };
    const Row rows[] = {
        {utc(2024, 1, 1), "jS", "1st"},   {utc(2024, 1, 2), "jS", "2nd"},
        {utc(2024, 1, 3), "jS", "3rd"},   {utc(2024, 1, 4), "jS", "4th"},
        {utc(2024, 1, 11), "jS", "11th"}, {utc(2024, 1, 12), "jS", "12th"},
        {utc(2024, 1, 13), "jS", "13th"}, {utc(2024, 1, 21), "jS", "21st"},
        {utc(2024, 1, 22), "jS", "22nd"}, {utc(2024, 1, 23), "jS", "23rd"},
        {utc(2024, 1, 31), "jS", "31st"},
        {utc(2024, 1, 1, 0), "g h A a", "0 00 AM am"},     // midnight
        {utc(2024, 1, 1, 11), "g h A", "11 11 AM"},
        {utc(2024, 1, 1, 12), "g h A a", "0 00 PM pm"},    // noon
        {utc(2024, 1, 1, 23), "g G h H", "11 23 11 23"},
        {utc(2024, 2, 10), "t L", "28 1"},                 // the table ignores leap years
        {utc(2023, 2, 10), "t L", "28 0"},
        {utc(1999, 6, 1), "y o Y", "99 99 1999"},
        {utc(2005, 6, 1), "y", "05"},
        {utc(2011, 1, 1), "W", "53"},   // 1 January a Saturday
        {utc(2011, 1, 2), "W", "53"},
        {utc(2011, 1, 3), "W", "1"},
        {utc(2021, 1, 1), "W", "53"},   // a Friday
        {utc(2023, 1, 1), "W", "52"},   // a Sunday
        {utc(2024, 12, 31), "W", "1"},  // Tuesday of a leap year starting on Monday
        {utc(2024, 1, 5), "W", "1"},
        {utc(2024, 12, 29), "W N", "52 7"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(date_format(r.format, r.tm, kUtcZone), r.expected)
            << r.format << " " << date_stamp(r.tm);
}

TEST_F(DateTest, ZoneLetters) {
    const std::tm t = utc(2024, 7, 1, 15);
    struct Row { DateZone zone; const char* expected; };
    const Row rows[] = {
        {{"CET", -3600, false, 0}, "CET|CET|0|+0000|-01:00|-3600"},
        {{"PST", 28800, false, 0}, "PST|PST|0|+0000|+08:00|28800"},
        // Daylight time: the shown clock stands one shift ahead of UTC.
        {{"EST", 18000, true, 3600}, "EST|EST|1|+0100|+05:00|18000"},
        {{"LHST", -37800, true, 1800}, "LHST|LHS|1|+0030|-10:30|-37800"},
        {{"", 0, true, 3600}, "e|T|I|+0100|+00:00|0"},  // no zone name: e, T, I stay
    };
    for (const auto& r : rows) EXPECT_EQ(date_format("e|T|I|O|P|Z", t, r.zone), r.expected);

    const DateZone long_name{std::string(80, 'Z'), 0, false, 0};
    EXPECT_EQ(date_format("e", t, long_name), std::string(60, 'Z'));
}

TEST_F(DateTest, FormatLengthLimit) {
    const std::tm t = utc(2024, 1, 5, 14, 3, 9);
    EXPECT_EQ(date_format(std::string(512, 'x'), t, kUtcZone), "");
    EXPECT_EQ(date_format(std::string(511, 'x'), t, kUtcZone), std::string(511, 'x'));
    // "Y" fills the result to exactly 511.
    EXPECT_EQ(date_format(std::string(505, 'x') + "dY", t, kUtcZone), std::string(505, 'x') + "052024");
    // "Y" would make 514 with the text still to scan: it stays, and so does
    // everything behind it.
    EXPECT_EQ(date_format(std::string(507, 'x') + "dYd", t, kUtcZone), std::string(507, 'x') + "05Yd");
    // A shorthand that cannot fit is left alone.
    EXPECT_EQ(date_format(std::string(500, 'x') + "r", t, kUtcZone), std::string(500, 'x') + "r");
}

TEST_F(DateTest, DateString) {
    EXPECT_EQ(date_string("r", kJan5, kUtcZone), "Fri, 05 Jan 2024 14:03:09 +0000");
    EXPECT_EQ(date_string("H:i:s", kJan5, kUtcZone), "14:03:09");
    EXPECT_EQ(date_string("r", -1, kUtcZone), "00/00/00");
    EXPECT_EQ(date_string("r", std::numeric_limits<std::time_t>::max(), kUtcZone), "00/00/00");
}

TEST_F(DateTest, Stamps) {
    EXPECT_EQ(date_stamp(utc(2024, 1, 5, 14, 3, 9)), "20240105140309");
}

TEST_F(DateTest, ParseStamp) {
    struct Row { std::string text; std::time_t expected; };
    const Row rows[] = {
        {"20240105140309", kJan5},
        {"20240105140309-rest", kJan5},           // characters after the 14th are ignored
        {"20241305140309", kJan5},                // month 13 out of range: January
        {"20240105250309", kJan5 - 14 * 3600},    // hour 25 out of range: 0
        {"20240105240000", kJan5 + 10 * 3600 - 3 * 60 - 9},  // hour 24 is allowed
        {"2024010514030", 0},                     // 13 digits
        {"2024-105140309", 0},
        {std::string("2024010514030\0" "9", 15), 0},
        {"", 0},
    };
    for (const auto& r : rows) EXPECT_EQ(date_parsestamp(r.text), r.expected) << r.text;

    // Year 9999 with every other field out of range: all stay 0, and day 0
    // is the last day of the year before.
    EXPECT_EQ(date_parsestamp("99999999999999"), timegm_of(utc(9998, 12, 31)));
}

// The local clock is read as standard time, in stamps and in date_now alike,
// so a stamp made now reads back as date_now's value.
TEST_F(DateTest, LocalClockReadAsStandardTime) {
    use_zone(kNewYork);
    EXPECT_EQ(date_now(kJan5), kJan5);           // winter: the true moment
    EXPECT_EQ(date_now(kJuly1), kJuly1 + 3600);  // summer: one shift later
    for (std::time_t at : {kJan5, kJuly1})
        EXPECT_EQ(date_parsestamp(date_stampnow(at)), date_now(at));
    EXPECT_EQ(date_stampnow(kJuly1), "20240701100000");

    const DateZone summer = date_zone(kJuly1);
    EXPECT_EQ(summer.standard_name, "EST");
    EXPECT_EQ(summer.standard_offset, 18000);
    EXPECT_TRUE(summer.daylight);
    EXPECT_EQ(summer.daylight_shift, 3600);
    EXPECT_FALSE(date_zone(kJan5).daylight);

    // 15:00 +0100 is the true moment, 14:00 UTC.
    EXPECT_EQ(date_string("D, d M Y H:i:s O", date_now(kJuly1), summer), "Mon, 01 Jul 2024 15:00:00 +0100");
    EXPECT_EQ(date_string("D, d M Y H:i:s O", date_now(kJan5), date_zone(kJan5)),
              "Fri, 05 Jan 2024 14:03:09 +0000");

    std::tm tm{};
    tm.tm_wday = 99;
    tm.tm_yday = 77;
    date_localtm(tm, kJuly1);
    EXPECT_EQ(date_stamp(tm), "20240701100000");
    EXPECT_EQ(tm.tm_wday, 99);  // only the clock fields are set
    EXPECT_EQ(tm.tm_yday, 77);
}

TEST_F(DateTest, ClockWrappersAgree) {
    use_zone(kNewYork);
    std::string stamp;
    std::time_t now = 0;
    for (int tries = 0; tries < 5; ++tries) {  // retry when a second boundary falls between the reads
        const std::time_t before = date_clock();
        stamp = date_stampnow();
        now = date_now();
        if (date_clock() == before) break;
    }
    EXPECT_EQ(date_parsestamp(stamp), now);
    EXPECT_EQ(date_now(), date_now(date_clock()));
    EXPECT_EQ(date_longnow().substr(0, 3), date_string("D", date_now()));
}

TEST_F(DateTest, MonthLeapAndSuffix) {
    struct Row { const char* text; int month; };
    const Row rows[] = {{"jAn 5", 1}, {"Dec", 12}, {"sept", 9}, {"MAY", 5},
                        {"Ja", 0},    {"", 0},     {"Foo", 0},  {" Jan", 0}};
    for (const auto& r : rows) EXPECT_EQ(date_monthnumber(r.text), r.month) << r.text;

    EXPECT_EQ(date_isleap(1900), 0);
    EXPECT_EQ(date_isleap(2000), 1);
    EXPECT_EQ(date_isleap(2024), 1);
    EXPECT_EQ(date_isleap(2023), 0);
    EXPECT_EQ(date_suffix(111), "st");  // only 10 to 20 are always "th"
    EXPECT_EQ(date_suffix(0), "th");
}

TEST_F(DateTest, RandomInputIsSafe) {
    std::mt19937 rng(5012024);
    std::uniform_int_distribution<int> byte(0, 255), digit('0', '9'), len(0, 20);
    for (int round = 0; round < 3000; ++round) {
        std::string text(static_cast<std::size_t>(len(rng)), '\0');
        const bool digits = round % 2 == 0;
        for (char& c : text) c = static_cast<char>(digits ? digit(rng) : byte(rng));
        bool stamp = text.size() >= 14;
        for (std::size_t i = 0; stamp && i < 14; ++i) stamp = text[i] >= '0' && text[i] <= '9';
        const std::time_t t = date_parsestamp(text);
        if (!stamp) {
            EXPECT_EQ(t, 0) << text;
        }
    }

    // Valid stamps read back to the instant they name.
    std::uniform_int_distribution<std::time_t> instant(0, 4102444800);  // 1970 to 2100
    for (int round = 0; round < 500; ++round) {
        const std::time_t at = instant(rng);
        std::tm tm{};
        gmtime_r(&at, &tm);
        EXPECT_EQ(date_parsestamp(date_stamp(tm)), at);
    }

    // Any broken-down time and any format: bounded result, no crash.
    std::uniform_int_distribution<int> any(INT_MIN, INT_MAX);
    const std::string letters = "djSDlNwzWFMmntLYyoaABgGhHiseTIOPZUrcC\\x";
    std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
    const DateZone zone{"Zone", INT_MIN, true, INT_MAX};
    for (int round = 0; round < 300; ++round) {
        std::tm tm{};
        tm.tm_year = any(rng);
        tm.tm_mon = any(rng);
        tm.tm_mday = any(rng);
        tm.tm_hour = any(rng);
        tm.tm_min = any(rng);
        tm.tm_sec = any(rng);
        tm.tm_wday = any(rng);
        tm.tm_yday = any(rng);
        std::string format(static_cast<std::size_t>(len(rng)) * 10, ' ');
        for (char& c : format) c = letters[pick(rng)];
        EXPECT_LE(date_format(format, tm, zone).size(), 511u);
        date_stamp(tm);
    }
}
