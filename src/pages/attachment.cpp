#include "pages/attachment.h"

#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "app/workdir.h"
#include "cgi/response.h"
#include "common/limits.h"
#include "common/number.h"
#include "common/output.h"
#include "common/base64.h"
#include "common/text.h"
#include "common/utf8.h"
#include "mail/encode.h"
#include "mail/linereader.h"
#include "mail/pop3.h"
#include "mime/header.h"
#include "mime/mime.h"
#include "mime/parameters.h"
#include "mime/part_text.h"
#include "pages/mailbox.h"

namespace veskal {

namespace {

// The header source that reads the message RETR wrote to fd (its status line
// first) and gives its header as TOP n 0 would: the status line and the
// header up to and with the blank line that ends it. Nothing for a refusal,
// or for a header without end within the header cap, as TOP gives nothing
// then either.
HeaderCache::Fetch header_in_file(int fd) {
    return [fd](int) -> std::optional<std::string> {
        std::string text(kMaxHeaderBytes + kMaxReplyLine, '\0');
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
        if (!istarts_with(text, "+OK")) return std::nullopt;
        const std::size_t status_end = text.find("\r\n");
        if (status_end == std::string::npos) return std::nullopt;
        const std::size_t blank = text.find("\r\n\r\n", status_end);
        if (blank == std::string::npos || blank + 4 - (status_end + 2) > kMaxHeaderBytes) return std::nullopt;
        text.resize(blank + 4);
        return text;
    };
}

constexpr std::size_t npos = std::string_view::npos;

// A Base64 or quoted-printable body is decoded and written this many
// encoded bytes at a time, so a large attachment is never held whole a
// second time.
constexpr std::size_t kDecodePiece = 1 << 20;

// The longest file name written into the disposition line.
constexpr std::size_t kMaxFileName = 246;

// The bytes that a "Content-type" value may carry into a response header.
bool is_type_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$&^_.+-", c) != nullptr;
}

// "type/subtype" made of token characters; anything else is not passed on.
bool valid_type(std::string_view type) {
    const std::size_t slash = type.find('/');
    if (slash == npos || slash == 0 || slash + 1 == type.size()) return false;
    for (std::size_t i = 0; i < type.size(); ++i)
        if (i != slash && !is_type_char(type[i])) return false;
    return true;
}

// Types a browser shows without running anything.
bool inline_type(std::string_view type) {
    for (std::string_view safe : {"image/png", "image/jpeg", "image/gif", "image/bmp", "image/webp",
                                  "image/x-icon", "text/plain"})
        if (iequals(type, safe)) return true;
    return false;
}

// The part's name (the one the view shows) as the download writes it:
// without what could end its quotes, break the header line or name a path;
// spaces as "_", so that the name survives as one word; cut on a character
// boundary.
std::string clean_file_name(std::string_view name) {
    std::string clean;
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '/' || c == '\\') continue;
        clean += c == ' ' ? '_' : c;
    }
    return std::string(utf8_cut(clean, kMaxFileName));
}

// The file name parameters of the disposition line for a clean name (RFC
// 6266): filename="..." for every browser, each character beyond ASCII made
// "_" there, and beside it filename*=UTF-8''... with the name itself when it
// is not all ASCII: the same forms an outgoing attachment's name takes.
std::string filename_parameters(std::string_view name) {
    std::string parameters = "filename=\"" + ascii_fallback_name(name) + "\"";
    if (!is_ascii(name)) parameters += "; filename*=" + rfc2231_value(name);
    return parameters;
}

// Decodes Base64 text piece by piece; each piece but the last holds a
// multiple of four alphabet characters, so the bytes are those of decoding
// the text whole.
void write_base64_decoded(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    if (text.size() < 4) return;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = std::min(text.size(), start + kDecodePiece);
        if (end < text.size()) {
            const auto counted = std::count_if(text.begin() + static_cast<std::ptrdiff_t>(start),
                                               text.begin() + static_cast<std::ptrdiff_t>(end), is_base64_char);
            // Leave the characters of an unfinished group to the next piece.
            for (auto extra = counted % 4; extra > 0; --end)
                if (is_base64_char(text[end - 1])) --extra;
            if (end == start) end = text.size();
        }
        out() << DecodeString64(text.substr(start, end - start));
        out().flush();
        start = end;
    }
}

// Decodes quoted-printable text piece by piece, each piece but the last
// ending behind a line end, so no escape or soft line break is split.
void write_qp_decoded(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.size();
        if (text.size() - start > kDecodePiece) {
            const std::size_t lf = text.rfind('\n', start + kDecodePiece);
            end = lf == npos || lf < start ? text.size() : lf + 1;
        }
        out() << qp_decode_bytes(text.substr(start, end - start));
        out().flush();
        start = end;
    }
}

// The response for a part given as its text (header lines, blank line, body).
void send_part(std::string_view part, bool inline_allowed, bool rawcgi) {
    const std::string_view body = rtrimset_view(part_body(part), "\r\n\t ");
    std::string type = part_type(part);
    if (!valid_type(type)) type = "application/octet-stream";
    const bool shown = inline_allowed && inline_type(type);
    if (iequals(type, "text/plain")) type = "text/plain";

    const std::string name = clean_file_name(part_filename(part));
    const std::string encoding = part_field(part, "Content-Transfer-Encoding").value_or("");

    std::string disposition;
    if (!name.empty())
        disposition = std::string(shown ? "inline" : "attachment") + "; " + filename_parameters(name);
    else if (!shown)
        disposition = "attachment";
    static constexpr std::string_view kNoActiveContent[] = {"X-Content-Type-Options: nosniff",
                                                            "Content-Security-Policy: sandbox"};
    write_header({.content_type = type, .always_typed = true, .disposition = disposition, .extra = kNoActiveContent},
                 rawcgi);

    Output& o = out();

    if (iequals(encoding, "base64"))
        write_base64_decoded(ltrimset_view(body, "\r\n\t "));
    else if (iequals(encoding, "quoted-printable"))
        write_qp_decoded(body);
    else
        o << body.substr(0, body.find('\0'));
}

// An open message file mapped for reading, unmapped on destruction.
class MappedFile {
public:
    explicit MappedFile(int fd) {
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) return;
        void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p != MAP_FAILED) {
            data_ = p;
            size_ = static_cast<std::size_t>(st.st_size);
        }
    }
    ~MappedFile() {
        if (data_) ::munmap(data_, size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool ok() const { return data_ != nullptr; }
    std::string_view text() const { return {static_cast<const char*>(data_), size_}; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

void att_action(RequestContext& ctx, Action, const ActionArgs& args) {
    const Settings& s = ctx.settings;
    if (args.msg < 1 || !args.seq) finish_request();
    const int seq = leading_int(*args.seq);
    // Unnamed: nothing is left behind, however the request ends.
    std::optional<TempFile> temp = TempFile::create();
    if (!temp) finish_request();

    std::string content_type;
    int cut_at_mb = 0;
    {
        POP3Class pop;
        MailboxPages pages;
        pages.unreachable = [&] {
            error_page("Can't connect to remote server on specified port", s.CSSFile, s.RawCGI);
        };
        pages.closed = [&](MailboxLogin verdict) {
            if (verdict == MailboxLogin::Locked)
                error_page("The mailbox is already in use and is currently locked", s.CSSFile, s.RawCGI);
            pop.close();
            error_page("Can't access the mailbox - it may be busy", s.CSSFile, s.RawCGI);
        };
        pages.pipelined = true;
        open_mailbox(pop, s, ctx.session.host, ctx.session.userid, ctx.session.password, pages);
        pop.writebodytofile(temp->fd(), args.msg);
        // A message past its cap still gives the parts that arrived whole;
        // the connection is gone, and the file holds the message's header.
        if (pop.toolarge()) {
            cut_at_mb = static_cast<int>(pop.messagecap() >> 20);
        } else {
            // Where the server takes batches the header comes from the message
            // already in the file rather than from one more exchange.
            HeaderCache header(pop.pipelining() ? header_in_file(temp->fd()) : top_fetch(pop));
            content_type = hdr_unfolded(header, "Content-Type:", args.msg).value_or("");
            pop.quit();
        }
        pop.close();
    }
    att_send_from_file(temp->fd(), seq, content_type, s.CSSFile, s.RawCGI, cut_at_mb);
    finish_request();
}

void att_send(std::string_view part_text, bool inline_allowed, bool rawcgi) {
    if (trimset_view(part_text, "\r\n\t ").empty()) return;
    send_part(part_text, inline_allowed, rawcgi);
}

void att_send_from_file(int fd, int seq, std::string_view content_type, std::string_view css, bool rawcgi,
                        int cut_at_mb) {
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size == 0)
        error_page("Error: Local cache file is empty - try again", css, rawcgi);
    const MappedFile file(fd);
    if (!file.ok()) error_page("Error: Failed to open local temporary file - try again", css, rawcgi);

    const std::string_view message = file.text();
    const std::size_t header_end = message.find("\r\n\r\n");
    std::optional<std::string_view> part;
    // A cut message is walked by the Content-Type of the header it holds.
    std::string own_type;
    if (cut_at_mb > 0 && header_end != npos) {
        const std::string_view header = skipstatusline(message.substr(0, header_end + 2)).value_or("");
        own_type = header_field_value(header, "Content-Type", kMimeMaxPartHeader).value_or("");
        content_type = own_type;
    }
    if (header_end != npos) part = part_find(seq, message.substr(header_end + 4), content_type);
    if (cut_at_mb > 0 && (!part || !part_whole(*part, message.substr(header_end + 4))))
        error_page("This message is too large to download (over " + std::to_string(cut_at_mb) + " MB)", css, rawcgi);
    if (!part || trimset_view(*part, "\r\n\t ").empty())
        error_page("Error: No data was returned for this attachment - try again", css, rawcgi);

    att_send(*part, true, rawcgi);
}

}  // namespace veskal
