// A posted multipart/form-data body (RFC 7578) read part by part: the file
// parts (a Content-Disposition with a filename parameter) and the other
// fields, each found in its own part, never inside a file's bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veskal {

// File parts a body may hold; one more and the whole body is refused.
inline constexpr std::size_t kMaxUploadParts = 100;

struct UploadedFile {
    std::string field;     // the part's name parameter
    std::string filename;  // as posted, with the %22, %0D and %0A of HTML's encoding decoded
    std::string_view bytes;  // the content, inside the body
};

enum class UploadError {
    None,
    NoBoundary,     // no boundary, or the body does not start with one
    Unterminated,   // a part without a delimiter after it, or no closing delimiter
    TooManyParts,   // more than kMaxUploadParts file parts
};

struct FormPart {
    std::string name;
    std::string_view value;  // inside the body
};

struct UploadReading {
    std::vector<UploadedFile> files;  // empty unless error is None
    std::vector<FormPart> fields;     // the parts without a filename; empty unless error is None
    UploadError error = UploadError::None;
};

// The file parts of body under boundary, in order. A file input left empty
// posts a part with an empty filename and no content: it is left out. The
// views point into body, which must outlive them.
UploadReading read_uploads(std::string_view body, std::string_view boundary, std::size_t max_parts = kMaxUploadParts);

// The value of the first field called name (exactly); nullopt when none is.
std::optional<std::string_view> upload_field(const UploadReading& reading, std::string_view name);

}  // namespace veskal
