#include "pages/attachment.h"

#include <optional>
#include <string>

#include "app/workdir.h"
#include "cgi/response.h"
#include "common/limits.h"
#include "common/number.h"
#include "common/output.h"
#include "mail/pop3.h"
#include "mime/header.h"
#include "mime/mime.h"
#include "pages/mailbox.h"

namespace veskal {

void att_action(RequestContext& ctx, Action, const ActionArgs& args) {
    const Settings& s = ctx.settings;
    if (args.msg < 1 || !args.seq) finish_request();
    const int seq = leading_int(*args.seq);
    // Unnamed: nothing is left behind, however the request ends.
    std::optional<TempFile> temp = TempFile::create();
    if (!temp) finish_request();

    std::optional<std::string> boundary;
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
        open_mailbox(pop, s.POPPort, ctx.session.host, ctx.session.userid, ctx.session.password, pages);
        pop.writebodytofile(temp->fd(), args.msg);
        if (pop.toolarge()) {
            pop.close();
            error_page("This message is too large to download (over " + std::to_string(kMaxMessageBytes >> 20) +
                           " MB)",
                       s.CSSFile, s.RawCGI);
        }
        HeaderCache header(top_fetch(pop));
        boundary = hdr_boundary(header, args.msg);
        pop.quit();
        pop.close();
    }
    att_send_from_file(temp->fd(), seq, boundary.value_or(""), s.CSSFile, s.RawCGI);
    finish_request();
}

}  // namespace veskal
