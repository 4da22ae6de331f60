// POP3 client against a scripted fake server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/workdir.h"
#include "mail/pop3.h"
#include "support/fake_server.h"
#include "support/scratch_dir.h"

using namespace veskal;
using veskal::test::FakeServer;
using veskal::test::get;
using Lines = std::vector<std::string>;

namespace {

void greet_and_login(FakeServer& server) {
    server.send("+OK ready\r\n").expect("USER bob").send("+OK\r\n").expect("PASS secret").send("+OK Logged in.\r\n");
}

void open(POP3Class& pop, const FakeServer& server, int read_timeout_ms = 2000) {
    pop.sethost("127.0.0.1");
    pop.setport(server.port());
    pop.setreadtimeout(read_timeout_ms);
    ASSERT_TRUE(pop.popconnect());
}

void login(POP3Class& pop, const FakeServer& server, int read_timeout_ms = 2000) {
    open(pop, server, read_timeout_ms);
    ASSERT_EQ(pop.user("bob"), 1);
    ASSERT_EQ(pop.pass("secret"), 1);
}

// What a file holds, read through its descriptor.
std::string contents(int fd) {
    std::string text;
    char buf[65536];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

std::string str(std::optional<std::string_view> reply) { return reply ? std::string(*reply) : "(null)"; }

}  // namespace

TEST(Pop3Login, PassResultFollowsTheReply) {
    struct Case {
        const char* reply;
        int pass;
    } cases[] = {
        {"+OK Logged in.\r\n", 1},
        {"-ERR [AUTH] Authentication failed.\r\n", 0},
        {"-ERR invalid password\r\n", 0},
        {"-ERR [IN-USE] Unable to lock maildrop\r\n", -1},
        {"-ERR [IN-USE] Mailbox is locked by another POP3 session.\r\n", -1},  // no "unable to lock"
        {"-ERR unable to lock mailbox\r\n", -1},                              // no response code
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        FakeServer server;
        server.send("+OK ready\r\n").expect("USER bob").send("+OK\r\n").expect("PASS secret").send(c.reply);
        server.start();
        {
            POP3Class pop;
            open(pop, server);
            EXPECT_EQ(pop.user("bob"), 1);
            EXPECT_EQ(pop.pass("secret"), c.pass);
            EXPECT_EQ(pop.loggedin(), c.pass == 1 ? 1 : 0);
        }
        server.finish();
        EXPECT_EQ(server.errors(), Lines{});
    }
}

TEST(Pop3Login, PasswordNeverReachesTheLog) {
    FakeServer server;
    greet_and_login(server);
    server.expect("RETR 1").send("+OK\r\nSubject: x\r\n\r\nsecret\r\n.\r\n");
    server.start();
    std::string written;  // every field of every event, each in quotes
    {
        POP3Class pop;
        pop.setlogger([&written](std::span<const std::string_view> fields) {
            for (std::string_view f : fields) written.append("\"").append(f).append("\"");
            written += '\n';
            return true;
        });
        pop.enablelog();
        pop.setloglevel(3);
        login(pop, server);
        ASSERT_TRUE(pop.retr(1));
    }
    server.finish();
    EXPECT_NE(written.find("\"USER bob\""), std::string::npos) << written;
    EXPECT_NE(written.find("\"PASS\""), std::string::npos);
    EXPECT_NE(written.find("EXIT ::popread()"), std::string::npos);
    EXPECT_EQ(written.find("secret"), std::string::npos) << written;
}

// The client must reassemble replies wherever the packets part them, take
// the dot-stuffing out, leave the final "." out, and read neither more nor
// less than one reply (the STAT after the RETR checks the stream is in step).
TEST(Pop3Read, RepliesSplitAtEveryByte) {
    const std::string retr = "+OK 52 octets\r\nSubject: x\r\n\r\n..dot\r\nThanks.\r\n.\r\n";
    const std::string stat = "+OK 12 3456\r\n";
    const std::string expected = "+OK 52 octets\r\nSubject: x\r\n\r\n.dot\r\nThanks.\r\n";
    for (std::size_t at = 1; at < retr.size(); ++at) {
        SCOPED_TRACE("parted before byte " + std::to_string(at));
        FakeServer server;
        greet_and_login(server);
        server.expect("RETR 1").send_split(retr, at).expect("STAT").send_split(stat, at % stat.size());
        server.start();
        {
            POP3Class pop;
            login(pop, server);
            EXPECT_EQ(str(pop.retr(1)), expected);
            EXPECT_EQ(pop.stat(), 12);
        }
        server.finish();
        EXPECT_EQ(server.errors(), Lines{});
    }
}

// Lines longer than one read piece, with stuffing and a CR at a piece edge,
// arrive whole in the reply and in the file.
TEST(Pop3Read, LongLinesInMemoryAndInFile) {
    std::string body = ".." + std::string(20000, 'a') + ".\r\n" + std::string(8191, 'b') + "\r\n..\r\nend\r\n";
    std::string reply = "+OK\r\nSubject: long\r\n\r\n" + body + ".\r\n";
    std::string expected = "+OK\r\nSubject: long\r\n\r\n." + std::string(20000, 'a') + ".\r\n" +
                           std::string(8191, 'b') + "\r\n.\r\nend\r\n";
    auto file = TempFile::create();
    ASSERT_TRUE(file);
    FakeServer server;
    greet_and_login(server);
    server.expect("RETR 1").send(reply).expect("RETR 1").send(reply);
    server.start();
    {
        POP3Class pop;
        login(pop, server);
        EXPECT_EQ(str(pop.retr(1)), expected);
        EXPECT_EQ(pop.writebodytofile(file->fd(), 1), static_cast<long>(expected.size()));
    }
    server.finish();
    EXPECT_EQ(server.errors(), Lines{});
    EXPECT_EQ(contents(file->fd()), expected);
}

TEST(Pop3Read, RefusalsEndTheReadAtOnce) {
    const std::string message = "+OK 41 octets\r\nFrom: a@b\r\nSubject: hi\r\n\r\nbody\r\n.\r\n";
    FakeServer server;
    greet_and_login(server);
    server.expect("TOP 1 0").send("-ERR Noise after message number: \r\n")
        .expect("RETR 1").send(message)
        .expect("RETR 9").send("-ERR There's no message 9.\r\n")
        .expect("TOP 9 0").send("-ERR There's no message 9.\r\n")
        .expect("RETR 9").send("-ERR There's no message 9.\r\n")
        .expect("STAT").send("+OK 1 41\r\n");
    server.start();
    {
        POP3Class pop;
        login(pop, server, 3000);
        auto start = std::chrono::steady_clock::now();
        // A server without TOP still yields the header, from RETR.
        EXPECT_EQ(str(pop.top(1)), "+OK 41 octets\r\nFrom: a@b\r\nSubject: hi\r\n\r\n");
        EXPECT_EQ(str(pop.retr(9)), "-ERR There's no message 9.\r\n");
        EXPECT_EQ(str(pop.top(9)), "-ERR There's no message 9.\r\n");
        EXPECT_EQ(pop.stat(), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    server.finish();
    EXPECT_EQ(server.errors(), Lines{});
}

// A reply cut short, by a stall or a close, counts as no reply, in memory and on disk.
TEST(Pop3Read, StalledOrClosedServerGivesNoReply) {
    for (bool stall : {true, false}) {
        for (bool to_file : {false, true}) {
            SCOPED_TRACE(std::string(stall ? "stall" : "close") + (to_file ? ", to file" : ", in memory"));
            auto file = TempFile::create();
            ASSERT_TRUE(file);
            FakeServer server;
            greet_and_login(server);
            server.expect("RETR 1").send("+OK\r\nSubject: x\r\n\r\npart of the bo");
            if (stall) server.pause(700);
            else server.hangup();
            server.start();
            {
                POP3Class pop;
                login(pop, server, 150);
                auto start = std::chrono::steady_clock::now();
                if (to_file) {
                    EXPECT_EQ(pop.writebodytofile(file->fd(), 1), 0);
                    EXPECT_EQ(contents(file->fd()), "");
                } else {
                    EXPECT_FALSE(pop.retr(1));
                }
                EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
            }
            server.finish();
        }
    }
}

// Commands that must not go out: too long, smuggling a second command, not
// logged in, message 0, after QUIT.
TEST(Pop3Commands, RefusedCommandsSendNothing) {
    FakeServer server;
    server.send("+OK ready\r\n").expect("USER bob").send("+OK\r\n").expect("PASS secret").send("+OK Logged in.\r\n");
    server.start();
    {
        POP3Class pop;
        open(pop, server);
        EXPECT_EQ(pop.user(std::string(250, 'u')), 0);
        EXPECT_EQ(pop.user("bob\r\nDELE 1"), 0);
        EXPECT_FALSE(pop.top(1));
        EXPECT_FALSE(pop.retr(1));
        EXPECT_EQ(pop.dele(1), 0);
        EXPECT_EQ(pop.stat(), 0);
        ASSERT_EQ(pop.user("bob"), 1);
        ASSERT_EQ(pop.pass("secret"), 1);
        EXPECT_FALSE(pop.top(0));
        EXPECT_FALSE(pop.retr(0));
        EXPECT_EQ(pop.dele(0), 0);
        pop.quit();
        EXPECT_EQ(pop.loggedin(), 0);
        EXPECT_EQ(pop.stat(), 0);
        EXPECT_FALSE(pop.retr(1));
    }
    EXPECT_EQ(server.finish(), (Lines{"USER bob", "PASS secret", "QUIT"}));
    EXPECT_EQ(server.errors(), Lines{});
}

TEST(Pop3Commands, CountsAndSizes) {
    FakeServer server;
    greet_and_login(server);
    server.expect("STAT").send("+OK 12 3456\r\n")
        .expect("STAT").send("+OK    7 100\r\n")
        .expect("STAT").send("-ERR busy\r\n")
        .expect("LIST 3").send("+OK 3 1234\r\n")
        .expect("LIST 3").send("+OK 3 (1234 octets)\r\n")
        .expect("LIST 2").send("+OK 2 1536\r\n")
        .expect("LIST 4").send("-ERR no such message\r\n")
        .expect("LIST").send("+OK 2 messages\r\n1 10\r\n2 1536\r\n.\r\n")
        .expect("DELE 2").send("+OK Marked to be deleted.\r\n")
        .expect("DELE 5").send("-ERR There's no message 5.\r\n")
        .expect("NOOP").send("+OK\r\n");
    server.start();
    {
        POP3Class pop;
        login(pop, server);
        EXPECT_EQ(pop.stat(), 12);
        EXPECT_EQ(pop.stat(), 7);
        EXPECT_EQ(pop.stat(), 0);
        EXPECT_EQ(pop.msgsize(3), 1234);
        EXPECT_EQ(pop.msgsize(3), 1234);
        EXPECT_DOUBLE_EQ(pop.msgsizekb(2), 1.5);
        EXPECT_EQ(pop.msgsize(4), 0);
        // The whole listing is read, so the replies after it stay in step.
        EXPECT_EQ(str(pop.list(0)), "+OK 2 messages\r\n1 10\r\n2 1536\r\n");
        EXPECT_EQ(pop.dele(2), 1);
        EXPECT_EQ(pop.dele(5), 0);
        EXPECT_EQ(str(pop.command("NOOP")), "+OK\r\n");
    }
    server.finish();
    EXPECT_EQ(server.errors(), Lines{});
}

TEST(Pop3Commands, BodyAndStatusLine) {
    FakeServer server;
    greet_and_login(server);
    server.expect("RETR 1").send("+OK\r\nSubject: a\r\n\r\nbody\r\n.\r\n")
        .expect("RETR 2").send("+OK\r\nno blank line\r\n.\r\n");
    server.start();
    {
        POP3Class pop;
        login(pop, server);
        EXPECT_EQ(str(pop.retrbody(1)), "\r\n\r\nbody\r\n");
        EXPECT_EQ(str(pop.retrbody(2)), "+OK\r\nno blank line\r\n");
    }
    server.finish();
    EXPECT_EQ(server.errors(), Lines{});

    struct Case {
        std::optional<std::string_view> reply;
        std::optional<std::string_view> expected;
    } cases[] = {
        {"+OK 120 octets\r\nFrom: a", "From: a"},
        {"+ok\r\nFrom: a", "From: a"},
        {"-ERR no such message\r\nx", "-ERR no such message\r\nx"},
        {"+OK without line end", "+OK without line end"},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(skipstatusline(c.reply), c.expected) << str(c.reply);
}

namespace {

// After one stall the connection is given up: the next commands fail at once
// instead of each waiting out its own time-out on the same server.
TEST(Pop3Read, AStallEndsTheConnection) {
    FakeServer server;
    greet_and_login(server);
    server.expect("TOP 1 0").send("+OK\r\nFrom: a\r\n").pause(900);
    server.start();
    {
        POP3Class pop;
        login(pop, server, 200);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(pop.top(1));
        EXPECT_FALSE(pop.list(1));
        EXPECT_EQ(pop.stat(), 0);  // no count: the connection is gone
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    }
    server.finish();
}

// A reply line that never ends is given up after kMaxReplyLine bytes.
TEST(Pop3Read, EndlessReplyLineIsGivenUp) {
    FakeServer server;
    const std::string block(16 * 1024, 'A');
    for (int i = 0; i < 64; ++i) server.send(block);
    server.start();
    {
        POP3Class pop;
        pop.sethost("127.0.0.1");
        pop.setport(server.port());
        pop.setreadtimeout(2000);
        EXPECT_FALSE(pop.popconnect());
    }
    server.finish();
}

}  // namespace

// A reply past its cap ends the read at once, closes the connection without
// draining the rest, and says so: in memory, into a file, and for the
// listings, each against a server that would stream for ever.
TEST(Pop3Caps, EndlessRepliesStopAtTheirCap) {
    constexpr std::size_t kMessageCap = 200000;
    constexpr std::size_t kListingCap = 50000;
    struct Case {
        const char* name;
        const char* command;
        std::string chunk;
        std::function<bool(POP3Class&)> read;  // true when it returned no reply
    };
    std::optional<TempFile> file = TempFile::create();
    ASSERT_TRUE(file);
    const Case cases[] = {
        {"RETR in memory", "RETR 1", std::string(1000, 'a') + "\r\n", [](POP3Class& p) { return !p.retr(1); }},
        {"RETR to a file", "RETR 1", std::string(1000, 'a') + "\r\n",
         // What arrived up to the cap stays in the file.
         [&](POP3Class& p) {
             const bool none = p.writebodytofile(file->fd(), 1) == 0;
             const std::string kept = contents(file->fd());
             std::string stream = "+OK\r\n";
             while (stream.size() < kept.size()) stream += std::string(1000, 'a') + "\r\n";
             return none && !kept.empty() && kept.size() <= kMessageCap && stream.starts_with(kept);
         }},
        {"TOP", "TOP 1 0", "X-Header: " + std::string(100, 'h') + "\r\n", [](POP3Class& p) { return !p.top(1); }},
        {"UIDL", "UIDL", "1 abcdefghijklmnop\r\n", [](POP3Class& p) { return !p.uidl_all(); }},
        {"LIST", "LIST", "1 100\r\n", [](POP3Class& p) { return !p.list(0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        greet_and_login(server);
        server.expect(c.command).send("+OK\r\n").stream(c.chunk, 10000);
        server.start();
        {
            POP3Class pop;
            login(pop, server);
            pop.setreplycaps(kMessageCap, kListingCap);
            EXPECT_TRUE(c.read(pop));
            EXPECT_TRUE(pop.toolarge());
            // The connection is gone: nothing more is sent or read on it.
            EXPECT_EQ(pop.stat(), 0);
        }
        server.finish();
        EXPECT_EQ(server.errors(), Lines{});
        // The client closed long before the stream would have ended, having
        // taken little more than its cap (the rest sits in socket buffers).
        EXPECT_LT(server.streamed_for(), std::chrono::seconds(5));
        EXPECT_LT(server.streamed_bytes(), kMessageCap + (8u << 20));
    }
}

// A reply of exactly its cap is whole; one byte more is too large. The cap
// counts the data as returned, line ends included, stuffing removed.
TEST(Pop3Caps, TheCapIsExact) {
    const std::string data = "Subject: x\r\n\r\n..dot\r\nend\r\n";
    const std::size_t size = data.size() - 1;  // returned with its stuffed dot removed
    for (std::size_t cap : {size, size - 1}) {
        SCOPED_TRACE(cap);
        FakeServer server;
        greet_and_login(server);
        server.expect("RETR 1").send("+OK\r\n" + data + ".\r\n").expect("NOOP").send("+OK\r\n");
        server.start();
        POP3Class pop;
        login(pop, server);
        pop.setreplycaps(cap, cap);
        EXPECT_EQ(pop.retr(1).has_value(), cap == size);
        EXPECT_EQ(pop.toolarge(), cap != size);
        if (cap == size) {
            EXPECT_TRUE(pop.command("NOOP"));
        }
        pop.close();
        server.finish();
    }
}

// A server that trickles a line now and then, never stalling for the read
// time-out, is given up at the reply's overall time limit: a broken reply,
// not a too-large one.
TEST(Pop3Caps, TricklingReplyEndsAtTheTimeLimit) {
    FakeServer server;
    greet_and_login(server);
    server.expect("RETR 1").send("+OK\r\n").stream("line\r\n", 8000, 20);
    server.start();
    {
        POP3Class pop;
        login(pop, server);
        pop.setreplytimelimit(400);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(pop.retr(1));
        EXPECT_FALSE(pop.toolarge());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    }
    server.finish();
    EXPECT_LT(server.streamed_for(), std::chrono::seconds(4));
}
