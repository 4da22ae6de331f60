/*
 * Decides whether a client's IPv4 address may reach a page. A list is split into items at spaces
 * and tabs, each item into dotted parts compared through octet_match, and ip_list_match first
 * wants a strict address and a list that ip_list_valid accepts. Block-file lines come through
 * fgetstr with their comments cut, and each is tried as a network item (cidr_match on ip_to_int
 * numbers), as an address pattern, or as NAME=value against the request's CGI variables. The gates
 * end a refused request through access_check or error_page; is_admin and may_send only answer.
 */
#include "app/access.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <sstream>

#include "app/eventlog.h"
#include "app/listfile.h"
#include "cgi/response.h"
#include "common/html.h"
#include "common/number.h"
#include "common/text.h"

namespace veskal {

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Lines of the block file are read in pieces of this many characters.
constexpr int kBlockLineMax = 256;

using Field = std::array<char, 3>;

// The first three characters from the left, the rest of the field spaces.
Field make_field(std::string_view text) {
    Field f{' ', ' ', ' '};
    for (std::size_t i = 0; i < f.size() && i < text.size(); ++i) f[i] = text[i];
    return f;
}

// Spaces to the front, the other characters keeping their order.
void right_align(Field& f) {
    // Spaces go first: ['5',' ',' '] becomes [' ',' ','5'], lining short texts up at their last
    // character.
    std::stable_partition(f.begin(), f.end(), [](char c) { return c == ' '; });
}

// The value of one part of ip_to_int from its digits, or -1 when it is not a
// number of at most 255.
int part_value(std::string_view digits) {
    if (digits.empty()) return 0;
    int value = 0;
    if (digits[0] != '0') {
        if (digits.size() > 3) return -1;
        for (char c : digits) value = value * 10 + (c - '0');
    } else {
        // Octal after the leading zero; an 8 or 9 keeps its face value.
        for (char c : digits.substr(1)) value = value * 8 + (c - '0');
    }
    // Worked: "0377" is 3*64+7*8+7 = 255 and passes, "0400" is 256 and gives -1, and "019" gives
    // 1*8+9 = 17.
    return value > 255 ? -1 : value;
}

}  // namespace

bool is_ip_address(std::string_view text, bool wildcards) {
    if (text.empty() || text.size() > 16) return false;
    int dots = 0, digits = 0, value = 0;
    auto part_ok = [&] { return digits > 0 && (wildcards || value <= 255); };
    for (char c : text) {
        if (is_digit(c)) {
            if (++digits > 3) return false;
            value = value * 10 + (c - '0');
        } else if (c == '.') {
            if (!part_ok() || ++dots > 3) return false;
            digits = value = 0;
        } else if (!wildcards) {
            return false;
        }
    }
    return part_ok() && dots == 3;
}

bool ip_list_valid(std::string_view list) {
    if (list.empty() || list.size() > 255) return false;
    bool result = false;
    for (const auto& item : splitstr(list, " \t")) {
        auto parts = splitstr(item, ".");
        if (parts.empty() || parts.size() > 4) continue;
        result = std::all_of(parts.begin(), parts.end(),
                             [](const std::string& p) { return !p.empty() && p.size() <= 3; });
    }
    return result;
}

// Each text is laid into a field of three positions. A pattern that begins
// with "*" compares from the right: "*5" wants the address part to end in 5.
// A pattern without "*" compares right-aligned and wants as many characters as
// the address part has, "?" standing for any one. A "*" after the first
// character ends the comparison: what stood before it must have matched the
// address part's first characters ("1*" admits 1, 12, 199).
bool octet_match(std::string_view p, std::string_view a) {
    if (p.empty() || p.size() > 5 || a.empty() || a.size() > 5) return false;
    p = trimset_view(p.substr(0, 4), ".");
    a = trimset_view(a.substr(0, 4), ".");
    const int length = static_cast<int>(p.size());
    const bool star_first = !p.empty() && p[0] == '*';
    const bool has_star = p.find('*') != std::string_view::npos;

    Field P = make_field(p), A = make_field(a);
    // The two right-compared forms are aligned; a pattern with a later "*" compares from the left.
    // "*5" becomes [' ','*','5'] and "15" becomes [' ','1','5'].
    if (star_first || !has_star) {
        right_align(P);
        right_align(A);
    }

    if (star_first) {
        int count = 0;
        for (std::size_t i = 0; i < P.size(); ++i) {
            if (P[i] == ' ' || P[i] == '*') continue;
            if (P[i] == A[i] || (P[i] == '?' && A[i] != ' ')) ++count;
        }
        // Every pattern character except the "*" must score: "*5" against "15" scores once at the
        // last position, and 2 - 1 = 1 gives true; against "16" it scores 0.
        return count == length - 1;
    }

    // Without a star the target is the address part's digit count: "1?" against "15" reaches 2 of
    // 2, against "150" only 0 of 3. With a later star the target is the pattern's own count.
    const Field& counted = has_star ? P : A;
    int target = static_cast<int>(
        std::count_if(counted.begin(), counted.end(), [](char c) { return is_digit(c) || c == '?'; }));
    int c = 0;
    for (std::size_t i = 0; i < P.size(); ++i) {
        if (P[i] == ' ') continue;
        if (P[i] == '?' && A[i] != ' ') {
            ++c;
        } else if (P[i] == A[i]) {
            ++c;
        } else if (P[i] == '*') {
            // "1*" against "12" has c at 1 on reaching the star and is admitted; against "21" c is
            // -1, the target becomes 2, and the blank last position leaves c short.
            if (c > 0) return true;
            target = static_cast<int>(i) + 1;
        } else {
            --c;
        }
    }
    return c == target;
}

bool ip_pattern_match(std::string_view pattern, std::string_view address) {
    if (pattern.empty() || address.empty()) return false;
    auto pp = splitstr(pattern, ".");
    auto ap = splitstr(address, ".");
    // Pattern parts are paired with the first address parts only, which lets a two-part pattern
    // match by prefix; an address not in exactly four parts is refused.
    if (pp.empty() || pp.size() > 4 || ap.size() != 4) return false;
    for (std::size_t i = 0; i < pp.size(); ++i) {
        if (!(iequals(pp[i], ap[i]) || pp[i] == "*" || octet_match(pp[i], ap[i]))) return false;
    }
    return true;
}

std::uint32_t ip_to_int(std::string_view text) {
    // More than three dots gives 0 at once; beyond that, digits past a part's fourth are dropped,
    // and characters other than digits, dots and spaces are passed over.
    if (text.empty() || std::count(text.begin(), text.end(), '.') > 3) return 0;
    std::uint32_t result = 0;
    int part = 0;
    std::string digits;
    auto end_part = [&] {
        if (part >= 4) return false;
        int value = part_value(digits);
        if (value < 0) return false;
        result |= static_cast<std::uint32_t>(value) << (24 - 8 * part);
        ++part;
        digits.clear();
        return true;
    };
    for (char c : text) {
        if (c == '.' || c == ' ') {
            if (!end_part()) return 0;
        } else if (is_digit(c) && digits.size() < 4) {
            digits += c;
        }
    }
    return end_part() ? result : 0;
}

bool cidr_match(std::string_view item, std::string_view address) {
    if (!is_ip_address(address, true)) return false;
    int slash = inchr(item, '/');
    if (slash < 1 || slash > 15) return false;
    std::string_view network = trimset_view(item.substr(0, slash - 1), " \t");
    if (!is_ip_address(network, true)) return false;
    int bits = leading_int(item.substr(slash));
    // Refusing 0 also keeps the shift below 32, where shifting a 32-bit value is undefined; /8
    // gives the mask 0xFF000000.
    if (bits < 1 || bits > 32) return false;
    std::uint32_t mask = 0xFFFFFFFFu << (32 - bits);
    return (ip_to_int(network) & mask) == (ip_to_int(address) & mask);
}

bool ip_list_match(std::string_view list, std::string_view address) {
    if (list.empty() || address.empty()) return false;
    if (!is_ip_address(address, false) || !ip_list_valid(list)) return false;
    for (const auto& item : splitstr(list, " \t")) {
        if (ip_pattern_match(item, address)) return true;
    }
    return false;
}

int fgetstr(std::istream& in, std::string& line, int n, int tabwidth) {
    using Traits = std::istream::traits_type;
    line.clear();
    if (in.peek() == Traits::eof()) return -1;
    int last = -1;
    // A line cut at exactly n characters returns its last byte, and the LF left in the stream
    // comes back on the next call as an empty line with 10: with n = 3, "abc\n" gives "abc" and
    // 99, then "" and 10.
    while (static_cast<int>(line.size()) < n) {
        auto c = in.get();
        if (c == Traits::eof()) return 10;  // at least one character was read
        last = c;
        if (c == '\n') return 10;
        if (c == '\r') continue;
        if (c == '\t' && tabwidth >= 1) {
            line.append(static_cast<std::size_t>(std::min(tabwidth, n - static_cast<int>(line.size()))), ' ');
            continue;
        }
        line += Traits::to_char_type(c);
    }
    return last;
}

bool blockfile_match(std::string_view value, const std::string& filename, const CgiVariables& cgi,
                     const EventLog& log) {
    if (filename.empty()) return false;
    ListContent list = read_list_file(filename);
    if (list.status == ListStatus::NotRegular) log_event(log, {filename, "ListFile-NotRegular"});
    if (list.status != ListStatus::Read && list.status != ListStatus::TooLarge) return false;
    std::istringstream in(std::move(list.text));
    std::string line;
    while (fgetstr(in, line, kBlockLineMax, 1) != -1) {
        // A NUL ends the entry, as it ends a line buffer.
        line.resize(std::min(line.find('\0'), line.size()));
        trimset(line, " \t");
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        // A "#" is looked for first, and a ";" only when there is no "#"; the text from it on is
        // dropped.
        auto comment = line.find('#');
        if (comment == std::string::npos) comment = line.find(';');
        if (comment != std::string::npos) line.resize(comment);
        trimset(line, " \t");
        if (line.empty()) continue;

        bool address_match = line.find('/') != std::string::npos ? cidr_match(line, value)
                                                                   : ip_pattern_match(line, value);
        if (address_match) return true;

        // An entry that is no address match but holds "=" names a CGI variable before the "=" and
        // a value after it; a variable the request lacks never matches.
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto actual = cgi.get(std::string_view(line).substr(0, eq));
        if (actual && iequals(*actual, std::string_view(line).substr(eq + 1))) return true;
    }
    return false;
}

bool access_check(std::string_view address, std::string_view list, const EventLog& log,
                  std::string_view css, bool rawcgi) {
    if (list.empty() || ip_list_match(list, address)) return true;
    // The address comes from outside; a long one is not repeated at all.
    std::string message = address.size() < 16
                              ? "IP address \"" + html_escape(address) + "\" is not permitted to access this page"
                              : std::string("Blocked");
    log_event(log, {address, "BlockFilter-Edit-Denied"});
    error_page(message, css, rawcgi);
}

void client_checks(RequestContext& ctx) {
    const Settings& s = ctx.settings;
    const EventLog log = event_log(ctx);
    const std::string& addr = ctx.env.client_addr;
    std::string block_file = list_file_path(s.IPBlockFile, ctx.paths);
    // A configured block file whose path list_file_path refuses is logged and then not consulted;
    // the request goes on to IPFilter.
    if (!s.IPBlockFile.empty() && block_file.empty())
        log_event(log, {s.IPBlockFile, "ListFile-Refused"});
    if (!block_file.empty() && blockfile_match(addr, block_file, ctx.env.cgi, log)) {
        std::string message = "Your IP address (" + html_escape(addr) + ") is blocked from access to this page<p>";
        if (s.Logging && !log_event(log, {addr, "IP-Banned", ctx.env.user_agent}))
            message += "Unable to log event to log file - file may be locked";
        error_page(message, s.CSSFile, s.RawCGI);
    }
    // IPFilter comes after the block file, so a banned client gets the ban page even when IPFilter
    // would admit it.
    access_check(addr, s.IPFilter, log, s.CSSFile, s.RawCGI);
}

bool name_listed(std::string_view list, std::string_view name) {
    if (name.empty()) return false;
    std::size_t i = 0;
    while (i < list.size()) {
        std::size_t start = list.find_first_not_of(" \t,", i);
        if (start == std::string_view::npos) break;
        std::size_t end = list.find_first_of(" \t,", start);
        if (end == std::string_view::npos) end = list.size();
        if (iequals(list.substr(start, end - start), name)) return true;
        i = end;
    }
    return false;
}

namespace {

// The session's identity is a named administrator (the session itself comes
// only from a login the mail server verified).
bool named_admin(const RequestContext& ctx) {
    const SessionInfo& who = ctx.session;
    if (who.userid.empty() || who.host.empty()) return false;
    return name_listed(ctx.settings.Admins, who.userid + "@" + who.host);
}

}  // namespace

void admin_gate(RequestContext& ctx) {
    const Settings& s = ctx.settings;
    const EventLog log = event_log(ctx);
    if (trimset_view(s.Admins, " \t,").empty())
        error_page("No administrator is named, so the administration pages are closed.<br>"
                   "To name one, add a line <b>Admins=user@mailhost</b> (the user id and mail host of a login, "
                   "several separated by spaces or commas) to section [Config] of VESKAL.ini beside the program.",
                   s.CSSFile, s.RawCGI);
    if (!named_admin(ctx)) {
        log_event(log, {ctx.env.client_addr, "Admin-Denied", ctx.session.userid + "@" + ctx.session.host});
        error_page("This login is not an administrator of VESKAL", s.CSSFile, s.RawCGI);
    }
    access_check(ctx.env.client_addr, s.AdminFilter, log, s.CSSFile, s.RawCGI);
}

void send_gate(RequestContext& ctx) {
    access_check(ctx.env.client_addr, ctx.settings.SMTPFilter, event_log(ctx), ctx.settings.CSSFile,
                 ctx.settings.RawCGI);
}

bool is_admin(const RequestContext& ctx) {
    // ip_list_match is called directly, not through access_check, so a refusal is neither logged
    // nor answered with a page.
    return named_admin(ctx) && ip_list_match(ctx.settings.AdminFilter, ctx.env.client_addr);
}

bool may_send(const RequestContext& ctx) { return ip_list_match(ctx.settings.SMTPFilter, ctx.env.client_addr); }

}  // namespace veskal
