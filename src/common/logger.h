// The event log as the protocol clients see it: a place that takes one event
// of a few text fields. The program's CSV log is one; tests use their own.
#pragma once

#include <functional>
#include <span>
#include <string_view>

namespace veskal {

// Writes one event; false when it could not be written.
using EventLogger = std::function<bool(std::span<const std::string_view> fields)>;

}  // namespace veskal
