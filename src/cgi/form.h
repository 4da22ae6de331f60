// How a page reads a posted form: which encoding the body has and, for
// multipart, its boundary. Field values come from multipart_get and the
// form table (request.h), raw; each page decodes URL-encoded values itself.
#pragma once

#include <string>
#include <string_view>

namespace veskal {

enum class FormKind { Multipart, UrlEncoded, Other };

// Multipart when the content type says so, and always from SimpleServer,
// whose posts carry no usable type; URL-encoded by its type; else Other.
FormKind form_kind(std::string_view content_type, bool simple_server);

// The multipart boundary: from the content type, else, from SimpleServer,
// the body's first line. Empty when neither gives one.
std::string form_boundary(std::string_view body, std::string_view content_type, bool simple_server);

}  // namespace veskal
