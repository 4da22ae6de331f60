// The actions "reply" and "forward": the message named in the query (number
// and unique id) is fetched from the mailbox again, and the compose page is
// filled from it: recipients, subject, the quote of its text and, for a
// forward, its attachments in the user's attachment folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/action.h"

namespace veskal {

struct RequestContext;

enum class ReplyKind { Reply, ReplyAll, Forward };

// The query of a reply, reply-all or forward link of message msg with its
// unique id (none when uid is empty), without the session:
// "action=reply&msg=3&uid=..." ("&all=1" for reply-all).
std::string reply_query(ReplyKind kind, int msg, std::string_view uid);

// A unique id as a query may carry it: 1 to 70 printable ASCII characters
// (0x21-0x7E), as RFC 1939 makes them; nullopt for anything else.
std::optional<std::string> valid_uid(std::string_view uid);

// The actions "reply" (with "all=1": reply-all) and "forward" for message
// args.msg. Ends the request: with the compose page, or with an error page
// for a bad number or id, a message that has gone, or a mailbox that cannot
// be opened.
void reply_action(RequestContext& ctx, Action action, const ActionArgs& args);

}  // namespace veskal
