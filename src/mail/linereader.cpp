/*
 * Reads lines from a Socket's buffer and builds command lines to send on it. next hands out pieces
 * of at most kMaxLinePiece bytes, whole lines or partial ones, and receives only when the buffer
 * holds neither. readline joins those pieces under a cap, a size limit and a deadline.
 */
#include "mail/linereader.h"

#include <chrono>

namespace veskal {

LineReader::Piece LineReader::next() {
    for (;;) {
        std::string_view pending = socket_.pending();
        std::size_t lf = pending.find('\n');
        // An LF at index up to kMaxLinePiece means the line fits one piece. The LF and any CR
        // before it are dropped.
        if (lf != std::string_view::npos && lf <= kMaxLinePiece) {
            std::string_view line = pending.substr(0, lf);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            socket_.consume(lf + 1);
            return {Status::Line, line};
        }
        if (pending.size() >= kMaxLinePiece) {
            std::size_t take = kMaxLinePiece;
            // Never part a CR from the LF that may follow it.
            if (pending[take - 1] == '\r') --take;
            socket_.consume(take);
            return {Status::Partial, pending.substr(0, take)};
        }
        switch (socket_.receive()) {
            case Socket::Recv::Data: break;
            case Socket::Recv::Closed: return {Status::Closed, {}};
            case Socket::Recv::TimedOut: return {Status::TimedOut, {}};
            case Socket::Recv::Failed: return {Status::Failed, {}};
        }
    }
}

std::optional<std::string> LineReader::readline(std::size_t cap) {
    // One deadline covers the whole line. It is checked after each partial piece, so a line that
    // keeps arriving in pieces ends there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(socket_.readtimeout());
    std::string line;
    std::size_t total = 0;
    for (;;) {
        Piece piece = next();
        if (piece.status != Status::Line && piece.status != Status::Partial) return std::nullopt;
        // Bytes past cap are dropped but still read up to the line end, so the next call starts at
        // a new line.
        if (line.size() < cap) line.append(piece.text.substr(0, cap - line.size()));
        if (piece.status == Status::Line) return line;
        total += piece.text.size();
        if (total > kMaxReplyLine || std::chrono::steady_clock::now() > deadline) {
            socket_.close();
            return std::nullopt;
        }
    }
}

std::optional<CommandLine> makecommand(std::string_view word, std::string_view argument, bool secret) {
    // The explicit length 3 keeps the NUL in the set, since a view built from the literal alone
    // would stop before it. Refusing CR and LF keeps an argument from ending the line and starting
    // another command.
    constexpr std::string_view kForbidden{"\r\n\0", 3};
    if (word.find_first_of(kForbidden) != std::string_view::npos ||
        argument.find_first_of(kForbidden) != std::string_view::npos)
        return std::nullopt;
    CommandLine command;
    command.logged = word;
    command.wire = word;
    if (!argument.empty()) {
        command.wire.append(" ").append(argument);
        if (!secret) command.logged = command.wire;
    }
    command.wire.append("\r\n");
    return command;
}

}  // namespace veskal
