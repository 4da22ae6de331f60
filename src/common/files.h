// Paths and files: the small file operations every layer uses, unnamed
// temporary files, and whole-file replacement under a lock.
//
// Directories and files that the program creates here are private to the
// program's user (0700 and 0600): they hold pieces of users' mail.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace veskal {

inline constexpr char kPathSep = '/';
inline constexpr std::size_t kMaxPath = 260;

// ---- Path names ------------------------------------------------------------

// The directory part of path, without trailing separators ("/" alone and
// drive roots such as "c:\" stay whole); "." and ".." give themselves. Empty
// when path is empty, not shorter than n, or holds no separator or ":".
std::string path_dir(std::string_view path, std::size_t n = kMaxPath);
// The text after the last "\", else after the last "/", else the whole path,
// cut to 260 characters; empty for "." and "..".
std::string path_name(std::string_view path);
// The extension with its dot ("report.tar.gz" gives ".gz"); empty when a
// separator comes before any dot, except that a path ending in "*" gives ".*".
std::string path_ext(std::string_view path);
// True when text holds "*" or "?".
bool has_wildcard(std::string_view text);

// ---- Files -----------------------------------------------------------------


// True when path names an existing directory; false when its name part holds a wildcard.
bool dir_exists(std::string_view path);
// Size of a regular file; 0 when the path is empty, its name part holds a
// wildcard, or no file is there.
std::uint64_t file_size(const std::string& path);
// Deletes every file in the pattern's directory whose name matches the
// pattern's name part ("*" and "?"); subdirectories stay. Returns the count.
int delete_files(const std::string& pattern);
// Writes bytes to path, replacing its content or appending. A file it creates
// is private (0600). False for an empty path or a failed open or write.
bool write_file(const std::string& path, std::string_view bytes, bool replace);
// The whole file, or its first limit bytes when 0 < limit < size. Empty when
// the file is missing, empty or unreadable.
std::string read_file(const std::string& path, std::size_t limit = 0);
// Creates a directory private to the program's user; an existing directory is
// no error. False when the path is empty or no directory is there afterwards.
bool make_private_dir(const std::string& path);

// ---- Random names ------------------------------------------------------------

// low when low == high; the two swapped when low > high; otherwise low plus
// the next output of the program's MT19937 modulo the width of the range.
// The generator seeds itself on first use from the UTC clock.
std::int64_t mt_range(std::int64_t low, std::int64_t high);
// length lower-case letters "a" to "z".
std::string random_string(int length);

// A temporary file without a name, so that nothing is left behind however
// the process ends (SIGKILL included). It is made with O_TMPFILE in the
// temporary directory, or, where the file system lacks that, created under a
// random private name and unlinked at once. Use it through its descriptor.
class TempFile {
public:
    // In the temporary directory: the directory named by the variable "temp"
    // (any case) when it exists, else TMPDIR, else /tmp. nullopt when there is
    // no such directory or no file can be made there.
    static std::optional<TempFile> create();
    // The fallback: a file of length random letters (at most 260) in dir,
    // made exclusively, never through a link, and unlinked before this
    // returns. nullopt when 100 names in a row are taken or creation fails.
    static std::optional<TempFile> create_unlinked(const std::string& dir, int length);

    // The descriptor, open for reading and writing, owned by this object.
    int fd() const { return fd_.get(); }

private:
    explicit TempFile(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

// The temporary directory with a trailing separator; empty when none exists.
std::string temp_dir();

// The part file n of a message view's directory: directory/n.blk (the view
// writes them, the message cache clears them).
std::string part_file_name(const std::string& directory, int n);

// ---- Replacing whole files ------------------------------------------------------

// Gets the current content (nullopt when there is no file) and returns the new
// content, or nullopt to leave the file as it is.
using ContentEdit = std::function<std::optional<std::string>(const std::optional<std::string>&)>;

// Edits the file at path under an exclusive lock on path + ".lock": the new
// content is written beside the old file, flushed and renamed into place, so
// a reader sees the old file or the new one, never a part of either, and two
// writers never lose each other's edits. A new file is 0600; an existing one
// keeps its mode. False when the file cannot be read, written or replaced (an
// unreadable file is never replaced).
// FileMode::Private saves the file 0600 whatever mode the old one had.
enum class FileMode { Keep, Private };
bool locked_replace(const std::string& path, const ContentEdit& edit, FileMode file_mode = FileMode::Keep);

// locked_replace with the whole new content; false for an empty path or a path
// naming something other than a regular file.
bool replace_file_atomically(const std::string& path, std::string_view bytes, FileMode file_mode = FileMode::Keep);

}  // namespace veskal
