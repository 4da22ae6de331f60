// The user's attachment folder: the files that go with the next message sent.
//
// Every operation works through a descriptor of the folder opened without
// following a link, so a folder swapped for a symbolic link between two calls
// is never written through. Files are private (0600) and appear whole or not
// at all: each is written under a hidden temporary name, flushed, then linked
// to its final name, which is never an existing file's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"

namespace veskal {

// Bytes of a cleaned name (UTF-8, cut between characters), its extension kept.
inline constexpr std::size_t kMaxAttachmentName = 120;
// Files the folder holds at most; a listing reads no further.
inline constexpr std::size_t kMaxAttachmentFiles = 100;

// A posted file name as a name in the folder: the text after the last "/" or
// "\", ill-formed UTF-8 repaired, control characters (CR, LF, NUL, DEL, C1)
// dropped, characters that quoting or wildcards give a meaning ('"', '*', '?',
// '<', '>', '|', ':') replaced by '_', leading dots and spaces and trailing
// dots and spaces removed, cut to kMaxAttachmentName bytes. "attachment" when
// nothing is left.
std::string clean_attachment_name(std::string_view posted);

struct Attachment {
    std::string name;
    std::uint64_t size = 0;
};

// One file to store: its posted name (cleaned on the way in) and its bytes.
struct NewAttachment {
    std::string_view name;
    std::string_view bytes;
};

enum class AttachResult {
    Stored,
    FolderRefused,  // not a directory of ours, a symbolic link, or not there
    TooLarge,       // the folder's total would pass the limit
    TooMany,        // more than kMaxAttachmentFiles files
    WriteFailed,
    Unreachable,    // the state store cannot be reached
};

// What taking one candidate name gave: taken by a file already there, taken
// now for the new file, or a failure that another name would not mend.
enum class NameTaking { Taken, Took, Failed };

// Offers name, then "name (2).ext", "name (3).ext" and so on (each within
// kMaxAttachmentName) to take until it takes one; that name, or nullopt after
// a failure or kMaxAttachmentFiles + 1 names taken. Every store names a clash
// this way.
std::optional<std::string> take_free_name(const std::string& name,
                                          const std::function<NameTaking(const std::string&)>& take);

// Whether files fit beside present: TooLarge when the total would pass
// limit_bytes, TooMany when the count would pass kMaxAttachmentFiles, else
// Stored. Every store checks an upload this way before writing any of it.
AttachResult attachment_room(const std::vector<Attachment>& present, const std::vector<NewAttachment>& files,
                             std::uint64_t limit_bytes);

class AttachmentFolder {
public:
    // Opens the folder at path, creating it (0700) when it is missing. nullopt
    // when path is empty, names a symbolic link or anything but a directory,
    // or a directory owned by another user.
    static std::optional<AttachmentFolder> open(const std::string& path);

    // The regular files, by name, hidden ones (temporary files) left out.
    std::vector<Attachment> list() const;
    // The sum of the listed sizes.
    std::uint64_t total() const;

    // Stores every file, each under its cleaned name or, when that is taken,
    // "name (2).ext" and so on. All or nothing: when the total would pass
    // limit_bytes, the count would pass kMaxAttachmentFiles, or a write fails,
    // no file of this call stays and the files already there are untouched.
    // names, when given, receives the names stored.
    AttachResult store(const std::vector<NewAttachment>& files, std::uint64_t limit_bytes,
                       std::vector<std::string>* names = nullptr) const;

    // Removes the listed file called exactly name. False when no listed file
    // has that name or the unlink fails.
    bool remove(std::string_view name) const;
    // Removes every file, hidden temporary files too; subdirectories stay.
    // Returns the count removed.
    int clear() const;

    const std::string& path() const { return path_; }
    // The paths of the listed files, for the message that carries them.
    std::vector<std::string> paths() const;

private:
    AttachmentFolder(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    // Writes one file under a free name derived from name; the name or nullopt.
    std::optional<std::string> write_one(const std::string& name, std::string_view bytes) const;

    std::string path_;
    Fd fd_;
};

// MaxAttachmentMB in bytes; a limit below 1 counts as 1 MB.
std::uint64_t attachment_limit_bytes(int max_attachment_mb);

}  // namespace veskal
