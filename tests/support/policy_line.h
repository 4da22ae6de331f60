// The Content-Security-Policy header line of an HTML response written in the
// test process, where no style sheet is set.
#pragma once

#include <string>

#include "cgi/policy.h"

namespace veskal::test {

inline const std::string kCsp = "Content-Security-Policy: " + veskal::content_security_policy("", false) + "\n";
// The same where the page ends its header lines with CR LF.
inline const std::string kCspCrlf = "Content-Security-Policy: " + veskal::content_security_policy("", false) + "\r\n";

}  // namespace veskal::test

using veskal::test::kCsp;
using veskal::test::kCspCrlf;
