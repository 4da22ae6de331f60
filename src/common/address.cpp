/*
 * Reads RFC 5322 address fields in three stages. tokenize splits the text into words, quoted
 * strings, comments, domain literals and single special characters, recording each token's
 * offsets. parse cuts the tokens into entries at commas and semicolons that stand outside angle
 * brackets, and skips group names. mailbox turns each entry into a MailAddress, or parse keeps the
 * entry's raw text. The public functions are wrappers over parse with different limits. The
 * helpers after them write addresses back as text and choose the domain a bare user id is sent
 * from.
 */
#include "common/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <utility>

#include "common/text.h"
#include "common/utf8.h"

namespace veskal {

namespace {

enum class Kind { Word, Quoted, Literal, Comment, Special };

struct Token {
    Kind kind;
    std::string text;  // unescaped content; the character itself for a special
    bool space_before = false;
    bool control = false;  // a quoted string, comment or literal that held a control character
    std::size_t begin = 0, end = 0;  // where it stands in the text
};

// Tab, CR and LF count as control too, so tokenize treats them as space between tokens.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool is_special(char c) {
    switch (c) {
        case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';':
        case '@': case '\\': case ',': case '.': case '"':
            return true;
        default:
            return false;
    }
}

// Reads a delimited run (quoted string, comment, domain literal) that starts
// behind its opening character; i ends behind the closing one, or at the end
// of the text when it is missing. Comments nest; a backslash quotes the next
// character. Control characters and line folding become single spaces.
Token delimited(std::string_view s, std::size_t& i, Kind kind, char close) {
    // depth starts at 1 for the opening character that the caller has already consumed; only
    // comments raise it, so a '[' inside a literal does not nest.
    Token t{kind, {}};
    int depth = 1;
    while (i < s.size()) {
        char c = s[i++];
        // An escaped character skips the nesting and closing checks, so "\)" stays inside a
        // comment's text.
        if (c == '\\' && i < s.size()) {
            c = s[i++];
        } else if (kind == Kind::Comment && c == '(') {
            ++depth;
        } else if (c == close && --depth == 0) {
            break;
        }
        // Tab, CR and LF are folding and become a space without marking the token; any other
        // control character also sets control, and mailbox_text refuses such a token.
        if (is_control(static_cast<unsigned char>(c))) {
            if (c != '\t' && c != '\r' && c != '\n') t.control = true;
            c = ' ';
        }
        // Leading spaces and runs of spaces are dropped, and trailing spaces are cut after the
        // loop, so a quoted "  a   b " gives "a b".
        if (c == ' ' && (t.text.empty() || t.text.back() == ' ')) continue;
        t.text += c;
    }
    while (!t.text.empty() && t.text.back() == ' ') t.text.pop_back();
    return t;
}

// Space between tokens is not a token; it only sets space_before on the next one. begin and end
// let parse cut an entry's raw text from the field.
std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> tokens;
    bool space = false;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || is_control(static_cast<unsigned char>(c))) {
            space = true;
            ++i;
            continue;
        }
        Token t;
        const std::size_t begin = i;
        if (c == '"') {
            ++i;
            t = delimited(s, i, Kind::Quoted, '"');
        } else if (c == '(') {
            ++i;
            t = delimited(s, i, Kind::Comment, ')');
        } else if (c == '[') {
            ++i;
            t = delimited(s, i, Kind::Literal, ']');
        } else if (is_special(c)) {
            t = Token{Kind::Special, std::string(1, c)};
            ++i;
        } else {
            const std::size_t start = i;
            // A word runs until a space, control or special character, so "a.b" gives the word a,
            // the special '.', and the word b.
            while (i < s.size() && s[i] != ' ' && !is_control(static_cast<unsigned char>(s[i])) && !is_special(s[i]))
                ++i;
            t = Token{Kind::Word, std::string(s.substr(start, i - start))};
        }
        t.space_before = space;
        t.begin = begin;
        t.end = i;
        space = false;
        tokens.push_back(std::move(t));
    }
    return tokens;
}

bool is_char(const Token& t, char c) { return t.kind == Kind::Special && t.text.size() == 1 && t.text[0] == c; }

bool plain_word(std::string_view w) {
    if (w.empty()) return false;
    for (char c : w)
        if (is_special(c) || c == ' ' || is_control(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string quote(std::string_view text) {
    std::string q = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// local-part "@" domain from tokens without comments: words (atoms or quoted
// strings) joined by dots, then atoms joined by dots or one domain literal.
std::optional<std::string> mailbox_text(const std::vector<const Token*>& t) {
    std::size_t i = 0;
    std::string mailbox;
    for (;;) {
        if (i >= t.size() || t[i]->control || (t[i]->kind != Kind::Word && t[i]->kind != Kind::Quoted))
            return std::nullopt;
        mailbox += t[i]->kind == Kind::Quoted ? quote(t[i]->text) : t[i]->text;
        ++i;
        if (i < t.size() && is_char(*t[i], '.')) {
            mailbox += '.';
            ++i;
            continue;
        }
        break;
    }
    if (i >= t.size() || !is_char(*t[i], '@')) return std::nullopt;
    mailbox += '@';
    ++i;
    // A domain literal must be the last token and may not hold brackets or a backslash.
    if (i < t.size() && t[i]->kind == Kind::Literal) {
        if (t[i]->control || i + 1 != t.size() || t[i]->text.find_first_of("[]\\") != std::string::npos)
            return std::nullopt;
        return mailbox + "[" + t[i]->text + "]";
    }
    for (;;) {
        if (i >= t.size() || t[i]->kind != Kind::Word) return std::nullopt;
        mailbox += t[i]->text;
        ++i;
        // The domain may end only on a word, so a trailing dot ("example.") reaches the check
        // above and returns nullopt.
        if (i == t.size()) return mailbox;
        if (!is_char(*t[i], '.')) return std::nullopt;
        mailbox += '.';
        ++i;
    }
}

// The words of a display name as text, one space where the field had space.
std::string phrase(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
    // A special character without space before it joins the previous word, so "J. Smith" stays "J.
    // Smith".
    std::string name;
    for (std::size_t i = from; i < to; ++i) {
        const Token& t = tokens[i];
        if (t.kind == Kind::Comment) continue;
        if (t.space_before && !name.empty() && name.back() != ' ') name += ' ';
        name += t.kind == Kind::Literal ? "[" + t.text + "]" : t.text;
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

// One entry of the list: a mailbox, or nullopt.
std::optional<MailAddress> mailbox(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
    std::string comment;
    for (std::size_t i = from; i < to && comment.empty(); ++i)
        if (tokens[i].kind == Kind::Comment) comment = tokens[i].text;

    std::size_t open = from;
    while (open < to && !is_char(tokens[open], '<')) ++open;
    std::vector<const Token*> mailbox_tokens;
    MailAddress address;
    if (open < to) {
        // Without a '>', close reaches to and every token after '<' is read as the address.
        std::size_t close = open + 1;
        while (close < to && !is_char(tokens[close], '>')) ++close;
        // Only comments may follow the angle address.
        for (std::size_t i = close + 1; i < to; ++i)
            if (tokens[i].kind != Kind::Comment) return std::nullopt;
        // An obsolete route ("@a,@b:") before the address is dropped.
        std::size_t start = open + 1;
        // The last colon inside the brackets decides where the route ends.
        for (std::size_t i = open + 1; i < close; ++i)
            if (is_char(tokens[i], ':')) start = i + 1;
        for (std::size_t i = start; i < close; ++i)
            if (tokens[i].kind != Kind::Comment) mailbox_tokens.push_back(&tokens[i]);
        address.name = phrase(tokens, from, open);
    } else {
        for (std::size_t i = from; i < to; ++i)
            if (tokens[i].kind != Kind::Comment) mailbox_tokens.push_back(&tokens[i]);
    }
    std::optional<std::string> mailbox = mailbox_text(mailbox_tokens);
    if (!mailbox) return std::nullopt;
    address.mailbox = std::move(*mailbox);
    if (address.name.empty()) address.name = comment;
    return address;
}

struct Entries {
    std::vector<MailAddress> found;
    std::vector<std::string> other;  // the text of each entry that is not a mailbox
};

// Quoted strings and comments are whole tokens, so a comma inside them never splits an entry. The
// angle flag does the same for the address between '<' and '>'.
Entries parse(std::string_view text, std::size_t max_entries) {
    const std::vector<Token> tokens = tokenize(text);
    Entries entries;
    bool angle = false;
    // A colon after '@' or '<' cannot start a group, so a route's colon inside brackets, or a
    // colon in an entry like "a@b:c", leaves start alone.
    bool begun = false;  // an address has begun in this entry ("@" or "<" seen)
    std::size_t start = 0;
    auto finish = [&](std::size_t end) {
        bool empty = true;
        for (std::size_t i = start; i < end; ++i)
            if (tokens[i].kind != Kind::Comment) empty = false;
        if (!empty) {
            if (auto m = mailbox(tokens, start, end)) {
                // Mailboxes past max_entries are dropped without notice, while entries that are
                // not mailboxes are still collected.
                if (entries.found.size() < max_entries) entries.found.push_back(std::move(*m));
            } else {
                // The raw entry runs from its first token's start to its last token's end,
                // trimmed, so the surrounding separators are left out.
                entries.other.emplace_back(trimset_view(text.substr(tokens[start].begin,
                                                                   tokens[end - 1].end - tokens[start].begin), " \t\r\n"));
            }
        }
        // After a final ';', start passes the last token; the closing finish(tokens.size()) then
        // sees an empty range and adds nothing.
        start = end + 1;
        begun = false;
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        if (t.kind != Kind::Special) continue;
        if (angle) {
            if (t.text[0] == '>') angle = false;
            continue;
        }
        switch (t.text[0]) {
            case '<':
                angle = true;
                begun = true;
                break;
            case '@': begun = true; break;
            case ',':
            case ';':  // the end of a group ends its last entry too
                finish(i);
                break;
            case ':':
                // A group's name ends at its colon when no address has begun;
                // the name itself names nobody.
                if (!begun) start = i + 1;
                break;
            default: break;
        }
    }
    // The text after the last separator is the final entry; an empty field adds none.
    finish(tokens.size());
    return entries;
}

}  // namespace

std::vector<MailAddress> parse_address_list(std::string_view text, std::size_t max_entries) {
    return parse(text, max_entries).found;
}

AddressListReading read_address_list(std::string_view text, std::size_t max_entries) {
    Entries entries = parse(text, max_entries);
    return {std::move(entries.found), std::move(entries.other)};
}

// Example: "\"a@b\"@Example.ORG" keeps "\"a@b\"" and lowers the domain part to "example.org". Text
// with no '@' outside quotes is returned unchanged.
std::string mailbox_key(std::string_view mailbox) {
    // The "@" that ends the local part: the first outside a quoted string.
    bool quoted = false;
    for (std::size_t i = 0; i < mailbox.size(); ++i) {
        const char c = mailbox[i];
        // A backslash in a quoted string skips the next character, so an escaped '"' does not end
        // the quoting.
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == '@' && !quoted) {
            std::string key(mailbox);
            for (std::size_t j = i + 1; j < key.size(); ++j) key[j] = lowchr(key[j]);
            return key;
        }
    }
    return std::string(mailbox);
}

std::optional<MailAddress> first_address(std::string_view text) {
    // A limit of 1 makes parse keep only the first mailbox; later entries are still parsed.
    std::vector<MailAddress> list = parse_address_list(text, 1);
    if (list.empty()) return std::nullopt;
    return std::move(list.front());
}

std::optional<std::vector<MailAddress>> mailbox_list(std::string_view text, std::size_t max_entries) {
    // One more than max_entries is asked for, so a list that is too long shows as size >
    // max_entries instead of being cut quietly.
    Entries entries = parse(text, max_entries + 1);
    if (!entries.other.empty() || entries.found.empty() || entries.found.size() > max_entries) return std::nullopt;
    return std::move(entries.found);
}

std::optional<MailAddress> single_address(std::string_view text) {
    std::optional<std::vector<MailAddress>> list = mailbox_list(text, 1);
    if (!list) return std::nullopt;
    return std::move(list->front());
}

// The name is checked one character at a time, so any special character forces quoting: "Doe,
// John" becomes "\"Doe, John\" <...>".
std::string format_address(const MailAddress& address) {
    if (address.name.empty()) return address.mailbox;
    bool words = true;
    for (char c : address.name)
        if (c != ' ' && !plain_word(std::string_view(&c, 1))) words = false;
    return (words ? address.name : quote(address.name)) + " <" + address.mailbox + ">";
}

std::string brief_address(std::string_view formatted, std::size_t width) {
    if (utf8_length(formatted) <= width) return std::string(formatted);
    const std::optional<MailAddress> one = single_address(formatted);
    if (!one) return std::string(utf8_prefix(formatted, width)) + "...";
    if (one->name.empty()) return one->mailbox;
    const std::size_t address = utf8_length(one->mailbox);
    const std::size_t room = width > address + 3 ? width - address - 3 : 0;
    // With no room for any of the name, only the bare mailbox is shown.
    if (room == 0) return one->mailbox;
    return std::string(utf8_prefix(one->name, room)) + "... <" + one->mailbox + ">";
}

namespace {

// A label has 1 to 63 ASCII letters, digits or hyphens and neither starts nor ends with a hyphen;
// an empty label, as in "a..b" or "a.b.", fails.
bool label_usable(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

}  // namespace

bool is_ipv4_address(const std::string& text) {
    in_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool is_ipv6_address(const std::string& text) {
    in6_addr a{};
    return ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool domain_usable(std::string_view text) {
    // A bracketed literal is checked before the 253-character limit; rfind with position 0 tests
    // for a prefix.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        std::string inner(text.substr(1, text.size() - 2));
        if (inner.rfind("IPv6:", 0) == 0) return is_ipv6_address(inner.substr(5));
        return is_ipv4_address(inner);
    }
    if (text.empty() || text.size() > 253) return false;
    for (std::size_t start = 0;;) {
        std::size_t dot = text.find('.', start);
        // When dot is npos, the substring runs to the end of the text, so the last label is
        // checked before true is returned.
        if (!label_usable(text.substr(start, dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::string sender_domain(std::string_view mail_domain, std::string_view mail_host) {
    if (domain_usable(mail_domain)) return std::string(mail_domain);
    std::string host(mail_host);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (is_ipv4_address(host)) return "[" + host + "]";
    if (is_ipv6_address(host)) return "[IPv6:" + host + "]";
    // Two dots mean at least three labels: "mail.example.org" gives "example.org", while
    // "example.org" is kept whole.
    if (std::count(host.begin(), host.end(), '.') >= 2) return host.substr(host.find('.') + 1);
    return host;
}

std::string sender_address(std::string_view userid, std::string_view mail_domain, std::string_view mail_host) {
    if (userid.find('@') != std::string_view::npos) return std::string(userid);
    return std::string(userid) + "@" + sender_domain(mail_domain, mail_host);
}

}  // namespace veskal
