#include "cgi/policy.h"

#include "cgi/scripts.h"
#include "common/base64.h"
#include "common/sha256.h"
#include "common/text.h"

namespace veskal {

namespace {

// The scheme, host and port of an absolute http(s) URL; empty for a path.
std::string_view origin_of(std::string_view url) {
    if (!istarts_with(url, "http://") && !istarts_with(url, "https://")) return {};
    const std::size_t host = url.find("//") + 2;
    const std::size_t end = url.find_first_of("/?#", host);
    std::string_view origin = url.substr(0, end);
    // Only characters a policy may hold: anything else stays out of the header.
    for (char c : origin)
        if (c <= ' ' || c == ';' || c == ',' || c == '\'' || c == 0x7f) return {};
    return origin;
}

}  // namespace

namespace {

std::string digest_source(const std::array<std::uint8_t, 32>& digest) {
    return "'sha256-" + EncodeString64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "'";
}

// The fixed scripts' digests, worked out by the compiler.
constexpr auto kPageScriptDigests = [] {
    std::array<std::array<std::uint8_t, 32>, kPageScripts.size()> digests{};
    for (std::size_t i = 0; i < kPageScripts.size(); ++i) digests[i] = sha256(kPageScripts[i]);
    return digests;
}();

}  // namespace

std::string script_hash(std::string_view script) { return digest_source(sha256(script)); }

std::string script_file_url(std::string_view style_sheet) {
    if (style_sheet.empty()) return {};
    const std::size_t slash = style_sheet.find_last_of('/');
    return std::string(slash == std::string_view::npos ? std::string_view() : style_sheet.substr(0, slash + 1)) +
           "veskal.js";
}

std::string content_security_policy(std::string_view style_sheet, bool remote_images) {
    const std::string_view origin = origin_of(style_sheet);
    const std::string own = origin.empty() ? "'self'" : "'self' " + std::string(origin);
    std::string policy = "default-src 'none'; script-src " + own;
    for (const auto& digest : kPageScriptDigests) policy += " " + digest_source(digest);
    // Style attributes come from the sanitised mail, different on every page:
    // no hash can name them ahead of the body, and scripts stay closed.
    policy += "; style-src " + own + " 'unsafe-inline'";
    policy += remote_images ? "; img-src 'self' data: https: http:" : "; img-src 'self' data:";
    policy += "; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
    return policy;
}

}  // namespace veskal
