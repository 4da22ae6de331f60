// Rendering a message body as rows of the message view's table.
//
// A message that is not multipart is one text or HTML row. A multipart
// message is walked with mime_walk_tree and shown as a mail program shows it:
// an attached message (message/rfc822) by its header summary, its own parts
// following under the same rules as the rest; of a
// multipart/alternative only the last alternative it can show (HTML, else
// plain text), with a line of links to the others; images that an HTML part
// names with "cid:" inside it; text/plain, text/html, text/* without a file
// name and images by the image rules inline, each under a header row
// ("Message part:" with its number, content type, file name link and size);
// and every other part only in the attachment list under the message (name,
// type, size, download link), never decoded into the page. Images from other
// servers are not loaded unless the view asks for them; a line says how many
// were left out and links to the view that shows them.
//
// Output rule: text from the message is HTML-escaped wherever it is written
// as text or into an attribute, values in link addresses are URL-encoded,
// and the inside of an HTML part is decoded, then cleaned by sanitize_html,
// then written. Text parts are decoded and converted to UTF-8 from their
// charset (part_text_utf8) before they are printed.
#pragma once

#include <string>
#include <string_view>

namespace veskal {

class HeaderCache;
struct HtmlPolicy;

// What the rows of one message view need besides the body.
struct BodyView {
    int msg = 0;              // message number, for attachment links
    int columns = 3;          // columns of the message table
    std::string script_url;   // ScriptURL
    std::string sess;         // session token for the links
    int max_line_length = 120;  // MaxLineLength: wrap width of the text printers
    bool debug = false;       // Debug: marker comment on HTML rows
    int alt = 0;              // the alternative asked for, by a part number inside it; 0: the last one shown
    bool remote = false;      // load the images of HTML parts from other servers
};

// Prints the rows for a body: the text behind the message header, with the
// message's Content-Type field value (empty when it has none). A body that
// mime_walk gives as one piece
// is shown by the message's own Content-Transfer-Encoding and Content-type,
// read through header: decoded and converted from the charset of that
// Content-type, an HTML body gets the HTML row whatever its encoding, a
// quoted-printable one the "Text*" row, anything else the plain text row.
// Output is flushed after each part, so a large message is not held twice.
void print_mime(const BodyView& view, HeaderCache& header, std::string_view body, std::string_view content_type);

// The rows that open an attached message (message/rfc822): its subject, From,
// To and Date, read from its header lines; its parts follow as the walk
// gives them.
void print_message_header(const BodyView& view, std::string_view header);

// The header row and content row of leaf part `number`; part is the text
// between its markers (header lines, blank line, body).
void print_part(const BodyView& view, std::string_view part, int number);

// Where the text printers write. A form's text area shows markup as text, so
// there they write no marker comment and no links, only the escaped text.
enum class TextTarget { Page, TextArea };

// The text printers take text in UTF-8 (part_text_utf8 gives it) and write
// it HTML-escaped: CR dropped, ends trimmed of CR, LF, tab and space. With
// wrap, a line breaks at its first space or tab after column
// max_line_length - 10, and at column max_line_length when there is none;
// columns are characters, so a break never splits one. On a page each
// writes a marker comment first; nothing for empty text.

// Decoded text; the wrapped line ends with LF after its space.
void print_text(std::string_view text, bool wrap, int max_line_length, TextTarget target = TextTarget::Page);

// Quoted-printable text in charset (empty: none declared) decoded and
// converted (part_text_utf8), then written as print_text writes it.
void print_quoted_printable(std::string_view text, std::string_view charset, bool wrap, int max_line_length,
                            TextTarget target = TextTarget::Page);

// Plain text, on a page with http://, https:// and ftp:// addresses made
// into links up to a delimiter (quote, "<", ">", white space) or the end of
// the text, however long: an address is never cut (the page wraps it for
// display); the wrapped line ends with CR LF after its space.
void print_plaintext(std::string_view text, bool wrap, int max_line_length, TextTarget target = TextTarget::Page);

// The inside of an HTML text in UTF-8 (between its body tags when it has
// them), sanitised under policy; blocked grows by the remote images left out.
void print_html_body(std::string_view text);
std::string html_body(std::string_view text, const HtmlPolicy& policy, int* blocked);

// The "Message: HTML", "Message: Text" and "Message part: Text*" rows, of
// text in UTF-8.
void print_html_row(std::string_view text, int columns, bool debug);
void print_text_row(std::string_view text, int columns, bool wrap, int max_line_length);
void print_qp_row(std::string_view text, int columns, bool wrap, int max_line_length);

// Decimal digits with "," between groups of three: 1234 gives "1,234".
std::string fmt_grouped(long long n);

}  // namespace veskal
