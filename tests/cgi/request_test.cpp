/*
 * Tests the CGI request layer. cgi_split cuts form text into a FormTable. cgi_parse_query fills a
 * shared table that cgi_get and cgi_has read, while form_get reads a table passed in. read_cgi_env
 * takes a snapshot of the CGI variables. post_read reads the body from standard input and either
 * writes an error page or stays silent. The file also covers the two boundary sources and
 * multipart_get. PipedStdin stands in for standard input, ScopedEnv sets variables for one scope,
 * and capture_output records what was written and whether the page was ended.
 */
#include "cgi/request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/output.h"
#include "support/capture.h"
#include "support/scoped_env.h"

using namespace veskal;
using namespace std::string_literals;

namespace {

using veskal::test::capture_output;
using veskal::test::ScopedEnv;
using veskal::test::Captured;

// Standard input fed from a pipe. The pieces are written by a thread with a
// pause between them, so a reader sees them arrive separately; the pipe is
// closed after the last one.
class PipedStdin {
public:
    // Saves the real standard input with dup, installs the pipe's read end as descriptor 0, then
    // closes the original read descriptor because the dup2 copy keeps the pipe open. The thread
    // alone owns the write end.
    explicit PipedStdin(std::vector<std::string> pieces) {
        int fds[2];
        if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
        saved_ = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        writer_ = std::thread([fd = fds[1], pieces = std::move(pieces)] {
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                // The pause makes each piece arrive as a separate read, so a reader that stops
                // after one read would come up short.
                if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
                const std::string& p = pieces[i];
                std::size_t done = 0;
                // Loops over partial writes; a failed or zero write abandons the rest of that
                // piece.
                while (done < p.size()) {
                    ssize_t n = write(fd, p.data() + done, p.size() - done);
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
            }
            // Closing the only write end gives the reader end of file after the last piece.
            close(fd);
        });
    }
    explicit PipedStdin(std::string body) : PipedStdin(std::vector<std::string>{std::move(body)}) {}
    // Joins the writer before putting the saved descriptor back on standard input and closing the
    // copy.
    ~PipedStdin() {
        if (writer_.joinable()) writer_.join();
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    // Whatever the code under test left unread.
    std::string rest() {
        // Joining first means every piece is written and the write end is closed, so the read loop
        // ends at end of file instead of waiting.
        if (writer_.joinable()) writer_.join();
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
        return s;
    }

private:
    int saved_ = -1;
    std::thread writer_;
};

// Uses the default capacity unless a test passes a smaller one.
FormTable split(std::string_view text, std::size_t n = kFormTableCapacity) { return cgi_split(text, n); }

}  // namespace

// ---- Splitting -------------------------------------------------------------

TEST(CgiSplit, Segments) {
    // A 300-byte segment shows the difference between the two cases: one followed by '&' is cut to
    // 256, while the last one is kept whole.
    const std::string s300(300, 's');
    struct Case {
        const char* what;
        std::string text;
        FormTable expected;
    } cases[] = {
        {"empty text", "", {}},
        {"bare word", "admin", {"admin"}},
        {"empty middle segment", "a=1&&b=2", {"a=1", "", "b=2"}},
        {"trailing '&' adds nothing", "a=1&", {"a=1"}},
        {"lone '&'", "&", {""}},
        {"further '=' stay in the entry", "sess=ab+c/d==", {"sess=ab+c/d=="}},
        {"segment before '&' cut to 256", s300 + "&x", {std::string(256, 's'), "x"}},
        {"last segment whole", "x&" + s300, {"x", s300}},
        {"NUL bytes are data", "a=\0b&c"s, {"a=\0b"s, "c"}},
    };
    for (const Case& c : cases) EXPECT_EQ(split(c.text), c.expected) << c.what;
}

TEST(CgiSplit, CapacityDropsTheRest) {
    // With capacity 2, "c" has no slot and is dropped; capacity 0 keeps nothing.
    EXPECT_EQ(split("a&b&c", 2), (FormTable{"a", "b"}));
    EXPECT_EQ(split("a&b", 0), FormTable{});

    // Builds count parameters, e.g. 3 gives "p1=v&p2=v&p3=v".
    auto params = [](int count) {
        std::string q;
        for (int i = 1; i <= count; ++i) q += (i > 1 ? "&p" : "p") + std::to_string(i) + "=v";
        return q;
    };
    // With the default capacity the table holds 255 entries, so p256 to p300 are lost.
    FormTable t = split(params(300));
    ASSERT_EQ(t.size(), 255u);
    EXPECT_EQ(t.back(), "p255=v");
    // Exactly one segment too many: the last one has no slot left.
    t = split(params(256));
    ASSERT_EQ(t.size(), 255u);
    EXPECT_EQ(t.back(), "p255=v");
    // A very large count still stops at 255 entries.
    EXPECT_EQ(split(params(100000)).size(), 255u);
}

TEST(CgiSplit, HugeLastParameterStaysWhole) {
    // A last segment of more than a megabyte is not cut like the segments before it.
    std::string big = "sess=" + std::string(1 << 20, 'A');
    FormTable t = split("action=read&" + big);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1], big);
}

// ---- Lookups ---------------------------------------------------------------

TEST(QueryLookup, ValueRule) {
    struct Case {
        const char* query;
        const char* name;
        std::optional<std::string> expected;
    } cases[] = {
        {"action=inbox&start=5&top=0&sess=abc", "startpos", "5"},  // key is a leading part of the name
        {"action=inbox&start=5&top=0&sess=abc", "sess", "abc"},
        {"startpos=5", "start", std::nullopt},                      // but not the other way round
        {"ACTION=Read&msg=3", "action", "Read"},                    // key ignores case, value keeps it
        {"sess=ab+c/d==", "sess", "ab+c/d=="},                      // no decoding
        {"a=1&&b=2", "b", "2"},
        {"=x&action=read", "action", "read"},                       // "=x" has no key
        {"=x", "", std::nullopt},
        {"admin&action=update&sess=x", "admin", std::nullopt},      // bare word has no value
        {"admin&action=update&sess=x", "action", "update"},
        {"msg=&msg=4", "msg", ""},                                  // first match wins, even empty
        {"a=1", "b", std::nullopt},
        {"", "a", std::nullopt},
    };
    // Every case is checked twice, against the shared table through cgi_get and against a freshly
    // split table through form_get, so both lookups keep the same rule.
    for (const Case& c : cases) {
        cgi_parse_query(c.query);
        auto got = cgi_get(c.name);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.expected)
            << "cgi_get(" << c.name << ") of " << c.query;
        const FormTable body = cgi_split(c.query);
        auto form = form_get(c.name, body);
        EXPECT_EQ(form ? std::optional<std::string>(*form) : std::nullopt, c.expected)
            << "form_get(" << c.name << ") of " << c.query;
    }
    // Empties the shared table so later tests do not see these entries.
    cgi_parse_query("");
}

// A bare word must equal the whole name, ignoring case. A key=value entry counts when its key is a
// leading part of the name, so "admin=1" is present for "administrator".
TEST(QueryLookup, PresenceRule) {
    struct Case {
        const char* query;
        const char* name;
        bool expected;
    } cases[] = {
        {"action=inbox&start=5&top=0&sess=abc", "admin", false},
        {"admin&action=update&sess=x", "admin", true},
        {"ADMIN", "admin", true},
        {"administrator", "admin", false},  // a bare word must equal the whole name
        {"admin", "administrator", false},
        {"admin=1", "administrator", true},  // a key matches as a leading part
        {"=admin", "admin", false},
        {"a=1&&b=2", "", true},              // the empty entry equals the empty name
        {"", "admin", false},
    };
    for (const Case& c : cases) {
        cgi_parse_query(c.query);
        EXPECT_EQ(cgi_has(c.name), c.expected) << "cgi_has(" << c.name << ") of " << c.query;
    }
    cgi_parse_query("");
}

TEST(QueryLookup, EachSplitReplacesTheTable) {
    // The return value is the entry count: "a=1&b" gives two. The empty query then gives zero and
    // clears both lookups.
    EXPECT_EQ(cgi_parse_query("a=1&b"), 2u);
    EXPECT_EQ(cgi_get("a"), "1");
    EXPECT_TRUE(cgi_has("b"));
    EXPECT_EQ(cgi_parse_query(""), 0u);
    EXPECT_FALSE(cgi_get("a"));
    EXPECT_FALSE(cgi_has("b"));
}

TEST(FormGet, TableEdges) {
    EXPECT_FALSE(form_get("a", FormTable{}));
    // Unlike cgi_has, form_get finds nothing for the empty name in a table of empty entries,
    // because none of them has a key.
    EXPECT_FALSE(form_get("", FormTable{"", ""}));
    // The empty first entry is skipped, and of the duplicate keys the first wins.
    EXPECT_EQ(form_get("to", FormTable{"", "to=ann", "to=bob"}), "ann");
}

TEST(ReadCgiEnv, ReadsTheEnvironmentOnce) {
    ScopedEnv vars({{"HTTP_HOST", "mail.example"}, {"REMOTE_HOST", ""}, {"REMOTE_ADDR", std::nullopt},
                    {"CONTENT_TYPE", "text/plain"}, {"CONTENT_LENGTH", std::nullopt}});
    // The snapshot is taken here; the setenv after it must not show in it.
    const CgiVariables cgi = read_cgi_env();
    ::setenv("HTTP_HOST", "later.example", 1);
    EXPECT_EQ(cgi.get("HTTP_HOST"), "mail.example");  // a copy: later changes do not reach it
    EXPECT_EQ(cgi.get("REMOTE_HOST"), "");             // set but empty is not absent
    EXPECT_FALSE(cgi.get("REMOTE_ADDR"));
    EXPECT_EQ(cgi.get_or_empty("REMOTE_ADDR"), "");
    EXPECT_EQ(cgi.content_type, "text/plain");
    EXPECT_EQ(cgi.content_length, "");
    // An empty name is never found.
    EXPECT_FALSE(cgi.get(""));
}

// ---- Reading the body ----------------------------------------------------------

TEST(PostRead, ReadsTheAnnouncedBytes) {
    // The body holds a NUL byte and stdin carries extra text after it, so the read must stop at
    // exactly CONTENT_LENGTH bytes and keep binary data.
    const std::string body = "--b\r\nx\0y\r\n--b--"s;
    {
        ScopedEnv len("CONTENT_LENGTH", std::to_string(body.size()));
        ScopedEnv type("CONTENT_TYPE", "multipart/form-data; boundary=b");
        PipedStdin in(body + "TRAILING");
        EXPECT_EQ(post_read(read_cgi_env(), "Post", "s.css", false, true), body);
        EXPECT_EQ(in.rest(), "TRAILING");
    }
    {
        // A pipe delivers the body in pieces; all of them are read.
        ScopedEnv len("CONTENT_LENGTH", "9");
        // An empty but present CONTENT_TYPE is accepted, unlike an absent one.
        ScopedEnv type("CONTENT_TYPE", "");
        PipedStdin in(std::vector<std::string>{"abc", "def", "ghi"});
        // "Post", "POST" and "post" are all read, so the method comparison ignores case.
        EXPECT_EQ(post_read(read_cgi_env(), "POST", "s.css", false, true), "abcdefghi");
    }
}

TEST(PostRead, NotPostReadsNothing) {
    ScopedEnv len("CONTENT_LENGTH", "4");
    ScopedEnv type("CONTENT_TYPE", "text/plain");
    PipedStdin in("body");
    // Any method other than POST returns nothing, writes nothing and leaves stdin unread.
    Captured w = capture_output([] { EXPECT_FALSE(post_read(read_cgi_env(), "GET", "s.css", false, true)); });
    EXPECT_FALSE(w.ended);
    EXPECT_EQ(w.text, "");
    EXPECT_EQ(in.rest(), "body");
}

// Each case runs twice. With the last argument true, the error is written as a finished page. With
// it false, post_read returns nothing and writes nothing.
TEST(PostRead, FailuresReportOrReturnNothing) {
    // An absent, zero, negative or non-numeric length all give this same message.
    const char* no_length = "Error: POST contained no CONTENT_LENGTH value";
    struct Case {
        std::optional<std::string> length;
        std::optional<std::string> type;
        std::string body;
        std::string message;
    } cases[] = {
        {std::nullopt, "text/plain", "abc", no_length},
        {"0", "text/plain", "abc", no_length},
        {"-5", "text/plain", "abc", no_length},
        {"abc", "text/plain", "abc", no_length},
        {"3", std::nullopt, "abc", "Error: POST contained no CONTENT_TYPE value"},
        // Refused before any allocation or read.
        {std::to_string(kMaxPostBody + 1), "text/plain", "abc",
         "Error: Couldn't allocate " + std::to_string(kMaxPostBody + 1) + " bytes for POST buffer"},
        {"99999999999999999999999", "text/plain", "abc",
         "Error: Couldn't allocate 9223372036854775807 bytes for POST buffer"},
        // The client announced more than it sent.
        {"10", "text/plain", "abc", "Error: Couldn't read 10 bytes of CGI input from stdin"},
        {"10", "text/plain", "", "Error: Couldn't read 10 bytes of CGI input from stdin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + " / length " + c.length.value_or("(none)"));
        // ScopedEnv with nullopt leaves the variable unset, which is how the absent cases are
        // built.
        ScopedEnv len("CONTENT_LENGTH", c.length);
        ScopedEnv type("CONTENT_TYPE", c.type);
        {
            PipedStdin in(c.body);
            // The report is a full page: the message in a heading and the given style sheet, but
            // no inbox link.
            Captured w = capture_output([] { post_read(read_cgi_env(), "post", "skin.css", false, true); });
            EXPECT_TRUE(w.ended);
            EXPECT_NE(w.text.find("<h4><b>" + c.message + "</b></h4>"), std::string::npos) << w.text;
            EXPECT_NE(w.text.find("skin.css"), std::string::npos);
            EXPECT_EQ(w.text.find("action=inbox"), std::string::npos);  // no navigation links
        }
        {
            PipedStdin in(c.body);
            Captured w = capture_output([] { EXPECT_FALSE(post_read(read_cgi_env(), "post", "skin.css", false, false)); });
            EXPECT_FALSE(w.ended);
            EXPECT_EQ(w.text, "");
        }
    }
}

// ---- Boundaries ------------------------------------------------------------

TEST(PostBoundary, FromContentType) {
    // post_boundary takes everything after the first '=' in the type, whatever parameter it
    // belongs to. It keeps quotes and cuts the result to 256 bytes.
    struct Case {
        std::optional<std::string> type;
        std::string expected;
    } cases[] = {
        {std::nullopt, ""},
        {"multipart/form-data", ""},
        {"multipart/form-data; boundary=----X", "----X"},
        {"text/plain; charset=x; boundary=y", "x; boundary=y"},  // the first '=' of any parameter
        {"multipart/form-data; boundary=\"q\"", "\"q\""},        // quotes stay
        {"multipart/form-data; boundary=" + std::string(300, 'b'), std::string(256, 'b')},
    };
    for (const Case& c : cases) {
        ScopedEnv type("CONTENT_TYPE", c.type);
        // An absent CONTENT_TYPE reaches post_boundary as an empty string.
        EXPECT_EQ(post_boundary(read_cgi_env().content_type.value_or("")), c.expected) << c.type.value_or("(none)");
    }
}

TEST(PostBoundary, FromBodyFirstLine) {
    // The first body line up to CR LF becomes the boundary. It is cut to 256 bytes and may hold
    // NUL. With no CR LF, or an empty body, the given fallback is returned.
    EXPECT_EQ(post_boundary_from_body("--XyZ\r\nContent-Disposition...", "old"), "--XyZ");
    EXPECT_EQ(post_boundary_from_body("", "old"), "old");
    EXPECT_EQ(post_boundary_from_body("--XyZ\nno CR LF", "old"), "old");
    EXPECT_EQ(post_boundary_from_body("--a\0b\r\n"s, ""), "--a\0b"s);
    EXPECT_EQ(post_boundary_from_body(std::string(300, '-') + "\r\n", ""), std::string(256, '-'));
}

// ---- Multipart fields ------------------------------------------------------------

namespace {

// Builds one part: the delimiter line, the header, a blank line, the value, and the CR LF that
// comes before the next delimiter.
std::string part(std::string_view boundary, std::string_view disposition, std::string_view value) {
    return "--" + std::string(boundary) + "\r\n" + std::string(disposition) + "\r\n\r\n" + std::string(value) +
           "\r\n";
}

// Five parts followed by the closing delimiter. The fields differ in quoting, header case, empty
// values, binary data and extra header lines.
const std::string kForm =
    part("XyZ", "Content-Disposition: form-data; name=\"to\"", "ann@x") +
    part("XyZ", "Content-Disposition: form-data; name=\"cc\"", "") +
    part("XyZ", "content-disposition: FORM-DATA; NAME=subj", "Hi there") +
    part("XyZ", "Content-Disposition: form-data; name=\"data\"", "A\0B\r\nC"s) +
    part("XyZ", "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain",
         "line") +
    "--XyZ--\r\n";

}  // namespace

TEST(MultipartGet, Fields) {
    struct Case {
        const char* name;
        std::optional<std::string> expected;
    } cases[] = {
        {"to", "ann@x"},
        {"TO", "ann@x"},                 // names compare without case
        {"cc", ""},                      // present but empty
        {"subj", "Hi there"},            // unquoted name, header in other case
        {"data", "A\0B\r\nC"s},          // binary value, CR LF inside it kept
        {"bcc", std::nullopt},           // absent
        // Further header lines belong to the value.
        {"file", "; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nline"},
    };
    for (const Case& c : cases) EXPECT_EQ(multipart_get(kForm, "XyZ", c.name), c.expected) << c.name;
    // The delimiter is found without regard to case.
    EXPECT_EQ(multipart_get(kForm, "xyz", "to"), "ann@x");
}

TEST(MultipartGet, BoundaryTakenFromBody) {
    // Such a boundary already begins with "--": the fallback delimiter finds it.
    std::string boundary = post_boundary_from_body(kForm, "");
    ASSERT_EQ(boundary, "--XyZ");
    EXPECT_EQ(multipart_get(kForm, boundary, "to"), "ann@x");
    EXPECT_EQ(multipart_get(kForm, boundary, "cc"), "");
}

TEST(MultipartGet, LineEndsAfterTheHeader) {
    // After the header, a lone LF pair also ends it, and at most one CR LF CR LF is skipped. With
    // no line end, the value starts right after the header.
    const std::string head = "Content-Disposition: form-data; name=\"a\"";
    struct Case {
        const char* what;
        std::string after_header;
        std::string expected;
    } cases[] = {
        {"LF only", "\n\nX", "X"},
        {"at most CR LF CR LF skipped", "\r\n\r\n\r\nX", "\r\nX"},
        {"no line end", "X", "X"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(multipart_get("--b\r\n" + head + c.after_header + "\r\n--b--", "b", "a"), c.expected) << c.what;
}

TEST(MultipartGet, MalformedBodies) {
    const std::string head = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";
    // A truncated part has no closing delimiter.
    EXPECT_FALSE(multipart_get(head + "value without end", "b", "a"));
    EXPECT_FALSE(multipart_get(head, "b", "a"));
    EXPECT_FALSE(multipart_get("", "b", "a"));
    // No boundary at all: the delimiter is "\r\n--".
    EXPECT_EQ(multipart_get(head + "v\r\n--", "", "a"), "v");
    // A boundary too long for the delimiter is left out of it.
    const std::string long_b(252, 'q');
    // Because the 252-byte boundary is left out, the delimiter is "\r\n--", which "\r\n--other"
    // matches, ending the value at "v".
    EXPECT_EQ(multipart_get(head + "v\r\n--other", long_b, "a"), "v");
}

TEST(MultipartGet, NameMustFitTheHeaderBuffer) {
    // "Content-Disposition: form-data; name=\"" + name + "\"" plus its terminator: 256 bytes.
    for (std::size_t len : {216u, 217u}) {
        std::string name(len, 'n');
        std::string body = part("b", "Content-Disposition: form-data; name=\"" + name + "\"", "v") + "--b--";
        EXPECT_EQ(multipart_get(body, "b", name).has_value(), len == 216) << len;
    }
}
