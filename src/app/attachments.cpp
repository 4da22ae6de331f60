/*
 * Turns posted file names into safe folder names and keeps the user's attachment folder through
 * the directory descriptor opened once. A store first checks the current listing with
 * attachment_room. Then, for each file, write_one writes the bytes under a random hidden name
 * created exclusively, flushes and closes it, and links it to the first free name take_free_name
 * finds. If any write fails, the files this call already linked are unlinked. Listing, totals,
 * paths and removal all go through read_entries, which reads a bounded number of entries and skips
 * dot-names, so temporaries in progress never show.
 */
#include "app/attachments.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/files.h"
#include "common/utf8.h"

namespace veskal {

namespace {

// Characters with a meaning in quoted header parameters, file patterns or
// other systems' paths.
constexpr std::string_view kReplaced = "\"*?<>|:";
constexpr std::string_view kFallbackName = "attachment";
// Random letters of a temporary name, and names tried for one file.
constexpr int kTempLetters = 12;
// After this many clashes with existing temporary names write_one gives up; any other open error
// ends it at once.
constexpr int kTempTries = 20;

// Takes one whole UTF-8 character: single bytes below 0x20 and DEL count, as do the two-byte C1
// controls.
bool is_control(std::string_view character) {
    if (character.size() == 1) {
        auto c = static_cast<unsigned char>(character[0]);
        return c < 0x20 || c == 0x7f;
    }
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
    return character.size() == 2 && static_cast<unsigned char>(character[0]) == 0xC2 &&
           static_cast<unsigned char>(character[1]) < 0xA0;
}

// name with " (n)" before its extension, still within kMaxAttachmentName.
std::string numbered_name(const std::string& name, int n) {
    // Example: "report.pdf" with n = 2 gives dot 6, ext ".pdf", stem "report", and so "report
    // (2).pdf"; the stem may use 120 - 4 - 4 = 112 bytes.
    const std::string suffix = " (" + std::to_string(n) + ")";
    std::size_t dot = name.rfind('.');
    // A leading dot (".profile") is not an extension, so the suffix goes at the end: ".profile
    // (2)".
    if (dot == std::string::npos || dot == 0) dot = name.size();
    std::string ext = name.substr(dot);
    std::string_view stem = std::string_view(name).substr(0, dot);
    const std::size_t room = kMaxAttachmentName > suffix.size() + ext.size() ? kMaxAttachmentName - suffix.size() - ext.size() : 0;
    return std::string(utf8_cut(stem, room)) + suffix + ext;
}

// An empty name counts as hidden, so it is never listed.
bool is_hidden(std::string_view name) { return name.empty() || name.front() == '.'; }

struct Entry {
    std::string name;
    std::uint64_t size;
    bool regular;
};

// The entries of the directory behind fd, "." and ".." left out, at most limit.
std::vector<Entry> read_entries(int fd, std::size_t limit) {
    std::vector<Entry> entries;
    // fdopendir takes over the descriptor and closedir closes it, so a duplicate is handed over;
    // otherwise fd_ itself would be closed.
    int copy = ::dup(fd);
    if (copy < 0) return entries;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return entries;
    }
    ::rewinddir(dir);
    while (entries.size() < limit) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        struct stat st;
        // The link itself is examined, not its target, so a symbolic link is never regular: it is
        // never listed, removed or cleared. An entry gone since readdir is skipped.
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entries.push_back({std::string(name), static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode)});
    }
    ::closedir(dir);
    return entries;
}

}  // namespace

// Example: "C:\temp\a:b?.txt" keeps "a:b?.txt" after the last backslash and becomes "a_b_.txt".
std::string clean_attachment_name(std::string_view posted) {
    if (std::size_t sep = posted.find_last_of("/\\"); sep != std::string_view::npos) posted.remove_prefix(sep + 1);
    // Repaired first, so that every step below sees whole characters; the
    // repair is capped generously, the cut comes last.
    const std::string repaired = repair_utf8(posted.substr(0, kMaxAttachmentName * 4), kMaxAttachmentName * 8);
    std::string name;
    for (std::size_t at = 0; at < repaired.size();) {
        const long length = utf8_sequence(std::string_view(repaired).substr(at));
        const auto n = static_cast<std::size_t>(length > 0 ? length : -length);
        std::string_view character = std::string_view(repaired).substr(at, n);
        at += n;
        if (is_control(character)) continue;
        // Only single-byte characters are replaced; multi-byte ones are kept whole.
        if (character.size() == 1 && kReplaced.find(character[0]) != std::string_view::npos)
            name += '_';
        else
            name.append(character);
    }
    // Leading dots, spaces and tabs go; "..hidden" becomes "hidden", and a name of dots alone ends
    // empty and falls back to "attachment".
    const std::size_t first = name.find_first_not_of(". \t");
    name.erase(0, first == std::string::npos ? name.size() : first);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    // Example: a 130-byte name ending ".jpeg" (ext 5) keeps its extension with the stem cut to 115
    // bytes; an "extension" over 16 bytes is cut with the rest.
    if (name.size() > kMaxAttachmentName) {
        // Cut the stem, not the extension, when the extension is short.
        const std::size_t dot = name.rfind('.');
        const std::size_t ext = dot == std::string::npos ? 0 : name.size() - dot;
        if (ext > 0 && ext <= 16)
            name = std::string(utf8_cut(std::string_view(name).substr(0, dot), kMaxAttachmentName - ext)) + name.substr(dot);
        else
            name = std::string(utf8_cut(name, kMaxAttachmentName));
        while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    }
    return name.empty() ? std::string(kFallbackName) : name;
}

std::optional<std::string> take_free_name(const std::string& name,
                                          const std::function<NameTaking(const std::string&)>& take) {
    // At most 101 candidates, one more than the folder's file cap; n = 1 is the name unchanged,
    // numbering starts at 2.
    for (std::size_t n = 1; n <= kMaxAttachmentFiles + 1; ++n) {
        std::string candidate = n == 1 ? name : numbered_name(name, static_cast<int>(n));
        switch (take(candidate)) {
        case NameTaking::Took: return candidate;
        case NameTaking::Failed: return std::nullopt;
        case NameTaking::Taken: break;
        }
    }
    return std::nullopt;
}

std::uint64_t attachment_limit_bytes(int max_attachment_mb) {
    // Example: 25 gives 25 << 20 = 26214400 bytes; 0 or a negative value gives 1048576.
    return static_cast<std::uint64_t>(std::max(1, max_attachment_mb)) << 20;
}

std::optional<AttachmentFolder> AttachmentFolder::open(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // Only one parent level is made, and its result is not checked; a missing ancestor shows as
    // the failure of the next mkdir.
    if (std::string parent = path_dir(path); !parent.empty()) ::mkdir(parent.c_str(), 0700);
    // An existing path is accepted here; the open and fstat below decide whether it is a usable
    // directory.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st;
    // The directory must belong to the effective user, so another user's folder is refused even
    // when it can be opened.
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    return AttachmentFolder(path, std::move(fd));
}

std::vector<Attachment> AttachmentFolder::list() const {
    std::vector<Attachment> files;
    // Room for the hidden and odd entries beside the files the folder may hold.
    for (Entry& entry : read_entries(fd_.get(), 4 * kMaxAttachmentFiles)) {
        if (!entry.regular || is_hidden(entry.name)) continue;
        files.push_back({std::move(entry.name), entry.size});
    }
    std::sort(files.begin(), files.end(), [](const Attachment& a, const Attachment& b) { return a.name < b.name; });
    // Sorted before the cut, so the 100 kept are the first by byte order among the entries read.
    if (files.size() > kMaxAttachmentFiles) files.resize(kMaxAttachmentFiles);
    return files;
}

std::uint64_t AttachmentFolder::total() const {
    std::uint64_t sum = 0;
    for (const Attachment& file : list()) sum += file.size;
    return sum;
}

std::vector<std::string> AttachmentFolder::paths() const {
    std::vector<std::string> out;
    for (const Attachment& file : list()) out.push_back(path_ + kPathSep + file.name);
    return out;
}

std::optional<std::string> AttachmentFolder::write_one(const std::string& name, std::string_view bytes) const {
    std::string temp;
    Fd file;
    // O_CREAT | O_EXCL never opens an existing file, so a clash only draws a new random name.
    for (int i = 0; i < kTempTries && !file; ++i) {
        temp = ".upload-" + random_string(kTempLetters);
        file.reset(::openat(fd_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno != EEXIST) return std::nullopt;
    }
    if (!file) return std::nullopt;
    // The file counts as written only when the write, the flush to disk and the close all succeed.
    const bool written = write_all(file.get(), bytes) && ::fsync(file.get()) == 0 && file.close();
    std::optional<std::string> stored;
    // link() never replaces an existing name, so a clash tries the next one.
    if (written)
        stored = take_free_name(name, [&](const std::string& candidate) {
            // The final name is a second link to the already flushed file, so it appears with its
            // whole content.
            if (::linkat(fd_.get(), temp.c_str(), fd_.get(), candidate.c_str(), 0) == 0) return NameTaking::Took;
            return errno == EEXIST ? NameTaking::Taken : NameTaking::Failed;
        });
    ::unlinkat(fd_.get(), temp.c_str(), 0);
    return stored;
}

AttachResult attachment_room(const std::vector<Attachment>& present, const std::vector<NewAttachment>& files,
                             std::uint64_t limit_bytes) {
    std::uint64_t total = 0;
    for (const Attachment& file : present) total += file.size;
    for (const NewAttachment& file : files) total += file.bytes.size();
    // Size is checked before count, so an upload that breaks both limits reports TooLarge.
    // Example: 900 KB present plus 200 KB new against 1 MB is TooLarge.
    if (total > limit_bytes) return AttachResult::TooLarge;
    if (present.size() + files.size() > kMaxAttachmentFiles) return AttachResult::TooMany;
    return AttachResult::Stored;
}

AttachResult AttachmentFolder::store(const std::vector<NewAttachment>& files, std::uint64_t limit_bytes,
                                     std::vector<std::string>* names) const {
    if (AttachResult room = attachment_room(list(), files, limit_bytes); room != AttachResult::Stored) return room;

    std::vector<std::string> stored;
    for (const NewAttachment& file : files) {
        auto name = write_one(clean_attachment_name(file.name), file.bytes);
        if (!name) {
            // The failing write_one has already removed its own temporary, so only this call's
            // linked files remain to undo.
            for (const std::string& done : stored) ::unlinkat(fd_.get(), done.c_str(), 0);
            return AttachResult::WriteFailed;
        }
        stored.push_back(std::move(*name));
    }
    // names is filled only on success.
    if (names) *names = std::move(stored);
    return AttachResult::Stored;
}

bool AttachmentFolder::remove(std::string_view name) const {
    // Only a listed name can match, so hidden temporaries, directories, links and names with
    // separators are never removed here.
    for (const Attachment& file : list())
        if (file.name == name) return ::unlinkat(fd_.get(), file.name.c_str(), 0) == 0;
    return false;
}

int AttachmentFolder::clear() const {
    int count = 0;
    // Raw entries, not list(), so hidden temporaries are removed too; links and directories are
    // not regular and stay.
    for (const Entry& entry : read_entries(fd_.get(), 4 * kMaxAttachmentFiles))
        if (entry.regular && ::unlinkat(fd_.get(), entry.name.c_str(), 0) == 0) ++count;
    return count;
}

}  // namespace veskal
