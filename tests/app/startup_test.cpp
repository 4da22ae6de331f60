/*
 * Runs the program with an empty CGI environment and expects exit status zero.
 */
#include <gtest/gtest.h>

#include "support/cgi_process.h"

using namespace veskal::test;

TEST(Startup, NoCgiEnvironmentExitsZero) {
    CgiProcess cgi;
    CgiResult r = cgi.run({});
    EXPECT_EQ(r.exit_status, 0);
}
