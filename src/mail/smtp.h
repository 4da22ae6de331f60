// SMTP client: RFC 5321 (EHLO, HELO, MAIL, RCPT, DATA, RSET, QUIT), with AUTH PLAIN
// and AUTH LOGIN (RFC 4954, RFC 4616) when asked to authenticate, and TLS:
// implicit (port 465) or upgraded with STARTTLS (RFC 3207).
//
// One SMTPClass carries one message. Replies are read as lines through the
// shared line reader, so a reply is whole wherever the packets break, and
// each wait is a time-out on the read rather than a fixed sleep. The message
// text goes through a dot-stuffing filter on its way into the DATA stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/socket.h"
#include "net/tls.h"

namespace veskal {

// Every reply, the greeting and the one to the end of the data included, is
// awaited for the socket's read time-out (setreadtimeout). RFC 5321 section
// 4.5.3.2 asks for minutes; a page cannot wait that long, but a wait shorter
// than the read time-out would give up on servers that check recipients or
// scan the message before they answer.
// Long texts go out in blocks of this size, so that no one send is larger.
inline constexpr std::size_t kSmtpDataBlock = 102400;
// Reply lines are kept up to this length (RFC 5321 allows 512) and a reply
// may have this many lines; a server that sends more is cut off.
inline constexpr std::size_t kSmtpMaxReplyLine = 1024;
inline constexpr int kSmtpMaxReplyLines = 100;

// text without CR, LF and NUL bytes: what a posted value must lose before it
// goes into a command or a header line, so it cannot start another one.
std::string one_line(std::string_view text);

// The path that MAIL FROM names: for an address with "<", the text after the
// first "<" without trailing spaces, tabs and ">"; otherwise the whole address.
// CR, LF and NUL are removed.
std::string mail_path(std::string_view address);

// Makes the DATA stream transparent (RFC 5321 section 4.5.2): a "." goes in
// front of every line that begins with ".", the first line included. It keeps
// its place across calls, so a text sent in blocks is stuffed as a whole.
class DotStuffer {
public:
    std::string filter(std::string_view text);
    void reset() { line_start_ = true; }

private:
    bool line_start_ = true;
};

// A whole reply: every line with its CR LF, and the number its last line
// begins with (0 when none).
struct SmtpReply {
    int code = 0;
    std::string text;
};

// What the dialogue needs to reach the point where the message can be sent.
struct SmtpDialogue {
    std::string host;
    int port = 25;
    std::string helo_name;      // empty: the local host name, else its address, else "Unknown"
    std::string auth_user;      // the AUTH identity (PLAIN authcid, LOGIN user name)
    std::string auth_password;  // its password; used only with authenticate
    std::string from;           // MAIL FROM
    std::vector<std::string> recipients;  // To, then Cc, then Bcc entries; empty ones are skipped
    bool trace = false;
    bool socket_trace = false;
    bool ros_fix = false;
    Security security = Security::None;
    TlsOptions tls;
    bool authenticate = false;  // AUTH with auth_user and auth_password; a server without PLAIN or LOGIN fails the dialogue
    bool eight_bit = false;     // the message would go as 8bit: MAIL FROM says BODY=8BITMIME where EHLO offered 8BITMIME
};

// A recipient the server did not take, and the reply it gave (its lines with CR LF).
struct RefusedRecipient {
    std::string address;
    std::string reply;
};

// Which part of the dialogue failed, beside its result code.
enum class SmtpFailure {
    None,
    Unreachable,      // no connection, no greeting, or a "421" greeting
    Tls,              // no secure connection: tlserror() says why
    AuthUnavailable,  // authentication asked for, but the server offers neither PLAIN nor LOGIN
    AuthRefused,      // the server refused the credentials: last_reply() has its reply
    Refused,          // EHLO, HELO or MAIL FROM refused, or a RCPT TO unanswered: last_reply() has the reply
    RecipientsRefused,  // RCPT TO refused for some recipients: refused_recipients() names them
};

class SMTPClass : public Socket {
public:
    SMTPClass();
    ~SMTPClass() override;

    void settrace(bool on) { trace_ = on; }
    // With the trace flag on, writes a "DEBUG:" trace line.
    void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Connects and reads the greeting. The greeting with its line ends, or
    // nullopt without a connection or a greeting within the read time-out.
    std::optional<std::string> connect(int socket_timeout, bool ros_fix);

    // EHLO with the domain (cut to 59 characters; none: the local address in
    // brackets). The whole reply when it ends with a 250 line; nullopt when
    // its first line begins with "501", it ends with another code, or it does
    // not arrive whole.
    std::optional<std::string> ehlo(std::string_view domain);
    // HELO as ehlo; true when the reply's code is 250.
    bool helo(std::string_view domain);

    // The SIZE number announced in an EHLO reply; 0 if none.
    static long get_size_from_ehlo_capa(std::string_view reply);

    // MAIL FROM with the address in angle brackets, and " BODY=8BITMIME"
    // when eight_bit(). 250 on success, else the reply's code; 0 when not
    // greeted, without a reply, or for an address that holds a double quote but no "<".
    int mail_from(std::string_view address);
    // RCPT TO for one address: a field holding one mailbox goes to its bare
    // address, anything else as the old reading takes it (from the first "<").
    // The reply's code (250 or 251 when taken); 0 when not greeted or without a reply.
    int rcpt_to(std::string_view address);

    // Sends DATA unless it has been sent, then the header block (when not
    // empty) and the text, both dot-stuffed. False for an empty text, when
    // not greeted, or when the server refused DATA (nothing more is sent;
    // data_refusal() gives its code). With close, the data are ended here.
    bool data(std::string_view text, bool close, std::string_view header_block = {});
    // Sends DATA when it has not been sent: true when the server answered 354.
    bool begin_data();
    // One more piece of the DATA stream: dot-stuffed, counted, copied to the
    // transcript. False when the connection failed.
    bool send_data(std::string_view text);
    // The code with which the server refused DATA (0 when none came), or
    // nullopt when it did not refuse.
    std::optional<int> data_refusal() const { return data_refusal_; }

    // Ends the data ("\r\n.\r\n"). The code of the server's reply, or 554 when
    // none came.
    int close_data_conversation();
    // Sends QUIT (the reply is not read) and resets the message state.
    void quit();

    // Everything sent after DATA is also written, as given (not stuffed), to
    // the file at path. False for an empty path or a file that cannot be made.
    bool open_transcript(const std::string& path);
    // Closes the transcript and resets the dot-stuffing.
    void reset_message_state();

    bool greeted() const { return greeted_; }
    bool in_data() const { return in_data_; }
    // Whether the dialogue declared an 8bit body (RFC 6152): asked for, and
    // offered by the server's EHLO reply. Without it the body must be 7bit.
    bool eight_bit() const { return eight_bit_; }
    // The text of the last reply read (empty before any).
    const std::string& last_reply() const { return last_reply_; }
    // What made the last start_dialogue fail (None when it did not).
    SmtpFailure failure() const { return failure_; }
    // The recipients that the last start_dialogue found refused, in order.
    const std::vector<RefusedRecipient>& refused_recipients() const { return refused_; }

    // The dialogue up to the last RCPT TO: connection (with the handshake
    // first for Security::Tls), EHLO when securing or authenticating and HELO
    // otherwise, STARTTLS, the handshake and EHLO again for
    // Security::StartTls, AUTH when asked, MAIL FROM, RCPT TO. nullopt when
    // the message can be sent now; otherwise the result of the dialogue,
    // after QUIT (where the protocol still allows it) and closing the
    // connection: 421 for no connection, a "421" greeting, a refused EHLO or
    // HELO or no secure connection; 0 for failed or unavailable
    // authentication (a refusal's reply goes to last_reply); the code of a
    // refused MAIL FROM, or 0 for a RCPT TO without a reply. Every recipient
    // is tried: when the server refuses any, the transaction is reset (RSET),
    // nothing is sent, and the result is the first refusal's code, with
    // refused_recipients() naming each. failure() tells which.
    std::optional<int> start_dialogue(const SmtpDialogue& dialogue);

private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    // Sends one command line (word, then argument when not empty). False when
    // it could not be built or sent. A secret argument never reaches a trace.
    bool command(std::string_view word, std::string_view argument = {}, bool secret = false);
    // Reads one whole reply within the socket's read time-out.
    std::optional<SmtpReply> read_reply();
    // The domain argument of EHLO and HELO.
    std::string helo_domain(std::string_view domain);
    // One AUTH exchange; true when the server answered 235.
    bool auth_login(const SmtpDialogue& dialogue);
    bool auth_plain(const SmtpDialogue& dialogue);
    // The greeting after the connection is made (and secured).
    std::optional<std::string> read_greeting();
    // The STARTTLS upgrade after an EHLO reply that offers it; false with
    // tlserror() set and the connection closed.
    bool upgrade(const std::string& capabilities, const TlsOptions& options);
    // Ends a failed dialogue: failure_ set, QUIT and close.
    std::optional<int> fail(SmtpFailure failure, int code);
    void send_raw(std::string_view text);
    void write_transcript(std::string_view text);
    // QUIT and close: how every failed dialogue ends.
    void abandon();

    bool trace_ = false;
    bool greeted_ = false;
    bool in_data_ = false;
    bool eight_bit_ = false;
    std::optional<int> data_refusal_;
    std::string last_reply_;
    SmtpFailure failure_ = SmtpFailure::None;
    std::vector<RefusedRecipient> refused_;
    DotStuffer stuffer_;
    std::unique_ptr<std::FILE, FileCloser> transcript_;
};

}  // namespace veskal
