// MIME structure of a stored message: fields of a part's header block, the
// walk that numbers the leaf parts, and the attachment download.
//
// The message view and the download number the parts with the same walk
// (mime_walk), so the number in an attachment link always leads to the part
// that the view showed under it.
//
// Bodies are addressed as views into one text (the body received, or the
// mapped message file); nothing here copies a part to look at it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/limits.h"

namespace veskal {

// The text of a part as the walk gives it: the line end of its delimiter
// line, the header lines, a blank line and the body. A part that begins
// with a blank line has no header fields.

// The main value of field `field` ("Content-Transfer-Encoding") of a part,
// before its parameters (mime_value); nullopt when the field is absent.
std::optional<std::string> part_field(std::string_view part, std::string_view field);

// A part's content type as written ("text/plain", "Image/GIF"): the main
// value of its Content-Type, at most 256 bytes; "text/plain" when the field
// is absent or holds no "/" (RFC 2045).
std::string part_type(std::string_view part);

// The body of a part: the text behind the blank line that ends its header
// lines; empty when there is none.
std::string_view part_body(std::string_view part);

// One piece of a message met by mime_walk.
struct MimeChunk {
    enum class Kind {
        Leaf,     // a part that is neither multipart nor a message: numbered from 1
        Message,  // the header of an attached message (message/rfc822); its parts follow
        Single,   // the whole body of a message that is not multipart
        Multipart,  // a part that holds parts (multipart, attached message): mime_walk_tree only
    };
    Kind kind;
    int number;             // Leaf: its number; Message: the last number given; Single: 0
    std::string_view text;  // Leaf: the part's text (see above); Message: its header lines; Single: the body
};

// Called for each piece in document order; returning false ends the walk.
using MimeVisitor = std::function<bool(const MimeChunk&)>;

// Walks a message body (the text behind the message header) by the
// message's Content-Type field value (content_type; empty when it has none).
// A body that is not multipart, or a multipart body without any delimiter
// line, is one Single piece. Otherwise the parts are those of RFC 2046: a
// delimiter line holds "--" and the boundary (either case) and trailing
// spaces or tabs at most; the close delimiter adds "--". The preamble and
// what follows the close delimiter are passed over; without a close
// delimiter the last part runs to the end of the body. A part without
// Content-Type is text/plain, and message/rfc822 inside multipart/digest. A
// multipart part is walked with its own boundary (a multipart part without
// one is a leaf); a message/rfc822 part gives a Message piece with its header
// and then its own content, walked like a message's. Parts nest at most
// kMimeMaxDepth deep (deeper ones are passed over) and a walk meets at most
// kMimeMaxParts parts. One pass indexes the boundary lines, so the walk takes
// time linear in the body.
void mime_walk(std::string_view body, std::string_view content_type, const MimeVisitor& visit);

// mime_walk, and before the pieces of each multipart or message/rfc822
// part that the walk descends into, that part itself as a Multipart chunk
// (number: the last number given; text: the whole part, header lines
// first). The pieces of such a part are the chunks that lie inside its text;
// an attached message's Message chunk comes first among them.
void mime_walk_tree(std::string_view body, std::string_view content_type, const MimeVisitor& visit);

// The text of leaf part `number` (as MimeChunk::text), or nullopt when the
// walk does not reach that number.
std::optional<std::string_view> part_find(int number, std::string_view body, std::string_view content_type);

// Whether a part met by the walk of body ends before the body does: in a
// message cut at its cap, such a part arrived whole (a delimiter line
// follows it).
bool part_whole(std::string_view part, std::string_view body);

// A byte of the Base64 alphabet or "=", the characters DecodeString64 counts.
bool is_base64_char(char c);
// The length of DecodeString64(text), found without decoding.
std::size_t base64_decoded_size(std::string_view text);


}  // namespace veskal
