// A posted form kept in a page while its session cannot send it: the send
// action that arrives with a session past its time-out, or one logged out in
// another tab, writes the body it was given into the password page sealed
// with the session key, and the resend action opens it again after the
// password has been checked.
//
// The sealed text is "VKF1" NL expiry NL content type NL body, sealed with
// AES-256-GCM under the session key with authenticated data that names its
// kind, the user id, the mail host and the client address, so it opens only
// for the login it was kept for, from the same address, before its expiry,
// and never as a session token. Written in the URL-safe Base64 alphabet for a
// hidden form field; it never goes into a URL.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace veskal {

// How long a kept form can be sent: a password page is answered within minutes.
inline constexpr std::time_t kSealedFormLifetime = 3600;

// A posted body as the request carried it.
struct KeptForm {
    std::string content_type;
    std::string body;
};

// Whose form it is: it opens only for the same three values.
struct FormBinding {
    std::string_view userid, host, client_addr;
};

// The sealed text, at most max_sealed_form_text() characters; empty when the
// form is too large for that (checked before any work) or the key cannot be
// read or made.
std::string seal_form(const KeptForm& form, const FormBinding& binding, std::time_t expires,
                      const std::string& key_file);

// The largest sealed text: the page that carries it must still post within
// the body cap, with room for the password and the other fields.
std::size_t max_sealed_form_text();

enum class SealedFormFault {
    None,
    // Not sealed text, cut, altered, or sealed for another login, address or key.
    Unreadable,
    // Opened, but its time has passed.
    Expired,
};

struct OpenedForm {
    SealedFormFault fault = SealedFormFault::Unreadable;
    KeptForm form;  // set when fault is None
};

// Opens a sealed text at time `now` (seconds since 1970).
OpenedForm open_form(std::string_view text, const FormBinding& binding, std::time_t now, const std::string& key_file);

}  // namespace veskal
