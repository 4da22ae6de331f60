// Client address checks: the address lists of the three filters, the IP block
// file, and the gates that refuse a client by its IPv4 address.
//
// Address list: items separated by spaces or tabs, at most 255 characters; an
// item is a dotted pattern of one to four parts of up to three characters of
// digits, "?" and "*". A pattern of fewer than four parts matches by the
// address's leading parts ("192.168" admits 192.168.x.x). An empty list admits
// everybody at a gate; a malformed list admits nobody.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "app/context.h"
#include "app/eventlog.h"

namespace veskal {

// Dotted-address syntax: at most 16 characters, exactly three dots, no empty
// part, parts of at most 3 digits. Strict mode also wants parts of at most 255
// and nothing but digits and dots; wildcard mode passes over other characters
// (they count as nothing, so "*.1.1.1" still has an empty first part).
bool is_ip_address(std::string_view text, bool wildcards);

// The list's syntax as the filters judge it: the verdict of its last item of one
// to four dotted parts, true when all of that item's parts have 1 to 3
// characters. False for an empty list, one above 255 characters, or one with no
// such item.
bool ip_list_valid(std::string_view list);

// One part of a pattern against the address part in the same position; see
// access.cpp for the procedure. Both must have 1 to 5 characters.
bool octet_match(std::string_view pattern_part, std::string_view address_part);

// A pattern of one to four parts against an address of exactly four; each
// pattern part matches when equal (any letter case), "*" or by octet_match.
bool ip_pattern_match(std::string_view pattern, std::string_view address);

// The dotted text as a 32-bit number; 0 for anything invalid. A part that
// begins with "0" is read in octal ("010" is 8), as the C library reads it.
std::uint32_t ip_to_int(std::string_view text);

// Network item "a.b.c.d/n" (n from 1 to 32) against an address: equal in the
// first n bits.
bool cidr_match(std::string_view item, std::string_view address);

// True when some item of the list admits the address. False when either is
// empty, the address is not a strict dotted address, or the list is malformed.
bool ip_list_match(std::string_view list, std::string_view address);

// Reads one line of at most n characters: CR dropped, a tab stored as tabwidth
// spaces (as many as fit) when tabwidth >= 1, the LF not stored. Returns 10 for
// a line ended by LF or by the end of the file, -1 when the file was already at
// its end, and the last byte read (0..255) when the line was cut at n.
int fgetstr(std::istream& in, std::string& line, int n, int tabwidth);

// True when an entry of the block file matches the client address: a network
// item, an address pattern, or NAME=value naming a CGI variable of the request
// (as read into cgi) and its value (any letter case). Lines of more than 256 characters count as
// several lines. False for an empty name or a file that cannot be read; a file
// that is not a regular file is not read and is logged to log. Only the
// first kListFileLimit bytes are looked at.
bool blockfile_match(std::string_view value, const std::string& filename, const CgiVariables& cgi,
                     const EventLog& log = {});

// Returns true when the list is empty or admits the address. Otherwise logs the
// denial and ends the request with the refusal page.
bool access_check(std::string_view address, std::string_view list, const EventLog& log,
                  std::string_view css, bool rawcgi);

// The client checks of every request: the IP block file, then IPFilter. Ends
// the request with the ban or refusal page when the client is not admitted.
void client_checks(RequestContext& ctx);

// True when name equals an item of a list separated by spaces, tabs or commas,
// without regard to letter case (AllowedMailHosts, Admins). False for an empty name.
bool name_listed(std::string_view list, std::string_view name);

// Gates and flags of the dispatch table. Administrators are named: the
// session's user id "@" host must be on the Admins list and AdminFilter must
// admit the client address. An empty Admins list closes the administration
// pages with a page saying how to name one.
void admin_gate(RequestContext& ctx);      // refuses or returns
void send_gate(RequestContext& ctx);       // SMTPFilter; refuses or returns
bool is_admin(const RequestContext& ctx);  // named and AdminFilter admits (an empty filter gives false)
bool may_send(const RequestContext& ctx);  // SMTPFilter admits; an empty list gives false

}  // namespace veskal
