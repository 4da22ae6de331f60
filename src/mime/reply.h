// What a reply or forward takes from the message it answers: the subject
// with its prefix, the recipients, the text it quotes and, for a forward,
// the parts it passes on. Everything is read from the message itself (its
// header through a HeaderCache, its body as the view gets it), never from
// what another page left behind.
//
// Results are UTF-8 text without escaping; header text has lost its control
// characters (page_header_text), and quoted text every control character
// but tab.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"

namespace veskal {

class HeaderCache;

// The longest subject offered before its prefix, in bytes (cut between characters).
inline constexpr std::size_t kReplySubjectCut = 256;

// "Re: " and the subject, unless it already begins with "Re:" (any case),
// which it then keeps once, written "Re: ".
std::string reply_subject(std::string_view subject);
// "Fwd: " and the subject, unless it already begins with "Fwd:" or "Fw:"
// (any case): then the subject as it is.
std::string forward_subject(std::string_view subject);

// Every line of text with "> " in front; CR and the control characters but
// tab dropped, trailing empty lines left out. Lines end with LF.
std::string quote_lines(std::string_view text);

// The quote of a reply: "On <date>, <name> wrote:" (without a date "<name>
// wrote:") and the quoted lines.
std::string reply_quote(std::string_view date, std::string_view name, std::string_view text);

// The original's header lines that a forward quotes first, decoded; an
// empty one is left out.
struct OriginalHeaders {
    std::string from, date, subject, to;
};
// "--- Original Message ---", then "From:", "Date:", "Subject:" and "To:"
// lines, an empty line and the text, all quoted.
std::string forward_quote(const OriginalHeaders& headers, std::string_view text);

// Where a reply goes. to: the Reply-To mailboxes, else the From ones. With
// all, cc: the original's To and Cc mailboxes but the user's own addresses
// and those already in to. Each mailbox once (mailbox_key), at most max each.
struct ReplyRecipients {
    std::vector<MailAddress> to, cc;
};
struct OriginalAddresses {
    std::vector<MailAddress> reply_to, from, to, cc;
};
ReplyRecipients reply_recipients(const OriginalAddresses& original, const std::vector<std::string>& own, bool all,
                                 std::size_t max = 100);

// The mailboxes as one address field: format_address of each, ", " between.
std::string address_field(const std::vector<MailAddress>& list);

// The mailbox of a formatted address (or bare address) in the form two
// compare by (mailbox_key); "" when it holds none.
std::string address_key(std::string_view text);

// The message's first text part as UTF-8: the first text/plain leaf part,
// else the first text/html one as text without markup (html_text); a message
// that is not multipart by its own type. number is the leaf's number (0 for
// a message that is not multipart). nullopt when there is no text part.
// body is the text behind the message header, as the view renders it.
struct QuotedText {
    int number = 0;
    std::string text;
};
std::optional<QuotedText> first_text_part(HeaderCache& header, int msg, std::string_view body);

// The parts that a forward passes on: every leaf part but the quoted one
// (number quoted) that has a file name or is not text/plain or text/html,
// decoded from its transfer encoding. A part without a name is named
// "part<number>" with an extension from its subtype. sink returns false to
// stop.
using ForwardSink = std::function<bool(const std::string& name, const std::string& bytes)>;
void forwarded_parts(HeaderCache& header, int msg, std::string_view body, int quoted, const ForwardSink& sink);

}  // namespace veskal
