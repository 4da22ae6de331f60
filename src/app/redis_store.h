// The state store in a Redis server (RESP, through hiredis), shared by every
// web host that names the same server.
//
// Keys, all under the prefix "veskal:":
//   veskal:flags:<h>          hash: SessionExpired, LoggedOutAt of the user
//                             section whose SHA-256 (hex) is h
//   veskal:attach:<s>         hash: attachment name -> size, of the scope
//                             (user id "@" host "-" client address, the name
//                             of the working directory) whose SHA-256 is s
//   veskal:attach:<s>:<n>     the bytes of the attachment whose name hashes to n
// Hashing keeps user text out of the key structure. The attachment keys live
// a day (kAttachmentTtl) from the scope's last upload. Several keys change
// in one MULTI/EXEC, under WATCH where the change depends on what was read.
//
// The client opens one connection, on the first command, with bounded
// connect and read waits; a refused or timed-out connection, a refused AUTH
// or SELECT, a reply that is not RESP or passes its size cap, all make the
// store unreachable for the rest of the request: no operation then falls
// back to anything. The password goes only into AUTH, never into a log,
// trace or error text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state_store.h"

namespace veskal {

inline constexpr int kAttachmentTtl = 86400;
inline constexpr int kRedisConnectSeconds = 10;
inline constexpr int kRedisReadSeconds = 30;
// The largest reply but an attachment's bytes, which are read in pieces of
// kRedisChunk.
inline constexpr std::size_t kMaxRedisReply = 1 << 20;
inline constexpr std::size_t kRedisChunk = 1 << 20;

// One reply, copied out of hiredis and checked.
struct RedisValue {
    enum class Type { Nil, Integer, Text, Status, Error, Array } type = Type::Nil;
    long long integer = 0;
    std::string text;
    std::vector<RedisValue> items;
};

// One connection to a Redis server, opened by the first run().
class RedisLink {
public:
    explicit RedisLink(StoreLocation location);
    ~RedisLink();
    RedisLink(const RedisLink&) = delete;
    RedisLink& operator=(const RedisLink&) = delete;

    // Sends the commands at once and reads one reply each, every reply at
    // most max_reply bytes. nullopt when the server cannot be reached or
    // misbehaves; the link stays failed then. An error reply is a value.
    std::optional<std::vector<RedisValue>> run(const std::vector<std::vector<std::string_view>>& commands,
                                               std::size_t max_reply = kMaxRedisReply);
    bool failed() const { return failed_; }
    const StoreLocation& location() const { return location_; }

private:
    struct Context;
    bool open();
    std::optional<RedisValue> read_reply(std::size_t max_reply);

    StoreLocation location_;
    std::unique_ptr<Context> context_;
    bool failed_ = false;
};

std::unique_ptr<StateStore> make_redis_store(const StoreLocation& location);

}  // namespace veskal
