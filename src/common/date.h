// Dates and time stamps: the letter formatter, and the 14-digit stamp with
// its parser.
//
// The present moment is the local wall clock read as standard time
// (date_now): outside daylight-saving time that is the true moment, during it
// one daylight shift later. Formatted dates break such values down in UTC.
//
// Every routine that reads the clock has a twin that takes the moment (a true
// time value, seconds since 1970 UTC) as an argument, so results can be
// checked for any chosen instant and zone. Results are returned by value.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace veskal {

// The time-zone facts the formatter needs, taken at one moment.
struct DateZone {
    std::string standard_name;  // tzname[0]; may be empty
    long standard_offset = 0;   // seconds west of UTC (`timezone`)
    bool daylight = false;      // daylight-saving time in force at that moment
    long daylight_shift = 0;    // seconds the clocks stand ahead of standard time then
};

// Zone facts at the given true moment, after tzset.
DateZone date_zone(std::time_t at);
DateZone date_zone();

// The true present moment (CLOCK_REALTIME), whole seconds.
std::time_t date_clock();

// The local wall clock at `at` read as standard time (mktime with the
// daylight flag 0); -1 when it cannot be converted.
std::time_t date_now(std::time_t at);
std::time_t date_now();

// Sets year, month, day, hours, minutes and seconds of tm from the local
// wall clock at `at`; other fields are left as they are.
void date_localtm(std::tm& tm, std::time_t at);
void date_localtm(std::tm& tm);

// t broken down in UTC and formatted by date_format. -1, or a value that
// cannot be broken down, gives "00/00/00".
std::string date_string(std::string_view format, std::time_t t, const DateZone& zone);
std::string date_string(std::string_view format, std::time_t t);

// Expands the format letters against tm (see date.cpp for the letters). A
// backslash keeps the next character as it stands. The first "r", else
// "c", else "C" is a shorthand expanded before the scan. An empty format, or
// one of 512 characters or more, gives "". The result is at most 511
// characters: a letter whose text does not fit stays, with the rest of the
// format unexpanded. A field of tm outside its range leaves its letter.
std::string date_format(std::string_view format, const std::tm& tm, const DateZone& zone);
std::string date_format(std::string_view format, const std::tm& tm);

// "D, jS F Y H:i:s" of date_now(), e.g. "Fri, 5th January 2024 14:03:09".
std::string date_longnow();

// The 14-digit stamp YYYYMMDDhhmmss that date_parsestamp reads.
std::string date_stamp(const std::tm& tm);
// date_stamp of the local time at `at` (of now).
std::string date_stampnow(std::time_t at);
std::string date_stampnow();

// Reads a stamp (YYYYMMDDhhmmss, more characters ignored) as local
// standard time. A field out of range stays 0. Anything that is not 14
// digits, or does not convert, gives 0.
std::time_t date_parsestamp(std::string_view text);

// ISO-style week number of tm (year and day of year only).
int date_weeknumber(const std::tm& tm);
// 1 for a leap year, else 0: Gregorian rule from first_gregorian on, the
// Julian rule (every fourth year) before it.
int date_isleap(long long year, long long first_gregorian = 1582);
// "st", "nd", "rd" or "th" for a day number.
std::string_view date_suffix(int n);
// 1-12 for a text that begins with a short month name (any case), else 0.
int date_monthnumber(std::string_view text);

}  // namespace veskal
