#include "app/ini.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "app/workdir.h"
#include "common/text.h"

namespace veskal {

namespace {

// ---- Reading ---------------------------------------------------------------

constexpr std::size_t kPiece = 255;  // characters per line piece
constexpr int kOpenRetries = 500;
// Far beyond any real settings file; a larger one is read only this far.
constexpr std::size_t kMaxIniBytes = 4 << 20;
constexpr auto kRetryPause = std::chrono::milliseconds(100);

// Failures that no amount of waiting mends: give up at once instead of
// holding the request for the whole retry time.
bool lasting_open_error(int err) {
    switch (err) {
        case ENOENT: case ENOTDIR: case EACCES: case EPERM: case EISDIR: case ELOOP:
        case ENAMETOOLONG:
            return true;
        default:
            return false;
    }
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr open_with_retry(const std::string& path) {
    for (int attempt = 0;; ++attempt) {
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) return FilePtr(f);
        if (lasting_open_error(errno) || attempt == kOpenRetries) return nullptr;
        std::this_thread::sleep_for(kRetryPause);
    }
}

// The line end and the spaces before it go; "key=val \r\n" keeps "key=val "
// until the entry rule trims it.
void trim_line_end(std::string& line) {
    rtrimchr(line, ' ');
    rtrimchr(line, '\n');
    rtrimchr(line, '\r');
    rtrimset(line, "\r\n");
}

// What the reader makes of one piece of text: cut at a NUL byte (the line is
// a C string), then trimmed at its end.
std::string piece_view(std::string_view raw) {
    std::string line(raw.substr(0, raw.find('\0')));
    trim_line_end(line);
    return line;
}

// The name of a section header: the line begins with "[" and has its first
// "]" at the third character or later.
std::optional<std::string_view> header_name(std::string_view line) {
    if (line.empty() || line[0] != '[') return std::nullopt;
    std::size_t close = line.find(']');
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    return trimset_view(line.substr(1, close - 1), " \t");
}

// An entry line for key: leading spaces allowed, nothing between key and "=".
bool is_entry_for(std::string_view line, std::string_view key) {
    line = ltrimset_view(line, " ");
    std::size_t eq = line.find('=');
    return eq != std::string_view::npos && eq == key.size() && iequals(line.substr(0, eq), key);
}

std::string entry_value(std::string_view line) {
    std::string value(line.substr(line.find('=') + 1));
    std::size_t semi = value.find(';');
    if (semi != std::string::npos) {
        value.resize(semi);
        trimset(value, " \t");
    }
    return value;
}

// ---- Writing ---------------------------------------------------------------

bool holds_line_break(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool entry_allowed(std::string_view section, std::string_view key, std::string_view value) {
    return ini_section_ok(section) && key.size() + 1 <= kPiece && key.find('=') == std::string_view::npos &&
           !holds_line_break(key) && !holds_line_break(value);
}

// The file as the reader's pieces, without their line ends.
struct IniLines {
    std::vector<std::string> lines;

    // Splits the file into the pieces the reader reads (at most kPiece
    // characters, or up to and including a LF) and keeps each as the reader
    // sees it, so writer and reader never disagree about where a section or an
    // entry stands: the rest of an over-long line becomes a line of its own.
    static IniLines parse(std::string_view content) {
        IniLines ini;
        while (!content.empty()) {
            std::size_t take = std::min(content.size(), kPiece);
            std::size_t nl = content.substr(0, take).find('\n');
            if (nl != std::string_view::npos) take = nl + 1;
            ini.lines.push_back(piece_view(content.substr(0, take)));
            content.remove_prefix(take);
        }
        return ini;
    }

    std::string text() const {
        std::string out;
        for (const std::string& line : lines) out.append(line).append("\r\n");
        return out;
    }

    const std::string& view(std::size_t i) const { return lines[i]; }

    std::size_t find_section(std::string_view section) const {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string line = view(i);
            auto name = header_name(line);
            if (name && iequals(*name, section)) return i;
        }
        return lines.size();
    }

    // The reader stops at the first line after the header that begins with "[".
    std::size_t section_end(std::size_t header) const {
        std::size_t i = header + 1;
        while (i < lines.size() && !view(i).starts_with('[')) ++i;
        return i;
    }

    // True when the lines changed.
    bool set(std::string_view section, std::string_view key, std::string_view value) {
        // Cut to one piece, as the reader would read it: a longer value would
        // leave its rest to be read as a line of its own, an entry or a section.
        std::string entry = (std::string(key) + "=" + std::string(value)).substr(0, kPiece);
        std::size_t header = find_section(section);
        if (header == lines.size()) {
            if (value.empty()) return false;
            if (!lines.empty() && !view(lines.size() - 1).empty()) lines.emplace_back();
            lines.push_back("[" + std::string(section) + "]");
            lines.push_back(std::move(entry));
            return true;
        }
        std::size_t end = section_end(header);
        std::size_t last_filled = header;
        bool stored = false, changed = false;
        for (std::size_t i = header + 1; i < end;) {
            if (!is_entry_for(view(i), key)) {
                if (!view(i).empty()) last_filled = i;
                ++i;
            } else if (!stored && !value.empty()) {
                changed = changed || lines[i] != entry;
                lines[i] = entry;
                stored = true;
                last_filled = i++;
            } else {  // a deleted key, or a later duplicate that would come back on delete
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
                --end;
                changed = true;
            }
        }
        if (!stored && !value.empty()) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last_filled + 1), std::move(entry));
            changed = true;
        }
        return changed;
    }

    bool erase_section(std::string_view section) {
        bool changed = false;
        for (std::size_t h; (h = find_section(section)) != lines.size(); changed = true)
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(h),
                        lines.begin() + static_cast<std::ptrdiff_t>(section_end(h)));
        return changed;
    }
};

}  // namespace

bool ini_section_ok(std::string_view section) {
    // The reader sees a line in pieces of kPiece characters and a header's name
    // ends at its first "]": a longer name, or one holding "]", is never found again.
    return !section.empty() && section.size() + 2 <= kPiece && section.find(']') == std::string_view::npos &&
           !holds_line_break(section);
}

bool ini_flag_word(std::string_view value) {
    std::string_view word = trimset_view(value, " \t\";");
    return iequals(word, "yes") || iequals(word, "1") || iequals(word, "true");
}

IniTable IniTable::load(const std::string& path) {
    if (path.empty() || !fileexists(path)) return {};
    FilePtr file = open_with_retry(path);
    if (!file) return {};
    std::string content;
    std::array<char, 16384> buf;
    std::size_t n;
    while (content.size() < kMaxIniBytes && (n = std::fread(buf.data(), 1, buf.size(), file.get())) > 0)
        content.append(buf.data(), std::min(n, kMaxIniBytes - content.size()));
    return parse(content);
}

IniTable IniTable::parse(std::string_view content) {
    IniTable table;
    table.lines_ = IniLines::parse(content).lines;
    table.loaded_ = true;
    return table;
}

std::optional<std::string> IniTable::get(std::string_view section, std::string_view key) const {
    if (section.empty() || key.empty()) return std::nullopt;
    bool in_section = false;
    for (const std::string& piece : lines_) {
        if (piece.empty()) continue;
        if (!in_section) {
            auto name = header_name(piece);
            in_section = name && iequals(*name, section);
            continue;
        }
        if (piece[0] == '[') return std::nullopt;
        std::string line = piece;
        ltrimchr(line, ' ');
        std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq != key.size()) continue;
        rtrimchr(line, ' ');
        if (iequals(std::string_view(line).substr(0, key.size()), key)) return entry_value(line);
    }
    return std::nullopt;
}

bool IniTable::get_bool(std::string_view section, std::string_view key, bool& flag) const {
    flag = false;
    auto value = get(section, key);
    if (!value || value->empty()) return false;
    flag = ini_flag_word(*value);
    return true;
}

bool ini_write(const std::string& path, std::string_view section, std::string_view key,
               std::string_view value) {
    if (path.empty() || !entry_allowed(section, key, value)) return false;
    return locked_replace(path, [&](const std::optional<std::string>& content) -> std::optional<std::string> {
        IniLines ini = IniLines::parse(content.value_or(""));
        bool changed = key.empty() ? ini.erase_section(section) : ini.set(section, key, value);
        if (!changed) return std::nullopt;
        return ini.text();
    });
}

bool ini_write_int(const std::string& path, std::string_view section, std::string_view key, int value) {
    return ini_write(path, section, key, std::to_string(value));
}

bool ini_write_bool(const std::string& path, std::string_view section, std::string_view key, bool flag) {
    return ini_write(path, section, key, flag ? "True" : "False");
}

bool ini_write_all(const std::string& path, std::string_view section,
                   const std::vector<std::pair<std::string, std::string>>& entries) {
    if (path.empty() || !ini_section_ok(section)) return false;
    return locked_replace(path, [&](const std::optional<std::string>& content) -> std::optional<std::string> {
        IniLines ini = IniLines::parse(content.value_or(""));
        bool changed = false;
        for (const auto& [key, value] : entries)
            if (!key.empty() && entry_allowed(section, key, value)) changed = ini.set(section, key, value) || changed;
        if (!changed) return std::nullopt;
        return ini.text();
    });
}

std::string ini_new_text(std::string_view section, const std::vector<std::pair<std::string, std::string>>& entries) {
    IniLines ini;
    for (const auto& [key, value] : entries)
        if (entry_allowed(section, key, value)) ini.set(section, key, value);
    return ini.text();
}

}  // namespace veskal
