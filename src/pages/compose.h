// The compose page, in which the user writes a new message, a reply or a
// forward for the send action, and the stand-alone attach page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/action.h"

namespace veskal {

struct RequestContext;

// What a reply or forward fills in, taken from the message it answers: UTF-8
// text, not escaped; empty means none.
struct ComposePrefill {
    enum class Kind { New, Reply, Forward };
    Kind kind = Kind::New;
    std::string sent_to;  // the address the answered message was sent to: the first sender offered
    std::string to, cc, subject;
    std::string text;  // the quote that the text area starts with
};

// Writes the compose form for the session, with token in its links, and
// ends the request.
[[noreturn]] void ComposePage(const RequestContext& ctx, std::string_view token, const ComposePrefill& prefill);

// The action "send": the compose page for a new message. Ends the request.
void compose_action(RequestContext& ctx, Action action, const ActionArgs& args);

// The upload form of the attach page. Its file input has no name, so no file
// is ever sent with it. Ends the request.
[[noreturn]] void AttachPage(std::string_view sess, std::string_view script_url, std::string_view css, bool rawcgi);

// The action "attach": shows the attach page again, whatever was posted.
void attach_action(RequestContext& ctx, Action action, const ActionArgs& args);

}  // namespace veskal
