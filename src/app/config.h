// The INI file beside the program: reading keys, writing keys, and loading
// section "Config" into Settings.
//
// Many request processes read and write the file at once. A writer never
// changes the file in place: under an exclusive lock it writes the whole new
// file beside the old one and renames it into place, so a reader sees either
// the old file or the new one, never a half-written one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/context.h"

namespace veskal {

inline constexpr const char* kConfigSection = "Config";

// True when a section of this name can be written and found again: not empty,
// short enough for the reader's line pieces, no "]" and no line break.
bool ini_section_ok(std::string_view section);

// The value of key in section, or nullopt when path, section or key is empty,
// the file is missing or cannot be opened, or the key is not found in the
// first section of that name. Lines are read in pieces of at most 255
// characters; a value holding ";" is cut there and trimmed of spaces and tabs.
// An open that fails for a reason that can pass is retried every 100 ms, 500
// more times; a missing file or a refused permission gives up at once.
std::optional<std::string> ini_read(const std::string& path, std::string_view section,
                                    std::string_view key);

// Sets flag to false, then reads the key: false when nothing or an empty value
// is found. Otherwise true, with flag set for "yes", "1" or "true" (any case,
// after trimming spaces, tabs, double quotes and ";" from both ends).
bool ini_read_bool(const std::string& path, std::string_view section, std::string_view key,
                   bool& flag);

// Stores key=value in section, creating the file and the section as needed.
// An empty value deletes the key; an empty key deletes the section. Refused
// (false, nothing written) when path or section is empty, the key holds "=",
// or section, key or value holds CR, LF or NUL. False when the write fails.
bool ini_write(const std::string& path, std::string_view section, std::string_view key,
               std::string_view value);
bool ini_write_int(const std::string& path, std::string_view section, std::string_view key, int value);
// "True" or "False".
bool ini_write_bool(const std::string& path, std::string_view section, std::string_view key, bool flag);

// The configuration load of every request: when no file exists at ini_path,
// writes the default file from settings (which hold the defaults) and keeps
// them; otherwise each key of section "Config" that is found with a non-empty
// value replaces its default under the key's reading rule.
void load_settings(Settings& settings, const std::string& ini_path);

// The words of ScreenResolution, by index.
inline constexpr const char* kScreenResolutions[] = {"640x480", "800x600", "1024x768"};

}  // namespace veskal
