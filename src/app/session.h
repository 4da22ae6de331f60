// The session token that carries mail host, user id and password from page to page,
// the session gate of every request that carries one, and logout.
//
// The token's fields are "^" marker "^" stamp "^" host "^" user id "^" password
// "^" login time (the moment the mail server verified the login, in microseconds),
// sealed with AES-256-GCM under a key kept beside the program (mode 0600) and
// bound to the client address as authenticated data, then written in the URL-safe
// Base64 alphabet without padding for the "sess" parameter. Anyone who sees a URL learns nothing from the token, and a
// token presented from another address does not open.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "app/context.h"
#include "app/state_store.h"

namespace veskal {

// Changed when tokens of an earlier kind must no longer open: "VK" tokens were
// made by logins that the mail server never verified.
inline constexpr std::string_view kSessionMarker = "VK2";

// The clock of login and logout times: microseconds since 1970 (UTC).
std::int64_t session_clock();

// The sealing key: 32 bytes read from `key_file`, created there from the system's
// secure random source on first use. nullopt when it can be neither read nor made.
std::optional<std::string> session_key(const std::string& key_file);

// Seals the fields with a fresh stamp (local time, 14 digits) and the login
// time. Empty on failure (no key, crypto failure). A token with login time 0
// is closed by any logout of its user.
std::string session_create(std::string_view host, std::string_view userid, std::string_view password,
                           std::string_view client_addr, const std::string& key_file,
                           std::int64_t login_time = 0);

// The token's fields, or nullopt when it does not open or is not well formed.
struct SessionFields {
    std::string host, userid, password, stamp;
    std::int64_t login_time = 0;
};
std::optional<SessionFields> session_open(std::string_view token, std::string_view client_addr,
                                          const std::string& key_file);

// Seals arbitrary bytes with the session key (AES-256-GCM, a fresh nonce),
// `aad` authenticated but not kept: the key file is made on first use as for
// tokens. Empty on failure. Whatever is sealed this way must use authenticated
// data that no token uses, so one kind never opens as the other.
std::string session_seal(std::string_view plain, std::string_view aad, const std::string& key_file);

// The bytes sealed by session_seal with the same `aad` and key; nullopt for
// anything altered, cut, or sealed under other data or another key.
std::optional<std::string> session_unseal(std::string_view sealed, std::string_view aad, const std::string& key_file);

// The token is not older than `timeout` seconds at `now` (local standard time,
// as date_now gives it). Exactly `timeout` old is still fresh; a stamp in the
// future is fresh.
bool session_fresh(const SessionFields& fields, double timeout, std::time_t now);

// What a token is worth: none given, one that does not open (altered, another
// key or client address, not well formed), too old, or fresh. The fields of a
// token that opened go to *opened when it is given.
enum class SessionVerdict { Empty, Corrupted, Expired, Fresh };
SessionVerdict session_check(std::string_view token, double timeout, std::string_view client_addr,
                             const std::string& key_file, std::optional<SessionFields>* opened = nullptr);

// Stands for a "sess" value that is not token text: it never opens, and unlike the
// client's text it is safe to write into a page or a header.
inline constexpr std::string_view kNotAToken = "-";

// The "sess" parameter as the request carries it, percent-decoded: the token text,
// or kNotAToken when it holds anything a token cannot. Only this value is ever
// written back into pages and headers.
std::string session_token_param(std::string_view raw);

// A fresh token for the request's session (pages that write links); it keeps
// the session's login time.
std::string session_renew(const RequestContext& ctx);

// The fresh token of a page that the session gate let through: no second
// check, since the gate opened the request's token. Only a token that cannot
// be made (the key unreadable) ends the request, with the expired-session page.
std::string page_token(const RequestContext& ctx);

// The session gate of a request with a token: a corrupted token or one that is
// not fresh ends the request with its page; otherwise the session's fields and
// working directory are set. False when the user has logged out since the
// token's login (the "SessionExpired" flag, or a logout moment kLoggedOutKey
// not before the login time) and the action is not "login": the caller shows
// the login page.
//
// `closed`, when given, takes a token that opened but is too old, and a
// session logged out since, with the token's host, user id and login time in
// ctx.session; it ends the request itself (the send action keeps what was
// posted this way), or returns and the gate goes on as without it.
using SessionClosed = void (*)(RequestContext&);
bool session_gate(RequestContext& ctx, std::string_view action, SessionClosed closed = nullptr);


// The request's state store, made on the first call from StateStore. A
// setting that does not parse ends the request with a page that says so; it
// never falls back to the files.
StateStore& request_store(const RequestContext& ctx);

// Ends the request with the page of a state store that cannot be reached,
// naming its host and port (never the password).
[[noreturn]] void store_unreachable_page(const RequestContext& ctx);

// The "logout" action: clears the user's working directory, sets the
// "SessionExpired" flag, records the logout time, which closes every token of
// a login before it, and redirects to ScriptURL.
[[noreturn]] void logout(RequestContext& ctx);

// The INI section of a user's flags: user id "@" host.
std::string user_section(std::string_view userid, std::string_view host);

}  // namespace veskal
