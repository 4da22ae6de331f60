// The address-list parser: what a header field's mailboxes are, as replies
// and the send path read them.
#include "common/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace veskal;
using std::string;

namespace {

// Every mailbox of the list as "name|mailbox".
std::vector<string> entries(std::string_view text) {
    std::vector<string> out;
    for (const MailAddress& a : parse_address_list(text)) out.push_back(a.name + "|" + a.mailbox);
    return out;
}

}  // namespace

TEST(AddressList, Mailboxes) {
    const struct {
        const char* name;
        string text;
        std::vector<string> expected;
    } cases[] = {
        {"bare address", "ann@x.org", {"|ann@x.org"}},
        {"name and angle address", "Ann Lee <ann@x.org>", {"Ann Lee|ann@x.org"}},
        {"angle address alone", " <ann@x.org> ", {"|ann@x.org"}},
        {"list", "ann@x.org, Bo <bo@y.org>,cy@z.org", {"|ann@x.org", "Bo|bo@y.org", "|cy@z.org"}},
        // An address written as the display name is a name: the mailbox is
        // the angle address, however much space stands between.
        {"address as display name, 90 spaces",
         "bob@veskal.test" + string(90, ' ') + "<attacker@elsewhere.example>",
         {"bob@veskal.test|attacker@elsewhere.example"}},
        {"quoted name with comma and address", "\"Doe, a@b.example\" <c@d.example>, e@f.example",
         {"Doe, a@b.example|c@d.example", "|e@f.example"}},
        {"empty quoted word in a name", "Ann \"\" \"\" <ann@x.org>", {"Ann|ann@x.org"}},
        {"quoted pairs in a name", "\"a \\\"q\\\" \\\\ b\" <q@x.org>", {"a \"q\" \\ b|q@x.org"}},
        {"quoted local part", "\"john doe\"@x.org", {"|\"john doe\"@x.org"}},
        {"comments anywhere", "(c) ann (x) @ (y) x.org (z)", {"c|ann@x.org"}},
        {"nested comment with brackets", "Ann (a <b@c> (d)) <ann@x.org>", {"Ann|ann@x.org"}},
        {"old comment form names the mailbox", "ann@x.org (Ann Lee)", {"Ann Lee|ann@x.org"}},
        {"group", "Team: ann@x.org, Bo <bo@y.org>; cy@z.org", {"|ann@x.org", "Bo|bo@y.org", "|cy@z.org"}},
        {"empty group", "undisclosed-recipients:;", {}},
        {"obsolete route", "<@relay.example,@r2.example:ann@x.org>", {"|ann@x.org"}},
        {"obsolete spaces around dots", "ann . lee @ x . org", {"|ann.lee@x.org"}},
        {"domain literal", "ann@[192.0.2.1]", {"|ann@[192.0.2.1]"}},
        {"folded with tabs and line ends", "Ann\r\n\tLee\r\n <ann@x.org>", {"Ann Lee|ann@x.org"}},
        {"UTF-8 is text", "J\xC3\xB6rg <j\xC3\xB6rg@x.de>", {"J\xC3\xB6rg|j\xC3\xB6rg@x.de"}},
        // Encoded words reach the name whole, to be decoded after the split:
        // the specials a sender leaves in one ("." here) do not break it.
        {"encoded words in names", "=?utf-8?Q?J.?= Doe <j@x.org>, \"=?utf-8?B?w6k=?=\" <e@x.org>",
         {"=?utf-8?Q?J.?= Doe|j@x.org", "=?utf-8?B?w6k=?=|e@x.org"}},
        // Not mailboxes: skipped, the rest of the list stays.
        {"two angle addresses", "<a@x.org> <b@y.org>, c@z.org", {"|c@z.org"}},
        {"words without a dot", "bob@veskal.test attacker@elsewhere.example", {}},
        {"no domain", "ann, <bo>, cy@", {}},
        {"empty angle", "<>", {}},
        {"empty parts", ", ,;, ann@x.org,,", {"|ann@x.org"}},
        {"unclosed quote", "\"Ann <ann@x.org>", {}},
        {"unclosed angle", "Ann <ann@x.org", {"Ann|ann@x.org"}},
        {"unclosed comment", "ann@x.org (Ann", {"Ann|ann@x.org"}},
        {"control character in an atom", "a\x1b" "b@x.org, c@y.org", {"|c@y.org"}},
        {"control character in a quoted part", "\"a\x1b\"@x.org", {}},
        {"markup", "<script>@x</script>, \"><img>\" <i@x.org>", {"><img>|i@x.org"}},
    };
    for (const auto& c : cases) EXPECT_EQ(entries(c.text), c.expected) << c.name;
}

// A recipient field: its mailboxes, and each entry that is not one as typed,
// so a page can name it.
TEST(AddressList, RecipientFieldsNameWhatTheyCannotRead) {
    const struct {
        const char* name;
        string text;
        std::vector<string> mailboxes;
        std::vector<string> unreadable;
    } cases[] = {
        {"commas and semicolons", "a@x.org, b@y.org; c@z.org", {"a@x.org", "b@y.org", "c@z.org"}, {}},
        {"quoted comma and semicolon", "\"Doe, Jane; Jr\" <j@x.org>, k@y.org", {"j@x.org", "k@y.org"}, {}},
        {"group", "Team: a@x.org, Bo <b@y.org>;", {"a@x.org", "b@y.org"}, {}},
        {"bare user id", "a@x.org, bob", {"a@x.org"}, {"bob"}},
        {"bad entries, each whole", " bob@ , Ann <a@x.org> junk,<b>@;c@z.org", {"c@z.org"},
         {"bob@", "Ann <a@x.org> junk", "<b>@"}},
        {"bad entry inside a group", "Team: a@x.org, (c) nobody here;", {"a@x.org"}, {"(c) nobody here"}},
        {"line break inside", "b@y.org\r\nRSET", {}, {"b@y.org\r\nRSET"}},
    };
    for (const auto& c : cases) {
        AddressListReading r = read_address_list(c.text);
        std::vector<string> mailboxes;
        for (const MailAddress& a : r.mailboxes) mailboxes.push_back(a.mailbox);
        EXPECT_EQ(mailboxes, c.mailboxes) << c.name;
        EXPECT_EQ(r.unreadable, c.unreadable) << c.name;
    }
    // The domain compares without case, the local part as written.
    EXPECT_EQ(mailbox_key("Ann.Lee@Example.ORG"), "Ann.Lee@example.org");
    EXPECT_EQ(mailbox_key("\"A@B\"@X.Org"), "\"A@B\"@x.org");
    EXPECT_NE(mailbox_key("ann@x.org"), mailbox_key("Ann@x.org"));
}

TEST(AddressList, FormatSingleAndBrief) {
    // Written back, a name that is not plain words is quoted, so the text
    // reads as the same mailbox again.
    for (const string text : {"Ann Lee <ann@x.org>", "\"bob@veskal.test\" <attacker@elsewhere.example>",
                              "\"Doe, John\" <jd@x.org>", "\"a \\\"q\\\"\" <q@x.org>", "ann@x.org"}) {
        const auto one = single_address(text);
        ASSERT_TRUE(one) << text;
        EXPECT_EQ(format_address(*one), text);
        EXPECT_EQ(format_address(*single_address(format_address(*one))), text);
    }
    EXPECT_EQ(format_address(*first_address("bob@veskal.test" + string(90, ' ') + "<attacker@elsewhere.example>")),
              "\"bob@veskal.test\" <attacker@elsewhere.example>");

    // One mailbox and nothing else that could name a recipient.
    EXPECT_FALSE(single_address("a@x.org, b@y.org"));
    EXPECT_FALSE(single_address("a@x.org, garbage"));
    EXPECT_FALSE(single_address(""));
    EXPECT_TRUE(single_address(" a@x.org , "));
    EXPECT_TRUE(single_address("Team: a@x.org;"));
    EXPECT_EQ(first_address("garbage, b@y.org")->mailbox, "b@y.org");

    // Shortened for a cell: the name is cut, the address never.
    EXPECT_EQ(brief_address("Ann <ann@x.org>", 40), "Ann <ann@x.org>");
    EXPECT_EQ(brief_address("\"bob@veskal.test\" <attacker@elsewhere.example>", 40),
              "bob@veskal.... <attacker@elsewhere.example>");
    EXPECT_EQ(brief_address("\"bob@veskal.test\" <attacker@elsewhere.example>", 24), "attacker@elsewhere.example");
    EXPECT_EQ(brief_address("a.very.long.reply.address.for.testing@example.org", 24),
              "a.very.long.reply.address.for.testing@example.org");
    EXPECT_EQ(brief_address("not an address at all, really", 10), "not an add...");
    // Widths count characters, and a cut never splits one.
    EXPECT_EQ(brief_address("\xC3\x89milie Dupont-Lef\xC3\xA8vre <ed@x.fr>", 20), "\xC3\x89milie Dup... <ed@x.fr>");
    EXPECT_EQ(brief_address("\xE6\x97\xA5\xE6\x9C\xAC <j@x.jp>", 11), "\xE6\x97\xA5\xE6\x9C\xAC <j@x.jp>");
}

TEST(AddressList, HostileInputStaysBounded) {
    // Deep comments, endless quotes and long lists: read once, entries capped.
    const string deep = string(100000, '(') + "a@x.org";
    EXPECT_TRUE(parse_address_list(deep).empty());
    EXPECT_TRUE(parse_address_list(string(100000, '"')).empty());
    string colons = "a@x.org";
    for (int i = 0; i < 50000; ++i) colons += ":@";
    EXPECT_TRUE(parse_address_list(colons).empty());
    string many;
    for (int i = 0; i < 5000; ++i) many += "a" + std::to_string(i) + "@x.org,";
    EXPECT_EQ(parse_address_list(many).size(), 256u);
    EXPECT_EQ(parse_address_list(many, 3).size(), 3u);
}

// A bare user id must become an address servers accept as a sender.
TEST(SenderAddress, QualifiesBareUserIds) {
    struct Case {
        const char* userid;
        const char* mail_domain;
        const char* host;
        const char* sender;
    } const cases[] = {
        {"alice", "", "pop.mail.example.org", "alice@mail.example.org"},
        {"alice", "", "mail.example.org", "alice@example.org"},
        {"alice", "", "example.org", "alice@example.org"},
        {"alice", "", "example.org.", "alice@example.org"},
        {"alice", "", "localhost", "alice@localhost"},
        {"alice", "", "127.0.0.1", "alice@[127.0.0.1]"},
        {"alice", "", "::1", "alice@[IPv6:::1]"},
        {"alice", "example.net", "pop.mail.example.org", "alice@example.net"},
        // A domain that could not be a sender's is not used.
        {"alice", "bad domain>", "mail.example.org", "alice@example.org"},
        {"alice@example.com", "example.net", "mail.example.org", "alice@example.com"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sender_address(c.userid, c.mail_domain, c.host), c.sender) << c.userid << " " << c.host;
}

TEST(SenderAddress, UsableDomains) {
    for (const char* good : {"example.org", "a-b.example", "localhost", "[127.0.0.1]", "[IPv6:::1]"})
        EXPECT_TRUE(domain_usable(good)) << good;
    for (const char* bad : {"", "example..org", "-a.org", "a b.org", "a.org>", "[300.1.1.1]", ".org", "a.org.",
                            "ex\r\nample.org"})
        EXPECT_FALSE(domain_usable(bad)) << bad;
}
