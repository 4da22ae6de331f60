// The three list files (IP block, address block, spam keywords) are plain file
// names inside the program's directory. A name that could reach another file
// (a separator, "..") or one of the program's own files is refused, and a list
// file that is not a regular file is neither read nor written, so no setting
// can turn a list editor into a reader or writer of arbitrary files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/context.h"

namespace veskal {

// The most of a list file that is read: the editor refuses a larger file, the
// block check reads no further.
inline constexpr std::size_t kListFileLimit = 1 << 20;

// Empty when name may be a list file's name; otherwise the reason it may not.
// Refused: empty, longer than 255, a separator ("/" or "\"), "..", a leading
// ".", a control byte, or (any letter case) the program's own file,
// VESKAL.ini, the key file, the event log, or a lock file (*.lock).
std::string list_name_problem(std::string_view name, const ProgramPaths& paths);

// The name a setting value stands for: the value itself when it is a plain
// name, or the name part of a path inside the program's directory (the
// defaults are such paths). nullopt for anything else.
std::optional<std::string> list_file_name(std::string_view value, const ProgramPaths& paths);

// Where the list of a setting value lives: ProgramDir + its name. Empty when the
// value is empty or names no list file.
std::string list_file_path(std::string_view value, const ProgramPaths& paths);

enum class ListStatus { Read, Missing, NotRegular, TooLarge, Failed };
struct ListContent {
    ListStatus status = ListStatus::Missing;
    std::string text;  // the file when Read; its first `limit` bytes when TooLarge
};

// Reads a list file without following a symbolic link and without waiting on a
// FIFO or device: anything but a regular file gives NotRegular and is not read.
ListContent read_list_file(const std::string& path, std::size_t limit = kListFileLimit);

}  // namespace veskal
