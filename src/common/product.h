// The product's name, version and website, written into pages, banners and
// the mail it sends.
#pragma once

namespace veskal {

inline constexpr const char* kProductName = "VESKAL";
inline constexpr const char* kProductVersion = "VESKAL v0.32";
inline constexpr const char* kWebsiteLink = "https://veskal.example.org/";
inline constexpr const char* kBannerCredit = "webmail for CGI web servers";

}  // namespace veskal
