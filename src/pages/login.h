// The login page: the first page a user sees and the page every dead end falls back to.
#pragma once

#include <string_view>

namespace veskal {

struct RequestContext;

inline constexpr std::string_view kLoginHeading = "Enter Email Login Details";

// Writes the complete login page and ends the request. The password is accepted
// for the caller's convenience but never written into the page.
[[noreturn]] void login_page(std::string_view userid, std::string_view password, std::string_view host,
                             std::string_view heading, std::string_view script_url, int cache_control,
                             std::string_view css, int page_width, std::string_view website_link,
                             bool rawcgi);

// The login page for the current request: user id and host of the session (empty
// without one), the standard heading.
[[noreturn]] void login_page(const RequestContext& ctx);

// The "login" action: reads the posted form, makes the session token and the
// user's working directory, clears the "SessionExpired" flag and redirects to the
// inbox. Returns without output when there is no body (the caller shows the
// login page); every failure ends with an error page.
void login_action(RequestContext& ctx);

}  // namespace veskal
