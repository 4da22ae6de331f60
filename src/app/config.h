// Section "Config" of the INI file: the keys of Settings with their defaults
// and reading rules, loaded once per request.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "app/context.h"
#include "app/ini.h"
#include "net/tls.h"

namespace veskal {

inline constexpr const char* kConfigSection = "Config";

// The configuration load of every request: when no file exists at ini_path,
// writes the default file from settings (which hold the defaults) and keeps
// them; otherwise each key of section "Config" that is found with a non-empty
// value replaces its default under the key's reading rule.
void load_settings(Settings& settings, const std::string& ini_path);
// The same from the table the request has read from ini_path already.
void load_settings(Settings& settings, const std::string& ini_path, const IniTable& table);

// The named keys of section "Config" with the values of settings as the file
// holds them, in the order given (unknown names are left out).
std::vector<std::pair<std::string, std::string>> config_entries(const Settings& settings,
                                                                std::span<const char* const> names);

// The words of POPSecurity and SMTPSecurity.
inline constexpr const char* kSecurityWords[] = {"tls", "starttls", "none"};

// The security in force for a connection to port: the setting when it names
// one, else implicit TLS on 995 and 465 and STARTTLS elsewhere.
Security effective_security(std::string_view setting, int port);

// Where server certificates are checked: the system's directory and TLSCAFile.
TlsOptions tls_options(const Settings& settings);

// The address the logged-in user sends from: the user id when it holds "@",
// else the user id at MailDomain or at the mail host's domain.
std::string own_sender(const RequestContext& ctx);

// The largest MaxAttachmentMB. One upload is capped by the body read
// (kMaxPostBody); a message carries every file of the folder, each part built
// in memory.
inline constexpr int kMaxAttachmentMBCap = 1024;

// The largest MaxMessageMB: a message is read into a temporary file and
// mapped, or held in memory where no file can be made.
inline constexpr int kMaxMessageMBCap = 1024;

// The words of ScreenResolution, by index.
inline constexpr const char* kScreenResolutions[] = {"640x480", "800x600", "1024x768"};

}  // namespace veskal
