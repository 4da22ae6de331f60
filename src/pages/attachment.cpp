#include "pages/attachment.h"

#include <optional>
#include <string>

#include "app/workdir.h"
#include "cgi/response.h"
#include "common/number.h"
#include "common/output.h"
#include "mail/pop3.h"
#include "mime/header.h"
#include "mime/mime.h"

namespace veskal {

namespace {

constexpr int kTempNameLength = 16;

}  // namespace

void att_action(RequestContext& ctx, Action, const ActionArgs& args) {
    const Settings& s = ctx.settings;
    if (args.msg < 1 || !args.seq) finish_request();
    const int seq = leading_int(*args.seq);
    // Removed when this object goes, error pages included: they end the
    // request by unwinding through here.
    std::optional<TempFile> temp = TempFile::create("tmp", kTempNameLength);
    if (!temp) finish_request();

    std::optional<std::string> boundary;
    {
        POP3Class pop;
        pop.setport(s.POPPort);
        pop.sethost(ctx.session.host);
        if (!pop.popconnect()) error_page("Can't connect to remote server on specified port", s.CSSFile, s.RawCGI);
        if (pop.user(ctx.session.userid) == 1 && pop.pass(ctx.session.password) == -1)
            error_page("The mailbox is already in use and is currently locked", s.CSSFile, s.RawCGI);
        if (!pop.loggedin()) {
            pop.close();
            error_page("Can't access the mailbox - it may be busy", s.CSSFile, s.RawCGI);
        }
        pop.writebodytofile(temp->path(), args.msg);
        HeaderCache header([&pop](int msg) -> std::optional<std::string> {
            auto reply = pop.top(msg);
            if (!reply) return std::nullopt;
            return std::string(*reply);
        });
        boundary = hdr_boundary(header, args.msg);
        pop.quit();
        pop.close();
    }
    att_send_from_file(temp->path(), seq, boundary.value_or(""), s.CSSFile, s.RawCGI);
    finish_request();
}

}  // namespace veskal
