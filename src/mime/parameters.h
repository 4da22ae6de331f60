// Parameters of a MIME header field (Content-Type, Content-Disposition) and
// the file name of a part, as UTF-8 for the pages and the download.
//
// A field value is read as RFC 2045 writes it: the main value, then
// "; attribute=value" pairs whose value is a token or a quoted string (a
// backslash quotes the next character). Senders are not held to the grammar:
// an unquoted value runs to the next ";" (so a name with spaces survives), a
// quoted one without its closing quote runs to the end, and a piece that is
// not a pair is passed over.
//
// RFC 2231 on top: "name*=charset'language'percent-encoded" and continuations
// "name*0=", "name*1*=", ... joined in order up to the first missing number;
// the sections marked "*" are percent-decoded, and the charset of section 0
// (or of "name*") converts the whole (to_utf8). A value without a charset, a
// plain "name=" included, is header text: RFC 2047 encoded words in it are
// decoded, raw 8-bit bytes read as UTF-8 else Windows-1252, as mail programs
// write them. The RFC 2231 form wins over the plain one.
//
// Results lose control characters and bidirectional controls, are cut on a
// character boundary at their cap, and take time linear in the field's length.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veskal {

// Longest parameter value given back, in bytes.
inline constexpr std::size_t kMaxParameterValue = 1024;

// Parameter name (either case) of an unfolded field value such as
// "attachment; filename*=UTF-8''%E2%82%AC.txt"; nullopt when absent.
std::optional<std::string> mime_parameter(std::string_view field_value, std::string_view name,
                                          std::size_t max_out = kMaxParameterValue);

// The main value of a field value, before its parameters: up to the first
// ";", without the white space around it ("multipart/mixed" of
// "multipart/mixed;\tboundary=x").
std::string mime_value(std::string_view field_value);

// The boundary of a Content-Type field value whose type is multipart/*: the
// "boundary" parameter as written (no charset, no encoded words), at most
// kMaxBoundary bytes. nullopt for another type, or when the boundary is
// absent or empty: a boundary on a type that is not multipart means nothing.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The file name of a part from its header lines (the part's text from its
// start will do): Content-Disposition's filename first, then Content-Type's
// name, as mail programs take it; "" when neither is there or both are empty.
// The name is as the sender wrote it, decoded: a download cleans it further.
std::string part_filename(std::string_view part_header);

}  // namespace veskal
