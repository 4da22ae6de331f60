/*
 * Reads section "Config" into Settings and writes Settings back as text, driven by the single
 * table kConfigKeys. Each row pairs a reading function, such as cut to a capacity, clamp to a
 * range or match a known word, with the function that writes the setting as the file holds it. The
 * template helpers build the usual row shapes, and odd keys are written inline. load_settings
 * either writes the default file once when none exists or runs every non-empty found value through
 * its row. default_file and config_entries use only the writing side, and find_key looks rows up
 * without regard to case.
 */
#include "app/config.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "app/ini.h"
#include "app/workdir.h"
#include "common/address.h"
#include "common/number.h"
#include "common/text.h"

namespace veskal {

namespace {

// One row per key of section "Config": how a found value is read into
// Settings, and how the setting is written back as text (the default file and
// the settings update both write through it).
struct ConfigKey {
    const char* name;
    // False only for Debug, which the first-run file leaves out but a reader still takes.
    bool in_default_file;
    // Applies a found, non-empty value under the key's reading rule.
    void (*read)(Settings&, const std::string&);
    std::string (*text)(const Settings&);
};

template <std::string Settings::*field, int capacity>
constexpr ConfigKey text_key(const char* name, bool in_default_file = true) {
    // Example: an SMTPServer value longer than 256 characters is cut to 256.
    return {name, in_default_file, [](Settings& s, const std::string& v) { s.*field = cut(v, capacity); },
            [](const Settings& s) { return s.*field; }};
}

template <int Settings::*field, int low, int high>
constexpr ConfigKey int_key(const char* name) {
    // Example for InboxRows (1 to 100): a number read as 250 is stored as 100, one read as 0 as 1.
    return {name, true, [](Settings& s, const std::string& v) { s.*field = std::clamp(leading_int(v), low, high); },
            [](const Settings& s) { return std::to_string(s.*field); }};
}

template <bool Settings::*field>
constexpr ConfigKey flag_key(const char* name, bool in_default_file = true) {
    return {name, in_default_file, [](Settings& s, const std::string& v) { s.*field = ini_flag_word(v); },
            [](const Settings& s) { return std::string(s.*field ? "True" : "False"); }};
}

constexpr int kMaxInt = std::numeric_limits<int>::max();

// A connection security word: only the three known words are taken, so a
// mistyped value keeps the secure default instead of turning TLS off.
template <std::string Settings::*field>
constexpr ConfigKey security_key(const char* name) {
    return {name, true,
            [](Settings& s, const std::string& v) {
                // Spaces, tabs and quotes are trimmed, and the stored word is the table's
                // lowercase spelling: "TLS" becomes "tls", which effective_security compares
                // exactly. An unknown word leaves the field as it was.
                std::string word(trimset_view(v, " \t\""));
                for (const char* known : kSecurityWords)
                    if (iequals(word, known)) s.*field = known;
            },
            [](const Settings& s) { return s.*field; }};
}

// In the order of the default file.
const ConfigKey kConfigKeys[] = {
    text_key<&Settings::IPFilter, 256>("IPFilter"),
    text_key<&Settings::AdminFilter, 256>("AdminFilter"),
    text_key<&Settings::SMTPFilter, 260>("SMTPFilter"),
    text_key<&Settings::SMTPServer, 256>("SMTPServer"),
    int_key<&Settings::POPPort, 1, kMaxInt>("POPPort"),
    int_key<&Settings::SMTPPort, 1, kMaxInt>("SMTPPort"),
    text_key<&Settings::CSSFile, 260>("CSSFile"),
    text_key<&Settings::SpamBlockFile, 260>("SpamBlockFile"),
    text_key<&Settings::IPBlockFile, 256>("IPBlockFile"),
    text_key<&Settings::AddressBlockFile, 260>("AddressBlockFile"),
    {"ScreenResolution", true,
     [](Settings& s, const std::string& v) {
         // An unknown word keeps the current index; the writing side clamps the index to 0..2 so
         // it cannot read past the array.
         for (int i = 0; i < 3; ++i)
             if (iequals(v, kScreenResolutions[i])) s.ScreenResolution = i;
     },
     [](const Settings& s) { return std::string(kScreenResolutions[std::clamp(s.ScreenResolution, 0, 2)]); }},
    int_key<&Settings::InboxRows, 1, 100>("InboxRows"),
    {"SessionTimeout", true,
     [](Settings& s, const std::string& v) { s.SessionTimeout = std::max(10.0, leading_double(v)); },
     // Held as a number with decimals; stored whole.
     [](const Settings& s) {
         // Example: 300.7 is written "300"; a negative value is written "0".
         return std::to_string(static_cast<int>(std::clamp(s.SessionTimeout, 0.0, static_cast<double>(kMaxInt))));
     }},
    int_key<&Settings::AutoRefreshSecs, 0, kMaxInt>("AutoRefreshSecs"),
    int_key<&Settings::MaxLineLength, 11, kMaxInt>("MaxLineLength"),
    int_key<&Settings::MaxAttachmentMB, 1, kMaxAttachmentMBCap>("MaxAttachmentMB"),
    int_key<&Settings::MaxMessageMB, 1, kMaxMessageMBCap>("MaxMessageMB"),
    {"CacheControl", true,
     [](Settings& s, const std::string& v) { s.CacheControl = iequals(v, "HIGH") ? 2 : iequals(v, "LOW") ? 1 : 0; },
     [](const Settings& s) { return std::string(s.CacheControl == 2 ? "HIGH" : s.CacheControl == 1 ? "LOW" : "NONE"); }},
    {"Logging", true, [](Settings& s, const std::string& v) { s.Logging = ini_flag_word(v); },
     [](const Settings& s) { return std::string(s.Logging ? "1" : "0"); }},
    {"LogTarget", true,
     [](Settings& s, const std::string& v) {
         std::string_view word = trimset_view(v, " \t\"");
         // Any other word keeps the current target.
         if (iequals(word, "syslog")) s.LogTarget = EventLogTarget::Syslog;
         if (iequals(word, "file")) s.LogTarget = EventLogTarget::File;
     },
     [](const Settings& s) { return std::string(s.LogTarget == EventLogTarget::Syslog ? "syslog" : "file"); }},
    flag_key<&Settings::SendHTTPHeaders>("SendHTTPHeaders"),
    flag_key<&Settings::RawCGI>("RawCGI"),
    flag_key<&Settings::AutoPurge>("AutoPurge"),
    {"NewMessagesFirst", true, [](Settings& s, const std::string& v) { s.NewMessagesFirst = ini_flag_word(v) ? 2 : 1; },
     [](const Settings& s) { return std::string(s.NewMessagesFirst == 2 ? "True" : "False"); }},
    flag_key<&Settings::RemoveSPAMTags>("RemoveSPAMTags"),
    flag_key<&Settings::Debug>("Debug", false),
    text_key<&Settings::AllowedMailHosts, 260>("AllowedMailHosts"),
    text_key<&Settings::Admins, 260>("Admins"),
    text_key<&Settings::BaseURL, 256>("BaseURL"),
    security_key<&Settings::POPSecurity>("POPSecurity"),
    security_key<&Settings::SMTPSecurity>("SMTPSecurity"),
    text_key<&Settings::TLSCAFile, 260>("TLSCAFile"),
    {"SMTPAuth", true, [](Settings& s, const std::string& v) { s.SMTPAuth = ini_flag_word(v); },
     [](const Settings& s) { return std::string(s.SMTPAuth ? "yes" : "no"); }},
    text_key<&Settings::MailDomain, 256>("MailDomain"),
    text_key<&Settings::DefaultMailHost, 256>("DefaultMailHost"),
    text_key<&Settings::StateStore, 300>("StateStore"),
};

const ConfigKey* find_key(std::string_view name) {
    for (const ConfigKey& k : kConfigKeys)
        if (iequals(k.name, name)) return &k;
    return nullptr;
}

std::string default_file(const Settings& s) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> empty;
    for (const ConfigKey& k : kConfigKeys) {
        if (!k.in_default_file) continue;
        std::string value = k.text(s);
        if (value.empty())
            empty.push_back(k.name);
        else
            entries.emplace_back(k.name, std::move(value));
    }
    // Keys whose default is empty are written empty, so the administrator sees
    // them; an empty value reads as the default.
    std::string text = ini_new_text(kConfigSection, entries);
    // Empty values follow the entries as bare "key=" lines with CRLF ends; load_settings skips
    // empty values, so they read as defaults.
    for (const std::string& key : empty) text.append(key).append("=\r\n");
    return text;
}

}  // namespace

Security effective_security(std::string_view setting, int port) {
    // Exact lowercase matches only. Example: an empty setting with port 995 gives Tls, with port
    // 587 StartTls.
    if (setting == "none") return Security::None;
    if (setting == "tls") return Security::Tls;
    if (setting == "starttls") return Security::StartTls;
    return port == 995 || port == 465 ? Security::Tls : Security::StartTls;
}

TlsOptions tls_options(const Settings& s) {
    TlsOptions options;
    options.ca_file = s.TLSCAFile;
    return options;
}

std::string own_sender(const RequestContext& ctx) {
    return sender_address(ctx.session.userid, ctx.settings.MailDomain, ctx.session.host);
}

void load_settings(Settings& s, const std::string& ini) {
    load_settings(s, ini, IniTable::load(ini));
}

void load_settings(Settings& s, const std::string& ini, const IniTable& table) {
    // An empty path loads nothing; the defaults in s stay.
    if (ini.empty()) return;
    if (!table.loaded() && !fileexists(ini)) {
        // Written whole and only while still missing, so two first requests
        // cannot interleave their defaults with an administrator's edit.
        std::string content = default_file(s);
        locked_replace(ini, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
            if (current) return std::nullopt;
            return content;
        });
        // This request goes on with the defaults in s, whether or not the file was written now.
        return;
    }
    for (const ConfigKey& k : kConfigKeys) {
        auto value = table.get(kConfigSection, k.name);
        // Keys that are missing or empty leave their default; keys the table does not list are
        // never looked at.
        if (value && !value->empty()) k.read(s, *value);
    }
}

std::vector<std::pair<std::string, std::string>> config_entries(const Settings& s,
                                                                std::span<const char* const> names) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const char* name : names)
        if (const ConfigKey* k = find_key(name)) entries.emplace_back(k->name, k->text(s));
    return entries;
}

}  // namespace veskal
