// What the dispatcher hands an action: which one it is and the values it read
// for it. Every page's entry has the ActionHandler shape.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "app/context.h"

namespace veskal {

// The actions that the dispatch table hands over, in table order.
enum class Action : std::size_t {
    Attach, SendMail, Att, EditIPBlock, EditAddressBlock, EditSpamBlock, Update, Setup, Delete,
    Read, Source, Headers, Reply, Forward, Compose, Inbox, Login, Logout, Resend, Count
};

// The values that the dispatcher reads for the action it hands over to.
struct ActionArgs {
    int msg = 0;
    std::optional<std::string> seq;
    int top = 0;
    int startpos = 1;
    bool admin = false;  // client may administer: offer the setup links
    bool send = false;   // client may send mail: offer the compose links
};

// Each action's entry writes a complete response and ends the request.
using ActionHandler = void (*)(RequestContext&, Action, const ActionArgs&);
}  // namespace veskal
