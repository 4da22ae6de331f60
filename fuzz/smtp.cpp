// The SMTP reply reader: a whole dialogue (greeting, EHLO or HELO, AUTH,
// MAIL FROM, RCPT TO, DATA, the end of the data) against a server whose side
// is the input, and the EHLO SIZE reader.
//
// Input: a mode byte (bit 0: authenticating, so EHLO and AUTH; bit 1: trace
// lines on, which quote the replies; bit 7: over TLS, the input being what
// comes after the handshake; bit 6 with it: upgraded with STARTTLS rather
// than implicit), then what the server sends.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "loopback.h"
#include "mail/smtp.h"

using namespace veskal;
using veskal::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::Listener listener;
    fuzz::discard_output();  // trace lines
    std::string_view in(reinterpret_cast<const char*>(data), size);
    unsigned mode = fuzz::take_byte(in);

    SMTPClass::get_size_from_ehlo_capa(in);

    const bool tls = (mode & 0x80) != 0;
    const bool starttls = tls && (mode & 0x40) != 0;
    std::optional<fuzz::TlsScript> upgrade;
    if (starttls)
        upgrade = fuzz::LoopbackTls::get().script("220 ready\r\n250-mail.example.com\r\n250 STARTTLS\r\n", "STARTTLS",
                                                  "220 go ahead\r\n");
    else if (tls)
        upgrade = fuzz::LoopbackTls::get().script();
    fuzz::ScriptedPeer peer(listener, std::string(in), std::move(upgrade));
    SMTPClass smtp;
    smtp.sethost("127.0.0.1");
    smtp.setport(listener.port());
    smtp.setreadtimeout(fuzz::ScriptedPeer::kWaitMs);

    SmtpDialogue dialogue;
    dialogue.host = "127.0.0.1";
    dialogue.port = listener.port();
    dialogue.helo_name = "client.example";
    dialogue.from = "Bob <bob@example.com>";
    dialogue.recipients = {"alice@example.com", "", "carol@example.com"};
    dialogue.trace = (mode & 2) != 0;
    if (tls) {
        dialogue.security = starttls ? Security::StartTls : Security::Tls;
        dialogue.tls = fuzz::LoopbackTls::get().client;
    }
    if (mode & 1) {
        dialogue.auth_user = "bob";
        dialogue.auth_password = "secret";
        dialogue.authenticate = true;
    }
    if (smtp.start_dialogue(dialogue)) return 0;  // refused: the dialogue has ended

    if (smtp.data(".leading dot\r\nbody\r\n", false, "Subject: fuzz\r\n\r\n")) {
        smtp.send_data("\r\n--b1--");
        int code = smtp.close_data_conversation();
        check(code >= 0 && code <= 999, "reply code outside three digits");
    }
    check(smtp.last_reply().size() <= (kSmtpMaxReplyLine + 2) * kSmtpMaxReplyLines,
          "a reply over its line and count limits");
    smtp.quit();
    return 0;
}
