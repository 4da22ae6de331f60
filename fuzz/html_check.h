// The check that markup written into a page is inert: parsed again the way a
// browser would (Gumbo, HTML5), it holds no element that runs or loads
// anything, no event handler, no URL that runs script or smuggles a document
// in, and no style that loads or runs something.
#pragma once

#include <gumbo.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "common/text.h"
#include "fuzz_support.h"

namespace veskal::fuzz {

inline bool dangerous_element(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_IFRAME: case GUMBO_TAG_FRAME:
        case GUMBO_TAG_FRAMESET: case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED: case GUMBO_TAG_APPLET:
        case GUMBO_TAG_BASE: case GUMBO_TAG_LINK: case GUMBO_TAG_META: case GUMBO_TAG_FORM:
        case GUMBO_TAG_SVG: case GUMBO_TAG_MATH:
            return true;
        default:
            return false;
    }
}

inline bool url_attribute(std::string_view name) {
    for (std::string_view n : {"href", "src", "action", "formaction", "background", "poster", "cite", "longdesc",
                               "lowsrc", "dynsrc", "data", "codebase", "srcset", "xlink:href"})
        if (n == name) return true;
    return false;
}

// The scheme as a browser reads it: tabs and line ends inside are ignored,
// leading controls and spaces too.
inline std::string scheme_view(std::string_view value) {
    std::string v;
    for (char c : value)
        if (c != '\t' && c != '\n' && c != '\r') v.push_back(lowchr(c));
    std::size_t start = 0;
    while (start < v.size() && static_cast<unsigned char>(v[start]) <= 0x20) ++start;
    return v.substr(start, 16);
}

inline void check_url(GumboTag tag, std::string_view name, std::string_view value) {
    std::string v = scheme_view(value);
    check(!v.starts_with("javascript:") && !v.starts_with("vbscript:"), "a script URL survived", value);
    if (v.starts_with("data:"))
        check(tag == GUMBO_TAG_IMG && name == "src" && v.starts_with("data:image/"), "a data: URL survived", value);
}

// What makes a declaration load or run something; unknown property names and
// plain words are inert. Spaces are ignored, as CSS ignores them there.
inline void check_style(std::string_view value) {
    std::string v;
    for (char c : value)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') v.push_back(lowchr(c));
    for (std::string_view bad : {"url(", "expression(", "@import", "\\"})
        check(v.find(bad) == std::string::npos, "a style kept something that loads or runs", value);
    for (std::size_t start = 0; start <= v.size();) {
        std::size_t end = std::min(v.find(';', start), v.size());
        std::string_view decl = std::string_view(v).substr(start, end - start);
        check(!decl.starts_with("behavior:") && !decl.starts_with("-moz-binding:"), "a binding survived", value);
        // Judged by the standard name, as a browser applies a prefixed one.
        std::string_view name = decl.substr(0, decl.find(':'));
        while (name.size() > 1 && name[0] == '-' && name[1] != '-' && name.find('-', 1) != std::string_view::npos)
            name.remove_prefix(name.find('-', 1) + 1);
        // A name stands for itself and the properties that extend it ("outline-offset").
        auto is = [&name](std::string_view p) {
            return name == p || (name.starts_with(p) && name.size() > p.size() && name[p.size()] == '-');
        };
        for (std::string_view painter : {"outline", "box-shadow", "text-shadow", "box-reflect"})
            check(!is(painter), "a style that paints outside its box survived", value);
        if (name == "position") check(decl.ends_with(":static"), "a position other than static survived", value);
        for (std::string_view mover : {"margin", "inset", "top", "left", "right", "bottom"}) {
            if (!is(mover)) continue;
            const std::size_t colon = decl.find(':');
            for (std::size_t i = decl.find('-', colon); i != std::string::npos && i + 1 < decl.size();
                 i = decl.find('-', i + 1))
                check(!((decl[i + 1] >= '0' && decl[i + 1] <= '9') || decl[i + 1] == '.'), "a negative offset survived",
                      value);
        }
        start = end + 1;
    }
}

// The attributes whose URL a browser fetches by itself, without a click.
inline bool fetched_attribute(std::string_view name) {
    for (std::string_view n : {"src", "background", "poster", "lowsrc", "dynsrc", "data", "srcset", "codebase"})
        if (n == name) return true;
    return false;
}

// remote: whether the markup may load from other servers (the view asked for remote images).
inline void check_node(const GumboNode* node, bool remote) {
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
    const GumboElement& element = node->v.element;
    check(element.tag_namespace == GUMBO_NAMESPACE_HTML, "foreign (SVG or MathML) content survived");
    check(!dangerous_element(element.tag), "an element that runs or loads something survived",
          gumbo_normalized_tagname(element.tag));
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        std::string_view name = attr->name;
        check(!istarts_with(name, "on"), "an event handler survived", name);
        if (url_attribute(name)) check_url(element.tag, name, attr->value);
        if (!remote && fetched_attribute(name)) {
            const std::string v = scheme_view(attr->value);
            check(!v.starts_with("http:") && !v.starts_with("https:") && !v.starts_with("//"),
                  "a URL on another server that loads by itself survived", attr->value);
        }
        if (name == "style") check_style(attr->value);
    }
    for (unsigned i = 0; i < element.children.length; ++i)
        check_node(static_cast<const GumboNode*>(element.children.data[i]), remote);
}


// Fails (aborts) when html, as a browser would parse it, is not inert; with
// remote false also when it loads anything from another server.
inline void check_inert_html(std::string_view html, bool remote = true) {
    GumboOutput* parsed = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    check(parsed != nullptr, "the markup does not parse");
    check_node(parsed->root, remote);
    gumbo_destroy_output(&kGumboDefaultOptions, parsed);
}

}  // namespace veskal::fuzz
