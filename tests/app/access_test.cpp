/*
 * Checks the address access rules: parsing dotted IPv4 text, matching octets, patterns, lists and
 * CIDR items, reading block-file lines, and the page-ending checks built on them. Table-driven
 * cases call each function directly with a text and an expected result. The file fixtures write a
 * block file and a CSV log into a scratch directory, run a check inside capture_output, then
 * inspect whether the request ended, the page text and the logged line. ClientChecks builds on
 * AccessFiles with a RequestContext whose paths and settings point into that directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/access.h"
#include "support/capture.h"
#include "support/scratch_dir.h"

using namespace veskal;
using veskal::test::capture_output;
namespace fs = std::filesystem;

namespace {

// At 300 characters this is far past the 16-character limit seen in IsIpAddress, so the functions
// below must reject it on length alone.
const std::string kLong(300, '1');  // an address far beyond any dotted form

TEST(Access, IsIpAddress) {
    struct Case { const char* text; bool strict, wildcard; } cases[] = {
        {"127.0.0.1", true, true},
        {"255.255.255.255", true, true},
        {"0.0.0.0", true, true},
        {"", false, false},
        {"1.2.3", false, false},            // three dots exactly
        {"1.2.3.4.5", false, false},
        {"1..2.3", false, false},           // empty part
        {".1.2.3", false, false},
        {"1.2.3.", false, false},
        {"1234.1.1.1", false, false},       // four digits
        {"256.1.1.1", false, true},         // range is checked in strict mode only
        {"999.1.1.1", false, true},
        {"1a.2.3.4", false, true},          // other characters passed over
        {"a.b.c.d", false, false},          // ... but a part still needs a digit
        {"*.1.1.1", false, false},
        {"::1", false, false},
        {"::ffff:10.1.1.1", false, true},
        {"100.100.100.100 ", false, true},  // 16 characters
        {"100.100.100.100  ", false, false}, // 17
    };
    // The text is quoted in the failure message so that trailing spaces stay visible.
    for (const auto& c : cases) {
        EXPECT_EQ(is_ip_address(c.text, false), c.strict) << '"' << c.text << '"';
        EXPECT_EQ(is_ip_address(c.text, true), c.wildcard) << '"' << c.text << '"';
    }
    EXPECT_FALSE(is_ip_address(kLong, true));
}

TEST(Access, OctetMatch) {
    struct Case { const char* p; const char* a; bool match; } cases[] = {
        // Without "*": same number of characters, "?" for any one.
        {"12", "12", true}, {"5", "15", false}, {"15", "5", false},
        {"1?", "10", true}, {"1?", "19", true}, {"1?", "1", false}, {"1?", "100", false}, {"1?", "20", false},
        {"??", "99", true}, {"??", "9", false}, {"?", "7", true}, {"?", "10", false},
        {"?5", "25", true}, {"?5", "5", false}, {"?5", "26", false},
        // Leading "*": the rest matches the end of the address part.
        {"*5", "5", true}, {"*5", "15", true}, {"*5", "255", true}, {"*5", "6", false}, {"*5", "51", false},
        {"*1", "11", true}, {"*11", "1", false}, {"*?", "5", true}, {"*", "123", true},
        // "*" after the first character: the start must match, the rest is not compared.
        {"1*", "1", true}, {"1*", "12", true}, {"1*", "199", true}, {"1*", "2", false}, {"1*", "21", false},
        {"1*5", "1", true}, {"1*5", "17", true}, {"1*5", "2", false},
        {"?*", "5", true},
        // Lengths.
        {"", "1", false}, {"1", "", false}, {"123456", "1", false}, {"1", "123456", false},
    };
    // Worked cases: "*5" against "51" fails because the address part ends in 1. "*11" against "1"
    // fails because the rest is longer than the address part. "1*5" against "17" matches because
    // only the leading "1" is compared.
    for (const auto& c : cases) EXPECT_EQ(octet_match(c.p, c.a), c.match) << c.p << " vs " << c.a;
}

TEST(Access, PatternMatch) {
    struct Case { const char* pattern; const char* address; bool match; } cases[] = {
        {"192.168.1.*", "192.168.1.77", true},
        {"192.168", "192.168.200.3", true},  // leading parts only
        {"10", "10.1.2.3", true},
        {"10", "100.1.2.3", false},
        {"10", "1.10.1.1", false},
        {"10.*.*.5", "10.1.2.5", true},
        {"10.*.*.5", "10.1.2.15", false},
        {"1.2.3.4.5", "1.2.3.4", false},  // five parts
        {"1.2.3.4", "1.2.3", false},      // address of three parts
        {"1.2.3.4", "1.2.3.4.5", false},
        {"", "1.2.3.4", false},
        {"1.2.3.4", "", false},
        {"*.*.*.*", "::1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ip_pattern_match(c.pattern, c.address), c.match) << c.pattern << " vs " << c.address;
}

TEST(Access, ListValid) {
    // The list of 255 characters is valid and the same list one space longer is not, so 255 is the
    // longest list accepted.
    std::string at_limit = std::string(246, ' ') + "127.0.0.1";  // 255 characters
    struct Case { std::string list; bool valid; } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1\t192.168.1.*", true},
        {"junk 10.0.0.1", true},   // the last item decides
        {"10.0.0.1 junk", false},  // "junk" is a part of four characters
        {"1..2", true},            // empty parts vanish
        {"10.0.0.1 1.2.3.4.5", true},  // an item of five parts is passed over
        {"1.2.3.4.5", false},
        {"", false},
        {" \t ", false},
        {at_limit, true},
        {" " + at_limit, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ip_list_valid(c.list), c.valid) << '"' << c.list << '"';
}

TEST(Access, ListMatch) {
    // With 256 characters the list is over the 255 limit, so even the address it names is refused.
    std::string too_long = std::string(247, ' ') + "127.0.0.1";  // 256 characters
    struct Case { std::string list, address; bool match; } cases[] = {
        {"127.0.0.1 192.168.1.*", "192.168.1.77", true},
        {"127.0.0.1 192.168.1.*", "127.0.0.1", true},
        {"127.0.0.1 192.168.1.*", "192.168.2.1", false},
        {"10", "10.200.3.4", true},
        {"192.168.1.1?", "192.168.1.10", true},
        {"192.168.1.1?", "192.168.1.19", true},
        {"192.168.1.1?", "192.168.1.1", false},
        {"192.168.1.1?", "192.168.1.100", false},
        {"junk 10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1 junk", "10.0.0.1", false},  // a malformed list admits nobody
        {too_long, "127.0.0.1", false},
        {"", "127.0.0.1", false},
        // Only a strict dotted address can be admitted, even by "*".
        {"127.0.0.1", "::1", false},
        {"*", "::1", false},
        {"*", "::ffff:127.0.0.1", false},
        {"*", "1.2.3.4.5", false},
        {"*", "999.1.1.1", false},
        {"*", "", false},
        {"*", "a.b.c.d", false},
        {"*", " 1.2.3.4", false},
        {"*", kLong, false},
        {"*", "1.2.3.4", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ip_list_match(c.list, c.address), c.match) << '"' << c.list << "\" vs " << c.address;
}

TEST(Access, IpToInt) {
    // Leading-zero parts are octal: 0377 is 3*64 + 7*8 + 7 = 255, giving 0xFF. 0400 is 256, out of
    // range. A part above 255, or a fifth part, makes the whole result 0. "10.0" shows that
    // missing parts leave the low bytes at zero.
    struct Case { const char* text; std::uint32_t value; } cases[] = {
        {"1.2.3.4", 0x01020304},
        {"10.0", 0x0A000000},
        {"010.0.0.0", 0x08000000},      // octal
        {"0377.0.0.1", 0xFF000001},
        {"0400.0.0.0", 0},              // 256
        {"09.0.0.0", 0x09000000},       // 8 and 9 keep their face value
        {"099.0.0.0", 0x51000000},      // 9*8 + 9
        {"00010.0.0.0", 0x01000000},    // four digits at most: 0001
        {"256.0.0.0", 0},
        {"1234.0.0.0", 0},
        {"1.2.3.4.5", 0},
        {"1 2 3 4", 0x01020304},        // a space ends a part too
        {"1.2.3.4 5", 0},               // fifth part
        {"::ffff:10.1.1.1", 0x0A010101}, // only digits count
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ip_to_int(c.text), c.value) << c.text;
}

TEST(Access, CidrMatch) {
    struct Case { const char* item; const char* address; bool match; } cases[] = {
        {"10.0.0.0/8", "10.20.30.40", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"010.0.0.0/8", "8.1.2.3", true},
        {"010.0.0.0/8", "10.1.2.3", false},
        {"1.2.3.4/32", "1.2.3.4", true},
        {"1.2.3.4/32", "1.2.3.5", false},
        {"1.2.3.4/31", "1.2.3.5", true},
        {"1.2.3.4/31", "1.2.3.6", false},
        {"128.0.0.0/1", "200.1.1.1", true},
        {"128.0.0.0/1", "127.255.255.255", false},
        {" \t10.0.0.0 /8", "10.9.9.9", true},
        // Prefix lengths out of range never match.
        {"0.0.0.0/0", "10.0.0.1", false},
        {"10.0.0.0/33", "10.0.0.1", false},
        {"10.0.0.0/-1", "10.0.0.1", false},
        {"10.0.0.0/abc", "10.0.0.1", false},
        {"10.0.0.0/", "10.0.0.1", false},
        {"/8", "10.0.0.1", false},
        {"100.100.100.100 /8", "100.1.1.1", false},  // "/" beyond position 15
        {"10.0.0/8", "10.0.0.1", false},
        {"10.0.0.0/8", "::1", false},
        {"10.0.0.0/8", "10.0.0", false},
        {"10.0.0.0/8", kLong.c_str(), false},
        {"10.0.0.0/8", "::ffff:10.1.1.1", true},  // the IPv4 digits are what count
    };
    for (const auto& c : cases) EXPECT_EQ(cidr_match(c.item, c.address), c.match) << c.item << " vs " << c.address;
}

TEST(Access, FgetstrLines) {
    struct Step { int code; std::string line; };
    // Code 10 reports a line end, whether CR, LF or CR LF, and -1 reports end of input. A tab
    // becomes tabwidth spaces, not spaces up to a tab stop: "a\tb" at width 4 is "a", four spaces,
    // "b". At n = 3 the tab only fills up to the cut, "a  ", and the code is '\t'.
    struct Case { std::string input; int n, tabwidth; std::vector<Step> steps; } cases[] = {
        {"ab\r\ncd", 256, 1, {{10, "ab"}, {10, "cd"}, {-1, ""}}},
        {"\n\nx\n", 256, 1, {{10, ""}, {10, ""}, {10, "x"}, {-1, ""}}},
        {"\r", 256, 1, {{10, ""}, {-1, ""}}},
        {"", 256, 1, {{-1, ""}}},
        {"a\tb", 256, 4, {{10, "a    b"}}},
        {"a\tb", 256, 0, {{10, "a\tb"}}},
        // Cut at n: the rest is the next line; the code is the last byte read.
        {"abcde\n", 3, 1, {{'c', "abc"}, {10, "de"}, {-1, ""}}},
        {"abc\n", 3, 1, {{'c', "abc"}, {10, ""}, {-1, ""}}},
        {"a\tbc", 3, 4, {{'\t', "a  "}, {10, "bc"}}},
        {"ab\xff" "c", 3, 1, {{0xff, "ab\xff"}, {10, "c"}}},  // not mistaken for the end
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        // The line starts as "stale" so each step shows that fgetstr overwrites it, including the
        // empty line it returns at end of input.
        std::string line = "stale";
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(fgetstr(in, line, c.n, c.tabwidth), c.steps[i].code) << c.input << " step " << i;
            EXPECT_EQ(line, c.steps[i].line) << c.input << " step " << i;
        }
    }
}

// A scratch directory holding a block file and a log.
class AccessFiles : public ::testing::Test {
protected:
    // Each fixture gets its own scratch directory; an empty path means it could not be made, and
    // the test stops.
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        block_ = dir_ + "/VESKAL-ip-block.txt";
        log_ = dir_ + "/VESKAL.csv";
        ::unsetenv("HTTP_USER_AGENT");
    }
    void TearDown() override {
        ::unsetenv("HTTP_USER_AGENT");
    }
    void block(const std::string& content) const { veskal::test::put(block_, content); }
    std::string log_text() const { return veskal::test::get(log_); }
    EventLog file_log() const { return {EventLogTarget::File, log_, nullptr}; }

    veskal::test::ScratchDir scratch_{"veskal-access"};
    std::string dir_, block_, log_;
};

TEST_F(AccessFiles, BlockFileEntries) {
    struct Case { std::string file; const char* address; bool banned; } cases[] = {
        {"10.0.0.0/8   # lab\n", "10.20.30.40", true},
        {"10.0.0.0/8   # lab\n", "11.20.30.40", false},
        {"010.0.0.0/8\n", "8.1.2.3", true},
        {"010.0.0.0/8\n", "10.1.2.3", false},
        {"\t\t192.168.1.*\t\r\n", "192.168.1.9", true},
        {"1.2.3.4 ; old\n", "1.2.3.4", true},
        {"1.2.3.4;old\n", "1.2.3.4", true},
        {"1.2.3.4 # x ; y\n", "1.2.3.4", true},
        {"# 1.2.3.4\n; 1.2.3.4\n  #1.2.3.4\n", "1.2.3.4", false},
        {"\n\n5.6.7.8\n1.2.3.4", "1.2.3.4", true},  // last line without LF
        {"1.2.3.4\r\n", "1.2.3.5", false},
        // A line of more than 256 characters is read as several lines.
        {std::string(256, 'x') + "10.9.9.9\n", "10.9.9.9", true},
        {std::string(250, ' ') + "#bcdef10.9.9.9\n", "10.9.9.9", true},  // the comment ends with the piece
        {std::string(3000, ';') + "\n", "1.2.3.4", false},
        // A NUL ends the entry.
        {std::string("1.2.3.4\0junk\n", 13), "1.2.3.4", true},
        // Prefix lengths out of range ban nobody.
        {"0.0.0.0/0\n10.0.0.0/33\n10.0.0.0/-1\n10.0.0.0/abc\n", "10.0.0.1", false},
        // Addresses that are not dotted IPv4 are matched by nothing above.
        {"10.0.0.0/8\n127.0.0.1\n0.0.0.0/1\n", "::1", false},
        {"10.0.0.0/8\n1.2.3.4\n", "1.2.3.4.5", false},
        {"10.0.0.0/8\n1.2.3.4\n", "", false},
        {"10.0.0.0/8\n1.2.3.4\n", "a.b.c.d", false},
        {"10.0.0.0/8\n1.2.3.4\n", kLong.c_str(), false},
    };
    for (const auto& c : cases) {
        block(c.file);
        // An empty CgiVariables gives no request variable that a NAME=value line could match, so
        // only address entries decide here.
        EXPECT_EQ(blockfile_match(c.address, block_, CgiVariables{}), c.banned) << c.file.substr(0, 40) << " vs " << c.address;
    }
}

TEST_F(AccessFiles, BlockFileEnvironmentTest) {
    // A NAME=value line bans when the request variable NAME equals the value, ignoring case. A
    // longer agent such as "Wget/1.0" does not match "wget", and an empty or unset variable
    // matches nothing.
    block("HTTP_USER_AGENT=wget\n");
    struct Case { const char* agent; bool banned; } cases[] = {
        {"WGET", true}, {"wget", true}, {"Wget/1.0", false}, {"", false}, {nullptr, false},
    };
    for (const auto& c : cases) {
        CgiVariables cgi;
        if (c.agent) cgi.variables["HTTP_USER_AGENT"] = c.agent;
        EXPECT_EQ(blockfile_match("1.2.3.4", block_, cgi), c.banned) << (c.agent ? c.agent : "(unset)");
    }

    CgiVariables cgi;
    cgi.variables["HTTP_USER_AGENT"] = "Wget/1.0";
    block("HTTP_USER_AGENT=wget/1.0  # value with a slash\n");
    EXPECT_TRUE(blockfile_match("1.2.3.4", block_, cgi));
    block("HTTP_USER_AGENT =Wget/1.0\n");  // nothing may stand before the "="
    EXPECT_FALSE(blockfile_match("1.2.3.4", block_, cgi));
    // The request's variables as read, not the process environment.
    ::setenv("VESKAL_TEST_BLOCK", "x", 1);
    block("VESKAL_TEST_BLOCK=x\n");
    EXPECT_FALSE(blockfile_match("1.2.3.4", block_, cgi));
    // read_cgi_env picks up the variable just put into the process environment, so the same line
    // now bans.
    EXPECT_TRUE(blockfile_match("1.2.3.4", block_, read_cgi_env()));
    ::unsetenv("VESKAL_TEST_BLOCK");
}

TEST_F(AccessFiles, MissingBlockFileBansNobody) {
    // An empty path, a missing file and a directory each ban nobody and do not end the request.
    EXPECT_FALSE(blockfile_match("1.2.3.4", "", CgiVariables{}));
    EXPECT_FALSE(blockfile_match("1.2.3.4", block_, CgiVariables{}));
    EXPECT_FALSE(blockfile_match("1.2.3.4", dir_, CgiVariables{}));
}

TEST_F(AccessFiles, AccessCheckAdmitsOrRefuses) {
    bool result = false;
    auto admitted = capture_output([&] { result = access_check("10.0.0.1", "", file_log(), "/c.css", false); });
    EXPECT_TRUE(result);
    EXPECT_FALSE(admitted.ended);
    EXPECT_EQ(admitted.text, "");
    admitted = capture_output([&] { result = access_check("192.168.1.77", "127.0.0.1 192.168.1.*", file_log(), "", false); });
    EXPECT_TRUE(result);
    EXPECT_EQ(admitted.text, "");
    EXPECT_FALSE(fs::exists(log_));

    auto refused = capture_output([&] { access_check("192.168.2.1", "127.0.0.1 192.168.1.*", file_log(), "", false); });
    EXPECT_TRUE(refused.ended);
    EXPECT_NE(refused.text.find("IP address \"192.168.2.1\" is not permitted to access this page"), std::string::npos);
    EXPECT_EQ(refused.text.find("action=inbox"), std::string::npos);  // no navigation links
    // The first 21 characters of the logged line are skipped and the rest compared, which ends in
    // CR LF.
    EXPECT_EQ(log_text().substr(21), ",\"192.168.2.1\",\"BlockFilter-Edit-Denied\"\r\n");
}

TEST_F(AccessFiles, AccessCheckMessageForOddAddresses) {
    struct Case { std::string address, shown; } cases[] = {
        {"::1", "IP address \"::1\" is not permitted"},
        {"<b>1</b>", "IP address \"&lt;b&gt;1&lt;/b&gt;\" is not permitted"},  // escaped
        {"100.100.100.100", "IP address \"100.100.100.100\" is not permitted"},
        {"::ffff:127.0.0.1", "<b>Blocked</b>"},  // 16 characters and more
        {kLong, "<b>Blocked</b>"},
    };
    for (const auto& c : cases) {
        auto page = capture_output([&] { access_check(c.address, "127.0.0.1", file_log(), "", false); });
        EXPECT_TRUE(page.ended);
        EXPECT_NE(page.text.find(c.shown), std::string::npos) << c.address;
        // The raw "<b>1</b>" must never reach any page unescaped.
        EXPECT_EQ(page.text.find("<b>1</b>"), std::string::npos);
    }
    // A malformed list admits nobody, even its own well-formed items.
    EXPECT_TRUE(capture_output([&] { access_check("10.0.0.1", "10.0.0.1 junk", file_log(), "", false); }).ended);
}

class ClientChecks : public AccessFiles {
protected:
    void SetUp() override {
        AccessFiles::SetUp();
        ctx.paths.ProgramDir = dir_ + "/";
        ctx.settings.IPBlockFile = block_;
        ctx.settings.IPFilter = "10 127.0.0.1";
        ctx.paths.LogFile = log_;
        ctx.env.client_addr = "10.1.1.1";
        ctx.env.user_agent = "Bot\r\n2.0";
    }
    RequestContext ctx;
};

TEST_F(ClientChecks, BannedAddress) {
    block("10.1.0.0/16\n");
    auto page = capture_output([&] { client_checks(ctx); });
    EXPECT_TRUE(page.ended);
    EXPECT_NE(page.text.find("<b>Your IP address (10.1.1.1) is blocked from access to this page<p></b>"),
              std::string::npos);
    EXPECT_EQ(log_text().substr(21), ",\"10.1.1.1\",\"IP-Banned\",\"Bot  2.0\"\r\n");
}

TEST_F(ClientChecks, BanWithoutLogging) {
    block("10.1.0.0/16\n");
    ctx.settings.Logging = false;
    EXPECT_TRUE(capture_output([&] { client_checks(ctx); }).ended);
    EXPECT_FALSE(fs::exists(log_));
}

TEST_F(ClientChecks, BanWithUnwritableLog) {
    block("10.1.0.0/16\n");
    // The log's directory does not exist, so the write fails and the note about the log is added
    // inside the same bold block as the ban.
    ctx.paths.LogFile = dir_ + "/missing/VESKAL.csv";
    auto page = capture_output([&] { client_checks(ctx); });
    EXPECT_NE(page.text.find("is blocked from access to this page<p>"
                             "Unable to log event to log file - file may be locked</b>"),
              std::string::npos);
}

TEST_F(ClientChecks, FilterAfterBan) {
    block("10.2.0.0/16\n");
    auto admitted = capture_output([&] { client_checks(ctx); });
    EXPECT_FALSE(admitted.ended);
    EXPECT_EQ(admitted.text, "");

    ctx.env.client_addr = "11.1.1.1";
    auto refused = capture_output([&] { client_checks(ctx); });
    EXPECT_TRUE(refused.ended);
    EXPECT_NE(refused.text.find("IP address \"11.1.1.1\" is not permitted to access this page"), std::string::npos);

    // Without a block file only the filter decides.
    ctx.settings.IPBlockFile.clear();
    ctx.env.client_addr = "10.2.3.4";
    EXPECT_FALSE(capture_output([&] { client_checks(ctx); }).ended);
}

TEST_F(ClientChecks, GatesAndFlags) {
    ctx.settings.SMTPFilter = "10.1.1.*";
    EXPECT_FALSE(capture_output([&] { send_gate(ctx); }).ended);
    EXPECT_TRUE(may_send(ctx));
    ctx.settings.SMTPFilter.clear();
    EXPECT_FALSE(capture_output([&] { send_gate(ctx); }).ended);  // an empty list opens the gate...
    EXPECT_FALSE(may_send(ctx));                                   // ...but raises no flag
}

// An administrator is a named login AND an admitted client address.
TEST_F(ClientChecks, AdministratorsAreNamed) {
    // The session host is stored as "Pop.Example", while the admitted entry writes the login and
    // host in other case, so the login and host are compared ignoring case. A login without
    // "@host" does not match. The admin filter is checked only after the login is found in the
    // list.
    ctx.session = {"Pop.Example", "ann", "pw"};
    struct Case {
        const char* admins;
        const char* filter;
        const char* shown;  // the refusal, or nullptr when admitted
        bool flag;
    } cases[] = {
        {"", "10.1.1.*", "add a line <b>Admins=user@mailhost</b>", false},
        {" , ", "10.1.1.*", "add a line <b>Admins=user@mailhost</b>", false},
        {"bob@pop.example ann@other", "10.1.1.*", "This login is not an administrator", false},
        {"ann", "10.1.1.*", "This login is not an administrator", false},
        {"bob@x,ANN@pop.example", "127.0.0.1", "IP address \"10.1.1.1\" is not permitted", false},
        {"bob@x,ANN@pop.example", "10.1.1.*", nullptr, true},
        {"ann@pop.example", "", nullptr, false},  // an empty filter admits at the gate, no flag
    };
    for (const auto& c : cases) {
        ctx.settings.Admins = c.admins;
        ctx.settings.AdminFilter = c.filter;
        auto page = capture_output([&] { admin_gate(ctx); });
        if (c.shown) {
            EXPECT_TRUE(page.ended) << c.admins;
            EXPECT_NE(page.text.find(c.shown), std::string::npos) << c.admins << "\n" << page.text;
        } else {
            EXPECT_FALSE(page.ended) << c.admins << "\n" << page.text;
        }
        EXPECT_EQ(is_admin(ctx), c.flag) << c.admins;
    }
    // The Admin-Denied line records the client address and the login with its host as stored in
    // the session.
    EXPECT_NE(log_text().find("\"10.1.1.1\",\"Admin-Denied\",\"ann@Pop.Example\""), std::string::npos);
    // No session, no administrator, whatever the list says.
    ctx.session = {};
    ctx.settings.Admins = "@";
    EXPECT_TRUE(capture_output([&] { admin_gate(ctx); }).ended);
    EXPECT_FALSE(is_admin(ctx));
}

// A list file that is not a regular file is never read: no hang, no ban, a log line.
TEST_F(ClientChecks, BlockFileThatIsNotAPlainFile) {
    // A FIFO, a symlink to /dev/zero and a directory are each passed over without a ban. The FIFO
    // case shows the skip is also written to the log as ListFile-NotRegular.
    ASSERT_EQ(::mkfifo(block_.c_str(), 0600), 0);
    auto fifo = capture_output([&] { client_checks(ctx); });  // would block on open or read
    EXPECT_FALSE(fifo.ended);
    EXPECT_NE(log_text().find("VESKAL-ip-block.txt\",\"ListFile-NotRegular\""), std::string::npos);
    fs::remove(block_);
    fs::create_symlink("/dev/zero", block_);
    EXPECT_FALSE(capture_output([&] { client_checks(ctx); }).ended);  // would read without end
    fs::remove(block_);
    fs::create_directory(block_);
    EXPECT_FALSE(capture_output([&] { client_checks(ctx); }).ended);

    // A setting naming a file outside the program's directory counts as none.
    std::string outside = dir_ + "-outside.txt";
    { std::ofstream(outside) << "10.0.0.0/8\n"; }
    ctx.settings.IPBlockFile = outside;
    EXPECT_FALSE(capture_output([&] { client_checks(ctx); }).ended);
    EXPECT_NE(log_text().find("-outside.txt\",\"ListFile-Refused\""), std::string::npos);
    fs::remove(outside);
    // The plain name is looked up in the program's directory.
    fs::remove(block_);
    block("10.1.0.0/16\n");
    // A plain file name is resolved against ProgramDir, set in SetUp to the scratch directory, so
    // this block file bans 10.1.1.1.
    ctx.settings.IPBlockFile = "VESKAL-ip-block.txt";
    EXPECT_TRUE(capture_output([&] { client_checks(ctx); }).ended);
}

}  // namespace
