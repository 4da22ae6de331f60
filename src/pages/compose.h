// The compose page, in which the user writes a new message, a reply or a
// forward for the send action, and the stand-alone attach page.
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

// Writes the compose form for the session, with token in its links, and
// ends the request.
[[noreturn]] void ComposePage(const RequestContext& ctx, std::string_view token, const ComposePrefill& prefill);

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

// The upload form of the attach page. Its file input has no name, so no file
// is ever sent with it. Ends the request.
[[noreturn]] void AttachPage(std::string_view sess, std::string_view script_url, std::string_view css, bool rawcgi);

// The action "attach": shows the attach page again, whatever was posted.
void attach_action(RequestContext& ctx, Action action, const ActionArgs& args);

}  // namespace veskal
