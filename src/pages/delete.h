// Deleting messages: one at a time after a confirmation page, or every
// checked box of an inbox page at once. Either way the browser returns to the
// inbox; the server removes the marked messages at QUIT.
//
// POP3 message numbers hold only within one session: mail deleted by another
// client between the inbox page and the delete moves every later message down.
// Where the server offers UIDL, the inbox gives each delete link a "uid" and
// each check box the message's unique id as its value, and a delete goes to
// the message that still carries that id, wherever it now stands; a message
// that has gone is left alone. Without UIDL the numbers are all there is.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/context.h"
#include "app/action.h"
#include "mail/pop3.h"

namespace veskal {

// One message as a delete request names it, and where the inbox stood.
struct DeleteRequest {
    int msg = 0;
    int start = 0;
    int top = 0;
    std::string uid;  // empty: the number alone names the message
};

// The number of the message that uid names on a logged-in connection: msg
// when its id is still uid, else the number now carrying uid, 0 when no
// message does. msg when uid is empty or the server offers no UIDL.
int delete_target(POP3Class& pop, int msg, std::string_view uid);

// As delete_target, with the server's listing already fetched (nullopt: no UIDL).
int delete_target(const std::optional<std::map<int, std::string>>& ids, int msg, std::string_view uid);

// Checks the message against the mailbox and shows the confirmation page,
// whose link repeats the request with "&confirm=yes". Ends the request.
[[noreturn]] void delete_confirm_page(const RequestContext& ctx, const DeleteRequest& request);

// Deletes one message, then redirects to the inbox with a fresh token.
[[noreturn]] void delete_single(const RequestContext& ctx, const DeleteRequest& request);

// Deletes the checked boxes of the inbox page that starts at request.msg and
// holds `range` messages (the posted form), then redirects to the inbox.
[[noreturn]] void delete_checked(const RequestContext& ctx, const DeleteRequest& request, int range);

// The "delete" action: picks one of the three above from the query
// ("range", "confirm"). The dispatcher has checked that "msg" is above 0.
void delete_action(RequestContext& ctx, Action action, const ActionArgs& args);

}  // namespace veskal
