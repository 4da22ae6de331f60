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

// A field of a block of header lines, or a parameter of it.
//
// The header area is the block (leading CR and LF skipped) up to its first
// blank line. The field is the first line that begins with `field` (either
// case); its value follows after spaces and tabs, or stands on the next line
// when the value is a lone ";". Without a parameter the result is the value
// up to its first ";". With one, the parameter name (either case, matched as
// a plain substring, so "name=" also finds "filename=") is searched from the
// value on through the rest of the header area; its value runs to the end of
// its line, loses leading spaces, tabs and quotes, is cut at the first ";",
// else the first quote, else the first space, and loses trailing quotes,
// tabs and spaces. nullopt when the block, the field or the parameter is not
// there.
std::optional<std::string> part_field(std::string_view block, std::string_view field,
                                      std::string_view parameter = {});

// One piece of a message met by mime_walk.
struct MimeChunk {
    enum class Kind {
        Leaf,    // a part with a content type that is not multipart: numbered from 1
        Loose,   // a part without a Content-type field whose first line names one anyway
        Single,  // the whole body of a message without a boundary marker
        Multipart,  // a multipart part, met by mime_walk_tree only
    };
    Kind kind;
    int number;             // Leaf: its number; Loose: the last number given; Single: 0
    std::string_view text;  // from behind the marker (and its padding) up to the next marker (Single: the body)
};

// Called for each piece in document order; returning false ends the walk.
using MimeVisitor = std::function<bool(const MimeChunk&)>;

// Walks a message body (the text behind the message header) with the
// message's boundary marker ("--" and the boundary; empty when the message
// is not multipart). A marker is a boundary line: a line that holds the
// marker, or the marker and "--", and trailing spaces or tabs at most (either
// case). The text between two markers is a part when it begins with CR LF. A
// part whose content type begins with "multipart/" and that has a boundary is
// walked in turn, from its first blank line to its own end, with its own
// marker; other parts with a Content-type field are leaves and get the next
// number. The preamble and the closing "--" are passed over. One pass indexes
// the boundary lines, so the walk takes time linear in the body.
void mime_walk(std::string_view body, std::string_view marker, const MimeVisitor& visit);

// mime_walk, and before the parts of each multipart part that the walk
// descends into, that part itself as a Multipart chunk (number: the last
// number given; text: the whole part, header lines first). The parts of a
// multipart part are the chunks that lie inside its text.
void mime_walk_tree(std::string_view body, std::string_view marker, const MimeVisitor& visit);

// The text of leaf part `number` (as MimeChunk::text), or nullopt when the
// walk does not reach that number.
std::optional<std::string_view> part_find(int number, std::string_view body, std::string_view marker);

// A byte of the Base64 alphabet or "=", the characters DecodeString64 counts.
bool is_base64_char(char c);
// The length of DecodeString64(text), found without decoding.
std::size_t base64_decoded_size(std::string_view text);


}  // namespace veskal
