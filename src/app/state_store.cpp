/*
 * Reads the StateStore setting into a StoreLocation and builds the store it names: a Redis store
 * from make_redis_store, or a files store that reads a user's flags from the request's INI table,
 * writes them to the INI file, and keeps attachments in the folder under the user's message cache.
 * parse_state_store accepts only the strict form and gives nullopt for anything else.
 * state_store_shown masks the password for display. make_state_store picks the implementation from
 * the parsed kind. The files store's flag operations always report success.
 */
#include "app/state_store.h"

#include "app/redis_store.h"
#include "app/workdir.h"
#include "common/text.h"

namespace veskal {

namespace {

constexpr std::string_view kScheme = "redis://";
// Limits on the host as written and on the password after percent-decoding.
constexpr std::size_t kMaxHost = 253;
constexpr std::size_t kMaxPassword = 256;

// Digits only, at most `digits` of them, from low to high; nullopt otherwise.
std::optional<int> bounded_number(std::string_view text, std::size_t digits, int low, int high) {
    // The digit limit keeps the value within int before the range test: five digits reach at most
    // 99999. Leading zeros count as digits, so "06379" fails as six digits while "080" gives 80.
    if (text.empty() || text.size() > digits) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

// The password as written in the URL: "%" and two hex digits stand for a
// byte, so ":", "@" and "/" can be part of it. nullopt for a bare "%", a
// control byte, or an empty or over-long password.
std::optional<std::string> url_password(std::string_view text) {
    std::string password;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // A "%" needs two characters after it: in "ab%4" the index of "%" plus 2 reaches the
            // end, so the password is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexdigit(static_cast<unsigned char>(text[i + 1]));
            const int low = hexdigit(static_cast<unsigned char>(text[i + 2]));
            if (high < 0 || low < 0) return std::nullopt;
            // The decoded byte is checked below like a literal one, so "%0A" is refused as a
            // control byte while "%40" adds "@".
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        password += c;
    }
    // The length limit counts decoded bytes, so "%40" counts as one.
    if (password.empty() || password.size() > kMaxPassword) return std::nullopt;
    return password;
}

bool host_ok(std::string_view host) {
    // Only letters, digits, "-" and "." pass, and neither "-" nor "." may come first; a colon
    // never passes, so bracketed IPv6 forms are refused.
    if (host.empty() || host.size() > kMaxHost || host.front() == '-' || host.front() == '.') return false;
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    return true;
}

// The text after the scheme split at its last "@": the password part (empty
// without one) and host:port/db.
std::pair<std::string_view, std::string_view> split_userinfo(std::string_view rest) {
    // Splitting at the last "@" leaves a literal "@" inside the password part: ":p@ss@h:1" gives
    // ":p@ss" and "h:1".
    const std::size_t at = rest.rfind('@');
    if (at == std::string_view::npos) return {{}, rest};
    return {rest.substr(0, at), rest.substr(at + 1)};
}

// Reads the flags from the request's table and writes them as the INI file
// always held them.
class FilesStore final : public StateStore {
public:
    FilesStore(const IniTable& ini, std::string ini_file) : ini_(ini), ini_file_(std::move(ini_file)) {}

    // Reads come from the table given at construction, while the marks below write to ini_file_
    // through ini_write; this class does not update the table itself.
    std::optional<UserFlags> flags(const std::string& section) override {
        UserFlags flags;
        ini_.get_bool(section, kExpiredKey, flags.expired);
        flags.logged_out_at = ini_.get(section, kLoggedOutKey);
        return flags;
    }
    bool mark_login(const std::string& section) override {
        ini_write_bool(ini_file_, section, kExpiredKey, false);
        return true;
    }
    bool mark_logout(const std::string& section, std::int64_t at) override {
        ini_write_bool(ini_file_, section, kExpiredKey, true);
        ini_write(ini_file_, section, kLoggedOutKey, std::to_string(at));
        return true;
    }
    std::unique_ptr<AttachmentStore> attachments(const std::string& message_cache) override;
    std::string endpoint() const override { return {}; }

private:
    const IniTable& ini_;
    std::string ini_file_;
};

class FolderAttachments final : public AttachmentStore {
public:
    explicit FolderAttachments(AttachmentFolder folder) : folder_(std::move(folder)) {}
    std::optional<std::vector<Attachment>> list() override { return folder_.list(); }
    AttachResult store(const std::vector<NewAttachment>& files, std::uint64_t limit_bytes,
                       std::vector<std::string>* names) override {
        return folder_.store(files, limit_bytes, names);
    }
    std::optional<bool> remove(std::string_view name) override { return folder_.remove(name); }
    bool clear() override {
        folder_.clear();
        return true;
    }
    // The folder's own files are handed out, so no scratch copies are made and the result is
    // always Stored.
    AttachResult message_files(std::vector<std::string>& paths) override {
        paths = folder_.paths();
        return AttachResult::Stored;
    }

private:
    AttachmentFolder folder_;
};

std::unique_ptr<AttachmentStore> FilesStore::attachments(const std::string& message_cache) {
    // No working directory means no attachments; a folder that AttachmentFolder::open refuses also
    // gives nullptr.
    if (message_cache.empty()) return nullptr;
    auto folder = AttachmentFolder::open(attach_folder(message_cache));
    if (!folder) return nullptr;
    return std::make_unique<FolderAttachments>(std::move(*folder));
}

}  // namespace

std::string StoreLocation::endpoint() const { return host + ":" + std::to_string(port); }

std::optional<StoreLocation> parse_state_store(std::string_view setting) {
    setting = trimset_view(setting, " \t");
    // An empty setting or "files" in any case, after trimming spaces and tabs, gives the default
    // Files location.
    if (setting.empty() || iequals(setting, "files")) return StoreLocation{};
    // The scheme is matched without case, and something must follow it.
    if (setting.size() <= kScheme.size() || !iequals(setting.substr(0, kScheme.size()), kScheme)) return std::nullopt;
    StoreLocation location;
    location.kind = StoreLocation::Kind::Redis;
    auto [userinfo, rest] = split_userinfo(setting.substr(kScheme.size()));
    if (!userinfo.empty() || rest.size() + kScheme.size() < setting.size()) {
        // Only a password: Redis's default user, ":" and the password.
        if (userinfo.empty() || userinfo.front() != ':') return std::nullopt;
        auto password = url_password(userinfo.substr(1));
        if (!password) return std::nullopt;
        location.password = std::move(*password);
    }
    std::string_view db;
    // The db is everything after the first "/": "h:1/2/3" gives db text "2/3", which
    // bounded_number refuses, and "h:1/" leaves it empty, which selects db 0.
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
        db = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    }
    // The port follows the last colon; with no colon, or a host failing host_ok, the setting is
    // refused.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || !host_ok(rest.substr(0, colon))) return std::nullopt;
    auto port = bounded_number(rest.substr(colon + 1), 5, 1, 65535);
    auto number = db.empty() ? std::optional<int>(0) : bounded_number(db, 2, 0, kMaxRedisDb);
    if (!port || !number) return std::nullopt;
    location.host = std::string(rest.substr(0, colon));
    location.port = *port;
    location.db = *number;
    return location;
}

std::string state_store_shown(std::string_view setting) {
    const std::string_view trimmed = trimset_view(setting, " \t");
    // A setting not in the redis scheme is shown as written after trimming.
    if (trimmed.size() <= kScheme.size() || !iequals(trimmed.substr(0, kScheme.size()), kScheme))
        return std::string(trimmed);
    auto [userinfo, rest] = split_userinfo(trimmed.substr(kScheme.size()));
    if (rest.size() + kScheme.size() == trimmed.size()) return std::string(trimmed);
    return std::string(trimmed.substr(0, kScheme.size())) + ":***@" + std::string(rest);
}

std::unique_ptr<StateStore> make_state_store(const StoreLocation& location, const IniTable& ini,
                                             const std::string& ini_file) {
    // Any location not of the Redis kind gets the files store.
    if (location.kind == StoreLocation::Kind::Redis) return make_redis_store(location);
    return std::make_unique<FilesStore>(ini, ini_file);
}

}  // namespace veskal
