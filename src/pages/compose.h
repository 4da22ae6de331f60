// The compose page, in which the user writes a new message, a reply or a
// forward for the send action.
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

// What the user had typed, as posted (UTF-8), when the compose page comes
// back after a file was attached or removed.
struct ComposeDraft {
    std::string from, to, cc, bcc, subject, text;
};

// Writes the compose form for the session, with token in its links, and
// ends the request. With a draft its fields show the draft instead of the prefill.
[[noreturn]] void ComposePage(const RequestContext& ctx, std::string_view token, const ComposePrefill& prefill,
                              const ComposeDraft* draft = nullptr);

// The action "send": the compose page for a new message. Ends the request.
void compose_action(RequestContext& ctx, Action action, const ActionArgs& args);

}  // namespace veskal
