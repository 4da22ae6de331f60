// Header fields and addresses of a message: subject, addresses, dates, content
// type and boundary, taken from the header of one message on the POP3 server
// (through a HeaderCache) or from a block of header lines (hdr_param).
//
// Decoding is shallow on purpose: only the first RFC 2047 encoded word of a
// subject is decoded and charsets are never converted. Addresses are read by
// the address-list parser (common/address.h), so the address a page shows is
// the one a reply is sent to. Field values lose their control characters
// (below 0x20 except tab, and 0x7F) on the way out.
//
// Output safety: every routine returns the text as it stands in the header
// (raw bytes, no escaping), except two that write markup themselves:
// - hdr_addresslinks returns a finished link whose address and link text are
//   already HTML-escaped;
// - hdr_shortdate writes its progress comments with the header values
//   HTML-escaped (its returned text is raw like the others).
// Pages escape everything else: html_escape for page text and attributes,
// script_attr_escape inside window.status strings, urlencode in link addresses.
//
// No result is std::nullopt; an empty value found in the header is "".
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

private:
    Fetch fetch_;
    std::string text_;
    int cachedmsg_ = 0;
    bool loggedin_ = true;
};

// First line of a field's value, behind name ("Subject: ", "Date:", ...).
// The name is found after a CR LF, else anywhere in the header (either case).
// nullopt when absent or when no line end follows.
std::optional<std::string> hdr_field(HeaderCache& cache, std::string_view name, int msg);

// The value of a field with its space-led continuation lines joined (leading
// spaces dropped, no separator); a tab-led line ends the value. At most 20
// lines and 1023 characters. nullopt when the field is absent.
std::optional<std::string> hdr_unfolded(HeaderCache& cache, std::string_view name, int msg);

// A charset tag ("[ISO]", "[UTF]" or "[UNI]") and the decoded bytes of the
// first encoded word of the first known charset; everything around that word
// is dropped. Text without a known encoded word comes back unchanged.
std::string hdr_decodeword(std::string_view text);

// The subject, decoded by hdr_decodeword when it holds an encoded word;
// "*** SPAM *** " dropped from its start when removespam is set and more
// follows. Never empty: "* No subject specified *" stands in.
std::string hdr_subject(HeaderCache& cache, int msg, bool removespam);

// The first mailbox of a field ("To:", "Reply-To:", "From:") in full: the
// display name, when there is one, and the address ("Ann <ann@x.org>").
// nullopt when absent or holding no mailbox.
std::optional<std::string> hdr_firstaddress(HeaderCache& cache, std::string_view name, int msg);

// The bare address (bare address) of the first mailbox of "From:"; "" when the
// field holds none. An absent or empty field comes back as it is.
std::optional<std::string> hdr_fromaddress(HeaderCache& cache, int msg);

// A mailto link (<a class="cls" href="mailto:...">text</a>) for the first
// mailbox of the field, HTML-escaped. The link text is the display name, or the address when there
// is none or it is encoded. For a display name, width > 3 cuts a name longer
// than width - 3 characters to width - 3 plus "..."; smaller widths show it
// whole. For an address, width 0 shows it whole, width < 0 shows at most
// -width characters of the part before "@", width > 0 at least width
// characters (the whole part before "@") plus "..." when cut.
// An absent or empty field, or "<>", gives "* No Address *"; a field without
// mailbox gives its escaped text without a link. nullopt for an empty name or
// msg < 1.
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

// hdr_field of "Content-Transfer-Encoding: ".
std::optional<std::string> hdr_encoding(HeaderCache& cache, int msg);
// "Content-type: " up to its first ";".
std::optional<std::string> hdr_contenttype(HeaderCache& cache, int msg);
// A "multipart/" content type with a boundary.
bool hdr_ismultipart(HeaderCache& cache, int msg);
// The boundary parameter of "Content-type: ", over up to three lines joined
// by a trailing ";". nullopt when absent or empty.
std::optional<std::string> hdr_boundary(HeaderCache& cache, int msg);
// "--" and the boundary.
std::optional<std::string> hdr_boundarymark(HeaderCache& cache, int msg);

// A field or parameter (name such as "content-type: " or "boundary=") of the
// first logical line of a block of header lines (lines ending in ";" go on),
// at most 256 characters, without leading spaces and quotes, cut at the first
// double quote or else the first ";". nullopt when the name is not on that
// line or the block has no CR LF.
std::optional<std::string> hdr_param(std::string_view text, std::string_view name);

}  // namespace veskal
