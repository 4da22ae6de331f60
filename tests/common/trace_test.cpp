/*
 * Tests colour tracing by capturing what traceprintf and setconsolecolour write when colour is
 * forced on, forced off, or chosen automatically. A colour packs the background in the high nibble
 * and the foreground in the low one, so BLUE << 4 | YELLOW reads back as 0x9E. Coloured output is
 * made of ANSI SGR escapes, and plain output is the same text with those escapes removed.
 * Automatic mode is checked by pointing stdout at /dev/null and then at a pseudo-terminal.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <stdlib.h>
#include <unistd.h>
#include <string>

#include "common/output.h"
#include "common/trace.h"
#include "support/capture.h"

using namespace veskal;

namespace {

class Trace : public ::testing::Test {
protected:
    // The colour mode is global, so a forced mode is reset here to keep it from leaking into later
    // tests.
    void TearDown() override { set_colour_mode(ColourMode::Auto); }
    std::string take() { return output_.take(); }
    veskal::test::OutputCapture output_;
};

// Removes ESC [ digits-and-semicolons m sequences, turning a coloured expectation into the plain
// one.
std::string strip_escapes(const std::string& text) {
    return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

// Points file descriptor 1 at another file for the life of the object.
class RedirectStdout {
public:
    // Keeps a duplicate of the old stdout so the destructor can restore it. The caller still owns
    // fd and closes it.
    explicit RedirectStdout(int fd) : saved_(::dup(STDOUT_FILENO)) { ::dup2(fd, STDOUT_FILENO); }
    ~RedirectStdout() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

struct TraceCase {
    const char* name;
    int start;  // attribute set before the trace (coloured mode), -1 for none
    // For the prefix: 224 is background 0xE with foreground 0, shown as "30;103". The message that
    // follows is always grey (37) on the same background.
    int colour;
    const char* prefix;
    std::string coloured;  // expected with colours on; the plain text is this without escapes
};

}  // namespace

TEST_F(Trace, PrefixAndMessageInBothModes) {
    const TraceCase cases[] = {
        {"null prefix: only grey before the message", -1, 224, nullptr, "\x1b[37;40mn=42\n"},
        {"socket prefix black on yellow", -1, 224, " SOCK:", "\x1b[30;103m SOCK:\x1b[37;103mn=42\n"},
        {"debug prefix magenta", -1, 13, "DEBUG:", "\x1b[95;40mDEBUG:\x1b[37;40mn=42\n"},
        {"debug keeps the background", 0x1E, 13, "DEBUG:", "\x1b[95;44mDEBUG:\x1b[37;44mn=42\n"},
        {"dark colours", -1, DARKRED << 4 | DARKCYAN, "P", "\x1b[36;41mP\x1b[37;41mn=42\n"},
        {"bright colours", -1, WHITE << 4 | DARKGREY, "P", "\x1b[90;107mP\x1b[37;107mn=42\n"},
        {"empty prefix", -1, 13, "", "\x1b[95;40m\x1b[37;40mn=42\n"},
    };
    // Each case runs twice, coloured and then plain. In coloured mode, the escape written by
    // setting the starting colour is taken and discarded, so only the trace output is compared.
    // With start 0x1E, a trace colour whose background nibble is zero keeps the existing
    // background, giving 44 instead of 40.
    for (const auto& c : cases) {
        set_colour_mode(ColourMode::On);
        if (c.start >= 0) {
            setconsolecolour(c.start);
            take();
        }
        traceprintf(c.colour, c.prefix, "n=%d\n", 42);
        EXPECT_EQ(take(), c.coloured) << c.name;

        set_colour_mode(ColourMode::Off);
        if (c.start >= 0) setconsolecolour(c.start);
        traceprintf(c.colour, c.prefix, "n=%d\n", 42);
        EXPECT_EQ(take(), strip_escapes(c.coloured)) << c.name;
    }
}

// Prefix and message are written back to back; the CR LF is kept, and no newline is added after
// "done".
TEST_F(Trace, PlainOutputHasNoEscapes) {
    set_colour_mode(ColourMode::Off);
    traceprintf(224, " SOCK:", "%s %s\r\n", "250", "OK");
    traceprintf(13, "DEBUG:", "done");
    EXPECT_EQ(take(), " SOCK:250 OK\r\nDEBUG:done");
}

// With colour off, setting a colour writes nothing and the colour reads 0. Turning colour on
// reports GREY. After a trace, the grey-on-prefix-background colour 0xE7 stays current.
TEST_F(Trace, ColourState) {
    set_colour_mode(ColourMode::Off);
    setconsolecolour(0x1E);
    EXPECT_EQ(getconsolecolour(), 0);
    EXPECT_EQ(take(), "");

    set_colour_mode(ColourMode::On);
    EXPECT_EQ(getconsolecolour(), GREY);
    setconsolecolour(BLUE << 4 | YELLOW);
    EXPECT_EQ(getconsolecolour(), 0x9E);
    EXPECT_EQ(take(), "\x1b[93;104m");
    traceprintf(224, " SOCK:", "x");
    EXPECT_EQ(getconsolecolour(), 0xE7);
}

// Output still reaches the capture while fd 1 points at /dev/null, which is not a terminal, so
// Auto gives plain text. A pseudo-terminal's slave side does count as a terminal, and Auto is set
// after each redirect.
TEST_F(Trace, AutoModeAsksWhetherStdoutIsATerminal) {
    {
        int null_fd = ::open("/dev/null", O_WRONLY);
        ASSERT_GE(null_fd, 0);
        RedirectStdout redirect(null_fd);
        set_colour_mode(ColourMode::Auto);
        traceprintf(224, " SOCK:", "x");
        EXPECT_EQ(getconsolecolour(), 0);
        ::close(null_fd);
    }
    EXPECT_EQ(take(), " SOCK:x");

    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int terminal = ::open(::ptsname(master), O_WRONLY | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    {
        RedirectStdout redirect(terminal);
        set_colour_mode(ColourMode::Auto);
        traceprintf(224, " SOCK:", "x");
        EXPECT_EQ(getconsolecolour(), 0xE7);
    }
    ::close(terminal);
    ::close(master);
    EXPECT_EQ(take(), "\x1b[30;103m SOCK:\x1b[37;103mx");
}
