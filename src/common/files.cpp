/*
 * Path name helpers, file reads and writes, random names and temporary files, and a locked replace
 * that rewrites a file atomically. locked_replace takes an exclusive flock on a ".lock" file
 * beside the target and reads the current content with read_current. It lets the caller's edit
 * produce the new bytes, writes them to a ".new" file, syncs it and renames it over the target. It
 * then syncs the directory. Temporary files prefer O_TMPFILE; otherwise they open a random name
 * with O_EXCL and unlink it at once.
 */
#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <thread>
#include <utility>

#include "common/text.h"

extern char** environ;

namespace veskal {

namespace {

// Names of the fallback temporary files: letters enough that a guess never meets one.
constexpr int kTempNameLength = 16;

// The whole file, nullopt when there is none; false when it exists but cannot
// be read (then it must not be replaced, or its other keys would be lost).
// The current content of path (nullopt when there is none) and its mode.
bool read_current(const std::string& path, std::optional<std::string>& content, mode_t& mode) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Only a missing file counts as success, with content left empty and mode as the caller set
    // it; any other open failure gives false.
    if (fd.get() < 0) return errno == ENOENT;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return false;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so the
    // mode can be passed to fchmod.
    mode = st.st_mode & 07777;
    std::string data;
    if (!read_to_end(fd.get(), data)) return false;
    content = std::move(data);
    return true;
}


// Backslash and slash both count as separators.
bool is_sep(char c) { return c == '\\' || c == '/'; }

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// ---- Path names ------------------------------------------------------------

std::string path_dir(std::string_view path, std::size_t n) {
    // A path of n characters or more gives an empty result; passing npos as n lifts the limit.
    if (path.empty() || path.size() >= n) return {};
    if (path == "." || path == "..") return std::string(path);
    std::size_t cut;
    // A backslash is searched for first, and a slash only when there is none. Example: "/a/b.txt"
    // is cut after the last slash to "/a/" and then trimmed to "/a".
    if ((cut = path.rfind('\\')) != std::string_view::npos || (cut = path.rfind('/')) != std::string_view::npos)
        path = path.substr(0, cut + 1);
    else if (path.find(':') == std::string_view::npos)
        return {};
    std::string dir(path);
    // Drive roots such as "C:" or "C:\" and the bare roots keep their separators; trimming would
    // turn "/" into an empty string.
    if ((dir.size() < 4 && dir.size() >= 2 && dir[1] == ':') || dir == "\\" || dir == "/") return dir;
    rtrimchr(dir, '\\');
    rtrimchr(dir, '/');
    return dir;
}

// Same backslash-first search as path_dir. "." and ".." give an empty name, and the result is cut
// to kMaxPath characters.
std::string path_name(std::string_view path) {
    std::size_t sep = path.rfind('\\');
    if (sep == std::string_view::npos) sep = path.rfind('/');
    std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
    if (name == "." || name == "..") return {};
    return std::string(name.substr(0, kMaxPath));
}

std::string path_ext(std::string_view path) {
    // Scans backwards and stops at a separator, so a dot in a directory name is never taken.
    // Example: "a.b/c" gives "", and "x/f.tar.gz" gives ".gz".
    for (std::size_t i = path.size(); i-- > 0;) {
        if (is_sep(path[i])) break;
        if (path[i] == '.') return std::string(path.substr(i, kMaxPath));
    }
    // A name ending in "*" without a dot gives ".*".
    return !path.empty() && path.back() == '*' ? ".*" : "";
}

bool has_wildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

// ---- Files -----------------------------------------------------------------

bool dir_exists(std::string_view path) {
    // A wildcard in the last part fails the test before any stat.
    if (path.empty() || has_wildcard(path_name(path))) return false;
    if (path == "\\" || path == "/" || path == ".") return true;
    std::string probe(path);
    // Trailing separators are trimmed, so "dir/" is checked as "dir"; a path made only of
    // separators becomes "/".
    rtrimset(probe, "\\/");
    if (probe.empty()) probe = "/";
    struct stat st;
    return ::stat(probe.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::uint64_t file_size(const std::string& path) {
    // Missing files, non-regular files and wildcard names all give 0, the same as an empty file.
    if (path.empty() || has_wildcard(path_name(path))) return 0;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

int delete_files(const std::string& pattern) {
    // The directory is split off the pattern itself, so the files listed and
    // the files deleted are always in the same directory.
    std::size_t sep = pattern.find_last_of("\\/");
    std::string dir = sep == std::string::npos ? "." : pattern.substr(0, sep + 1);
    std::string name = sep == std::string::npos ? pattern : pattern.substr(sep + 1);
    if (name.empty()) return 0;
    // DirCloser closes the listing on every return.
    std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
    if (!listing) return 0;
    int count = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        std::string_view entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..") continue;
        // FNM_NOESCAPE makes a backslash in the pattern an ordinary character; a pattern without
        // wildcards matches one name exactly.
        if (::fnmatch(name.c_str(), entry->d_name, FNM_NOESCAPE) != 0) continue;
        // unlinkat relative to the listing's descriptor removes the entry from that same
        // directory. Flag 0 leaves directories alone, and failures are simply not counted.
        if (::unlinkat(::dirfd(listing.get()), entry->d_name, 0) == 0) ++count;
    }
    return count;
}

bool write_file(const std::string& path, std::string_view bytes, bool replace) {
    if (path.empty()) return false;
    // replace truncates the file; otherwise every write goes to the end. A new file gets mode
    // 0600, and an existing one keeps its mode.
    int mode = O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_APPEND);
    Fd fd(::open(path.c_str(), mode, 0600));
    if (fd.get() < 0) return false;
    // The close result is checked because a delayed write error may only show there.
    return write_all(fd.get(), bytes) && fd.close();
}

std::string read_file(const std::string& path, std::size_t limit) {
    if (path.empty()) return {};
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    // Only a regular file with a positive stat size is read; anything else gives an empty string.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return {};
    std::size_t want = static_cast<std::size_t>(st.st_size);
    // A limit of 0 means no limit.
    if (limit > 0 && limit < want) want = limit;
    std::string data(want, '\0');
    data.resize(read_full(fd.get(), data.data(), want));  // short when the file shrank meanwhile
    return data;
}

bool make_private_dir(const std::string& path) {
    if (path.empty()) return false;
    // An existing path is accepted without changing its mode; the stat then checks that it is a
    // directory.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- Random names ------------------------------------------------------------

namespace {

std::mt19937& generator() {
    // One generator per process, seeded on first call from the current UTC minute and second and
    // the millisecond.
    static std::mt19937 mt = [] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::tm utc{};
        ::gmtime_r(&now.tv_sec, &utc);
        auto ms = static_cast<std::uint32_t>(now.tv_nsec / 1000000);
        // Example: minute 5, second 30 and 250 ms give 6 * 251 * 31 * 60 = 2801160.
        auto seed = static_cast<std::uint32_t>(utc.tm_min + 1) * (ms + 1) *
                    static_cast<std::uint32_t>(utc.tm_sec + 1) * 60u;
        return std::mt19937(seed);
    }();
    return mt;
}

}  // namespace

std::int64_t mt_range(std::int64_t low, std::int64_t high) {
    if (low == high) return low;
    // Bounds are inclusive and may come in either order. Example: mt_range('a', 'z') takes the
    // generator's output modulo 26.
    if (low > high) std::swap(low, high);
    return low + static_cast<std::int64_t>(generator()() % static_cast<std::uint64_t>(high - low + 1));
}

std::string random_string(int length) {
    std::string text;
    for (int i = 0; i < length; ++i) text.push_back(static_cast<char>(mt_range('a', 'z')));
    return text;
}

std::string temp_dir() {
    // environ is scanned by hand so that "temp" matches in any case. Only the first such variable
    // is tried; if it names no directory, the fallbacks below are used.
    for (char** env = environ; env && *env; ++env) {
        std::string_view var = *env;
        std::size_t eq = var.find('=');
        if (eq == std::string_view::npos || !iequals(var.substr(0, eq), "temp")) continue;
        std::string dir(var.substr(eq + 1));
        if (dir_exists(dir)) return addpathsep(dir, kPathSep);
        break;
    }
    // Then TMPDIR if set, and finally /tmp; the result ends with a path separator.
    for (const char* fallback : {static_cast<const char*>(std::getenv("TMPDIR")), "/tmp"}) {
        std::string dir = fallback ? fallback : "";
        if (dir_exists(dir)) return addpathsep(dir, kPathSep);
    }
    return {};
}

std::string part_file_name(const std::string& directory, int n) {
    // n is written in decimal, followed by ".blk", after kPathSep.
    return directory + kPathSep + std::to_string(n) + ".blk";
}

std::optional<TempFile> TempFile::create() {
    const std::string dir = temp_dir();
    if (dir.empty()) return std::nullopt;
    // O_TMPFILE makes an unnamed file in that directory, gone when the descriptor closes; where
    // the file system does not support it the open fails and the named fallback runs.
    Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return TempFile(std::move(fd));
    return create_unlinked(dir, kTempNameLength);
}

std::optional<TempFile> TempFile::create_unlinked(const std::string& dir, int length) {
    if (length > static_cast<int>(kMaxPath) - 1) length = static_cast<int>(kMaxPath);
    if (dir.empty()) return std::nullopt;
    std::string base = dir;
    addpathsep(base, kPathSep);
    // Up to 100 random names are tried; only a name collision (EEXIST) leads to another try.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = base + random_string(length) + ".tmp";
        // O_EXCL with O_NOFOLLOW makes the open fail on any existing entry, symbolic links
        // included, instead of reusing it.
        Fd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            // Unlinked at once, so the file lives only as long as the descriptor.
            if (::unlink(name.c_str()) != 0) return std::nullopt;
            return TempFile(std::move(fd));
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

bool locked_replace(const std::string& path, const ContentEdit& edit, FileMode file_mode) {
    // The lock is taken on a separate file, so the rename that replaces path does not replace it;
    // the lock file is never deleted.
    Fd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return false;
    // flock waits until no other holder remains, and the wait is retried when a signal interrupts
    // it.
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) return false;

    std::optional<std::string> content;
    mode_t mode = 0600;
    if (!read_current(path, content, mode)) return false;
    // Private forces 0600; otherwise the existing file's mode is kept, or 0600 for a new file.
    if (file_mode == FileMode::Private) mode = 0600;
    std::optional<std::string> replacement = edit(content);
    // nullopt from edit means no change: the file is left as it is and the call still succeeds.
    if (!replacement) return true;

    // Only lock holders use this name, so a leftover from a crashed writer can go.
    std::string temp = path + ".new";
    ::unlink(temp.c_str());
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return false;
    // The fsync before the rename puts the new content on disk before it takes the old name.
    bool ok = ::fchmod(out.get(), mode) == 0 && write_all(out.get(), *replacement) &&
              ::fsync(out.get()) == 0;
    // close runs even after an earlier failure, and its own error also fails the call.
    ok = out.close() && ok;
    // On any failure the old file stays untouched and the temporary file is removed.
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // npos lifts path_dir's length limit; a bare file name gives an empty string, meaning the
    // current directory.
    std::string dir_name = path_dir(path, std::string::npos);
    Fd dir(::open(dir_name.empty() ? "." : dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the directory makes the rename itself durable; a failure here is not reported.
    if (dir.get() >= 0) ::fsync(dir.get());
    return true;
}

bool replace_file_atomically(const std::string& path, std::string_view bytes, FileMode file_mode) {
    if (path.empty()) return false;
    struct stat current;
    // lstat rejects a path that exists as anything but a regular file, symbolic links included; a
    // missing path passes.
    if (::lstat(path.c_str(), &current) == 0 && !S_ISREG(current.st_mode)) return false;
    return locked_replace(
        path, [bytes](const std::optional<std::string>&) { return std::string(bytes); }, file_mode);
}

}  // namespace veskal
