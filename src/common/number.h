// Reading numbers from outside text the way the C decimal conversions do:
// leading white space skipped, an optional sign, digits up to the first byte that
// does not belong to the number ("25abc" gives 25, "abc" gives 0). Never fails.
#pragma once

#include <string_view>

namespace veskal {

// Saturates at the int range instead of overflowing.
int leading_int(std::string_view text);

// Decimal floating-point number (as strtod reads it, without hex or inf/nan forms); 0 when none.
double leading_double(std::string_view text);

}  // namespace veskal
