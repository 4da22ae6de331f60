// Formatting into the output buffer, at and around the room it guesses.
#include <gtest/gtest.h>

#include <string>

#include "common/output.h"

using namespace veskal;

TEST(Output, PrintfKeepsEveryLength) {
    std::string sink;
    Output o;
    o.capture(&sink);
    std::string expected;
    for (std::size_t size : {0u, 1u, 500u, 510u, 511u, 512u, 513u, 5000u}) {
        const std::string text(size, static_cast<char>('a' + size % 26));
        o << "<";
        o.printf("%s|%d", text.c_str(), static_cast<int>(size));
        o << ">";
        expected += "<" + text + "|" + std::to_string(size) + ">";
    }
    o.flush();
    EXPECT_EQ(sink, expected);
}
