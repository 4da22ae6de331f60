/*
 * Drives one SMTP client session over the inherited Socket. start_dialogue connects, secures,
 * greets, authenticates and sends MAIL FROM and every RCPT TO; data, send_data and
 * close_data_conversation then carry the message. Every command goes through command(), whose
 * argument loses its line ends, and every reply through read_reply(), which gathers continuation
 * lines under one deadline and records last_reply_. greeted_ gates the envelope commands and is
 * cleared by STARTTLS and quit; in_data_ and data_refusal_ keep DATA from being sent twice or
 * retried after a refusal; stuffer_ and transcript_ follow the body across calls. Each failed
 * dialogue step ends in fail(), which records failure_, sends QUIT and closes.
 */
#include "mail/smtp.h"

#include <chrono>
#include <cstdarg>

#include "common/address.h"
#include "common/base64.h"
#include "common/number.h"
#include "common/text.h"
#include "common/trace.h"
#include "mail/linereader.h"

namespace veskal {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since the given steady-clock point, used only in trace lines; the steady
// clock keeps the figure from jumping with wall-clock changes.
long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A reply as traces show it: without its final line end.
std::string_view trimmed(std::string_view text) { return rtrimset_view(text, "\r\n"); }

}  // namespace

// Keeps every other byte in order, so "a\r\nRCPT TO:<x>" becomes "aRCPT TO:<x>" and stays inside
// the one command line it is put into.
std::string one_line(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n' && c != '\0') line.push_back(c);
    return line;
}

// line_start_ survives between calls: "a\n.b" becomes "a\n..b", and a block that ends in LF makes
// a leading "." of the next block doubled too.
std::string DotStuffer::filter(std::string_view text) {
    std::string stuffed;
    stuffed.reserve(text.size() + 16);
    for (char c : text) {
        if (line_start_ && c == '.') stuffed.push_back('.');
        stuffed.push_back(c);
        // Only LF starts a new line; a "." after a lone CR is not doubled.
        line_start_ = c == '\n';
    }
    return stuffed;
}

// Example: " Ann <a@b> " keeps the text after the first "<", "a@b> ", and trailing spaces, tabs
// and ">" go, leaving "a@b"; text without "<" is returned untrimmed.
std::string mail_path(std::string_view address) {
    std::string text = one_line(address);
    std::size_t lt = text.find('<');
    if (lt == std::string::npos) return text;
    std::string path = text.substr(lt + 1);
    return rtrimset(path, " \t>");
}

// 25 until start_dialogue sets the port it is given.
SMTPClass::SMTPClass() { setport(25); }

// Closes any transcript file still open.
SMTPClass::~SMTPClass() { reset_message_state(); }

// Longer output than the 1024-byte buffer is cut by vsnprintf; the result is passed as a "%s"
// argument, so its own "%" signs are never read as a format.
void SMTPClass::trace(const char* format, ...) {
    if (!trace_) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    traceprintf(MAGENTA, "DEBUG:", "%s", text);
}

// ---- commands and replies ------------------------------------------------------------------

bool SMTPClass::command(std::string_view word, std::string_view argument, bool secret) {
    // A secret word with no argument, as for the LOGIN password, is traced not at all; a secret
    // argument shows only the logged form followed by asterisks.
    auto line = makecommand(word, one_line(argument), secret);
    if (!line) return false;
    if (!secret)
        trace("Sent\t[%s]\n", line->logged.c_str());
    else if (!argument.empty())
        trace("Sent\t[%s *******]\n", line->logged.c_str());
    return sendddata(line->wire) > 0;
}

std::optional<SmtpReply> SMTPClass::read_reply() {
    // The whole reply within one read time-out, however it trickles in.
    const int configured = readtimeout();
    // One deadline for the whole reply: with 30000 ms configured and a first line that took 12000
    // ms, the next readline gets 18000 ms.
    auto deadline = Clock::now() + std::chrono::milliseconds(configured);
    LineReader reader(*this);
    SmtpReply reply;
    // A reply still announcing more lines after kSmtpMaxReplyLines lines falls out of the loop and
    // gives nullopt.
    for (int n = 0; n < kSmtpMaxReplyLines; ++n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        setreadtimeout(left > 0 ? static_cast<int>(left) : 0);
        auto line = reader.readline(kSmtpMaxReplyLine);
        if (!line) break;
        reply.text.append(*line).append("\r\n");
        // "250-" announces more lines; any other fourth byte ends the reply.
        if (line->size() < 4 || (*line)[3] != '-') {
            // The code is taken from the last line only; a line as short as "250" still yields
            // 250.
            reply.code = leading_int(std::string_view(*line).substr(0, 3));
            // last_reply_ changes only when a whole reply has arrived.
            last_reply_ = reply.text;
            trace("Reply\t[%s]\n", std::string(trimmed(reply.text)).c_str());
            setreadtimeout(configured);
            return reply;
        }
    }
    // Both exits restore the configured time-out, so later reads do not inherit a shrunken one.
    setreadtimeout(configured);
    return std::nullopt;
}

// Bypasses the stuffer, the transcript and tracing; the send result is not looked at.
void SMTPClass::send_raw(std::string_view text) { sendddata(text); }

void SMTPClass::write_transcript(std::string_view text) {
    if (transcript_ && !text.empty()) std::fwrite(text.data(), 1, text.size(), transcript_.get());
}

// ---- greeting ------------------------------------------------------------------------------

std::optional<std::string> SMTPClass::connect(int socket_timeout, bool ros_fix) {
    // The greeting is read straight after the connection, before any command.
    if (!Socket::connect(socket_timeout, ros_fix)) return std::nullopt;
    return read_greeting();
}

std::optional<std::string> SMTPClass::read_greeting() {
    auto start = Clock::now();
    auto greeting = read_reply();
    trace("::connect() returned [%s] after %li ms\n",
          greeting ? std::string(trimmed(greeting->text)).c_str() : "", elapsed_ms(start));
    if (!greeting) return std::nullopt;
    return greeting->text;
}

// A given name is cut to 59 characters; otherwise the local address A becomes "[A]", cut to 57 so
// the brackets keep it at 59, and "[]" when no address is known.
std::string SMTPClass::helo_domain(std::string_view domain) {
    std::string name = one_line(domain);
    if (!name.empty()) return cut(name, 59);
    return "[" + cut(localip().value_or(""), 57) + "]";
}

std::optional<std::string> SMTPClass::ehlo(std::string_view domain) {
    if (!command("EHLO", helo_domain(domain))) return std::nullopt;
    auto reply = read_reply();
    if (!reply) return std::nullopt;
    trace("SMTP::ehlo packet 1 response[%s]\n", std::string(trimmed(reply->text)).c_str());
    // A reply whose first line begins with "501" fails even when its last line says 250; greeted_
    // is set only on success.
    if (istarts_with(reply->text, "501") || reply->code != 250) return std::nullopt;
    greeted_ = true;
    return reply->text;
}

bool SMTPClass::helo(std::string_view domain) {
    if (!command("HELO", helo_domain(domain))) return false;
    auto reply = read_reply();
    if (!reply || reply->code != 250) return false;
    greeted_ = true;
    return true;
}

// instri's result is taken as a 1-based position with 0 for none. For "250-SIZE 35882577", "SIZE"
// is at 5, so reading starts at 4 + 5 = 9, past "SIZE" and one separator, giving 35882577.
long SMTPClass::get_size_from_ehlo_capa(std::string_view reply) {
    int at = instri(reply, "SIZE");
    if (reply.empty() || at == 0) return 0;
    std::size_t from = static_cast<std::size_t>(at - 1) + 5;
    return from < reply.size() ? leading_int(reply.substr(from)) : 0;
}

// ---- envelope ------------------------------------------------------------------------------

int SMTPClass::mail_from(std::string_view address) {
    if (!greeted_) return 0;
    std::string text = one_line(address);
    // One mailbox: its own address, as for RCPT TO; otherwise the old reading.
    std::string path;
    if (std::optional<MailAddress> one = single_address(text)) {
        path = one->mailbox;
    } else {
        // An address with a double quote but no "<" is refused before anything is sent.
        if (text.find('<') == std::string::npos && text.find('"') != std::string::npos) return 0;
        path = mail_path(text);
    }
    // The path is cut to 310 characters; BODY=8BITMIME is added only when start_dialogue found it
    // both asked for and offered.
    if (!command("MAIL FROM:", "<" + cut(path, 310) + ">" + (eight_bit_ ? " BODY=8BITMIME" : ""))) return 0;
    auto reply = read_reply();
    if (!reply) return 0;
    return reply->code;
}

namespace {

// The path of RCPT TO: a field holding one mailbox goes to that mailbox's
// address, the one the pages show; anything else keeps the old reading (from
// the first "<").
std::string rcpt_path(std::string_view address) {
    // Fallback example: "Ann <a@b>" loses its trailing ">", then everything up to and including
    // the first "<", leaving "a@b"; the text is cut to 320 characters first.
    if (std::optional<MailAddress> one = single_address(one_line(address))) return cut(one->mailbox, 320);
    std::string path = cut(one_line(address), 320);
    ltrimset(path, "\t <");
    rtrimset(path, "\t >");
    if (std::size_t lt = path.find('<'); lt != std::string::npos) path.erase(0, lt + 1);
    return path;
}

// RFC 5321 section 4.3.2: 250, or 251 for a server that forwards.
bool rcpt_taken(int code) { return code == 250 || code == 251; }

}  // namespace

int SMTPClass::rcpt_to(std::string_view address) {
    if (!greeted_) return 0;
    if (!command("RCPT TO:", "<" + rcpt_path(address) + ">")) return 0;
    auto reply = read_reply();
    if (!reply) return 0;
    return reply->code;
}

// ---- data ----------------------------------------------------------------------------------

bool SMTPClass::begin_data() {
    // An open DATA stream is reused, and a DATA refused earlier is not retried.
    if (in_data_) return true;
    if (data_refusal_) return false;
    if (!command("DATA")) {
        // A failed send is recorded as a refusal with code 0, so later calls stop at the check
        // above.
        data_refusal_ = 0;
        return false;
    }
    trace("SMTPClass::data() Sent\t[DATA]\n");
    auto reply = read_reply();
    if (reply) trace("SMTPClass::data() Reply\t[%s]\n", std::string(trimmed(reply->text)).c_str());
    // Anything but 354 means the server is still reading commands: the
    // message text must not reach it, or its lines would be taken as commands.
    if (!reply || reply->code != 354) {
        // Stored as the server's code, or 0 when no reply came.
        data_refusal_ = reply ? reply->code : 0;
        return false;
    }
    in_data_ = true;
    return true;
}

bool SMTPClass::send_data(std::string_view text) {
    if (text.empty()) return true;
    // The transcript gets the text as given, the wire the stuffed copy; success needs every
    // stuffed byte sent, e.g. ".\r\n" at a line start goes out as three bytes plus one.
    std::string wire = stuffer_.filter(text);
    write_transcript(text);
    long n = sendddata(wire);
    return n > 0 && static_cast<std::size_t>(n) == wire.size();
}

bool SMTPClass::data(std::string_view text, bool close, std::string_view header_block) {
    if (text.empty() || !greeted_) return false;
    if (!begin_data()) return false;
    // The header block passes through the same stuffer, so the line-start state carries on into
    // the text.
    if (!header_block.empty()) {
        trace("Sent\tDATA headers...\n");
        send_data(header_block);
    }
    if (text.size() > kSmtpDataBlock) {
        // A 250000-byte text goes out as 102400, 102400 and 45200 bytes; the stuffer joins the
        // blocks as one stream.
        for (std::size_t at = 0; at < text.size(); at += kSmtpDataBlock) {
            trace("Sending DATA block - size [%i] bytes\n", static_cast<int>(kSmtpDataBlock));
            send_data(text.substr(at, kSmtpDataBlock));
        }
    } else {
        trace("Sent\tDATA block [%100.100s]...\n", std::string(text).c_str());
        send_data(text);
    }
    // The reply code of the close is not returned here; a caller that needs it calls
    // close_data_conversation itself.
    if (close) close_data_conversation();
    return true;
}

int SMTPClass::close_data_conversation() {
    trace("Closing DATA block stream\n");
    // The end of the data is the one line that must not be stuffed.
    send_raw("\r\n.\r\n");
    in_data_ = false;
    // The stuffer starts the next message at a line start.
    stuffer_.reset();
    auto start = Clock::now();
    auto reply = read_reply();
    trace("::close_data_conversation: reply [%s] after %li ms\n",
          reply ? std::string(trimmed(reply->text)).c_str() : "none", elapsed_ms(start));
    // 554 stands in for a missing reply, so a lost end of data is never reported as accepted.
    return reply ? reply->code : 554;
}

void SMTPClass::quit() {
    trace("Sending QUIT\n");
    // The reply is not read, and greeted_ is cleared so MAIL FROM and RCPT TO refuse until a new
    // greeting.
    send_raw("QUIT\r\n");
    greeted_ = false;
    reset_message_state();
}

bool SMTPClass::open_transcript(const std::string& path) {
    if (path.empty()) return false;
    // "wb" truncates an existing file; any earlier transcript is closed by the reset.
    transcript_.reset(std::fopen(path.c_str(), "wb"));
    return transcript_ != nullptr;
}

void SMTPClass::reset_message_state() {
    transcript_.reset();
    stuffer_.reset();
}

void SMTPClass::abandon() {
    quit();
    // QUIT goes first, while the connection is still open.
    close();
}

// ---- the dialogue --------------------------------------------------------------------------

namespace {

// Whether an EHLO reply offers keyword: the first word of one of its lines
// after the code ("250-STARTTLS", "250 AUTH PLAIN LOGIN").
// With args, whether that line, or an old-style "AUTH=LOGIN PLAIN" line for
// AUTH, also names args among its words.
bool ehlo_offers(std::string_view reply, std::string_view keyword, std::string_view arg = {}) {
    while (!reply.empty()) {
        std::size_t end = reply.find('\n');
        // Each line is cut at LF and loses its CR; the code and separator are skipped and the
        // words split on spaces, tabs and "=", so "250-AUTH=LOGIN PLAIN" yields AUTH, LOGIN,
        // PLAIN.
        std::string_view line = rtrimset_view(reply.substr(0, end), "\r");
        reply.remove_prefix(end == std::string_view::npos ? reply.size() : end + 1);
        if (line.size() < 4) continue;
        std::vector<std::string> words = splitstr(line.substr(4), " \t=");
        if (words.empty() || !iequals(words[0], keyword)) continue;
        if (arg.empty()) return true;
        for (std::size_t i = 1; i < words.size(); ++i)
            if (iequals(words[i], arg)) return true;
    }
    return false;
}

}  // namespace

// Three steps, each needing the previous 334; the user name is sent as a base64 command word, the
// password as a secret word, and only 235 counts.
bool SMTPClass::auth_login(const SmtpDialogue& d) {
    if (!command("AUTH", "LOGIN")) return false;
    auto reply = read_reply();
    if (!reply || reply->code != 334) return false;
    if (!command(EncodeString64(d.auth_user))) return false;
    reply = read_reply();
    if (!reply || reply->code != 334) return false;
    if (!command(EncodeString64(d.auth_password), {}, true)) return false;
    reply = read_reply();
    if (reply && reply->code == 235) return true;
    trace("AUTH LOGIN Failed\n");
    return false;
}

bool SMTPClass::auth_plain(const SmtpDialogue& d) {
    // No authorisation identity: the server derives it from the user name.
    std::string credential(1, '\0');
    // The credential is NUL, user, NUL, password, sent base64-encoded on the AUTH PLAIN line as a
    // secret argument.
    credential.append(d.auth_user).push_back('\0');
    credential.append(d.auth_password);
    if (!command("AUTH PLAIN", EncodeString64(credential), true)) return false;
    auto reply = read_reply();
    if (reply && reply->code == 235) return true;
    trace("AUTH PLAIN Failed\n");
    return false;
}

bool SMTPClass::upgrade(const std::string& capabilities, const TlsOptions& options) {
    if (!ehlo_offers(capabilities, "STARTTLS")) {
        settlserror(TlsFailure::NotOffered, "the server does not offer STARTTLS");
        return false;
    }
    if (!command("STARTTLS")) {
        settlserror(TlsFailure::Handshake, "the connection failed");
        return false;
    }
    auto reply = read_reply();
    if (!reply || reply->code != 220) {
        std::string_view text = reply ? trimmed(reply->text) : "no reply to STARTTLS";
        // Only the last line of the refusal is kept; with no LF, rfind gives npos and adding 1
        // wraps to 0, so the whole text is kept.
        settlserror(TlsFailure::Refused, std::string(text.substr(text.rfind('\n') + 1)));
        return false;
    }
    // The session starts again over TLS: nothing said before it counts.
    greeted_ = false;
    return starttls(options);
}

// The code becomes the optional's value, so any failure differs from the nullopt of success.
std::optional<int> SMTPClass::fail(SmtpFailure failure, int code) {
    failure_ = failure;
    abandon();
    return code;
}

std::optional<int> SMTPClass::start_dialogue(const SmtpDialogue& d) {
    // Every per-dialogue result is reset before the connection, so failure() and
    // refused_recipients() describe this dialogue only.
    failure_ = SmtpFailure::None;
    refused_.clear();
    eight_bit_ = false;
    settlserror(TlsFailure::None, {});
    sethost(d.host);
    setport(d.port);
    setdebug(d.socket_trace);
    settrace(d.trace);
    std::string name = d.helo_name;
    if (name.empty()) name = localhostname().value_or("");
    if (name.empty()) name = localip().value_or("");
    if (name.empty()) name = "Unknown";
    trace("Connect->[%s:%i]\n", d.host.c_str(), d.port);

    // The connect time-out is fixed at 10 here; with Security::Tls the handshake precedes the
    // greeting.
    bool connected = Socket::connect(10, d.ros_fix);
    if (connected && d.security == Security::Tls && !starttls(d.tls)) return fail(SmtpFailure::Tls, 421);
    auto greeting = connected ? read_greeting() : std::nullopt;
    if (!greeting) {
        trace("VESKAL: Socket connection to %s failed\n", d.host.c_str());
        return fail(SmtpFailure::Unreachable, 421);
    }
    if (greeting->starts_with("421")) {
        trace("VESKAL: Server %s refused a connection\n", d.host.c_str());
        return fail(SmtpFailure::Unreachable, 421);
    }

    // HELO is used only with neither security nor authentication; everything else needs the EHLO
    // capabilities.
    if (!d.authenticate && d.security == Security::None) {
        if (!helo(name)) return fail(SmtpFailure::Refused, 421);
    } else {
        auto capabilities = ehlo(name);
        if (!capabilities) return fail(SmtpFailure::Refused, 421);
        if (d.security == Security::StartTls) {
            if (!upgrade(*capabilities, d.tls)) return fail(SmtpFailure::Tls, 421);
            // STARTTLS cleared greeted_, and the capabilities read before it no longer count, so
            // EHLO is sent again and its reply replaces them.
            capabilities = ehlo(name);
            if (!capabilities) return fail(SmtpFailure::Refused, 421);
        }
        const std::string& caps = *capabilities;
        // The SIZE value is only traced; nothing here checks the message against it.
        long size = get_size_from_ehlo_capa(caps);
        trace("get_size_from_ehlo_capa==%li\n", size);
        trace("EHLO Reply\t[%s] (SIZE=%li)\n", std::string(trimmed(caps)).c_str(), size);
        eight_bit_ = d.eight_bit && ehlo_offers(caps, "8BITMIME");
        if (d.authenticate) {
            // Credentials go out only over the connection the caller chose.
            if (d.security != Security::None && !secure()) return fail(SmtpFailure::Tls, 421);
            bool done = false;
            // PLAIN is preferred whenever both mechanisms are offered.
            if (ehlo_offers(caps, "AUTH", "PLAIN"))
                done = auth_plain(d);
            else if (ehlo_offers(caps, "AUTH", "LOGIN"))
                done = auth_login(d);
            else
                return fail(SmtpFailure::AuthUnavailable, 0);
            if (!done) return fail(SmtpFailure::AuthRefused, 0);
        }
    }

    int code = mail_from(d.from);
    // Only 250 lets the dialogue go on.
    if (code != 250) return fail(SmtpFailure::Refused, code);
    // Every recipient is asked, so that the page can name each one refused.
    int first_refusal = 0;
    for (const std::string& recipient : d.recipients) {
        if (recipient.empty()) continue;
        code = rcpt_to(recipient);
        if (code == 0) return fail(SmtpFailure::Refused, 0);  // no reply: the dialogue is out of step
        if (rcpt_taken(code)) continue;
        // Each refusal keeps the reply its RCPT TO received, read from last_reply_.
        refused_.push_back({rcpt_path(recipient), last_reply_});
        if (first_refusal == 0) first_refusal = code;
        if (code == 421) break;  // the server is closing the connection
    }
    if (refused_.empty()) return std::nullopt;
    // A message that reaches only some of its recipients is not sent at all:
    // the user mends the list and sends it to everyone at once.
    if (command("RSET")) read_reply();
    return fail(SmtpFailure::RecipientsRefused, first_refusal);
}

}  // namespace veskal
