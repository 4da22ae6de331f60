// The attachment download: the message is fetched into a temporary file, and
// leaf part `seq` (numbered as the message view numbers them) is sent as the
// whole response with its own type and name, decoded from Base64 or
// quoted-printable.
#pragma once

#include <string_view>

#include "app/context.h"
#include "app/action.h"

namespace veskal {

// The "att" action; the dispatcher has checked that "msg" is above 0 and
// "seq" is present. Ends the request on every path, and the temporary file
// is gone by then, whatever happened.
void att_action(RequestContext& ctx, Action action, const ActionArgs& args);

// The whole response for one part: header lines, then the body decoded from
// Base64 or quoted-printable when its Content-Transfer-Encoding says so, else
// as it stands (up to a NUL byte). A part without Content-Type is text/plain. Only images of the common raster types and plain text are
// shown inline (and only when inline_allowed); everything else, HTML and SVG
// included, is sent as an attachment. Every response says nosniff and a
// sandbox policy, so nothing served here runs as part of the site. The file
// name is the one the message view shows (part_filename), written quoted,
// without line ends, quotes, path separators or control characters, spaces
// as "_"; a name beyond ASCII goes as filename*=UTF-8''... beside an ASCII
// filename="..." (RFC 6266). Nothing is written for an empty part. With
// rawcgi the status line comes first.
void att_send(std::string_view part_text, bool inline_allowed, bool rawcgi = false);

// The download after the message has been fetched into the open file fd:
// finds leaf part seq as the view numbers it, by the message's Content-Type
// field value, and writes it with att_send (inline allowed).
// Errors end the request with the error page: an empty file, a file that
// cannot be mapped, or no such part (a message that is not multipart has no
// parts to download). A message cut at its cap (cut_at_mb, the cap in MB;
// 0: whole) is walked by the Content-Type of its own header, and only a part
// that arrived whole is sent. The caller owns the file.
void att_send_from_file(int fd, int seq, std::string_view content_type, std::string_view css, bool rawcgi,
                        int cut_at_mb = 0);

}  // namespace veskal
