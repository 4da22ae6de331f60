// The INI file beside the program: reading and writing keys.
//
// Many request processes read and write the file at once. A writer never
// changes the file in place: under an exclusive lock it writes the whole new
// file beside the old one and renames it into place, so a reader sees either
// the old file or the new one, never a half-written one. A request reads the
// file once into an IniTable and looks every key up there, so it never mixes
// values of two versions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veskal {

// True when a section of this name can be written and found again: not empty,
// short enough for the reader's line pieces, no "]" and no line break.
bool ini_section_ok(std::string_view section);

// The words of a flag: true for "yes", "1" or "true" (any case, after trimming
// spaces, tabs, double quotes and ";" from both ends).
bool ini_flag_word(std::string_view value);

// Stores key=value in section, creating the file and the section as needed.
// An empty value deletes the key; an empty key deletes the section. Refused
// (false, nothing written) when path or section is empty, the key holds "=",
// or section, key or value holds CR, LF or NUL. False when the write fails.
bool ini_write(const std::string& path, std::string_view section, std::string_view key,
               std::string_view value);
bool ini_write_int(const std::string& path, std::string_view section, std::string_view key, int value);
// "True" or "False".
bool ini_write_bool(const std::string& path, std::string_view section, std::string_view key, bool flag);

// Stores several keys of one section in one locked replace, so a reader sees
// all of them changed or none. Entries that ini_write would refuse are skipped.
bool ini_write_all(const std::string& path, std::string_view section,
                   const std::vector<std::pair<std::string, std::string>>& entries);

// The text of a new file holding one section with these entries, exactly as
// one ini_write per entry would leave it.
std::string ini_new_text(std::string_view section, const std::vector<std::pair<std::string, std::string>>& entries);

// The file as one request reads it: loaded once, every key looked up in memory.
// The lines are read in pieces of at most 255 characters; a key is found only in
// the first section of its name, the first entry wins, and a value holding ";"
// is cut there and trimmed of spaces and tabs. An open that fails for a reason
// that can pass is retried every 100 ms, 500 more times; a missing file or a
// refused permission gives up at once, and gives an empty table.
class IniTable {
public:
    IniTable() = default;
    static IniTable load(const std::string& path);
    // From the file's content, for tests.
    static IniTable parse(std::string_view content);

    bool loaded() const { return loaded_; }
    std::optional<std::string> get(std::string_view section, std::string_view key) const;
    // Sets flag to false, then reads the key: false when nothing or an empty
    // value is found; otherwise true, with flag set by ini_flag_word.
    bool get_bool(std::string_view section, std::string_view key, bool& flag) const;

private:
    std::vector<std::string> lines_;  // the reader's pieces, line ends removed
    bool loaded_ = false;
};

}  // namespace veskal
