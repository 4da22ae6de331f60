// Where the program keeps the state that every web host must see alike: the
// per-user logout flag and time, and the attachment folders.
//
// Two stores hold it. The files beside the program (VESKAL.ini's user
// sections and the VESKAL/ folders) serve one host and need nothing
// installed; a Redis server serves several hosts behind one address. The
// setting StateStore chooses: "files" (or empty), or
// redis://[:password@]host:port/db. The key file and [Config] stay files in
// either case: the administrator deploys them to every host.
//
// A store never writes a page: every operation that may meet an unreachable
// server returns a value that says so, and the caller shows the page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/attachments.h"
#include "app/ini.h"

namespace veskal {

// The StateStore setting read strictly. Files for "files" or an empty value;
// Redis for redis://[:password@]host:port[/db] where host is a name or an
// IPv4 address, port 1 to 65535 and db 0 to kMaxRedisDb (0 when left out).
struct StoreLocation {
    enum class Kind { Files, Redis } kind = Kind::Files;
    std::string host;
    int port = 0;
    int db = 0;
    std::string password;  // empty: no AUTH
    // "host:port", the only form of the location a page or a log shows.
    std::string endpoint() const;
};
inline constexpr int kMaxRedisDb = 15;

// nullopt for anything else: another scheme, a user name, a port or db out of
// range or not digits, a host with characters a host name has not, a
// password with control characters, text after the db.
std::optional<StoreLocation> parse_state_store(std::string_view setting);

// The setting as a page may show it: the password replaced by "***".
std::string state_store_shown(std::string_view setting);

// The flags of one user section (user id "@" host) as stored: the
// "SessionExpired" flag and the LoggedOutAt text, unread.
struct UserFlags {
    bool expired = false;
    std::optional<std::string> logged_out_at;
};

// The attachments of one user scope, as the attachment folder holds them;
// the same names, limits and all-or-nothing store as AttachmentFolder.
class AttachmentStore {
public:
    virtual ~AttachmentStore() = default;
    // The files by name; nullopt when the store cannot be reached.
    virtual std::optional<std::vector<Attachment>> list() = 0;
    // As AttachmentFolder::store; AttachResult::Unreachable when the store
    // cannot be reached (nothing of this call stays).
    virtual AttachResult store(const std::vector<NewAttachment>& files, std::uint64_t limit_bytes,
                               std::vector<std::string>* names = nullptr) = 0;
    // True when the file called name was there and is gone; nullopt when the
    // store cannot be reached.
    virtual std::optional<bool> remove(std::string_view name) = 0;
    // Removes every file; false when the store cannot be reached.
    virtual bool clear() = 0;
    // Files holding the attachments, for the message that carries them, into
    // paths: the folder's own files, or copies in a private scratch folder
    // that lives as long as this object. Stored; Unreachable when the store
    // cannot be reached; WriteFailed when a copy cannot be written or read back.
    virtual AttachResult message_files(std::vector<std::string>& paths) = 0;
};

class StateStore {
public:
    virtual ~StateStore() = default;
    // nullopt when the store cannot be reached.
    virtual std::optional<UserFlags> flags(const std::string& section) = 0;
    // A verified login: the flag cleared. False when the store cannot be reached.
    virtual bool mark_login(const std::string& section) = 0;
    // A logout at `at` (session_clock): the flag set and the time kept.
    virtual bool mark_logout(const std::string& section, std::int64_t at) = 0;
    // The attachments of the user whose working directory is message_cache
    // (the scope: user id, host and client address); the store must outlive
    // it. nullptr without a working directory, or when the folder is refused
    // (a link, not ours).
    virtual std::unique_ptr<AttachmentStore> attachments(const std::string& message_cache) = 0;
    // "host:port" of a server store; empty for the files.
    virtual std::string endpoint() const = 0;
};

// The user section key holding the time of the user's last logout (session_clock).
inline constexpr const char* kLoggedOutKey = "LoggedOutAt";
inline constexpr const char* kExpiredKey = "SessionExpired";

// The store of a location. The files read the flags from `ini` (the request's
// table, which must outlive the store) and write them to ini_file. A Redis
// store connects on its first operation, never before.
std::unique_ptr<StateStore> make_state_store(const StoreLocation& location, const IniTable& ini,
                                             const std::string& ini_file);

}  // namespace veskal
