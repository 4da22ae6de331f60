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

namespace veskal {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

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
    bool containers = false;  // multipart parts are visited too
};

// The piece [begin, end) between two markers.
void walk_chunk(Walk& w, std::size_t begin, std::size_t end, int depth);

// The parts of [begin, end) under marker. A nested multipart is walked inside
// its own part, which the outer boundary ends, so each level scans its own
// bytes only.
void walk(Walk& w, std::size_t begin, std::size_t end, int depth, std::string_view marker) {
    while (begin < end && is_line_end(w.text[begin])) ++begin;
    if (begin >= end) return;
    if (marker.empty()) {
        w.stopped = !w.visit({MimeChunk::Kind::Single, 0, w.text.substr(begin, end - begin)});
        return;
    }
    std::size_t m = w.index.next(marker, begin, end);
    std::size_t start = begin;
    std::size_t stop = m == npos ? end : m;
    for (;;) {
        if (++w.parts > kMimeMaxParts) {
            w.stopped = true;
            return;
        }
        walk_chunk(w, start, stop, depth);
        if (w.stopped || m == npos) return;
        // A part begins behind its marker and the transport padding after it.
        start = m + marker.size();
        while (start < end && (w.text[start] == ' ' || w.text[start] == '\t')) ++start;
        m = w.index.next(marker, start, end);
        if (m == npos) return;
        stop = m;
    }
}

void walk_chunk(Walk& w, std::size_t begin, std::size_t end, int depth) {
    const std::string_view chunk = w.text.substr(begin, end - begin);
    // Header fields are looked for at the start of the part only.
    const std::string_view head = chunk.substr(0, kMimeMaxPartHeader);
    std::optional<std::string> type;
    if (chunk.starts_with("\r\n")) type = part_field(head, "content-type: ");
    if (!type) {
        if (hdr_param(head, "content-type: "))
            w.stopped = !w.visit({MimeChunk::Kind::Loose, w.counter, chunk});
        return;
    }
    if (!istarts_with(*type, "multipart/")) {
        ++w.counter;
        w.stopped = !w.visit({MimeChunk::Kind::Leaf, w.counter, chunk});
        return;
    }
    const std::optional<std::string> boundary = part_field(head, "content-type: ", "boundary=");
    if (!boundary || boundary->empty() || depth >= kMimeMaxDepth) return;
    const std::size_t blank = head.find("\r\n\r\n");
    if (blank == npos) return;
    if (w.containers && !w.visit({MimeChunk::Kind::Multipart, w.counter, chunk})) {
        w.stopped = true;
        return;
    }
    walk(w, begin + blank, end, depth + 1, "--" + cut(*boundary, kMaxBoundary));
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

std::optional<std::string> part_field(std::string_view block, std::string_view field, std::string_view parameter) {
    if (block.empty() || field.empty()) return std::nullopt;
    block = ltrimset_view(block, "\r\n");
    const std::string_view area = block.substr(0, block.find("\r\n\r\n"));
    if (area.empty()) return std::nullopt;

    // The next non-empty line at or after pos: [begin, end).
    auto next_line = [area](std::size_t pos, std::size_t& begin, std::size_t& end) {
        while (pos < area.size() && is_line_end(area[pos])) ++pos;
        if (pos >= area.size()) return false;
        begin = pos;
        while (pos < area.size() && !is_line_end(area[pos])) ++pos;
        end = pos;
        return true;
    };
    std::size_t begin = 0, end = 0, pos = 0;
    bool found = false;
    while (next_line(pos, begin, end)) {
        if (istarts_with(area.substr(begin, end - begin), field)) {
            found = true;
            break;
        }
        pos = end;
    }
    if (!found) return std::nullopt;
    std::size_t value = begin + field.size();
    while (value < end && (area[value] == ' ' || area[value] == '\t')) ++value;
    if (area.substr(value, end - value) == ";") {
        if (!next_line(end, begin, end)) return std::nullopt;
        value = begin;
        while (value < end && (area[value] == ' ' || area[value] == '\t')) ++value;
    }

    if (parameter.empty()) {
        std::string_view v = area.substr(value, end - value);
        return std::string(v.substr(0, v.find(';')));
    }
    const std::size_t at = ifind(area, parameter, value);
    if (at == npos) return std::nullopt;
    std::string_view v = area.substr(at + parameter.size());
    v = v.substr(0, std::min(v.find('\r'), v.find('\n')));
    v = ltrimset_view(v, " \t\"");
    std::size_t stop = v.find(';');
    if (stop == npos) stop = v.find('"');
    if (stop == npos) stop = v.find(' ');
    return std::string(rtrimset_view(v.substr(0, stop), "\"\t "));
}

void mime_walk(std::string_view body, std::string_view marker, const MimeVisitor& visit) {
    Walk w{visit, body, MarkerIndex(marker.empty() ? std::string_view{} : body)};
    walk(w, 0, body.size(), 0, marker);
}

void mime_walk_tree(std::string_view body, std::string_view marker, const MimeVisitor& visit) {
    Walk w{visit, body, MarkerIndex(marker.empty() ? std::string_view{} : body)};
    w.containers = true;
    walk(w, 0, body.size(), 0, marker);
}

std::optional<std::string_view> part_find(int number, std::string_view body, std::string_view marker) {
    std::optional<std::string_view> found;
    mime_walk(body, marker, [&](const MimeChunk& c) {
        if (c.kind != MimeChunk::Kind::Leaf || c.number != number) return true;
        found = c.text;
        return false;
    });
    return found;
}

}  // namespace veskal
