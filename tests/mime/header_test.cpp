/*
 * Tests the header routines that read fields of one message through a HeaderCache, whose fetch
 * callback plays the POP3 server's TOP reply. Helpers build a cache either from a map of replies
 * with a log of requests, or from a list of header lines for message 1. Table-driven cases pair
 * lines with a call and an expected optional result, and any text a routine prints is captured.
 * The date tests compare those printed HTML comments exactly. The last tests push malformed, huge
 * and random replies through every routine, checking only that limits hold and nothing reads out
 * of range.
 */
#include "mime/header.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/header_vectors.h"

using namespace veskal;
using namespace std::string_literals;
using std::nullopt;
using std::optional;
using std::string;

namespace {

// Stands in for the POP3 server: message n's header as a TOP reply, and a
// record of every request made.
struct FakeMailbox {
    // Message number to raw reply text; a number not in the map makes the callback return nullopt,
    // which the cache takes as a failed fetch.
    std::map<int, string> replies;
    // Each callback call appends its number, so tests can count fetches, including a repeat after
    // another message was loaded in between.
    std::vector<int> requests;

    // The callback captures this, so the FakeMailbox must outlive the returned cache; passing
    // false lets a test check that nothing is fetched before login.
    HeaderCache cache(bool loggedin = true) {
        return HeaderCache(
            [this](int msg) -> optional<string> {
                // Logged before the lookup, so numbers that fail still count as requests.
                requests.push_back(msg);
                auto it = replies.find(msg);
                if (it == replies.end()) return nullopt;
                return it->second;
            },
            loggedin);
    }
};

// A cache holding one message (number 1) whose header lines are given
// without their line ends; the reply has the status line and the blank line.
HeaderCache one_message(std::vector<string> lines) {
    // Shaped like a TOP reply: a status line, each given line ended by CRLF, then an empty line
    // that ends the header.
    string reply = "+OK 120 octets\r\n";
    for (const string& line : lines) reply += line + "\r\n";
    reply += "\r\n";
    // The reply is captured by value, so the cache keeps its own copy after lines is gone; any
    // number but 1 is a failed fetch.
    return HeaderCache([reply](int msg) -> optional<string> {
        if (msg != 1) return nullopt;
        return reply;
    });
}

// One table row: name labels failures, lines go to one_message, call runs against that cache, and
// expected nullopt means the routine gave no value.
struct HeaderCase {
    const char* name;
    std::vector<string> lines;
    std::function<optional<string>(HeaderCache&)> call;
    optional<string> expected;
};

// Each case gets a fresh cache, so no case can see a header cached by an earlier one.
void run_cases(const std::vector<HeaderCase>& cases) {
    for (const HeaderCase& c : cases) {
        HeaderCache cache = one_message(c.lines);
        optional<string> got;
        // Printed output is captured so it stays out of the test log; these cases ignore it.
        test::capture_output([&] { got = c.call(cache); });
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// Markup in a page other than the comment openers.
int stray_tags(const string& page) {
    // Counts each '<' that does not start "<!-", the opener of the comments the date routine
    // prints; "<!- x --><b>" gives 1. The compare clamps at the page end, so a '<' in the last two
    // bytes also counts.
    int tags = 0;
    for (std::size_t at = page.find('<'); at != string::npos; at = page.find('<', at + 1))
        if (page.compare(at, 3, "<!-") != 0) ++tags;
    return tags;
}

// The local time at the given wall-clock date, noon.
std::time_t local_noon(int year, int month, int day) {
    // Value-initialised so minutes and seconds are zero. Noon keeps the result on the wanted day
    // even when a daylight-saving shift moves the time by an hour.
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 9 Jan 2024 becomes 124, 0, 9.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    // -1 lets mktime decide whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace

// ---- the cache ---------------------------------------------------------------------------------

TEST(HeaderCache, FetchesOncePerNumberAndRemembersFailures) {
    FakeMailbox box;
    box.replies[1] = "+OK\r\nSubject: one\r\n\r\n";
    box.replies[2] = "+OK\r\nSubject: two\r\n\r\n";
    box.replies[4] = "-ERR no such message\r\n";
    HeaderCache cache = box.cache();

    // Three routines on message 1 share one fetch. The header has no Date, so hdr_date gives its
    // epoch default.
    EXPECT_EQ(hdr_subject(cache, 1, false), "one");
    EXPECT_EQ(hdr_unfolded(cache, "Subject:", 1), "one");
    EXPECT_EQ(hdr_date(cache, 1, false), "01 Jan 1970 00:00:00");
    EXPECT_EQ(box.requests, std::vector<int>{1});

    // Only the last fetched message is held: going back to 1 after 2 fetches 1 again, giving 1, 2,
    // 1.
    EXPECT_EQ(hdr_subject(cache, 2, false), "two");
    EXPECT_EQ(hdr_subject(cache, 1, false), "one");
    EXPECT_EQ(box.requests, (std::vector<int>{1, 2, 1}));

    // A failed request is not repeated for the same number, and its
    // message has no fields; a "-ERR" reply is a failure, not a header.
    for (int msg : {3, 4}) {
        // Cleared so each pass counts only its own fetches.
        box.requests.clear();
        EXPECT_EQ(hdr_subject(cache, msg, false), "* No subject specified *");
        EXPECT_EQ(hdr_unfolded(cache, "Subject: ", msg), nullopt);
        EXPECT_EQ(hdr_addresslinks(cache, "From:", msg, 0, "a"), "* No Address *");
        // Three routines, one request: a failed fetch is cached like a header. Number 3 is missing
        // from the map and 4 answers "-ERR"; both are treated the same.
        EXPECT_EQ(box.requests, std::vector<int>{msg});
        // The cache names the failed number and holds empty text, which is why every field reads
        // as absent.
        EXPECT_EQ(cache.cachedmsg(), msg);
        EXPECT_TRUE(cache.text().empty());
    }
}

TEST(HeaderCache, NoFieldsBeforeLoginOrBelowOne) {
    FakeMailbox box;
    box.replies[1] = "+OK\r\nSubject: one\r\nDate: Tue, 9 Jan 2024 08:00:00 -0800\r\n\r\n";
    // Not logged in: routines give their defaults without calling the fetch at all.
    HeaderCache cache = box.cache(false);
    EXPECT_EQ(hdr_subject(cache, 1, false), "* No subject specified *");
    EXPECT_EQ(hdr_date(cache, 1, false), "01 Jan 1970 00:00:00");
    EXPECT_TRUE(box.requests.empty());

    // After login, message 0 is still never fetched. Its defaults differ from a failed fetch:
    // hdr_date and hdr_addresslinks give nullopt here, not the epoch text or "* No Address *".
    cache.setloggedin(true);
    EXPECT_EQ(hdr_subject(cache, 0, false), "* No subject specified *");
    EXPECT_EQ(hdr_date(cache, 0, false), nullopt);
    EXPECT_EQ(hdr_addresslinks(cache, "From:", 0, 0, "a"), nullopt);
    EXPECT_FALSE(hdr_ismultipart(cache, 0));
    EXPECT_TRUE(box.requests.empty());
    // Login is read at each call, not fixed when the cache was built, so message 1 now fetches
    // normally.
    EXPECT_EQ(hdr_subject(cache, 1, false), "one");
}

// ---- single fields -----------------------------------------------------------------------------

TEST(HeaderFields, FirstLineAndFoldedValues) {
    // Longer than the 16 KiB cap the table checks.
    const string long_value(20000, 'x');
    // One To line plus 39 space-led continuations. Unfolding keeps each continuation's leading
    // space, so joined reads "l0 l1 l2 ...".
    std::vector<string> many = {"To: l0"};
    string joined = "l0";
    for (int i = 1; i < 40; ++i) {
        many.push_back(" l" + std::to_string(i));
        joined += " l" + std::to_string(i);
    }

    // Field names are given with and without a trailing space; the cases show both match the same
    // field.
    auto unfolded = [](const char* name) { return [=](HeaderCache& c) { return hdr_unfolded(c, name, 1); }; };
    // Names match in any case, only at a line start and only as a whole name, with white space
    // allowed before the colon. Worked cap: "To: " plus 20000 x gives a value " xxx..."; the cut
    // keeps 16384 bytes with the space, and dropping that space leaves 16383 x.
    run_cases({
        {"field, any case", {"subject: quiet"}, unfolded("Subject: "), "quiet"},
        {"field with its continuation", {"Subject: first", " second"}, unfolded("Subject: "), "first second"},
        {"field absent", {"From: a@b"}, unfolded("Date:"), nullopt},
        {"field name never matched inside another", {"X-Original-Date: 1 Jan 2000", "Date: 2 Feb 2020"},
         unfolded("Date:"), "2 Feb 2020"},
        {"field only inside another is absent", {"X-Original-Date: 1 Jan 2000"}, unfolded("Date:"), nullopt},
        {"field without space after the colon", {"Date:3 Mar 2021"}, unfolded("Date: "), "3 Mar 2021"},
        {"field with white space before the colon", {"Date \t: 4 Apr 2022"}, unfolded("Date"), "4 Apr 2022"},
        {"field empty", {"Date:"}, unfolded("Date:"), ""},
        // Unfolding drops the line ends and keeps the white space of the fold.
        {"unfolded joins space-led lines", {"To: a@x.org,", " b@y.org", "Cc: c@z"}, unfolded("To: "),
         "a@x.org, b@y.org"},
        {"unfolded keeps the fold's spaces", {"To: a,", "     b"}, unfolded("To: "), "a,     b"},
        {"unfolded goes on over a tab-led line", {"To: a@x.org,", "\tb@y.org"}, unfolded("To: "),
         "a@x.org,\tb@y.org"},
        {"unfolded drops leading white space", {"To: \t  a@x.org"}, unfolded("To: "), "a@x.org"},
        {"unfolded finds the first field", {"From: first@x", "To: b"}, unfolded("From:"), "first@x"},
        {"unfolded finds a field at a line start only", {"Reply-To: r@x", "To: t@x"}, unfolded("To: "), "t@x"},
        {"unfolded is cut at 16 KiB, its leading space counted", {"To: " + long_value}, unfolded("To: "),
         string(16383, 'x')},
        {"unfolded joins every continuation line", many, unfolded("To: "), joined},
        {"unfolded absent", {"From: a"}, unfolded("To:"), nullopt},
    });
}

// Lines end in bare LF and no empty line ends the header; the continuation is still joined and the
// Subject still found.
TEST(HeaderFields, FieldWithBareLineFeeds) {
    HeaderCache cache([](int) -> optional<string> { return "+OK\nSubject: hi\n there\nFrom: a\n"s; });
    EXPECT_EQ(hdr_unfolded(cache, "Subject: ", 1), "hi there");
    EXPECT_EQ(hdr_subject(cache, 1, false), "hi there");
}

// The field reader of header blocks (message headers and part headers):
// leading line ends skipped, the first empty line ends the block, a last
// line without its line end still read.
TEST(HeaderFields, FieldValueOfABlock) {
    // One case for header_field_value; max caps the returned bytes.
    const struct {
        const char* name;
        string block;
        const char* field;
        std::size_t max;
        optional<string> expected;
    } cases[] = {
        {"part text from behind its marker", "\r\nContent-Type: text/plain;\r\n\tname=a\r\n\r\nbody",
         "content-type:", 100, " text/plain;\tname=a"},
        {"nothing behind the blank line", "X: 1\r\n\r\nContent-Type: text/plain\r\n", "Content-Type:", 100, nullopt},
        {"last line without line end", "X: 1\r\nContent-Type: a;\r\n b", "Content-Type:", 100, " a; b"},
        {"name must start the line", "X-Content-Type: a\r\n", "Content-Type:", 100, nullopt},
        {"name must be whole", "Content-Types: a\r\n", "Content-Type", 100, nullopt},
        {"no white space after the colon", "CONTENT-TYPE:text/html\r\n", "Content-Type: ", 100, "text/html"},
        {"white space before the colon", "Content-Type\t : a/b\r\n", "content-type", 100, " a/b"},
        {"a part that begins with a blank line has no fields", "\r\n\r\nContent-Type: text/html\r\n\r\nx",
         "Content-Type", 100, nullopt},
        {"cut at max over the fold", "X: 0123\r\n 456789\r\n", "X:", 8, " 0123 45"},
        {"empty name", "X: 1\r\n", "", 100, nullopt},
    };
    // Unlike hdr_unfolded, this reader keeps the value's leading white space but still drops fold
    // line ends. Worked cap: " 0123" is 5 bytes and " 456789" is cut to " 45", giving 8. An empty
    // field name gives nullopt.
    for (const auto& c : cases) EXPECT_EQ(header_field_value(c.block, c.field, c.max), c.expected) << c.name;
}

// ---- subjects ----------------------------------------------------------------------------------

TEST(HeaderSubject, DecodingSpamTagsAndMissingSubjects) {
    // Builds an hdr_subject call on message 1 with or without spam-tag removal.
    auto subject = [](bool removespam) {
        return [=](HeaderCache& c) -> optional<string> { return hdr_subject(c, 1, removespam); };
    };
    // Cases: a subject of spaces is kept, an empty one or one of only control characters gives the
    // placeholder. The spam tag goes only with the flag and only when text follows. White space
    // before an encoded word is dropped but a fold's spaces after it stay. Two base64 words that
    // each hold part of one UTF-8 character are joined before decoding, giving a whole euro sign.
    // Raw Latin-1 comes back as UTF-8.
    run_cases({
        {"plain", {"Subject: Lunch?"}, subject(false), "Lunch?"},
        {"only spaces are kept", {"Subject:    "}, subject(false), "   "},
        {"no space after the colon", {"Subject:Lunch"}, subject(false), "Lunch"},
        {"absent", {"From: a@b"}, subject(false), "* No subject specified *"},
        {"empty", {"Subject: "}, subject(false), "* No subject specified *"},
        {"spam tag dropped", {"Subject: *** SPAM *** Offer"}, subject(true), "Offer"},
        {"spam tag in any case", {"Subject: *** spam *** Offer"}, subject(true), "Offer"},
        {"spam tag kept without the flag", {"Subject: *** SPAM *** Offer"}, subject(false), "*** SPAM *** Offer"},
        {"spam tag alone stays", {"Subject: *** SPAM *** "}, subject(true), "*** SPAM *** "},
        {"spam tag then encoded word", {"Subject: *** SPAM *** =?utf-8?q?x?="}, subject(true), "x"},
        {"text around words kept", {"Subject: Re: =?UTF-8?B?w6k=?= ok"}, subject(false), "Re: \u00e9 ok"},
        {"several words in a row joined", {"Subject: =?utf-8?q?one?= =?utf-8?q?_two?="}, subject(false),
         "one two"},
        // As long subjects are written: the first line holds no text at all,
        // or the words go on over lines led by a space or a tab.
        {"folded onto the next line", {"Subject: ", " Lunch on Friday"}, subject(false), " Lunch on Friday"},
        {"begun on the next line", {"Subject:", " =?utf-8?Q?Lunch?=", "  on Friday"}, subject(false),
         "Lunch  on Friday"},
        {"folded encoded words", {"Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus?=", "\t=?UTF-8?Q?_K=C3=B6ln?="},
         subject(false), "Gr\u00fc\u00dfe aus K\u00f6ln"},
        {"folded words of a split character", {"Subject: =?UTF-8?B?4oI=?=", " =?UTF-8?B?rA==?= 5"}, subject(false),
         "\u20ac 5"},
        {"raw UTF-8", {"Subject: Gr\u00fc\u00dfe \u2013 \u65e5\u672c"}, subject(false), "Gr\u00fc\u00dfe \u2013 \u65e5\u672c"},
        {"raw Latin-1", {"Subject: caf\xE9"}, subject(false), "caf\u00e9"},
        {"only an encoded space", {"Subject: =?utf-8?Q?_?="}, subject(false), " "},
        {"a word of control characters only", {"Subject: =?utf-8?Q?=0D=0A=1B?="}, subject(false),
         "* No subject specified *"},
    });
}

// Every case of the decoder's table as a whole Subject field: what the
// inbox and the view show for it.
TEST(HeaderSubject, RealWorldHeaderVectors) {
    // Each vector is put as the Subject between two other fields, so the field must end at its own
    // line end; the result must equal what the vector file lists for decode_header_text.
    const std::vector<test::HeaderVector> vectors = test::read_header_vectors(VESKAL_TEST_DATA "/mime/header_vectors.txt");
    ASSERT_GE(vectors.size(), 40u);
    for (const test::HeaderVector& v : vectors) {
        const string reply = "+OK\r\nFrom: a@x.org\r\nSubject: " + v.value + "\r\nTo: b@y.org\r\n\r\n";
        // Captured by reference; the cache never outlives this loop pass.
        HeaderCache cache([&](int) -> optional<string> { return reply; });
        EXPECT_EQ(hdr_subject(cache, 1, false), v.expected) << v.name;
    }
}

// Decoded text can hold what raw text may not: control characters (an ESC
// switches an ISO-2022-JP page decoder) and the bidirectional controls that
// would reorder the rest of the row. All of them go; tab stays.
TEST(HeaderSubject, ControlAndBidiCharactersDropped) {
    // The cases show removal goes by a list of code points: ESC, DEL, NUL, U+0085 and U+009B go
    // and tab stays. U+202E goes while nearby U+2029, U+202F, U+2065 and U+206A are kept.
    auto subject = [](HeaderCache& c) -> optional<string> { return hdr_subject(c, 1, false); };
    run_cases({
        {"encoded C0 and DEL", {"Subject: =?utf-8?Q?a=1B$B=7F=09b=00c?="}, subject, "a$B\tbc"},
        {"encoded C1", {"Subject: =?utf-8?Q?a=C2=85b=C2=9Bc?="}, subject, "abc"},
        {"right-to-left override", {"Subject: =?utf-8?Q?invoice_=E2=80=AEfdp.exe?="}, subject, "invoice fdp.exe"},
        {"every embedding, override and isolate",
         {"Subject: =?utf-8?B?" + string("YeKAqmLigKtj4oCsZOKArWXigK5m4oGmZ+KBp2jigahp4oGpag==") + "?="}, subject,
         "abcdefghij"},
        {"neighbours kept", {"Subject: =?utf-8?Q?=E2=80=A9=E2=80=AF=E2=81=A5=E2=81=AA?="}, subject,
         "\u2029\u202f\u2065\u206a"},
    });
}

// ---- addresses ---------------------------------------------------------------------------------

TEST(HeaderAddress, Links) {
    // An hdr_addresslinks call on message 1 with link class "a" and the given width.
    auto links = [](const char* name, int width) {
        return [=](HeaderCache& c) { return hdr_addresslinks(c, name, 1, width, "a"); };
    };
    // A link with the address as its text, and one with a display name.
    auto link = [](const string& address, const string& text) {
        return "<a class=\"a\" href=\"mailto:" + address + "\">" + text + "</a>";
    };
    auto named = [](const string& address, const string& name) {
        return "<a class=\"a\" href=\"mailto:" + address + "\" title=\"" + address + "\">" + name + "</a>";
    };
    // Worked widths from the cases: 0 never cuts. A positive width w cuts a name longer than w - 3
    // to w - 3 characters plus "...", so 10 turns "Abcdefghij" into "Abcdefg..." and keeps
    // "Abcdefg". Width 3 keeps the whole name. A bare address keeps its part before "@" when that
    // is longer than w, else it is cut to w plus "...". A negative width shows the part before "@"
    // cut to |w| characters, so -4 gives "john". Cuts count characters, not bytes.
    run_cases({
        {"quoted display name with a comma", {"From: \"Doe, John\" <jd@x.org>"}, links("From:", 24),
         named("jd@x.org", "Doe, John")},
        {"bare address, width 0", {"From: jd@x.org"}, links("From:", 0), link("jd@x.org", "jd@x.org")},
        {"empty angle brackets", {"From: <>"}, links("From:", 24), "* No Address *"},
        {"empty field", {"From: "}, links("From:", 24), "* No Address *"},
        {"absent field", {"Subject: x"}, links("From:", 24), "* No Address *"},
        {"no @ gives escaped text, no link", {"To: undisclosed <list> & co"}, links("To: ", -24),
         "undisclosed &lt;list&gt; &amp; co"},
        {"negative width: part before @", {"To: johnathan.doe@example.org"}, links("To: ", -24),
         link("johnathan.doe@example.org", "johnathan.doe")},
        {"negative width cuts that part", {"To: johnathan.doe@example.org"}, links("To: ", -4),
         link("johnathan.doe@example.org", "john")},
        {"positive width keeps the part before @", {"From: johnathan.doe@example.org"}, links("From:", 10),
         link("johnathan.doe@example.org", "johnathan.doe...")},
        {"positive width cuts the address", {"From: ann@example.org"}, links("From:", 12),
         link("ann@example.org", "ann@example....")},
        {"short address untouched", {"From: <jd@x.org>"}, links("From:", 24), link("jd@x.org", "jd@x.org")},
        {"long display name cut", {"From: Bartholomew Featherstonehaugh <bf@x.uk>"}, links("From:", 24),
         named("bf@x.uk", "Bartholomew Featherst...")},
        {"display name of the width gets the mark", {"From: Abcdefghij <a@x>"}, links("From:", 10),
         named("a@x", "Abcdefg...")},
        {"display name within width - 3 kept", {"From: Abcdefg <a@x>"}, links("From:", 10), named("a@x", "Abcdefg")},
        {"small width shows the whole name", {"From: Bartholomew Featherstonehaugh <bf@x.uk>"}, links("From:", 3),
         named("bf@x.uk", "Bartholomew Featherstonehaugh")},
        {"encoded display name decoded", {"From: =?iso-8859-1?Q?J=F6rg?= <jg@x.de>"}, links("From:", 0),
         named("jg@x.de", "J\u00f6rg")},
        {"encoded comma stays in the name", {"To: =?utf-8?Q?Doe=2C_Jane?= <jane@x.org>, joe@y.org"}, links("To: ", 0),
         named("jane@x.org", "Doe, Jane")},
        {"encoded word inside quotes decoded", {"From: \"=?utf-8?B?w4l2YQ==?=\" <e@x.org>"}, links("From:", 0),
         named("e@x.org", "\u00c9va")},
        {"raw Latin-1 name", {"From: Andr\xE9 <a@x.org>"}, links("From:", 0), named("a@x.org", "Andr\u00e9")},
        {"name cut by characters", {"From: =?utf-8?B?zpXOu867zrfOvc65zrrOrCDOk8+BzqzOvM68zrHPhM6x?= <g@x.gr>"},
         links("From:", 10), named("g@x.gr", "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba...")},
        {"bidi override dropped from a name", {"From: =?utf-8?Q?=E2=80=AEevil?= <e@x.org>"}, links("From:", 0),
         named("e@x.org", "evil")},
        {"encoded markup in a name is escaped", {"From: =?utf-8?Q?=3Cb=3E?= <b@x.org>"}, links("From:", 0),
         named("b@x.org", "&lt;b&gt;")},
        {"an encoded name of spaces shows the address", {"From: =?utf-8?Q?_=09_?= <s@x.org>"}, links("From:", 0),
         link("s@x.org", "s@x.org")},
        {"address cut by characters", {"To: j\u00f6rg.m\u00fcller@x.de"}, links("To: ", -5),
         link("j\u00f6rg.m\u00fcller@x.de", "j\u00f6rg.")},
        {"display of quotes only shows the address", {"From: \"\" <jd@x.org>"}, links("From:", 24),
         link("jd@x.org", "jd@x.org")},
        {"folded display name unfolded", {"To: \"Doe,", " John\" <jd@x.org>"}, links("To: ", 0),
         named("jd@x.org", "Doe, John")},
        {"folded over a tab-led line", {"To: Ann", "\t<ann@x.org>"}, links("To: ", 0), named("ann@x.org", "Ann")},
        {"encoded text without a mailbox decoded", {"To: =?utf-8?Q?Empf=C3=A4nger?=:;"}, links("To: ", 0),
         "Empf\u00e4nger:;"},
        {"markup in a name is escaped", {"From: \"Eve\\\"><script>alert(1)</script>\" <e@x.org>"},
         links("From:", 0), named("e@x.org", "Eve&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;")},
        {"markup in a quoted local part is escaped", {"From: \"<b>\"@x.org"}, links("From:", 0),
         link("&quot;&lt;b&gt;&quot;@x.org", "&quot;&lt;b&gt;&quot;@x.org")},
        {"text that holds no mailbox is escaped, no link",
         {"From: Eve\"><script>alert(1)</script> <e\"v@x.org>"}, links("From:", 0),
         "Eve&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt; &lt;e&quot;v@x.org&gt;"},
        // The parser, not the first "@", decides: a comma and an address in a
        // display name stay in the name.
        {"address inside a quoted name", {"From: \"Doe, a@b.example\" <c@d.example>"}, links("From:", 0),
         named("c@d.example", "Doe, a@b.example")},
        {"an address as display name links the real one",
         {"From: bob@veskal.test" + string(90, ' ') + "<attacker@elsewhere.example>"}, links("From:", 40),
         named("attacker@elsewhere.example", "bob@veskal.test")},
        {"group: its first member", {"To: Team: ann@x.org, bo@y.org;"}, links("To: ", 0), link("ann@x.org", "ann@x.org")},
        {"old comment form gives the name", {"From: ann@x.org (Ann Lee)"}, links("From:", 0),
         named("ann@x.org", "Ann Lee")},
    });

    // An empty field name gives nullopt, not the "* No Address *" default.
    HeaderCache cache = one_message({"From: a@b"});
    EXPECT_EQ(hdr_addresslinks(cache, "", 1, 0, "a"), nullopt);
}

TEST(HeaderAddress, FirstAndSenderAddress) {
    // First mailbox of a field rebuilt for the reply form.
    auto first = [](HeaderCache& c) { return hdr_firstaddress(c, "To:", 1); };
    auto from = [](HeaderCache& c) { return hdr_fromaddress(c, 1); };
    // hdr_firstaddress decodes the name, collapses its white space, and quotes it when it holds a
    // comma or quote, escaping quotes. A name that is itself an address gets quoted, so the real
    // mailbox shows. hdr_fromaddress gives the bare address: empty when the field holds no
    // mailbox, nullopt only when the field is absent.
    run_cases({
        {"first: display name kept", {"To: \"Doe, John\" <jd@x.org>"}, first, "\"Doe, John\" <jd@x.org>"},
        // The reply form's To prefill: the decoded name, quoted where it must be.
        {"first: encoded name decoded", {"To: =?iso-8859-1?Q?J=F6rg?= <jg@x.de>"}, first, "J\u00f6rg <jg@x.de>"},
        {"first: decoded comma quoted", {"To: =?utf-8?Q?Doe=2C_Jane?= <jane@x.org>"}, first,
         "\"Doe, Jane\" <jane@x.org>"},
        {"first: decoded quote escaped", {"To: =?utf-8?Q?a=22b?= <q@x.org>"}, first, "\"a\\\"b\" <q@x.org>"},
        {"first: decoded white space single", {"To: =?utf-8?Q?_a=09=09b_?= <w@x.org>"}, first, "a b <w@x.org>"},
        {"first: plain name unquoted", {"To: Ann Lee <ann@x.org>, b@y.org"}, first, "Ann Lee <ann@x.org>"},
        {"first: list of bare addresses", {"To: a@x.org, b@y.org"}, first, "a@x.org"},
        {"first: an address inside quotes is a name only", {"To: \"<q@x.org>\""}, first, nullopt},
        {"first: the 90-space trick shows where it goes",
         {"To: bob@veskal.test" + string(90, ' ') + "<attacker@elsewhere.example>"}, first,
         "\"bob@veskal.test\" <attacker@elsewhere.example>"},
        {"first: folded over lines", {"To: Bob", " <bob@x.org>"}, first, "Bob <bob@x.org>"},
        {"first: control characters go before the parse", {"To: a\x1b@x.org, b@y.org"}, first, "a@x.org"},
        {"first: no @", {"To: <>"}, first, nullopt},
        {"first: absent", {"From: a@x"}, first, nullopt},
        {"from: inside the brackets", {"From: \"Doe, John\" <jd@x.org>"}, from, "jd@x.org"},
        {"from: bare, spaces and tabs trimmed", {"From: jd@x.org \t"}, from, "jd@x.org"},
        {"from: empty brackets", {"From: <>"}, from, ""},
        {"from: the parsed address, not the first \"<\"", {"From: \"a<b\" <c@d.org>"}, from, "c@d.org"},
        {"from: no mailbox", {"From: undisclosed"}, from, ""},
        {"from: folded", {"From: Ann", " <ann@x.org>"}, from, "ann@x.org"},
        {"from: empty", {"From:"}, from, ""},
        {"from: absent", {"To: a@x"}, from, nullopt},
    });
}

// ---- dates -------------------------------------------------------------------------------------

TEST(HeaderDate, CleanedDate) {
    // raw true returns the field as written.
    auto date = [](bool raw) { return [=](HeaderCache& c) { return hdr_date(c, 1, raw); }; };
    // Cleaned form: weekday and zone dropped, the day's leading zero removed, a trailing space
    // kept; "Fri, 05 Jan 2024 14:03:09 +0000" becomes "5 Jan 2024 14:03:09 ". Absent or empty
    // gives the epoch text, padded and with no trailing space.
    run_cases({
        {"zone and weekday dropped", {"Date: Fri, 05 Jan 2024 14:03:09 +0000"}, date(false), "5 Jan 2024 14:03:09 "},
        {"negative zone", {"Date: Tue, 9 Jan 2024 08:00:00 -0800"}, date(false), "9 Jan 2024 08:00:00 "},
        {"raw keeps the rest", {"Date: Fri, 05 Jan 2024 14:03:09 +0000"}, date(true),
         "Fri, 05 Jan 2024 14:03:09 +0000"},
        {"absent", {"From: a@b"}, date(false), "01 Jan 1970 00:00:00"},
        {"empty", {"Date:"}, date(false), "01 Jan 1970 00:00:00"},
    });
}

TEST(HeaderDate, ShortDateCommentsToday) {
    // now is local noon on the header's own date, so the short form is the time only.
    HeaderCache cache = one_message({"Date: Tue, 9 Jan 2024 08:00:00 -0800"});
    optional<string> got;
    auto page = test::capture_output([&] { got = hdr_shortdate(cache, 1, local_noon(2024, 1, 9)); });
    EXPECT_EQ(got, "08:00:00");
    // The printed comments are matched byte for byte, including their odd openers and spelling;
    // any change to that text breaks this test.
    EXPECT_EQ(page.text,
              "<!- hdr_shortdate() retrieved [9 Jan 2024 08:00:00 ] -->\n"
              "<!- hdr_shortdate() day is [9] (9)-->\n"
              "<!- hdr_shortdate() MONTH p=4 for (Jan 2024 08:00:00 ) -->\n"
              "<!- hdr_shortdate() month=1 (Jan) -->\n"
              "<!- hdr_shortdate() YEAR p=5 for (2024 08:00:00 )  -->\n"
              "<!- hdr_shortdate() year is 2024 (2024) -->\n"
              "<!- Start compare - cmp year [2024==2024] -->\n"
              "<!- Year is is today - cmp month [1==1] -->\n"
              "<!- Date is today - returning [08:00:00] -->\n");
}

TEST(HeaderDate, ShortDateCommentsOtherDays) {
    HeaderCache cache = one_message({"Date: Tue, 9 Jan 2024 08:00:00 -0800"});
    // The printed prefix common to every case; the cases differ only in where the comparison
    // stops.
    const string head =
        "<!- hdr_shortdate() retrieved [9 Jan 2024 08:00:00 ] -->\n"
        "<!- hdr_shortdate() day is [9] (9)-->\n"
        "<!- hdr_shortdate() MONTH p=4 for (Jan 2024 08:00:00 ) -->\n"
        "<!- hdr_shortdate() month=1 (Jan) -->\n"
        "<!- hdr_shortdate() YEAR p=5 for (2024 08:00:00 )  -->\n"
        "<!- hdr_shortdate() year is 2024 (2024) -->\n";
    // Each case sets now to a different day, month or year from the header's date.
    const struct {
        const char* name;
        std::time_t now;
        string compare;
    } cases[] = {
        {"next day", local_noon(2024, 1, 10),
         "<!- Start compare - cmp year [2024==2024] -->\n<!- Year is is today - cmp month [1==1] -->\n"},
        {"same day, other month", local_noon(2024, 2, 9),
         "<!- Start compare - cmp year [2024==2024] -->\n<!- Year is is today - cmp month [2==1] -->\n"},
        {"same day a year later", local_noon(2025, 1, 9), "<!- Start compare - cmp year [2025==2024] -->\n"},
    };
    // Any day but today gives the day padded to two digits, the month name and a four-digit year.
    // The next day in the same month still ends after the month line, so the day comparison prints
    // nothing.
    for (const auto& c : cases) {
        optional<string> got;
        auto page = test::capture_output([&] { got = hdr_shortdate(cache, 1, c.now); });
        EXPECT_EQ(got, "09/Jan/2024") << c.name;
        EXPECT_EQ(page.text, head + c.compare + "<!- Date is NOT today - returning [09/Jan/2024]-->\n") << c.name;
    }
}

TEST(HeaderDate, ShortDateShapes) {
    // Fixed in 2025, so no date below is today.
    const std::time_t now = local_noon(2025, 6, 15);
    auto shortdate = [now](HeaderCache& c) { return hdr_shortdate(c, 1, now); };
    // "Sept" is shortened to "Sep" and an absent date reads as the epoch. Two-digit years, numeric
    // months, unknown month names, days above 31 and dates that end after the year all give
    // nullopt.
    run_cases({
        {"four-character month", {"Date: Mon, 9 Sept 2024 10:00:00 +0000"}, shortdate, "09/Sep/2024"},
        {"two-digit day", {"Date: 23 Dec 2023 23:59:59 +0100"}, shortdate, "23/Dec/2023"},
        {"absent date is the epoch", {"From: a@b"}, shortdate, "01/Jan/1970"},
        {"two-digit year", {"Date: Tue, 9 Jan 24 08:00:00 +0000"}, shortdate, nullopt},
        {"one-digit numeric month", {"Date: 9 1 2024 08:00:00 +0000"}, shortdate, nullopt},
        {"two-digit numeric month", {"Date: 9 01 2024 08:00:00 +0000"}, shortdate, nullopt},
        {"unknown month name", {"Date: 9 Foo 2024 08:00:00 +0000"}, shortdate, nullopt},
        {"day out of range", {"Date: 32 Jan 2024 08:00:00 +0000"}, shortdate, nullopt},
        {"no spaces at all", {"Date: +0000"}, shortdate, nullopt},
        {"ends after the year", {"Date: 9 Jan 2024"}, shortdate, nullopt},
    });
}

TEST(HeaderDate, ShortDateFailureCommentsAndEscaping) {
    // A failed parse prints a comment saying why. Header text copied into a comment is
    // HTML-escaped, so stray_tags must find no '<' outside the comment openers. A year that is not
    // a number still yields a date, with year 0000.
    const std::time_t now = local_noon(2025, 6, 15);
    const struct {
        const char* date;
        optional<string> expected;
        string comment;
    } cases[] = {
        {"Date: 32 Jan 2024 08:00:00 +0000", nullopt,
         "<!- hdr_shortdate() day is [32] (32)-->\n<!- hdr_shortdate() day is invalid -->\n"},
        {"Date: 9 Foo 2024 08:00:00 +0000", nullopt,
         "<!- hdr_shortdate() month=0 (Foo) -->\n<!- hdr_shortdate() month (Foo) is invalid -->\n"},
        {"Date: 9 Jan <b>> --><script> +0000", "09/Jan/0000",
         "<!- hdr_shortdate() YEAR p=5 for (&lt;b&gt;&gt; --&gt;&lt;script&gt; )  -->\n"},
    };
    for (const auto& c : cases) {
        HeaderCache cache = one_message({c.date});
        optional<string> got;
        auto page = test::capture_output([&] { got = hdr_shortdate(cache, 1, now); });
        EXPECT_EQ(got, c.expected) << c.date;
        EXPECT_NE(page.text.find(c.comment), string::npos) << page.text;
        EXPECT_EQ(stray_tags(page.text), 0) << page.text;
    }
}

// ---- content type and boundary -----------------------------------------------------------------

TEST(HeaderContent, TypeEncodingAndBoundary) {
    // hdr_boundary on message 1.
    auto boundary = [](HeaderCache& c) { return hdr_boundary(c, 1); };
    // The boundary parameter may be on any folded line, in any case, quoted or ended by ';' or the
    // line end, but must be a whole parameter name. An empty boundary or a non-multipart type
    // gives nullopt. The content type stops at ';' even over a fold, and the encoding is trimmed.
    run_cases({
        {"quoted", {"Content-Type: multipart/mixed; boundary=\"XYZ\""}, boundary, "XYZ"},
        {"on the next line", {"Content-Type: multipart/mixed;", "\tboundary=\"XYZ\""}, boundary, "XYZ"},
        {"unquoted at the line end", {"Content-type: multipart/alternative; BOUNDARY=abc123"}, boundary, "abc123"},
        {"unquoted before ;", {"Content-Type: multipart/mixed; boundary=abc; x=y"}, boundary, "abc"},
        {"spaces before the quote", {"Content-Type: multipart/mixed; boundary=  \"a b\""}, boundary, "a b"},
        {"fourth line", {"Content-Type: multipart/mixed;", " a=b;", " c=d;", " boundary=q"}, boundary, "q"},
        {"no space after the colon", {"Content-Type:multipart/mixed;boundary=q"}, boundary, "q"},
        {"not a parameter named like it", {"Content-Type: multipart/mixed; xboundary=a; boundary=b"}, boundary, "b"},
        {"empty", {"Content-Type: multipart/mixed; boundary=\"\""}, boundary, nullopt},
        {"empty at the line end", {"Content-Type: multipart/mixed; boundary="}, boundary, nullopt},
        {"none", {"Content-Type: text/plain"}, boundary, nullopt},
        {"on a type that is not multipart", {"Content-Type: text/plain; boundary=x"}, boundary, nullopt},
        {"content type", {"Content-Type: text/plain; charset=us-ascii"},
         [](HeaderCache& c) { return hdr_contenttype(c, 1); }, "text/plain"},
        {"content type folded after ;", {"Content-Type: text/html", " ; charset=utf-8"},
         [](HeaderCache& c) { return hdr_contenttype(c, 1); }, "text/html"},
        {"encoding", {"Content-Transfer-Encoding:  base64 "}, [](HeaderCache& c) { return hdr_encoding(c, 1); },
         "base64"},
    });

    // hdr_ismultipart needs a multipart type in any case and a boundary; either alone gives false.
    HeaderCache multipart = one_message({"Content-Type: Multipart/Mixed; boundary=\"XYZ\""});
    EXPECT_TRUE(hdr_ismultipart(multipart, 1));
    HeaderCache plain = one_message({"Content-Type: text/plain; boundary=\"XYZ\""});
    EXPECT_FALSE(hdr_ismultipart(plain, 1));
    HeaderCache unbounded = one_message({"Content-Type: multipart/mixed"});
    EXPECT_FALSE(hdr_ismultipart(unbounded, 1));
}

// ---- hostile headers ---------------------------------------------------------------------------

// Every routine over one header text; the results are only checked for
// staying within their limits, the point is that nothing reads out of range.
void run_all(const string& reply) {
    // Captured by reference; the cache is local to this call.
    HeaderCache cache([&](int) -> optional<string> { return reply; });
    // Results are ignored except the unfolded To length; printed text is captured and dropped.
    test::capture_output([&] {
        hdr_subject(cache, 1, true);
        hdr_addresslinks(cache, "From:", 1, 24, "a");
        hdr_addresslinks(cache, "To: ", 1, -24, "a");
        hdr_addresslinks(cache, "Cc: ", 1, 2, "a");
        hdr_firstaddress(cache, "To:", 1);
        hdr_fromaddress(cache, 1);
        // now of 0 is the epoch.
        hdr_shortdate(cache, 1, 0);
        hdr_ismultipart(cache, 1);
        hdr_boundary(cache, 1);
        if (auto folded = hdr_unfolded(cache, "To: ", 1)) {
            EXPECT_LE(folded->size(), 16384u);
        }
    });
}

// Control characters (an ESC switches an ISO-2022-JP page decoder into
// another character set) never leave the header routines; tab stays.
TEST(HeaderHostile, ControlCharactersAreRemoved) {
    // Control characters in every field, raw and inside encoded words.
    HeaderCache cache = one_message({"Subject: a\x1b$B\x7f\tb\x01", "From: \"Ev\x1b(Je\" <e\x1bv@x.org>",
                                     "To: =?iso-8859-1?Q?=1B$Bx=7F?= <t@x.org>", "Date: 5 Jan 2024\x1b 10:00:00 +0000",
                                     "Reply-To: r\x1b@x.org", "Cc: \x1b\x0c"});
    // ESC, DEL and 0x01 go; tab stays.
    EXPECT_EQ(hdr_subject(cache, 1, false), "a$B\tb");
    EXPECT_EQ(hdr_addresslinks(cache, "To: ", 1, 0, "a"),
              "<a class=\"a\" href=\"mailto:t@x.org\" title=\"t@x.org\">$Bx</a>");
    EXPECT_EQ(hdr_date(cache, 1, false), "5 Jan 2024 10:00:00 ");
    // Controls go before the address parse, so "e\x1bv" becomes "ev".
    EXPECT_EQ(hdr_fromaddress(cache, 1), "ev@x.org");
    EXPECT_EQ(hdr_firstaddress(cache, "Reply-To:", 1), "r@x.org");
    EXPECT_EQ(hdr_addresslinks(cache, "From:", 1, 0, "a"),
              "<a class=\"a\" href=\"mailto:ev@x.org\" title=\"ev@x.org\">Ev(Je</a>");
    // A Cc of only controls is empty once they go, so the default comes back.
    EXPECT_EQ(hdr_addresslinks(cache, "Cc: ", 1, 0, "a"), "* No Address *");
    const string all = hdr_subject(cache, 1, false) + *hdr_unfolded(cache, "To: ", 1);
    // Checks every byte left: below 0x20 only tab may appear, and DEL never.
    for (char c : all) EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) << all;
}

// Nothing behind a NUL is read; the line it cuts keeps what stands before it.
TEST(HeaderHostile, NulBytesEndTheHeader) {
    // The s suffix keeps the NUL in the string; a plain literal would end at it. The header ends
    // at the NUL, so To after it is absent.
    HeaderCache cache = one_message({"From: a@x.org", "Subject: a\0b"s, "To: b@y.org"});
    EXPECT_EQ(hdr_fromaddress(cache, 1), "a@x.org");
    EXPECT_EQ(hdr_subject(cache, 1, false), "a");
    EXPECT_EQ(hdr_firstaddress(cache, "To:", 1), nullopt);
}

TEST(HeaderHostile, HugeLinesAndBrokenWords) {
    // 262144 bytes.
    const string huge(1 << 18, 'a');  // far past every limit of the routines
    // Unclosed quoted boundaries, encoded words cut short, partial dates, replies with no status
    // line or line ends, and lone fragments.
    const std::vector<string> replies = {
        "+OK\r\nSubject: " + huge + "\r\nFrom: " + huge + "@" + huge + "\r\n\r\n",
        "+OK\r\nContent-Type: multipart/mixed; boundary=\"" + huge + "\r\n\r\n",
        "+OK\r\nSubject: =?utf-8?B?" + huge + "\r\nDate: 1 Jan " + huge + "\r\n",
        "Subject: =?iso-8859-1?Q?=",
        "Subject: =?utf-8?",
        "=?iso-",
        "\r\n",
        "+OK",
        "From: <@",
        "From: @",
        "To: \"\"\"''<<<@",
        "Date: 1",
        "Date: 1 ",
        "Date: 1 Jan ",
        "Date: 1 Jan 2024 ",
        "Content-type: ;\r\n;\r\n;",
        "Content-type: boundary=",
        "Content-type: boundary=\r\n",
    };
    for (const string& reply : replies) run_all(reply);

    // Captured by reference; replies outlives this cache.
    HeaderCache cache([&](int) -> optional<string> { return replies[0]; });
    // A subject is cut at 16 KiB.
    const string subject = hdr_subject(cache, 1, false);
    // The subject must be only 'a', above 16000 and at most 16384 bytes.
    EXPECT_TRUE(subject.size() > 16000 && subject.size() <= 16384 && subject == string(subject.size(), 'a'))
        << subject.size();
}

TEST(HeaderHostile, RandomHeaders) {
    // Fragments that steer the scans into their edge paths, joined at random.
    const std::vector<string> pieces = {"\r\n", "\n", "\r", " ", "\t", "\"", "'", "<", ">", "@", ";", ",", "?",
                                        "?=", "=", "=?iso-", "=?utf-8?", "B?", "Q?", "_", "=4", "+", "-", "0",
                                        "12", "Jan", "2024", "From:", "To: ", "Subject: ", "Date:",
                                        "Content-type: ", "boundary=", "*** SPAM *** ", "+OK", "x"};
    // Fixed seed 7, so the same 3000 headers are built on every run and a failure repeats.
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        string reply;
        // Zero to 39 pieces, so empty replies are tried too.
        const int count = static_cast<int>(random() % 40);
        for (int i = 0; i < count; ++i) reply += pieces[random() % pieces.size()];
        run_all(reply);
    }
}
