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
    EXPECT_EQ(form_boundary(body, "multipart/form-data", true), "--b9");
    EXPECT_EQ(form_boundary(body, "multipart/form-data", false), "");
    EXPECT_EQ(form_boundary("no line end", "", true), "");
}
