// A send whose session has ended, through the whole program: the password page
// keeps the posted form sealed, and a kept form that was forged, cut, made too
// large, kept for another login or left too long gets its page and sends nothing.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "app/sealed_form.h"
#include "cgi/form.h"
#include "support/cgi_process.h"
#include "support/login.h"
#include "support/text_util.h"

using namespace veskal;
using namespace veskal::test;

namespace {

const std::string kBoundary = "----ResendFormB0undary";
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;
const std::string kText = "Dear Bob,\r\nGr\xC3\xBC\xC3\x9F" "e & <b>more</b>\r\n";
const std::string kUnreadable =
    "The message kept in this page cannot be opened: it was changed, or it was kept for another login or computer. "
    "Nothing was sent";
const std::string kTooOld =
    "The message kept in this page is more than an hour old and can no longer be sent. Nothing was sent";

// The value of the hidden field `name` in a page; empty when absent.
std::string hidden_value(const std::string& page, const std::string& name) {
    const std::string start = "<input type=\"hidden\" name=\"" + name + "\" value=\"";
    auto at = page.find(start);
    if (at == std::string::npos) return {};
    at += start.size();
    return page.substr(at, page.find('"', at) - at);
}

class ResendTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing here may reach a mail server: the ports name no server.
        token = login_token(cgi, "ann");
        ASSERT_FALSE(token.empty());
        set_config(cgi, "SMTPServer", "127.0.0.1");
        set_config(cgi, "SMTPPort", "9");
        set_config(cgi, "POPPort", "9");
    }

    CgiResult post(const std::string& query, const std::string& body) const {
        return cgi.run(post_env(query, kMultipart, body.size()), body);
    }

    // The compose form posted with the session's token.
    CgiResult send() const {
        return post("admin&action=sendmail&sess=" + token,
                    multipart_body(kBoundary, {{"emfr", "ann@127.0.0.1"}, {"emto", "bob@example.org"},
                                               {"emsu", "Kept subject"}, {"text", kText}}));
    }

    CgiResult resend(const std::string& sealed, const std::string& userid = "ann",
                     const std::string& host = "127.0.0.1") const {
        return post("action=resend",
                    multipart_body(kBoundary, {{"hostname", host}, {"userid", userid}, {"password", "pw"},
                                               {"sealed", sealed}}));
    }

    std::string key_file() const { return cgi.dir() + "/VESKAL-session.key"; }

    CgiProcess cgi;
    std::string token;
};

TEST_F(ResendTest, SendAfterLogoutAsksForThePasswordWithTheFormSealed) {
    ASSERT_EQ(cgi.run(cgi_env("action=logout&sess=" + token)).exit_status, 0);
    CgiResult r = send();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(contains(r.out, "Your session has ended: enter your password to send your message")) << r.out;
    EXPECT_TRUE(contains(r.out, "<form action=\"/cgi-bin/veskal.cgi?action=resend\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "<input TYPE=\"password\" NAME=\"password\""));
    EXPECT_EQ(hidden_value(r.out, "hostname"), "127.0.0.1");
    EXPECT_EQ(hidden_value(r.out, "userid"), "ann");
    // The form is in the page only sealed, and opens for the same login with all it held.
    EXPECT_FALSE(contains(r.out, "Kept subject"));
    EXPECT_FALSE(contains(r.out, "Dear Bob"));
    EXPECT_FALSE(contains(r.out, "bob@example.org"));
    const std::string sealed = hidden_value(r.out, "sealed");
    OpenedForm opened = open_form(sealed, {"ann", "127.0.0.1", "127.0.0.1"}, std::time(nullptr), key_file());
    ASSERT_EQ(opened.fault, SealedFormFault::None);
    EXPECT_EQ(opened.form.content_type, kMultipart);
    EXPECT_TRUE(contains(opened.form.body, kText));

    // Without a body there is nothing to keep: the login page, as before.
    EXPECT_TRUE(contains(cgi.run(cgi_env("admin&action=sendmail&sess=" + token)).out, "POP Login Details</title>"));

    // A client that may not send is told so, not asked for its password.
    set_config(cgi, "SMTPFilter", "10.9.9.9");
    CgiResult refused = send();
    EXPECT_TRUE(contains(refused.out, "IP address \"127.0.0.1\" is not permitted to access this page")) << refused.out;
    EXPECT_FALSE(contains(refused.out, "NAME=\"password\""));
}

// A form whose sealed text could not be posted again within the body cap
// keeps its text and addresses, and the page says the files stay behind.
TEST_F(ResendTest, FormTooLargeToKeepWholeKeepsItsText) {
    ASSERT_EQ(cgi.run(cgi_env("action=logout&sess=" + token)).exit_status, 0);
    const std::string file(max_sealed_form_text() / 4 * 3, 'F');
    const std::string body = multipart_body(kBoundary, {{"emto", "bob@example.org"}, {"emsu", "Large"},
                                                        {"file", file}, {"text", kText}});
    CgiResult r = post("admin&action=sendmail&sess=" + token, body);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(contains(r.out, "The files sent with the message were too large to keep: it will be sent without them."))
        << r.out.substr(0, 2000);
    OpenedForm opened =
        open_form(hidden_value(r.out, "sealed"), {"ann", "127.0.0.1", "127.0.0.1"}, std::time(nullptr), key_file());
    ASSERT_EQ(opened.fault, SealedFormFault::None);
    EXPECT_LT(opened.form.body.size(), 4096u);
    const PostedForm kept(opened.form.body, opened.form.content_type, false);
    EXPECT_EQ(kept.field("emto"), "bob@example.org");
    EXPECT_EQ(kept.field("emsu"), "Large");
    EXPECT_EQ(kept.field("text"), kText);
    EXPECT_FALSE(kept.field("file"));
}

TEST_F(ResendTest, KeptFormsThatCannotBeSentGetTheirPage) {
    const KeptForm form{kMultipart, multipart_body(kBoundary, {{"emto", "bob@example.org"}, {"text", kText}})};
    const std::time_t later = std::time(nullptr) + 600;
    const std::string good = seal_form(form, {"ann", "127.0.0.1", "127.0.0.1"}, later, key_file());
    ASSERT_FALSE(good.empty());
    std::string flipped = good;
    flipped[good.size() / 2] = flipped[good.size() / 2] == 'A' ? 'B' : 'A';
    struct Case {
        const char* what;
        std::string sealed, userid, host;
        const std::string& page;
    };
    const Case cases[] = {
        {"forged", std::string(200, 'Q'), "ann", "127.0.0.1", kUnreadable},
        {"a character changed", flipped, "ann", "127.0.0.1", kUnreadable},
        {"cut", good.substr(0, good.size() - 12), "ann", "127.0.0.1", kUnreadable},
        {"not the alphabet", good + "%", "ann", "127.0.0.1", kUnreadable},
        {"missing", "", "ann", "127.0.0.1", kUnreadable},
        {"over the size cap", std::string(max_sealed_form_text() + 1, 'A'), "ann", "127.0.0.1", kUnreadable},
        {"posted for another user", good, "bob", "127.0.0.1", kUnreadable},
        {"posted for another host", good, "ann", "pop.example", kUnreadable},
        {"kept for another user", seal_form(form, {"bob", "127.0.0.1", "127.0.0.1"}, later, key_file()), "ann",
         "127.0.0.1", kUnreadable},
        {"kept for another address", seal_form(form, {"ann", "127.0.0.1", "10.0.0.9"}, later, key_file()), "ann",
         "127.0.0.1", kUnreadable},
        {"expired", seal_form(form, {"ann", "127.0.0.1", "127.0.0.1"}, std::time(nullptr) - 1, key_file()), "ann",
         "127.0.0.1", kTooOld},
    };
    for (const Case& c : cases) {
        CgiResult r = resend(c.sealed, c.userid, c.host);
        EXPECT_EQ(r.exit_status, 0) << c.what;
        EXPECT_FALSE(r.timed_out) << c.what;
        EXPECT_TRUE(contains(r.out, "<h4><b>" + c.page + "</b></h4>")) << c.what << "\n" << r.out.substr(0, 2000);
    }
}

}  // namespace
