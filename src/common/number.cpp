/*
 * Reads a leading number from outside text without relying on the C locale or on an end marker in
 * the view. leading_int accumulates digits itself in a long long and saturates at the int range.
 * leading_double copies only the decimal characters into a bounded string and hands that to
 * strtod.
 */
#include "common/number.h"

#include <climits>
#include <cstdlib>
#include <string>

namespace veskal {

namespace {

// Space plus tab through carriage return: the C locale's isspace set.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int leading_int(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping at INT_MAX + 1 keeps the long long from overflowing on any digit count. It
        // still lets "-2147483648" give INT_MIN exactly, while "99999999999" gives INT_MAX.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) return value > INT_MAX ? INT_MIN : static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

double leading_double(std::string_view text) {
    // Copy only the characters a decimal number can hold, so strtod cannot
    // wander into hex, "inf" or "nan" forms or past the view.
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    std::string number;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) number += text[i++];
    bool seen_digit = false, seen_point = false;
    // At most 64 characters of sign, digits and one point are copied.
    for (; i < text.size() && number.size() < 64; ++i) {
        char c = text[i];
        if (is_digit(c)) { seen_digit = true; number += c; }
        else if (c == '.' && !seen_point) { seen_point = true; number += c; }
        else break;
    }
    if (!seen_digit) return 0;
    // An exponent only when complete ("1e5", not "1e").
    if (i + 1 < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        std::string exponent = "e";
        if (text[j] == '+' || text[j] == '-') exponent += text[j++];
        std::size_t digits = 0;
        for (; j < text.size() && is_digit(text[j]) && digits < 6; ++j, ++digits) exponent += text[j];
        if (digits > 0) number += exponent;
    }
    return std::strtod(number.c_str(), nullptr);
}

}  // namespace veskal
