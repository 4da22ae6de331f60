#include "app/session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/aes_gcm.h"
#include "app/config.h"
#include "app/workdir.h"
#include "cgi/response.h"
#include "common/base64.h"
#include "common/date.h"
#include "common/fd.h"
#include "common/output.h"
#include "common/random.h"
#include "common/html.h"
#include "common/text.h"

namespace veskal {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kFieldCut = 256;
// A token is a few hundred bytes; anything far larger is not ours and is not decoded.
constexpr std::size_t kMaxTokenText = 8192;

std::optional<std::string> read_key(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string key(kKeySize + 1, '\0');
    long n = read_once(fd, key.data(), key.size());
    ::close(fd);
    if (n != static_cast<long>(kKeySize)) return std::nullopt;
    key.resize(kKeySize);
    return key;
}

// Makes a new key and publishes it with link(), which never replaces an existing
// file: when two first requests race, both end up using the one that won.
std::optional<std::string> create_key(const std::string& path) {
    std::string key(kKeySize, '\0');
    if (!random_bytes(key.data(), kKeySize))
        return std::nullopt;
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());  // creates the file 0600
    if (fd < 0) return std::nullopt;
    bool written = write_all(fd, key) && ::fsync(fd) == 0;
    ::close(fd);
    std::optional<std::string> result;
    if (written) {
        if (::link(temp.c_str(), path.c_str()) == 0) {
            result = key;
        } else if (errno == EEXIST) {
            result = read_key(path);
            if (!result) {
                // A damaged key file: no token made under it can open anyway.
                if (::rename(temp.c_str(), path.c_str()) == 0) return key;
            }
        }
    }
    ::unlink(temp.c_str());
    return result;
}

// A value goes into the token with "%" and "^" escaped, so a password or user
// id that holds the separator comes back whole instead of being cut there.
std::string escape_field(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '%')
            out += "%25";
        else if (c == '^')
            out += "%5E";
        else
            out += c;
    }
    return out;
}

std::string unescape_field(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        std::string_view rest = value.substr(i, 3);
        if (rest == "%25" || iequals(rest, "%5E")) {
            out += rest == "%25" ? '%' : '^';
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

// Splits at "^", a run of separators counting as one and none at either end.
std::vector<std::string> split_fields(std::string_view text) {
    std::vector<std::string> fields;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == '^') ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != '^') ++i;
        if (i > start) fields.emplace_back(text.substr(start, i - start));
    }
    return fields;
}

// Digits only, short enough for a 64-bit number; nullopt otherwise.
std::optional<std::int64_t> parse_time(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Values are escaped, so every field is where it belongs; the login time
// stands last.
bool well_formed(const std::vector<std::string>& f) {
    return f.size() >= 6 && iequals(f[0], kSessionMarker) && f[1].size() == 14 && f[2].size() >= 2 &&
           f[3].size() >= 2 && !f[4].empty() && parse_time(f.back());
}

// One request opens and makes several tokens; the key file is read once.
std::optional<std::string> known_key(const std::string& key_file, bool create) {
    static std::map<std::string, std::string> known;
    if (auto it = known.find(key_file); it != known.end()) return it->second;
    auto key = read_key(key_file);
    if (!key && create) key = create_key(key_file);
    if (key) known.emplace(key_file, *key);
    return key;
}

}  // namespace

std::optional<std::string> session_key(const std::string& key_file) { return known_key(key_file, true); }

std::string session_seal(std::string_view plain, std::string_view aad, const std::string& key_file) {
    auto key = session_key(key_file);
    return key ? aes_gcm_seal(*key, plain, aad) : std::string();
}

std::optional<std::string> session_unseal(std::string_view sealed, std::string_view aad, const std::string& key_file) {
    auto key = known_key(key_file, false);
    if (!key) return std::nullopt;
    return aes_gcm_open(*key, sealed, aad);
}

std::int64_t session_clock() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string session_create(std::string_view host, std::string_view userid, std::string_view password,
                           std::string_view client_addr, const std::string& key_file,
                           std::int64_t login_time) {
    auto key = session_key(key_file);
    if (!key) return {};
    std::string plain = "^";
    plain.append(kSessionMarker).append("^").append(date_stampnow());
    plain.append("^").append(escape_field(host)).append("^").append(escape_field(userid));
    plain.append("^").append(escape_field(password));
    plain.append("^").append(std::to_string(std::max<std::int64_t>(0, login_time)));
    std::string sealed = aes_gcm_seal(*key, plain, client_addr);
    return sealed.empty() ? std::string() : EncodeBase64Url(sealed);
}

std::optional<SessionFields> session_open(std::string_view token, std::string_view client_addr,
                                          const std::string& key_file) {
    if (token.empty() || token.size() > kMaxTokenText) return std::nullopt;
    auto key = known_key(key_file, false);
    if (!key) return std::nullopt;
    auto sealed = DecodeBase64Url(token);
    if (!sealed) return std::nullopt;
    auto plain = aes_gcm_open(*key, *sealed, client_addr);
    if (!plain) return std::nullopt;
    std::string_view text(*plain);
    text = text.substr(0, text.find('\0'));
    auto fields = split_fields(text);
    if (!well_formed(fields)) return std::nullopt;
    auto cut = [](const std::string& s) { return unescape_field(s).substr(0, kFieldCut); };
    return SessionFields{cut(fields[2]), cut(fields[3]), cut(fields[4]), fields[1], *parse_time(fields.back())};
}

SessionVerdict session_check(std::string_view token, double timeout, std::string_view client_addr,
                             const std::string& key_file, std::optional<SessionFields>* opened) {
    if (token.empty()) return SessionVerdict::Empty;
    auto fields = session_open(token, client_addr, key_file);
    if (!fields) return SessionVerdict::Corrupted;
    SessionVerdict verdict = session_fresh(*fields, timeout, date_now()) ? SessionVerdict::Fresh : SessionVerdict::Expired;
    if (opened) *opened = std::move(fields);
    return verdict;
}

bool session_fresh(const SessionFields& fields, double timeout, std::time_t now) {
    double age = static_cast<double>(now - date_parsestamp(fields.stamp));
    return age <= timeout;
}

namespace {

// The page for a token that is not fresh; returns for a fresh one.
void verdict_page(SessionVerdict verdict, std::string_view url, std::string_view css, bool rawcgi) {
    if (verdict == SessionVerdict::Fresh) return;
    if (verdict == SessionVerdict::Corrupted) corrupted_session_page(url, css, rawcgi);
    expired_session_page(url, css, rawcgi);
}

}  // namespace

std::string session_token_param(std::string_view raw) {
    // Our tokens hold only unreserved characters, but a proxy or mail client may
    // still have percent-encoded some; anything outside the alphabet is not a token.
    std::string token = urldecode(raw);
    if (token.size() > kMaxTokenText ||
        token.find_first_not_of(kBase64UrlAlphabet) !=
            std::string::npos)
        return std::string(kNotAToken);
    return token;
}

std::string session_renew(const RequestContext& ctx) {
    return session_create(ctx.session.host, ctx.session.userid, ctx.session.password, ctx.env.client_addr,
                          ctx.paths.KeyFile, ctx.session.login_time);
}

std::string page_token(const RequestContext& ctx) {
    std::string token = session_renew(ctx);
    if (token.empty()) expired_session_page(ctx.env.ScriptURL, ctx.settings.CSSFile, ctx.settings.RawCGI);
    return token;
}

std::string user_section(std::string_view userid, std::string_view host) {
    std::string section(userid);
    section += '@';
    section += host;
    return section;
}

namespace {

// The user has logged out since the session's login: the "SessionExpired"
// flag, or a logout moment not before the login time.
bool logged_out_since_login(const RequestContext& ctx) {
    auto flags = request_store(ctx).flags(user_section(ctx.session.userid, ctx.session.host));
    if (!flags) store_unreachable_page(ctx);
    if (flags->expired) return true;
    // A logout closes every session whose login came before it, even after
    // a later login has cleared the flag.
    const std::optional<std::string>& logged_out = flags->logged_out_at;
    if (logged_out && !logged_out->empty()) {
        auto at = parse_time(*logged_out);
        if (!at || ctx.session.login_time <= *at) return true;
    }
    return false;
}

}  // namespace

bool session_gate(RequestContext& ctx, std::string_view action, SessionClosed closed) {
    const Settings& s = ctx.settings;
    std::optional<SessionFields> fields;
    SessionVerdict verdict = session_check(ctx.sess, s.SessionTimeout, ctx.env.client_addr, ctx.paths.KeyFile, &fields);
    if (verdict == SessionVerdict::Expired && closed && fields) {
        ctx.session = {fields->host, fields->userid, fields->password, fields->login_time};
        closed(ctx);
    }
    verdict_page(verdict, ctx.env.ScriptURL, s.CSSFile, s.RawCGI);
    ctx.session = {fields->host, fields->userid, fields->password, fields->login_time};

    if (!ctx.paths.CacheBase.empty()) make_cache_base(ctx.paths.CacheBase);
    ctx.message_cache =
        message_cache_name(ctx.paths.CacheBase, ctx.session.userid, ctx.session.host, ctx.env.client_addr);

    if (iequals(action, "login") || ctx.session.userid.empty() || ctx.session.host.empty()) return true;
    if (!logged_out_since_login(ctx)) return true;
    if (closed) closed(ctx);
    return false;
}

StateStore& request_store(const RequestContext& ctx) {
    if (!ctx.store) {
        auto location = parse_state_store(ctx.settings.StateStore);
        if (!location)
            error_page("The setting StateStore \"" + html_escape(state_store_shown(ctx.settings.StateStore)) +
                           "\" is not files or redis://host:port/db; the administrator must correct it in VESKAL.ini",
                       ctx.settings.CSSFile, ctx.settings.RawCGI);
        ctx.store = make_state_store(*location, ctx.ini, ctx.paths.IniFile);
    }
    return *ctx.store;
}

void store_unreachable_page(const RequestContext& ctx) {
    error_page("the session store at " + html_escape(request_store(ctx).endpoint()) + " cannot be reached",
               ctx.settings.CSSFile, ctx.settings.RawCGI);
}

void logout(RequestContext& ctx) {
    if (!ctx.message_cache.empty()) remove_message_cache(ctx.message_cache);
    if (!ctx.session.userid.empty() && !ctx.session.host.empty()) {
        if (!request_store(ctx).mark_logout(user_section(ctx.session.userid, ctx.session.host), session_clock()))
            store_unreachable_page(ctx);
    }
    redirect(ctx.env.ScriptURL, ctx.settings.RawCGI);
    finish_request();
}

}  // namespace veskal
