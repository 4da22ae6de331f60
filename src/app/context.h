// The request context: settings, CGI values, the session and the program's file names.
// The dispatcher owns one for the life of the process and hands it to actions by reference.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/ini.h"
#include "cgi/request.h"
#include "common/product.h"

namespace veskal {

enum class EventLogTarget { File, Syslog };

// The configuration record, one field per key of section "Config".
// Capacities in characters are the cut lengths applied when a value is read.
struct Settings {
    std::string SMTPServer = "localhost";   // 256
    int SMTPPort = 25;
    std::string SMTPFilter = "127.0.0.1";   // 260
    std::string IPFilter = "127.0.0.1";     // 256
    std::string AdminFilter = "127.0.0.1";  // 256
    std::string AddressBlockFile;            // 260, ProgramDir + "VESKALaddress-block.txt"
    std::string CSSFile = "/css/VESKAL.css"; // 260
    int InboxRows = 17;
    int POPPort = 110;
    int CacheControl = 2;  // 0 none, 1 low, 2 high
    bool SendHTTPHeaders = true;
    bool RawCGI = false;
    bool Debug = false;
    bool AutoPurge = false;
    bool Logging = true;
    bool RemoveSPAMTags = false;
    int NewMessagesFirst = 2;  // 2 for true, 1 for false
    int ScreenResolution = 2;  // 0 "640x480", 1 "800x600", 2 "1024x768"
    double SessionTimeout = 300;
    int AutoRefreshSecs = 300;
    int MaxLineLength = 120;
    // The total of the files attached to one message, in MB (2^20 bytes).
    int MaxAttachmentMB = 25;
    // The largest message a page reads from the mail server, in MB.
    int MaxMessageMB = 64;
    std::string IPBlockFile;    // 256, ProgramDir + "VESKAL-ip-block.txt"
    std::string SpamBlockFile;  // 260, ProgramDir + "VESKALkeywords-block.txt"
    // The program's public address ("https://mail.example.org/cgi-bin/veskal.cgi")
    // for the links, forms and redirects it writes; empty: SCRIPT_NAME, a path
    // relative to whatever host the browser used. The Host header is never used.
    std::string BaseURL;  // 256
    // Mail hosts a login may name, space or comma separated; empty admits any host.
    std::string AllowedMailHosts;  // 260
    // Administrators as user id "@" mail host, space or comma separated; empty names nobody.
    std::string Admins;  // 260
    // How the POP3 and SMTP connections are secured: "tls" (implicit TLS),
    // "starttls" (upgrade on a plain port) or "none"; empty: tls on 995 and
    // 465, starttls on any other port, so a password never goes out in the
    // clear unless the administrator wrote "none".
    std::string POPSecurity;   // 8
    std::string SMTPSecurity;  // 8
    // An extra PEM bundle trusted beside the system's certificates (a private CA).
    std::string TLSCAFile;  // 260
    // The send action logs in to the SMTP server with the session's login.
    bool SMTPAuth = true;
    // The domain of senders whose user id has no "@"; empty: the mail host's domain.
    std::string MailDomain;  // 256
    std::string DefaultMailHost;  // 256; the login page's mail host until the user types another
    // Where events go: the CSV file beside the program, or syslog, where several hosts log to one place.
    EventLogTarget LogTarget = EventLogTarget::File;
    // Where the logout flags and the attachments live: "files" (or empty) or
    // redis://[:password@]host:port/db; see app/state_store.h.
    std::string StateStore = "files";  // 300

    // Derived from ScreenResolution at start-up.
    int PageWidth = 1004;
    int SubjectWidth = 502;
    int ColumnWidth = 150;
};

// Where the program's files live: all beside the program.
struct ProgramPaths {
    std::string ProgramDir;  // up to and including the last separator; empty for a bare name
    std::string IniFile;     // ProgramDir + "VESKAL.ini"
    std::string LogFile;     // ProgramDir + "VESKAL.csv"
    std::string CacheBase;   // ProgramDir + "VESKAL", at most 260 characters
    std::string KeyFile;     // ProgramDir + "VESKAL-session.key": the token sealing key, mode 0600
    std::string ProgramFile; // the program's own file name, without directory
};

// The CGI values of the request, read once at start-up.
struct RequestEnv {
    std::string host;            // HTTP_HOST, else REMOTE_HOST
    bool has_host = false;       // either variable existed
    std::string method;          // REQUEST_METHOD
    bool has_method = false;
    std::string client_addr;     // REMOTE_ADDR
    bool SimpleServer = false;
    bool PlainBrowser = false;
    std::string user_agent;
    std::string query;           // QUERY_STRING, unchanged
    std::string ScriptURL;
    CgiVariables cgi;            // the environment as read once; the values above come from it
};

// Mail host, user id and password of the logged-in user; empty without a token.
struct SessionInfo {
    std::string host;
    std::string userid;
    std::string password;
    // When the login that this session descends from was verified, in
    // microseconds since 1970; a logout after it closes the session.
    std::int64_t login_time = 0;
};

class StateStore;

struct RequestContext {
    Settings settings;
    ProgramPaths paths;
    RequestEnv env;
    SessionInfo session;
    std::string message_cache;  // the user's MessageCache directory; empty without a session
    std::string sess;           // the current "sess" parameter
    IniTable ini;               // VESKAL.ini as this request read it, once
    // The state store, made by the first request_store() call: a request that
    // needs no state never connects to a server store.
    mutable std::shared_ptr<StateStore> store;
};

// Fills the file names from the program's own path (argv[0]) and the defaults
// that depend on them.
void init_paths(RequestContext& ctx, const std::string& program_path);

// Page widths from ScreenResolution.
void derive_layout(Settings& settings);

}  // namespace veskal
