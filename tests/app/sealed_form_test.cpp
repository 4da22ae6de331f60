/*
 * Tests that seal_form turns a kept form post into base64url text tied to a user id, host, client
 * address, expiry time and key file. open_form gives back the same content type and body only when
 * all of these match. Every altered, cut or foreign text opens as Unreadable, and a late one as
 * Expired. Each test keeps its key file in its own scratch directory and uses a fixed clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/sealed_form.h"
#include "app/session.h"
#include "common/base64.h"
#include "support/scratch_dir.h"

using namespace veskal;

namespace {

class SealedFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        key = scratch_.path() + "/VESKAL-session.key";
    }
    veskal::test::ScratchDir scratch_{"veskal-sealed-form"};
    std::string key;
    // The binding every seal in these tests uses; its first two values are the user id and the
    // host.
    const FormBinding ann{"ann", "pop.example", "10.0.0.7"};
    // A body of every byte value, a line end of each kind, text beyond ASCII.
    const KeptForm form{"multipart/form-data; boundary=xyz", [] {
                            std::string body = "--xyz\r\nGrüße 日本語\n\r\n";
                            for (int c = 0; c < 256; ++c) body += static_cast<char>(c);
                            return body;
                        }()};
    // A fixed clock, so expiry is checked against known times instead of the wall clock.
    const std::time_t now = 1'800'000'000;
};

TEST_F(SealedFormTest, RoundTripKeepsTheBodyWholeAndNothingInTheClear) {
    // Expiry is at now + 60, so opening at now falls within its time.
    std::string text = seal_form(form, ann, now + 60, key);
    ASSERT_FALSE(text.empty());
    // The text uses only the base64url alphabet, and its decoded bytes still do not contain the
    // body's text.
    EXPECT_EQ(text.find_first_not_of(kBase64UrlAlphabet), std::string::npos);
    EXPECT_EQ(DecodeBase64Url(text).value_or("").find("Grüße"), std::string::npos);

    OpenedForm opened = open_form(text, ann, now, key);
    ASSERT_EQ(opened.fault, SealedFormFault::None);
    EXPECT_EQ(opened.form.content_type, form.content_type);
    EXPECT_EQ(opened.form.body, form.body);

    // An empty body and a content type with a line end in it come back as sealed, the
    // line end as a space.
    OpenedForm empty = open_form(seal_form({"a\r\nb", ""}, ann, now, key), ann, now, key);
    ASSERT_EQ(empty.fault, SealedFormFault::None);
    EXPECT_EQ(empty.form.content_type, "a  b");
    EXPECT_EQ(empty.form.body, "");
}

TEST_F(SealedFormTest, AlteredCutOrForeignTextDoesNotOpen) {
    const std::string text = seal_form(form, ann, now + 60, key);
    const std::string raw = DecodeBase64Url(text).value_or("");
    ASSERT_FALSE(raw.empty());
    struct Case {
        const char* what;
        std::string text;
    };
    std::vector<Case> cases = {
        {"empty", ""},
        {"not the alphabet", text.substr(0, 10) + "+/=" + text.substr(13)},
        {"cut by one character", text.substr(0, text.size() - 1)},
        {"cut to the nonce and tag", EncodeBase64Url(raw.substr(0, 28))},
        {"one byte more", EncodeBase64Url(raw + "x")},
        {"a session token", session_create("pop.example", "ann", "pw", "10.0.0.7", key)},
        {"over the size cap", std::string(max_sealed_form_text() + 1, 'A')},
    };
    // The step raw.size() / 9 + 1 flips bytes at nine or ten evenly spaced places from the start;
    // for 900 bytes the step is 101, giving offsets 0, 101, … 808.
    for (std::size_t i = 0; i < raw.size(); i += raw.size() / 9 + 1) {
        std::string altered = raw;
        // XOR with 0x20 changes exactly one bit, and wherever it lands the text must not open.
        altered[i] = static_cast<char>(altered[i] ^ 0x20);
        cases.push_back({"a flipped bit", EncodeBase64Url(altered)});
    }
    for (const Case& c : cases)
        EXPECT_EQ(open_form(c.text, ann, now, key).fault, SealedFormFault::Unreadable) << c.what;

    // Nor does a kept form open as a session token.
    EXPECT_FALSE(session_open(text, "10.0.0.7", key));
}

TEST_F(SealedFormTest, OpensOnlyForItsOwnLoginAddressAndKey) {
    const std::string text = seal_form(form, ann, now + 60, key);
    const FormBinding others[] = {
        {"bob", "pop.example", "10.0.0.7"},
        {"ann", "pop.other", "10.0.0.7"},
        {"ann", "pop.example", "10.0.0.8"},
        // The same bytes split differently between the values.
        {"annpop.example", "", "10.0.0.7"},
        {"ann", "pop.example10.0.0.7", ""},
    };
    // The last two bindings hold the same characters as ann's, only split differently, so the
    // values must be kept apart when bound, not simply run together.
    for (const FormBinding& other : others)
        EXPECT_EQ(open_form(text, other, now, key).fault, SealedFormFault::Unreadable) << other.userid << " " << other.host;
    // A session created under another key file path gives a second key, and text sealed under the
    // first must not open with it.
    ASSERT_FALSE(session_create("h", "u", "p", "a", scratch_.path() + "/other.key").empty());
    EXPECT_EQ(open_form(text, ann, now, scratch_.path() + "/other.key").fault, SealedFormFault::Unreadable);
}

TEST_F(SealedFormTest, ExpiresAfterItsTime) {
    const std::string text = seal_form(form, ann, now, key);
    // Sealed with expiry at now: opening a full lifetime earlier or exactly at now still works,
    // while one second later gives Expired and an empty body.
    EXPECT_EQ(open_form(text, ann, now - kSealedFormLifetime, key).fault, SealedFormFault::None);
    EXPECT_EQ(open_form(text, ann, now, key).fault, SealedFormFault::None);
    EXPECT_EQ(open_form(text, ann, now + 1, key).fault, SealedFormFault::Expired);
    EXPECT_EQ(open_form(text, ann, now + 1, key).form.body, "");
}

TEST_F(SealedFormTest, BodyTooLargeForThePageIsNotSealed) {
    // The sealed text must leave room in the page's own post under the body cap.
    const std::size_t fits = max_sealed_form_text() / 4 * 3 - 200;
    KeptForm large{"text/plain", std::string(fits, 'x')};
    std::string text = seal_form(large, ann, now, key);
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), max_sealed_form_text());
    large.body.append(400, 'x');
    EXPECT_TRUE(seal_form(large, ann, now, key).empty());
}

}  // namespace
