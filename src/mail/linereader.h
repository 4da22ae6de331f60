// What the POP3 and SMTP clients share: reading the server's replies as a byte
// stream of lines, whatever the packet boundaries, and building command lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/socket.h"

namespace veskal {

// The longest piece of one line handed out at once. Longer lines (message
// bodies are not bound by the 998-octet rule in practice) come in pieces.
inline constexpr std::size_t kMaxLinePiece = 8192;
static_assert(kMaxLinePiece < Socket::kBufferSize);

// The most a one-line reply may run to before it is given up: status and
// reply lines are short, and a server streaming bytes without a line end
// must not hold the request for as long as it likes.
inline constexpr std::size_t kMaxReplyLine = 64 * 1024;

class LineReader {
public:
    enum class Status {
        Line,      // the end of a line; the piece is its last part, without CR LF
        Partial,   // part of a line whose end has not come yet
        Closed,    // the server closed the connection
        TimedOut,  // nothing arrived within the read time-out
        Failed,    // the connection failed
    };
    struct Piece {
        Status status;
        std::string_view text;  // valid until the next call
    };

    explicit LineReader(Socket& socket) : socket_(socket) {}

    // The next piece of the stream. A line ends at LF; a CR before it is
    // dropped. A line longer than kMaxLinePiece comes as Partial pieces and a
    // final Line piece.
    Piece next();

    // One whole line, without its CR LF, keeping at most cap bytes of it (the
    // rest is read and dropped). nullopt when the line did not arrive whole,
    // or ran past kMaxReplyLine bytes or past the socket's read time-out in all
    // (the connection is then closed).
    std::optional<std::string> readline(std::size_t cap);

private:
    Socket& socket_;
};

// A command ready to send, and the form of it that logs may show.
struct CommandLine {
    std::string wire;    // with its CR LF
    std::string logged;  // without CR LF; a secret argument is left out
};

// word, or word SP argument when the argument is not empty. nullopt when
// either holds CR, LF or NUL, which would smuggle in a second command.
std::optional<CommandLine> makecommand(std::string_view word, std::string_view argument = {},
                                       bool secret = false);

}  // namespace veskal
