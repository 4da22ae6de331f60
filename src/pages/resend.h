// Sending a message whose session ended while it was written: the send action
// with a session past its time-out, or one logged out in another tab, keeps
// the posted form sealed in a page that asks for the password again, and the
// "resend" action, given the right password, starts a new session and sends
// the kept form as the send action would have.
#pragma once

#include "app/action.h"

namespace veskal {

struct RequestContext;

// The session gate's hand-over for the send action when the session has
// ended (ctx.session holds the token's host and user id): the password page
// with the posted form sealed in it. Returns without output when nothing was
// posted, and the gate shows its own page.
void keep_unsent_message(RequestContext& ctx);

// The "resend" action: opens the kept form (a clear page when it was altered,
// kept for another login or address, or is too old; nothing is sent), checks
// the password with the mail server as a login does (a refusal shows the
// password page again with the form still sealed), starts a session and sends
// the form. Ends the request.
void resend_action(RequestContext& ctx, Action action, const ActionArgs& args);

}  // namespace veskal
