// Cleaning the HTML of a received message before it becomes part of a page.
//
// Hostile HTML mail is the main attack on a webmail page, so the markup is
// never filtered by searching the text: it is parsed with Gumbo (a standard
// HTML5 parser, the same tree a browser builds) and written back from the
// tree, keeping only an allowlist of elements and attributes, with text and
// attribute values escaped anew. Scripts, styles, frames, embedded objects,
// forms, foreign (SVG, MathML) content and everything that loads or runs
// something are removed with their content; other elements that are not on
// the list are dropped but their text stays. Links open in a new window that
// cannot reach back to the page.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veskal {

// What the cleaned HTML may load. Images from other servers (an http or
// https source) are left out unless remote_images is set: the image element
// stays, with its size and alternative text, but without its source, so
// nothing tells the sender that the message was opened. Nothing else that
// is kept loads anything (styles lose url(), elements that load are
// removed). A "cid:" source names a part of the same message: cid gives the
// address the page uses for it (a data: URL or the program's own download
// link), written as given; without cid, or when it finds no part, the image
// goes like any other without an acceptable source.
struct HtmlPolicy {
    bool remote_images = false;
    std::function<std::optional<std::string>(std::string_view content_id)> cid;
};

// The inside of a page body holding only allowed markup, from HTML in UTF-8
// (the part converted from its charset), written back in UTF-8: text and
// character references come out as characters ("&euro;" as the euro sign),
// with only "&", "<", ">" and the double quote escaped. Bytes that are not
// UTF-8 become U+FFFD.
// A tag keeps at most 256 attributes and 64 kB of them; the rest are dropped
// before the parse, which keeps hostile tags from costing quadratic time.
// `blocked`, when given, grows by the number of remote images left out.
std::string sanitize_html(std::string_view html, const HtmlPolicy& policy = {}, int* blocked = nullptr);

// The text of HTML in UTF-8 as plain lines, parsed as sanitize_html parses
// it: no markup, character references as characters, the content of
// scripts, styles and the head left out, white space folded as a browser
// folds it (but in <pre>), a line break for <br> and around blocks. Not
// escaped.
std::string html_text(std::string_view html);

// A URL attribute value as the page may carry it, or nullopt when it must
// go. Control characters are removed and spaces trimmed from both ends; the
// rest must begin with "http://", "https://" or "mailto:" (either case), or
// for an image source also "data:image/".
std::optional<std::string> clean_url(std::string_view value, bool image);

// A style attribute keeping only plain declarations: a property name of
// letters and hyphens and a value without url(), expression(), behavior,
// -moz-binding, @-rules, escapes, comments or any function other than the
// colour functions. Positioning other than static, negative margins and
// offsets, the transform properties, and outlines and shadows (which paint
// outside the element) go too, so a message cannot lay itself over the page
// around it. A property is judged by its standard name: vendor prefixes and
// logical forms follow the property they stand for. "" when nothing is left.
std::string clean_style(std::string_view style);

}  // namespace veskal
