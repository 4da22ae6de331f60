#include "mime/render.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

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
// Base64 of all the images an HTML part shows from data: URLs, together:
// beyond it they are shown by their download links.
constexpr std::size_t kMaxInlineImages = 4 * kMaxInlineImage;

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

// The length of the web address that starts text: up to its delimiter or
// the end of the text; 0 when text does not start with one.
std::size_t link_length(std::string_view text) {
    if (text.size() < 11) return 0;
    if (!istarts_with(text, "http://") && !istarts_with(text, "https://") && !istarts_with(text, "ftp://"))
        return 0;
    return std::min(text.find_first_of("\"><\r\n\t "), text.size());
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

// Base64 text that DecodeString64 would decode: at least four bytes before any NUL.
bool decodable(std::string_view body) { return body.substr(0, body.find('\0')).size() >= 4; }

HtmlPolicy page_policy(const BodyView& v) {
    HtmlPolicy policy;
    policy.remote_images = v.remote;
    return policy;
}

// The view of this message again, with the alternative and remote-image flags.
std::string view_link(const BodyView& v, int alt, bool remote) {
    std::string url = v.script_url + "?action=read&msg=" + std::to_string(v.msg);
    if (alt > 0) url += "&alt=" + std::to_string(alt);
    if (remote) url += "&remote=1";
    return url + "&sess=" + v.sess;
}

// What the rows need of a leaf part.
struct Leaf {
    std::string_view part;  // header lines, blank line, body
    std::string_view body;
    std::string type;       // as written, at most 256 characters
    std::optional<std::string> encoding;
    std::string name;
    int number = 0;

    bool base64() const { return encoding && iequals(*encoding, "base64"); }
};

Leaf read_leaf(std::string_view part, int number) {
    Leaf leaf;
    leaf.part = part;
    const std::size_t blank = part.find("\r\n\r\n");
    leaf.body = blank == npos ? part : part.substr(blank + 4);
    leaf.type = part_type(part);
    if (auto cte = part_field(part, "Content-Transfer-Encoding")) leaf.encoding = cut(*cte, 256);
    leaf.name = part_filename(part);
    leaf.number = number;
    return leaf;
}

// A content size as the attachment list shows it.
std::string size_text(const Leaf& leaf) {
    const std::size_t size = leaf.base64() ? base64_decoded_size(leaf.body) : leaf.body.size();
    if (size < 1024) return fmt_grouped(static_cast<long long>(size)) + " bytes";
    return fmt_grouped(static_cast<long long>(size / 1024)) + " kb";
}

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

std::string html_body(std::string_view text, const HtmlPolicy& policy, int* blocked) {
    text = ltrimset_view(text, "\r\n");
    if (text.size() <= 7) return {};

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
    if (end <= start) return "<h4>HTML attachment isn't valid HTML</h4>\n";
    // The message paints only inside its own box, whatever its styles do;
    // the inline style serves pages without the style sheet.
    return "<div class=\"message-body\" style=\"contain: paint; overflow: hidden\">" +
           sanitize_html(trimset_view(text.substr(start, end - start), "\r\n\t "), policy, blocked) + "</div>";
}

void print_html_body(std::string_view text) { out() << html_body(text, HtmlPolicy{}, nullptr); }

namespace {

void html_row(std::string_view clean, int columns, bool debug) {
    columns = std::max(columns, 1);
    Output& o = out();
    if (debug) o << "<!-- print_html_row() -->\n";
    o << "<tr><td colspan=\"" << columns << "\" class=\"cellheader\"><b>Message: HTML</b></td></tr>\n"
      << "<tr><td colspan=\"" << columns << "\">" << clean << "</td></tr>";
}

// The line that says how many remote images were left out, with the link
// to this view showing them.
void remote_row(const BodyView& v, int blocked) {
    out() << "<tr><td colspan=\"" << std::max(v.columns, 1) << "\" class=\"remote-content\">" << blocked
          << (blocked == 1 ? " remote image was" : " remote images were") << " blocked. <a href=\""
          << view_link(v, v.alt, true) << "\">Show remote images</a></td></tr>\n";
}

// The header row and content row of a leaf; clean is its HTML, when it is
// an HTML part already cleaned.
void print_leaf(const BodyView& v, const Leaf& leaf, const std::string* clean) {
    if (leaf.part.size() < 2) return;
    const int columns = std::max(v.columns, 1);
    const int max = v.max_line_length;
    const int number = leaf.number;
    const std::string_view body = leaf.body;
    const std::string& type = leaf.type;
    const std::string& name = leaf.name;
    const std::string encoding = leaf.encoding.value_or("");
    Output& o = out();

    const bool qp = iequals(encoding, "quoted-printable");
    if (leaf.encoding) o << "<!-- CTE (" << html_escape(encoding) << ") QP=" << (qp ? "True" : "False") << " -->\n";

    o << "<tr><td colspan=\"" << columns << "\" class=\"cellheader\"><b>Message part:" << number << " ("
      << html_escape(type) << ")\n";
    if (!name.empty()) {
        o << "&nbsp;Filename: ";
        att_link(o, v, name, number, NameForm::Quoted);
        o << " target=\"_blank\">" << html_escape(name) << "</a>";
    }

    const bool base64 = leaf.base64();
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
    const bool text = istarts_with(type, "text/") && (!base64 || decodable(body));
    auto utf8 = [&] {
        return part_text_utf8(body, encoding, content_charset(leaf.part), html ? TextKind::Html : TextKind::Plain);
    };

    if (plain) {
        o << "<pre>";
        if (!text)
            o << "Can't display base-64 encoded data";
        else if (qp || base64)
            print_text(utf8(), true, max);
        else
            print_plaintext(utf8(), true, max);
        o << "</pre>\n";
    } else if (html) {
        if (clean)
            o << *clean;
        else if (text)
            o << html_body(utf8(), page_policy(v), nullptr);
        else
            o << "Can't display base-64 encoded data";
    } else if (istarts_with(type, "image/")) {
        print_image(o, v, type, body, name, base64, number);
    } else if (text) {
        o << "<pre>";
        print_text(utf8(), true, max);
        o << "</pre>\n";
    } else {
        // Anything else is only ever downloaded, never decoded into the page.
        o << "<h4><center><br>";
        att_link(o, v, name, number, NameForm::Quoted);
        o << " target=\"_blank\">" << "This attachment can't be displayed - click here to download</a></center></h4>\n";
    }
    o << "</td></tr>\n";
}

// One piece of a multipart body and where it sits.
struct Node {
    MimeChunk::Kind kind = MimeChunk::Kind::Leaf;
    int number = 0;
    std::string_view text;
    std::string type;  // lower case, without parameters
    std::string name;  // a leaf's file name
    std::vector<std::size_t> children;
    int first = 0, last = 0;  // the leaf numbers inside (a leaf: its own); 0 when none
};

std::string lower_type(std::string_view type) {
    std::string t(trimset_view(cut(std::string(type), 256), " \t\r\n"));
    for (char& c : t) c = lowchr(c);
    return t;
}

// A leaf shown in the message rather than only listed for download.
bool shown_inline(const Node& n) {
    if (n.type == "text/plain" || n.type == "text/html") return true;
    if (n.type.starts_with("text/")) return n.name.empty();
    return n.type.starts_with("image/");
}

// The Content-ID of a part without its angle brackets, in lower case.
std::string content_id(std::string_view part) {
    const std::string_view head = part.substr(0, kMimeMaxPartHeader);
    std::string id(trimset_view(header_field_value(head, "Content-ID:", 1024).value_or(""), " \t<>"));
    for (char& c : id) c = lowchr(c);
    return id;
}

// A multipart body laid out for the view: what is shown, in order, which
// alternatives are offered instead, and what is listed for download.
class BodyLayout {
public:
    BodyLayout(const BodyView& v, std::string_view body, std::string_view content_type) : v_(v) {
        Node root;
        root.kind = MimeChunk::Kind::Multipart;
        root.text = body;
        root.type = lower_type(mime_value(content_type));
        nodes_.push_back(std::move(root));
        std::vector<std::size_t> open{0};
        mime_walk_tree(body, content_type, [&](const MimeChunk& c) {
            if (c.kind == MimeChunk::Kind::Single) {
                single_ = c.text;
                return false;
            }
            while (open.size() > 1 && !inside(c.text, nodes_[open.back()].text)) open.pop_back();
            Node n;
            n.kind = c.kind;
            n.number = c.number;
            n.text = c.text;
            if (c.kind == MimeChunk::Kind::Leaf) n.type = lower_type(part_type(c.text));
            if (c.kind == MimeChunk::Kind::Multipart) n.type = lower_type(part_field(c.text, "Content-Type").value_or(""));
            if (c.kind == MimeChunk::Kind::Leaf) {
                n.first = n.last = c.number;
                n.name = part_filename(c.text);
            }
            nodes_[open.back()].children.push_back(nodes_.size());
            if (c.kind == MimeChunk::Kind::Multipart) open.push_back(nodes_.size());
            nodes_.push_back(std::move(n));
            return true;
        });
        // Children stand behind their parent: from the end, each range is whole.
        for (std::size_t i = nodes_.size(); i-- > 0;)
            for (std::size_t c : nodes_[i].children) {
                if (nodes_[c].first == 0) continue;
                if (nodes_[i].first == 0) nodes_[i].first = nodes_[c].first;
                nodes_[i].last = nodes_[c].last;
            }
        used_.assign(nodes_.size(), false);
        plan(0);
    }

    // The body when it is not multipart: the message's own fields say how to
    // show it.
    const std::optional<std::string_view>& single() const { return single_; }

    void print() {
        // HTML first: how many remote images it names is said above it, and
        // the parts its cid: images show are not shown again.
        std::vector<std::optional<std::string>> clean(nodes_.size());
        HtmlPolicy policy = page_policy(v_);
        policy.cid = [this](std::string_view id) { return cid_source(id); };
        int blocked = 0;
        for (std::size_t i : shown_) {
            if (nodes_[i].type != "text/html") continue;
            const Leaf leaf = read_leaf(nodes_[i].text, nodes_[i].number);
            if (leaf.base64() && !decodable(leaf.body)) continue;
            clean[i] = html_body(part_text_utf8(leaf.body, leaf.encoding.value_or(""), content_charset(leaf.part),
                                                TextKind::Html),
                                 policy, &blocked);
        }
        Output& o = out();
        const int columns = std::max(v_.columns, 1);
        if (!alternatives_.empty()) {
            o << "<tr><td colspan=\"" << columns << "\" class=\"alternatives\">";
            for (std::size_t k = 0; k < alternatives_.size(); ++k)
                o << (k ? " &nbsp; " : "") << "<a href=\"" << view_link(v_, alternatives_[k].first, v_.remote)
                  << "\">" << alternatives_[k].second << "</a>";
            o << "</td></tr>\n";
        }
        if (blocked > 0) remote_row(v_, blocked);
        for (std::size_t i : shown_) {
            const Node& n = nodes_[i];
            if (used_[i]) continue;
            if (n.kind == MimeChunk::Kind::Message) {
                print_message_header(v_, n.text);
            } else {
                print_leaf(v_, read_leaf(n.text, n.number), clean[i] ? &*clean[i] : nullptr);
            }
            o.flush();
        }
        bool heading = false;
        for (std::size_t i : listed_) {
            if (used_[i]) continue;
            if (!heading) {
                o << "<tr><td colspan=\"" << columns << "\" class=\"cellheader\"><b>Attachments</b></td></tr>\n";
                heading = true;
            }
            const Leaf leaf = read_leaf(nodes_[i].text, nodes_[i].number);
            o << "<tr><td class=\"attachment\">";
            att_link(o, v_, leaf.name, leaf.number, NameForm::Quoted);
            o << " target=\"_blank\">"
              << (leaf.name.empty() ? "part " + std::to_string(leaf.number) : html_escape(leaf.name)) << "</a></td>"
              << "<td>" << html_escape(leaf.type) << "</td><td colspan=\"" << std::max(columns - 2, 1) << "\">"
              << size_text(leaf) << "</td></tr>\n";
        }
        o.flush();
    }

private:
    static bool inside(std::string_view a, std::string_view b) {
        return a.data() >= b.data() && a.data() + a.size() <= b.data() + b.size();
    }

    // 2 when the part is or holds HTML, 1 plain text, 0 neither: what an
    // alternative offers the view.
    int rank(std::size_t i) const {
        const Node& n = nodes_[i];
        if (n.kind == MimeChunk::Kind::Leaf) return n.type == "text/html" ? 2 : n.type == "text/plain" ? 1 : 0;
        int best = 0;
        for (std::size_t c : n.children) best = std::max(best, rank(c));
        return best;
    }

    std::string label(std::size_t i) const {
        switch (rank(i)) {
            case 2: return "Show as HTML";
            case 1: return "Show as plain text";
            default: return "Show as " + html_escape(nodes_[i].type);
        }
    }

    void plan(std::size_t i) {
        const Node& n = nodes_[i];
        if (n.kind == MimeChunk::Kind::Message) {
            shown_.push_back(i);
        } else if (n.kind == MimeChunk::Kind::Leaf) {
            const bool show = shown_inline(n);
            if (show) shown_.push_back(i);
            if (!show || !n.name.empty()) listed_.push_back(i);
        } else if (n.type == "multipart/alternative" && n.children.size() > 1) {
            plan_alternative(n);
        } else {
            for (std::size_t c : n.children) plan(c);
        }
    }

    // The alternative asked for, else the last one the view can show, else
    // the first; links to the others, and the files inside them (neither
    // text nor HTML) listed for download, so none goes missing whichever is
    // shown.
    void plan_alternative(const Node& n) {
        std::size_t chosen = n.children.front();
        bool asked = false;
        for (std::size_t c : n.children)
            if (v_.alt > 0 && nodes_[c].first > 0 && nodes_[c].first <= v_.alt && v_.alt <= nodes_[c].last) {
                chosen = c;
                asked = true;
            }
        if (!asked)
            for (std::size_t c : n.children)
                if (rank(c) > 0) chosen = c;
        plan(chosen);
        for (std::size_t c : n.children) {
            if (c == chosen || nodes_[c].first == 0) continue;
            alternatives_.emplace_back(nodes_[c].first, label(c));
            list_files(c);
        }
    }

    // The leaves of an alternative not shown that are neither text nor HTML.
    void list_files(std::size_t i) {
        if (nodes_[i].kind == MimeChunk::Kind::Leaf && rank(i) == 0) listed_.push_back(i);
        for (std::size_t c : nodes_[i].children) list_files(c);
    }

    // The address of the part that a "cid:" URL names: a data: URL for an
    // image small enough, else its download link.
    std::optional<std::string> cid_source(std::string_view id) {
        if (!cids_) {
            cids_.emplace();
            for (std::size_t i = 0; i < nodes_.size(); ++i)
                if (nodes_[i].kind == MimeChunk::Kind::Leaf)
                    if (std::string key = content_id(nodes_[i].text); !key.empty()) cids_->emplace(key, i);
        }
        std::string key(trimset_view(urldecode(id), " <>"));
        for (char& c : key) c = lowchr(c);
        const auto found = cids_->find(key);
        // A text part stays where it is: a picture cannot take it off the page.
        if (found == cids_->end() || nodes_[found->second].type.starts_with("text/")) return std::nullopt;
        const std::size_t i = found->second;
        used_[i] = true;
        const Leaf leaf = read_leaf(nodes_[i].text, nodes_[i].number);
        const std::string_view encoded = rtrimset_view(leaf.body, "\r\n \t");
        const bool plain_type = nodes_[i].type.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.+-/") == npos;
        if (nodes_[i].type.starts_with("image/") && plain_type && leaf.base64() && encoded.size() <= kMaxInlineImage &&
            inlined_ + encoded.size() <= kMaxInlineImages) {
            inlined_ += encoded.size();
            std::string url = "data:" + nodes_[i].type + ";base64,";
            for (char c : encoded)
                if (is_base64_char(c)) url += c;
            return url;
        }
        return v_.script_url + "?action=att&msg=" + std::to_string(v_.msg) + "&seq=" + std::to_string(leaf.number) +
               "&sess=" + v_.sess;
    }

    const BodyView& v_;
    std::vector<Node> nodes_;
    std::optional<std::string_view> single_;
    std::vector<std::size_t> shown_;   // leaves and attached messages' headers shown, in order
    std::vector<std::size_t> listed_;  // leaves in the attachment list
    std::vector<std::pair<int, std::string>> alternatives_;  // first part number, link text
    std::optional<std::unordered_map<std::string, std::size_t>> cids_;
    std::vector<bool> used_;  // shown by a cid: URL
    std::size_t inlined_ = 0;
};

}  // namespace

void print_html_row(std::string_view text, int columns, bool debug) {
    html_row(html_body(text, HtmlPolicy{}, nullptr), columns, debug);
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

void print_part(const BodyView& v, std::string_view part, int number) { print_leaf(v, read_leaf(part, number), nullptr); }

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
    BodyLayout layout(v, body, content_type);
    if (!layout.single()) {
        layout.print();
        return;
    }
    const std::string_view single = *layout.single();
    std::string encoding = hdr_encoding(header, v.msg).value_or("");
    // Base64 that does not decode is shown as it is.
    if (iequals(encoding, "base64") && !decodable(single)) encoding.clear();
    const bool html = iequals(hdr_contenttype(header, v.msg).value_or(""), "text/html");
    // Mailers send one-part text as Base64 too: shown and quoted decoded, as
    // a part would be, in the charset of the message's Content-Type.
    const std::string text = part_text_utf8(single, encoding, content_charset(header.load(v.msg, false)),
                                            html ? TextKind::Html : TextKind::Plain);
    // HTML before quoted-printable: the text row would show the markup as
    // source.
    if (html) {
        int blocked = 0;
        const std::string clean = html_body(text, page_policy(v), &blocked);
        if (blocked > 0) remote_row(v, blocked);
        html_row(clean, v.columns, v.debug);
    } else if (iequals(encoding, "quoted-printable")) {
        print_qp_row(text, v.columns, true, v.max_line_length);
    } else {
        print_text_row(text, v.columns, true, v.max_line_length);
    }
    out().flush();
}

}  // namespace veskal
