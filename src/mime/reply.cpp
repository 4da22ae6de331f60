/*
 * Builds what a reply or forward takes from an original message: prefixed subjects, quoted text,
 * recipient lists, the text part to quote and the parts a forward passes on. quote_lines does the
 * quoting for both reply_quote and forward_quote. first_text_part and forwarded_parts both walk
 * the body with mime_walk under the message's Content-Type, read through the HeaderCache. A
 * message that is not multipart arrives as one Single chunk and is judged by the message's own
 * header fields; leaf parts are judged by their own part header.
 */
#include "mime/reply.h"

#include <algorithm>
#include <set>

#include "common/base64.h"
#include "common/text.h"
#include "common/utf8.h"
#include "mime/header.h"
#include "mime/mime.h"
#include "mime/parameters.h"
#include "mime/part_text.h"
#include "mime/sanitize.h"

namespace veskal {

namespace {

// Subject text without the white space that would stand between a prefix
// and it, cut between two characters.
std::string subject_text(std::string_view subject) {
    // Trimming comes before the cut, so leading blanks do not use up the kReplySubjectCut bytes.
    subject = trimset_view(subject, " \t");
    return std::string(utf8_cut(subject, kReplySubjectCut));
}

bool is_text_type(std::string_view type) { return iequals(type, "text/plain") || iequals(type, "text/html"); }

// Undoes Base64 or quoted-printable; anything else is passed on as it is.
std::string decoded_bytes(std::string_view body, std::string_view encoding) {
    // Only the ends are trimmed of CR, LF, tab and space before decoding; line breaks inside the
    // Base64 text are left to DecodeString64.
    if (iequals(encoding, "base64")) return DecodeString64(trimset_view(body, "\r\n\t "));
    if (iequals(encoding, "quoted-printable")) return qp_decode(body);
    return std::string(body);
}

// A name for a part that has none: "part<n>" and its subtype when that is a
// plain word ("image/png" gives "part3.png"), a message as ".eml".
std::string part_name(int number, std::string_view type) {
    std::string name = "part" + std::to_string(number);
    if (iequals(type, "message/rfc822")) return name + ".eml";
    const std::size_t slash = type.find('/');
    std::string_view sub = slash == std::string_view::npos ? std::string_view{} : type.substr(slash + 1);
    // The subtype counts as a word only with 1 to 8 ASCII letters or digits: "application/pdf" for
    // part 3 gives "part3.pdf", while "image/svg+xml" or a type without a slash gives "part3.bin".
    const bool word = !sub.empty() && sub.size() <= 8 && std::all_of(sub.begin(), sub.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    std::string ext = word ? std::string(sub) : "bin";
    // The extension is lowered, so "IMAGE/JPEG" gives ".jpeg".
    for (char& c : ext) c = lowchr(c);
    return name + "." + ext;
}

// The text of a text part in UTF-8; HTML as its text.
std::string text_of(std::string_view body, std::string_view encoding, std::string_view charset, bool html) {
    std::string text = part_text_utf8(body, encoding, charset, html ? TextKind::Html : TextKind::Plain);
    return html ? html_text(text) : text;
}

}  // namespace

std::string reply_subject(std::string_view subject) {
    std::string text = subject_text(subject);
    // Only one leading "re:" is removed: "RE:  hello" gives "Re: hello", but "Re: re: x" keeps
    // "re: x" behind the new "Re: ".
    if (istarts_with(text, "re:")) text = subject_text(std::string_view(text).substr(3));
    return "Re: " + text;
}

std::string forward_subject(std::string_view subject) {
    std::string text = subject_text(subject);
    // An existing forward prefix is kept in its own case, so "FW: x" stays "FW: x".
    if (istarts_with(text, "fwd:") || istarts_with(text, "fw:")) return text;
    return "Fwd: " + text;
}

std::string quote_lines(std::string_view text) {
    std::string out;
    std::string line;
    std::size_t pending = 0;  // empty lines held back until text follows them; none lead
    std::size_t from = 0;
    // The bound is <= so that a last line without LF is still read; text ending in LF adds one
    // empty pass, which pending absorbs.
    while (from <= text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string_view::npos) end = text.size();
        line.clear();
        for (char c : text.substr(from, end - from)) {
            const unsigned char u = static_cast<unsigned char>(c);
            // This also drops CR, so CR LF lines quote like LF lines, and a line made only of
            // control characters counts as empty.
            if ((u < 0x20 && c != '\t') || u == 0x7F) continue;
            line += c;
        }
        // Empty lines before any text are skipped; later ones are held in pending and written only
        // when a non-empty line follows. So "\na\n\n\nb\n\n" gives "> a\n> \n> \n> b\n".
        if (line.empty()) {
            if (!out.empty()) ++pending;
        } else {
            for (; pending > 0; --pending) out += "> \n";
            out += "> " + line + "\n";
        }
        from = end + 1;
    }
    return out;
}

std::string reply_quote(std::string_view date, std::string_view name, std::string_view text) {
    std::string intro = date.empty() ? std::string(name) + " wrote:\n"
                                     : "On " + std::string(date) + ", " + std::string(name) + " wrote:\n";
    return intro + quote_lines(text);
}

std::string forward_quote(const OriginalHeaders& h, std::string_view text) {
    std::string lines;
    // The pairs refer to h's strings by reference, and their order fixes the order of the quoted
    // lines.
    for (const auto& [label, value] : {std::pair<std::string_view, const std::string&>{"From: ", h.from},
                                       {"Date: ", h.date}, {"Subject: ", h.subject}, {"To: ", h.to}})
        if (!value.empty()) lines += std::string(label) + value + "\n";
    std::string quote = "--- Original Message ---\n" + quote_lines(lines);
    const std::string body = quote_lines(text);
    // The separating "> " line is written only when the body quotes to something; an empty text
    // leaves only the header block.
    if (!body.empty()) quote += "> \n" + body;
    return quote;
}

std::string address_key(std::string_view text) {
    const std::optional<MailAddress> first = first_address(text);
    return first ? mailbox_key(first->mailbox) : std::string();
}

ReplyRecipients reply_recipients(const OriginalAddresses& original, const std::vector<std::string>& own, bool all,
                                 std::size_t max) {
    ReplyRecipients r;
    std::set<std::string> seen;
    auto add = [&](std::vector<MailAddress>& list, const MailAddress& a) {
        // seen is shared by both lists, so a mailbox already in to is not repeated in cc. Once a
        // list holds max entries, further addresses are skipped without being recorded.
        if (list.size() < max && seen.insert(mailbox_key(a.mailbox)).second) list.push_back(a);
    };
    // Reply-To replaces From only when it has at least one mailbox.
    for (const MailAddress& a : original.reply_to.empty() ? original.from : original.reply_to) add(r.to, a);
    if (!all) return r;
    // The user's own addresses enter seen only after to is built: they can stay in to, for example
    // when replying to one's own message, but never reach cc.
    for (const std::string& mine : own)
        if (!mine.empty()) seen.insert(mailbox_key(mine));
    for (const auto* list : {&original.to, &original.cc})
        for (const MailAddress& a : *list) add(r.cc, a);
    return r;
}

std::string address_field(const std::vector<MailAddress>& list) {
    std::string field;
    for (const MailAddress& a : list) {
        if (!field.empty()) field += ", ";
        field += format_address(a);
    }
    return field;
}

std::optional<QuotedText> first_text_part(HeaderCache& header, int msg, std::string_view body) {
    const std::string content_type = hdr_unfolded(header, "Content-Type:", msg).value_or("");
    std::optional<QuotedText> plain, html;
    // The callback returns true to go on with the walk; a false result ends it.
    mime_walk(body, content_type, [&](const MimeChunk& c) {
        if (c.kind == MimeChunk::Kind::Single) {
            const std::string type = hdr_contenttype(header, msg).value_or("");
            const bool is_html = iequals(type, "text/html");
            // No type is plain text, as the view reads it.
            if (!type.empty() && !is_text_type(type)) return false;
            plain = QuotedText{0, text_of(c.text, hdr_encoding(header, msg).value_or(""),
                                          content_charset(header.load(msg, false)), is_html)};
            return false;
        }
        if (c.kind != MimeChunk::Kind::Leaf) return true;
        const std::string type = part_type(c.text);
        const bool is_html = iequals(type, "text/html");
        // Only the first text/html leaf is kept; later ones are passed over.
        if (!is_text_type(type) || (is_html && html)) return true;
        // A named text part is an attachment, not the message's text.
        if (!part_filename(c.text).empty()) return true;
        QuotedText q{c.number, text_of(part_body(c.text), part_field(c.text, "Content-transfer-encoding:").value_or(""),
                                       content_charset(c.text), is_html)};
        (is_html ? html : plain) = std::move(q);
        // The walk goes on until a plain part is found, so a text/plain that comes after a
        // text/html, as in a multipart/alternative, is still taken.
        return !plain;
    });
    return plain ? plain : html;
}

void forwarded_parts(HeaderCache& header, int msg, std::string_view body, int quoted, const ForwardSink& sink) {
    const std::string content_type = hdr_unfolded(header, "Content-Type:", msg).value_or("");
    mime_walk(body, content_type, [&](const MimeChunk& c) {
        if (c.kind == MimeChunk::Kind::Single) {
            // A message that is one attachment, not text.
            const std::string_view head = header.load(msg, false);
            const std::string type = hdr_contenttype(header, msg).value_or("");
            // A Single body with no type, or an unnamed text body, is the quoted text itself, so
            // nothing is passed on.
            if (type.empty() || (is_text_type(type) && part_filename(head).empty())) return false;
            std::string name = part_filename(head);
            if (name.empty()) name = part_name(1, type);
            sink(name, decoded_bytes(c.text, hdr_encoding(header, msg).value_or("")));
            return false;
        }
        if (c.kind != MimeChunk::Kind::Leaf || c.number == quoted) return true;
        const std::string type = part_type(c.text);
        std::string name = part_filename(c.text);
        // Unnamed text parts are skipped, matching first_text_part; named ones are passed on as
        // attachments.
        if (name.empty() && is_text_type(type)) return true;
        if (name.empty()) name = part_name(c.number, type);
        // The sink's result becomes the callback's, so a false from the sink ends the walk.
        return sink(name, decoded_bytes(part_body(c.text), part_field(c.text, "Content-transfer-encoding:").value_or("")));
    });
}

}  // namespace veskal
