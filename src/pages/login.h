// The login page: the first page a user sees and the page every dead end falls back to.
#pragma once

#include <functional>
#include <string>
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

// Refuses a login with its message (page markup, outside text escaped); it
// must end the request.
using LoginRefusal = std::function<void(std::string_view message)>;

// Checks a login with the mail server before any session exists, as the login
// action does: nothing empty, a host that AllowedMailHosts admits, then USER,
// PASS and QUIT. A locked mailbox ([IN-USE]) counts as verified, since servers
// refuse with it only after the password was accepted. Returns when verified;
// every refusal goes to `refused`.
void verify_login(const RequestContext& ctx, const std::string& host, const std::string& userid,
                  const std::string& password, const LoginRefusal& refused);

// Starts the session of a verified login: ctx.session and the working
// directory, the "SessionExpired" flag cleared. Returns the session's token;
// a key that cannot be read or made ends the request with an error page.
std::string start_session(RequestContext& ctx, const std::string& host, const std::string& userid,
                          const std::string& password);

// The "login" action: reads the posted form, makes the session token and the
// user's working directory, clears the "SessionExpired" flag and redirects to the
// inbox. Returns without output when there is no body (the caller shows the
// login page); every failure ends with an error page.
void login_action(RequestContext& ctx);

}  // namespace veskal
