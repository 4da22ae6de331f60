#include "cgi/form.h"

#include "cgi/request.h"
#include "common/text.h"

namespace veskal {

FormKind form_kind(std::string_view content_type, bool simple_server) {
    if (istarts_with(content_type, "multipart/form-data") || simple_server) return FormKind::Multipart;
    if (istarts_with(content_type, "application/x-www-form-urlencoded")) return FormKind::UrlEncoded;
    return FormKind::Other;
}

std::string form_boundary(std::string_view body, std::string_view content_type, bool simple_server) {
    std::string boundary = post_boundary(content_type);
    if (boundary.empty() && simple_server) boundary = post_boundary_from_body(body, boundary);
    return boundary;
}

}  // namespace veskal
