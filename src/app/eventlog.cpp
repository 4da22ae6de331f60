#include "app/eventlog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/date.h"
#include "common/fd.h"
#include "common/product.h"
#include "common/utf8.h"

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

// The event's line without its line end: the stamp, then each field.
std::string event_line(std::span<const std::string_view> fields) {
    std::time_t now = date_now();
    std::string line = "\"" + date_string("Y/m/d", now) + "@" + date_string("H:i:s", now) + "\"";
    for (auto field : fields) append_field(line, field);
    return line;
}

bool append_to_file(const std::string& path, std::string line) {
    // Not atomic with the append below: two processes may both start over, and
    // a line written between them is lost. The log is a record, not a ledger.
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kEventLogLimit) std::filesystem::remove(path, ec);

    // 0640: the owner writes, an administrators' group may read, others nothing.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    line += "\r\n";
    // One write() per line: with O_APPEND, lines of concurrent processes never
    // interleave inside a line.
    long written = write_once(fd, line);
    ::close(fd);
    return written == static_cast<long>(line.size());
}

// The line is the file's line, stamp and all, so that the lines gathered from
// syslog read as the CSV file would. LOG_MAIL: the program is a mail client;
// its bans, refusals, reads and POP3 dialogue belong beside the POP3 and SMTP
// servers' own lines (Debian's mail.log), where the administrator follows a
// user's session.
void to_syslog(std::string_view line) {
    static const bool opened = [] {
        ::openlog(kProductName, LOG_PID, LOG_MAIL);
        return true;
    }();
    (void)opened;
    std::string text(line);
    // The text is never the format: a field may hold "%n".
    ::syslog(LOG_MAIL | LOG_INFO, "%s", text.c_str());
}

}  // namespace

EventLog event_log(const RequestContext& ctx) {
    return {ctx.settings.LogTarget, ctx.paths.LogFile, nullptr};
}

bool log_event(const EventLog& log, std::span<const std::string_view> fields) {
    if (log.path.empty()) return false;
    std::string line = event_line(fields);
    if (log.target == EventLogTarget::File) return append_to_file(log.path, std::move(line));
    // Cut at the limit, never inside a UTF-8 sequence.
    std::string_view cut = utf8_cut(line, kSyslogLineLimit);
    if (log.syslog_sink)
        log.syslog_sink(cut);
    else
        to_syslog(cut);
    return true;
}

EventLogger event_logger(EventLog log) {
    return [log = std::move(log)](std::span<const std::string_view> fields) { return log_event(log, fields); };
}

void read_log(RequestContext& ctx) {
    log_event(event_log(ctx), {"Action: READ. Call display_message()"});
}

}  // namespace veskal
