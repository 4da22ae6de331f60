// The per-user message cache: the working directory of a user's message views
// and attachments beside the program. Private to the program's user (0700).
#pragma once

#include <string>
#include <string_view>

#include "common/files.h"

namespace veskal {

// The user's MessageCache directory: cache_base/userid@host-client_addr.
// Empty, so that the request works without a cache, when user id or host is
// empty, the name would exceed 259 characters, or user id or host holds a
// separator, ":", "..", or a NUL byte.
std::string message_cache_name(std::string_view cache_base, std::string_view userid,
                               std::string_view host, std::string_view client_addr);
// Creates the cache base (nothing for an empty name).
void make_cache_base(const std::string& cache_base);
// The attachment folder inside a MessageCache directory.
std::string attach_folder(const std::string& message_cache);
// Deletes the part files "*.blk" and "*.att" (nothing for an empty name).
void clear_message_cache(const std::string& message_cache);
// At logout: clears the cache and removes its directory, which stays when it
// still holds the attachment folder or any other file.
void remove_message_cache(const std::string& message_cache);

}  // namespace veskal
