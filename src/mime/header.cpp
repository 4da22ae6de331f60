#include "mime/header.h"

#include <algorithm>
#include <cstdio>

#include "common/address.h"
#include "common/date.h"
#include "common/html.h"
#include "common/number.h"
#include "common/output.h"
#include "common/text.h"
#include "common/utf8.h"
#include "mime/charset.h"
#include "mime/encoded_words.h"
#include "mime/parameters.h"

namespace veskal {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Longest field name looked for; longest field value read (a subject of
// encoded words folded over many lines is far shorter).
constexpr std::size_t kMaxFieldName = 254;
constexpr std::size_t kMaxFieldValue = 16 * 1024;
// Longest display name shown.
constexpr std::size_t kMaxDisplayName = 1024;

constexpr std::string_view kNoSubject = "* No subject specified *";
constexpr std::string_view kNoAddress = "* No Address *";
constexpr std::string_view kNoDate = "01 Jan 1970 00:00:00";
constexpr std::string_view kSpamTag = "*** SPAM *** ";

constexpr std::string_view kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view skip_run(std::string_view text, char c) {
    while (!text.empty() && text.front() == c) text.remove_prefix(1);
    return text;
}

// The link text for an address without a display name.
std::string address_text(std::string_view address, int width) {
    if (width == 0) return std::string(address);
    const std::string_view local = address.substr(0, address.find('@'));
    if (width < 0) return std::string(utf8_prefix(local, static_cast<std::size_t>(-static_cast<long long>(width))));
    const std::size_t w = static_cast<std::size_t>(width);
    std::string shown(utf8_prefix(address, std::max(w, utf8_length(local))));
    if (utf8_length(address) > w) shown += "...";
    return shown;
}

// A mailbox as the pages show it. The name is decoded only now, after the
// list was split into mailboxes; its white space becomes single spaces, as
// the parser reads a quoted name, so a reply address written back with it
// reads as the same mailbox.
MailAddress shown_mailbox(MailAddress address) {
    std::string name = page_header_text(address.name, kMaxDisplayName);
    address.name.clear();
    for (char c : name) {
        if (c == '\t') c = ' ';
        if (c == ' ' && (address.name.empty() || address.name.back() == ' ')) continue;
        address.name += c;
    }
    if (!address.name.empty() && address.name.back() == ' ') address.name.pop_back();
    // Never cut: an address cut short is another address. Each byte becomes
    // at most three.
    address.mailbox = raw_to_utf8(address.mailbox, address.mailbox.size() * 3);
    drop_control_characters(address.mailbox);
    return address;
}

}  // namespace

// ---- the cache -------------------------------------------------------------------------------

std::string_view HeaderCache::load(int msg, bool skip_status) {
    if (msg < 1 || !loggedin_) return {};
    if (msg != cachedmsg_) {
        text_.clear();
        cachedmsg_ = msg;
        first_ = {};
        std::optional<std::string> reply;
        if (fetch_) reply = fetch_(msg);
        if (reply && !reply->starts_with("-ERR")) {
            text_ = std::move(*reply);
            text_.resize(std::min(text_.size(), text_.find('\0')));
            if (skip_status && istarts_with(text_, "+OK")) {
                std::size_t crlf = text_.find("\r\n");
                if (crlf != npos) text_.erase(0, crlf + 2);
            }
        }
    }
    return text_;
}

// ---- fields ----------------------------------------------------------------------------------

std::optional<std::string> header_field_value(std::string_view block, std::string_view name, std::size_t max) {
    // The name without its colon and the white space a caller may have written after it.
    name = rtrimset_view(name.substr(0, kMaxFieldName), " \t:");
    if (name.empty()) return std::nullopt;
    // Only the line end that ends a delimiter line: a block that begins with
    // a blank line has no header fields.
    if (block.starts_with("\r\n")) block.remove_prefix(2);
    else if (block.starts_with('\n')) block.remove_prefix(1);
    // The line at pos, without its line end; next is behind that line end.
    std::size_t next = 0;
    auto line_at = [&](std::size_t pos) {
        const std::size_t lf = std::min(block.find('\n', pos), block.size());
        next = lf + 1;
        std::string_view line = block.substr(pos, lf - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    };
    for (std::size_t pos = 0; pos < block.size(); pos = next) {
        const std::string_view line = line_at(pos);
        if (line.empty()) return std::nullopt;
        if (!istarts_with(line, name)) continue;
        // The name whole, then the colon (white space before it is obsolete but met).
        const std::string_view after = ltrimset_view(line.substr(name.size()), " \t");
        if (!after.starts_with(':')) continue;
        std::string value(after.substr(1, max));
        while (next < block.size() && (block[next] == ' ' || block[next] == '\t') && value.size() < max)
            value.append(line_at(next).substr(0, max - value.size()));
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> hdr_unfolded(HeaderCache& cache, std::string_view name, int msg) {
    std::optional<std::string> value = header_field_value(cache.load(msg, false), name, kMaxFieldValue);
    if (!value) return std::nullopt;
    ltrimset(*value, " \t");
    return dropcontrols(*value);
}

std::string hdr_subject(HeaderCache& cache, int msg, bool removespam) {
    // "Subject:" and its value, with or without a space after the colon; the
    // value may also begin on the next line ("Subject:" alone, then the
    // folded text).
    std::optional<std::string> value = header_field_value(cache.load(msg, false), "Subject:", kMaxFieldValue);
    if (value && value->starts_with(' ')) value->erase(0, 1);
    std::string subject = value ? page_header_text(*value) : std::string();
    if (removespam && istarts_with(subject, kSpamTag) && subject.size() > kSpamTag.size())
        subject.erase(0, kSpamTag.size());
    return subject.empty() ? std::string(kNoSubject) : subject;
}

// ---- addresses -------------------------------------------------------------------------------

std::optional<MailAddress> hdr_firstmailbox(HeaderCache& cache, std::string_view name, int msg) {
    const std::optional<std::string> value = hdr_unfolded(cache, name, msg);
    if (!value) return std::nullopt;
    if (const std::optional<MailAddress>* known = cache.first_mailbox(name, msg)) return *known;
    std::optional<MailAddress> first = first_address(*value);
    if (first) first = shown_mailbox(std::move(*first));
    cache.keep_first_mailbox(name, msg, first);
    return first;
}

std::vector<MailAddress> hdr_mailboxes(HeaderCache& cache, std::string_view name, int msg, std::size_t max_entries) {
    const std::optional<std::string> value = hdr_unfolded(cache, name, msg);
    std::vector<MailAddress> list;
    if (!value) return list;
    for (MailAddress& address : parse_address_list(*value, max_entries)) list.push_back(shown_mailbox(std::move(address)));
    return list;
}

std::optional<std::string> hdr_firstaddress(HeaderCache& cache, std::string_view name, int msg) {
    const std::optional<MailAddress> first = hdr_firstmailbox(cache, name, msg);
    if (!first) return std::nullopt;
    return format_address(*first);
}

std::optional<std::string> hdr_fromaddress(HeaderCache& cache, int msg) {
    std::optional<std::string> value = hdr_unfolded(cache, "From:", msg);
    if (!value || value->empty()) return value;
    const std::optional<MailAddress> first = hdr_firstmailbox(cache, "From:", msg);
    return first ? first->mailbox : std::string();
}

std::string display_text(std::string_view name, int width) {
    if (width <= 3) return std::string(name);
    const std::size_t keep = static_cast<std::size_t>(width - 3);
    if (utf8_length(name) <= keep) return std::string(name);
    return std::string(utf8_prefix(name, keep)) + "...";
}

std::optional<std::string> hdr_addresslinks(HeaderCache& cache, std::string_view name, int msg, int width,
                                            std::string_view cls) {
    if (name.empty() || msg < 1) return std::nullopt;
    const std::optional<std::string> value = hdr_unfolded(cache, name, msg);
    if (!value || value->empty() || *value == "<>") return std::string(kNoAddress);
    const std::optional<MailAddress> first = hdr_firstmailbox(cache, name, msg);
    // Text that holds no mailbox is shown as it stands, without a link.
    if (!first) return html_escape(page_header_text(skip_run(skip_run(skip_run(*value, '"'), '\''), '<')));

    const std::string address = html_escape(first->mailbox);
    std::string link = "<a class=\"" + html_escape(cls) + "\" href=\"mailto:" + address + "\"";
    if (first->name.empty()) return link + ">" + html_escape(address_text(first->mailbox, width)) + "</a>";
    return link + " title=\"" + address + "\">" + html_escape(display_text(first->name, width)) + "</a>";
}

// ---- dates -----------------------------------------------------------------------------------

std::optional<std::string> hdr_date(HeaderCache& cache, int msg, bool raw) {
    if (msg < 1) return std::nullopt;
    std::optional<std::string> value = hdr_unfolded(cache, "Date:", msg);
    if (!value || value->empty()) return std::string(kNoDate);
    std::string& date = *value;
    if (!raw) {
        std::size_t zone = date.find('+');
        if (zone == npos) zone = date.find('-');
        if (zone != npos) date.resize(zone);
        if (std::size_t comma = date.find(','); comma != npos) date.erase(0, comma + 1);
    }
    ltrimchr(date, ' ');
    ltrimchr(date, '0');
    return value;
}

std::optional<std::string> hdr_shortdate(HeaderCache& cache, int msg) {
    return hdr_shortdate(cache, msg, date_clock());
}

// The date is read by position: day, month and four-digit year, each ended by
// a space. The comments show in the page source where the reading stopped;
// the header values in them are escaped, since a ">" would end the comment.
std::optional<std::string> hdr_shortdate(HeaderCache& cache, int msg, std::time_t now) {
    std::tm today{};
    date_localtm(today, now);
    const std::optional<std::string> date = hdr_date(cache, msg, false);
    if (!date || date->empty()) return std::nullopt;
    out() << "<!- hdr_shortdate() retrieved [" << html_escape(*date) << "] -->\n";
    const std::string_view text = skip_run(*date, ' ');

    const std::size_t day_end = text.find(' ');
    if (day_end != 1 && day_end != 2) return std::nullopt;
    const std::string_view day_text = text.substr(0, day_end);
    const int day = leading_int(day_text);
    out() << "<!- hdr_shortdate() day is [" << day << "] (" << html_escape(day_text) << ")-->\n";
    if (day < 1 || day > 31) {
        out() << "<!- hdr_shortdate() day is invalid -->\n";
        return std::nullopt;
    }

    const std::string_view after_day = text.substr(day_end + 1);
    const std::size_t month_end = after_day.find(' ');
    const int month_pos = month_end == npos ? 0 : static_cast<int>(month_end + 1);
    out() << "<!- hdr_shortdate() MONTH p=" << month_pos << " for (" << html_escape(after_day) << ") -->\n";
    if (month_pos != 4 && month_pos != 5) return std::nullopt;
    const std::string_view month_text = after_day.substr(0, month_end);
    int month = leading_int(month_text);
    if (month <= 0) month = date_monthnumber(month_text);
    out() << "<!- hdr_shortdate() month=" << month << " (" << html_escape(month_text) << ") -->\n";
    if (month < 1 || month > 12) {
        out() << "<!- hdr_shortdate() month (" << html_escape(month_text) << ") is invalid -->\n";
        return std::nullopt;
    }

    const std::string_view after_month = after_day.substr(month_end + 1);
    const std::size_t year_end = after_month.find(' ');
    const int year_pos = year_end == npos ? 0 : static_cast<int>(year_end + 1);
    out() << "<!- hdr_shortdate() YEAR p=" << year_pos << " for (" << html_escape(after_month) << ")  -->\n";
    if (year_pos != 5) return std::nullopt;
    const std::string_view year_text = after_month.substr(0, 4);
    const int year = leading_int(year_text);
    out() << "<!- hdr_shortdate() year is " << year << " (" << html_escape(year_text) << ") -->\n";
    const std::string_view time_text = after_month.substr(5);

    out() << "<!- Start compare - cmp year [" << today.tm_year + 1900 << "==" << year << "] -->\n";
    if (today.tm_year + 1900 == year) {
        out() << "<!- Year is is today - cmp month [" << today.tm_mon + 1 << "==" << month << "] -->\n";
        if (today.tm_mon + 1 == month && today.tm_mday == day) {
            std::string time(rtrimset_view(time_text, " "));
            out() << "<!- Date is today - returning [" << html_escape(time) << "] -->\n";
            return time;
        }
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%2.2i/%s/%4.4i", day, kShortMonths[month - 1].data(), year);
    out() << "<!- Date is NOT today - returning [" << buffer << "]-->\n";
    return std::string(buffer);
}

// ---- content type and boundary ---------------------------------------------------------------

std::optional<std::string> hdr_encoding(HeaderCache& cache, int msg) {
    std::optional<std::string> value = hdr_unfolded(cache, "Content-Transfer-Encoding:", msg);
    if (value) *value = mime_value(*value);
    return value;
}

std::optional<std::string> hdr_contenttype(HeaderCache& cache, int msg) {
    std::optional<std::string> value = hdr_unfolded(cache, "Content-Type:", msg);
    if (value) *value = mime_value(*value);
    return value;
}

bool hdr_ismultipart(HeaderCache& cache, int msg) { return hdr_boundary(cache, msg).has_value(); }

std::optional<std::string> hdr_boundary(HeaderCache& cache, int msg) {
    const std::optional<std::string> value = hdr_unfolded(cache, "Content-Type:", msg);
    return value ? multipart_boundary(*value) : std::nullopt;
}


}  // namespace veskal
