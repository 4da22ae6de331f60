// The POP3 reply reader: a whole session against a server whose side of the
// dialogue is the input, and the shared line reader on its own.
//
// Input: a mode byte (even: a POP3 session, odd: the line reader with the
// piece cap of the second byte; bit 7: over TLS, the input being what comes
// after the handshake; bit 6 with it: upgraded with STLS rather than
// implicit), then what the server sends.
#include <fcntl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/fd.h"

#include "net/socket.h"
#include "fuzz_support.h"
#include "loopback.h"
#include "mail/linereader.h"
#include "mail/pop3.h"

using namespace veskal;
using veskal::fuzz::check;

namespace {

void session(POP3Class& pop, const std::string& body_file) {
    if (!pop.popconnect()) return;
    pop.user("bob");
    pop.pass("secret");
    pop.stat();
    pop.list(0);
    pop.msgsize(1);
    pop.uidl_all();
    pop.uidl(1);
    pop.top(1);
    pop.retrbody(1);
    {
        Fd file(::open(body_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        long stored = pop.writebodytofile(file.get(), 2);
        check(stored == 0 || !pop.toolarge(), "a reply over its cap was stored");
    }
    pop.dele(1);
    std::string reply;
    pop.commandreply("NOOP", "", reply, 16);
    check(reply.size() <= 15, "commandreply kept more than size - 1 characters", reply);
    pop.quit();
}

void lines(Socket& socket, std::size_t cap, bool tls) {
    if (!socket.connect(2, false)) return;
    if (tls && !socket.starttls(fuzz::LoopbackTls::get().client)) return;
    LineReader reader(socket);
    for (int n = 0; n < 100000; ++n) {
        LineReader::Piece piece = reader.next();
        if (piece.status != LineReader::Status::Line && piece.status != LineReader::Status::Partial) break;
        check(piece.text.size() <= kMaxLinePiece, "a line piece over the cap");
        if (piece.status == LineReader::Status::Line) {
            check(piece.text.find('\n') == std::string_view::npos, "a line holds its LF");
        }
        if (n % 2 == 0) {
            auto line = reader.readline(cap);
            if (!line) break;
            check(line->size() <= cap, "readline kept more than its cap");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::Listener listener;
    static const fuzz::ScratchFile body_file;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    unsigned mode = fuzz::take_byte(in);
    std::size_t cap = fuzz::take_byte(in);

    const bool tls = (mode & 0x80) != 0;
    const bool stls = tls && (mode & 0x40) != 0 && mode % 2 == 0;
    std::optional<fuzz::TlsScript> upgrade;
    if (stls)
        upgrade = fuzz::LoopbackTls::get().script("+OK ready\r\n+OK\r\nUSER\r\nSTLS\r\n.\r\n", "STLS", "+OK go\r\n");
    else if (tls)
        upgrade = fuzz::LoopbackTls::get().script();
    fuzz::ScriptedPeer peer(listener, std::string(in), std::move(upgrade));
    if (mode % 2 == 0) {
        POP3Class pop;
        pop.sethost("127.0.0.1");
        pop.setport(listener.port());
        pop.setreadtimeout(fuzz::ScriptedPeer::kWaitMs);
        // Small caps, chosen by the input, so that inputs reach them.
        pop.setreplycaps(64 + cap * 64, 64 + cap * 16);
        if (tls) pop.setsecurity(stls ? Security::StartTls : Security::Tls, fuzz::LoopbackTls::get().client);
        session(pop, body_file.path());
    } else {
        Socket socket;
        socket.sethost("127.0.0.1");
        socket.setport(listener.port());
        socket.setreadtimeout(fuzz::ScriptedPeer::kWaitMs);
        lines(socket, cap, tls);
    }
    return 0;
}
