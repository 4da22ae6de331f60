/*
 * Derives the path of a user's message cache directory from cache base, user id, host and client
 * address, and deletes its part files or the directory itself. Clearing and removing do nothing
 * for an empty name.
 */
#include "app/workdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace veskal {

std::string message_cache_name(std::string_view cache_base, std::string_view userid,
                               std::string_view host, std::string_view client_addr) {
    if (cache_base.empty() || userid.empty() || host.empty()) return {};
    for (std::string_view part : {userid, host}) {
        // The four-character view includes the NUL byte, which a plain literal would stop before;
        // client_addr is not checked here.
        if (part.find_first_of(std::string_view("\\/:\0", 4)) != std::string_view::npos ||
            part.find("..") != std::string_view::npos)
            return {};
    }
    std::string name = std::string(cache_base) + kPathSep + std::string(userid) + "@" +
                       std::string(host) + "-" + std::string(client_addr);
    // An over-long name gives empty, like any refused part, so the caller works without a cache.
    if (name.size() > kMaxPath - 1) return {};
    return name;
}

void make_cache_base(const std::string& cache_base) {
    if (!cache_base.empty()) make_private_dir(cache_base);
}

std::string attach_folder(const std::string& message_cache) { return message_cache + kPathSep + "attach"; }

void clear_message_cache(const std::string& message_cache) {
    if (message_cache.empty()) return;
    delete_files(message_cache + kPathSep + "*.att");
    delete_files(message_cache + kPathSep + "*.blk");
}

void remove_message_cache(const std::string& message_cache) {
    if (message_cache.empty()) return;
    clear_message_cache(message_cache);
    // After a 20 ms pause the directory gets mode 0700 and is removed. rmdir removes only an empty
    // directory, so one still holding the attach folder stays. Neither result is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::chmod(message_cache.c_str(), 0700);
    ::rmdir(message_cache.c_str());
}

}  // namespace veskal
