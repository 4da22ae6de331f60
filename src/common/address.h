// Mail addresses as RFC 5322 writes them: address lists of mailboxes
// ("Name <local@domain>" or a bare local@domain) and groups, with quoted
// strings, comments and the obsolete forms (routes, dots and spaces in odd
// places) read the way mail programs read them.
//
// The parser is what decides where a reply goes, so it has one reading of a
// field and every caller shows and sends the same result. Text that does not
// make a mailbox (a display name of "bob@example.org" followed by spaces and
// an address in angle brackets is a mailbox of that display name, not bob)
// never turns into an address by a looser scan. Work is linear in the input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veskal {

struct MailAddress {
    std::string name;  // display name, unquoted; single spaces; may be empty
    std::string mailbox;  // bare address "local@domain", without comments or folding
};

// Every mailbox of the list, in order, groups opened (an empty group gives
// nothing). An entry that is not a mailbox with a local part and a domain is
// skipped. At most max_entries entries are returned.
std::vector<MailAddress> parse_address_list(std::string_view text, std::size_t max_entries = 256);

// A list as a recipient field gives it: its mailboxes (at most max_entries,
// groups opened) and, as typed, every entry that is not a mailbox.
struct AddressListReading {
    std::vector<MailAddress> mailboxes;
    std::vector<std::string> unreadable;
};
AddressListReading read_address_list(std::string_view text, std::size_t max_entries = 256);

// A bare address in the form in which two compare equal when they name the
// same mailbox: the domain in lower case (domains ignore case), the local part
// as written (it is the receiving system's to read).
std::string mailbox_key(std::string_view mailbox);

// The first mailbox of the list, or nullopt.
std::optional<MailAddress> first_address(std::string_view text);

// The text holds exactly one mailbox and nothing else that names a recipient
// (a second mailbox, or an entry that is not one): that mailbox; else nullopt.
std::optional<MailAddress> single_address(std::string_view text);

// Every entry of the list when each one is a mailbox and there are one to
// max_entries of them (groups opened, empty entries and groups skipped); else nullopt.
std::optional<std::vector<MailAddress>> mailbox_list(std::string_view text, std::size_t max_entries = 256);

// The mailbox written back as one line: the bare bare address without a name,
// else the name (quoted when it is not plain words) and "<bare address>".
std::string format_address(const MailAddress& address);

// A formatted mailbox (UTF-8) shortened for a page cell of about width
// characters: the display name is cut ("...") but the bare address is always
// shown whole, so a long name cannot hide where a reply goes. Text that is not
// one mailbox is cut to width and gets "...".
std::string brief_address(std::string_view formatted, std::size_t width);

// Whether text is an IPv4 address in dotted form, or an IPv6 address, as
// inet_pton reads them.
bool is_ipv4_address(const std::string& text);
bool is_ipv6_address(const std::string& text);

// Whether text is a domain a sender address can carry: dot-separated labels
// of letters, digits and hyphens (at most 253 characters), or an address
// literal in brackets.
bool domain_usable(std::string_view text);

// The domain that qualifies a user id without "@": mail_domain when it is
// usable; else the mail host's own domain, which is the host without its first
// label when it has more than two labels ("pop.mail.example.org" gives
// "mail.example.org"), else the host itself. An IP address is written as the
// address literal "[192.0.2.1]" (IPv6 as "[IPv6:...]"), since no label of it
// is a domain.
std::string sender_domain(std::string_view mail_domain, std::string_view mail_host);

// The address a user sends from: userid itself when it holds "@", else
// userid "@" sender_domain(mail_domain, mail_host).
std::string sender_address(std::string_view userid, std::string_view mail_domain, std::string_view mail_host);

}  // namespace veskal
