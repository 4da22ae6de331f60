// The line reader over a socket, and command building.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mail/linereader.h"
#include "net/socket.h"
#include "support/fake_server.h"

using namespace veskal;
using veskal::test::FakeServer;

namespace {

TEST(LineReader, PiecesOfLongAndShortLines) {
    std::string stream = "short\r\n" + std::string(kMaxLinePiece - 1, 'x') + "\r\n" + "bare lf\n" +
                         std::string(kMaxLinePiece + 5, 'y') + "\r\ncut";
    FakeServer server;
    // Parted right behind the CR that ends the first full-size piece.
    server.send_split(stream, 7 + kMaxLinePiece).hangup();
    server.start();
    {
        Socket socket;
        socket.sethost("127.0.0.1");
        socket.setport(server.port());
        ASSERT_TRUE(socket.connect(5, false));
        LineReader reader(socket);
        std::vector<std::pair<LineReader::Status, std::string>> pieces;
        for (int i = 0; i < 10; ++i) {
            LineReader::Piece piece = reader.next();
            pieces.emplace_back(piece.status, piece.text);
            if (piece.status != LineReader::Status::Line && piece.status != LineReader::Status::Partial) break;
        }
        // Whether the x line comes whole or as a piece and an empty end depends on
        // how the two sends arrive; the lines it makes, and the CR never left at a
        // piece's end, do not.
        using S = LineReader::Status;
        std::vector<std::string> lines;
        std::string current;
        for (const auto& [status, text] : pieces) {
            EXPECT_LE(text.size(), kMaxLinePiece);
            EXPECT_TRUE(text.empty() || text.back() != '\r') << "a CR parted from its LF";
            current += text;
            if (status == S::Line) lines.push_back(std::exchange(current, {}));
        }
        std::vector<std::string> expected = {"short", std::string(kMaxLinePiece - 1, 'x'), "bare lf",
                                             std::string(kMaxLinePiece + 5, 'y')};
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(pieces.back().first, S::Closed);
    }
    server.finish();
}

TEST(LineReader, CommandLines) {
    auto user = makecommand("USER", "bob");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->wire, "USER bob\r\n");
    EXPECT_EQ(user->logged, "USER bob");
    auto pass = makecommand("PASS", "secret", true);
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->wire, "PASS secret\r\n");
    EXPECT_EQ(pass->logged, "PASS");
    EXPECT_EQ(makecommand("QUIT")->wire, "QUIT\r\n");
    const std::string_view bad_arguments[] = {"bob\r\nDELE 1", "bob\nDELE 1", "bob\rx", std::string_view("bob\0x", 5)};
    for (std::string_view bad : bad_arguments)
        EXPECT_FALSE(makecommand("USER", bad)) << bad;
    EXPECT_FALSE(makecommand("STAT\r\nDELE 1"));
}

}  // namespace
