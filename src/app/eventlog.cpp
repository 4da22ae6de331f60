#include "app/eventlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/date.h"
#include "common/fd.h"

namespace veskal {

namespace {

// One line per event: a user agent or a server reply may carry CR or LF, so
// control bytes become spaces. Quotes are doubled (RFC 4180), and a field that a
// spreadsheet would read as a formula (=, +, -, @) gets a leading single quote:
// user ids and user agents are the client's own text.
void append_field(std::string& line, std::string_view field) {
    line += ",\"";
    if (!field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '-' || field[0] == '@')) line += '\'';
    for (char c : field) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"') line += '"';
        line += (u < 0x20 || u == 0x7f) ? ' ' : c;
    }
    line += '"';
}

}  // namespace

bool log_event(std::string_view name, std::span<const std::string_view> fields) {
    if (name.empty()) return false;
    const std::string path(name);

    // Not atomic with the append below: two processes may both start over, and
    // a line written between them is lost. The log is a record, not a ledger.
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kEventLogLimit) std::filesystem::remove(path, ec);

    // 0640: the owner writes, an administrators' group may read, others nothing.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return false;

    std::time_t now = date_now();
    std::string line = "\"" + date_string("Y/m/d", now) + "@" + date_string("H:i:s", now) + "\"";
    for (auto field : fields) append_field(line, field);
    line += "\r\n";

    // One write() per line: with O_APPEND, lines of concurrent processes never
    // interleave inside a line.
    long written = write_once(fd, line);
    ::close(fd);
    return written == static_cast<long>(line.size());
}

EventLogger event_logger(std::string path) {
    return [path = std::move(path)](std::span<const std::string_view> fields) { return log_event(path, fields); };
}

void read_log(RequestContext& ctx) {
    log_event(ctx.paths.LogFile, {"Action: READ. Call display_message()"});
}

}  // namespace veskal
