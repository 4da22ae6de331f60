/*
 * Builds one outgoing message and sends it over a single SMTP dialogue. SendMessage reads and
 * de-duplicates the recipients, opens the dialogue with the envelope, and then, unless the body is
 * raw, fills a HeaderStore with the From, To, Cc, Subject and extra lines. Next come send_body
 * (DATA, the header block with header_stamp's lines, and the text part), send_attachments (Base64
 * parts) and send_closing_boundary, in that order, before the DATA conversation is closed.
 * HeaderStore keeps its lines in one vector, with optional indices marking the lines that a later
 * set replaces in place. An attachment's type comes from its extension table, or else from the
 * file's first bytes.
 */
#include "mail/message.h"


#include <algorithm>
#include <cstdlib>
#include <random>

#include "common/product.h"
#include "common/files.h"
#include "common/address.h"
#include "common/base64.h"
#include "common/date.h"
#include "common/random.h"
#include "common/text.h"
#include "common/utf8.h"
#include "mail/encode.h"

namespace veskal {

// The build stops if kProductVersion does not end with kMailerVersion, so the X-Mailer line and
// the trailer cannot name a different version from the product.
static_assert(std::string_view(kProductVersion).ends_with(kMailerVersion),
              "the X-Mailer line and the trailer name the product's own version");

namespace {

// With "From: " (6 characters) in front, an ASCII From line cut to 72 characters runs to at most
// 78.
constexpr std::size_t kFromCut = 72;
// set_subject adds each word's length plus one for its space, and folds once the running count
// reaches this value.
constexpr int kSubjectFoldAt = 74;
// Address lines go on after a fold with this indent.
constexpr std::string_view kAddressIndent = "   ";

bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// Keeps the last two decimal digits of a non-negative n: 5 gives "05" and 123 gives "23".
// rfc5322_date passes only absolute offsets.
std::string two_digits(long n) {
    return std::string{static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10)};
}

// The Content-Type rows by extension, tried in order. A row with_ext puts
// the extension, as written, after its head.
struct TypeRow {
    // Space-separated extensions, matched without regard to case.
    std::string_view extensions;
    // The line's opening text. Rows without with_ext already end in `name="`.
    std::string_view head;
    // When set, the extension as written, then `; name="`, follows head. For example, "PNG" gives
    // "image/PNG".
    bool with_ext;
};

// The rows are tried top to bottom, and the first row that lists the extension decides the type.
constexpr TypeRow kTypeRows[] = {
    {"asc bas bat cpp c ch cmd csv h ini log lst php pl py prn ps1 sql txt",
     "Content-Type: text/plain; charset=\"us-ascii\"; name=\"", false},
    {"htm html", "Content-Type: text/html; charset=\"us-ascii\"; name=\"", false},
    {"7z 7za arc arj bz cab gz lzh rar sit sitx tgz tar zoo z zip", "Content-Type: application/x-zip-compressed; name=\"",
     false},
    {"com dll exe pif lnk", "Content-Type: application/x-msdownload; name=\"", false},
    {"bmp cdr clp dxf dwg emf gif ico jpg jpeg png pcx psp rle tif tiff wmf", "Content-Type: image/", true},
    {"mp2 mpg mpeg mpe", "Content-Type: video/mpeg; name=\"", false},
    {"mp3", "Content-Type: audio/mpeg; name=\"", false},
    {"mov qt", "Content-Type: video/quicktime; name=\"", false},
    {"rm wav", "Content-Type: audio/x-", true},
    {"avi ogv mp4", "Content-Type: video/", true},
    {"doc docx eml pdf mdb msg ods odt odf ppt pptx wks wps xls xlsx", "Content-Type: application/", true},
    {"rtf", "Content-Type: text/rtf; name=\"", false},
};

// Splits the list again on every call. The comparison ignores case, so "JPG" matches "jpg".
bool listed(std::string_view extensions, std::string_view extension) {
    for (const std::string& word : splitstr(extensions, " "))
        if (iequals(word, extension)) return true;
    return false;
}

// One mailbox appended to an address line behind sep: as format_address
// writes it (a name with specials quoted), or with a name beyond ASCII as
// encoded words before the address, which is left as it is.
void append_mailbox(std::string& line, const MailAddress& address, std::string_view sep) {
    // An ASCII name goes as format_address writes the mailbox, folded like the rest of the line.
    if (is_ascii(address.name)) {
        append_folded(line, format_address(address), sep, kAddressIndent);
        return;
    }
    append_encoded_words(line, address.name, sep, kAddressIndent);
    // The address follows the encoded words after a space, outside them, so the mailbox itself is
    // never encoded.
    append_folded(line, "<" + address.mailbox + ">", " ", kAddressIndent);
}

// The part header of a text body and the body as it goes. All ASCII in lines
// that every relay carries goes as it is; anything else is UTF-8, sent as
// 8bit when MAIL FROM declared BODY=8BITMIME and every line fits, else as
// quoted-printable.
std::string text_part(std::string_view subtype, std::string_view body, bool eight_bit) {
    std::string text = "Content-type: text/" + std::string(subtype);
    // Text that is all ASCII with lines that fit goes with no charset and no transfer encoding,
    // and its line ends are left as they are.
    if (is_ascii(body) && fits_8bit(body)) return text.append("\r\n\r\n").append(body);
    text += "; charset=utf-8\r\n";
    // The 8bit path also turns the body's line ends into CR LF.
    if (eight_bit && fits_8bit(body)) return text + "Content-Transfer-Encoding: 8bit\r\n\r\n" + crlf_line_ends(body);
    return text + "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + encode_quoted_printable(body);
}

}  // namespace

// ---- header store ----------------------------------------------------------------------------

bool HeaderStore::set_line(std::optional<std::size_t>& line, std::string text) {
    // A line already marked keeps its place in lines_ and only changes text, so the capacity is
    // not checked here.
    if (line) {
        lines_[*line] = std::move(text);
        return true;
    }
    // Once kCapacity (100) lines are held, a new line is refused and the index stays empty.
    if (lines_.size() >= kCapacity) return false;
    lines_.push_back(std::move(text));
    // Marks the new line so that the next call for the same field replaces it or appends to it.
    line = lines_.size() - 1;
    return true;
}

bool HeaderStore::add_addresses(std::optional<std::size_t>& line, std::string_view head,
                                std::string_view addresses) {
    // CR, LF and NUL are gone before anything is appended. Input that is empty after that adds
    // nothing.
    std::string input = one_line(addresses);
    if (input.empty()) return false;
    // A list of mailboxes is written back as the parser reads it, so a comma
    // or semicolon inside a quoted display name is not a separator, and a name
    // beyond ASCII is encoded without touching its address.
    if (std::optional<std::vector<MailAddress>> list = mailbox_list(input)) return add_mailboxes(line, head, *list);
    // Records whether this call opened the line. Only then does the first piece go right after the
    // head, with no comma.
    bool fresh = !line;
    if (fresh && !set_line(line, std::string(head))) return false;
    std::string& text = lines_[*line];
    bool added = false;
    // Gives "" for the first piece of a line opened here and ", " for every later piece. A second
    // add_to call therefore continues the line after ", ".
    auto sep = [&] { return std::string_view(fresh && !added ? "" : ", "); };
    // Anything else goes piece by piece, as typed.
    for (std::string piece : splitstr(replacechr(replacechr(input, ';', ','), '\t', ' '), ",")) {
        trimset(piece, " ");
        // Empty pieces, such as those from ",," or a trailing comma, are skipped without a
        // separator.
        if (piece.empty()) continue;
        if (is_ascii(piece))
            append_folded(text, piece, sep(), kAddressIndent);
        else
            append_encoded_words(text, piece, sep(), kAddressIndent);
        added = true;
    }
    // False when every piece was empty, even though a line opened here then holds only its head.
    return added;
}

bool HeaderStore::add_mailboxes(std::optional<std::size_t>& line, std::string_view head,
                                const std::vector<MailAddress>& list) {
    if (list.empty()) return false;
    if (!line && !set_line(line, std::string(head))) return false;
    std::string& text = lines_[*line];
    // While the line still equals its head, the mailbox is added with no separator. After that
    // each one follows ", ", giving "To: a@x, b@y".
    for (const MailAddress& address : list) append_mailbox(text, address, text == head ? "" : ", ");
    return true;
}

bool HeaderStore::set_from(std::string_view value) {
    std::string text = one_line(value);
    if (text.empty()) return false;
    // ASCII text is cut and replaces any earlier From line.
    if (is_ascii(text)) return set_line(from_, "From: " + cut(text, kFromCut));
    // Encoded words cannot be cut; the text is a form field of bounded length.
    std::string line = "From:";
    // One readable mailbox keeps its address outside the encoded name. Anything else is encoded
    // whole.
    if (std::optional<MailAddress> one = single_address(text))
        append_mailbox(line, *one, " ");
    else
        append_encoded_words(line, text, " ", kAddressIndent);
    return set_line(from_, std::move(line));
}

bool HeaderStore::set_subject(std::string_view text, bool fold) {
    std::string value = one_line(text);
    // Text beyond ASCII is always left to append_header_text, whatever fold says.
    if (!is_ascii(value)) {
        std::string line = "Subject:";
        append_header_text(line, value);
        return set_line(subject_, std::move(line));
    }
    std::string line = "Subject: ";
    if (!fold) {
        line += value;
    } else {
        // Worked example with 9-character words: the count runs 10, 20, … 70, and the eighth word
        // takes it to 80. CR LF and a space go in before that word, and the count restarts at 0
        // without that word's length.
        int count = 0;
        for (const std::string& word : splitstr(value, " ")) {
            count += static_cast<int>(word.size()) + 1;
            if (count >= kSubjectFoldAt) {
                line += "\r\n ";
                count = 0;
            }
            line += word + " ";
        }
    }
    return set_line(subject_, std::move(line));
}

bool HeaderStore::add_header(std::string_view line) {
    std::string text = one_line(line);
    if (text.empty()) return false;
    // Returns the text after the name's colon, trimmed of spaces and tabs.
    auto value = [&text](std::size_t name_length) {
        std::string rest = text.substr(name_length);
        return trimset(rest, " \t");
    };
    // The name match ignores case, so "TO: a@x" is handled by add_to like any To value.
    if (istarts_with(text, "to:")) return add_to(value(3));
    if (istarts_with(text, "from:")) return set_from(value(5));
    // A Subject given as a header line is never folded.
    if (istarts_with(text, "subject:")) return set_subject(value(8), false);
    if (istarts_with(text, "date:") || istarts_with(text, "bcc:")) return false;
    // Other lines are kept as given, in order, up to the same capacity.
    if (lines_.size() >= kCapacity) return false;
    lines_.push_back(std::move(text));
    return true;
}

std::string HeaderStore::block(std::string_view stamp) const {
    std::string text;
    // From, then Cc, then Subject always open the block, with placeholder From and Subject lines
    // when none were set.
    text += from_ ? lines_[*from_] : "From: Unspecified sender";
    text += "\r\n";
    if (cc_) text += lines_[*cc_] + "\r\n";
    text += subject_ ? lines_[*subject_] : "Subject: * Subject not specified *";
    text += "\r\n";
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        // Comparing with an empty optional is false, so unmarked lines pass. The To line and the
        // extra lines follow in the order they were added, and empty lines are skipped.
        if (i == from_ || i == cc_ || i == subject_ || lines_[i].empty()) continue;
        text += lines_[i] + "\r\n";
    }
    text += stamp;
    // The stamp's lines each end in CR LF, so this final CR LF is the empty line that ends the
    // header block.
    text += "\r\n";
    return text;
}

// ---- header stamp ----------------------------------------------------------------------------

std::string rfc5322_date(std::time_t at) {
    std::tm local{};
    // If localtime_r fails, the date is empty and the Date line carries no value.
    if (!localtime_r(&at, &local)) return {};
    // tm_gmtoff is the offset in force at that moment, daylight saving included.
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    offset = std::labs(offset);
    // Worked example: an offset of -19800 seconds gives '-', then 19800/3600 = 5 as "05" and
    // 1800/60 = 30 as "30", so "-0530".
    return date_format("D, d M Y H:i:s", local) + " " + sign + two_digits(offset / 3600) +
           two_digits(offset % 3600 / 60);
}

std::string make_message_id(std::string_view host) {
    unsigned char bytes[16];
    // When random_bytes fails, each byte comes from std::random_device, which keeps only its low 8
    // bits.
    if (!random_bytes(bytes, sizeof bytes)) {
        std::random_device device;
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
    }
    std::string id = "<";
    for (unsigned char b : bytes) id += bytehex(b);
    // The hex digits are lowercased, whatever case bytehex gives them.
    for (char& c : id) c = lowchr(c);
    // The host loses CR, LF and NUL, so it cannot break the header line.
    std::string name = one_line(host);
    id += "@" + (name.empty() ? std::string("localhost") : name) + ">";
    return id;
}

std::string header_stamp(SMTPClass& smtp, std::time_t at) {
    std::string text = "Date: " + rfc5322_date(at) + "\r\n";
    // With no local host name, the ID ends in "@localhost". With no local IP, the brackets stay
    // empty.
    text += "Message-ID: " + make_message_id(smtp.localhostname().value_or("")) + "\r\n";
    text += "X-Originating-IP: [" + smtp.localip().value_or("") + "]\r\n";
    text += "X-SMTP-Server: " + (smtp.gethost().empty() ? std::string("[not set]") : smtp.gethost()) + "\r\n";
    text += std::string("X-Mailer: ") + kProductName + "/" + std::string(kMailerVersion) + " " + kWebsiteLink + "\r\n";
    return text;
}

// ---- body and attachments ------------------------------------------------------------------

std::string make_boundary() {
    // Built from the present time, so a boundary depends only on the second in which it is made.
    return "+=+" + EncodeString64(date_string("YMdHis", date_now()), 72, true) + "+=+";
}

std::string attachment_content_type(std::string_view extension, std::string_view head) {
    // An empty extension skips the table and goes straight to sniffing.
    if (!extension.empty()) {
        for (const TypeRow& row : kTypeRows) {
            if (!listed(row.extensions, extension)) continue;
            std::string text(row.head);
            // For example, "pdf" matches the row marked with_ext and gives `Content-Type:
            // application/pdf; name="`.
            if (row.with_ext) text.append(extension).append("; name=\"");
            return text;
        }
    }
    if (auto type = sniffed_type(head)) return "Content-Type: " + std::string(*type) + "; name=\"";
    return "Content-Type: unknown/octet-stream; name=\"";
}

std::optional<std::string_view> sniffed_type(std::string_view head) {
    struct Magic {
        std::size_t at;
        std::string_view bytes;
        std::string_view type;
    };
    // Checked in order, and the first signature that matches at its offset gives the type.
    static constexpr Magic kMagic[] = {
        {0, "\x89PNG\r\n\x1a\n", "image/png"},
        {0, "\xFF\xD8\xFF", "image/jpeg"},
        {0, "GIF87a", "image/gif"},
        {0, "GIF89a", "image/gif"},
        {0, "%PDF-", "application/pdf"},
        {0, "PK\x03\x04", "application/zip"},
        {0, "PK\x05\x06", "application/zip"},  // an empty archive
        {0, "\x1F\x8B", "application/gzip"},
        {0, "BZh", "application/x-bzip2"},
        {0, "7z\xBC\xAF\x27\x1C", "application/x-7z-compressed"},
        {0, "Rar!\x1A\x07", "application/vnd.rar"},
        {0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", "application/msword"},
        {0, "{\\rtf", "text/rtf"},
        {0, "BM", "image/bmp"},
        {0, "II*\0", "image/tiff"},
        {0, "MM\0*", "image/tiff"},
        {8, "WEBP", "image/webp"},
        {8, "WAVE", "audio/wav"},
        {8, "AVI ", "video/x-msvideo"},
        {4, "ftyp", "video/mp4"},
        {0, "ID3", "audio/mpeg"},
        {0, "OggS", "audio/ogg"},
    };
    // A signature counts only when the head holds all of its bytes at its offset, so a short head
    // cannot match a longer signature.
    for (const Magic& m : kMagic)
        if (head.size() >= m.at + m.bytes.size() && head.substr(m.at, m.bytes.size()) == m.bytes) {
            // RIFF containers say what they hold at 8; "BM" needs a plausible header behind it.
            if (m.at == 8 && !head.starts_with("RIFF")) continue;
            // "BM" alone is common in text, so the head must hold at least 26 bytes.
            if (m.bytes == "BM" && head.size() < 26) continue;
            return m.type;
        }
    // Text: no control characters but line ends, tabs and form feeds, in UTF-8
    // (the head may end inside a character).
    if (head.empty()) return std::nullopt;
    for (char ch : head) {
        auto c = static_cast<unsigned char>(ch);
        // Any other C0 control byte or DEL means the head is not text.
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n' && c != '\f') || c == 0x7f) return std::nullopt;
    }
    if (is_ascii(head)) return "text/plain; charset=\"us-ascii\"";
    // Drops 0 to 3 trailing bytes in turn, so a character cut off at the kSniffBytes limit still
    // passes. For example, a head that ends with the first two bytes of a three-byte character
    // validates at cut 2.
    for (std::size_t cut = 0; cut < 4 && cut < head.size(); ++cut)
        if (valid_utf8(head.substr(0, head.size() - cut))) return "text/plain; charset=\"utf-8\"";
    return std::nullopt;
}

std::optional<std::string> attachment_part(const std::string& path, std::string_view boundary) {
    if (path.empty() || has_wildcard(path) || boundary.empty() || file_size(path) == 0) return std::nullopt;
    std::string name = path_name(path);
    // The extension follows the last dot: "a.tar.gz" gives "gz", ".profile" gives "profile", and a
    // name without a dot gives none.
    std::size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    // The delimiter opens with CR LF, so it starts a line even after text with no line end.
    std::string part = "\r\n--" + std::string(boundary) + "\r\n";
    std::string encoded = EncodeFile64(path, 72, true);
    // If the encoding is empty, only the delimiter line goes out.
    if (encoded.empty()) return part;
    part += "Content-Transfer-Encoding: base64\r\n";
    name = one_line(name);
    // The file is read a second time, up to kSniffBytes, only for sniffing in case the extension
    // is not in the table.
    const std::string type = attachment_content_type(extension, read_file(path, kSniffBytes));
    if (is_ascii(name)) {
        part += type + name + "\"\r\n\r\n";
    } else {
        // The name itself by RFC 2231, beside a stand-in for readers without it.
        // The RFC 2231 form comes first: some readers (Python's email package)
        // take the first filename parameter they meet.
        const std::string fallback = ascii_fallback_name(name);
        part += type + fallback + "\"\r\n";
        part += "Content-Disposition: attachment; filename*=" + rfc2231_value(name) + ";\r\n filename=\"" +
                fallback + "\"\r\n\r\n";
    }
    part += encoded + "\r\n";
    return part;
}

int send_body(SMTPClass& smtp, HeaderStore& headers, std::string_view boundary, std::string_view body,
              BodyType type, std::string_view name, std::string_view preamble, bool close) {
    if (body.empty()) return 0;
    // These lines have to be in the store before block() is called further down. Adding them later
    // would leave them out of the message.
    headers.add_header("Mime-Version: 1.0");
    headers.add_header("Content-type: multipart/mixed; boundary=\"" + std::string(boundary) + "\"");

    std::string text;
    // A preamble sits before the first delimiter, where MIME readers ignore it.
    if (!preamble.empty()) text.append(preamble).append("\r\n\r\n");
    text.append("\r\n--").append(boundary).append("\r\n");
    switch (type) {
        case BodyType::Html: text += text_part("html", body, smtp.eight_bit()); break;
        // A Data body is appended as given, under a base64 header. A name that is empty after
        // one_line gives no fallback here.
        case BodyType::Data:
            text += "Content-type: application/octet-stream; name=\"" +
                    (name.empty() ? std::string("noname.file") : one_line(name)) +
                    "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
            text += body;
            break;
        case BodyType::Plain: text += text_part("plain", body, smtp.eight_bit()); break;
    }
    // The header block is built only now, after Mime-Version and Content-type were added.
    smtp.data(text, close, headers.block(header_stamp(smtp, date_clock())));
    // 250 is returned without reading a reply. SendMessage takes its final code from
    // close_data_conversation.
    return 250;
}

void send_attachments(SMTPClass& smtp, std::string_view boundary, const std::vector<std::string>& paths) {
    // Nothing is sent unless there are paths, the server greeted, and begin_data succeeds.
    if (paths.empty() || !smtp.greeted() || !smtp.begin_data()) return;
    for (const std::string& path : paths) {
        auto part = attachment_part(path, boundary);
        // Files that attachment_part rejects add nothing to the stream.
        if (!part) continue;
        smtp.trace("Sending attachment DATA block (%s)\n", path_name(path).c_str());
        smtp.send_data(*part + "\r\n");
    }
}

void send_closing_boundary(SMTPClass& smtp, std::string_view boundary) {
    smtp.trace("Sending DATA block\n");
    smtp.send_data("\r\n--" + std::string(boundary) + "--");
}

// ---- one message ---------------------------------------------------------------------------

Recipients read_recipients(const std::vector<std::string>& to, const std::vector<std::string>& cc,
                           const std::vector<std::string>& bcc) {
    Recipients r;
    std::vector<std::string> seen;
    std::size_t count = 0;
    auto read = [&](const std::vector<std::string>& entries, std::vector<MailAddress>& into) {
        for (const std::string& entry : entries) {
            // One more than the limit is asked for, so an entry with too many addresses still
            // shows the extra one.
            AddressListReading list = read_address_list(entry, kMaxRecipients + 1);
            r.unreadable.insert(r.unreadable.end(), list.unreadable.begin(), list.unreadable.end());
            for (MailAddress& address : list.mailboxes) {
                // A mailbox already seen in any field is skipped before it is counted. For
                // example, "a@x" in both To and Cc stays in To only.
                std::string key = mailbox_key(address.mailbox);
                if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
                // The first distinct address past 100 sets too_many and ends that field. Cc and
                // Bcc still run, but each stops at its first new address.
                if (++count > kMaxRecipients) {
                    r.too_many = true;
                    return;
                }
                seen.push_back(std::move(key));
                into.push_back(std::move(address));
            }
        }
    };
    read(to, r.to);
    read(cc, r.cc);
    read(bcc, r.bcc);
    return r;
}

int SendMessage(const OutgoingMessage& m, std::string* last_reply, SendReport* report) {
    if (last_reply) last_reply->clear();
    if (report) *report = {};
    // The body is never empty on entry here.
    std::string body = m.body.empty() ? std::string("No message was specified") : m.body;
    BodyType type = m.body_type;
    if (!m.raw) {
        // The leading spaces and tabs go first, so the HTML check sees the first text. A body made
        // only of spaces ends up empty.
        ltrimset(body, " \t");
        // The check ignores case and overrides body_type, even Data.
        if (istarts_with(body, "<!DOCTYPE HTML") || istarts_with(body, "<HTML>")) type = BodyType::Html;
    }
    const Recipients recipients = read_recipients(m.to, m.cc, m.bcc);
    // Returns before connecting, so there is no last_reply or report to fill.
    if (m.server.empty() || m.from.empty() || !recipients.usable()) return 0;

    SMTPClass smtp;
    const std::string boundary = make_boundary();
    SmtpDialogue dialogue{m.server, m.port, m.helo_name, m.auth_user, m.auth_password, m.from, {},
                          m.trace, m.socket_trace, m.ros_fix, m.security, m.tls, m.authenticate};
    // The envelope gets every recipient in the order To, Cc, Bcc. The Bcc addresses go nowhere
    // else.
    for (const auto* list : {&recipients.to, &recipients.cc, &recipients.bcc})
        for (const MailAddress& address : *list) dialogue.recipients.push_back(address.mailbox);
    // Whether the text would go as 8bit where the server takes it: decided
    // before MAIL FROM, which has to say so. The trailer adds only short ASCII lines.
    dialogue.eight_bit = !m.raw && type != BodyType::Data && !is_ascii(body) && fits_8bit(body);
    // A non-empty result is the failure code, and the report and reply are filled before
    // returning.
    if (auto failed = smtp.start_dialogue(dialogue)) {
        if (last_reply) *last_reply = smtp.last_reply();
        if (report) *report = {smtp.failure(), smtp.tlserror(), smtp.refused_recipients()};
        return *failed;
    }

    if (m.raw) {
        // A raw body goes as the whole message, with no header block, boundary or stamp from here.
        smtp.data(body, false);
    } else {
        HeaderStore headers;
        // A From with '<' and no '"' goes through mail_path. Any other From goes as typed.
        bool bare = contains(m.from, '<') && !contains(m.from, '"');
        headers.set_from(bare ? mail_path(m.from) : m.from);
        headers.add_to(recipients.to);
        headers.add_cc(recipients.cc);
        if (!m.subject.empty())
            headers.set_subject(m.subject, true);
        else
            headers.set_subject("Message sent: " + date_longnow(), false);
        if (m.read_receipt)
            headers.add_header("Disposition-Notification-To: " +
                               (contains(m.from, '<') ? m.from : "<" + m.from + ">"));
        // Priority 3 and any other value add no X-Priority line.
        switch (m.priority) {
            case 1: headers.add_header("X-Priority: 1 (Highest)"); break;
            case 2: headers.add_header("X-Priority: 2 (High)"); break;
            case 4: headers.add_header("X-Priority: 4 (Low)"); break;
            case 5: headers.add_header("X-Priority: 5 (Lowest)"); break;
            default: break;
        }
        // Extra lines pass through add_header, so a From or Subject among them replaces the one
        // set above, a To adds to the To line, and Date and Bcc are dropped.
        for (const std::string& line : m.extra_headers) headers.add_header(line);

        if (m.trailer && type == BodyType::Plain) {
            std::string ip = smtp.localip().value_or("");
            body += "\r\n\r\n" + std::string(75, '-') + "\r\n";
            body += std::string("Sent by ") + kProductName + " v" + std::string(kMailerVersion) + "\r\n";
            body += std::string("Website: ") + kWebsiteLink + "\r\n";
            body += "Message was sent from: " + (ip.empty() ? std::string("127.0.0.1") : ip) +
                    " via server: " + m.server + "\r\n";
        }
        // Opened before send_body, so the transcript gets everything from DATA on.
        if (!m.transcript.empty()) smtp.open_transcript(m.transcript);
        // If the body became empty, send_body sends nothing, no attachments follow, and the code
        // below comes from the refusal path.
        if (send_body(smtp, headers, boundary, body, type, m.part_name, {}, false) >= 200 && !m.attachments.empty())
            send_attachments(smtp, boundary, m.attachments);
    }

    int code;
    // Only an open DATA stream takes the closing delimiter and the end of data.
    if (smtp.in_data()) {
        if (!m.raw) send_closing_boundary(smtp, boundary);
        code = smtp.close_data_conversation();
    } else {
        // DATA was refused (or never sent): nothing may follow as if it had been taken.
        code = smtp.data_refusal().value_or(0);
        // No DATA at all, or a refusal without a code, both give 554.
        if (code == 0) code = 554;
    }
    smtp.quit();
    smtp.close();
    // Read after quit and close, so it holds whatever reply SMTPClass kept last.
    if (last_reply) *last_reply = smtp.last_reply();
    return code;
}

}  // namespace veskal
