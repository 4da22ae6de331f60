#include "mime/encoded_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/charset.h"
#include "support/header_vectors.h"

using namespace veskal;

namespace {

TEST(EncodedWords, RealWorldHeaderVectors) {
    std::vector<std::string> bad;
    const std::vector<test::HeaderVector> vectors =
        test::read_header_vectors(VESKAL_TEST_DATA "/mime/header_vectors.txt", &bad);
    EXPECT_EQ(bad, std::vector<std::string>{}) << "vector lines without two tabs";
    ASSERT_GE(vectors.size(), 40u);
    for (const test::HeaderVector& v : vectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(decode_header_text(v.value), v.expected);
    }
}

// What the pages' header routines meet besides the vectors: values that end
// in white space, words in a row with text after them, and an empty value.
TEST(EncodedWords, WhiteSpaceOutsideWordRunsIsKept) {
    EXPECT_EQ(decode_header_text(""), "");
    EXPECT_EQ(decode_header_text("  =?utf-8?Q?a?=  "), "  a  ");
    EXPECT_EQ(decode_header_text("=?utf-8?Q?a?=\r\n =?iso-8859-1?Q?b?= c"), "ab c");
    EXPECT_EQ(decode_header_text("x =?utf-8?Q?=?= y"), "x = y");
    EXPECT_EQ(decode_header_text("=?utf-8?Q?" "?= =?utf-8?Q?a?="), "a");  // an empty word
}

TEST(EncodedWords, OutputIsCappedOnACharacterBoundary) {
    std::string value;
    for (int i = 0; i < 8000; ++i) value += "=?UTF-8?B?4oKs?= ";  // "€" each
    const std::string whole = decode_header_text(value, std::size_t{1} << 30);
    ASSERT_EQ(whole.size(), 24001u);  // the spaces between words dropped, the last one kept
    for (std::size_t cap : {0u, 1u, 5u, 6u, 16384u}) {
        const std::string cut = decode_header_text(value, cap);
        EXPECT_EQ(cut.size(), cap / 3 * 3) << cap;
        EXPECT_EQ(whole.substr(0, cut.size()), cut);
    }
    EXPECT_EQ(decode_header_text(value).size(), kMaxDecodedHeader / 3 * 3);
}

// Hostile values built to make a naive scanner go back over the same text:
// each "=?" starts a word that fails late. They come back as text.
TEST(EncodedWords, ManyFalseStartsStayText) {
    for (std::string unit : {"=?", "=?a?", "=?a?q?", "=?a?q?=", "=?utf-8?B?w6k*"}) {
        std::string value;
        while (value.size() < 200000) value += unit;
        const std::string got = decode_header_text(value);
        EXPECT_EQ(got, value.substr(0, got.size())) << unit;
        EXPECT_GE(got.size(), kMaxDecodedHeader - unit.size()) << unit;
    }
}

TEST(EncodedWords, ResultIsValidUtf8WhateverTheWordsHold) {
    const std::string values[] = {
        "=?utf-8?B?/////w==?=",            // bytes never in UTF-8
        "=?utf-16?B?2D0=?=",               // a lone surrogate half
        "=?iso-2022-jp?B?GyRCRnw=?=",      // ends without its shift back
        "\xFF =?koi8-r?Q?=FF?= \xC3",      // raw bytes beside a word
        "=?utf-8?Q?a=00b=0D=0Ac?=",        // controls stay for the caller
    };
    for (const std::string& v : values) EXPECT_TRUE(valid_utf8(decode_header_text(v))) << v;
    EXPECT_EQ(decode_header_text(values[4]), std::string("a\0b\r\nc", 6));
}

}  // namespace
