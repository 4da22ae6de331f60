// One message fetched whole for a page, before the page is written, so that
// the mailbox is unlocked (QUIT) while it renders: the header (the TOP reply)
// and, when asked for, the message from the blank line that ends its header,
// as retrbody gives it. A large message arrives several times faster written
// to a file as it comes than collected in a growing reply, so it goes through
// an unnamed temporary file whenever one can be made, mapped rather than
// copied back in. A message past the cap (MaxMessageMB) is kept up to it: a
// page says it is too large and may offer the parts that arrived whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mail/pop3.h"

namespace veskal {

class FetchedMessage {
public:
    FetchedMessage() = default;
    FetchedMessage(const FetchedMessage&) = delete;
    FetchedMessage& operator=(const FetchedMessage&) = delete;
    ~FetchedMessage();

    // The header of message n and, with with_body, its body; nothing for n < 1.
    void fetch(POP3Class& pop, int n, bool with_body);

    const std::optional<std::string>& header() const { return header_; }
    // The message as it arrived, header included, without the status line.
    const std::optional<std::string_view>& message() const { return message_; }
    const std::optional<std::string_view>& body() const { return body_; }
    // What a page says instead when the header or the message passed its cap.
    const std::string& toolarge() const { return toolarge_; }
    // Whether the message passed its cap: message() and body() then end
    // where the cap cut them.
    bool cut() const { return cut_; }

private:
    std::optional<std::string_view> fetch_message(POP3Class& pop, int n);

    std::optional<std::string> header_;
    std::optional<std::string_view> message_;
    std::optional<std::string_view> body_;
    bool cut_ = false;
    std::string toolarge_;
    void* map_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace veskal
