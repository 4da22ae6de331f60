#include "mime/mime.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/base64.h"
#include "common/output.h"
#include "common/text.h"
#include "mime/header.h"
#include "mime/parameters.h"

namespace veskal {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The boundary lines of a body, found in one pass: a line that begins with
// "--" and, without its CR and trailing spaces and tabs (transport padding),
// is at most a marker and "--" long. Each is filed under itself and, when it
// ends in "--" (a close delimiter), under the marker it closes. A walk then
// finds each next marker by a lookup instead of scanning the rest of the
// message, so a message of many nested declarations costs one pass, not one
// per boundary.
class MarkerIndex {
public:
    explicit MarkerIndex(std::string_view text) {
        std::size_t line = 0;
        while (line < text.size()) {
            const char* lf = static_cast<const char*>(std::memchr(text.data() + line, '\n', text.size() - line));
            const std::size_t end = lf ? static_cast<std::size_t>(lf - text.data()) : text.size();
            if (text.compare(line, 2, "--") == 0) add(text, line, end);
            line = end + 1;
        }
    }

    // The first boundary line for marker at or after from and before limit; npos when none.
    std::size_t next(std::string_view marker, std::size_t from, std::size_t limit) const {
        const auto found = lines_.find(marker);
        if (found == lines_.end()) return npos;
        const std::vector<std::size_t>& at = found->second;
        const auto it = std::lower_bound(at.begin(), at.end(), from);
        return it == at.end() || *it >= limit ? npos : *it;
    }

private:
    // Case-insensitive keys: markers are compared without regard to case.
    struct Hash {
        std::size_t operator()(std::string_view key) const {
            std::size_t h = 14695981039346656037ull;
            for (char c : key) h = (h ^ static_cast<unsigned char>(lowchr(c))) * 1099511628211ull;
            return h;
        }
    };
    struct Equal {
        bool operator()(std::string_view a, std::string_view b) const { return iequals(a, b); }
    };

    void add(std::string_view text, std::size_t begin, std::size_t end) {
        // Only the first bytes matter: a longer line is no boundary line.
        constexpr std::size_t kLongest = 2 + kMaxBoundary + 2;
        std::size_t stop = end;
        if (stop > begin && text[stop - 1] == '\r') --stop;
        while (stop > begin && (text[stop - 1] == ' ' || text[stop - 1] == '\t')) --stop;
        if (stop - begin > kLongest) return;
        const std::string_view line = text.substr(begin, stop - begin);
        lines_[line].push_back(begin);
        if (line.size() > 2 && line.ends_with("--")) lines_[line.substr(0, line.size() - 2)].push_back(begin);
    }

    std::unordered_map<std::string_view, std::vector<std::size_t>, Hash, Equal> lines_;
};

struct Walk {
    const MimeVisitor& visit;
    std::string_view text;  // the whole body; walks work on offsets into it
    MarkerIndex index;
    int counter = 0;
    int parts = 0;
    bool stopped = false;
    bool containers = false;  // parts that hold parts are visited too (mime_walk_tree)
};

// Where an entity's header fields are looked for: its first
// kMimeMaxPartHeader bytes (header_field_value stops at the blank line).
std::string_view header_area(std::string_view entity) {
    return entity.substr(0, kMimeMaxPartHeader);
}

// Where the body of an entity begins (behind its blank line); npos when none.
std::size_t body_offset(std::string_view entity) {
    if (entity.starts_with("\r\n\r\n")) return 4;
    const std::size_t blank = entity.find("\r\n\r\n");
    return blank == npos ? npos : blank + 4;
}

void walk_entity(Walk& w, std::size_t begin, std::size_t end, int depth, std::string_view default_type);

// Visits a part that holds parts when the walk gives those (mime_walk_tree);
// false when the walk is to end.
bool container(Walk& w, std::string_view entity) {
    if (w.containers && !w.visit({MimeChunk::Kind::Multipart, w.counter, entity})) w.stopped = true;
    return !w.stopped;
}

// The parts of a multipart body [begin, end) under marker; false when no
// delimiter line is there at all. A nested multipart is walked inside its
// own part, which the outer boundary ends, so each level scans its own bytes
// only.
bool walk_multipart(Walk& w, std::size_t begin, std::size_t end, int depth, std::string_view marker,
                    bool digest) {
    std::size_t m = w.index.next(marker, begin, end);
    if (m == npos) return false;
    // Each delimiter line opens a part until the close delimiter.
    while (m != npos && w.text.compare(m + marker.size(), 2, "--") != 0) {
        if (++w.parts > kMimeMaxParts) {
            w.stopped = true;
            return true;
        }
        // A part begins behind its delimiter and the transport padding after it.
        std::size_t start = m + marker.size();
        while (start < end && (w.text[start] == ' ' || w.text[start] == '\t')) ++start;
        m = w.index.next(marker, start, end);
        walk_entity(w, start, m == npos ? end : m, depth, digest ? "message/rfc822" : "text/plain");
        if (w.stopped) return true;
    }
    return true;
}

// An entity [begin, end): a part, or an attached message, header lines first.
void walk_entity(Walk& w, std::size_t begin, std::size_t end, int depth, std::string_view default_type) {
    const std::string_view entity = w.text.substr(begin, end - begin);
    const std::optional<std::string> field = header_field_value(header_area(entity), "Content-Type", kMimeMaxPartHeader);
    std::string type = field ? mime_value(*field) : std::string();
    if (type.find('/') == npos) type = default_type;
    const std::size_t body = body_offset(entity);
    if (istarts_with(type, "multipart/") || iequals(type, "message/rfc822")) {
        if (depth >= kMimeMaxDepth) return;
        if (iequals(type, "message/rfc822") && body != npos) {
            if (!container(w, entity)) return;
            const std::string_view message = entity.substr(body);
            const std::size_t inner = body_offset(message);
            w.stopped = !w.visit({MimeChunk::Kind::Message, w.counter,
                                  message.substr(0, inner == npos ? message.size() : inner)});
            if (!w.stopped) walk_entity(w, begin + body, end, depth + 1, "text/plain");
            return;
        }
        const std::optional<std::string> boundary = field ? multipart_boundary(*field) : std::nullopt;
        const std::string marker = boundary ? "--" + *boundary : std::string();
        // A multipart part without any delimiter line is a leaf.
        if (boundary && body != npos && w.index.next(marker, begin + body, end) != npos) {
            if (container(w, entity))
                walk_multipart(w, begin + body, end, depth + 1, marker, iequals(type, "multipart/digest"));
            return;
        }
    }
    ++w.counter;
    w.stopped = !w.visit({MimeChunk::Kind::Leaf, w.counter, entity});
}

}  // namespace

namespace {

constexpr std::array<bool, 256> make_base64_table() {
    std::array<bool, 256> table{};
    for (unsigned char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
        table[c] = true;
    return table;
}
constexpr std::array<bool, 256> kBase64Chars = make_base64_table();

}  // namespace

bool is_base64_char(char c) { return kBase64Chars[static_cast<unsigned char>(c)]; }

std::size_t base64_decoded_size(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    if (text.size() < 4) return 0;
    std::size_t size = 0;
    int count = 0;
    bool pad2 = false;
    for (char c : text) {
        if (!is_base64_char(c)) continue;
        if (++count == 3) pad2 = c == '=';
        if (count < 4) continue;
        count = 0;
        size += 3;
        if (c == '=') size -= pad2 ? 2 : 1;
    }
    return size;
}

std::optional<std::string> part_field(std::string_view part, std::string_view field) {
    std::optional<std::string> value = header_field_value(header_area(part), field, kMimeMaxPartHeader);
    if (value) *value = mime_value(*value);
    return value;
}

std::string part_type(std::string_view part) {
    const std::string type = part_field(part, "Content-Type").value_or("");
    return type.find('/') == npos ? std::string("text/plain") : cut(type, 256);
}

std::string_view part_body(std::string_view part) {
    const std::size_t body = body_offset(part);
    return body == npos ? std::string_view{} : part.substr(body);
}

namespace {

void walk_message(std::string_view body, std::string_view content_type, const MimeVisitor& visit, bool containers) {
    const std::optional<std::string> boundary = multipart_boundary(content_type);
    Walk w{visit, body, MarkerIndex(boundary ? body : std::string_view{})};
    w.containers = containers;
    if (boundary && walk_multipart(w, 0, body.size(), 0, "--" + *boundary, istarts_with(mime_value(content_type), "multipart/digest")))
        return;
    const std::size_t begin = body.find_first_not_of("\r\n");
    if (begin != npos) visit({MimeChunk::Kind::Single, 0, body.substr(begin)});
}

}  // namespace

void mime_walk(std::string_view body, std::string_view content_type, const MimeVisitor& visit) {
    walk_message(body, content_type, visit, false);
}

void mime_walk_tree(std::string_view body, std::string_view content_type, const MimeVisitor& visit) {
    walk_message(body, content_type, visit, true);
}

bool part_whole(std::string_view part, std::string_view body) {
    return part.data() >= body.data() && part.data() + part.size() < body.data() + body.size();
}

std::optional<std::string_view> part_find(int number, std::string_view body, std::string_view content_type) {
    std::optional<std::string_view> found;
    mime_walk(body, content_type, [&](const MimeChunk& c) {
        if (c.kind != MimeChunk::Kind::Leaf || c.number != number) return true;
        found = c.text;
        return false;
    });
    return found;
}

}  // namespace veskal
