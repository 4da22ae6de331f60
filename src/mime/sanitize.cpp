#include "mime/sanitize.h"

#include <gumbo.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "common/html.h"
#include "common/text.h"
#include "common/utf8.h"

namespace veskal {

namespace {

// Gumbo keeps no limit on tree depth, and some start tags scan the whole
// stack of open elements, so a few tens of kilobytes of nested <div> cost
// seconds. The HTML is therefore parsed in pieces of at most this many start
// tags: ordinary mail fits in one piece, and hostile nesting costs time in
// proportion to its length. Every piece is cleaned and closed on its own,
// so a cut anywhere (even inside a tag) cannot let markup through.
constexpr std::size_t kMaxTagsPerParse = 10000;

// Gumbo compares each new attribute with every earlier one of its tag, so a
// tag of 80,000 attributes costs tens of seconds. Tags are therefore cut
// before parsing: attributes past the count, or past the byte limit of their
// tag, are dropped (a browser would never need them for a mail message).
constexpr std::size_t kMaxAttributes = 256;
constexpr std::size_t kMaxTagBytes = 64 * 1024;

enum class Keep { Element, Children, Nothing };

// An attribute value as a URL: control characters removed, spaces trimmed.
std::string url_text(std::string_view value) {
    std::string url;
    url.reserve(value.size());
    for (char c : value) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) url += c;
    }
    trimset(url, " ");
    return url;
}

// What happens to an element: kept, replaced by its children, or removed
// with everything inside it.
Keep classify(const GumboElement& e) {
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML) return Keep::Nothing;
    switch (e.tag) {
        // Formatting, structure, lists, tables, links and images.
        case GUMBO_TAG_A: case GUMBO_TAG_ABBR: case GUMBO_TAG_ACRONYM: case GUMBO_TAG_ADDRESS:
        case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_B: case GUMBO_TAG_BDI:
        case GUMBO_TAG_BDO: case GUMBO_TAG_BIG: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_BR:
        case GUMBO_TAG_CAPTION: case GUMBO_TAG_CENTER: case GUMBO_TAG_CITE: case GUMBO_TAG_CODE:
        case GUMBO_TAG_COL: case GUMBO_TAG_COLGROUP: case GUMBO_TAG_DD: case GUMBO_TAG_DEL:
        case GUMBO_TAG_DFN: case GUMBO_TAG_DIR: case GUMBO_TAG_DIV: case GUMBO_TAG_DL:
        case GUMBO_TAG_DT: case GUMBO_TAG_EM: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE:
        case GUMBO_TAG_FONT: case GUMBO_TAG_FOOTER: case GUMBO_TAG_H1: case GUMBO_TAG_H2:
        case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
        case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP: case GUMBO_TAG_HR: case GUMBO_TAG_I:
        case GUMBO_TAG_IMG: case GUMBO_TAG_INS: case GUMBO_TAG_KBD: case GUMBO_TAG_LI:
        case GUMBO_TAG_MAIN: case GUMBO_TAG_MARK: case GUMBO_TAG_NAV: case GUMBO_TAG_NOBR:
        case GUMBO_TAG_OL: case GUMBO_TAG_P: case GUMBO_TAG_PRE: case GUMBO_TAG_Q:
        case GUMBO_TAG_RB: case GUMBO_TAG_RP: case GUMBO_TAG_RT: case GUMBO_TAG_RTC:
        case GUMBO_TAG_RUBY: case GUMBO_TAG_S: case GUMBO_TAG_SAMP: case GUMBO_TAG_SECTION:
        case GUMBO_TAG_SMALL: case GUMBO_TAG_SPAN: case GUMBO_TAG_STRIKE: case GUMBO_TAG_STRONG:
        case GUMBO_TAG_SUB: case GUMBO_TAG_SUP: case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY:
        case GUMBO_TAG_TD: case GUMBO_TAG_TFOOT: case GUMBO_TAG_TH: case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TIME: case GUMBO_TAG_TR: case GUMBO_TAG_TT: case GUMBO_TAG_U:
        case GUMBO_TAG_UL: case GUMBO_TAG_VAR: case GUMBO_TAG_WBR:
            return Keep::Element;
        // Active content, whatever loads or plays something, the page's own
        // head matter, forms and their controls, and foreign content.
        case GUMBO_TAG_APPLET: case GUMBO_TAG_AREA: case GUMBO_TAG_AUDIO: case GUMBO_TAG_BASE:
        case GUMBO_TAG_BGSOUND: case GUMBO_TAG_BUTTON: case GUMBO_TAG_CANVAS:
        case GUMBO_TAG_DATALIST: case GUMBO_TAG_EMBED: case GUMBO_TAG_FORM: case GUMBO_TAG_FRAME:
        case GUMBO_TAG_FRAMESET: case GUMBO_TAG_HEAD: case GUMBO_TAG_IFRAME: case GUMBO_TAG_INPUT:
        case GUMBO_TAG_ISINDEX: case GUMBO_TAG_KEYGEN: case GUMBO_TAG_LINK: case GUMBO_TAG_MAP:
        case GUMBO_TAG_MATH: case GUMBO_TAG_META: case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES:
        case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_OBJECT: case GUMBO_TAG_OPTGROUP:
        case GUMBO_TAG_OPTION: case GUMBO_TAG_OUTPUT: case GUMBO_TAG_PARAM: case GUMBO_TAG_SCRIPT:
        case GUMBO_TAG_SELECT: case GUMBO_TAG_SOURCE: case GUMBO_TAG_STYLE: case GUMBO_TAG_SVG:
        case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_TITLE:
        case GUMBO_TAG_TRACK: case GUMBO_TAG_VIDEO:
            return Keep::Nothing;
        default:
            return Keep::Children;
    }
}

bool is_void(GumboTag tag) {
    return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR || tag == GUMBO_TAG_IMG || tag == GUMBO_TAG_COL ||
           tag == GUMBO_TAG_WBR;
}

// Presentation attributes that carry no URL and run nothing. href, src and
// style have rules of their own.
bool plain_attribute(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "abbr",   "align",       "alt",         "bgcolor", "border", "cellpadding", "cellspacing",
        "clear",  "color",       "colspan",     "compact", "datetime", "dir",       "face",
        "height", "hspace",      "lang",        "noshade", "nowrap",  "rowspan",    "scope",
        "size",   "span",        "start",       "summary", "title",   "type",       "valign",
        "value",  "vspace",      "width"};
    for (std::string_view n : kNames)
        if (n == name) return true;
    return false;
}

// Writes text from the tree escaped for a text node or a double-quoted
// attribute value. Gumbo's text is UTF-8, as the page is, so characters
// (those of character references too) are written as themselves. Gumbo can
// still hand over a stray byte (a numeric reference beyond Unicode after
// another reference gives one); the escaper turns it into U+FFFD.
class Writer {
public:
    explicit Writer(std::string& out, const HtmlPolicy& policy = {}) : out_(out), policy_(policy) {}

    const HtmlPolicy& policy() const { return policy_; }
    int blocked = 0;  // remote images left out

    void raw(std::string_view s) { out_.append(s); }

    void escaped(std::string_view s) { html_escape_to(out_, s); }

private:
    std::string& out_;
    const HtmlPolicy& policy_;
};

bool is_remote(std::string_view url) { return istarts_with(url, "http://") || istarts_with(url, "https://"); }

// An image source as the policy admits it: a part of the message for
// "cid:", a remote image only when asked for (else counted as blocked).
std::optional<std::string> image_source(Writer& w, std::string_view value) {
    const std::string url = url_text(value);
    if (istarts_with(url, "cid:")) {
        if (!w.policy().cid) return std::nullopt;
        return w.policy().cid(std::string_view(url).substr(4));
    }
    std::optional<std::string> clean = clean_url(url, true);
    if (clean && is_remote(*clean) && !w.policy().remote_images) {
        ++w.blocked;
        return std::string();
    }
    return clean;
}

void write_attribute(Writer& w, std::string_view name, std::string_view value) {
    w.raw(" ");
    w.raw(name);
    w.raw("=\"");
    w.escaped(value);
    w.raw("\"");
}

// The start tag of a kept element; false when the element must go after all
// (an image without an acceptable source).
bool write_start_tag(Writer& w, const GumboElement& e) {
    const GumboTag tag = e.tag;
    std::string href, src, style;
    bool has_href = false, has_src = false, blocked = false;
    std::vector<std::pair<std::string_view, std::string_view>> plain;
    for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
        const std::string_view name = a->name;  // Gumbo gives attribute names in lower case
        const std::string_view value = a->value;
        if (name == "href" && tag == GUMBO_TAG_A) {
            if (auto url = clean_url(value, false)) {
                href = std::move(*url);
                has_href = true;
            }
        } else if (name == "src" && tag == GUMBO_TAG_IMG) {
            if (auto url = image_source(w, value)) {
                // A blocked image keeps its place, without a source.
                if (url->empty()) blocked = true;
                src = std::move(*url);
                has_src = !src.empty();
            }
        } else if (name == "style") {
            style = clean_style(value);
        } else if (plain_attribute(name)) {
            plain.emplace_back(name, value);
        }
    }
    if (tag == GUMBO_TAG_IMG && !has_src && !blocked) return false;

    w.raw("<");
    w.raw(gumbo_normalized_tagname(tag));
    if (has_href) write_attribute(w, "href", href);
    if (has_src) write_attribute(w, "src", src);
    for (const auto& [name, value] : plain) write_attribute(w, name, value);
    if (!style.empty()) write_attribute(w, "style", style);
    if (has_href) w.raw(" target=\"_blank\" rel=\"noopener noreferrer\"");
    w.raw(">");
    return true;
}

// Writes the kept part of the body's children, depth first without
// recursion, so deep trees cannot exhaust the stack.
void write_children(Writer& w, const GumboNode* parent) {
    struct Frame {
        const GumboNode* node;
        unsigned next = 0;     // index of the next child to visit
        bool close = false;    // write the end tag when done
    };
    std::vector<Frame> stack;
    stack.push_back({parent});
    while (!stack.empty()) {
        Frame& top = stack.back();
        const GumboVector& children = top.node->v.element.children;
        if (top.next >= children.length) {
            if (top.close) {
                w.raw("</");
                w.raw(gumbo_normalized_tagname(top.node->v.element.tag));
                w.raw(">");
            }
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(children.data[top.next++]);
        switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
                w.escaped(child->v.text.text);
                break;
            case GUMBO_NODE_ELEMENT: {
                const GumboElement& e = child->v.element;
                const Keep keep = classify(e);
                if (keep == Keep::Nothing) break;
                if (keep == Keep::Children) {
                    stack.push_back({child});
                    break;
                }
                if (!write_start_tag(w, e)) break;
                if (is_void(e.tag)) break;
                // A browser drops one line feed right after <pre>; keep the
                // tree's own leading line feed by writing one more.
                if (e.tag == GUMBO_TAG_PRE && e.children.length > 0) {
                    const auto* first = static_cast<const GumboNode*>(e.children.data[0]);
                    if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
                        first->v.text.text[0] == '\n')
                        w.raw("\n");
                }
                stack.push_back({child, 0, true});
                break;
            }
            default:  // comments, CDATA (foreign content only), templates
                break;
        }
    }
}

struct GumboDeleter {
    void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

// Parses one piece and hands its body element to write.
template <class Write>
void parse_piece(std::string_view html, const Write& write) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // each recorded error copies the open-element stack
    std::unique_ptr<GumboOutput, GumboDeleter> parsed(
        gumbo_parse_with_options(&options, html.data(), html.size()));
    if (!parsed || !parsed->root || parsed->root->type != GUMBO_NODE_ELEMENT) return;
    const GumboVector& top = parsed->root->v.element.children;
    for (unsigned i = 0; i < top.length; ++i) {
        const auto* node = static_cast<const GumboNode*>(top.data[i]);
        if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_BODY) write(node);
    }
}

// Elements whose content a text rendering leaves out, and those that stand
// on lines of their own.
bool text_hidden(GumboTag tag) {
    return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_TITLE ||
           tag == GUMBO_TAG_TEMPLATE || tag == GUMBO_TAG_NOSCRIPT || tag == GUMBO_TAG_SVG || tag == GUMBO_TAG_MATH;
}

bool text_block(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_TR: case GUMBO_TAG_LI: case GUMBO_TAG_H1:
        case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
        case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE: case GUMBO_TAG_TABLE: case GUMBO_TAG_UL:
        case GUMBO_TAG_OL: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_HR:
        case GUMBO_TAG_ADDRESS: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER:
        case GUMBO_TAG_FOOTER:
            return true;
        default:
            return false;
    }
}

// The text of a parsed piece as lines: white space of text folded to single
// spaces as a browser folds it (kept inside <pre>), a line break for <br>
// and around blocks, no line begun with the spaces that folding left.
// Depth first without recursion, like write_children.
class TextWriter {
public:
    explicit TextWriter(std::string& out) : out_(out) {}

    void write(const GumboNode* root) {
        struct Frame {
            const GumboNode* node;
            unsigned next = 0;
        };
        std::vector<Frame> stack{{root}};
        while (!stack.empty()) {
            Frame& top = stack.back();
            const GumboElement& e = top.node->v.element;
            if (top.next >= e.children.length) {
                if (text_block(e.tag)) line_break();
                if (e.tag == GUMBO_TAG_PRE) --pre_;
                stack.pop_back();
                continue;
            }
            const auto* child = static_cast<const GumboNode*>(e.children.data[top.next++]);
            if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE ||
                child->type == GUMBO_NODE_CDATA) {
                text(child->v.text.text);
            } else if (child->type == GUMBO_NODE_ELEMENT) {
                const GumboTag tag = child->v.element.tag;
                if (text_hidden(tag)) continue;
                if (tag == GUMBO_TAG_BR) {
                    out_ += '\n';
                    space_ = false;
                    continue;
                }
                if (text_block(tag)) line_break();
                if (tag == GUMBO_TAG_PRE) ++pre_;
                stack.push_back({child});
            }
        }
    }

private:
    void line_break() {
        if (!out_.empty() && out_.back() != '\n') out_ += '\n';
        space_ = false;
    }

    void text(std::string_view s) {
        for (char c : s) {
            if (pre_ > 0) {
                out_ += c;
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
                space_ = true;
            } else {
                if (space_ && !out_.empty() && out_.back() != '\n') out_ += ' ';
                space_ = false;
                out_ += c;
            }
        }
    }

    std::string& out_;
    int pre_ = 0;
    bool space_ = false;
};

// Where the piece that starts at `from` ends: before the start tag that
// would exceed the per-parse limit, or at the end of the text.
std::size_t piece_end(std::string_view html, std::size_t from) {
    std::size_t tags = 0;
    for (std::size_t i = from; i + 1 < html.size(); ++i) {
        if (html[i] != '<') continue;
        const char c = lowchr(html[i + 1]);
        if (c < 'a' || c > 'z') continue;
        if (++tags > kMaxTagsPerParse) return i;
    }
    return html.size();
}

// ---- Capping tags before the parse ------------------------------------------
//
// A linear pass that reads the markup the way an HTML tokenizer does (tags
// with their quoted values, comments, and the raw text of script, style and
// the like) and drops the attributes of a tag past the caps. It only ever
// removes whole attributes from inside a tag, so it cannot make markup out
// of text: everything it writes is parsed and cleaned as before.

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// word (either case) at p, followed by a character that ends a tag name.
bool tag_word_at(std::string_view s, std::size_t p, std::string_view word) {
    if (p + word.size() >= s.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (lowchr(s[p + k]) != word[k]) return false;
    const char c = s[p + word.size()];
    return is_html_space(c) || c == '/' || c == '>';
}

struct TagScan {
    std::size_t end;    // behind the closing ">", or the end of the text
    std::size_t cut;    // where the dropped attributes begin; npos when none are
    std::size_t close;  // where the kept close ("/>" or ">") begins
    std::string name;   // lower case, first characters only
};

// The tag that opens at s[at] ("<x" or "</x"), as the tokenizer reads it.
TagScan scan_tag(std::string_view s, std::size_t at) {
    const std::size_t n = s.size();
    TagScan t{n, std::string_view::npos, n, {}};
    std::size_t p = at + 1;
    if (p < n && s[p] == '/') ++p;
    for (; p < n && !is_html_space(s[p]) && s[p] != '/' && s[p] != '>'; ++p)
        if (t.name.size() < 16) t.name += lowchr(s[p]);
    std::size_t count = 0;
    while (p < n) {
        bool slash = false;
        while (p < n && (is_html_space(s[p]) || s[p] == '/')) slash = s[p++] == '/';
        if (p >= n) break;
        if (s[p] == '>') {
            t.close = slash ? p - 1 : p;
            t.end = p + 1;
            return t;
        }
        // One attribute: a name (which may begin with "="), then "=" and a
        // quoted or unquoted value, or no value.
        const std::size_t start = p++;
        while (p < n && !is_html_space(s[p]) && s[p] != '/' && s[p] != '>' && s[p] != '=') ++p;
        std::size_t q = p;
        while (q < n && is_html_space(s[q])) ++q;
        if (q < n && s[q] == '=') {
            p = q + 1;
            while (p < n && is_html_space(s[p])) ++p;
            if (p < n && (s[p] == '"' || s[p] == '\'')) {
                const std::size_t quote = s.find(s[p], p + 1);
                p = quote == std::string_view::npos ? n : quote + 1;
            } else {
                while (p < n && !is_html_space(s[p]) && s[p] != '>') ++p;
            }
        }
        if (t.cut == std::string_view::npos && (++count > kMaxAttributes || p - at > kMaxTagBytes)) t.cut = start;
    }
    return t;  // the text ends inside the tag
}

// Where the raw text of an element (script, style, title, ...) ends. Script
// text has the escape states of the HTML tokenizer: inside "<!--" a
// "<script>" hides the next "</script>".
struct RawText {
    enum class Kind { Text, Script, Endless } kind = Kind::Text;
    std::string name;
    enum class State { Data, Escaped, EscapedDash, EscapedDashDash, Double, DoubleDash, DoubleDashDash };
    State state = State::Data;
    bool operator==(const RawText&) const = default;
};

struct RawScan {
    std::size_t exit;  // the "<" of the end tag, or npos
    std::size_t next;  // where reading stopped (it may look past `to` by a few characters)
};

RawScan raw_scan(std::string_view s, std::size_t from, std::size_t to, RawText& raw) {
    using State = RawText::State;
    constexpr std::size_t npos = std::string_view::npos;
    if (raw.kind == RawText::Kind::Endless) return {npos, to};
    std::size_t p = from;
    if (raw.kind == RawText::Kind::Text) {
        for (; p < to; ++p)
            if (s[p] == '<' && p + 1 < s.size() && s[p + 1] == '/' && tag_word_at(s, p + 2, raw.name)) return {p, p};
        return {npos, p};
    }
    State& st = raw.state;
    for (; p < to; ++p) {
        const char c = s[p];
        const bool end_tag = c == '<' && p + 1 < s.size() && s[p + 1] == '/' && tag_word_at(s, p + 2, "script");
        switch (st) {
            case State::Data:
                if (end_tag) return {p, p};
                if (c == '<' && s.substr(p, 4) == "<!--") {
                    st = State::EscapedDashDash;
                    p += 3;
                }
                break;
            case State::Escaped:
            case State::EscapedDash:
            case State::EscapedDashDash:
                if (end_tag) return {p, p};
                if (c == '-') {
                    st = st == State::Escaped ? State::EscapedDash : State::EscapedDashDash;
                } else if (c == '<' && tag_word_at(s, p + 1, "script")) {
                    st = State::Double;
                    p += 6;
                } else if (c == '>' && st == State::EscapedDashDash) {
                    st = State::Data;
                } else {
                    st = State::Escaped;
                }
                break;
            case State::Double:
            case State::DoubleDash:
            case State::DoubleDashDash:
                if (c == '-') {
                    st = st == State::Double ? State::DoubleDash : State::DoubleDashDash;
                } else if (end_tag) {
                    st = State::Escaped;
                    p += 7;
                } else if (c == '>' && st == State::DoubleDashDash) {
                    st = State::Data;
                } else {
                    st = State::Double;
                }
                break;
        }
    }
    return {npos, p};
}

std::optional<RawText> raw_text_of(std::string_view tag) {
    RawText raw;
    raw.name = std::string(tag);
    if (tag == "script") {
        raw.kind = RawText::Kind::Script;
    } else if (tag == "plaintext") {
        raw.kind = RawText::Kind::Endless;
    } else if (tag != "style" && tag != "xmp" && tag != "iframe" && tag != "noembed" && tag != "noframes" &&
               tag != "title" && tag != "textarea") {
        return std::nullopt;
    }
    return raw;
}

// "<" that opens a start or end tag.
bool opens_tag(std::string_view s, std::size_t p) {
    return p + 1 < s.size() && (is_alpha(s[p + 1]) || (s[p + 1] == '/' && p + 2 < s.size() && is_alpha(s[p + 2])));
}

void put_tag(std::string& out, std::string_view s, std::size_t at, const TagScan& t) {
    if (t.cut == std::string_view::npos) {
        out.append(s.substr(at, t.end - at));
    } else {
        out.append(s.substr(at, t.cut - at));
        out.append(s.substr(t.close, t.end - t.close));
    }
}

// Copies raw text from `from` until it ends; returns where it ended. Text
// that looks like a tag is capped too when that cannot move the end of the
// raw text: a parser in another context (inside <svg>, or a <style> that a
// <select> ignores) reads it as a tag.
std::size_t copy_raw_text(std::string& out, std::string_view s, std::size_t from, RawText raw) {
    const std::size_t n = s.size();
    std::size_t p = from;        // the raw text is read up to here
    std::size_t tags_from = from;  // no tag of the other reading starts before this
    while (p < n) {
        std::size_t q = std::max(p, tags_from);
        for (;; ++q) {
            q = s.find('<', q);
            if (q == std::string_view::npos) {
                q = n;
                break;
            }
            if (opens_tag(s, q)) break;
        }
        const RawScan r = raw_scan(s, p, q, raw);
        if (r.exit != std::string_view::npos) {
            out.append(s.substr(p, r.exit - p));
            return r.exit;
        }
        out.append(s.substr(p, r.next - p));
        p = r.next;
        if (q >= n) break;
        if (p > q) continue;  // an escape sequence reached over it
        const TagScan t = scan_tag(s, q);
        tags_from = t.end;
        if (t.cut == std::string_view::npos) continue;
        RawText whole = raw, capped = raw;
        std::string kept(s.substr(q, t.cut - q));
        kept.append(s.substr(t.close, t.end - t.close));
        const RawScan a = raw_scan(s, q, t.end, whole);
        const RawScan b = raw_scan(kept, 0, kept.size(), capped);
        if (a.exit != std::string_view::npos || b.exit != std::string_view::npos || !(whole == capped)) continue;
        out.append(kept);
        raw = whole;
        p = t.end;
    }
    out.append(s.substr(p));
    return n;
}

// Where a comment that opens at s[at] ("<!--") ends.
std::size_t comment_end(std::string_view s, std::size_t at) {
    std::size_t p = at + 4;
    if (s.substr(p, 1) == ">") return p + 1;
    if (s.substr(p, 2) == "->") return p + 2;
    for (;;) {
        p = s.find("--", p);
        if (p == std::string_view::npos) return s.size();
        if (s.substr(p + 2, 1) == ">") return p + 3;
        if (s.substr(p + 2, 2) == "!>") return p + 4;
        ++p;
    }
}

std::string cap_tags(std::string_view s) {
    const std::size_t n = s.size();
    std::string out;
    out.reserve(n);
    std::size_t p = 0;
    while (p < n) {
        const std::size_t lt = s.find('<', p);
        if (lt == std::string_view::npos) {
            out.append(s.substr(p));
            break;
        }
        out.append(s.substr(p, lt - p));
        p = lt;
        if (opens_tag(s, p)) {
            const TagScan t = scan_tag(s, p);
            put_tag(out, s, p, t);
            p = t.end;
            if (s[lt + 1] != '/' && t.end <= n && s[t.end - 1] == '>')
                if (auto raw = raw_text_of(t.name)) p = copy_raw_text(out, s, p, std::move(*raw));
            continue;
        }
        std::size_t end;
        if (s.substr(p, 4) == "<!--") {
            end = comment_end(s, p);
        } else if (p + 1 < n && (s[p + 1] == '!' || s[p + 1] == '?' || s[p + 1] == '/')) {
            // Declarations, processing instructions and broken end tags are
            // comments to the tokenizer, up to the next ">".
            const std::size_t gt = s.find('>', p + 2);
            end = gt == std::string_view::npos ? n : gt + 1;
        } else {
            end = p + 1;  // a "<" that opens nothing is text
        }
        out.append(s.substr(p, end - p));
        p = end;
    }
    return out;
}

bool has_colour_function(std::string_view value, std::size_t paren) {
    std::size_t start = paren;
    while (start > 0) {
        const char c = value[start - 1];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) break;
        --start;
    }
    const std::string_view fn = value.substr(start, paren - start);
    return fn == "rgb" || fn == "rgba" || fn == "hsl" || fn == "hsla";
}

enum class StyleRule { Keep, Drop, StaticOnly, NotNegative };

// The rule of a property, by its standard name: a vendor prefix ("-webkit-",
// "-moz-", ...) is dropped first, and a name stands for every property that
// begins with it and a hyphen, so the logical forms (margin-block-start,
// inset-inline, the old -webkit-margin-before) follow the physical ones.
StyleRule style_rule(std::string_view name) {
    while (name.size() > 1 && name[0] == '-' && name[1] != '-') {
        const std::size_t dash = name.find('-', 1);
        if (dash == std::string_view::npos) break;
        name.remove_prefix(dash + 1);
    }
    struct Entry {
        std::string_view name;
        StyleRule rule;
    };
    static constexpr Entry kRules[] = {
        // Moving the message over the page around it. Positioning other than
        // static goes, so offsets only matter through margins; negative
        // lengths go from both all the same.
        {"position", StyleRule::StaticOnly},
        {"margin", StyleRule::NotNegative},
        {"inset", StyleRule::NotNegative},
        {"top", StyleRule::NotNegative},
        {"right", StyleRule::NotNegative},
        {"bottom", StyleRule::NotNegative},
        {"left", StyleRule::NotNegative},
        {"padding", StyleRule::Keep},
        {"offset", StyleRule::Drop},
        {"translate", StyleRule::Drop},
        {"rotate", StyleRule::Drop},
        {"scale", StyleRule::Drop},
        // Painting outside the element's own box.
        {"outline", StyleRule::Drop},
        {"box-shadow", StyleRule::Drop},
        {"text-shadow", StyleRule::Drop},
        {"box-reflect", StyleRule::Drop},
        // Binding code.
        {"behavior", StyleRule::Drop},
        {"binding", StyleRule::Drop},
    };
    for (const Entry& e : kRules)
        if (name == e.name || (name.starts_with(e.name) && name[e.name.size()] == '-')) return e.rule;
    return StyleRule::Keep;
}

// One "name: value" declaration as it may stay, or "" when it must go.
std::string clean_declaration(std::string_view decl) {
    const std::size_t colon = decl.find(':');
    if (colon == std::string_view::npos) return {};
    std::string name(trimset_view(decl.substr(0, colon), " \t\r\n\f"));
    const std::string_view value = trimset_view(decl.substr(colon + 1), " \t\r\n\f");
    // Custom properties ("--x") only matter to var(), which is not allowed.
    if (name.empty() || value.empty() || name.starts_with("--")) return {};
    for (char& c : name) {
        c = lowchr(c);
        if (!((c >= 'a' && c <= 'z') || c == '-')) return {};
    }
    const StyleRule rule = style_rule(name);
    if (rule == StyleRule::Drop) return {};

    std::string lower(value);
    int double_quotes = 0, single_quotes = 0;
    for (char& c : lower) {
        c = lowchr(c);
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '\\' || c == '<' || c == '>' || c == '@') return {};
        if (c == '"') ++double_quotes;
        if (c == '\'') ++single_quotes;
    }
    if (double_quotes % 2 || single_quotes % 2) return {};
    for (std::string_view bad : {"/*", "*/", "url(", "expression(", "behavior", "-moz-binding", "script:"})
        if (lower.find(bad) != std::string::npos) return {};
    for (std::size_t p = lower.find('('); p != std::string::npos; p = lower.find('(', p + 1))
        if (!has_colour_function(lower, p)) return {};
    if (rule == StyleRule::StaticOnly && lower != "static") return {};
    if (rule == StyleRule::NotNegative) {
        for (std::size_t i = lower.find('-'); i != std::string::npos; i = lower.find('-', i + 1))
            if (i + 1 < lower.size() && ((lower[i + 1] >= '0' && lower[i + 1] <= '9') || lower[i + 1] == '.'))
                return {};
    }
    return name + ": " + std::string(value);
}

}  // namespace

std::optional<std::string> clean_url(std::string_view value, bool image) {
    const std::string url = url_text(value);
    for (std::string_view scheme : {"http://", "https://", "mailto:"})
        if (istarts_with(url, scheme)) return url;
    if (image && istarts_with(url, "data:image/")) return url;
    return std::nullopt;
}

std::string clean_style(std::string_view style) {
    std::string result;
    std::size_t start = 0;
    while (start <= style.size()) {
        std::size_t end = style.find(';', start);
        if (end == std::string_view::npos) end = style.size();
        std::string decl = clean_declaration(style.substr(start, end - start));
        if (!decl.empty()) {
            if (!result.empty()) result += ' ';
            result += decl + ";";
        }
        start = end + 1;
    }
    return result;
}

namespace {

// Every piece of html, repaired to UTF-8 and with its tags capped, parsed in
// turn; write gets each piece's body element.
template <class Write>
void parse_pieces(std::string_view html, const Write& write) {
    // The caller converts the part to UTF-8; anything else that comes here
    // has its stray bytes replaced rather than guessed at.
    std::string repaired;
    if (!valid_utf8(html)) {
        repaired = repair_utf8(html, html.size() * kReplacementChar.size());
        html = repaired;
    }
    const std::string capped = cap_tags(html);
    html = capped;
    std::size_t from = 0;
    while (from < html.size()) {
        const std::size_t end = piece_end(html, from);
        parse_piece(html.substr(from, end - from), write);
        from = end;
    }
}

}  // namespace

std::string sanitize_html(std::string_view html, const HtmlPolicy& policy, int* blocked) {
    std::string result;
    result.reserve(html.size());
    Writer w(result, policy);
    parse_pieces(html, [&](const GumboNode* body) { write_children(w, body); });
    if (blocked) *blocked += w.blocked;
    return result;
}

std::string html_text(std::string_view html) {
    std::string result;
    TextWriter w(result);
    parse_pieces(html, [&](const GumboNode* body) { w.write(body); });
    while (!result.empty() && result.back() == '\n') result.pop_back();
    // Gumbo can still hand over a stray byte (see Writer).
    if (!valid_utf8(result)) result = repair_utf8(result, result.size() * kReplacementChar.size());
    return result;
}

}  // namespace veskal
