// The three list editors: the IP block file, the blocked address list and the
// spam keyword list, edited as plain text in the browser.
//
// A GET shows the file in a text area; the form posts back to the same URL,
// the posted text replaces the file and the browser goes back to the setup page.
// The dispatcher admits only a named administrator from a client address on the
// AdminFilter list. The file is the setting's name in the program's directory;
// one that is not a regular file is neither shown nor saved, and a saved list
// is private (0600).
#pragma once

#include <string>
#include <string_view>

#include "app/context.h"
#include "app/action.h"

namespace veskal {

// The dispatch table entry of "eif", "eaf" and "esf" (EditIPBlock,
// EditAddressBlock, EditSpamBlock): saves on a POST ("post" in any case) and
// redirects to the setup page, otherwise shows the editor. Ends the request.
void list_editor_action(RequestContext& ctx, Action action, const ActionArgs& args);

// The editor page for `file`, its text escaped into the text area. Ends the request.
[[noreturn]] void list_editor_page(const RequestContext& ctx, const std::string& file, std::string_view title,
                                   std::string_view format);

// Reads the posted form and replaces `file` with its field "text". True when
// the request was handled: saved, or nothing to save (not a POST, an empty
// path, a URL-encoded body without the field). Every error ends the request
// with its error page and leaves the file as it was.
bool save_list_file(const RequestContext& ctx, const std::string& file);


}  // namespace veskal
