// The list editors: the page, saving what the browser posts, and the atomic replace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "app/context.h"
#include "app/listfile.h"
#include "app/workdir.h"
#include "cgi/request.h"
#include "pages/listedit.h"
#include "support/scratch_dir.h"
#include "support/policy_line.h"
#include "support/text_util.h"
#include "support/capture.h"
#include "support/scoped_env.h"
#include "support/stdin_redirect.h"

using namespace veskal;
using veskal::test::capture_output;
using veskal::test::ScopedEnv;
using veskal::test::StdinFrom;
using veskal::test::Captured;

namespace {

namespace fs = std::filesystem;

using veskal::test::contains;

// The one boundary used by both the multipart content type and every body built by text_field; if
// the two disagreed the parser would find no part at all.
const std::string kBoundary = "----L9";
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;
const std::string kUrlEncoded = "application/x-www-form-urlencoded";

// Builds a multipart body with a single part named "text" whose value is copied verbatim, followed
// by the closing boundary with its trailing "--"; for value "new" the part reads
// "------L9\r\n...\r\n\r\nnew\r\n------L9--\r\n".
std::string text_field(std::string_view value) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\n" + std::string(value) +
           "\r\n--" + kBoundary + "--\r\n";
}

// Each test gets a fresh scratch directory as the program directory, with the three list settings
// pointing at files inside it, so no test sees another's files.
class ListEditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        ctx_.paths.ProgramDir = dir_.string() + "/";
        ctx_.paths.ProgramFile = "v.cgi";
        ctx_.env.ScriptURL = "http://h/v.cgi";
        ctx_.env.method = "GET";
        // The session value holds '+', '/' and '=' so the pages and redirects show whether it is
        // passed through unchanged; the Location headers below expect exactly "sess=T0k+n/=".
        ctx_.env.query = "action=eif&sess=T0k+n/=";
        ctx_.sess = "T0k+n/=";
        ctx_.settings.IPBlockFile = path("ip.txt");
        ctx_.settings.AddressBlockFile = path("addr.txt");
        ctx_.settings.SpamBlockFile = path("spam.txt");
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // capture_output collects everything the editor writes and whether it ended the request, so a
    // test can check a page or a redirect without a server.
    Captured run(Action action) {
        return capture_output([&] { list_editor_action(ctx_, action, {}); });
    }

    // A POST of body with the given type; the length is the body's unless given.
    Captured post(Action action, const std::string& type, const std::string& body,
                  std::optional<std::string> length = std::nullopt) {
        // The mixed-case method still leads to a save in the tests below, so the editor does not
        // insist on upper case; later GET runs must reset it, because ctx_ outlives the call.
        ctx_.env.method = "Post";
        // The variables exist only for this scope, so read_cgi_env must run here; the declared
        // length defaults to the body's size but a test can pass its own.
        ScopedEnv env({{"CONTENT_TYPE", type}, {"CONTENT_LENGTH", length ? length : std::to_string(body.size())}});
        ctx_.env.cgi = read_cgi_env();
        // The body is standard input only while `in` lives, so run must happen before return.
        StdinFrom in(body);
        return run(action);
    }

    // Declared before dir_ and ctx_, so the directory exists by the time SetUp reads its path.
    veskal::test::ScratchDir scratch_{"veskal-lists"};
    fs::path dir_;
    RequestContext ctx_;
};

// The file already holds "&amp;", tags and a closing textarea tag; the page escapes each once more
// ("&amp;" becomes "&amp;amp;"), so the text area cannot be closed early and the text posts back
// as it was.
TEST_F(ListEditorTest, WholePageWithTheFileEscaped) {
    write_file(path("ip.txt"), "10.0.0.1\n&amp; a<b>\n</textarea>\n\"q\"\n", true);
    // The quote in sess shows up as &quot; and the '&' as &amp; in the form's action URL.
    ctx_.env.query = "action=eif&sess=a\"b";
    Captured page = run(Action::EditIPBlock);
    EXPECT_TRUE(page.ended);
    const std::string file = path("ip.txt");
    EXPECT_EQ(page.text,
              "Content-type: text/html; charset=utf-8\n" + kCsp + "Cache-Control: max-age=60, must-revalidate, no-store\n\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
              "<link TYPE=\"text/css\" HREF=\"/css/VESKAL.css\" REL=\"stylesheet\" TITLE=\"standard\">\n"
              "<link rel=\"shortcut icon\" href=\"/favicon.ico\">\n"
              "<title>VESKAL v0.32 - " + file + " - Edit IP Blockfile</title>\n"
              "<meta name=\"GENERATOR\" content=\"VESKAL v0.32\">\n"
              "</head>\n<main>\n<h1 class=\"vh\">Edit IP Blockfile</h1>\n<span class=css>\n"
              "<fieldset width=\"100%\"><legend><b>Edit IP Blockfile (" + file + ")</b></legend>\n"
              "<form action=\"http://h/v.cgi?action=eif&amp;sess=a&quot;b\" name=\"form\" method=\"post\" "
              "enctype=\"multipart/form-data\" accept-charset=\"UTF-8\">\n<div align=\"center\"><center>\n"
              "<table class=htmledit border=\"1\" cellspacing=\"0\" width=\"100%\" bordercolor=\"#808080\">\n"
              "<tr>\n<td class=cellback width=\"100%\" valign=\"middle\" align=\"center\">\n"
              "<p class=\"format\">One entry per line: an address (192.168.1.7), a pattern (192.168.*.*), a network "
              "(10.0.0.0/8) or NAME=value for a request variable (HTTP_USER_AGENT=badbot)</p>\n"
              "<TEXTAREA wrap=OFF name=\"text\" aria-label=\"Edit IP Blockfile\" rows=\"20\" cols=\"98\">"
              "10.0.0.1\n&amp;amp; a&lt;b&gt;\n&lt;/textarea&gt;\n&quot;q&quot;\n"
              "</TEXTAREA>\n</td>\n</tr>\n<tr>\n"
              "<td class=cellback width=\"100%\" valign=\"middle\" align=\"center\">"
              "<a href=\"javascript:history.back()\">Go Back</a>&nbsp;&nbsp;&nbsp;"
              "<input TYPE=\"submit\" VALUE=\" Save \"/></td>\n</tr>\n</table><p>\n"
              "<div class=menu><small>VESKAL v0.32&nbsp;&nbsp;&nbsp;<a href=\"https://veskal.example.org/\">"
              "VESKAL Website</a></small></div></center></div>\n</form>\n</fieldset></span>\n</main></body>\n</html>\n");
}

// Page widths 620, 780 and 800 give 60, 76 and 78 columns for the three editors, and each legend
// names the full path of its own file.
TEST_F(ListEditorTest, EachEditorItsFileTitleAndWidth) {
    struct Case {
        Action action;
        const char* file;
        const char* title;
        int page_width;
        const char* cols;
    } cases[] = {
        {Action::EditAddressBlock, "addr.txt", "Edit Spam Addresses", 620, "cols=\"60\""},
        {Action::EditSpamBlock, "spam.txt", "Edit Spamfilter", 780, "cols=\"76\""},
        {Action::EditIPBlock, "ip.txt", "Edit IP Blockfile", 800, "cols=\"78\""},
    };
    for (const auto& c : cases) {
        ctx_.settings.PageWidth = c.page_width;
        std::string text = run(c.action).text;
        EXPECT_TRUE(contains(text, std::string("<legend><b>") + c.title + " (" + path(c.file) + ")</b></legend>"))
            << c.title;
        EXPECT_TRUE(contains(text, c.cols)) << c.title;
        // No such file yet: an empty text area.
        EXPECT_TRUE(contains(text, std::string(c.cols) + "></TEXTAREA>\n")) << c.title;
    }
}

TEST_F(ListEditorTest, MultipartTextIsSavedExactlyAndRedirectsToSetup) {
    // '+', '%', "%41", "&amp;", a tag and CRLF line ends travel raw in a multipart part, so the
    // file must match byte for byte: this path applies neither URL decoding nor entity decoding.
    const std::string list = "a+b\r\n100%\r\n<x>\r\n%41&amp;\r\n";
    Captured r = post(Action::EditSpamBlock, kMultipart, text_field(list));
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.text, "Status: 302 Found\nContent-type: text/html; charset=utf-8\n" + kCsp + "Location: http://h/v.cgi?action=setup&sess=T0k+n/=\n\n");
    EXPECT_EQ(read_file(path("spam.txt")), list);

    // The page shows it so that the browser posts back the same text.
    ctx_.env.method = "GET";
    // Escaping '&' and '<' on display is what makes a resubmit of this page write back the same
    // bytes.
    EXPECT_TRUE(contains(run(Action::EditSpamBlock).text,
                         ">a+b\r\n100%\r\n&lt;x&gt;\r\n%41&amp;amp;\r\n</TEXTAREA>"));

    // An empty text area empties the file.
    post(Action::EditSpamBlock, kMultipart, text_field(""));
    // An empty field still writes: the file exists with size zero rather than keeping its old
    // text.
    EXPECT_TRUE(fs::exists(path("spam.txt")));
    EXPECT_EQ(fs::file_size(path("spam.txt")), 0u);
}

// "%26" decodes to the '&' in "x&y z" and '+' to a space; decoding before splitting on '&' would
// have cut the value there. The 600-character run checks that a long value is saved whole.
TEST_F(ListEditorTest, UrlEncodedTextIsDecodedAfterTheSplit) {
    std::string long_list(600, 'k');
    Captured r = post(Action::EditAddressBlock, kUrlEncoded,
                      "text=a%2Bb%0D%0A100%25%0D%0Ax%26y+z%0D%0A" + long_list + "&other=1");
    EXPECT_EQ(r.text, "Status: 302 Found\nContent-type: text/html; charset=utf-8\n" + kCsp + "Location: http://h/v.cgi?action=setup&sess=T0k+n/=\n\n");
    EXPECT_EQ(read_file(path("addr.txt")), "a+b\r\n100%\r\nx&y z\r\n" + long_list);

    // Without a text field nothing is written, and the browser still goes back.
    Captured none = post(Action::EditAddressBlock, kUrlEncoded, "other=1&more=2");
    EXPECT_TRUE(contains(none.text, "Location: http://h/v.cgi?action=setup&sess=T0k+n/=\n"));
    EXPECT_EQ(read_file(path("addr.txt")), "a+b\r\n100%\r\nx&y z\r\n" + long_list);
}

TEST_F(ListEditorTest, MessagesInTheirOrderLeaveTheFile) {
    write_file(path("ip.txt"), "kept\n", true);
    const std::string body = text_field("new");
    const std::string no_text =
        "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--" + kBoundary + "--\r\n";
    // Gives the body's length plus extra, for a declared length longer than the body actually
    // sent.
    auto size = [](const std::string& b, std::size_t extra = 0) { return std::to_string(b.size() + extra); };
    // The cases follow the checks in their order: a length of "-5" with no type at all still gets
    // the length message, so the length is checked before the type, then the allocation, the read,
    // the boundary, the field and the format.
    struct Case {
        std::optional<std::string> type;  // nullopt: no such variable
        std::optional<std::string> length;
        std::string body;
        std::string message;
    } cases[] = {
        {kMultipart, std::nullopt, body, "Error: POST contained no CONTENT_LENGTH value"},
        {kMultipart, "0", body, "Error: POST contained no CONTENT_LENGTH value"},
        {std::nullopt, "-5", body, "Submitted content length was zero"},
        {std::nullopt, size(body), body, "Error: POST contained no CONTENT_TYPE value"},
        {kMultipart, "99999999999", body, "Error: Couldn't allocate 99999999999 bytes for CGI POST buffer"},
        {kMultipart, "40", "", "Error: Couldn't read 40 bytes of CGI input from STDIN (no data?)\t"},
        // A short body is refused too: saving it would cut the list.
        {kMultipart, size(body, 10), body,
         "Error: Couldn't read " + size(body, 10) + " bytes of CGI input from STDIN (no data?)\t"},
        {"multipart/form-data", size(body), body, "Empty MIME boundary in POST"},
        {kMultipart, size(no_text), no_text, "Error submitting updated keyword data"},
        {"text/plain", "8", "text=new", "Data was POSTed in non-standard format"},
    };
    // A nullopt entry leaves that variable unset, which is how the missing-type and missing-length
    // cases are made.
    for (const auto& c : cases) {
        ctx_.env.method = "POST";
        ScopedEnv env({{"CONTENT_TYPE", c.type}, {"CONTENT_LENGTH", c.length}});
        ctx_.env.cgi = read_cgi_env();
        StdinFrom in(c.body);
        Captured r = run(Action::EditIPBlock);
        EXPECT_TRUE(r.ended);
        EXPECT_TRUE(contains(r.text, "<h4><b>" + c.message + "</b></h4>")) << c.message << "\n" << r.text;
        // Every refusal leaves the old text, so no case wrote anything.
        EXPECT_EQ(read_file(path("ip.txt")), "kept\n") << c.message;
    }
}

// The values are a missing subdirectory, an absolute path outside, a parent-relative path and the
// program's own file name; each is refused for both showing and saving, and no page shows the
// outside file's contents.
TEST_F(ListEditorTest, SettingOutsideTheProgramDirectoryIsNotEdited) {
    for (std::string value : {path("no-such-dir/spam.txt"), std::string("/etc/passwd"), std::string("../spam.txt"),
                              std::string("v.cgi")}) {
        ctx_.settings.SpamBlockFile = value;
        for (bool save : {false, true}) {
            Captured r = save ? post(Action::EditSpamBlock, kMultipart, text_field("x")) : run(Action::EditSpamBlock);
            ctx_.env.method = "GET";
            EXPECT_TRUE(contains(r.text, "<h4><b>SPAM Blockfile: \"")) << value << "\n" << r.text;
            EXPECT_FALSE(contains(r.text, "root:")) << value;
        }
    }
    // The refused save created neither the program-named file nor the missing directory.
    EXPECT_FALSE(fs::exists(path("v.cgi")));
    EXPECT_FALSE(fs::exists(path("no-such-dir")));

    // A plain name is a file in the program's directory.
    ctx_.settings.SpamBlockFile = "spam-words.txt";
    post(Action::EditSpamBlock, kMultipart, text_field("x"));
    EXPECT_EQ(read_file(path("spam-words.txt")), "x");
}

// A list file that is a FIFO, a device or a directory is neither shown nor
// saved, and the request does not wait on it.
TEST_F(ListEditorTest, FileThatIsNotRegularIsNeitherReadNorWritten) {
    // A FIFO with no writer would block a plain open for reading; r.ended shows the request
    // finished without waiting on it.
    ASSERT_EQ(::mkfifo(path("ip.txt").c_str(), 0600), 0);
    // A link to /dev/zero would give endless bytes if it were followed and read.
    fs::create_symlink("/dev/zero", path("addr.txt"));
    fs::create_directory(path("spam.txt"));
    for (Action action : {Action::EditIPBlock, Action::EditAddressBlock, Action::EditSpamBlock}) {
        for (bool save : {false, true}) {
            Captured r = save ? post(action, kMultipart, text_field("x")) : run(action);
            ctx_.env.method = "GET";
            EXPECT_TRUE(r.ended);
            EXPECT_TRUE(contains(r.text, "is not a regular file: it is neither shown nor saved")) << r.text;
            EXPECT_FALSE(contains(r.text, "<TEXTAREA"));
        }
    }
    // Each path is still the same kind afterwards, so no save replaced it with a regular file.
    EXPECT_TRUE(fs::is_fifo(path("ip.txt")));
    EXPECT_TRUE(fs::is_symlink(path("addr.txt")));
    EXPECT_TRUE(fs::is_directory(path("spam.txt")));
}

// The file starts at 0755 and ends at exactly 0600; the 07777 mask also checks the setuid, setgid
// and sticky bits. replace_file_atomically on its own keeps an existing mode (see the last test),
// yet this save does not.
TEST_F(ListEditorTest, SavedListIsPrivateWhateverItsModeWas) {
    write_file(path("ip.txt"), "old\n", true);
    ::chmod(path("ip.txt").c_str(), 0755);
    post(Action::EditIPBlock, kMultipart, text_field("#!/bin/sh\nid\n"));
    EXPECT_EQ(read_file(path("ip.txt")), "#!/bin/sh\nid\n");
    struct stat st;
    ASSERT_EQ(::stat(path("ip.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ListEditorTest, OverLargeListIsNotShown) {
    // One byte over kListFileLimit is enough to get the message instead of a text area.
    write_file(path("ip.txt"), std::string(kListFileLimit + 1, 'x'), true);
    Captured r = run(Action::EditIPBlock);
    EXPECT_TRUE(contains(r.text, "bytes: edit it on the server"));
    EXPECT_FALSE(contains(r.text, "<TEXTAREA"));
}

TEST_F(ListEditorTest, NoFileToSave) {
    // An empty path has nothing to save: straight back to the setup page.
    ctx_.settings.SpamBlockFile.clear();
    Captured empty = post(Action::EditSpamBlock, kMultipart, text_field("x"));
    EXPECT_TRUE(contains(empty.text, "Location: http://h/v.cgi?action=setup&sess=T0k+n/=\n"));
}

// With SimpleServer, "text/plain" is accepted (the same type is refused above) because the
// boundary is taken from the body itself.
TEST_F(ListEditorTest, SimpleServerTakesTheBoundaryFromTheBody) {
    ctx_.env.SimpleServer = true;
    post(Action::EditIPBlock, "text/plain", text_field("10.1.1.1\r\n"));
    EXPECT_EQ(read_file(path("ip.txt")), "10.1.1.1\r\n");
}

TEST_F(ListEditorTest, AtomicReplaceKeepsModeAndLeavesNoTemporaryFile) {
    const std::string file = path("list.txt");
    // A new file is created with mode 0600; by default a later replace keeps whatever mode the
    // file had (0644 here), and FileMode::Private sets 0600 again.
    ASSERT_TRUE(replace_file_atomically(file, "first\n"));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // a new file is private

    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(replace_file_atomically(file, "second\n"));
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read_file(file), "second\n");
    ASSERT_TRUE(replace_file_atomically(file, "third\n", FileMode::Private));
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Only the list and its writers' lock file remain: no temporary file.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        auto name = e.path().filename();
        entries += (name == "list.txt" || name == "list.txt.lock") ? 0 : 1;
    }
    EXPECT_EQ(entries, 0);

    // A directory, a symlink (even one pointing to a regular file), an empty path and a path whose
    // parent is missing are all refused with false.
    fs::create_directory(path("a-dir"));
    EXPECT_FALSE(replace_file_atomically(path("a-dir"), "x"));
    fs::create_symlink(file, path("a-link"));
    EXPECT_FALSE(replace_file_atomically(path("a-link"), "x"));
    EXPECT_FALSE(replace_file_atomically("", "x"));
    EXPECT_FALSE(replace_file_atomically(path("missing/list.txt"), "x"));
}

}  // namespace
