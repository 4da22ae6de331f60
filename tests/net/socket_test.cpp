// The TCP connection: connecting, receiving, names and addresses.
#include <gtest/gtest.h>

#include <utility>

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/output.h"
#include "net/socket.h"
#include "common/trace.h"
#include "support/capture.h"
#include "support/text_util.h"
#include "support/fake_server.h"

using namespace veskal;
using veskal::test::FakeServer;

namespace {

// The bytes of one receive, taken from the socket's buffer.
std::string receive_one(Socket& socket) {
    // Reads from the wire only when nothing is left in the socket's buffer, so bytes kept from an
    // earlier receive come back first. Any result other than Recv::Data yields the marker
    // "(nothing)", which no expected reply in these tests equals.
    if (socket.pending().empty() && socket.receive() != Socket::Recv::Data) return "(nothing)";
    // Copies the pending bytes first and then consumes exactly that many, so the next call starts
    // on bytes not yet returned.
    std::string bytes(socket.pending());
    socket.consume(bytes.size());
    return bytes;
}

// Captures the trace lines a piece of code writes.
class Traced : public ::testing::Test {
protected:
    // Colour is off so that the captured trace is plain text the substring checks can match.
    // TearDown puts Auto back for the tests that follow.
    void SetUp() override { set_colour_mode(ColourMode::Off); }
    void TearDown() override { set_colour_mode(ColourMode::Auto); }
    // Each test takes the captured output after a step and searches it for whole trace lines,
    // including their trailing newline.
    std::string take() { return output_.take(); }
    veskal::test::OutputCapture output_;
};

using veskal::test::contains;
using veskal::test::free_port;

// A listener on a free loopback port that never accepts; address gets its port.
int idle_listener(int backlog, sockaddr_in& address) {
    // The zeroed address leaves port 0, so bind picks a free loopback port. The getsockname call
    // afterwards writes that port back into address for the caller.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    // On a failed bind or listen the listener is closed and -1 returned; callers assert on a
    // result of at least 0. Because nothing ever calls accept, connections can only wait in the
    // backlog queue.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), len) != 0 || ::listen(listener, backlog) != 0) {
        ::close(listener);
        return -1;
    }
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
    return listener;
}

}  // namespace

// Each host gets its own FakeServer, which sends its greeting unprompted. The Socket sits in an
// inner block, so the client side is gone before server.finish().
TEST_F(Traced, ConnectsByAddressOrByName) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        FakeServer server;
        server.send("hello\r\n");
        server.start();
        {
            Socket socket;
            socket.setdebug(true);
            socket.sethost(host);
            socket.setport(server.port());
            // The arguments are the time-out in seconds and ros_fix, which the ENTER trace line
            // below prints as "5 secs." and "False".
            ASSERT_TRUE(socket.connect(5, false));
            EXPECT_EQ(receive_one(socket), "hello\r\n");
            std::string trace = take();
            EXPECT_TRUE(contains(trace, " SOCK: ENTER Socket::connect(socket_timeout:5 secs. ros_fix:False)->"));
            EXPECT_TRUE(contains(trace, "Exit SUCCESS - Connected to host [" + std::string(host) + "]) @581\n"));
            // Only a name goes through the look-up.
            EXPECT_EQ(contains(trace, " inet_addr(localhost) failed trying gethostbyname(localhost) to resolve IP @494\n"),
                      std::string(host) == "localhost");
            // One object serves one connection, even after it is closed.
            socket.close();
            // The close above does not make the object usable again: the second connect fails and
            // traces only "already connected".
            EXPECT_FALSE(socket.connect(5, false));
            EXPECT_TRUE(contains(take(), " Socket::connect() : already connected\n"));
        }
        server.finish();
    }
}

// Every row connects with a time-out of 0 and must fail. The rows without a port or host, and the
// unknown name, each leave their own trace line. The refused rows give an empty expected trace and
// rely on the checks below it.
TEST_F(Traced, ConnectFailures) {
    struct Case {
        const char* name;
        std::string host;
        int port;
        bool ros_fix;
        const char* trace;
    } cases[] = {
        {"no port", "127.0.0.1", 0, false, " EXIT ::connect returning FALSE @590\n"},
        {"no host", "", 110, false, " EXIT ::connect returning FALSE @590\n"},
        {"unknown name", "no-such-host.invalid", 110, false,
         " gethostbyname(remotehost:no-such-host.invalid) failed at line 500\n"},
        {"refused", "127.0.0.1", free_port(), false, ""},
        {"refused, ros_fix", "127.0.0.1", free_port(), true, ""},
    };
    // free_port() gives a loopback port with no listener, so those connects are refused. That row
    // runs both with and without ros_fix.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Socket socket;
        socket.setdebug(true);
        socket.sethost(c.host);
        socket.setport(c.port);
        EXPECT_FALSE(socket.connect(0, c.ros_fix));
        std::string trace = take();
        EXPECT_TRUE(contains(trace, c.trace)) << trace;
        EXPECT_FALSE(contains(trace, "SUCCESS")) << trace;
        EXPECT_FALSE(socket.dataready());
        // With no connection, sendddata returns -1 instead of a byte count.
        EXPECT_EQ(socket.sendddata("NOOP\r\n"), -1);
    }
}

// A server whose accept queue is full never completes the handshake: the
// connect wait, 1 second for a time-out of 0, decides.
TEST(Socket, ConnectWaitIsBounded) {
    sockaddr_in address{};
    // Backlog 0 and no accept: once a few handshakes wait in the queue, the kernel stops
    // completing new ones.
    int listener = idle_listener(0, address);
    ASSERT_GE(listener, 0);
    socklen_t len = sizeof address;
    int port = ntohs(address.sin_port);
    // Fill the queue without waiting for the handshakes.
    std::vector<Fd> fillers;
    for (int i = 0; i < 3; ++i) {
        // SOCK_NONBLOCK makes each ::connect return at once instead of waiting on a handshake the
        // full queue may never finish.
        Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), len);
        fillers.push_back(std::move(filler));
    }
    ::usleep(100 * 1000);
    Socket socket;
    socket.sethost("127.0.0.1");
    socket.setport(port);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket.connect(0, false));
    auto took = std::chrono::steady_clock::now() - start;
    // The one-second wait for a time-out of 0 must be spent, so the lower bound is 900 ms. The 2.5
    // s upper bound leaves slack for scheduling but fails a wait that does not end.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    ::close(listener);
}

// A server that stops reading (here: never accepts, so only the kernel's
// buffers take the bytes) fails a send after the read time-out.
TEST(Socket, SendToAServerThatStopsReadingIsBounded) {
    sockaddr_in address{};
    // Backlog 1 lets the kernel finish this one handshake, so connect succeeds even though the
    // connection is never accepted.
    int listener = idle_listener(1, address);
    ASSERT_GE(listener, 0);
    Socket socket;
    socket.sethost("127.0.0.1");
    socket.setport(ntohs(address.sin_port));
    // The read time-out is in milliseconds; here it also bounds how long a stalled send may wait.
    socket.setreadtimeout(300);
    ASSERT_TRUE(socket.connect(5, false));
    auto start = std::chrono::steady_clock::now();
    // 64 << 20 is 67,108,864 bytes, far more than the send and receive buffers can hold with no
    // reader, so the send must stall and fail with -1. The 5 s bound catches a send that blocks
    // for good.
    EXPECT_EQ(socket.sendddata(std::string(std::size_t{64} << 20, 'x')), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    socket.close();
    ::close(listener);
}

TEST(Socket, ReceivesUntilThePeerCloses) {
    FakeServer server;
    // The server sends one line, waits for NEXT, sends a second line and then closes, so the reads
    // and writes below must follow that order.
    server.send("+OK one\r\n").expect("NEXT").send("+OK two\r\n").hangup();
    server.start();
    {
        Socket socket;
        socket.sethost("127.0.0.1");
        socket.setport(server.port());
        ASSERT_TRUE(socket.connect(5, false));
        // dataready holds on this live connection, unlike the failure cases, where it is false.
        EXPECT_TRUE(socket.dataready());
        // An empty send is refused with -1 rather than counted as 0 bytes.
        EXPECT_EQ(socket.sendddata(""), -1);
        EXPECT_EQ(receive_one(socket), "+OK one\r\n");
        // The length 6 limits the send to "NEXT\r\n", so the trailing "XX" never goes out. The
        // server's expect and its empty error list confirm this.
        EXPECT_EQ(socket.sendddata("NEXT\r\nXX", 6), 6);
        EXPECT_EQ(receive_one(socket), "+OK two\r\n");
        // After the server hangs up, the next receive reports Closed rather than Data.
        EXPECT_EQ(socket.receive(), Socket::Recv::Closed);
    }
    server.finish();
    EXPECT_EQ(server.errors(), std::vector<std::string>{});
}

TEST(Socket, LocalNameAndAddress) {
    Socket socket;
    auto name = socket.localhostname();
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->empty());
    auto ip = socket.localip();
    ASSERT_TRUE(ip);
    // resolvehost returns an optional address: the local name must give the address localip
    // reports, and a dotted address gives itself back. An empty name and a name under the reserved
    // .invalid domain give nothing.
    EXPECT_EQ(resolvehost(*name), ip);
    EXPECT_EQ(resolvehost("127.0.0.1"), "127.0.0.1");
    EXPECT_FALSE(resolvehost(""));
    EXPECT_FALSE(resolvehost("no-such-host.invalid"));
}
