/*
 * These tests check two base64 encodings. The standard one has padding and optional line wrapping
 * by width with CRLF or LF breaks; its decoder skips stray characters and drops an unfinished
 * group. The URL-safe one has no padding, and its decoder returns an optional that is empty unless
 * the text is exactly the encoding of some bytes. EncodeFile64 is checked against EncodeString64
 * for the same bytes, and for an empty or missing file. Fixed-seed random rounds check that
 * decoding never yields more than three bytes per four characters and that every encoding
 * round-trips.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "common/base64.h"

using veskal::DecodeString64;
using veskal::EncodeFile64;
using veskal::EncodeString64;

namespace {

// Returns bytes 0 to n-1 in order, so n = 256 holds every byte value once.
std::string bytes_0_to(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
    return s;
}

}  // namespace

TEST(Base64, KnownVectorsEncodeAndDecode) {
    struct Row { std::string_view plain, encoded; };
    const Row rows[] = {
        {"f", "Zg=="},          {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},   {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},  // high bits are unsigned patterns
        {std::string_view("\0\0\0", 3), "AAAA"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(EncodeString64(r.plain), r.encoded) << r.encoded;
        EXPECT_EQ(DecodeString64(r.encoded), r.plain) << r.encoded;
    }
    // An empty input encodes to an empty string, with no padding or line break.
    EXPECT_EQ(EncodeString64(""), "");
}

TEST(Base64, LineWrapping) {
    // 54 bytes are 18 groups of 3, which encode to 18 × 4 = 72 characters.
    const std::string line(72, 'A');  // 54 zero bytes
    struct Row { int bytes, width; bool crlf; std::string expected; };
    // Breaks follow only lines filled by complete groups. With 53 bytes, 51 bytes give 68
    // characters and the two left over give "AAA=". That fills the line to 72 characters with no
    // break after it.
    const Row rows[] = {
        {54, 72, true, line + "\r\n"},                 // a full last line still gets its break
        {55, 72, true, line + "\r\nAA=="},             // the padded tail starts a new line
        {53, 72, true, std::string(71, 'A') + "="},  // tail completes the line: no break
        {108, 72, true, line + "\r\n" + line + "\r\n"},
        {54, 72, false, line + "\n"},
        {9, 4, true, "AAAA\r\nAAAA\r\nAAAA\r\n"},
        {54, 0, true, line},  // widths 0 to 3 never break
        {54, 3, true, line},
    };
    for (const auto& r : rows)
        EXPECT_EQ(EncodeString64(std::string(r.bytes, '\0'), r.width, r.crlf), r.expected)
            << r.bytes << " bytes, width " << r.width;

    // 3000 bytes are 1000 groups, so 4000 characters; width 0 leaves them on one line.
    const std::string long_line = EncodeString64(std::string(3000, 'x'), 0, true);
    EXPECT_EQ(long_line.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(long_line.size(), 4000u);
}

TEST(Base64, DecoderSkipsStrayBytesAndDropsIncompleteGroup) {
    struct Row { std::string_view text, expected; };
    // Characters outside the alphabet are skipped. Decoding stops at "=" padding within a group
    // and resumes at the next group, and an incomplete final group is dropped.
    const Row rows[] = {
        {"Zm9v\r\nYmFy", "foobar"},
        {" Zm 9v\tYm\x01" "Fy !", "foobar"},
        {"Zm9vYg", "foo"},        // "Yg" does not fill a group
        {"Zg==Zm8=", "ffo"},      // padded pieces join up
        {"Zm9vYmE=\r\nZg==", "foobaf"},
        {"Zm9", ""},              // under four characters
        {"Z", ""},
        {"!!!!\r\n", ""},         // nothing counts
        {std::string_view("Zm9v\0Zm9v", 9), "foo"},  // text ends at NUL
    };
    for (const auto& r : rows)
        EXPECT_EQ(DecodeString64(r.text), r.expected) << r.text;
}

TEST(Base64, RoundTripOfAllByteValuesAcrossLayouts) {
    const std::string all = bytes_0_to(256);
    // n runs 0, 37, …, 222. Each source adds a tail of the last n % 7 bytes. For n = 37 the tail
    // is 2 bytes, giving 39 bytes, so the padded cases come up at different n.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        const std::string src = all.substr(0, n) + all.substr(256 - n % 7);
        for (int width : {0, 72})
            for (bool crlf : {true, false})
                EXPECT_EQ(DecodeString64(EncodeString64(src, width, crlf)), src)
                    << n << " " << width << " " << crlf;
    }
}

TEST(Base64, RandomInputNeverOverrunsAndRoundTrips) {
    // The fixed seed makes every run use the same inputs.
    std::mt19937 rng(20240105);
    std::uniform_int_distribution<int> byte(0, 255), len(0, 300);
    for (int round = 0; round < 2000; ++round) {
        std::string junk(static_cast<std::size_t>(len(rng)), '\0');
        for (char& c : junk) c = static_cast<char>(byte(rng));
        // Three bytes out for every four counted characters at most.
        EXPECT_LE(DecodeString64(junk).size(), junk.size() / 4 * 3);

        // Odd rounds wrap at 72 and even rounds do not, so both layouts round-trip.
        const std::string encoded = EncodeString64(junk, round % 2 ? 72 : 0, true);
        EXPECT_EQ(DecodeString64(encoded), junk);
    }
}

TEST(Base64, EncodeFile) {
    const std::string dir = ::testing::TempDir();
    const std::string path = dir + "b64file_" + std::to_string(::getpid());
    // 356 bytes, so the encoding spans several wrapped lines and ends in a padded group.
    const std::string data = bytes_0_to(256) + bytes_0_to(100);
    {
        std::ofstream f(path, std::ios::binary);
        f << data;
    }
    EXPECT_EQ(EncodeFile64(path, 72, true), EncodeString64(data, 72, true));
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
    }
    // A truncated, empty file encodes to an empty string.
    EXPECT_EQ(EncodeFile64(path, 72, true), "");
    std::remove(path.c_str());
    // Once the file has been removed, the result is also an empty string.
    EXPECT_EQ(EncodeFile64(path, 72, true), "");
}

TEST(Base64Url, VectorsAndStrictDecoding) {
    using veskal::DecodeBase64Url;
    using veskal::EncodeBase64Url;
    struct Row { std::string_view plain, encoded; };
    const Row rows[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "__79"}, {"\xfb\xff", "-_8"},  // the two characters that differ
    };
    for (const auto& r : rows) {
        EXPECT_EQ(EncodeBase64Url(r.plain), r.encoded);
        EXPECT_EQ(DecodeBase64Url(r.encoded), std::string(r.plain)) << r.encoded;
    }
    // Only the exact encoding of some byte string decodes.
    for (std::string_view bad : {"Zg==", "Zm8=", "Zm9v ", "Zm9v\n", "+/79", "Zm9v%2B", "Z", "Zm9vY", "Zh"})
        EXPECT_FALSE(DecodeBase64Url(bad).has_value()) << bad;
    // "Zm-" is 18 bits; two bytes use 16, and the last two bits of '-' are 10 rather than 00, so
    // the text is refused.
    EXPECT_FALSE(DecodeBase64Url("Zm-").has_value());  // unused low bits set
}

TEST(Base64Url, RandomRoundTrips) {
    std::mt19937 rng(20261214);
    std::uniform_int_distribution<int> byte(0, 255), len(0, 200);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(static_cast<std::size_t>(len(rng)), '\0');
        for (char& c : bytes) c = static_cast<char>(byte(rng));
        std::string text = veskal::EncodeBase64Url(bytes);
        // Only letters, digits, '-' and '_' may appear; padding and '+' or '/' never do.
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        EXPECT_EQ(veskal::DecodeBase64Url(text), bytes);
    }
}
