#include "app/config.h"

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
#include "common/number.h"
#include "common/text.h"

namespace veskal {

namespace {

// ---- Reading ---------------------------------------------------------------

constexpr std::size_t kPiece = 255;  // characters per line piece
constexpr int kOpenRetries = 500;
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

// ---- Loading Settings --------------------------------------------------------

void read_text(const std::string& ini, const char* key, std::string& field, int capacity) {
    auto value = ini_read(ini, kConfigSection, key);
    if (value && !value->empty()) field = cut(*value, capacity);
}

// A found, non-empty value, or nullopt.
std::optional<std::string> read_value(const std::string& ini, const char* key) {
    auto value = ini_read(ini, kConfigSection, key);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

void read_flag(const std::string& ini, const char* key, bool& field) {
    bool flag = false;
    if (ini_read_bool(ini, kConfigSection, key, flag)) field = flag;
}

constexpr const char* kEmptyDefaultKeys[] = {"AllowedMailHosts", "Admins", "BaseURL"};

std::string default_file(const Settings& s) {
    const std::pair<const char*, std::string> entries[] = {
        {"IPFilter", s.IPFilter},
        {"AdminFilter", s.AdminFilter},
        {"SMTPFilter", s.SMTPFilter},
        {"SMTPServer", s.SMTPServer},
        {"POPPort", std::to_string(s.POPPort)},
        {"SMTPPort", std::to_string(s.SMTPPort)},
        {"CSSFile", s.CSSFile},
        {"SpamBlockFile", s.SpamBlockFile},
        {"IPBlockFile", s.IPBlockFile},
        {"AddressBlockFile", s.AddressBlockFile},
        {"ScreenResolution", s.ScreenResolution >= 0 && s.ScreenResolution <= 2
                                 ? kScreenResolutions[s.ScreenResolution] : kScreenResolutions[2]},
        {"InboxRows", std::to_string(s.InboxRows)},
        {"SessionTimeout", std::to_string(static_cast<long long>(s.SessionTimeout))},
        {"AutoRefreshSecs", std::to_string(s.AutoRefreshSecs)},
        {"MaxLineLength", std::to_string(s.MaxLineLength)},
        {"CacheControl", "HIGH"},
        {"Logging", "1"},
        {"SendHTTPHeaders", "True"},
        {"RawCGI", "False"},
        {"AutoPurge", "False"},
        {"NewMessagesFirst", "True"},
        {"RemoveSPAMTags", "False"},
    };
    // The same lines that one ini_write per entry would leave.
    IniLines ini;
    for (const auto& [key, value] : entries)
        if (entry_allowed(kConfigSection, key, value)) ini.set(kConfigSection, key, value);
    // Keys whose default is empty are written empty, so the administrator sees
    // them; an empty value reads as the default.
    std::string text = ini.text();
    for (const char* key : kEmptyDefaultKeys) text.append(key).append("=\r\n");
    return text;
}

}  // namespace

bool ini_section_ok(std::string_view section) {
    // The reader sees a line in pieces of kPiece characters and a header's name
    // ends at its first "]": a longer name, or one holding "]", is never found again.
    return !section.empty() && section.size() + 2 <= kPiece && section.find(']') == std::string_view::npos &&
           !holds_line_break(section);
}

std::optional<std::string> ini_read(const std::string& path, std::string_view section,
                                    std::string_view key) {
    if (path.empty() || section.empty() || key.empty() || !fileexists(path)) return std::nullopt;
    FilePtr file = open_with_retry(path);
    if (!file) return std::nullopt;

    std::array<char, kPiece + 1> buf;
    bool in_section = false;
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), file.get())) {
        std::string line = piece_view(std::string_view(buf.data(), std::strlen(buf.data())));
        if (line.empty()) continue;
        if (!in_section) {
            auto name = header_name(line);
            in_section = name && iequals(*name, section);
            continue;
        }
        if (line[0] == '[') return std::nullopt;
        ltrimchr(line, ' ');
        std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq != key.size()) continue;
        rtrimchr(line, ' ');
        if (iequals(std::string_view(line).substr(0, key.size()), key)) return entry_value(line);
    }
    return std::nullopt;
}

bool ini_read_bool(const std::string& path, std::string_view section, std::string_view key,
                   bool& flag) {
    flag = false;
    auto value = ini_read(path, section, key);
    if (!value || value->empty()) return false;
    std::string_view word = trimset_view(*value, " \t\";");
    flag = iequals(word, "yes") || iequals(word, "1") || iequals(word, "true");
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

void load_settings(Settings& s, const std::string& ini) {
    if (ini.empty()) return;
    if (!fileexists(ini)) {
        // Written whole and only while still missing, so two first requests
        // cannot interleave their defaults with an administrator's edit.
        std::string content = default_file(s);
        locked_replace(ini, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
            if (current) return std::nullopt;
            return content;
        });
        return;
    }

    read_text(ini, "SMTPServer", s.SMTPServer, 256);
    if (auto v = read_value(ini, "SMTPPort")) s.SMTPPort = std::max(1, leading_int(*v));
    read_text(ini, "SMTPFilter", s.SMTPFilter, 260);
    read_text(ini, "IPFilter", s.IPFilter, 256);
    read_text(ini, "AdminFilter", s.AdminFilter, 256);
    read_text(ini, "AddressBlockFile", s.AddressBlockFile, 260);
    read_text(ini, "CSSFile", s.CSSFile, 260);
    if (auto v = read_value(ini, "InboxRows")) s.InboxRows = std::clamp(leading_int(*v), 1, 100);
    if (auto v = read_value(ini, "POPPort")) s.POPPort = std::max(1, leading_int(*v));
    if (auto v = read_value(ini, "CacheControl"))
        s.CacheControl = iequals(*v, "HIGH") ? 2 : iequals(*v, "LOW") ? 1 : 0;
    read_flag(ini, "SendHTTPHeaders", s.SendHTTPHeaders);
    read_flag(ini, "RawCGI", s.RawCGI);
    read_flag(ini, "Debug", s.Debug);
    read_flag(ini, "AutoPurge", s.AutoPurge);
    read_flag(ini, "Logging", s.Logging);
    read_flag(ini, "RemoveSPAMTags", s.RemoveSPAMTags);
    bool newest_first = false;
    if (ini_read_bool(ini, kConfigSection, "NewMessagesFirst", newest_first))
        s.NewMessagesFirst = newest_first ? 2 : 1;
    if (auto v = read_value(ini, "ScreenResolution")) {
        for (int i = 0; i < 3; ++i)
            if (iequals(*v, kScreenResolutions[i])) s.ScreenResolution = i;
    }
    if (auto v = read_value(ini, "SessionTimeout")) s.SessionTimeout = std::max(10.0, leading_double(*v));
    if (auto v = read_value(ini, "AutoRefreshSecs")) s.AutoRefreshSecs = std::max(0, leading_int(*v));
    if (auto v = read_value(ini, "MaxLineLength")) s.MaxLineLength = std::max(11, leading_int(*v));
    read_text(ini, "IPBlockFile", s.IPBlockFile, 256);
    read_text(ini, "SpamBlockFile", s.SpamBlockFile, 260);
    read_text(ini, "BaseURL", s.BaseURL, 256);
    read_text(ini, "AllowedMailHosts", s.AllowedMailHosts, 260);
    read_text(ini, "Admins", s.Admins, 260);
}

}  // namespace veskal
