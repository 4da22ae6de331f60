// Encodings of outgoing mail: RFC 2047 header text, RFC 2231 values and
// quoted-printable bodies. Header text is read back with the decoder the
// pages use, so what is sent is what a reader shows.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/text.h"
#include "mail/encode.h"
#include "mime/charset.h"
#include "mime/encoded_words.h"
#include "support/qp_decode.h"

using namespace veskal;
using veskal::test::qp_decode;

namespace {

std::vector<std::string> physical_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    lines.push_back(text.substr(at));
    return lines;
}

// The bytes an encoded word's text stands for.
std::string word_bytes(char encoding, const std::string& text) {
    if (encoding == 'B') return DecodeString64(text);
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            bytes += ' ';
        } else if (text[i] == '=' && i + 2 < text.size() && ishexdigit(text[i + 1]) && ishexdigit(text[i + 2])) {
            bytes += static_cast<char>(hexval(text.substr(i + 1, 2)));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

// A header line as every reader needs it: ASCII only, folded within 78
// characters, continuation lines led by white space, each encoded word
// within 75 characters and holding whole characters only.
void expect_well_formed(const std::string& line) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(is_ascii(line));
    const std::vector<std::string> lines = physical_lines(line);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), kHeaderLineLimit) << lines[i];
        EXPECT_TRUE(i == 0 || lines[i].starts_with(" ")) << lines[i];
        EXPECT_EQ(lines[i].find('\n'), std::string::npos);
    }
    static const std::regex word("=\\?UTF-8\\?([QB])\\?([^?]*)\\?=");
    for (std::sregex_iterator it(line.begin(), line.end(), word), end; it != end; ++it) {
        EXPECT_LE(it->length(), static_cast<long>(kEncodedWordLimit)) << it->str();
        EXPECT_TRUE(valid_utf8(word_bytes(it->str(1)[0], it->str(2)))) << "a character split at " << it->str();
    }
}

// The value after "Name:" as a reader shows it.
std::string read_back(const std::string& line) {
    return decode_header_text(ltrimset_view(std::string_view(line).substr(line.find(':') + 1), " "));
}

std::string repeat(std::string_view text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

}  // namespace

TEST(HeaderEncoding, TextReadsBackAsTypedWithinTheLimits) {
    const struct {
        const char* name;
        std::string text;
        std::string line;  // the exact line where one is pinned; empty: the rules only
    } cases[] = {
        {"mostly ASCII: Q, though B is shorter", "Crème au café noir",
         "Subject: =?UTF-8?Q?Cr=C3=A8me_au_caf=C3=A9?= noir"},
        {"less ASCII: the shorter, B", "Grüße", "Subject: =?UTF-8?B?R3LDvMOfZQ==?="},
        {"ASCII words around stay as they are", "Re: Grüße aus Köln, bis bald",
         "Subject: Re: =?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln=2C?= bis bald"},
        {"one word, a third beyond ASCII: B", "Fwd: Résumé", "Subject: Fwd: =?UTF-8?B?UsOpc3Vtw6k=?="},
        {"the round-trip text", "Grüße – 日本語 Ελληνικά € 😀", ""},
        {"CJK over several words", repeat("日本語のテキスト", 8), ""},
        {"emoji across word ends", "a" + repeat("😀", 30), ""},
        {"emoji after two-byte characters", repeat("é", 7) + repeat("😀🎉", 12), ""},
        {"long subject, Latin-1 words", "Re: " + repeat("Überweisung für die Straße ", 6) + "erledigt", ""},
        {"white space inside the encoded run kept", "ä  b\tc ö", ""},
        {"typed encoded-word lookalike stays text", "=?utf-8?Q?x?= über", ""},
        {"a long ASCII word before the encoded run", std::string(60, 'x') + " Grüße", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = "Subject:";
        append_header_text(line, c.text);
        if (!c.line.empty()) {
            EXPECT_EQ(line, c.line);
        }
        expect_well_formed(line);
        EXPECT_EQ(read_back(line), c.text);
    }
}

TEST(HeaderEncoding, EncodedWordsFoldAtTheLineEndWithTheGivenIndent) {
    // Behind "To: " and a long address the first word goes on the next line
    // rather than holding a character or two; the separator's comma stays.
    std::string line = "To: " + std::string(60, 'a') + "@example.org";
    append_encoded_words(line, "Anne-Marie Lefèvre", ", ", "   ");
    EXPECT_EQ(line, "To: " + std::string(60, 'a') + "@example.org,\r\n   =?UTF-8?Q?Anne-Marie_Lef=C3=A8vre?=");
    // The first token behind the field name never folds, however long.
    std::string plain = "To: ";
    append_folded(plain, std::string(90, 'b'), "", "   ");
    EXPECT_EQ(plain, "To: " + std::string(90, 'b'));
}

TEST(HeaderEncoding, Rfc2231ValueAndAsciiStandIn) {
    EXPECT_EQ(rfc2231_value("Grüße 日本.txt"), "UTF-8''Gr%C3%BC%C3%9Fe%20%E6%97%A5%E6%9C%AC.txt");
    EXPECT_EQ(rfc2231_value("a\"b%c*'.pdf"), "UTF-8''a%22b%25c%2A%27.pdf");
    EXPECT_EQ(ascii_fallback_name("Grüße 日本 \"x\\y\".txt"), "Gr__e __ _x_y_.txt");
}

TEST(QuotedPrintable, EncodesWhatMustBeAndKeepsLineEnds) {
    const struct {
        std::string text, encoded;
    } cases[] = {
        {"a=b", "a=3Db"},
        {"Grüße", "Gr=C3=BC=C3=9Fe"},
        {"trailing space \r\nand tab\t\r\n", "trailing space=20\r\nand tab=09\r\n"},
        {"end space ", "end space=20"},
        {"in  side", "in  side"},
        {"one\ntwo\rthree\r\n\r\n", "one\r\ntwo\r\nthree\r\n\r\n"},
        {".dot first\r\n.", ".dot first\r\n."},  // stuffing is the DATA stream's business
        {"bell\x07 nul" + std::string(1, '\0'), "bell=07 nul=00"},
        {std::string(76, 'x'), std::string(76, 'x')},  // a last character may take column 76
        {std::string(77, 'x'), std::string(75, 'x') + "=\r\nxx"},
        {std::string(74, 'x') + "é", std::string(74, 'x') + "=\r\n=C3=A9"},  // "=XX" never split
        {std::string(75, 'x') + " y", std::string(75, 'x') + "=\r\n y"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_quoted_printable(c.text), c.encoded) << c.text;
}

TEST(QuotedPrintable, LongTextRoundTripsWithinTheLineLimit) {
    const std::string lines[] = {
        repeat("Grüße – 日本語 Ελληνικά € 😀 ", 40),
        repeat("=", 300),
        repeat("a ", 200),
        std::string(2000, 'x'),
        "",
        repeat("\t", 100),
    };
    std::string text;
    for (const std::string& l : lines) text += l + "\r\n";
    text += "last line without an end ";
    const std::string encoded = encode_quoted_printable(text);
    EXPECT_TRUE(is_ascii(encoded));
    for (const std::string& line : physical_lines(encoded)) {
        EXPECT_LE(line.size(), kQuotedPrintableLimit) << line;
        EXPECT_FALSE(line.ends_with(" ") || line.ends_with("\t")) << line;
    }
    EXPECT_EQ(qp_decode(encoded), text);
}

TEST(EightBit, LineLimitAndLineEnds) {
    EXPECT_TRUE(fits_8bit(std::string(998, 'x') + "\r\n" + std::string(998, 'y')));
    EXPECT_FALSE(fits_8bit("ok\r\n" + std::string(999, 'x')));
    EXPECT_FALSE(fits_8bit("ok\n" + std::string(999, 'x') + "\n"));
    EXPECT_FALSE(fits_8bit(std::string("a\0b", 3)));
    EXPECT_EQ(crlf_line_ends("a\nb\rc\r\nd\n"), "a\r\nb\r\nc\r\nd\r\n");
    EXPECT_EQ(crlf_line_ends("ü\r\n\r\n"), "ü\r\n\r\n");
}
