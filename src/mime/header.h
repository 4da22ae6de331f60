// Header fields and addresses of a message: subject, addresses, dates, content
// type and boundary, taken from the header of one message on the POP3 server
// (through a HeaderCache) or from a block of header lines
// (header_field_value). Parameters are read by mime/parameters.h.
//
// The subject and the display names are shown as they were written: encoded
// words decoded and every charset converted to UTF-8 (page_header_text), with
// control characters and the bidirectional controls dropped. Addresses are
// read by the address-list parser (common/address.h) before a display name is
// decoded, so an encoded comma cannot split a mailbox, and the address a page
// shows is the one a reply is sent to.
//
// Output safety: every routine returns text without escaping, except two that
// write markup themselves:
// - hdr_addresslinks returns a finished link whose address, title and link
//   text are already HTML-escaped;
// - hdr_shortdate writes its progress comments with the header values
//   HTML-escaped (its returned text is raw like the others).
// Pages escape everything else: html_escape for page text and attributes,
// urlencode in link addresses.
//
// No result is std::nullopt; an empty value found in the header is "".
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"

namespace veskal {

// The header text of one message and its number. A routine asking for
// another number drops the text and fetches the header for that number; the
// number is recorded even when the fetch fails, so a failed fetch costs one
// request and leaves every field of that message absent until another number
// is asked for.
class HeaderCache {
public:
    // Sends the header request (TOP n 0) for message n and returns the reply
    // as it came, status line included; nullopt when the request failed. A
    // reply beginning with "-ERR" also counts as failed.
    using Fetch = std::function<std::optional<std::string>(int msg)>;

    explicit HeaderCache(Fetch fetch = {}, bool loggedin = true)
        : fetch_(std::move(fetch)), loggedin_(loggedin) {}

    void setloggedin(bool on) { loggedin_ = on; }
    bool loggedin() const { return loggedin_; }
    int cachedmsg() const { return cachedmsg_; }
    const std::string& text() const { return text_; }

    // The cached header of message msg, fetched when msg is not the cached
    // number. A fresh reply loses its "+OK" status line when skip_status is
    // set (a reply already cached stays as it is). Empty for msg < 1, when
    // not logged in, or when the fetch failed. The text ends at its first NUL
    // byte, as every search here would stop there anyway.
    std::string_view load(int msg, bool skip_status);

    // The first mailbox of one field of the cached message as
    // hdr_firstmailbox found it (a page row asks for it twice); null when it
    // was not kept for this field and message.
    const std::optional<MailAddress>* first_mailbox(std::string_view name, int msg) const {
        return loggedin_ && msg == cachedmsg_ && first_.msg == msg && first_.name == name ? &first_.address : nullptr;
    }
    void keep_first_mailbox(std::string_view name, int msg, std::optional<MailAddress> address) {
        first_ = {std::string(name), msg, std::move(address)};
    }

private:
    Fetch fetch_;
    std::string text_;
    int cachedmsg_ = 0;
    bool loggedin_ = true;
    struct FirstMailbox {
        std::string name;
        int msg = 0;
        std::optional<MailAddress> address;
    } first_;
};

// The value of field name ("Subject", "Content-Type:"; a colon and white
// space after the name are allowed and mean nothing) in a block of header
// lines, unfolded as RFC 5322 says: the lines that continue it (led by a
// space or a tab) joined with their white space, the line ends dropped. The
// field is the first line that begins with the name (either case) followed
// by white space at most and a colon; the value is what follows the colon,
// its leading white space kept. One line end at the block's start is skipped
// (the end of a delimiter line) and the block ends at its first empty line
// (or its end), so a part that begins with a blank line has no fields.
// At most max bytes. nullopt when absent.
std::optional<std::string> header_field_value(std::string_view block, std::string_view name, std::size_t max);

// header_field_value of the cached header, without its leading spaces and
// tabs and without control characters (but tab); at most 16 KiB.
std::optional<std::string> hdr_unfolded(HeaderCache& cache, std::string_view name, int msg);

// The whole "Subject: " field, folded lines and all (also when the text
// begins on the line after "Subject:"), decoded (page_header_text);
// "*** SPAM *** " dropped from its start when removespam is set and more
// follows. Never empty: "* No subject specified *" stands in.
std::string hdr_subject(HeaderCache& cache, int msg, bool removespam);

// The first mailbox of a field ("To:", "Reply-To:", "From:") as a page shows
// it: the display name decoded, its white space made single spaces; the
// address as UTF-8 without control characters. nullopt when the field is
// absent or holds no mailbox.
std::optional<MailAddress> hdr_firstmailbox(HeaderCache& cache, std::string_view name, int msg);

// Every mailbox of a field (at most max_entries, groups opened), each as
// hdr_firstmailbox gives the first; empty when the field is absent.
std::vector<MailAddress> hdr_mailboxes(HeaderCache& cache, std::string_view name, int msg,
                                       std::size_t max_entries = 256);

// hdr_firstmailbox written back as one line (format_address): the decoded
// display name, when there is one, and the address ("Ann <ann@x.org>").
std::optional<std::string> hdr_firstaddress(HeaderCache& cache, std::string_view name, int msg);

// The address of the first mailbox of "From:" (as hdr_firstmailbox gives it);
// "" when the field holds none. An absent or empty field comes back as it is.
std::optional<std::string> hdr_fromaddress(HeaderCache& cache, int msg);

// A display name shortened for a width as hdr_addresslinks does it: width > 3
// cuts a name longer than width - 3 characters to width - 3 plus "...";
// smaller widths keep it whole.
std::string display_text(std::string_view name, int width);

// A mailto link for the first mailbox of the field (hdr_firstmailbox),
// HTML-escaped: <a class="cls" href="mailto:ADDRESS" title="ADDRESS">NAME</a>
// with the display name cut by display_text, or, without a display name,
// <a class="cls" href="mailto:ADDRESS">ADDRESS</a> where width 0 shows the
// address whole, width < 0 at most -width characters of the part before "@",
// width > 0 at least width characters (the whole part before "@") plus "..."
// when cut. Widths count characters. An absent or empty field, or "<>", gives
// "* No Address *"; a field without mailbox gives its decoded text, escaped,
// without a link. nullopt for an empty name or msg < 1.
std::optional<std::string> hdr_addresslinks(HeaderCache& cache, std::string_view name, int msg, int width,
                                            std::string_view cls);

// The "Date:" value; unless raw, cut at its first "+" (else its first "-")
// and stripped up to its first ",". Leading spaces and zeros are removed.
// "01 Jan 1970 00:00:00" for an absent or empty field; nullopt for msg < 1.
std::optional<std::string> hdr_date(HeaderCache& cache, int msg, bool raw);

// The inbox date: the time for a message of today, else "05/Jan/2024".
// Writes its progress into the page as markup comments. nullopt for a date
// that is not day, month of 3 or 4 characters and 4-digit year, each
// followed by a space. The first form reads the clock; the second takes it.
std::optional<std::string> hdr_shortdate(HeaderCache& cache, int msg);
std::optional<std::string> hdr_shortdate(HeaderCache& cache, int msg, std::time_t now);

// The main value of "Content-Transfer-Encoding".
std::optional<std::string> hdr_encoding(HeaderCache& cache, int msg);
// The main value of "Content-Type" (the type, without its parameters).
std::optional<std::string> hdr_contenttype(HeaderCache& cache, int msg);
// A "multipart/" content type with a boundary.
bool hdr_ismultipart(HeaderCache& cache, int msg);
// The boundary of a multipart Content-Type (multipart_boundary); nullopt
// when absent or empty, or when the type is not multipart.
std::optional<std::string> hdr_boundary(HeaderCache& cache, int msg);

}  // namespace veskal
