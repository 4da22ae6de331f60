// The whole program against a hostile POP3 server: replies without end stop
// at their caps with a page that says so, no temporary file is ever named in
// the temporary folder (not even when the process is killed), memory stays
// bounded, the mailbox is unlocked (QUIT) before a page is written, and a
// message of many nested multipart declarations views in linear time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "app/session.h"
#include "support/text_util.h"
#include "support/cgi_process.h"
#include "support/fake_server.h"
#include "support/hostile_mail.h"
#include "support/scratch_dir.h"

using namespace veskal;
using namespace veskal::test;

namespace {

namespace fs = std::filesystem;

// Memory a request may use, whatever the server sends: the 64 MB message cap
// and room to work. A message cut at the cap is kept in its file and read
// mapped, for the parts that arrived whole, and the pages read count here;
// the sanitizers' own memory needs the room too.
constexpr long kMaxRssKb = (64 + 64) * 1024;

// A message reply as POP3 sends it: stuffed lines, then the end marker.
// The greeting, CAPA refused (lockstep) and ann's login.
FakeServer& greet(FakeServer& server) {
    return server.send("+OK ready\r\n").expect("CAPA").send("-ERR unknown command\r\n").expect("USER ann").send("+OK\r\n").expect("PASS pw").send("+OK\r\n");
}

// The program in a private directory, with its own temporary folder, logged
// in as ann.
class HostileServer : public ::testing::Test {
protected:
    // Starts the scripted server and runs one request of the program against it.
    CgiResult run(FakeServer& server, const std::string& query, const RunOptions& options = {}) {
        server.start();
        cgi_.write_file("VESKAL.ini", "[Config]\r\nPOPPort=" + std::to_string(server.port()) + "\r\nPOPSecurity=none\r\n");
        const std::string token =
            session_create("127.0.0.1", "ann", "pw", "127.0.0.1", cgi_.dir() + "/VESKAL-session.key");
        Env env = cgi_env(query + "&sess=" + token);
        env["temp"] = temp_.path();
        return cgi_.run(env, {}, options);
    }

    bool temp_empty() const { return fs::is_empty(temp_.path()); }

    CgiProcess cgi_;
    ScratchDir temp_{"veskal-hostile-temp"};
};

const std::string kHeader = "From: a@example.org\r\nSubject: big\r\n\r\n";
const std::string kChunk = std::string(64 * 1024 - 2, 'm') + "\r\n";

// Killed in the middle of an endless message: the file it was writing was
// never in the temporary folder, neither while it ran nor after.
TEST_F(HostileServer, KilledDuringAnEndlessMessageLeavesNoFile) {
    FakeServer server;
    greet(server).expect("STAT").send("+OK 1 100\r\n").expect("TOP 1 0").send(multiline(kHeader));
    // About 12 MB a second: well below the cap when the process is killed.
    server.expect("RETR 1").send("+OK\r\n" + kHeader).stream(kChunk, 10000, 5);
    bool named = false;
    RunOptions options;
    options.timeout_ms = 1500;
    options.read_when = [&] {
        named = named || !temp_empty();
        return false;
    };
    const CgiResult result = run(server, "action=read&msg=1", options);
    server.finish();
    EXPECT_TRUE(result.timed_out);
    EXPECT_GT(server.streamed_bytes(), 2u << 20) << "the message was not being stored when the process was killed";
    EXPECT_FALSE(named);
    EXPECT_TRUE(temp_empty());
    EXPECT_LT(result.peak_rss_kb, kMaxRssKb);
}

// Let run, an endless message stops at the program's cap of 64 MB with a page
// that says so, in bounded memory, leaving nothing behind: in the view and
// in the attachment download. So does an endless listing in the inbox.
TEST_F(HostileServer, EndlessRepliesStopAtTheirCaps) {
    struct Case {
        const char* query;
        const char* before;  // the commands between the login and the endless reply
        const char* endless;
        std::string chunk;
        const char* text;
    };
    std::string ids;
    for (int i = 0; i < 3000; ++i) ids += "1 0123456789abcdef\r\n";
    const Case cases[] = {
        {"action=read&msg=1", "STAT TOP", "RETR 1", kChunk, "This message is too large to show (over 64 MB)"},
        {"action=att&msg=1&seq=1", "", "RETR 1", kChunk, "This message is too large to download (over 64 MB)"},
        {"action=inbox", "STAT", "UIDL", ids, "The mailbox listing from the server is too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        FakeServer server;
        greet(server);
        const std::string before = c.before;
        if (before.starts_with("STAT")) server.expect("STAT").send("+OK 1 100\r\n");
        if (before.ends_with("TOP")) server.expect("TOP 1 0").send(multiline(kHeader));
        server.expect(c.endless).send("+OK\r\n").stream(c.chunk, 30000);
        const auto start = std::chrono::steady_clock::now();
        const CgiResult result = run(server, c.query);
        server.finish();
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_TRUE(contains(result.out, c.text)) << result.out.substr(0, 2000);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25)) << "read on past the cap";
        EXPECT_LT(result.peak_rss_kb, kMaxRssKb);
        EXPECT_TRUE(temp_empty());
    }
}

// The mailbox is unlocked before the page is written: the page is larger
// than the pipe to the web server, and the pipe is read only once the server
// has seen QUIT. A program that wrote first would wait in its write for ever
// and never quit.
TEST_F(HostileServer, QuitComesBeforeThePage) {
    const std::string body = [] {
        std::string text;
        for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of a long letter\r\n";
        return text;
    }();
    const std::string subject = std::string(20000, 's');
    struct Case {
        const char* query;
        std::function<void(FakeServer&)> script;
        const char* last;  // what the page ends with
    };
    const Case cases[] = {
        {"action=read&msg=1",
         [&](FakeServer& s) {
             s.expect("STAT").send("+OK 1 100\r\n").expect("TOP 1 0").send(multiline(kHeader));
             s.expect("RETR 1").send(multiline(kHeader + body));
             s.expect("UIDL 1").send("+OK 1 id\r\n");  // for the reply and forward links
         },
         "</html>"},
        {"action=inbox",
         [&](FakeServer& s) {
             // Eight rows of a subject cut at 16 kB.
             s.expect("STAT").send("+OK 8 100\r\n").expect("UIDL").send("+OK\r\n.\r\n");
             for (int n = 8; n >= 1; --n) {
                 s.expect("TOP " + std::to_string(n) + " 0").send(multiline("Subject: " + subject + "\r\n\r\n"));
                 s.expect("LIST " + std::to_string(n)).send("+OK " + std::to_string(n) + " 100\r\n");
             }
         },
         "</html>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        FakeServer server;
        greet(server);
        c.script(server);
        server.expect("QUIT");
        RunOptions options;
        options.timeout_ms = 8000;
        options.read_when = [&] { return server.received("QUIT"); };
        const CgiResult result = run(server, c.query, options);
        server.finish();
        EXPECT_FALSE(result.timed_out) << "the page was written before QUIT";
        EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
        EXPECT_GT(result.out.size(), 100u * 1024);  // a pipe holds 64 kB
        EXPECT_TRUE(result.out.ends_with(c.last)) << result.out.substr(result.out.size() - 200);
    }
}

// Many multipart declarations, each with a boundary of its own: the view
// takes linear time (the benchmark measures it; this bound is generous).
TEST_F(HostileServer, NestedMultipartDeclarationsViewInLinearTime) {
    const std::string message = nested_multipart_message(20000, 300);
    const std::string header = message.substr(0, message.find("\r\n\r\n") + 4);
    FakeServer server;
    greet(server).expect("STAT").send("+OK 1 100\r\n").expect("TOP 1 0").send(multiline(header));
    server.expect("RETR 1").send(multiline(message)).expect("UIDL 1").send("+OK 1 id\r\n").expect("QUIT");
    const auto start = std::chrono::steady_clock::now();
    const CgiResult result = run(server, "action=read&msg=1");
    const auto took = std::chrono::steady_clock::now() - start;
    server.finish();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(result.out.ends_with("</html>"));
    EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
