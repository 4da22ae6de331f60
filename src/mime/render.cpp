#include "mime/render.h"

#include <algorithm>
#include <optional>

#include "common/files.h"
#include "common/html.h"
#include "common/output.h"
#include "common/text.h"
#include "common/utf8.h"
#include "mime/header.h"
#include "mime/mime.h"
#include "mime/parameters.h"
#include "mime/part_text.h"
#include "mime/sanitize.h"

namespace veskal {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Largest Base64 image shown inline as a data URI (characters).
constexpr std::size_t kMaxInlineImage = 2097152;
// How far behind the start of a web address its delimiter may stand.
constexpr std::size_t kMaxLinkLength = 255;

// The column counter of the text printers. After each step of the walk the
// column grows by one (a CR first takes one back); at max the line is broken
// hard; beyond max - 10 the next space or tab breaks it.
class Wrapper {
public:
    Wrapper(bool on, int max) : on_(on), max_(max) {}
    bool on() const { return on_; }
    bool flagged() const { return flag_; }
    void reset() { column_ = 0, flag_ = false; }
    void uncount() { --column_; }
    // Ends a step that took `width` columns; true when a hard break is due.
    bool step(int width = 1) {
        if (!on_) return false;
        column_ += width;
        bool hard = false;
        if (column_ >= max_) {
            column_ = 0;
            hard = true;
        }
        if (column_ > max_ - 10) flag_ = true;
        return hard;
    }

private:
    bool on_;
    int max_;
    int column_ = 0;
    bool flag_ = false;
};

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// Appends one byte of text from a message, escaped for the page.
void put_escaped(Output& o, char c) {
    switch (c) {
        case '&': o << "&amp;"; break;
        case '<': o << "&lt;"; break;
        case '>': o << "&gt;"; break;
        case '"': o << "&quot;"; break;
        default: o << c;
    }
}

// Writes the character at the start of text (UTF-8, as the printers get
// it) whole, so that a line is only ever broken between characters; a byte
// sequence that is not UTF-8 becomes U+FFFD. Returns the bytes it took.
std::size_t put_character(Output& o, std::string_view text) {
    const long n = utf8_sequence(text);
    if (n > 0) {
        o << text.substr(0, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
    }
    o << kReplacementChar;
    return static_cast<std::size_t>(-n);
}

// The length of the web address that starts text, or 0 when text does not
// start with one that a delimiter ends in time.
std::size_t link_length(std::string_view text) {
    if (text.size() < 11) return 0;
    if (!istarts_with(text, "http://") && !istarts_with(text, "https://") && !istarts_with(text, "ftp://"))
        return 0;
    const std::size_t end = text.substr(0, kMaxLinkLength).find_first_of("\"><\r\n\t ");
    return end == npos ? 0 : end;
}

// Text (UTF-8) escaped for the page and wrapped. With links, web addresses
// become links; soft_break is written after the space or tab that ends a
// wrapped line.
void write_text(Output& o, std::string_view text, bool wrap, int max_line_length, bool links,
                std::string_view soft_break) {
    text = trimset_view(text, "\r\n\t ");
    Wrapper w(wrap, max_line_length);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        int width = 1;
        if (c == '\r') {
            if (w.on()) w.uncount();
        } else if (const std::size_t n = links ? link_length(text.substr(i)) : 0; n > 0) {
            const std::string address = html_escape(text.substr(i, n));
            o << "<a href=\"" << address << "\">" << address << "</a>";
            i += n - 1;
            width = static_cast<int>(n);
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            i += put_character(o, text.substr(i)) - 1;
        } else {
            put_escaped(o, c);
            if (w.on() && c == '\n') {
                w.reset();
            } else if (w.on() && is_space_or_tab(c) && w.flagged()) {
                o << soft_break;
                w.reset();
            }
        }
        if (w.step(width)) o << "\n";
    }
}

bool known_image_extension(std::string_view name) {
    const std::string ext = path_ext(name);
    for (std::string_view known : {".gif", ".jpg", ".jpeg", ".png", ".bmp", ".ico"})
        if (iequals(ext, known)) return true;
    return false;
}

// The opening of an attachment link, up to the closing quote of its address.
// Quoted: the name between %22 marks, left out when there is none. Bare:
// "&name=" always, the name as it is.
enum class NameForm { Quoted, Bare };
void att_link(Output& o, const BodyView& v, const std::string& name, int number, NameForm form) {
    o << "<a href=\"" << v.script_url << "?action=att&msg=" << v.msg;
    if (form == NameForm::Bare)
        o << "&name=" << urlencode(name);
    else if (!name.empty())
        o << "&name=%22" << urlencode(name) << "%22";
    o << "&seq=" << number << "&sess=" << v.sess << "\"";
}

void print_image(Output& o, const BodyView& v, std::string_view type, std::string_view body, const std::string& name,
                 bool base64, int number) {
    o << "<center>\n";
    att_link(o, v, name, number, NameForm::Quoted);
    o << " target=\"_blank\">\n";
    const std::string_view encoded = rtrimset_view(body, "\r\n \t");
    if (base64 && encoded.size() <= kMaxInlineImage && (name.empty() || known_image_extension(name))) {
        o << "<img src=\"data:" << html_escape(type) << ";base64,";
        for (char c : encoded)
            if (is_base64_char(c)) o << c;
        o << "\" name=\"" << html_escape(name) << "\" alt=\"embedded-image\" >\n";
    } else if (base64) {
        o << "<h4><center><br>";
        att_link(o, v, name, number, NameForm::Bare);
        o << ">\n";
        if (encoded.size() > kMaxInlineImage) o << "Image is too large to preview - ";
        o << "Click to view</a>\n" << "</center></h4><br>\n";
    } else {
        o << "<h4><center>This attachment can't be displayed - click link to download</center></h4>";
    }
    o << "</a></center>\n";
}

bool is_download_type(std::string_view type) {
    for (std::string_view kind : {"unknown/", "video/", "audio/", "application", "message/"})
        if (istarts_with(type, kind)) return true;
    return false;
}

// Base64 text that DecodeString64 would decode: at least four bytes before any NUL.
bool decodable(std::string_view body) { return body.substr(0, body.find('\0')).size() >= 4; }

}  // namespace

std::string fmt_grouped(long long n) {
    const std::string digits = std::to_string(n);
    const std::size_t sign = n < 0 ? 1 : 0;
    std::string grouped = digits.substr(0, sign);
    for (std::size_t i = sign; i < digits.size(); ++i) {
        if (i > sign && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

void print_text(std::string_view text, bool wrap, int max_line_length, TextTarget target) {
    if (text.empty()) return;
    if (target == TextTarget::Page) out() << "<!-- print_text -->\n";
    write_text(out(), text, wrap, max_line_length, false, "\n");
}

void print_quoted_printable(std::string_view text, std::string_view charset, bool wrap, int max_line_length,
                            TextTarget target) {
    if (text.empty()) return;
    if (target == TextTarget::Page) out() << "<!-- print_quoted_printable() -->\n";
    write_text(out(), part_text_utf8(trimset_view(text, "\r\n\t "), "quoted-printable", charset, TextKind::Plain),
               wrap, max_line_length, false, "\n");
}

void print_plaintext(std::string_view text, bool wrap, int max_line_length, TextTarget target) {
    if (text.empty()) return;
    const bool page = target == TextTarget::Page;
    if (page) out() << "<!-- print_plaintext -->\n";
    write_text(out(), text, wrap, max_line_length, page, "\r\n");
}

void print_html_body(std::string_view text) {
    text = ltrimset_view(text, "\r\n");
    if (text.size() <= 7) return;

    std::size_t start = 0;
    for (std::string_view open : {"<body", "<xbody"}) {
        const std::size_t at = ifind(text, open);
        const std::size_t gt = at == npos ? npos : text.find('>', at);
        if (gt != npos) {
            start = gt + 1;
            break;
        }
    }
    if (start == 0) {
        const std::size_t at = ifind(text, "<html>");
        if (at != npos) start = at + 6;
    }
    std::size_t end = text.size();
    for (std::string_view close : {"</xbody>", "</body>", "</html>", "<html>"}) {
        const std::size_t at = ifind(text, close, start);
        if (at != npos) {
            end = at;
            break;
        }
    }
    Output& o = out();
    if (end <= start) {
        o << "<h4>HTML attachment isn't valid HTML</h4>\n";
        return;
    }
    // The message paints only inside its own box, whatever its styles do;
    // the inline style serves pages without the style sheet.
    o << "<div class=\"message-body\" style=\"contain: paint; overflow: hidden\">"
      << sanitize_html(trimset_view(text.substr(start, end - start), "\r\n\t ")) << "</div>";
}

void print_html_row(std::string_view text, int columns, bool debug) {
    columns = std::max(columns, 1);
    Output& o = out();
    if (debug) o << "<!-- print_html_row() -->\n";
    o << "<tr><td colspan=\"" << columns << "\" class=\"cellheader\"><b>Message: HTML</b></td></tr>\n"
      << "<tr><td colspan=\"" << columns << "\">";
    print_html_body(text);
    o << "</td></tr>";
}

void print_text_row(std::string_view text, int columns, bool wrap, int max_line_length) {
    columns = std::max(columns, 1);
    Output& o = out();
    o << "<tr><td colspan=\"" << columns << "\" class=\"cellheader\"><b>Message: Text</b></td></tr>\n"
      << "<tr><td colspan=\"" << columns << "\">" << "<pre>";
    print_plaintext(text, wrap, max_line_length);
    o << "</pre>\n" << "</td></tr>";
}

void print_qp_row(std::string_view text, int columns, bool wrap, int max_line_length) {
    columns = std::max(columns, 1);
    Output& o = out();
    o << "<tr><td colspan=\"" << columns << "\" class=\"cellheader\"><b>Message part: Text*</b></td></tr>\n"
      << "<tr><td colspan=\"" << columns << "\">" << "<pre>";
    print_text(text, wrap, max_line_length);
    o << "</pre>" << "</td></tr>\n";
}

void print_part(const BodyView& v, std::string_view part, int number) {
    if (part.size() < 2) return;
    const int columns = std::max(v.columns, 1);
    const int max = v.max_line_length;
    Output& o = out();

    const std::size_t blank = part.find("\r\n\r\n");
    const std::string_view body = blank == npos ? part : part.substr(blank + 4);
    const std::string type = part_type(part);
    const std::optional<std::string> cte = part_field(part, "Content-transfer-encoding:");
    const std::string encoding = cte ? cut(*cte, 256) : "";
    const bool qp = iequals(encoding, "quoted-printable");
    if (cte) o << "<!-- CTE (" << html_escape(encoding) << ") QP=" << (qp ? "True" : "False") << " -->\n";

    o << "<tr><td colspan=\"" << columns << "\" class=\"cellheader\"><b>Message part:" << number << " ("
      << html_escape(type) << ")\n";
    const std::string name = part_filename(part);
    if (!name.empty()) {
        o << "&nbsp;Filename: ";
        att_link(o, v, name, number, NameForm::Quoted);
        o << " target=\"_blank\">" << html_escape(name) << "</a>";
    }

    const bool base64 = iequals(encoding, "base64");
    const bool plain = iequals(type, "text/plain");
    const bool html = iequals(type, "text/html");
    if (base64) {
        const std::size_t size = base64_decoded_size(body);
        o << " (base64 encoded: ";
        if (size < 1024)
            o << fmt_grouped(static_cast<long long>(size)) << " bytes)";
        else
            o << fmt_grouped(static_cast<long long>(std::max<std::size_t>(size / 1024, 1))) << " kb) ";
    } else {
        o << " " << fmt_grouped(static_cast<long long>(body.size())) << " bytes";
    }
    o << "</b></td></tr>\n" << "<tr><td align=\"left\" class=\"message\" colspan=\"" << columns << "\">\n";

    // A text part is shown as its text in UTF-8.
    const bool text = (plain || html) && (!base64 || decodable(body));
    const std::string utf8 =
        text ? part_text_utf8(body, encoding, content_charset(part), html ? TextKind::Html : TextKind::Plain)
             : std::string();

    if (plain) {
        o << "<pre>";
        if (!text)
            o << "Can't display base-64 encoded data";
        else if (qp || base64)
            print_text(utf8, true, max);
        else
            print_plaintext(utf8, true, max);
        o << "</pre>\n";
    } else if (html) {
        if (text)
            print_html_body(utf8);
        else
            o << "Can't display base-64 encoded data";
    } else if (istarts_with(type, "image/")) {
        print_image(o, v, type, body, name, base64, number);
    } else if (!name.empty() && is_download_type(type)) {
        o << "<h4><center><br>";
        att_link(o, v, name, number, NameForm::Quoted);
        o << " target=\"_blank\">" << "This attachment can't be displayed - click here to download</a></center></h4>\n";
    } else {
        o << "<pre>";
        print_quoted_printable(body, content_charset(part), false, max);
        o << "</pre>\n";
    }
    o << "</td></tr>\n";
}

void print_message_header(const BodyView& v, std::string_view header) {
    HeaderCache cache([&](int) { return std::optional<std::string>(std::string(header)); });
    const int columns = std::max(v.columns, 1);
    Output& o = out();
    o << "<tr><td colspan=\"" << columns << "\" class=\"cellheader\"><b>Attached message:</b> "
      << html_escape(hdr_subject(cache, 1, false)) << "</td></tr>\n"
      << "<tr><td colspan=\"" << columns << "\" class=\"cellheader\"><b>From: </b>"
      << hdr_addresslinks(cache, "From:", 1, 40, "a").value_or("") << " <b>To: </b>"
      << hdr_addresslinks(cache, "To:", 1, 40, "a").value_or("");
    if (const std::optional<std::string> date = hdr_unfolded(cache, "Date:", 1))
        o << " <b>Date: </b>" << html_escape(*date);
    o << "</td></tr>\n";
}

void print_mime(const BodyView& v, HeaderCache& header, std::string_view body, std::string_view content_type) {
    mime_walk(body, content_type, [&](const MimeChunk& c) {
        Output& o = out();
        switch (c.kind) {
            case MimeChunk::Kind::Leaf:
                print_part(v, c.text, c.number);
                break;
            case MimeChunk::Kind::Message:
                print_message_header(v, c.text);
                break;
            case MimeChunk::Kind::Single: {
                std::string encoding = hdr_encoding(header, v.msg).value_or("");
                // Base64 that does not decode is shown as it is.
                if (iequals(encoding, "base64") && !decodable(c.text)) encoding.clear();
                const bool html = iequals(hdr_contenttype(header, v.msg).value_or(""), "text/html");
                // Mailers send one-part text as Base64 too: shown and quoted decoded,
                // as a part would be, in the charset of the message's Content-Type.
                const std::string text =
                    part_text_utf8(c.text, encoding, content_charset(header.load(v.msg, false)),
                                   html ? TextKind::Html : TextKind::Plain);
                // HTML before quoted-printable: the text row would show the
                // markup as source.
                if (html)
                    print_html_row(text, v.columns, v.debug);
                else if (iequals(encoding, "quoted-printable"))
                    print_qp_row(text, v.columns, true, v.max_line_length);
                else
                    print_text_row(text, v.columns, true, v.max_line_length);
                break;
            }
        }
        o.flush();
        return true;
    });
}

}  // namespace veskal
