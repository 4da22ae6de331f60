/*
 * Checks how a posted form is classified, where its multipart boundary comes from, and how
 * PostedForm finds a field by name. form_kind picks the kind from the content type, ignoring case.
 * The simple-server flag always yields Multipart. form_boundary prefers the type's boundary
 * parameter and falls back to the body's first line only for a simple server. A PostedForm is
 * built either from body, type and flag, or from a kind and boundary the caller already chose. Its
 * field lookup follows that kind's own rules.
 */
#include <gtest/gtest.h>

#include <string>

#include "cgi/form.h"

using namespace veskal;

TEST(FormKind, TypeDecidesAndSimpleServerIsAlwaysMultipart) {
    struct Case {
        const char* type;
        bool simple;
        FormKind kind;
    };
    // The simple flag overrides every type here, even an empty one, while the same type without
    // the flag keeps its own kind.
    const Case cases[] = {
        {"multipart/form-data; boundary=x", false, FormKind::Multipart},
        {"MULTIPART/FORM-DATA", false, FormKind::Multipart},
        {"application/x-www-form-urlencoded", false, FormKind::UrlEncoded},
        {"application/x-www-form-urlencoded", true, FormKind::Multipart},
        {"text/plain", false, FormKind::Other},
        {"", false, FormKind::Other},
        {"", true, FormKind::Multipart},
    };
    for (const Case& c : cases) EXPECT_EQ(form_kind(c.type, c.simple), c.kind) << c.type << " " << c.simple;
}

TEST(FormBoundary, FromTheTypeElseTheBodyOnlyForSimpleServer) {
    const std::string body = "--b9\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b9--\r\n";
    EXPECT_EQ(form_boundary(body, "multipart/form-data; boundary=zz", true), "zz");
    // The fallback is the whole first body line up to CR LF, so it keeps the leading dashes:
    // "--b9", not "b9".
    EXPECT_EQ(form_boundary(body, "multipart/form-data", true), "--b9");
    EXPECT_EQ(form_boundary(body, "multipart/form-data", false), "");
    // Without a CR LF there is no first line, so the result is empty even for a simple server.
    EXPECT_EQ(form_boundary("no line end", "", true), "");
}

TEST(PostedForm, FieldByNameWithEachKindsRules) {
    const std::string multipart =
        "--b9\r\nContent-Disposition: form-data; name=\"userid\"\r\n\r\na%40b+c\r\n"
        "--b9\r\nContent-Disposition: form-data; name=\"1\"\r\n\r\non\r\n--b9--\r\n";
    const std::string urlencoded = "user=x&userid=a%40b+c&10=on&1=u%3D1&bare";
    const PostedForm multi(multipart, "multipart/form-data; boundary=b9", false);
    const PostedForm url(urlencoded, "application/x-www-form-urlencoded", false);
    const PostedForm other(urlencoded, "text/plain", false);
    EXPECT_EQ(multi.boundary(), "b9");
    // A multipart form keeps no split entry table; only the url-encoded text is split, giving five
    // entries with the bare word "bare" among them.
    EXPECT_TRUE(multi.entries().empty());
    EXPECT_EQ(url.entries().size(), 5u);

    struct Case {
        const PostedForm& form;
        const char* name;
        NameMatch match;
        std::optional<std::string> expected;
    } cases[] = {
        {multi, "userid", NameMatch::Leading, "a%40b+c"},  // multipart values as sent
        {multi, "user", NameMatch::Leading, std::nullopt},
        {multi, "1", NameMatch::Whole, "on"},
        {url, "userid", NameMatch::Leading, "x"},           // "user" is a leading part of "userid"
        {url, "userid", NameMatch::Whole, "a@b c"},          // decoded
        {url, "12", NameMatch::Leading, "u=1"},              // key "1" leads "12"...
        {url, "12", NameMatch::Whole, std::nullopt},         // ...but box 1 is not box 12
        {url, "1", NameMatch::Whole, "u=1"},
        {url, "10", NameMatch::Whole, "on"},
        {url, "bare", NameMatch::Leading, std::nullopt},
        {other, "userid", NameMatch::Leading, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.form.field(c.name, c.match), c.expected) << c.name << " " << static_cast<int>(c.match);

    // The caller's kind and boundary, as the delete page decides them.
    const PostedForm chosen(FormKind::Multipart, multipart, "b9");
    EXPECT_EQ(chosen.field("1"), "on");
}

// An attached file, or a typed text, that holds a field's part header does
// not stand for that field: fields are read part by part. A body the part
// reader refuses (here one without its closing delimiter) is still searched.
TEST(PostedForm, TextInsideAnotherPartIsNoField) {
    // Text shaped like a complete part header for "emto", placed as data inside a file part and a
    // text part, so a plain text search would find it before the real field.
    const std::string fake = "\r\nContent-Disposition: form-data; name=\"emto\"\r\n\r\nthief@example.org";
    const std::string body = "--b9\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n" + fake +
                             "\r\n--b9\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\n" + fake +
                             "\r\n--b9\r\nContent-Disposition: form-data; name=\"emto\"\r\n\r\nbob@example.org\r\n--b9--\r\n";
    const PostedForm form(body, "multipart/form-data; boundary=b9", false);
    EXPECT_EQ(form.field("emto"), "bob@example.org");
    // The text part's value is the whole look-alike, header lines included, because only real
    // delimiters start a part.
    EXPECT_EQ(form.field("text"), fake);

    const std::string unterminated = "--b9\r\nContent-Disposition: form-data; name=\"emto\"\r\n\r\nbob@example.org\r\n--b9\r\n";
    EXPECT_EQ(PostedForm(unterminated, "multipart/form-data; boundary=b9", false).field("emto"), "bob@example.org");
}
