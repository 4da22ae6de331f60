/*
 * Serves the attach page and the helpers that the compose page and send action use for the
 * session's attachment folder. A post is read as multipart parts by read_posted_parts, and
 * store_uploads keeps only the parts from the "attach" file field, storing them all at once under
 * MaxAttachmentMB. attach_action stores files first, then handles one remove request, then shows
 * the compose page again when the post came from it, and otherwise the attach page. Every failure
 * ends the request through an error page or the store's unreachable page, so callers go on only
 * with good results.
 */
#include "pages/attach.h"

#include "app/config.h"
#include "app/context.h"
#include "app/session.h"
#include "app/workdir.h"
#include "cgi/form.h"
#include "cgi/request.h"
#include "cgi/response.h"
#include "common/html.h"
#include "common/output.h"
#include "common/utf8.h"
#include "pages/compose.h"

namespace veskal {

namespace {

// The centred table's width, in pixels.
constexpr int kAttachFormWidth = 600;
// The field of a remove button: the name of the file to remove.
constexpr std::string_view kRemoveField = "rmatt";
constexpr std::string_view kFileField = "attach";

// error_page ends the request. Being [[noreturn]], switch cases that call refuse need no break.
[[noreturn]] void refuse(const RequestContext& ctx, std::string_view message) {
    error_page(message, ctx.settings.CSSFile, ctx.settings.RawCGI);
}

std::string limit_text(int mb) { return std::to_string(mb) + " MB"; }

// A posted value as page text: UTF-8, as the forms post it.
std::string posted_value(const UploadReading& parts, std::string_view name) {
    auto value = upload_field(parts, name);
    // A missing field gives an empty string. A present one goes through repair_utf8 before it
    // reaches the page.
    return value ? repair_utf8(*value, value->size() * 3) : std::string();
}

}  // namespace

std::unique_ptr<AttachmentStore> user_attachments(const RequestContext& ctx) {
    // No message cache means no folder, which callers treat as having no attachments.
    if (ctx.message_cache.empty()) return nullptr;
    return request_store(ctx).attachments(ctx.message_cache);
}

std::vector<Attachment> listed_attachments(const RequestContext& ctx) {
    auto folder = user_attachments(ctx);
    if (!folder) return {};
    auto files = folder->list();
    // A nullopt list means the store cannot be reached; that page ends the request before the
    // dereference below.
    if (!files) store_unreachable_page(ctx);
    return std::move(*files);
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kKB = 1024, kMB = 1024 * 1024;
    if (bytes < kKB) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    // Kilobytes round up: 1025 bytes gives (1025 + 1023) / 1024 = 2, so "2 KB".
    if (bytes < kMB) return std::to_string((bytes + kKB - 1) / kKB) + " KB";
    // Megabytes round to the nearest tenth: 1,572,864 bytes gives (15,728,640 + 524,288) /
    // 1,048,576 = 15 tenths, so "1.5 MB".
    const std::uint64_t tenths = (bytes * 10 + kMB / 2) / kMB;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

void write_attachment_list(Output& o, const std::vector<Attachment>& files, std::string_view url,
                           std::string_view token) {
    o << "<b>Attachments</b>\n<table class=\"attachments\" border=\"0\">\n";
    for (const Attachment& file : files) {
        // The name is escaped both as cell text and as the button value. Clicking posts the whole
        // enclosing form to the attach action, with rmatt set to that name.
        o << "<tr><td>" << html_escape(file.name) << "</td><td align=\"right\">" << size_text(file.size)
          << "</td><td><button type=\"submit\" name=\"" << kRemoveField << "\" value=\"" << html_escape(file.name)
          << "\" formaction=\"" << url << "?action=attach&sess=" << token << "\" title=\"Remove "
          << html_escape(file.name) << "\">Remove</button></td></tr>\n";
    }
    o << "</table>\n";
}

void write_attach_input(Output& o, std::string_view url, std::string_view token) {
    // The file input uses the same field name as the attach page, so store_uploads takes files
    // from either form.
    o << "<input type=\"file\" name=\"" << kFileField << "\" aria-label=\"Files to attach\" multiple> "
      << "<input type=\"submit\" name=\"attnow\" value=\"Attach\" formaction=\"" << url << "?action=attach&sess="
      << token << "\">";
}

UploadReading read_posted_parts(const RequestContext& ctx, std::string_view body, std::string_view content_type) {
    const PostedForm form(body, content_type, ctx.env.SimpleServer);
    // A body that is not multipart yields an empty reading: no files, no fields. The attach page
    // then shows again unchanged.
    if (form.kind() != FormKind::Multipart) return {};
    UploadReading parts = read_uploads(body, form.boundary());
    switch (parts.error) {
    case UploadError::None: return parts;
    case UploadError::NoBoundary: refuse(ctx, "Your browser hasn't submitted the data in a way I could understand");
    case UploadError::Unterminated:
        refuse(ctx, "The upload is incomplete (a part has no closing boundary); nothing was attached or sent");
    case UploadError::TooManyParts:
        refuse(ctx, "One upload holds at most " + std::to_string(kMaxUploadParts) +
                        " files; nothing was attached or sent");
    }
    // This is reached only for an error value outside the cases above.
    refuse(ctx, "Your browser hasn't submitted the data in a way I could understand");
}

std::vector<std::string> store_uploads(const RequestContext& ctx, const UploadReading& parts, bool sending) {
    std::vector<NewAttachment> files;
    for (const UploadedFile& file : parts.files)
        if (file.field == kFileField) files.push_back({file.filename, file.bytes});
    // With nothing to store, the folder is never opened.
    if (files.empty()) return {};
    auto folder = user_attachments(ctx);
    const std::string outcome = sending ? "; they were not attached and the message was not sent. "
                                        : "; they were not attached. ";
    const std::string kept = "The files attached before are kept.";
    if (!folder) refuse(ctx, "Your attachment folder cannot be used" + outcome + kept);
    std::vector<std::string> names;
    const int mb = ctx.settings.MaxAttachmentMB;
    switch (folder->store(files, attachment_limit_bytes(mb), &names)) {
    case AttachResult::Stored: return names;
    case AttachResult::TooLarge:
        refuse(ctx, "The attachments of a message may come to at most " + limit_text(mb) +
                        " in all, and these files would pass that" + outcome + kept);
    case AttachResult::TooMany:
        refuse(ctx, "A message carries at most " + std::to_string(kMaxAttachmentFiles) + " attachments" + outcome +
                        kept);
    // The unreachable page ends the request, so this case does not reach the generic message.
    case AttachResult::Unreachable: store_unreachable_page(ctx);
    case AttachResult::FolderRefused:
    // A refused folder and a failed write share the generic message below.
    case AttachResult::WriteFailed: break;
    }
    refuse(ctx, "The files could not be stored" + outcome + kept);
}

void AttachPage(const RequestContext& ctx, std::string_view notice) {
    const std::string token = page_token(ctx);
    const std::string& url = ctx.env.ScriptURL;
    page_head(0, ctx.settings.CSSFile, kProductName, "Attach File", ctx.settings.RawCGI);
    Output& o = out();
    o << "</head>\n";
    open_main("Attach File");
    o << "<table align=\"center\" height=\"70%\" width=\"" << kAttachFormWidth
      << "px\" border=0>\n<tr>\n<td align=\"center\" valign=\"middle\">\n";
    o << "<form action=\"" << url << "?action=attach&sess=" << token
      << "\" name=\"form\" method=\"POST\" enctype=\"multipart/form-data\" accept-charset=\"UTF-8\">\n";
    o << "<center>\n";
    o << "<table ";
    // Plain browsers get colour attributes; the others get the CSS class.
    o << (response_options().PlainBrowser ? "bgcolor=\"darkblue\" border=0 cellspacing=1 "
                                          : "class=\"email\" border=\"1\" ");
    o << "cellspacing=\"0\" bordercolor=\"#808080\">\n";
    o << "<tr><td>";
    if (!notice.empty()) o << "<p>" << notice << "</p>\n";
    const std::vector<Attachment> files = listed_attachments(ctx);
    // The list appears only when there are files.
    if (!files.empty()) write_attachment_list(o, files, url, token);
    o << "<input type=\"file\" name=\"" << kFileField << "\" aria-label=\"Files to attach\" multiple>\n"
      << "<p><input type=\"submit\" value=\"Submit\" name=\"B1\"></p>\n"
      << "<p>At most " << limit_text(ctx.settings.MaxAttachmentMB) << " in all. <a href=\"" << url
      << "?action=send&sess=" << token << "\">Write a message</a></p>\n"
      << "</td></tr>" << "</table></center></form>\n" << "</td></tr></table>\n" << "</main></body></html>";
    finish_request();
}

void attach_action(RequestContext& ctx, Action, const ActionArgs&) {
    const Settings& s = ctx.settings;
    auto body = post_read(ctx.env.cgi, ctx.env.method, s.CSSFile, s.RawCGI, true);
    // Without a posted body, such as a GET, only the attach page is shown.
    if (!body) AttachPage(ctx, "");
    const UploadReading parts = read_posted_parts(ctx, *body, ctx.env.cgi.content_type.value_or(""));
    const std::vector<std::string> stored = store_uploads(ctx, parts, false);
    std::string notice;
    if (!stored.empty())
        notice = std::to_string(stored.size()) + (stored.size() == 1 ? " file" : " files") + " attached.";
    if (auto name = upload_field(parts, kRemoveField)) {
        auto folder = user_attachments(ctx);
        // With no folder the result is false rather than nullopt: nothing is removed and no error
        // appears. nullopt means the store could not be reached.
        std::optional<bool> removed = folder ? folder->remove(*name) : false;
        if (!removed) store_unreachable_page(ctx);
        // The name is escaped because the notice is written into the page as HTML.
        if (*removed) notice += (notice.empty() ? "" : " ") + html_escape(std::string(*name)) + " removed.";
    }
    // The "text" field marks a post from the compose form. That page is shown again with what was
    // typed, and it ends the request before the attach page below.
    if (upload_field(parts, "text")) {
        const ComposeDraft draft{posted_value(parts, "emfr"), posted_value(parts, "emto"),
                                 posted_value(parts, "emcc"), posted_value(parts, "embc"),
                                 posted_value(parts, "emsu"), posted_value(parts, "text")};
        // The session's attachment folder is made before the compose page is shown.
        if (!ctx.message_cache.empty()) make_private_dir(attach_folder(ctx.message_cache));
        ComposePage(ctx, page_token(ctx), {}, &draft);
    }
    AttachPage(ctx, notice);
}

}  // namespace veskal
