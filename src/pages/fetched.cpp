#include "pages/fetched.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include "common/files.h"
#include "common/limits.h"

namespace veskal {

FetchedMessage::~FetchedMessage() {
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
    body_ = fetch_body(pop, n);
    if (pop.toolarge())
        toolarge_ = "This message is too large to show (over " + std::to_string(kMaxMessageBytes >> 20) + " MB)";
}

std::optional<std::string_view> FetchedMessage::fetch_body(POP3Class& pop, int n) {
    std::optional<TempFile> temp = TempFile::create();
    if (!temp) return pop.retrbody(n);
    if (pop.writebodytofile(temp->fd(), n) <= 0) return std::nullopt;
    struct stat st {};
    if (::fstat(temp->fd(), &st) != 0 || st.st_size <= 0) return std::nullopt;
    // The mapping keeps the pages when the descriptor is closed.
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, temp->fd(), 0);
    if (p == MAP_FAILED) return std::nullopt;
    map_ = p;
    size_ = static_cast<std::size_t>(st.st_size);
    const std::string_view text(static_cast<const char*>(map_), size_);
    const std::size_t blank = text.find("\r\n\r\n");
    return blank == std::string_view::npos ? text : text.substr(blank);
}

}  // namespace veskal
