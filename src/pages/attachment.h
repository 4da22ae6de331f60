// The attachment download: the message is fetched into a temporary file, and
// leaf part `seq` (numbered as the message view numbers them) is sent as the
// whole response with its own type and name, decoded from Base64.
#pragma once

#include "app/context.h"
#include "app/dispatch.h"

namespace veskal {

// The "att" action; the dispatcher has checked that "msg" is above 0 and
// "seq" is present. Ends the request on every path, and the temporary file
// is gone by then, whatever happened.
void att_action(RequestContext& ctx, Action action, const ActionArgs& args);

}  // namespace veskal
