// Outgoing messages: RFC 5322 header lines and a MIME (RFC 2045, RFC 2046)
// multipart/mixed body with one text part and optional Base64 attachments,
// sent over one SMTP dialogue.
//
// Text is UTF-8. What is all ASCII goes as it always has; a subject or
// display name beyond ASCII goes as RFC 2047 encoded words, a file name by
// RFC 2231, and a text body as UTF-8 in quoted-printable, or as 8bit where the
// server offers 8BITMIME (see mail/encode.h).
//
// Every value that goes into a header line loses its CR, LF and NUL bytes
// first, so a posted field can never add a header line of its own; the only
// line breaks inside header lines are the folds made here.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "mail/smtp.h"

namespace veskal {

inline constexpr std::string_view kMailerVersion = "0.32";

// The header lines of one message, in the order added, with the From, To,
// Cc, Bcc and Subject lines marked.
class HeaderStore {
public:
    static constexpr std::size_t kCapacity = 100;

    // Adds one or more addresses (separated by "," or ";") to the To or Cc
    // line, folding before an address that would take the line to 79
    // characters. A list that the address parser reads as mailboxes only is
    // written back as it reads it (names with specials quoted, names beyond
    // ASCII encoded); anything else goes piece by piece as typed. True when at
    // least one address was added. There is no Bcc line: blind copies go in
    // the envelope only.
    bool add_to(std::string_view addresses) { return add_addresses(to_, "To: ", addresses); }
    bool add_cc(std::string_view addresses) { return add_addresses(cc_, "Cc: ", addresses); }
    bool add_to(const std::vector<MailAddress>& list) { return add_mailboxes(to_, "To: ", list); }
    bool add_cc(const std::vector<MailAddress>& list) { return add_mailboxes(cc_, "Cc: ", list); }
    // "From: " + the value cut to 72 characters, replacing an earlier From
    // line; a value beyond ASCII is not cut but encoded like an address.
    bool set_from(std::string_view value);
    // "Subject: " + text, replacing an earlier Subject line. With fold every
    // word is followed by a space and a line that has grown to 74 characters
    // goes on after CR LF and a space. Text beyond ASCII is encoded and folded
    // by append_header_text, with or without fold.
    bool set_subject(std::string_view text, bool fold);
    // Adds a complete header line. "To:", "From:" and "Subject:" lines go to
    // their own lines (their values, without the name); "Date:" is refused,
    // the Date line being always the program's own, and so is "Bcc:".
    bool add_header(std::string_view line);

    // The header block that opens the message, ending with the empty line.
    // stamp holds the lines the store does not: Date, Message-ID and the
    // X- lines.
    std::string block(std::string_view stamp) const;

    const std::vector<std::string>& lines() const { return lines_; }

private:
    bool add_addresses(std::optional<std::size_t>& line, std::string_view head, std::string_view addresses);
    bool add_mailboxes(std::optional<std::size_t>& line, std::string_view head, const std::vector<MailAddress>& list);
    bool set_line(std::optional<std::size_t>& line, std::string text);

    std::vector<std::string> lines_;
    std::optional<std::size_t> from_, to_, cc_, subject_;
};

// The date as a Date header gives it (RFC 5322): the local time at `at` with
// the offset from UTC in force then, "Fri, 05 Jan 2024 14:03:09 +0100".
std::string rfc5322_date(std::time_t at);

// "<" + 32 random hexadecimal digits + "@" + host + ">" ("localhost" for an
// empty host).
std::string make_message_id(std::string_view host);

// The lines that every header block ends with, for the message sent over
// smtp at `at`: Date, Message-ID, X-Originating-IP, X-SMTP-Server and X-Mailer.
std::string header_stamp(SMTPClass& smtp, std::time_t at);

// "+=+" + the Base64 text of the present time ("YMdHis") + "+=+": 26 characters.
std::string make_boundary();

// The Content-Type line text before the name for a file name's extension
// (as written in the name; empty for none), ending in `name="`. An extension
// outside the table takes the type that the file's first bytes, head, show
// (sniffed_type); failing that, unknown/octet-stream.
std::string attachment_content_type(std::string_view extension, std::string_view head = {});

// Bytes of a file that sniffed_type looks at.
inline constexpr std::size_t kSniffBytes = 512;
// The type the first bytes of a file show by their signature (PNG, JPEG, GIF,
// PDF, ZIP, gzip, ...), or plain text with its charset when they hold no
// control characters and are ASCII or UTF-8; nullopt otherwise.
std::optional<std::string_view> sniffed_type(std::string_view head);

// One attachment part: delimiter, headers and the file's Base64 lines. A
// name beyond ASCII goes as filename*= (RFC 2231) in a Content-Disposition
// line, with an ASCII stand-in in name= and filename=.
// nullopt for an empty path or boundary, a path with "*" or "?", or a file
// that is missing or empty; only the delimiter line when the file cannot be read.
std::optional<std::string> attachment_part(const std::string& path, std::string_view boundary);

enum class BodyType { Plain = 0, Html = 1, Data = 2 };

// Sends DATA, the header block and the body as the first part of the
// multipart body under boundary. A text body that is all ASCII, in lines of
// at most 998 octets, goes as it is; any other is UTF-8, as 8bit when the
// dialogue declared BODY=8BITMIME and every line fits, else quoted-printable.
// 250, or 0 for an empty body.
int send_body(SMTPClass& smtp, HeaderStore& headers, std::string_view boundary, std::string_view body,
              BodyType type, std::string_view name, std::string_view preamble, bool close);

// Sends the attachment parts under boundary into the DATA stream, sending
// DATA first when it has not been sent.
void send_attachments(SMTPClass& smtp, std::string_view boundary, const std::vector<std::string>& paths);

// Ends the multipart body: its closing delimiter.
void send_closing_boundary(SMTPClass& smtp, std::string_view boundary);

// Everything one message needs. Empty texts count as missing.
struct OutgoingMessage {
    std::string helo_name;
    std::string server;  // required
    std::string from;    // required: the sender as typed
    // Each entry an address list (see read_recipients); To or Cc needs an address.
    std::vector<std::string> to, cc, bcc;
    std::string subject;                   // empty: "Message sent: " and the date
    std::string body;                      // empty: "No message was specified"
    BodyType body_type = BodyType::Plain;
    std::string part_name;       // name of a BodyType::Data part
    std::vector<std::string> extra_headers;
    bool read_receipt = false;
    int priority = 0;            // 1, 2, 4 or 5 add an X-Priority line
    std::vector<std::string> attachments;
    int port = 25;
    std::string auth_user, auth_password;
    bool authenticate = false;   // AUTH with auth_user and auth_password
    Security security = Security::None;
    TlsOptions tls;
    bool trailer = true;         // the sender trailer after a plain-text body
    std::string transcript;      // file that gets a copy of everything after DATA
    bool raw = false;            // the body is the whole message
    bool trace = false;
    bool socket_trace = false;
    bool ros_fix = false;
};

// At most this many recipients go with one message: the number RFC 5321
// (section 4.5.3.1.8) has every server accept.
inline constexpr std::size_t kMaxRecipients = 100;

// The recipients of a message: every entry of To, Cc and Bcc read as an
// address list (comma- or semicolon-separated, groups opened), each address
// once across the three fields (compared by mailbox_key), the first field
// that names it keeping it.
struct Recipients {
    std::vector<MailAddress> to, cc, bcc;
    std::vector<std::string> unreadable;  // the entries that are not mailboxes, as typed
    bool too_many = false;                // more than kMaxRecipients addresses
    // Whether a message can go to them: every entry read, not too many, and
    // an address in To or Cc.
    bool usable() const { return unreadable.empty() && !too_many && (!to.empty() || !cc.empty()); }
};
Recipients read_recipients(const std::vector<std::string>& to, const std::vector<std::string>& cc,
                           const std::vector<std::string>& bcc);

// Sends one message. The code that decides success (250 when the server took
// the message), the failure codes of SMTPClass::start_dialogue, 554 when the
// end of the data got no reply or the server refused DATA without a code,
// or 0 when the message was refused before connecting (no server, no
// sender, recipients that are not usable()). One RCPT TO goes for each
// recipient; Bcc addresses appear nowhere in the message. The server's last
// reply goes to last_reply. When report is given it gets what made the
// dialogue fail, with the TLS reason for SmtpFailure::Tls and the refused
// recipients for SmtpFailure::RecipientsRefused.
struct SendReport {
    SmtpFailure failure = SmtpFailure::None;
    TlsError tls;
    std::vector<RefusedRecipient> refused;
};
int SendMessage(const OutgoingMessage& message, std::string* last_reply = nullptr, SendReport* report = nullptr);

}  // namespace veskal
