// The inbox: one page of the mailbox as a table of messages, with paging
// links, the new-messages link and one form that posts the checked boxes to
// the multiple delete.
//
// Paging works on POP3 message numbers. "start" is the number the page starts
// from and "top" the highest number the user has already been shown; a
// mailbox that has grown beyond it gets the new-messages link.
#pragma once

#include <ctime>
#include <string>

#include "app/context.h"
#include "app/action.h"

namespace veskal {

// The messages of one page: newest first it lists first down to limit + 1,
// oldest first from first up to limit. top is the value the paging links
// carry: the received top, or the page's highest number when that is higher.
struct InboxWindow {
    int first = 0;
    int limit = 0;
    int top = 0;
};
InboxWindow inbox_window(int start, int rows, int count, bool newest_first, int top);

// The start values of the five paging links.
struct InboxPaging {
    int start = 0;
    int previous = 0;
    int middle = 0;
    int next = 0;
    int end = 0;
};
InboxPaging inbox_paging(const InboxWindow& window, int rows, int count, bool newest_first);

// What the page is asked for. now = 0 reads the clock (the "Last update" line
// and the short dates of today's messages).
struct InboxRequest {
    std::string token;  // fresh; every link carries it
    int start = 1;
    int top = 0;
    bool admin = false;
    bool send = false;
    std::time_t now = 0;
};

// Logs in to the session's POP3 server and writes the page; a refused login
// or a locked mailbox ends inside the started page with its message. Ends the
// request on every path.
[[noreturn]] void inbox_page(const RequestContext& ctx, const InboxRequest& request);

// The "inbox" action: a fresh token, the part files of the last message view
// cleared, then the page.
void inbox_action(RequestContext& ctx, Action action, const ActionArgs& args);

}  // namespace veskal
