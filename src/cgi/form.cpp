/*
 * Classifies a posted body and looks up its fields. A PostedForm fixes its kind once, splits a
 * URL-encoded body into entries and reads a multipart body into parts when it is built. field()
 * then answers from whichever it holds.
 */
#include "cgi/form.h"

#include "common/text.h"

namespace veskal {

FormKind form_kind(std::string_view content_type, bool simple_server) {
    // SimpleServer forces multipart whatever the content type says, and this test runs before the
    // URL-encoded one.
    if (istarts_with(content_type, "multipart/form-data") || simple_server) return FormKind::Multipart;
    if (istarts_with(content_type, "application/x-www-form-urlencoded")) return FormKind::UrlEncoded;
    return FormKind::Other;
}

std::string form_boundary(std::string_view body, std::string_view content_type, bool simple_server) {
    std::string boundary = post_boundary(content_type);
    // The body's first line is tried only when the content type gave no boundary and the post came
    // from SimpleServer.
    if (boundary.empty() && simple_server) boundary = post_boundary_from_body(body, boundary);
    return boundary;
}

namespace {

FormTable entries_of(FormKind kind, std::string_view body) {
    return kind == FormKind::UrlEncoded ? cgi_split(body, kFormTableCapacity) : FormTable();
}

}  // namespace

PostedForm::PostedForm(std::string_view body, std::string_view content_type, bool simple_server)
    : kind_(form_kind(content_type, simple_server)), body_(body), entries_(entries_of(kind_, body)) {
    if (kind_ == FormKind::Multipart) {
        boundary_ = form_boundary(body, content_type, simple_server);
        parts_ = read_uploads(body, boundary_);
    }
}

PostedForm::PostedForm(FormKind kind, std::string_view body, std::string boundary)
    : kind_(kind), body_(body), boundary_(std::move(boundary)), entries_(entries_of(kind_, body)) {
    if (kind_ == FormKind::Multipart) parts_ = read_uploads(body, boundary_);
}

std::optional<std::string> PostedForm::field(std::string_view name, NameMatch match) const {
    if (kind_ == FormKind::Multipart) {
        // A body the part reader refused falls back to a raw search of the body. The match mode
        // plays no part for multipart.
        if (parts_.error != UploadError::None) return multipart_get(body_, boundary_, name);
        auto value = upload_field(parts_, name);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    }
    if (kind_ != FormKind::UrlEncoded) return std::nullopt;
    if (match == NameMatch::Leading) {
        auto value = form_get(name, entries_);
        return value ? std::optional<std::string>(urldecode(*value)) : std::nullopt;
    }
    // For a whole match, the key before the first "=" must equal the name ignoring case. Entries
    // without "=", or with an empty key, are skipped, and the first match wins.
    for (const std::string& entry : entries_) {
        std::size_t eq = entry.find('=');
        if (eq != std::string::npos && eq > 0 && iequals(std::string_view(entry).substr(0, eq), name))
            return urldecode(std::string_view(entry).substr(eq + 1));
    }
    return std::nullopt;
}

}  // namespace veskal
