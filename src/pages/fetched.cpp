/*
 * Fills a FetchedMessage over a logged-in POP3 connection: fetch takes the TOP header, stops when
 * that passed its cap, then, if asked, takes the message through fetch_message. That writes it to
 * a temporary file and maps it, holding map_ and size_ until the destructor, or falls back to the
 * RETR reply. body_ is a view into message_.
 */
#include "pages/fetched.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include "common/files.h"
#include "common/limits.h"

namespace veskal {

FetchedMessage::~FetchedMessage() {
    // map_ is set only after a successful mmap, so a message taken through RETR, or never fetched,
    // has nothing to unmap.
    if (map_) ::munmap(map_, size_);
}

void FetchedMessage::fetch(POP3Class& pop, int n, bool with_body) {
    if (n < 1) return;
    if (auto reply = pop.top(n)) header_ = std::string(*reply);
    if (pop.toolarge()) {
        toolarge_ = "This message's header is too large to show (over " + std::to_string(kMaxHeaderBytes >> 10) + " kB)";
        return;
    }
    if (!with_body) return;
    message_ = fetch_message(pop, n);
    if (message_) {
        const std::size_t blank = message_->find("\r\n\r\n");
        // The body starts at the "\r\n\r\n" itself, keeping the blank line; without one, the whole
        // message is the body.
        body_ = blank == std::string_view::npos ? *message_ : message_->substr(blank);
    }
    if (pop.toolarge()) {
        cut_ = true;
        toolarge_ = "This message is too large to show (over " + std::to_string(pop.messagecap() >> 20) + " MB)";
    }
}

std::optional<std::string_view> FetchedMessage::fetch_message(POP3Class& pop, int n) {
    std::optional<TempFile> temp = TempFile::create();
    if (!temp) {
        const std::optional<std::string_view> reply = pop.retr(n);
        if (!reply || reply->starts_with("-ERR")) return std::nullopt;
        return skipstatusline(*reply);
    }
    // A write that stopped at the cap still goes on: the file holds the message up to the cap.
    if (pop.writebodytofile(temp->fd(), n) <= 0 && !pop.toolarge()) return std::nullopt;
    struct stat st {};
    // A zero-length file cannot be mapped, so it counts as no message.
    if (::fstat(temp->fd(), &st) != 0 || st.st_size <= 0) return std::nullopt;
    // The mapping keeps the pages when the descriptor is closed.
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, temp->fd(), 0);
    if (p == MAP_FAILED) return std::nullopt;
    map_ = p;
    size_ = static_cast<std::size_t>(st.st_size);
    return skipstatusline(std::string_view(static_cast<const char*>(map_), size_));
}

}  // namespace veskal
