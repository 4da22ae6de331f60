// The compose page, in which the user writes a new message, a reply or a
// forward for the send action.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/action.h"

namespace veskal {

struct RequestContext;

// What a reply or forward fills in. Values are as they came in the query
// (URL-encoded); empty means none.
struct ComposePrefill {
    std::string to;       // reply only
    std::string from;
    std::string subject;
    std::optional<std::string> quoted;  // the part file of the message last viewed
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

// The part file that a reply or forward quotes: "0.blk" of the message cache,
// else "1.blk"; nullopt when neither exists.
std::optional<std::string> quoted_part(const std::string& message_cache);

// The quoted part as the text area shows it: in UTF-8 and escaped. A
// text/plain part file is quoted from behind its blank line, decoded and
// converted as its content type and encoding lines say (part_text_utf8, as
// the view read it); any other file is quoted whole as text.
void print_quoted_part(std::string_view text, int max_line_length);

// The actions "send", "reply" and "forward": the compose page, pre-filled for
// a reply or forward. Ends the request.
void compose_action(RequestContext& ctx, Action action, const ActionArgs& args);

}  // namespace veskal
