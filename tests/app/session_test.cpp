/*
 * Tests the session token: session_create seals a host, user id, password, stamp and login time
 * into a base64url token tied to a client address and a key file, and session_open gives the
 * fields back only for that same address and key. session_check turns a token into a verdict, and
 * session_gate turns a RequestContext into either an admitted session or a page that ends the
 * request. capture_output runs a callback and reports what it printed and whether the request
 * ended. Each SessionToken test starts with a fresh scratch directory and no key file yet, so the
 * first session_create or session_key on that path makes the key.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/session.h"
#include "common/base64.h"
#include "common/date.h"
#include "support/capture.h"
#include "support/policy_line.h"
#include "support/scratch_dir.h"

using namespace veskal;
using veskal::test::capture_output;

namespace {

class SessionToken : public ::testing::Test {
protected:
    void SetUp() override {
        // Every path below is built from the scratch directory, so the test stops here if the
        // directory could not be made.
        ASSERT_FALSE(scratch_.path().empty());
        dir = scratch_.path();
        // The key path starts with no file behind it, and the test at the end checks its name as a
        // prefix.
        key = dir + "/VESKAL-session.key";
    }
    veskal::test::ScratchDir scratch_{"veskal-session"};
    std::string dir, key;
};

TEST_F(SessionToken, OpensOnlyFromTheSameAddressAndKey) {
    // The password holds a space and a '^' so that both must come back unchanged from the sealed
    // token.
    std::string token = session_create("pop.example", "ann", "pa ss^x", "10.0.0.7", key);
    ASSERT_FALSE(token.empty());
    // No CR or LF may appear, so the token can stand in a header or URL line as it is.
    EXPECT_EQ(token.find_first_of("\r\n"), std::string::npos);

    auto fields = session_open(token, "10.0.0.7", key);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->host, "pop.example");
    EXPECT_EQ(fields->userid, "ann");
    EXPECT_EQ(fields->password, "pa ss^x");
    // The open also yields the stamp taken at creation, a fixed 14-character string.
    EXPECT_EQ(fields->stamp.size(), 14u);

    // The password never shows in the token.
    EXPECT_EQ(DecodeBase64Url(token).value_or("").find("pa ss"), std::string::npos);

    // Another address, another key, an altered byte: all fail to open.
    EXPECT_FALSE(session_open(token, "10.0.0.8", key));
    std::string other_key = dir + "/other.key";
    // This call only makes a second key at other_key; a token sealed under the first key must not
    // open with it.
    ASSERT_FALSE(session_create("h1", "u1", "p", "1.1.1.1", other_key).empty());
    EXPECT_FALSE(session_open(token, "10.0.0.7", other_key));
    std::string raw = DecodeBase64Url(token).value_or("");
    ASSERT_FALSE(raw.empty());
    // Flips the lowest bit of byte 0, 7, 14 and so on across the whole decoded token, and each
    // altered copy must fail to open.
    for (std::size_t i = 0; i < raw.size(); i += 7) {
        std::string altered = raw;
        altered[i] = static_cast<char>(altered[i] ^ 1);
        EXPECT_FALSE(session_open(EncodeBase64Url(altered), "10.0.0.7", key)) << "byte " << i;
    }
}

// Whatever a user id or password holds comes back as it was typed: the next
// page logs in with it again.
TEST_F(SessionToken, ValuesComeBackWhole) {
    // '^' and '%' appear alone, doubled, and in forms that look like percent escapes ("%5E",
    // "%5e"); each must come back exactly as typed, not decoded.
    const struct {
        const char* userid;
        const char* password;
    } cases[] = {
        {"ann", "^"}, {"ann", "^^a^^"}, {"ann", "a^b^c"}, {"ann", "100%"}, {"ann", "%5E%25"},
        {"ann", "%5e"}, {"a^nn", "p^w"}, {"a%nn", "pw%"},
    };
    for (const auto& c : cases) {
        // The last argument, 42, is the login time; it must come back as login_time unchanged.
        auto fields = session_open(session_create("pop.example", c.userid, c.password, "10.0.0.7", key, 42),
                                   "10.0.0.7", key);
        ASSERT_TRUE(fields) << c.password;
        EXPECT_EQ(fields->host, "pop.example");
        EXPECT_EQ(fields->userid, c.userid);
        EXPECT_EQ(fields->password, c.password);
        EXPECT_EQ(fields->login_time, 42);
    }
}

TEST_F(SessionToken, MalformedTokensDoNotOpen) {
    // The key exists before any case is tried, so each failure comes from the token and not from a
    // missing key.
    ASSERT_TRUE(session_key(key));
    std::string good = session_create("pop.example", "ann", "pw", "127.0.0.1", key);
    // Cases: empty, too short, padding only, characters outside the alphabet, truncated, doubled,
    // very long, raw bytes, a 28-byte all-zero body, extra characters after a good token, and a
    // good token re-encoded in the other base64 alphabet.
    const std::string cases[] = {
        "",
        "abc",
        "====",
        "!!!!!!!!",
        good.substr(0, good.size() / 2),
        good + good,
        std::string(100000, 'A'),
        std::string("\xff\xfe\x00\x01", 4),
        EncodeBase64Url(std::string(28, '\0')),  // nonce and tag only
        good + "A",                              // anything appended
        good + "=",
        good + " ",
        EncodeString64(DecodeBase64Url(good).value_or("")),  // the standard alphabet with padding
    };
    // Only the first 40 characters go into a failure message, since one case is 100000 characters
    // long.
    for (const auto& token : cases) EXPECT_FALSE(session_open(token, "127.0.0.1", key)) << token.substr(0, 40);
    // Fields too short to be a session: one-character host or user id, empty password.
    EXPECT_FALSE(session_open(session_create("h", "ann", "pw", "127.0.0.1", key), "127.0.0.1", key));
    EXPECT_FALSE(session_open(session_create("host", "a", "pw", "127.0.0.1", key), "127.0.0.1", key));
    EXPECT_FALSE(session_open(session_create("host", "ann", "", "127.0.0.1", key), "127.0.0.1", key));
}

// session_token_param takes the token text as it arrives in a request parameter and returns either
// a token, an empty string or kNotAToken.
TEST_F(SessionToken, ParameterTextIsTokenTextOrNothing) {
    std::string good = session_create("pop.example", "ann", "pw", "127.0.0.1", key);
    // Only characters that nobody percent-encodes or reads as a space.
    EXPECT_EQ(good.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // A token already in plain form passes through unchanged.
    EXPECT_EQ(session_token_param(good), good);
    std::string encoded;
    // Writes every character as %XX from its high and low four bits; '-' (0x2D), for example,
    // becomes "%2D".
    for (char c : good) encoded += "%" + std::string(1, "0123456789ABCDEF"[static_cast<unsigned char>(c) >> 4]) +
                                  "0123456789ABCDEF"[c & 15];
    EXPECT_EQ(session_token_param(encoded), good);  // a proxy that encodes everything
    EXPECT_EQ(session_token_param(""), "");         // empty stays empty: the expired page
    // Markup, an encoded CR/LF, '+', '/' and '=' all become kNotAToken rather than empty, so they
    // are not taken for the expired case.
    for (std::string_view hostile : {"\"><script>alert(1)</script>", "abc%0D%0ASet-Cookie:x", "a+b", "a/b", "x=="})
        EXPECT_EQ(session_token_param(hostile), kNotAToken) << hostile;
    // 9000 characters is past what the parameter accepts, even though each one is in the alphabet.
    EXPECT_EQ(session_token_param(std::string(9000, 'A')), kNotAToken);
    EXPECT_FALSE(session_open(kNotAToken, "127.0.0.1", key));
}

TEST_F(SessionToken, AgeAgainstTheTimeout) {
    // One instant is taken and used both to make the stamps and as the present time, so the ages
    // are exact.
    std::time_t now = date_clock();
    struct Case {
        long age;
        bool fresh;
    } cases[] = {{0, true}, {300, true}, {301, false}, {-3600, true}, {100000, false}};
    for (const auto& c : cases) {
        // Fields in order: host, user id, password, stamp.
        SessionFields f{"host", "user", "pw", date_stampnow(now - c.age)};
        EXPECT_EQ(session_fresh(f, 300, date_now(now)), c.fresh) << c.age;
    }
}

TEST_F(SessionToken, CheckAndGatePages) {
    std::string token = session_create("pop.example", "ann", "pw", "127.0.0.1", key);
    // The check only judges; the pages come from the gate.
    std::optional<SessionFields> opened;
    // On Fresh the opened fields are handed back through the last argument.
    EXPECT_EQ(session_check(token, 300, "127.0.0.1", key, &opened), SessionVerdict::Fresh);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->userid, "ann");
    EXPECT_EQ(session_check("", 300, "127.0.0.1", key), SessionVerdict::Empty);
    // A token that opens only for another address is judged Corrupted, not Expired.
    EXPECT_EQ(session_check(token, 300, "10.1.1.1", key), SessionVerdict::Corrupted);
    // A timeout of -1 makes even a token made moments ago Expired.
    EXPECT_EQ(session_check(token, -1, "127.0.0.1", key), SessionVerdict::Expired);


    // The gate shows the page of each verdict and lets a fresh token through.
    RequestContext ctx;
    ctx.paths.KeyFile = key;
    // This address differs from the one sealed in the token, so the first gate call gets the
    // corrupted page.
    ctx.env.client_addr = "10.1.1.1";
    ctx.env.ScriptURL = "http://h/v.cgi";
    // The CSS path goes into the page's stylesheet link, as the full page checked below shows.
    ctx.settings.CSSFile = "/c.css";
    ctx.sess = token;
    auto corrupted = capture_output([&] { session_gate(ctx, "inbox"); });
    EXPECT_TRUE(corrupted.ended);
    EXPECT_NE(corrupted.text.find("<b>Invalid/corrupted session string - (network error?) - you must "
                                  "<a href=\"http://h/v.cgi?action=login\">log in</a> again</b>"),
              std::string::npos);
    // The page of the requested action must not appear once the gate refuses.
    EXPECT_EQ(corrupted.text.find("Inbox"), std::string::npos);

    ctx.env.client_addr = "127.0.0.1";
    // With the right address but an empty token, the gate shows the expired page; the whole output
    // is compared, from the content type and kCsp header to the log-in links built from ScriptURL.
    ctx.sess = "";
    auto expired = capture_output([&] { session_gate(ctx, "inbox"); });
    EXPECT_TRUE(expired.ended);
    EXPECT_EQ(expired.text,
              "Content-type: text/html; charset=utf-8\n" + kCsp + "\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>VESKAL - Error Message</title>\n"
              "<link TYPE=\"text/css\" HREF=\"/c.css\" REL=\"stylesheet\" TITLE=\"standard\">\n</head><body>\n<main>\n<h1 class=\"vh\">Error Message</h1>\n"
              "<br><br><center><b><h4>Your session has expired or is no longer valid - you must "
              "<a href=\"http://h/v.cgi?action=login\">log in</a> again</h4><p><b><a href=\"http://h/v.cgi\">Log in</a>"
              "</b></center></main></body></html>");

    ctx.sess = token;
    bool admitted = false;
    // A fresh token prints nothing, does not end the request, returns true and fills ctx.session
    // from the token.
    auto accepted = capture_output([&] { admitted = session_gate(ctx, "inbox"); });
    EXPECT_FALSE(accepted.ended);
    EXPECT_EQ(accepted.text, "");
    EXPECT_TRUE(admitted);
    EXPECT_EQ(ctx.session.userid, "ann");
    EXPECT_EQ(ctx.session.host, "pop.example");

    // A page's own token is made, not checked again; one that cannot be made
    // (no key) ends the request with the expired-session page.
    std::string renewed;
    // page_token seals a new token from ctx.session for the current client address; it must open
    // under the same key.
    EXPECT_FALSE(capture_output([&] { renewed = page_token(ctx); }).ended);
    EXPECT_TRUE(session_open(renewed, "127.0.0.1", key));
    // The parent directory of this path does not exist, so no key can be made there.
    ctx.paths.KeyFile = dir + "/missing/VESKAL-session.key";
    auto no_key = capture_output([&] { page_token(ctx); });
    EXPECT_TRUE(no_key.ended);
    EXPECT_NE(no_key.text.find("Your session has expired or is no longer valid"), std::string::npos);
}

// A token too old, or of a session logged out since, goes to the gate's
// hand-over with the token's login in ctx.session; fresh, corrupted and
// expired-without-hand-over tokens keep their pages.
int closed_calls = 0;
// File-scope state, because the hand-over is a plain function that receives only the context; each
// case resets both.
std::string closed_user;
void note_closed(RequestContext& ctx) {
    ++closed_calls;
    // Records user id and host as "user@host" so the test can see which login was handed over.
    closed_user = ctx.session.userid + "@" + ctx.session.host;
}

TEST_F(SessionToken, EndedSessionsGoToTheHandOver) {
    RequestContext ctx;
    ctx.paths.KeyFile = key;
    ctx.env.client_addr = "127.0.0.1";
    ctx.env.ScriptURL = "http://h/v.cgi";
    // Login time is the current session_clock, so only the timeout or a recorded logout can end
    // the session.
    ctx.sess = session_create("pop.example", "ann", "pw", "127.0.0.1", key, session_clock());
    struct Case {
        const char* what;
        double timeout;
        const char* ini;
        bool handed_over, admitted;
    } cases[] = {
        {"fresh", 300, "", false, true},
        {"too old", -1, "", true, false},
        {"logged out since", 300, "[ann@pop.example]\r\nSessionExpired=True\r\n", true, false},
        {"logged out later than login", 300, "[ann@pop.example]\r\nLoggedOutAt=99999999999999999\r\n", true, false},
    };
    for (const Case& c : cases) {
        closed_calls = 0;
        closed_user.clear();
        // A timeout of -1 makes the token too old in the second case.
        ctx.settings.SessionTimeout = c.timeout;
        // The INI table is replaced for each case, so flags from one case do not carry into the
        // next.
        ctx.ini = IniTable::parse(c.ini);
        bool admitted = false;
        capture_output([&] { admitted = session_gate(ctx, "sendmail", note_closed); });
        EXPECT_EQ(closed_calls, c.handed_over ? 1 : 0) << c.what;
        EXPECT_EQ(admitted, c.admitted) << c.what;
        if (c.handed_over) {
            EXPECT_EQ(closed_user, "ann@pop.example") << c.what;
        }
    }
    // A token that does not open names no login to keep anything for.
    closed_calls = 0;
    // The token no longer opens at this address, so the gate ends the request with the corrupted
    // page instead.
    ctx.env.client_addr = "10.1.1.1";
    auto corrupted = capture_output([&] { session_gate(ctx, "sendmail", note_closed); });
    EXPECT_TRUE(corrupted.ended);
    EXPECT_EQ(closed_calls, 0);
}

// Several processes ask for the key at once on a path with no key yet; all must end up with one
// and the same 32-byte key file of mode 0600.
TEST_F(SessionToken, KeyFileIsPrivateAndSharedByRacingFirstRequests) {
    constexpr int kProcesses = 8;
    pid_t pids[kProcesses];
    for (int i = 0; i < kProcesses; ++i) {
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        if (pids[i] == 0) {
            // Each child calls session_key independently, racing the others to create the file.
            auto k = session_key(key);
            // Each child writes the key it got, so the parent can compare them.
            if (k) {
                FILE* f = fopen((dir + "/got" + std::to_string(i)).c_str(), "wb");
                fwrite(k->data(), 1, k->size(), f);
                fclose(f);
            }
            // _exit leaves the child without running the parent's test-framework shutdown; the
            // exit code tells whether a key was obtained.
            _exit(k ? 0 : 1);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        // Waits for each child in turn and expects a clean exit with status zero.
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> keys;
    for (int i = 0; i < kProcesses; ++i) {
        FILE* f = fopen((dir + "/got" + std::to_string(i)).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[64];
        // The buffer is larger than the expected 32 bytes, so a longer key would show up as a
        // wrong size.
        std::size_t n = fread(buf, 1, sizeof buf, f);
        fclose(f);
        keys.insert(std::string(buf, n));
    }
    // One distinct value means no child kept a key different from the others.
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys.begin()->size(), 32u);
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary files are left behind.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("VESKAL-session.key", 0) == 0) ++entries;
    EXPECT_EQ(entries, 1);
}

}  // namespace
