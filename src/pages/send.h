// The "sendmail" action: the posted compose form becomes one outgoing
// message, and the page says whether the server took it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/action.h"
#include "mail/message.h"

namespace veskal {

struct RequestContext;

inline constexpr std::string_view kCheckAndRetry = " - check your message and try again";

// The message a posted form asks for, and the way it was posted (the
// failure page of a URL-encoded post shows no SMTP code).
struct SendForm {
    OutgoingMessage message;
    bool url_encoded = false;
    // Files of the attachment folder that this post put there: taken out
    // again when the message is not sent, so the folder stays as it was.
    std::vector<std::string> uploaded;
};

// Reads the compose form from a multipart/form-data or URL-encoded body
// (fields emfr, emto, emcc, embc, emsu, text) into a message for the
// configured SMTP server. A form that cannot be sent ends the request with
// its error page.
SendForm read_send_form(const RequestContext& ctx, std::string_view body, std::string_view content_type);

// True when from is an address the compose page could offer this user: the
// user id itself, or an address whose local part equals the user id's (any
// letter case). Anything else is not sent.
bool from_allowed(std::string_view from, std::string_view userid);

// Refuses a From that from_allowed rejects; otherwise sends the message with
// the files of the user's attachment folder and writes the success or failure
// page; ends the request. A message sent empties the folder.
[[noreturn]] void send_form(const RequestContext& ctx, const SendForm& form);

// Reads the compose form from a posted body of the given content type and
// sends it as above, releasing the body once read. Ends the request. Every
// posted compose form goes through here, the one kept while a session had
// ended too (pages/resend), so whatever a send takes from the body belongs here.
[[noreturn]] void send_posted(const RequestContext& ctx, std::string body, std::string_view content_type);

// The action: reads the POST body and goes on as above. Ends the request.
void sendmail_action(RequestContext& ctx, Action action, const ActionArgs& args);

}  // namespace veskal
