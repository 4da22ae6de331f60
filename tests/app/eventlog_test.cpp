#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/eventlog.h"
#include "common/date.h"
#include "support/scratch_dir.h"

using namespace veskal;
namespace fs = std::filesystem;

namespace {

// The quoted stamp that opens every line: "Y/m/d@H:i:s".
bool is_stamp(std::string_view s) {
    constexpr std::string_view shape = "\"dddd/dd/dd@dd:dd:dd\"";
    if (s.size() != shape.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
    }
    return true;
}

// The lines of the log, each with its CR LF.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        auto end = text.find("\r\n", pos);
        end = end == std::string::npos ? text.size() : end + 2;
        lines.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        log_ = dir_ + "/VESKAL.csv";
        file_ = {EventLogTarget::File, log_, nullptr};
    }
    std::string read_log_file() const { return veskal::test::get(log_); }
    void fill(std::uintmax_t size) const { veskal::test::put(log_, std::string(size, 'x')); }

    veskal::test::ScratchDir scratch_{"veskal-log"};
    std::string dir_, log_;
    EventLog file_;
};

TEST_F(EventLogTest, LineFormatWithQuotesAndEmptyFields) {
    std::string before = date_string("Y/m/d@H:i:s", date_now());
    ASSERT_TRUE(log_event(file_, {"10.0.0.1", "a\"b", "", "BlockFilter-Edit-Denied"}));
    std::string after = date_string("Y/m/d@H:i:s", date_now());

    std::string text = read_log_file();
    ASSERT_TRUE(is_stamp(text.substr(0, 21))) << text;
    EXPECT_EQ(text.substr(21), ",\"10.0.0.1\",\"a\"\"b\",\"\",\"BlockFilter-Edit-Denied\"\r\n");
    // The stamp is the time of the event.
    EXPECT_LE(before, text.substr(1, 19));
    EXPECT_GE(after, text.substr(1, 19));
}

TEST_F(EventLogTest, AppendsOneLinePerEvent) {
    ASSERT_TRUE(log_event(file_, {"one"}));
    ASSERT_TRUE(log_event(file_, {}));
    RequestContext ctx;
    ctx.paths.LogFile = log_;
    read_log(ctx);
    std::string text = read_log_file();
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    for (const auto& l : lines) EXPECT_TRUE(is_stamp(l.substr(0, 21))) << l;
    EXPECT_EQ(lines[0].substr(21), ",\"one\"\r\n");
    EXPECT_EQ(lines[1].size(), 23u);  // the stamp alone
    EXPECT_EQ(lines[2].substr(21), ",\"Action: READ. Call display_message()\"\r\n");
}

TEST_F(EventLogTest, ControlCharactersBecomeSpaces) {
    // A user agent is outside text: it must not be able to start a line of its own.
    ASSERT_TRUE(log_event(file_, {"Agent\r\n\"2024/01/01@00:00:00\",\"forged\"\t\x01\x1f\x7f\xc3\xa9"}));
    std::string text = read_log_file();
    EXPECT_EQ(text.substr(21), ",\"Agent  \"\"2024/01/01@00:00:00\"\",\"\"forged\"\"    \xc3\xa9\"\r\n");
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

TEST_F(EventLogTest, FieldsAreNeverSpreadsheetFormulas) {
    // A user id or user agent is the client's text; a spreadsheet opening the log
    // must see it as text, and a quote must not end the field.
    struct Case {
        const char* field;
        const char* written;
    } cases[] = {
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"+1", "\"'+1\""},
        {"-2+3", "\"'-2+3\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"a\",\"=1", "\"a\"\",\"\"=1\""},  // not at the start: a quoted field is text
        {"bob", "\"bob\""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(log_);
        ASSERT_TRUE(log_event(file_, {c.field}));
        EXPECT_EQ(read_log_file().substr(21), std::string(",") + c.written + "\r\n") << c.field;
    }
}

TEST_F(EventLogTest, StartsOverAboveTheSizeLimit) {
    fill(kEventLogLimit + 1);
    ASSERT_TRUE(log_event(file_, {"fresh"}));
    EXPECT_EQ(read_log_file().substr(21), ",\"fresh\"\r\n");

    fill(kEventLogLimit);
    ASSERT_TRUE(log_event(file_, {"kept"}));
    std::string text = read_log_file();
    EXPECT_EQ(text.size(), kEventLogLimit + 30);
    EXPECT_EQ(text.substr(0, 4), "xxxx");
}

TEST_F(EventLogTest, FailsWithoutAWritableFile) {
    EXPECT_FALSE(log_event(EventLog{}, {"x"}));
    EXPECT_FALSE(log_event(EventLog{EventLogTarget::File, dir_ + "/missing/VESKAL.csv", nullptr}, {"x"}));
    EXPECT_FALSE(log_event(EventLog{EventLogTarget::File, dir_, nullptr}, {"x"}));  // a directory
}

TEST_F(EventLogTest, SyslogTakesTheLinesAndNoFileIsWritten) {
    std::vector<std::string> sent;
    EventLog log{EventLogTarget::Syslog, log_, [&](std::string_view line) { sent.emplace_back(line); }};

    // The file's line without its line end; a field is never a format.
    ASSERT_TRUE(log_event(log, {"10.0.0.1", "%s%n%x", "Agent\r\n\"x\"", "=1"}));
    // A long field: the line is cut at the limit, never inside a UTF-8 sequence.
    std::string long_field = std::string(kSyslogLineLimit - 24, 'a') + "\xc3\xa9" + std::string(100, 'b');
    ASSERT_TRUE(log_event(log, {long_field}));
    ASSERT_TRUE(log_event(log, {"short"}));

    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(is_stamp(sent[0].substr(0, 21))) << sent[0];
    EXPECT_EQ(sent[0].substr(21), ",\"10.0.0.1\",\"%s%n%x\",\"Agent  \"\"x\"\"\",\"'=1\"");
    // The stamp, ',"' and the a's fill the limit but one byte: the two-byte letter is left out whole.
    EXPECT_EQ(sent[1].size(), kSyslogLineLimit - 1);
    EXPECT_EQ(sent[1].substr(21), ",\"" + std::string(kSyslogLineLimit - 24, 'a'));
    EXPECT_EQ(sent[2].substr(21), ",\"short\"");
    EXPECT_FALSE(fs::exists(log_));

    // A request whose settings name syslog goes the same way, and writes no file either.
    RequestContext ctx;
    ctx.paths.LogFile = log_;
    ctx.settings.LogTarget = EventLogTarget::Syslog;
    EventLog from_settings = event_log(ctx);
    EXPECT_EQ(from_settings.target, EventLogTarget::Syslog);
    read_log(ctx);
    EXPECT_FALSE(fs::exists(log_));
    ctx.settings.LogTarget = EventLogTarget::File;
    read_log(ctx);
    EXPECT_TRUE(fs::exists(log_));
}

TEST_F(EventLogTest, NewFileIsNotReadableByOthers) {
    ASSERT_TRUE(log_event(file_, {"x"}));
    struct stat st {};
    ASSERT_EQ(::stat(log_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07, 0u);
}

TEST_F(EventLogTest, ConcurrentWritersNeverSplitALine) {
    // Lines longer than a stdio buffer, from several processes at once.
    constexpr int kWriters = 4, kLines = 25;  // under the size limit in all
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string field(9000, static_cast<char>('a' + w));
            for (int i = 0; i < kLines; ++i) log_event(file_, {field});
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    std::istringstream text(read_log_file());
    int count = 0;
    for (std::string l; std::getline(text, l); ++count) {
        ASSERT_EQ(l.size(), 21u + 2 + 9000 + 2) << "line " << count;
        EXPECT_TRUE(is_stamp(l.substr(0, 21)));
        ASSERT_TRUE(l[23] >= 'a' && l[23] <= 'd');
        std::string field(9000, l[23]);
        EXPECT_EQ(l.substr(21), ",\"" + field + "\"\r") << "line " << count;
    }
    EXPECT_EQ(count, kWriters * kLines);
}

}  // namespace
