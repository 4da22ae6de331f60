// The message view: one message on one page, with a navigation bar, a header
// summary and, by action, the rendered body, the raw body text or the raw
// header. The page opens its own POP3 session and closes it at the end.
#pragma once

#include <string>

#include "app/context.h"
#include "app/action.h"

namespace veskal {

enum class ViewMode { Read, Source, Headers };

// What the page is asked for.
struct ViewRequest {
    std::string token;  // fresh; every link carries it
    int msg = 0;        // message number; above the mailbox size shows the last message
    int top = 0;        // handed back to the inbox in the Inbox link
    ViewMode mode = ViewMode::Read;
    bool admin = false;  // offer the Setup link
    bool send = false;   // offer Reply and Forward
    int alt = 0;         // read: the alternative to show, by a part number inside it ("alt"); 0: the usual one
    bool remote = false; // read: load the images of HTML parts from other servers ("remote=1")
};

// Writes the whole page and ends the request on every path: a message number
// below 1, no connection, a refused login or a locked mailbox end it with
// their messages.
[[noreturn]] void display_message(const RequestContext& ctx, const ViewRequest& request);

// The "read", "source" and "headers" actions: a fresh token ("read" also
// clears the part files of the last view), then the page.
void view_action(RequestContext& ctx, Action action, const ActionArgs& args);

}  // namespace veskal
