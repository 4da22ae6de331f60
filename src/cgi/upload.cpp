#include "cgi/upload.h"

#include <optional>

#include "common/text.h"

namespace veskal {

namespace {

// A part's header block is a few short lines; a longer one is not a part.
constexpr std::size_t kMaxPartHeader = 16 * 1024;
// Fields kept; a form of ours has a dozen.
constexpr std::size_t kMaxFormFields = 255;

// HTML's form encoding writes '"', CR and LF of a file name as %22, %0D and
// %0A; any other '%' is the name's own.
std::string decode_html_escapes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string_view code = text.substr(i + 1, 2);
            const char decoded = iequals(code, "22") ? '"' : iequals(code, "0D") ? '\r' : iequals(code, "0A") ? '\n' : 0;
            if (decoded) {
                out += decoded;
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

struct Disposition {
    std::optional<std::string> name, filename;
};

// The name and filename parameters of a Content-Disposition value, as
// browsers write them: token or quoted text without backslash escapes (a
// Windows path keeps its backslashes).
Disposition read_disposition(std::string_view value) {
    Disposition d;
    std::size_t at = value.find(';');
    while (at != std::string_view::npos && at < value.size()) {
        at = value.find_first_not_of("; \t", at);
        if (at == std::string_view::npos) break;
        const std::size_t eq = value.find('=', at);
        if (eq == std::string_view::npos) break;
        const std::string_view key = trimset_view(value.substr(at, eq - at), " \t");
        std::size_t start = value.find_first_not_of(" \t", eq + 1);
        if (start == std::string_view::npos) break;
        std::string_view text;
        if (value[start] == '"') {
            const std::size_t close = value.find('"', start + 1);
            const std::size_t end = close == std::string_view::npos ? value.size() : close;
            text = value.substr(start + 1, end - start - 1);
            at = close == std::string_view::npos ? value.size() : value.find(';', close);
        } else {
            const std::size_t end = std::min(value.find(';', start), value.size());
            text = trimset_view(value.substr(start, end - start), " \t");
            at = end;
        }
        if (iequals(key, "name") && !d.name) d.name = std::string(text);
        if (iequals(key, "filename") && !d.filename) d.filename = decode_html_escapes(text);
    }
    return d;
}

// The value of the Content-Disposition line of a part's header block.
std::optional<std::string_view> disposition_line(std::string_view header) {
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find("\r\n", at);
        if (end == std::string_view::npos) end = header.size();
        const std::string_view line = header.substr(at, end - at);
        if (istarts_with(line, "content-disposition:")) return line.substr(20);
        at = end + 2;
    }
    return std::nullopt;
}

}  // namespace

UploadReading read_uploads(std::string_view body, std::string_view boundary, std::size_t max_parts) {
    UploadReading reading;
    auto fail = [&reading](UploadError error) {
        reading.files.clear();
        reading.fields.clear();
        reading.error = error;
        return reading;
    };
    if (boundary.empty()) return fail(UploadError::NoBoundary);
    // A boundary taken from the body's first line (SimpleServer) has its "--" already.
    std::string delimiter = boundary.starts_with("--") && body.starts_with(boundary) ? std::string(boundary)
                                                                                     : "--" + std::string(boundary);
    if (!body.starts_with(delimiter)) return fail(UploadError::NoBoundary);
    const std::string next_delimiter = "\r\n" + delimiter;

    std::size_t count = 0;
    std::size_t at = delimiter.size();
    while (true) {
        if (body.substr(at).starts_with("--")) return reading;  // the closing delimiter
        at = body.find("\r\n", at);
        if (at == std::string_view::npos) return fail(UploadError::Unterminated);
        at += 2;
        // A part with an empty header block starts its content after one line end.
        const bool no_header = body.substr(at).starts_with("\r\n");
        const std::size_t header_end = no_header ? at : body.find("\r\n\r\n", at);
        if (header_end == std::string_view::npos || header_end - at > kMaxPartHeader)
            return fail(UploadError::Unterminated);
        const std::string_view header = body.substr(at, header_end - at);
        const std::size_t content = header_end + (no_header ? 2 : 4);
        const std::size_t end = body.find(next_delimiter, content);
        if (end == std::string_view::npos) return fail(UploadError::Unterminated);

        const std::string_view bytes = body.substr(content, end - content);
        if (auto line = disposition_line(header)) {
            Disposition d = read_disposition(*line);
            if (d.filename) {
                if (++count > max_parts) return fail(UploadError::TooManyParts);
                if (!d.filename->empty() || !bytes.empty())
                    reading.files.push_back({d.name.value_or(""), std::move(*d.filename), bytes});
            } else if (d.name && reading.fields.size() < kMaxFormFields) {
                reading.fields.push_back({std::move(*d.name), bytes});
            }
        }
        at = end + next_delimiter.size();
    }
}

std::optional<std::string_view> upload_field(const UploadReading& reading, std::string_view name) {
    for (const FormPart& part : reading.fields)
        if (part.name == name) return part.value;
    return std::nullopt;
}

}  // namespace veskal
