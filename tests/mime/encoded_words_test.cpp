#include "mime/encoded_words.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "mime/charset.h"

using namespace veskal;

namespace {

struct Vector {
    std::string name, value, expected;
};

// name TAB value TAB expected; \xHH \r \n \t \\ in the value.
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        if (c == 'r') out += '\r';
        else if (c == 'n') out += '\n';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

std::vector<Vector> read_vectors() {
    std::ifstream in(VESKAL_TEST_DATA "/mime/header_vectors.txt");
    std::vector<Vector> vectors;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        if (t2 == std::string::npos) {
            ADD_FAILURE() << "vector line without two tabs: " << line;
            continue;
        }
        vectors.push_back({line.substr(0, t1), unescape(line.substr(t1 + 1, t2 - t1 - 1)), line.substr(t2 + 1)});
    }
    return vectors;
}

TEST(EncodedWords, RealWorldHeaderVectors) {
    const std::vector<Vector> vectors = read_vectors();
    ASSERT_GE(vectors.size(), 40u);
    for (const Vector& v : vectors) {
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
