// Dates: the 14-digit stamp parser, and the letter formatter and stamp
// layouts over any format and any broken-down time, in range or not.
//
// Input: eight bytes of time fields, a stamp code byte, then the format
// (also read as a stamp and a month name).
#include <cstdint>
#include <ctime>
#include <string>

#include "common/date.h"
#include "fuzz_support.h"

using namespace veskal;
using veskal::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::tm tm{};
    // Signed bytes stretched a little past the fields' ranges on both sides.
    auto field = [&](int scale) { return static_cast<int>(static_cast<std::int8_t>(fuzz::take_byte(in))) * scale; };
    tm.tm_sec = field(1);
    tm.tm_min = field(1);
    tm.tm_hour = field(1);
    tm.tm_mday = field(1);
    tm.tm_mon = field(1);
    tm.tm_year = field(100);
    tm.tm_wday = field(1);
    tm.tm_yday = field(4);
    auto code = static_cast<std::uint16_t>(fuzz::take_byte(in) % 16);
    std::string_view format = in;

    DateZone zone{"CET", -3600, (code & 1) != 0, 3600};
    std::string text = date_format(format, tm, zone);
    check(text.size() <= 511, "formatted date over 511 characters");
    date_stamp(tm);
    date_string(format.substr(0, 64), static_cast<std::time_t>(tm.tm_year) * 31557600 + tm.tm_sec, zone);

    std::time_t t = date_parsestamp(format);
    if (t != 0) {
        check(format.size() >= 14, "a stamp under 14 characters was read");
        for (char c : format.substr(0, 14)) check(c >= '0' && c <= '9', "a stamp with a non-digit was read");
    }
    int month = date_monthnumber(format);
    check(month >= 0 && month <= 12, "month number out of range");
    date_weeknumber(tm);
    return 0;
}
