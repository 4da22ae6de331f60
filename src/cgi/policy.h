// The Content-Security-Policy of every page the program writes: nothing loads
// or runs but what the program itself serves, its own fixed inline scripts
// (allowed by hash) and the script file beside the style sheet.
#pragma once

#include <string>
#include <string_view>

namespace veskal {

// "'sha256-<Base64>'" of the text, as a policy source expression.
std::string script_hash(std::string_view script);

// The policy value. style_sheet is the CSSFile setting: an absolute http(s)
// URL adds its origin to style-src and script-src (the script file sits
// beside it). remote_images lets img-src load from any http(s) origin.
std::string content_security_policy(std::string_view style_sheet, bool remote_images);

// The program's script file, beside the style sheet: "/css/VESKAL.css" gives
// "/css/veskal.js". Empty when there is no style sheet.
std::string script_file_url(std::string_view style_sheet);

}  // namespace veskal
