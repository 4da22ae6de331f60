// The event log: one line per event,
//   "Y/m/d@H:i:s","field 1","field 2",...
// appended with CR LF to the CSV file beside the program (the default), or
// handed to syslog, where the events of several web hosts meet in one place.
// Many request processes log at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "app/context.h"
#include "common/logger.h"

namespace veskal {

// A log that has grown above this many bytes is deleted before the next event.
inline constexpr std::uintmax_t kEventLogLimit = 1048576;

// A syslog line is cut at this many bytes: receivers need only take 1024
// (RFC 3164), and a long user agent is not worth a split line.
inline constexpr std::size_t kSyslogLineLimit = 1024;

// Where events go. The sink, when set, takes the syslog lines instead of
// syslog itself, so that tests see them.
struct EventLog {
    EventLogTarget target = EventLogTarget::File;
    std::string path;  // the CSV file; empty: events are not logged
    std::function<void(std::string_view line)> syslog_sink;
};

// The request's log: LogTarget and the CSV file beside the program.
EventLog event_log(const RequestContext& ctx);

// Logs one event. Control characters in a field become spaces, so one event
// is always one line. False when the event cannot be logged: no file path
// (whatever the target, so a caller without a log logs nothing) or a file that
// cannot be written. Syslog takes every line it is given.
bool log_event(const EventLog& log, std::span<const std::string_view> fields);
inline bool log_event(const EventLog& log, std::initializer_list<std::string_view> fields) {
    return log_event(log, std::span<const std::string_view>(fields.begin(), fields.size()));
}

// The log as the protocol clients take it.
EventLogger event_logger(EventLog log);

// The read log line written before a message is shown.
void read_log(RequestContext& ctx);

}  // namespace veskal
