/*
 * Checks the HTML cleaner from the outside. Hostile markup goes through sanitize_html, and reparse
 * reads the result back with the gumbo HTML5 parser as a page would. inspect walks the body
 * without recursion, and inspect_node records in Findings every comment, foreign or forbidden
 * element, handler, bad URL or style, and the text that would show. A case passes with no findings
 * and its text still present. The other tests compare exact output: formatting kept, styles
 * filtered by clean_style, URL schemes by clean_url, UTF-8 output, caps on deep nesting and huge
 * tags, and image sources governed by HtmlPolicy.
 */
#include <gtest/gtest.h>
#include <gumbo.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "mime/sanitize.h"

using namespace veskal;

namespace {

// Gumbo output must be freed with gumbo_destroy_output and the options it was parsed with. As a
// unique_ptr deleter this happens on every return.
struct GumboDeleter {
    void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
};
using Parsed = std::unique_ptr<GumboOutput, GumboDeleter>;

Parsed parse(const std::string& html) {
    // Gumbo builds a whole document, so even a fragment comes back inside html, head and body.
    return Parsed(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
}

// The root is the html element, and only its direct children are searched. Without a body the
// result is nullptr, and reparse then reports nothing.
const GumboNode* body_of(const GumboOutput* o) {
    const GumboVector& top = o->root->v.element.children;
    for (unsigned i = 0; i < top.length; ++i) {
        const auto* n = static_cast<const GumboNode*>(top.data[i]);
        if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_BODY) return n;
    }
    return nullptr;
}

// Gumbo has already resolved character references in attribute values, so an encoded scheme meets
// this prefix test in plain form. Only http, https and mailto pass, in any case, and data:image/
// passes only for an img source.
bool allowed_url(std::string_view url, bool image) {
    return istarts_with(url, "http://") || istarts_with(url, "https://") || istarts_with(url, "mailto:") ||
           (image && istarts_with(url, "data:image/"));
}

// What a browser would find in the cleaned page fragment: every problem, and
// the text it shows.
struct Findings {
    // One entry per finding; the first one is printed on failure.
    std::vector<std::string> problems;
    // Text and whitespace nodes, concatenated in document order.
    std::string text;
};

// Judges one node without descending into it. Text is collected. Comment and CDATA nodes are
// findings, and any other non-element type is reported as a template node.
void inspect_node(const GumboNode* node, Findings& f) {
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) {
        f.text += node->v.text.text;
        return;
    }
    if (node->type == GUMBO_NODE_COMMENT || node->type == GUMBO_NODE_CDATA) {
        f.problems.push_back("comment or CDATA node");
        return;
    }
    if (node->type != GUMBO_NODE_ELEMENT) {
        f.problems.push_back("template node");
        return;
    }
    const GumboElement& e = node->v.element;
    const std::string tag = gumbo_normalized_tagname(e.tag);
    // SVG and MathML content is parsed by other rules, so any such element counts, whatever its
    // tag.
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML) f.problems.push_back("foreign element " + tag);
    for (std::string_view bad : {"script", "style", "iframe", "frame", "frameset", "object", "embed", "applet",
                                 "form", "input", "button", "select", "textarea", "base", "meta", "link",
                                 "svg", "math", "template", "noscript", "title", "head"})
        if (tag == bad) f.problems.push_back("element " + tag);
    for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        const std::string name = a->name;
        const std::string value = a->value;
        // Any attribute name starting with on counts as a handler.
        if (istarts_with(name, "on")) f.problems.push_back("handler " + name);
        if (name == "href" && !allowed_url(value, false)) f.problems.push_back("href " + value);
        // The image rule applies only to img, so a data: source on another element is reported.
        if (name == "src" && !allowed_url(value, e.tag == GUMBO_TAG_IMG)) f.problems.push_back("src " + value);
        for (std::string_view bad : {"srcset", "background", "action", "formaction", "xlink:href", "id",
                                     "class", "name", "http-equiv"})
            if (name == bad) f.problems.push_back("attribute " + name);
        // Searched without case: url(, expression, a backslash, or the words fixed or absolute
        // anywhere in the value.
        if (name == "style" && (instri(value, "url(") || instri(value, "expression") || inchr(value, '\\') ||
                                instri(value, "fixed") || instri(value, "absolute")))
            f.problems.push_back("style " + value);
        if (name == "target" && value != "_blank") f.problems.push_back("target " + value);
    }
    // The rel value is compared as a whole string, so the order of the two words matters too.
    if (e.tag == GUMBO_TAG_A && gumbo_get_attribute(&e.attributes, "href")) {
        const GumboAttribute* rel = gumbo_get_attribute(&e.attributes, "rel");
        if (!rel || std::string(rel->value) != "noopener noreferrer")
            f.problems.push_back("link without rel=noopener noreferrer");
    }
}

// Every node under parent in document order (without recursion: cleaned
// trees may be thousands of levels deep).
void inspect(const GumboNode* parent, Findings& f) {
    // Each entry holds a parent and the index of its next child. An entry is popped once its
    // children are done, so depth lives on the heap.
    std::vector<std::pair<const GumboNode*, unsigned>> stack{{parent, 0}};
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        // Only elements are pushed, and the walk starts at body, so v.element is valid here.
        const GumboVector& children = node->v.element.children;
        if (next >= children.length) {
            stack.pop_back();
            continue;
        }
        // next advances before the push: push_back may move the entries that node and next refer
        // to, and neither is read afterwards.
        const auto* child = static_cast<const GumboNode*>(children.data[next++]);
        inspect_node(child, f);
        if (child->type == GUMBO_NODE_ELEMENT) stack.push_back({child, 0});
    }
}

// Parses the cleaned HTML the way the page will be parsed and reports on it.
Findings reparse(const std::string& cleaned) {
    Findings f;
    Parsed p = parse(cleaned);
    const GumboNode* body = body_of(p.get());
    if (body) inspect(body, f);
    return f;
}

struct HostileCase {
    const char* name;
    std::string html;
    // Null when no text has to remain.
    const char* visible;  // text that must still be shown; null when none
};

}  // namespace

// Each case pairs markup that could run script, load content or cover the page with the text that
// should survive. Parsed again, the output must yield no finding.
TEST(Sanitize, HostileHtmlLosesActiveContentAndKeepsText) {
    const HostileCase cases[] = {
        {"script element", "<script>alert(1)</script>ok", "ok"},
        {"script with source", "<SCRIPT SRC=//evil.example/x.js></SCRIPT>ok", "ok"},
        {"split script tag", "<scr<script>ipt>alert(1)</script>ok", "ok"},
        {"script inside link", "<a href=\"http://x.example/\"><script>alert(1)</script>ok</a>", "ok"},
        {"attribute break-out", "\"><script>alert(1)</script>ok", "ok"},
        {"image error handler", "<img src=x onerror=alert(1)>ok", "ok"},
        {"handler on allowed image", "<img src=\"http://e.example/x.png\" onerror=\"alert(1)\">ok", "ok"},
        {"handlers on a link", "<a href=\"http://x.example/\" onclick=\"alert(1)\" OnMouseOver=alert(1)>ok</a>", "ok"},
        {"body onload", "<body onload=alert(1)>ok", "ok"},
        {"javascript link", "<a href=\"javascript:alert(1)\">ok</a>", "ok"},
        {"tab inside scheme", "<a href=\"jav&#x09;ascript:alert(1)\">ok</a>", "ok"},
        {"line feed inside scheme", "<a href=\"java\nscript:alert(1)\">ok</a>", "ok"},
        {"decimal references",
         "<a href=\"&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)\">ok</a>", "ok"},
        {"named colon", "<a href=\"&#x6A;avascript&colon;alert(1)\">ok</a>", "ok"},
        {"leading control and spaces", "<a href=\" &#14;  javascript:alert(1)\">ok</a>", "ok"},
        {"upper-case scheme", "<a href=\"JaVaScRiPt:alert(1)\">ok</a>", "ok"},
        {"vbscript image", "<img src=\"vbscript:msgbox(1)\">ok", "ok"},
        {"data link", "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">ok</a>", "ok"},
        {"data html image", "<img src=\"data:text/html,<script>alert(1)</script>\">ok", "ok"},
        {"image srcset", "<img src=\"http://e.example/x.png\" srcset=\"javascript:alert(1)\">ok", "ok"},
        {"svg payload", "<svg onload=alert(1)><script>alert(1)</script></svg>ok", "ok"},
        {"svg link", "<svg><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>ok", "ok"},
        {"svg style", "<svg><style><img src=x onerror=alert(1)></style></svg>ok", "ok"},
        {"math link", "<math href=\"javascript:alert(1)\">x</math>ok", "ok"},
        {"math namespace confusion",
         "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)></style></mglyph></table></mtext></math>ok",
         "ok"},
        {"style url", "<div style=\"background:url(javascript:alert(1))\">ok</div>", "ok"},
        {"style expression", "<div style=\"width: expression(alert(1))\">ok</div>", "ok"},
        {"style escape", "<div style=\"background:u\\72l(http://e.example/x)\">ok</div>", "ok"},
        {"style by reference", "<div style=\"background:url&#40;http://e.example/x&#41;\">ok</div>", "ok"},
        {"style overlay", "<a href=\"http://x.example/\" style=\"position:fixed;top:0;width:100%\">ok</a>", "ok"},
        {"style element", "<style>body{background:url(http://evil.example/)}</style>ok", "ok"},
        {"meta refresh", "<meta http-equiv=\"refresh\" content=\"0;url=http://evil.example/\">ok", "ok"},
        {"base href", "<base href=\"http://evil.example/\">ok", "ok"},
        {"stylesheet link", "<link rel=stylesheet href=\"http://evil.example/x.css\">ok", "ok"},
        {"form", "<form action=\"http://evil.example/\"><input name=p type=password><button>go</button></form>ok",
         "ok"},
        {"isindex", "<isindex action=javascript:alert(1) type=image>ok", "ok"},
        {"select with style", "<select><option><style><img src=x onerror=alert(1)></style></option></select>ok",
         "ok"},
        {"iframe", "<iframe src=\"http://evil.example/\"></iframe>ok", "ok"},
        {"object and embed", "<object data=\"x.swf\"></object><embed src=\"x.swf\">ok", "ok"},
        {"frameset", "<frameset><frame src=\"http://evil.example/\"></frameset>", nullptr},
        {"template", "<template><script>alert(1)</script></template>ok", "ok"},
        {"noscript title", "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">x</noscript>ok", "ok"},
        {"comment", "<!--<img src=x onerror=alert(1)>-->ok", "ok"},
        {"conditional comment", "<!--[if gte IE 4]><script>alert(1)</script><![endif]-->ok", "ok"},
        {"cdata", "<![CDATA[<script>alert(1)</script>]]>ok", "ok"},
        {"xmp", "<xmp><script>alert(1)</script></xmp>ok", "ok"},
        {"plaintext", "<p>ok</p><plaintext><script>alert(1)</script>", "ok"},
        {"table background", "<table background=\"javascript:alert(1)\"><tr><td>ok</td></tr></table>", "ok"},
        {"ids and classes", "<div id=\"x\" class=\"cellheader\" name=\"y\">ok</div>", "ok"},
        {"leaving svg through </p>",
         "<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\"></a></style>ok", nullptr},
        {"noscript around style", "<noscript><style></noscript><img src=x onerror=alert(1)></style>ok", "ok"},
        {"quotes inside a value", "<img src=\"http://e.example/a.png\" alt=\"x&quot; onerror=&quot;alert(1)\">ok",
         "ok"},
        {"closing markup inside a title", "<a href=\"http://x.example/\" title=\"</a><script>alert(1)</script>\">ok</a>",
         "ok"},
        {"empty comment", "<!--><img src=x onerror=alert(1)>-->ok", "ok"},
        {"nested and unclosed", "<div><b>one <i>two <a href=\"http://x.example/\">ok", "ok"},
        {"misnested tables", "<table><tr><td>a</td></tr><script>alert(1)</script><tr><td>ok</table>", "ok"},
    };
    for (const auto& c : cases) {
        // Adds the case name to every failure in this iteration.
        SCOPED_TRACE(c.name);
        const std::string cleaned = sanitize_html(c.html);
        const Findings f = reparse(cleaned);
        // The streamed message is built only on failure, so front() is read only when problems is
        // not empty.
        EXPECT_TRUE(f.problems.empty()) << cleaned << "\n first problem: " << f.problems.front();
        if (c.visible) {
            EXPECT_NE(f.text.find(c.visible), std::string::npos) << cleaned;
        }
        // Parsing the result again gives the same tree: nothing changes
        // meaning between this parse and the browser's. (A blocked image
        // keeps no source, so the second pass would drop it: compared with
        // remote images let in.)
        const HtmlPolicy remote{true, {}};
        const std::string with_remote = sanitize_html(c.html, remote);
        EXPECT_EQ(sanitize_html(with_remote, remote), with_remote);
    }
}

// Output is in the parser's form. Values get double quotes, tables gain tbody, and list items are
// closed. Links gain target and rel, and a name attribute is removed while its element stays.
TEST(Sanitize, KeepsFormattingTablesListsLinksAndImages) {
    EXPECT_EQ(sanitize_html("<p align=center><b>Bold</b> <i>it</i><br>next</p>"),
              "<p align=\"center\"><b>Bold</b> <i>it</i><br>next</p>");
    EXPECT_EQ(sanitize_html("<table border=1 cellpadding=2><tr><td colspan=2 bgcolor=#fff>x</td></tr></table>"),
              "<table border=\"1\" cellpadding=\"2\"><tbody><tr><td colspan=\"2\" bgcolor=\"#fff\">x</td></tr>"
              "</tbody></table>");
    EXPECT_EQ(sanitize_html("<ul><li>one<li>two</ul>"), "<ul><li>one</li><li>two</li></ul>");
    EXPECT_EQ(sanitize_html("<a href=\"https://x.example/?a=1&amp;b=2\" title=t>go</a>"),
              "<a href=\"https://x.example/?a=1&amp;b=2\" title=\"t\" target=\"_blank\" "
              "rel=\"noopener noreferrer\">go</a>");
    EXPECT_EQ(sanitize_html("<a href=\"mailto:a@b.example\">m</a><a name=top>t</a>"),
              "<a href=\"mailto:a@b.example\" target=\"_blank\" rel=\"noopener noreferrer\">m</a><a>t</a>");
    EXPECT_EQ(sanitize_html("<img src=\"data:image/png;base64,AAAA\" alt=\"a &quot;b&quot;\" width=10>"),
              "<img src=\"data:image/png;base64,AAAA\" alt=\"a &quot;b&quot;\" width=\"10\">");
    EXPECT_EQ(sanitize_html("<font color=red face=Arial size=2>f</font><center>c</center>"),
              "<font color=\"red\" face=\"Arial\" size=\"2\">f</font><center>c</center>");
    // Unknown elements go, their text stays.
    EXPECT_EQ(sanitize_html("<blink>x</blink><o:p>y</o:p>"), "xy");
    // Text is escaped anew; a leading line feed inside <pre> survives the
    // browser's own parse.
    EXPECT_EQ(sanitize_html("a &lt;b&gt; &amp; \"q\""), "a &lt;b&gt; &amp; &quot;q&quot;");
    // The browser drops one line feed right after <pre>. The input's two line feeds parse as one
    // text line feed, and the output writes two so that one is left after the browser's parse.
    EXPECT_EQ(sanitize_html("<pre>\n\nx</pre>"), "<pre>\n\nx</pre>");
    // Only the body's content is written; the head's is dropped.
    EXPECT_EQ(sanitize_html("<html><head><title>t</title></head><body bgcolor=red>in</body></html>"), "in");
}

// Kept declarations are written as a lower-case name, ": ", the value and ";", joined by spaces. A
// declaration goes when it loads, computes or escapes, or holds a comment or a quoted semicolon.
// Absolute or fixed positioning, negative margins or offsets, outlines, shadows and reflections
// also go, while plain neighbours stay.
TEST(Sanitize, StyleKeepsOnlyPlainDeclarations) {
    const struct {
        const char* style;
        const char* expected;
    } cases[] = {
        {"color: red; font-weight:bold", "color: red; font-weight: bold;"},
        {"COLOR:#fff;;", "color: #fff;"},
        {"color: rgb(1, 2, 3); background-color: hsla(0,0%,0%,.5)",
         "color: rgb(1, 2, 3); background-color: hsla(0,0%,0%,.5);"},
        {"font-family: \"Times New Roman\", serif", "font-family: \"Times New Roman\", serif;"},
        {"background: URL(http://x.example/a.png); color: red", "color: red;"},
        {"background-image: image-set(\"http://x.example/a.png\" 1x)", ""},
        {"width: expression(alert(1))", ""},
        {"behavior: url(x.htc); -moz-binding: url(x.xml#y)", ""},
        {"color: red /* comment */", ""},
        {"color: \\72 ed", ""},
        {"font-family: \"a;b\"", ""},
        {"--x: 1; color: var(--x)", ""},
        {"position: absolute; top: 0", "top: 0;"},
        {"position: relative; top: -500px; left: 3px", "left: 3px;"},
        // Judged by the standard name: vendor prefixes and logical forms
        // follow the property they stand for.
        {"-webkit-margin-before: -110px; -webkit-margin-after:-1px; -webkit-margin-start: -2em; "
         "-webkit-margin-end: -3px; -webkit-margin-before: 4px",
         "-webkit-margin-before: 4px;"},
        {"margin-inline-start: -20px; margin-block: -1px 0; margin-block-end: -.5em; margin-inline: 0 -9px; "
         "margin-inline-end: 2px",
         "margin-inline-end: 2px;"},
        {"inset: -100px; inset-block-start: -1px; inset-inline: -2px; -webkit-inset-inline-end: -3px; inset: 0",
         "inset: 0;"},
        {"-webkit-position: fixed; -moz-position: absolute", ""},
        {"padding-block-start: 3px; padding-inline: 0 4px", "padding-block-start: 3px; padding-inline: 0 4px;"},
        // Painting outside the element's box.
        {"outline: 100000px solid black; outline-offset: 5px; -moz-outline: 9px solid red", ""},
        {"box-shadow: 0 0 0 100000px #000; -webkit-box-shadow: 0 0 0 100000px #000; text-shadow: 0 0 9px red", ""},
        {"-webkit-box-reflect: below 0; box-reflect: above; color: red", "color: red;"},
        {"-ms-behavior: x; -o-binding: y; -webkit-translate: 1px; -moz-offset-path: none", ""},
        {"-webkit-transform: none; -webkit-text-fill-color: red", "-webkit-transform: none; -webkit-text-fill-color: red;"},
        {"position: static", "position: static;"},
        {"margin: 0 -1px; margin-top: -.5em; margin-left: 2px; translate: 0 -900px", "margin-left: 2px;"},
        {"col\\or: red", ""},
        {"color", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_style(c.style), c.expected) << c.style;
}

// Outer spaces are trimmed and inner tabs and line feeds removed, as a browser's URL parser does.
// Then only http:, https: and mailto: pass, in any case, plus data:image/ for images. A space in
// the scheme is not removed, so "java script:" fails.
TEST(Sanitize, UrlSchemes) {
    const struct {
        const char* url;
        bool image;
        std::optional<std::string> expected;
    } cases[] = {
        {"http://x.example/", false, "http://x.example/"},
        {"  HTTPS://x.example/a b  ", false, "HTTPS://x.example/a b"},
        {"mailto:a@b.example", false, "mailto:a@b.example"},
        {"\thttp://x.exa\nmple/", false, "http://x.example/"},
        {"data:image/gif;base64,R0lG", true, "data:image/gif;base64,R0lG"},
        {"data:image/gif;base64,R0lG", false, std::nullopt},
        {"data:text/html,x", true, std::nullopt},
        {"javascript:alert(1)", false, std::nullopt},
        {"java script:alert(1)", false, std::nullopt},
        {"ftp://x.example/", false, std::nullopt},
        {"//x.example/", false, std::nullopt},
        {"/relative", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_url(c.url, c.image), c.expected) << c.url;
}

// The page is UTF-8: text and character references come out as characters,
// in text and in attribute values, with only the markup characters escaped.
TEST(Sanitize, WritesCharactersInUtf8) {
    // References become characters, including one beyond U+FFFF, and &nbsp; becomes the bytes C2
    // A0. Only &, < and " stay escaped.
    EXPECT_EQ(sanitize_html("<p>caf\xC3\xA9 &euro;&nbsp;&#8211;&#x1F600; &amp;&lt;&quot;</p>"),
              "<p>caf\xC3\xA9 €\xC2\xA0–😀 &amp;&lt;&quot;</p>");
    EXPECT_EQ(sanitize_html("<span title=\"&euro; &quot;x&quot; \xE6\x97\xA5\">t</span>"),
              "<span title=\"€ &quot;x&quot; 日\">t</span>");
    // Bytes that are not UTF-8 (the caller converts, so only a stray byte
    // gets here) become U+FFFD, never a raw byte.
    EXPECT_EQ(sanitize_html("<p>caf\xE9 \x93q\x94</p>"), "<p>caf\xEF\xBF\xBD \xEF\xBF\xBDq\xEF\xBF\xBD</p>");
}

TEST(Sanitize, LongAndDeepMarkupIsCleanedInBoundedPieces) {
    // Nesting far beyond one piece: every word is kept and the result is
    // well formed (parsing it again changes nothing).
    std::string deep;
    // 12000 unclosed divs, each holding one w. inspect's own stack keeps the walk of the result
    // off the call stack.
    for (int i = 0; i < 12000; ++i) deep += "<div>w";
    const std::string cleaned = sanitize_html(deep);
    EXPECT_EQ(sanitize_html(cleaned), cleaned);
    const Findings f = reparse(cleaned);
    EXPECT_EQ(f.text, std::string(12000, 'w'));
    EXPECT_TRUE(f.problems.empty());

    // A cut that falls inside a script cannot let it run.
    std::string cut;
    // 9999 copies of eight bytes put 79,992 bytes before the script.
    for (int i = 0; i < 9999; ++i) cut += "<b>x</b>";
    cut += "<script>a<b>alert(1)</b></script>";
    const Findings g = reparse(sanitize_html(cut));
    EXPECT_TRUE(g.problems.empty());
}

namespace {

// n attributes "a0=1 a1=1 ..." for one tag.
std::string attributes(int n) {
    // Each attribute has its own leading space, so attributes(255) writes a0 through a254 right
    // after a tag name.
    std::string a;
    for (int i = 0; i < n; ++i) a += " a" + std::to_string(i) + "=1";
    return a;
}

}  // namespace

TEST(Sanitize, TagsAreCappedBeforeTheParse) {
    // Attribute 256 stays, 257 goes; so does one past 64 kB of its tag.
    EXPECT_EQ(sanitize_html("<p" + attributes(255) + " title=\"kept\" align=\"gone\">x</p>"), "<p title=\"kept\">x</p>");
    EXPECT_EQ(sanitize_html("<p title=\"" + std::string(70000, 't') + "\" align=center>x</p>y"), "<p>x</p>y");
    // The close of a cut tag stays as it was, self-closing included.
    EXPECT_EQ(sanitize_html("<br" + attributes(300) + "/>z"), "<br>z");

    // An 80,000-attribute tag (about 0.7 MB) comes out as a plain tag, and
    // quickly; so does one where only a tag of another reading is one: in
    // <svg> a <style> holds markup.
    const std::string many = attributes(80000);
    // In the second input the tag sits in svg, where style content is markup, so the cap meets a
    // real tag.
    for (const std::string& html : {"<div" + many + " title=t>text</div><b>after</b>",
                                    "<svg><style><b" + many + ">text</b></style></svg><b>after</b>"}) {
        const auto started = std::chrono::steady_clock::now();
        const std::string cleaned = sanitize_html(html);
        const auto took = std::chrono::steady_clock::now() - started;
        // A wide bound: only work far out of proportion to the input fails it.
        EXPECT_LT(took, std::chrono::seconds(5));
        // Under 64 kB means the attributes did not pass through. The checks on text and the final
        // b element show that the rest is read as before.
        EXPECT_LT(cleaned.size(), 64u * 1024) << cleaned.substr(0, 200);
        EXPECT_TRUE(cleaned.find("text") != std::string::npos) << cleaned.substr(0, 200);
        EXPECT_TRUE(cleaned.ends_with("<b>after</b>")) << cleaned.substr(0, 200);
    }
}

// Caps must read the input as the parser will. Inside style, script, title and comments, "<" opens
// no tag, and a quoted ">" closes none. Each result must also reparse without findings.
TEST(Sanitize, CappingKeepsRawTextAndCommentsAsTheyWere) {
    const std::string many = attributes(300);
    // In the first case the style ends at the "</style>" inside z's value. What follows becomes an
    // i element, the text "\">x" written as &quot;&gt;x, two end tags with nothing to close, and
    // y.
    const struct {
        const char* name;
        std::string html;
        std::string expected;
    } cases[] = {
        // The end of a style hides in a value past the cap: the style still
        // ends there, and what follows is markup as before.
        {"style end inside a dropped value", "<style><a" + many + " z=\"</style><i>on</i>\">x</a></style>y",
         "<i>on</i>&quot;&gt;xy"},
        // Dropping z would lose the "<script>" that keeps the first
        // "</script>" from ending the script, and the image would run free.
        {"script escape inside a dropped value",
         "<script><!-- <a" + many + " z=\"<script>\"> </script><img src=\"http://x.example/e.png\"></script><b>after</b>",
         "<b>after</b>"},
        {"tag inside a comment", "<!-- <p" + many + "> --><i>i</i>", "<i>i</i>"},
        {"quoted \">\" does not end the tag", "<p" + many + " z=\"a>b\" title=t>x</p>", "<p>x</p>"},
        {"title text is not markup", "<title><b" + many + "></title><i>i</i>", "<i>i</i>"},
    };
    for (const auto& c : cases) {
        const std::string cleaned = sanitize_html(c.html);
        EXPECT_EQ(cleaned, c.expected) << c.name;
        EXPECT_TRUE(reparse(cleaned).problems.empty()) << c.name;
    }
}

// Nothing that the cleaned HTML keeps fetches from another server unless the
// view asks for remote images: an image keeps its place without its source
// and is counted; links still work; everything else that could load was
// never kept.
TEST(Sanitize, RemoteContentBlockedUnlessAsked) {
    const struct {
        const char* name;
        std::string html;
        std::string blocked;  // the default
        // Only remote img sources count; data: images, backgrounds, srcset and dropped loading
        // elements do not.
        int count;
        std::string allowed;  // remote images asked for
    } cases[] = {
        {"tracking pixel", "<img src=\"http://t.example/p.gif?u=1\" width=1 height=1 border=0>x",
         "<img width=\"1\" height=\"1\" border=\"0\">x", 1,
         "<img src=\"http://t.example/p.gif?u=1\" width=\"1\" height=\"1\" border=\"0\">x"},
        {"https, either case, padded", "<IMG SRC=\" HTTPS://cdn.example/a.png\" alt=logo>",
         "<img alt=\"logo\">", 1, "<img src=\"HTTPS://cdn.example/a.png\" alt=\"logo\">"},
        {"three images", "<p><img src=http://a.example/1><img src=http://a.example/2><img src=https://a.example/3></p>",
         "<p><img><img><img></p>", 3,
         "<p><img src=\"http://a.example/1\"><img src=\"http://a.example/2\"><img src=\"https://a.example/3\"></p>"},
        {"data: image is local", "<img src=\"data:image/gif;base64,R0lGOD==\">", "<img src=\"data:image/gif;base64,R0lGOD==\">",
         0, "<img src=\"data:image/gif;base64,R0lGOD==\">"},
        {"links still work", "<a href=\"https://shop.example/a\">a</a>",
         "<a href=\"https://shop.example/a\" target=\"_blank\" rel=\"noopener noreferrer\">a</a>", 0,
         "<a href=\"https://shop.example/a\" target=\"_blank\" rel=\"noopener noreferrer\">a</a>"},
        {"style background", "<div style=\"background: url(http://t.example/b.png); color: red\">x</div>",
         "<div style=\"color: red;\">x</div>", 0, "<div style=\"color: red;\">x</div>"},
        {"background attribute", "<table background=\"http://t.example/bg.png\"><tr><td background=http://t.example/c>x",
         "<table><tbody><tr><td>x</td></tr></tbody></table>", 0, "<table><tbody><tr><td>x</td></tr></tbody></table>"},
        {"srcset alone", "<img srcset=\"http://t.example/a.png 1x\">x", "x", 0, "x"},
        {"elements that load", "<video poster=http://t.example/v src=http://t.example/v.mp4></video>"
                               "<audio src=http://t.example/a></audio><input type=image src=http://t.example/i>"
                               "<object data=http://t.example/o></object><embed src=http://t.example/e>"
                               "<iframe src=http://t.example/f></iframe><link rel=stylesheet href=http://t.example/s>"
                               "<picture><source srcset=http://t.example/p></picture>x",
         "x", 0, "x"},
        {"cid: without the view's parts", "<img src=\"cid:logo@x\">x", "x", 0, "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int count = 0;
        // count starts at 0, so the check reads only what this call reports.
        EXPECT_EQ(sanitize_html(c.html, {}, &count), c.blocked);
        EXPECT_EQ(count, c.count);
        int none = 0;
        // With remote images allowed, nothing is withheld. The two outputs differ only in img src.
        EXPECT_EQ(sanitize_html(c.html, HtmlPolicy{true, {}}, &none), c.allowed);
        EXPECT_EQ(none, 0);
    }
}

// A cid: source takes the address the view gives for that part, and only a
// cid: source may: the same address written by the message stays out.
TEST(Sanitize, CidSourcesTakeTheViewsAddress) {
    // cid gets the id without "cid:" and without leading spaces, and returns an address or
    // nullopt. An unknown id and an img already using the view's address both lose the element. A
    // cid: link keeps its text but loses href, target and rel.
    HtmlPolicy policy;
    policy.cid = [](std::string_view id) -> std::optional<std::string> {
        if (id == "logo@x") return "/cgi-bin/v.cgi?action=att&msg=3&seq=2&sess=T";
        return std::nullopt;
    };
    EXPECT_EQ(sanitize_html("<img src=\" cid:logo@x\" alt=l><img src=\"cid:other@x\">"
                            "<img src=\"/cgi-bin/v.cgi?action=att&amp;msg=3&amp;seq=2&amp;sess=T\">"
                            "<a href=\"cid:logo@x\">a</a>",
                            policy),
              "<img src=\"/cgi-bin/v.cgi?action=att&amp;msg=3&amp;seq=2&amp;sess=T\" alt=\"l\"><a>a</a>");
}
