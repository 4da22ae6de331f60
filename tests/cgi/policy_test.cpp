#include "cgi/policy.h"

#include <gtest/gtest.h>

#include <string>

#include "cgi/scripts.h"

namespace veskal {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The hash is the one browsers compute over the script's text (SHA-256, Base64).
TEST(PagePolicy, ScriptHashIsSha256InBase64) {
    EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(script_hash("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
}

TEST(PagePolicy, DirectivesAndSources) {
    const std::string policy = content_security_policy("/css/VESKAL.css", false);
    EXPECT_TRUE(policy.starts_with("default-src 'none'; script-src 'self' 'sha256-")) << policy;
    for (std::string_view script : kPageScripts) EXPECT_TRUE(contains(policy, script_hash(script))) << script;
    for (const char* part : {"; style-src 'self' 'unsafe-inline'; img-src 'self' data:; form-action 'self'; "
                             "frame-ancestors 'none'; base-uri 'none'"})
        EXPECT_TRUE(policy.ends_with(part)) << policy;
    // Scripts run only from the program: never inline at large.
    const std::string scripts = policy.substr(0, policy.find("; style-src"));
    EXPECT_FALSE(contains(scripts, "unsafe")) << scripts;

    EXPECT_TRUE(contains(content_security_policy("", true), "; img-src 'self' data: https: http:;"));

    // A style sheet on another server: its origin for styles and the script file beside it.
    const std::string foreign = content_security_policy("https://static.example.org:8443/v/VESKAL.css", false);
    EXPECT_TRUE(contains(foreign, "script-src 'self' https://static.example.org:8443 'sha256-")) << foreign;
    EXPECT_TRUE(contains(foreign, "style-src 'self' https://static.example.org:8443 'unsafe-inline'")) << foreign;
    // A setting that would smuggle a source or a directive in is left out.
    for (const char* hostile : {"https://a.example; script-src *", "https://a.example 'unsafe-eval'/x.css",
                                "http://a,b/x.css"}) {
        const std::string p = content_security_policy(hostile, false);
        EXPECT_TRUE(p.starts_with("default-src 'none'; script-src 'self' 'sha256-")) << hostile << ": " << p;
        EXPECT_FALSE(contains(p, "a.example")) << hostile << ": " << p;
    }
}

TEST(PagePolicy, ScriptFileSitsBesideTheStyleSheet) {
    EXPECT_EQ(script_file_url("/css/VESKAL.css"), "/css/veskal.js");
    EXPECT_EQ(script_file_url("https://s.example/a/b.css"), "https://s.example/a/veskal.js");
    EXPECT_EQ(script_file_url("VESKAL.css"), "veskal.js");
    EXPECT_EQ(script_file_url(""), "");
}

}  // namespace
}  // namespace veskal
