// How a page reads a posted form: which encoding the body has, for multipart
// its boundary, and its fields by name with each encoding's own rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cgi/request.h"
#include "cgi/upload.h"

namespace veskal {

enum class FormKind { Multipart, UrlEncoded, Other };

// Multipart when the content type says so, and always from SimpleServer,
// whose posts carry no usable type; URL-encoded by its type; else Other.
FormKind form_kind(std::string_view content_type, bool simple_server);

// The multipart boundary: from the content type, else, from SimpleServer,
// the body's first line. Empty when neither gives one.
std::string form_boundary(std::string_view body, std::string_view content_type, bool simple_server);

// How a URL-encoded entry's key names a field: as a leading part of the name
// (the rule of every lookup: "start" answers "startpos"), or whole.
enum class NameMatch { Leading, Whole };

// A posted body read as a form. It looks into the body, which must outlive it.
class PostedForm {
public:
    // Kind and boundary as the content type gives them (form_kind, form_boundary).
    PostedForm(std::string_view body, std::string_view content_type, bool simple_server);
    // A form whose kind, and boundary for multipart, the caller has decided.
    PostedForm(FormKind kind, std::string_view body, std::string boundary);

    FormKind kind() const { return kind_; }
    const std::string& boundary() const { return boundary_; }
    // The URL-encoded entries (cgi_split); empty for the other kinds.
    const FormTable& entries() const { return entries_; }

    // Field `name`: a multipart part's value as sent, from the part of that
    // name as the part reader finds it (read_uploads), so text inside another
    // part, an attached file's bytes among them, never stands for a field; a
    // body that reader refuses is searched as before (multipart_get). A
    // URL-encoded value percent-decoded ("p%40ss" is "p@ss"), from the first
    // entry whose key matches. nullopt when absent, and for a form of neither kind.
    std::optional<std::string> field(std::string_view name, NameMatch match = NameMatch::Leading) const;

private:
    FormKind kind_;
    std::string_view body_;
    std::string boundary_;
    FormTable entries_;
    UploadReading parts_;  // multipart only
};

}  // namespace veskal
