/*
 * Tests reading and writing the VESKAL.ini settings file. Covered are IniTable's line rules and
 * get_bool, ini_write's in-place edits and refusals, and load_settings' defaults, range clamps and
 * handling of damaged, unreadable or busy files. Most tests write a file with put, load it, and
 * compare one value, or the whole Settings through describe. defaults_for puts the three block
 * file paths in the scratch directory, so the Settings passed in and the expected ones agree.
 * Tests that change the uid or resource limits run through in_child, which keeps the change in a
 * forked process.
 */
#include <gtest/gtest.h>

#include "support/scratch_dir.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/config.h"
#include "app/context.h"

using namespace veskal;
using std::nullopt;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

using veskal::test::get;
using veskal::test::put;

// Gives every scratch directory here the prefix "veskal-ini".
class ScratchDir : public veskal::test::ScratchDir {
public:
    ScratchDir() : veskal::test::ScratchDir("veskal-ini") {}
};


// Runs fn in a child process, killed after 20 seconds; returns its exit code,
// or -1 when it did not exit normally.
int in_child(const std::function<int()>& fn) {
    // The alarm's SIGALRM kills a child that hangs, and the parent then reads it as -1.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        ::_exit(fn());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Every field of Settings, so that a failing comparison shows the difference.
std::string describe(const Settings& s) {
    // Comparing two describe strings makes a failure print both whole field lists.
    std::ostringstream o;
    o << "SMTPServer=" << s.SMTPServer << " SMTPPort=" << s.SMTPPort << " SMTPFilter=" << s.SMTPFilter
      << " IPFilter=" << s.IPFilter << " AdminFilter=" << s.AdminFilter
      << " AddressBlockFile=" << s.AddressBlockFile << " CSSFile=" << s.CSSFile
      << " InboxRows=" << s.InboxRows << " POPPort=" << s.POPPort << " CacheControl=" << s.CacheControl
      << " SendHTTPHeaders=" << s.SendHTTPHeaders << " RawCGI=" << s.RawCGI << " Debug=" << s.Debug
      << " AutoPurge=" << s.AutoPurge << " Logging=" << s.Logging << " RemoveSPAMTags=" << s.RemoveSPAMTags
      << " NewMessagesFirst=" << s.NewMessagesFirst << " ScreenResolution=" << s.ScreenResolution
      << " SessionTimeout=" << s.SessionTimeout << " AutoRefreshSecs=" << s.AutoRefreshSecs
      << " MaxLineLength=" << s.MaxLineLength << " MaxAttachmentMB=" << s.MaxAttachmentMB << " IPBlockFile=" << s.IPBlockFile
      << " SpamBlockFile=" << s.SpamBlockFile;
    return o.str();
}

// Default Settings with the block files pointed into dir.
Settings defaults_for(const std::string& dir) {
    Settings s;
    s.AddressBlockFile = dir + "/VESKALaddress-block.txt";
    s.IPBlockFile = dir + "/VESKAL-ip-block.txt";
    s.SpamBlockFile = dir + "/VESKALkeywords-block.txt";
    return s;
}

}  // namespace

TEST(IniRead, LineRules) {
    struct Case {
        const char* name;
        std::string file;
        const char* key;
        // nullopt means the key was not found; "" means found but empty.
        std::optional<std::string> expected;
    };
    const std::string x255(255, 'x');
    // The reader takes a line in 255-byte pieces. "SMTPServer=" is 11 bytes, so a 300-byte value
    // keeps 244 bytes. After 255 bytes of x, "InboxRows=9" is a line of its own. Only the first
    // [Config] section is searched, and a key may be preceded by spaces only.
    const Case cases[] = {
        {"leading spaces before the key", "[Config]\r\n   SMTPServer=mail\r\n", "SMTPServer", "mail"},
        {"space before the equals sign", "[Config]\r\nSMTPServer = relay\r\n", "SMTPServer", nullopt},
        {"tab before the key", "[Config]\r\n\tSMTPServer=mail\r\n", "SMTPServer", nullopt},
        {"comment cut and trimmed", "[Config]\r\nSMTPServer=mail ; main relay\r\n", "SMTPServer", "mail"},
        {"comment trims tabs too", "[Config]\r\nSMTPServer=\tmail\t;x\r\n", "SMTPServer", "mail"},
        {"no comment keeps leading spaces", "[Config]\r\nSMTPServer=  mail\r\n", "SMTPServer", "  mail"},
        {"no comment keeps tabs", "[Config]\r\nSMTPServer=\tmail\t\r\n", "SMTPServer", "\tmail\t"},
        {"trailing spaces go", "[Config]\r\nSMTPServer=mail   \r\n", "SMTPServer", "mail"},
        {"found but empty", "[Config]\r\nSMTPServer=\r\n", "SMTPServer", ""},
        {"key and section ignore case", "[ cOnFiG\t]\r\nsmtpserver=mail\r\n", "SMTPServer", "mail"},
        {"key is a prefix of the entry", "[Config]\r\nSMTPServerX=mail\r\n", "SMTPServer", nullopt},
        {"entry is a prefix of the key", "[Config]\r\nSMTP=mail\r\n", "SMTPServer", nullopt},
        {"first of two entries", "[Config]\r\nSMTPServer=a\r\nSMTPServer=b\r\n", "SMTPServer", "a"},
        {"bare LF, no final newline", "[Config]\nSMTPServer=mail", "SMTPServer", "mail"},
        {"entry before any section", "SMTPServer=mail\r\n[Config]\r\n", "SMTPServer", nullopt},
        {"only in a later section", "[Config]\r\nA=1\r\n[Other]\r\nSMTPServer=mail\r\n", "SMTPServer", nullopt},
        {"second Config section not searched",
         "[Config]\r\nA=1\r\n[Other]\r\nB=2\r\n[Config]\r\nSMTPServer=mail\r\n", "SMTPServer", nullopt},
        {"any line starting with [ ends the section", "[Config]\r\n[x\r\nSMTPServer=mail\r\n", "SMTPServer",
         nullopt},
        {"[] is no header", "[]\r\nSMTPServer=mail\r\n", "SMTPServer", nullopt},
        {"NUL ends the line", "[Config]\r\nSMTPServer=ab\0cd\r\n"s, "SMTPServer", "ab"},
        {"rest of a long line is a line of its own", "[Config]\r\n" + x255 + "InboxRows=9\r\n", "InboxRows",
         "9"},
        {"long value cut to the piece",
         "[Config]\r\nSMTPServer=" + std::string(300, 'y') + "\r\n", "SMTPServer", std::string(244, 'y')},
    };
    ScratchDir dir;
    const std::string ini = dir.file("VESKAL.ini");
    for (const Case& c : cases) {
        put(ini, c.file);
        EXPECT_EQ(IniTable::load(ini).get("Config", c.key), c.expected) << c.name;
    }
    // An empty section, an empty key, an empty path and a missing file all read as not found.
    EXPECT_EQ(IniTable::load(ini).get("", "A"), nullopt);
    EXPECT_EQ(IniTable::load(ini).get("Config", ""), nullopt);
    EXPECT_EQ(IniTable::load("").get("Config", "A"), nullopt);
    EXPECT_EQ(IniTable::load(dir.file("missing.ini")).get("Config", "A"), nullopt);
}

TEST(IniRead, Bool) {
    struct Case {
        const char* line;
        bool result, flag;
    };
    // The result says whether the key holds a non-empty value. Yes, TRUE or 1 set the flag, even
    // quoted or followed by a comment, and any other word clears it. Since flag starts true, the
    // last two rows show it is cleared when nothing is found too.
    const Case cases[] = {
        {"Flag=\"Yes\"", true, true}, {"Flag=TRUE", true, true}, {"Flag= 1 ;set", true, true},
        {"Flag=maybe", true, false},  {"Flag=no", true, false},   {"Flag=\"\"", true, false},
        {"Flag=", false, false},      {"Other=1", false, false},
    };
    ScratchDir dir;
    const std::string ini = dir.file("VESKAL.ini");
    for (const Case& c : cases) {
        put(ini, std::string("[Config]\r\n") + c.line + "\r\n");
        bool flag = true;
        EXPECT_EQ(IniTable::load(ini).get_bool("Config", "Flag", flag), c.result) << c.line;
        EXPECT_EQ(flag, c.flag) << c.line;
    }
}

TEST(IniWrite, EditsTheFileInPlaceOfTheOldOne) {
    ScratchDir dir;
    const std::string ini = dir.file("VESKAL.ini");

    ASSERT_TRUE(ini_write(ini, "Config", "SMTPServer", "mail"));
    // A new file gets CRLF lines and mode 0600.
    EXPECT_EQ(get(ini), "[Config]\r\nSMTPServer=mail\r\n");
    EXPECT_EQ(fs::status(ini).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // LF lines, a lowercase key and mode 0640. The rewrite uses CRLF throughout and replaces the
    // old line and its comment with the key as given. A new key goes at the end of its section,
    // before the blank line, and a new section is appended after one. The mode is kept.
    put(ini, "; settings\n[Config]\nsmtpserver=old ; was\nPOPPort=110\n\n[ann@pop1]\nSessionExpired=True\n");
    ::chmod(ini.c_str(), 0640);
    ASSERT_TRUE(ini_write(ini, "Config", "SMTPServer", "relay"));       // replaced where it was
    ASSERT_TRUE(ini_write(ini, "Config", "InboxRows", "20"));           // appended at the end of its section
    ASSERT_TRUE(ini_write_bool(ini, "bob@pop2", "SessionExpired", false));  // a new section
    ASSERT_TRUE(ini_write_int(ini, "Config", "POPPort", 995));
    EXPECT_EQ(get(ini),
              "; settings\r\n[Config]\r\nSMTPServer=relay\r\nPOPPort=995\r\nInboxRows=20\r\n\r\n"
              "[ann@pop1]\r\nSessionExpired=True\r\n\r\n[bob@pop2]\r\nSessionExpired=False\r\n");
    EXPECT_EQ(fs::status(ini).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // An empty value deletes the key, an empty key and value delete the section, and deleting what
    // is absent still succeeds.
    ASSERT_TRUE(ini_write(ini, "Config", "POPPort", ""));    // deletes the key
    ASSERT_TRUE(ini_write(ini, "ann@pop1", "", ""));         // deletes the section
    ASSERT_TRUE(ini_write(ini, "Config", "Missing", ""));    // nothing to delete
    EXPECT_EQ(get(ini), "; settings\r\n[Config]\r\nSMTPServer=relay\r\nInboxRows=20\r\n\r\n"
                        "[bob@pop2]\r\nSessionExpired=False\r\n");
    // No temporary file is left beside the result.
    EXPECT_FALSE(fs::exists(ini + ".new"));
}

TEST(IniWrite, WhatIsWrittenReadsBack) {
    ScratchDir dir;
    const std::string ini = dir.file("VESKAL.ini");
    const std::pair<const char*, const char*> values[] = {
        {"SMTPServer", "  leading spaces"}, {"IPFilter", "10.0.0.*,127.0.0.1"}, {"CSSFile", "/css/a b.css"}};
    for (const auto& [key, value] : values) ASSERT_TRUE(ini_write(ini, "Config", key, value));
    ASSERT_TRUE(ini_write(ini, "ann@pop1", "SessionExpired", "True"));
    // Section and key match regardless of case, so this replaces the first SMTPServer line rather
    // than adding one.
    ASSERT_TRUE(ini_write(ini, "CONFIG", "smtpserver", "  leading spaces"));  // same key, other case
    for (const auto& [key, value] : values) EXPECT_EQ(IniTable::load(ini).get("Config", key), value) << key;
    bool flag = false;
    EXPECT_TRUE(IniTable::load(ini).get_bool("ann@pop1", "SessionExpired", flag));
    EXPECT_TRUE(flag);
}

TEST(IniWrite, RefusesWhatCouldInjectLines) {
    ScratchDir dir;
    const std::string ini = dir.file("VESKAL.ini");
    put(ini, "[Config]\r\nAdminFilter=127.0.0.1\r\n");
    const std::string before = get(ini);
    struct Case {
        const char* name;
        std::string path, section, key, value;
    };
    const Case cases[] = {
        {"empty path", "", "Config", "A", "1"},
        {"empty section", ini, "", "A", "1"},
        {"equals sign in key", ini, "Config", "A=B", "1"},
        {"line break in value", ini, "Config", "CSSFile", "x\r\n[Config]\r\nAdminFilter=*"},
        {"LF in value", ini, "Config", "CSSFile", "x\nAdminFilter=*"},
        {"CR in key", ini, "Config", "A\rB", "1"},
        {"LF in section", ini, "ann@pop1]\n[Config", "AdminFilter", "*"},
        {"NUL in value", ini, "Config", "CSSFile", "x\0y"s},
    };
    // Each is refused, and the file stays byte for byte as it was.
    for (const Case& c : cases) EXPECT_FALSE(ini_write(c.path, c.section, c.key, c.value)) << c.name;
    EXPECT_EQ(get(ini), before);
}

TEST(LoadSettings, FirstRequestWritesTheDefaultFile) {
    ScratchDir dir;
    const std::string ini = dir.file("VESKAL.ini");
    Settings s = defaults_for(dir.path());
    // With no file, load_settings writes the default file and leaves s at the defaults.
    load_settings(s, ini);
    EXPECT_EQ(describe(s), describe(defaults_for(dir.path())));
    const std::string& d = dir.path();
    EXPECT_EQ(get(ini), "[Config]\r\n"
                        "IPFilter=127.0.0.1\r\nAdminFilter=127.0.0.1\r\nSMTPFilter=127.0.0.1\r\n"
                        "SMTPServer=localhost\r\nPOPPort=110\r\nSMTPPort=25\r\nCSSFile=/css/VESKAL.css\r\n"
                        "SpamBlockFile=" + d + "/VESKALkeywords-block.txt\r\n"
                        "IPBlockFile=" + d + "/VESKAL-ip-block.txt\r\n"
                        "AddressBlockFile=" + d + "/VESKALaddress-block.txt\r\n"
                        "ScreenResolution=1024x768\r\nInboxRows=17\r\nSessionTimeout=300\r\n"
                        "AutoRefreshSecs=300\r\nMaxLineLength=120\r\nMaxAttachmentMB=25\r\nMaxMessageMB=64\r\nCacheControl=HIGH\r\nLogging=1\r\nLogTarget=file\r\n"
                        "SendHTTPHeaders=True\r\nRawCGI=False\r\nAutoPurge=False\r\n"
                        "NewMessagesFirst=True\r\nRemoveSPAMTags=False\r\nSMTPAuth=yes\r\nStateStore=files\r\n"
                        "AllowedMailHosts=\r\nAdmins=\r\nBaseURL=\r\nPOPSecurity=\r\nSMTPSecurity=\r\n"
                        "TLSCAFile=\r\nMailDomain=\r\nDefaultMailHost=\r\n");

    // Read back by the next request, the default file gives the defaults again.
    Settings again = defaults_for(dir.path());
    load_settings(again, ini);
    EXPECT_EQ(describe(again), describe(defaults_for(dir.path())));
}

TEST(LoadSettings, ReadingRules) {
    struct Case {
        const char* line;
        std::function<std::string(const Settings&)> field;
        std::string expected;
    };
    // Streams a member of any printable type, so numbers and bools come out as digits.
    auto num = [](auto member) {
        return [member](const Settings& s) { std::ostringstream o; o << s.*member; return o.str(); };
    };
    auto text = [](std::string Settings::*member) { return [member](const Settings& s) { return s.*member; }; };
    auto log_target = [](const Settings& s) { return std::string(s.LogTarget == EventLogTarget::Syslog ? "syslog" : "file"); };
    // Worked cases. InboxRows clamps to 1..100, empty keeps 17, and "abc" reads as 0, giving 1.
    // Leading digits are taken ("2525abc" gives 2525), and out-of-range numbers clamp to INT_MAX.
    // SessionTimeout accepts a float and exponent, with a minimum of 10. CacheControl and
    // ScreenResolution map words or sizes to indices. MaxLineLength has a minimum of 11, and the
    // MB limits clamp to 1..1024.
    const Case cases[] = {
        {"InboxRows=0", num(&Settings::InboxRows), "1"},
        {"InboxRows=500", num(&Settings::InboxRows), "100"},
        {"InboxRows=", num(&Settings::InboxRows), "17"},
        {"InboxRows=abc", num(&Settings::InboxRows), "1"},
        {"SMTPPort= 2525abc", num(&Settings::SMTPPort), "2525"},
        {"SMTPPort=0", num(&Settings::SMTPPort), "1"},
        {"POPPort=-5", num(&Settings::POPPort), "1"},
        {"POPPort=99999999999", num(&Settings::POPPort), "2147483647"},
        {"SessionTimeout=2.5", num(&Settings::SessionTimeout), "10"},
        {"SessionTimeout=600", num(&Settings::SessionTimeout), "600"},
        {"SessionTimeout=1.5e3s", num(&Settings::SessionTimeout), "1500"},
        {"SessionTimeout=nan", num(&Settings::SessionTimeout), "10"},
        {"CacheControl=low", num(&Settings::CacheControl), "1"},
        {"CacheControl=High", num(&Settings::CacheControl), "2"},
        {"CacheControl=2", num(&Settings::CacheControl), "0"},
        {"ScreenResolution=800X600", num(&Settings::ScreenResolution), "1"},
        {"ScreenResolution=640x480", num(&Settings::ScreenResolution), "0"},
        {"ScreenResolution=1280x1024", num(&Settings::ScreenResolution), "2"},
        {"SendHTTPHeaders=\"Yes\"", num(&Settings::SendHTTPHeaders), "1"},
        {"SendHTTPHeaders=maybe", num(&Settings::SendHTTPHeaders), "0"},
        {"Debug=1", num(&Settings::Debug), "1"},
        {"NewMessagesFirst=no", num(&Settings::NewMessagesFirst), "1"},
        {"NewMessagesFirst=yes", num(&Settings::NewMessagesFirst), "2"},
        {"AutoRefreshSecs=-1", num(&Settings::AutoRefreshSecs), "0"},
        {"MaxLineLength=5", num(&Settings::MaxLineLength), "11"},
        {"MaxAttachmentMB=0", num(&Settings::MaxAttachmentMB), "1"},
        {"MaxAttachmentMB=3", num(&Settings::MaxAttachmentMB), "3"},
        {"MaxAttachmentMB=99999", num(&Settings::MaxAttachmentMB), "1024"},
        {"MaxAttachmentMB=", num(&Settings::MaxAttachmentMB), "25"},
        {"MaxMessageMB=0", num(&Settings::MaxMessageMB), "1"},
        {"MaxMessageMB=99999", num(&Settings::MaxMessageMB), "1024"},
        {"MaxMessageMB=", num(&Settings::MaxMessageMB), "64"},
        {"SMTPServer=relay ; the outbound one", text(&Settings::SMTPServer), "relay"},
        {"SMTPServer=", text(&Settings::SMTPServer), "localhost"},
        {"IPFilter=10.0.0.*", text(&Settings::IPFilter), "10.0.0.*"},
        {"POPSecurity=STARTTLS", text(&Settings::POPSecurity), "starttls"},
        {"SMTPSecurity=none", text(&Settings::SMTPSecurity), "none"},
        // A word that is not one of the three keeps the secure default.
        {"POPSecurity=ssl", text(&Settings::POPSecurity), ""},
        {"SMTPSecurity=nonesuch", text(&Settings::SMTPSecurity), ""},
        {"SMTPAuth=no", num(&Settings::SMTPAuth), "0"},
        {"LogTarget=Syslog", log_target, "syslog"},
        {"LogTarget=file", log_target, "file"},
        {"LogTarget=/var/log/x; rm -rf", log_target, "file"},  // an unknown word keeps the file
        {"SMTPAuth=", num(&Settings::SMTPAuth), "1"},
        {"MailDomain=example.org", text(&Settings::MailDomain), "example.org"},
    };
    ScratchDir dir;
    const std::string ini = dir.file("VESKAL.ini");
    // Each case starts from fresh defaults, so only its one line can change the field.
    for (const Case& c : cases) {
        put(ini, std::string("[Config]\r\n") + c.line + "\r\n");
        Settings s = defaults_for(dir.path());
        load_settings(s, ini);
        EXPECT_EQ(c.field(s), c.expected) << c.line;
    }
}

TEST(LoadSettings, SecurityFollowsThePortUnlessSet) {
    struct Case {
        const char* setting;
        int port;
        Security security;
    } const cases[] = {
        {"", 995, Security::Tls},           {"", 465, Security::Tls},         {"", 110, Security::StartTls},
        {"", 587, Security::StartTls},      {"", 25, Security::StartTls},     {"none", 995, Security::None},
        {"starttls", 465, Security::StartTls}, {"tls", 110, Security::Tls},
    };
    // An empty setting follows the port: 995 and 465 give TLS, others STARTTLS. A set word wins
    // over the port.
    for (const Case& c : cases) EXPECT_EQ(effective_security(c.setting, c.port), c.security) << c.setting << c.port;
}

TEST(LoadSettings, DamagedFilesGiveTheDefaults) {
    std::string binary;
    for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 167 + 13) % 256));
    const std::pair<const char*, std::string> files[] = {
        {"binary bytes", binary},
        {"NUL bytes", "[Config]\r\n\0SMTPServer=x\r\n\0\0\0InboxRows=5\r\n"s},
        {"a megabyte line, no final newline", "[Config]\r\n" + std::string(1 << 20, 'A')},
        {"empty", ""},
    };
    ScratchDir dir;
    const std::string ini = dir.file("VESKAL.ini");
    // Damaged content reads as missing keys, giving the defaults, and the file is left as it was.
    for (const auto& [name, content] : files) {
        put(ini, content);
        Settings s = defaults_for(dir.path());
        load_settings(s, ini);
        EXPECT_EQ(describe(s), describe(defaults_for(dir.path()))) << name;
        EXPECT_EQ(get(ini), content) << name << ": an existing file is never rewritten";
    }

    // A key after a megabyte line is still found.
    put(ini, "[Config]\r\n" + std::string(1 << 20, 'A') + "\r\nInboxRows=5");
    Settings s = defaults_for(dir.path());
    load_settings(s, ini);
    EXPECT_EQ(s.InboxRows, 5);
}

// An unreadable file reads as missing keys at once (no waiting for it), and is
// not replaced by the default file. Root reads anything, so a root test run
// checks this as "nobody".
TEST(LoadSettings, UnreadableFileGivesTheDefaultsAtOnce) {
    ScratchDir dir;
    const std::string ini = dir.file("VESKAL.ini");
    put(ini, "[Config]\r\nInboxRows=5\r\n");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(ini.c_str(), 0);
    int rc = in_child([&] {
        // As root, the child drops to uid and gid 65534. Codes 10, 11 and 12 report a failed drop,
        // a load slower than 2 s, and wrong values.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
        Settings s = defaults_for(dir.path());
        auto start = std::chrono::steady_clock::now();
        load_settings(s, ini);
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) return 11;
        return describe(s) == describe(defaults_for(dir.path())) ? 0 : 12;
    });
    EXPECT_EQ(rc, 0);
    ::chmod(ini.c_str(), 0600);
    // Restoring the mode lets the parent check the content was not replaced.
    EXPECT_EQ(get(ini), "[Config]\r\nInboxRows=5\r\n");
}

// An open that fails for a passing reason (here: no descriptor free) is tried
// again every 100 ms until it succeeds.
TEST(IniRead, RetriesAnOpenThatCanSucceedLater) {
    ScratchDir dir;
    const std::string ini = dir.file("VESKAL.ini");
    put(ini, "[Config]\r\nInboxRows=5\r\n");
    int rc = in_child([&] {
        // The thread starts before the descriptors run out, and frees two of
        // them later: one for the reader, one for the thread's own ending.
        std::atomic<int> spare{-1}, spare2{-1};
        // Waits until spare is set, holds the descriptors 350 ms, then frees both.
        std::thread release([&] {
            while (spare.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(350));
            ::close(spare.load());
            ::close(spare2.load());
        });
        // A limit of 64 keeps the open loop short.
        rlimit limit{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
        int last = -1, before_last = -1;
        // Opens /dev/null until the limit is reached; the exchange keeps the last two descriptors.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) before_last = std::exchange(last, fd);
        if (before_last < 0) return 11;
        spare2 = before_last;
        spare = last;
        auto start = std::chrono::steady_clock::now();
        auto value = IniTable::load(ini).get("Config", "InboxRows");
        auto waited = std::chrono::steady_clock::now() - start;
        release.join();
        if (value != "5") return 12;
        // The load must have waited through the 350 ms hold; 300 ms leaves margin. Codes 11 to 13
        // report too few descriptors, a wrong value and no wait.
        return waited >= std::chrono::milliseconds(300) ? 0 : 13;
    });
    EXPECT_EQ(rc, 0);
}

// The writer sees an over-long line in the reader's pieces: what follows the
// first piece can end a section or hold an entry, and a key just written must
// read back all the same.
TEST(IniWrite, LongLinesAreSeenAsTheReaderSeesThem) {
    veskal::test::ScratchDir dir("veskal-ini-long");
    const std::string ini = dir.file("VESKAL.ini");
    const std::string filler(255, 'x');
    // 255 bytes of filler make the text after them a piece of its own: a header that ends Config,
    // or an existing InboxRows entry.
    for (std::string_view second : {"[Other]", "InboxRows=7"}) {
        put(ini, "[Config]\r\n" + filler + std::string(second) + "\r\nSMTPPort=25\r\n");
        ASSERT_TRUE(ini_write(ini, "Config", "InboxRows", "42")) << second;
        EXPECT_EQ(IniTable::load(ini).get("Config", "InboxRows"), "42") << second;
    }
    // A value too long for one piece is cut where the reader would cut it;
    // its rest cannot turn into an entry of its own.
    ASSERT_TRUE(ini_write(ini, "Config", "CSSFile", std::string(300, 'c') + "InboxRows=9"));
    // "CSSFile=" is 8 bytes, so the value is cut to 247 to fit one 255-byte piece. The dropped
    // rest leaves InboxRows at 42.
    EXPECT_EQ(IniTable::load(ini).get("Config", "CSSFile"), std::string(255 - 8, 'c'));
    EXPECT_EQ(IniTable::load(ini).get("Config", "InboxRows"), "42");
    // A section header that could not be found again is refused.
    EXPECT_FALSE(ini_write(ini, std::string(254, 's'), "SessionExpired", "True"));
    EXPECT_TRUE(ini_write(ini, std::string(253, 's'), "SessionExpired", "True"));
    EXPECT_EQ(IniTable::load(ini).get(std::string(253, 's'), "SessionExpired"), "True");
}
