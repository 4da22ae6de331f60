// The attach page, and what the compose page and the send action do with the
// user's attachment folder: list it, take posted files into it, remove one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/action.h"
#include "app/attachments.h"
#include "app/state_store.h"
#include "cgi/upload.h"

namespace veskal {

struct RequestContext;
class Output;

// The session's attachments in the state store (the folder made when
// missing); nullptr without a message cache or when the folder is refused (a
// link, not ours).
std::unique_ptr<AttachmentStore> user_attachments(const RequestContext& ctx);
// The files attached; none when there is no usable folder. A store that
// cannot be reached ends the request with its page.
std::vector<Attachment> listed_attachments(const RequestContext& ctx);

// A size as a person reads it: "512 bytes", "12 KB", "5.0 MB".
std::string size_text(std::uint64_t bytes);

// Inside the compose form: each attached file with its size and a remove
// button, which posts the form to the attach action so that the page comes
// back with what was typed.
void write_attachment_list(Output& o, const std::vector<Attachment>& files, std::string_view url,
                           std::string_view token);
// Inside the compose form: a file input for several files (posted with Send,
// they go with the message) and a button that attaches them at once.
void write_attach_input(Output& o, std::string_view url, std::string_view token);

// The parts of a posted multipart body. A body without a boundary, with an
// unterminated part or with too many file parts ends the request with its
// error page; nothing has been stored then.
UploadReading read_posted_parts(const RequestContext& ctx, std::string_view body, std::string_view content_type);

// Stores the posted files in the user's folder under the MaxAttachmentMB
// limit; the names stored. All or nothing: past the limit, with a refused
// folder or a failed write the request ends with an error page (which says
// the message was not sent when sending), and what was attached before stays
// as it was.
std::vector<std::string> store_uploads(const RequestContext& ctx, const UploadReading& parts, bool sending);

// The attach page: the upload form and the files attached, with notice
// (HTML) above them. Ends the request.
[[noreturn]] void AttachPage(const RequestContext& ctx, std::string_view notice);

// The action "attach". A GET shows the attach page. A POST stores its files
// and removes the file named by "rmatt"; posted from the compose form (it has
// the field "text") it shows the compose page again with the posted fields,
// otherwise the attach page. Ends the request.
void attach_action(RequestContext& ctx, Action action, const ActionArgs& args);

}  // namespace veskal
