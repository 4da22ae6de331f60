// SHA-256 of a text held in memory.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace veskal {

std::array<std::uint8_t, 32> sha256(std::string_view data);

}  // namespace veskal
