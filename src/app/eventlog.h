// The CSV event log beside the program: one line per event,
//   "Y/m/d@H:i:s","field 1","field 2",...CR LF
// Many request processes append to it at once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "app/context.h"
#include "common/logger.h"

namespace veskal {

// A log that has grown above this many bytes is deleted before the next event.
inline constexpr std::uintmax_t kEventLogLimit = 1048576;

// Appends one event line. Control characters in a field become spaces, so one
// event is always one line; double quotes are written unchanged. False when the
// name is empty or the line cannot be written.
bool log_event(std::string_view name, std::span<const std::string_view> fields);
inline bool log_event(std::string_view name, std::initializer_list<std::string_view> fields) {
    return log_event(name, std::span<const std::string_view>(fields.begin(), fields.size()));
}

// The log at path as the protocol clients take it.
EventLogger event_logger(std::string path);

// The read log line written before a message is shown.
void read_log(RequestContext& ctx);

}  // namespace veskal
