#include "mail/pop3.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/fd.h"
#include "common/text.h"
#include "mail/linereader.h"

namespace veskal {

namespace {

bool has_err(std::string_view reply) { return reply.find("-ERR") != std::string_view::npos; }

// The decimal number at the start of text (an optional sign, then digits);
// 0 when there are no digits. Clamped rather than overflowing.
long leading_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        if (value > 100000000000L) break;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

std::string numbered(std::string_view word, int n) {
    return std::string(word) + " " + std::to_string(n) + "\r\n";
}

// "n uid" as UIDL writes it (behind "+OK " for one message): the number and
// the id, or nullopt when either is missing or the number is not positive.
std::optional<std::pair<int, std::string>> uidl_line(std::string_view line) {
    line = trimset_view(line, " \r\n");
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    long n = leading_number(line.substr(0, space));
    std::string_view id = trimset_view(line.substr(space + 1), " ");
    if (n < 1 || n > 2147483647L || id.empty() || id.find(' ') != std::string_view::npos) return std::nullopt;
    return std::make_pair(static_cast<int>(n), std::string(id));
}

// What writebodytofile gathers before one write.
constexpr std::size_t kWriteBuffer = 256 * 1024;

// The part of a CAPA line that is kept: capability names are short.
constexpr std::size_t kMaxCapabilityLine = 512;

}  // namespace

std::optional<std::string_view> skipstatusline(std::optional<std::string_view> reply) {
    if (!reply || !istarts_with(*reply, "+OK")) return reply;
    std::size_t crlf = reply->find("\r\n");
    if (crlf == std::string_view::npos) return reply;
    return reply->substr(crlf + 2);
}

POP3Class::POP3Class() { setport(110); }

POP3Class::~POP3Class() = default;

// ---- replies -------------------------------------------------------------------------------

std::optional<std::string_view> POP3Class::readreply() {
    auto line = LineReader(*this).readline(kMaxLinePiece);
    if (!line) return std::nullopt;
    reply_ = std::move(*line);
    reply_.append("\r\n");
    return reply_;
}

POP3Class::ReadEnd POP3Class::readmultiline(std::size_t cap,
                                             const std::function<void(std::string_view, bool)>& sink) {
    toolarge_ = false;
    const long limit_ms = replytime_ms_ >= 0 ? replytime_ms_ : reply_time_limit_ms(cap);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    LineReader reader(*this);
    auto status = reader.readline(kMaxLinePiece);
    if (!status) return ReadEnd::Broken;
    sink(*status, true);
    // A refusal is one line: no data and no "." follow it.
    if (status->starts_with("-ERR")) return ReadEnd::Refused;
    bool line_start = true;
    std::size_t total = 0;
    for (;;) {
        LineReader::Piece piece = reader.next();
        if (piece.status != LineReader::Status::Line && piece.status != LineReader::Status::Partial)
            return ReadEnd::Broken;
        std::string_view text = piece.text;
        bool line_end = piece.status == LineReader::Status::Line;
        if (line_start) {
            if (line_end && text == ".") return ReadEnd::Whole;
            if (text.starts_with('.')) text.remove_prefix(1);
        }
        // Whatever else the server has to send is not read: closing is
        // cheaper than draining a stream that may have no end.
        total += text.size() + (line_end ? 2 : 0);
        if (total > cap) {
            toolarge_ = true;
            close();
            return ReadEnd::TooLarge;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            close();
            return ReadEnd::Broken;
        }
        sink(text, line_end);
        line_start = line_end;
    }
}

// ---- commands ------------------------------------------------------------------------------

std::optional<std::string_view> POP3Class::command(std::string_view text) {
    std::string line(text.substr(0, 256));
    trimset(line, "\r\n");
    auto cmd = makecommand(line);
    if (!cmd) return std::nullopt;
    if (!istarts_with(line, "noop")) logline(cmd->logged, "");
    sendcommand(cmd->wire);
    if (!dataready()) return std::nullopt;
    auto reply = readreply();
    if (!reply || has_err(*reply)) return std::nullopt;
    return reply;
}

std::optional<std::string_view> POP3Class::exchange(std::string_view word, std::string_view argument) {
    if (word.size() + argument.size() + 4 >= 256) return std::nullopt;
    // The password never reaches a log line, whatever the level.
    auto cmd = makecommand(word, argument, iequals(word, "PASS"));
    if (!cmd) return std::nullopt;
    logline(cmd->logged, "");
    sendcommand(cmd->wire);
    if (!dataready()) return std::string_view{};
    return readreply().value_or(std::string_view{});
}

std::optional<std::string_view> POP3Class::commandarg(std::string_view word, std::string_view argument) {
    auto reply = exchange(word, argument);
    if (!reply || reply->empty() || has_err(*reply)) return std::nullopt;
    return reply;
}

int POP3Class::commandreply(std::string_view word, std::string_view argument, std::string& reply,
                            std::size_t size) {
    auto answer = exchange(word, argument);
    if (!answer) return 0;  // not sent: the buffer stays as it was
    if (answer->empty()) {
        reply.clear();
        return 0;
    }
    reply.assign(answer->substr(0, size > 0 ? size - 1 : 0));
    return has_err(*answer) ? 0 : 1;
}

std::optional<std::string_view> POP3Class::commandnum(std::string_view word, int number) {
    if (word.size() >= 256) return std::nullopt;
    return commandarg(word, std::to_string(number));
}

// ---- session -------------------------------------------------------------------------------

std::optional<std::string_view> POP3Class::popconnect() {
    settlserror(TlsFailure::None, {});
    capabilities_.clear();
    if (!connect(10, false)) return std::nullopt;
    if (security_ == Security::Tls && !starttls(tlsoptions_)) return std::nullopt;
    if (!dataready()) return std::nullopt;
    auto greeting = readreply();
    if (!greeting) return std::nullopt;
    greeting_ = *greeting;
    if (security_ == Security::StartTls) {
        if (!upgrade()) return std::nullopt;
    } else if (want_pipelining_) {
        // Only CAPA tells whether commands may go out in batches; a server
        // that refuses it is talked to in lockstep.
        capa();
    }
    return greeting_;
}

bool POP3Class::pipelining() const {
    return want_pipelining_ && std::find(capabilities_.begin(), capabilities_.end(), "PIPELINING") != capabilities_.end();
}

void POP3Class::sendahead(const std::vector<std::string>& lines) {
    if (!pipelining() || !dataready()) return;
    std::string batch;
    std::vector<Inflight> queued;
    for (const std::string& line : lines) {
        auto cmd = makecommand(line);
        // A batch with a gap would be answered out of step: all or nothing.
        if (!cmd || cmd->wire.size() > kPop3MaxCommand) return;
        batch.append(cmd->wire);
        queued.push_back({std::move(cmd->wire), multiline_reply(line)});
    }
    if (batch.empty()) return;
    // One write through the transport (TLS too): the commands reach the
    // server together and its replies come back in one go.
    if (sendddata(batch) < 0) return;
    for (Inflight& q : queued) inflight_.push_back(std::move(q));
}

bool POP3Class::multiline_reply(std::string_view line) {
    std::string_view word = line.substr(0, line.find(' '));
    const bool has_argument = word.size() < line.size();
    if (iequals(word, "RETR") || iequals(word, "TOP") || iequals(word, "CAPA")) return true;
    // LIST and UIDL list the whole mailbox without a number, one line with it.
    return !has_argument && (iequals(word, "LIST") || iequals(word, "UIDL"));
}

long POP3Class::sendcommand(std::string_view wire) {
    if (!inflight_.empty() && inflight_.front().wire == wire) {
        // Sent ahead: its reply is next in the stream, read as if just asked.
        inflight_.pop_front();
        return static_cast<long>(wire.size());
    }
    // Another command than the one sent ahead (a fallback): the replies that
    // stand before its own are read and dropped, and the rest goes in lockstep.
    while (!inflight_.empty() && dataready()) {
        const bool multiline = inflight_.front().multiline;
        inflight_.pop_front();
        if (multiline)
            readmultiline(messagecap_, [](std::string_view, bool) {});
        else
            readreply();
    }
    inflight_.clear();
    return sendddata(wire);
}

bool POP3Class::upgrade() {
    if (!capa()) return false;
    if (std::find(capabilities_.begin(), capabilities_.end(), "STLS") == capabilities_.end()) {
        // Without TLS the password would go out in clear: nothing more is said.
        settlserror(TlsFailure::NotOffered, "the server does not offer STLS");
        quit();
        close();
        return false;
    }
    auto reply = exchange("STLS", {});
    if (!reply || reply->empty()) {
        settlserror(TlsFailure::Refused, "no reply to STLS");
        close();
        return false;
    }
    if (!istarts_with(*reply, "+OK")) {
        settlserror(TlsFailure::Refused, std::string(rtrimset_view(*reply, "\r\n")));
        quit();
        close();
        return false;
    }
    if (!starttls(tlsoptions_)) return false;
    // What CAPA said in clear may have been forged on the way: ask again.
    return capa();
}

bool POP3Class::capa() {
    capabilities_.clear();
    logline("CAPA", "");
    sendddata("CAPA\r\n");
    if (!dataready()) return false;
    bool status = true;
    std::string line;
    ReadEnd end = readmultiline(kMaxReplyLine, [&](std::string_view text, bool line_end) {
        if (line.size() < kMaxCapabilityLine) line.append(text.substr(0, kMaxCapabilityLine - line.size()));
        if (!line_end) return;
        std::string_view name = trimset_view(line, " \t");
        name = name.substr(0, name.find_first_of(" \t"));
        if (!status && !name.empty()) {
            std::string upper(name);
            for (char& c : upper) c = upchr(c);
            capabilities_.push_back(std::move(upper));
        }
        status = false;
        line.clear();
    });
    if (end == ReadEnd::Refused) capabilities_.clear();
    return end == ReadEnd::Whole || end == ReadEnd::Refused;
}

int POP3Class::user(std::string_view userid) {
    loggedin_ = 0;
    auto reply = commandarg("USER", userid);
    if (!reply || reply->empty()) return 0;
    return instri(*reply, "-ERR") ? 0 : 1;
}

int POP3Class::pass(std::string_view password) {
    loggedin_ = 0;
    std::string reply;
    if (commandreply("PASS", password, reply, 257) == 1) {
        loggedin_ = 1;
        return 1;
    }
    if (reply.empty()) return 0;
    // Servers announce a locked mailbox with the RFC 2449 code or in words.
    if (instri(reply, "[IN-USE]") || instri(reply, "unable to lock")) return -1;
    return 0;
}

int POP3Class::stat() {
    stat_octets_ = 0;
    if (!loggedin_) return 0;
    sendcommand("STAT\r\n");
    if (!dataready()) return 0;
    auto reply = readreply();
    if (!reply || has_err(*reply)) return 0;
    std::string_view rest = reply->substr(reply->size() < 3 ? reply->size() : 3);
    rest = skipset(rest, " ");
    const std::size_t end = rest.find_first_not_of("0123456789");
    long count = leading_number(rest.substr(0, end));
    stat_octets_ = end == std::string_view::npos ? 0 : leading_number(skipset(rest.substr(end), " "));
    return count > 2147483647L ? 2147483647 : static_cast<int>(count);
}

std::optional<std::string_view> POP3Class::list(int n) {
    if (n >= 1) return command("LIST " + std::to_string(n));
    toolarge_ = false;
    logline("LIST", "");
    sendcommand("LIST\r\n");
    if (!dataready()) return std::nullopt;
    reply_.clear();
    ReadEnd end = readmultiline(listingcap_, [this](std::string_view text, bool line_end) {
        reply_.append(text);
        if (line_end) reply_.append("\r\n");
    });
    if (end != ReadEnd::Whole) return std::nullopt;
    return reply_;
}

std::optional<std::map<int, long>> POP3Class::sizes() {
    if (!loggedin_) return std::nullopt;
    auto reply = list(0);
    if (!reply || !istarts_with(*reply, "+OK")) return std::nullopt;
    std::map<int, long> sizes;
    std::string_view rest = *skipstatusline(*reply);
    while (!rest.empty()) {
        std::size_t end = rest.find("\r\n");
        std::string_view line = trimset_view(rest.substr(0, end), " ");
        std::size_t space = line.find(' ');
        long n = leading_number(line.substr(0, space));
        if (space != std::string_view::npos && n >= 1 && n <= 2147483647L)
            sizes[static_cast<int>(n)] = std::max(0L, leading_number(skipset(line.substr(space + 1), " ")));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    }
    return sizes;
}

long POP3Class::msgsize(int n) {
    if (n < 1) return 0;
    auto reply = list(n);
    if (!reply || !istarts_with(*reply, "+OK ")) return 0;
    std::size_t space = reply->find(' ', 4);
    if (space == std::string_view::npos) return 0;
    std::string_view rest = reply->substr(space + 1);
    if (rest.starts_with('(')) rest.remove_prefix(1);
    long size = leading_number(rest);
    return size < 0 ? 0 : size;
}

double POP3Class::msgsizekb(int n) {
    if (n < 1) return 0.0;
    long size = msgsize(n);
    if (size < 1) return 0.0;
    return static_cast<double>(size) * 0.0009765625;
}

std::optional<std::string_view> POP3Class::top(int n) {
    if (n < 1 || !loggedin_) return std::nullopt;
    // RFC 1939 requires the line count; servers refuse "TOP n" alone.
    auto reply = collect("TOP " + std::to_string(n) + " 0\r\n", false, headercap_);
    if (!reply || !reply->starts_with("-ERR")) return reply;
    // TOP is optional in RFC 1939: the header part of RETR serves instead.
    return collect(numbered("RETR", n), true, messagecap_);
}

std::optional<std::string_view> POP3Class::retr(int n) {
    if (n < 1 || !loggedin_) return std::nullopt;
    if (loglevel_ == 3) logline("retr()", "calling popread()");
    auto reply = popread(numbered("RETR", n));
    if (loglevel_ == 3) logline("retr()", "popread() called");
    return reply;
}

std::optional<std::string_view> POP3Class::retrbody(int n) {
    if (n < 1) return std::nullopt;
    auto reply = retr(n);
    if (!reply) return std::nullopt;
    std::size_t blank = reply->find("\r\n\r\n");
    return blank == std::string_view::npos ? *reply : reply->substr(blank);
}

std::optional<std::string> POP3Class::uidl(int n) {
    if (n < 1 || !loggedin_) return std::nullopt;
    auto reply = commandnum("UIDL", n);
    if (!reply || !istarts_with(*reply, "+OK ")) return std::nullopt;
    auto entry = uidl_line(reply->substr(4));
    if (!entry || entry->first != n) return std::nullopt;
    return std::move(entry->second);
}

std::optional<std::map<int, std::string>> POP3Class::uidl_all() {
    if (!loggedin_) return std::nullopt;
    auto reply = collect("UIDL\r\n", false, listingcap_);
    if (!reply || !istarts_with(*reply, "+OK")) return std::nullopt;
    std::map<int, std::string> ids;
    std::string_view rest = *skipstatusline(*reply);
    while (!rest.empty()) {
        std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        if (auto entry = uidl_line(line)) ids.insert(std::move(*entry));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    }
    return ids;
}

int POP3Class::dele(int n) {
    if (n < 1 || !loggedin_) return 0;
    return commandnum("DELE", n) ? 1 : 0;
}

void POP3Class::quit() {
    // Replies still on their way are of no use any more.
    inflight_.clear();
    sendddata("QUIT\r\n");
    loggedin_ = 0;
    logger_ = nullptr;
    headercache_.clear();
    cachedmsg_ = 0;
    loglevel_ = 0;
}

// ---- multi-line replies --------------------------------------------------------------------

std::optional<std::string_view> POP3Class::popread(std::string_view command_line) {
    return collect(command_line, false, messagecap_);
}

std::optional<std::string_view> POP3Class::collect(std::string_view command_line, bool header_only,
                                                   std::size_t cap) {
    bool trace = loglevel_ == 3;
    if (trace) logline("retr()", "ENTER popread()");
    popreply_.clear();
    toolarge_ = false;
    std::string line(command_line);
    trimset(line, "\r\n");
    auto cmd = makecommand(line);
    if (line.empty() || !cmd) return std::nullopt;
    if (trace) logline("retr() ::popread() sending sendddata(CMD)", cmd->wire);
    sendcommand(cmd->wire);
    if (trace) logline("retr()", "::popread() data is ready");
    if (!dataready()) return std::nullopt;

    bool first = true;
    bool header_done = false;
    ReadEnd end = readmultiline(cap, [&](std::string_view text, bool line_end) {
        if (header_done) return;
        popreply_.append(text);
        // A header without end: what a header may hold is kept.
        if (header_only && popreply_.size() > headercap_) header_done = true;
        if (!line_end) return;
        popreply_.append("\r\n");
        // The blank line that ends the header is kept; what follows it is not.
        if (header_only && !first && popreply_.ends_with("\r\n\r\n")) header_done = true;
        first = false;
    });
    if (end == ReadEnd::Broken || end == ReadEnd::TooLarge) {
        popreply_.clear();
        return std::nullopt;
    }
    if (trace && end == ReadEnd::Whole) logline("retr()", "::popread() End of Message (EOM) met");
    if (trace) logline("retr()", "EXIT ::popread()");
    return popreply_;
}

long POP3Class::writebodytofile(int fd, int n) {
    toolarge_ = false;
    if (fd < 0) return 0;
    const off_t origin = ::lseek(fd, 0, SEEK_CUR);
    sendcommand(numbered("RETR", n));
    if (!dataready()) return 0;

    // Written in large pieces: a large message arrives at the speed of the
    // connection, not of one write call per line.
    std::string buffer;
    buffer.reserve(kWriteBuffer);
    bool written = true;
    auto drain = [&] {
        if (written && !buffer.empty()) written = write_all(fd, buffer);
        buffer.clear();
    };
    long total = 0;
    ReadEnd end = readmultiline(messagecap_, [&](std::string_view text, bool line_end) {
        buffer.append(text);
        if (line_end) buffer.append("\r\n");
        total += static_cast<long>(text.size() + (line_end ? 2 : 0));
        if (buffer.size() >= kWriteBuffer) drain();
    });
    drain();
    if (end == ReadEnd::Whole && loglevel_ == 3)
        logline("writebodytofile()", "::popread() End of Message (EOM) met at end of string");
    if (end == ReadEnd::Broken || !written) {
        // A message cut short must not pass for the whole one.
        if (origin >= 0 && ::ftruncate(fd, origin) == 0) ::lseek(fd, origin, SEEK_SET);
        return 0;
    }
    // Cut at its cap: what arrived stays for the parts that fit, and
    // toolarge() tells it from a whole message.
    if (end == ReadEnd::TooLarge) return 0;
    return total;
}

// ---- logging -------------------------------------------------------------------------------

int POP3Class::logline(std::string_view context, std::string_view message) {
    if (loglevel_ == 0 || !logger_) return 0;
    std::string address = localip().value_or("");
    const std::string_view fields[] = {address, gethost(), context, message};
    return logger_(fields) ? 1 : 0;
}

}  // namespace veskal
