/*
 * Keeps per-user flags and uploaded attachments in a Redis server through hiredis. RedisLink owns
 * one connection, opened by the first run(), which also authenticates and selects the database.
 * Each run() pipelines all its commands, then reads one reply per command in order; after any
 * failure the link refuses every later call. RedisStore keeps flags in a hash per section and
 * hands its link to RedisAttachments. RedisAttachments pairs an index hash of names and sizes with
 * one string key per file, changes both under WATCH/MULTI/EXEC with bounded retries, and copies
 * files out in chunks to a scratch directory it removes when destroyed.
 */
#include "app/redis_store.h"

#include <fcntl.h>
#include <signal.h>
#include <hiredis/hiredis.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>

#include "app/ini.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/number.h"
#include "common/sha256.h"

namespace veskal {

namespace {

// Every key built here starts with this prefix, and each part taken from a user is added only as a
// SHA-256 hex digest, so a name never shapes the key's layout.
constexpr std::string_view kPrefix = "veskal:";
// Replies nest one level (EXEC's array of replies); an array holds at most
// this many items (a store of kMaxAttachmentFiles files queues a few hundred).
constexpr int kMaxDepth = 2;
constexpr std::size_t kMaxItems = 8 * kMaxAttachmentFiles + 64;
// A flag's value is a word or a number.
constexpr std::size_t kMaxFlagText = 64;
// Tries of a change whose WATCH saw another request's change first.
constexpr int kWatchTries = 5;

using Clock = std::chrono::steady_clock;

// hiredis writes with write(), which raises SIGPIPE when the server has gone;
// while this lives the write fails with EPIPE instead of ending the process.
class SigpipeIgnored {
public:
    // Saves the current SIGPIPE disposition in saved_, which the destructor puts back, so the
    // process's handling changes only while this object lives.
    SigpipeIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &saved_);
    }
    ~SigpipeIgnored() { ::sigaction(SIGPIPE, &saved_, nullptr); }
    SigpipeIgnored(const SigpipeIgnored&) = delete;
    SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

private:
    struct sigaction saved_ {};
};

// Lets a unique_ptr free a hiredis reply, nested elements included, through freeReplyObject.
struct ReplyFree {
    void operator()(void* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<void, ReplyFree>;

// Copies a hiredis reply tree into RedisValue, so no hiredis memory outlives read_reply. The
// result is nullopt for an unknown type or a malformed, too wide or too deep reply. Example:
// EXEC's array is at depth 0. An array among its items, at depth 1, is taken, but an array inside
// that one would be at depth 2 and is refused.
std::optional<RedisValue> copy_reply(const redisReply* r, int depth) {
    RedisValue v;
    switch (r->type) {
    case REDIS_REPLY_NIL: return v;
    case REDIS_REPLY_INTEGER:
        v.type = RedisValue::Type::Integer;
        v.integer = r->integer;
        return v;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
        v.type = r->type == REDIS_REPLY_STRING   ? RedisValue::Type::Text
                 : r->type == REDIS_REPLY_STATUS ? RedisValue::Type::Status
                                                 : RedisValue::Type::Error;
        // A non-zero length with no buffer is refused before assign could read through a null
        // pointer.
        if (r->len > 0 && !r->str) return std::nullopt;
        v.text.assign(r->str, static_cast<std::size_t>(r->len));
        return v;
    case REDIS_REPLY_ARRAY:
        if (depth >= kMaxDepth || r->elements > kMaxItems || (r->elements > 0 && !r->element)) return std::nullopt;
        v.type = RedisValue::Type::Array;
        for (std::size_t i = 0; i < r->elements; ++i) {
            auto item = copy_reply(r->element[i], depth + 1);
            if (!item) return std::nullopt;
            v.items.push_back(std::move(*item));
        }
        return v;
    default: return std::nullopt;
    }
}

// Our own digest, not EVP's: the first EVP digest of a process builds
// OpenSSL's tables of every algorithm, and every request is a new process.
std::string sha256_hex(std::string_view text) {
    // Two lowercase hex characters per digest byte, high nibble first: the byte 0xa3 gives "a3",
    // so a 32-byte digest gives 64 characters.
    const auto digest = sha256(text);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// Anything but an error reply counts as success, Nil included.
bool is_ok(const RedisValue& v) { return v.type != RedisValue::Type::Error; }

// Every reply came and none is an error.
bool succeeded(const std::optional<std::vector<RedisValue>>& replies) {
    return replies && std::all_of(replies->begin(), replies->end(), is_ok);
}

// A stored number: digits only, below 2^50.
std::optional<std::uint64_t> stored_size(const RedisValue& v) {
    // At most 15 digits: 999999999999999 is below 2^50, so n * 10 + digit can never overflow 64
    // bits. An empty text, a sign or a space is refused.
    if (v.type != RedisValue::Type::Text || v.text.empty() || v.text.size() > 15) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v.text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

}  // namespace

// ---- the connection ----------------------------------------------------------------

struct RedisLink::Context {
    struct Free {
        void operator()(redisContext* c) const { redisFree(c); }
    };
    // Freed with redisFree whenever the link is destroyed or open() replaces the context.
    std::unique_ptr<redisContext, Free> c;
};

RedisLink::RedisLink(StoreLocation location) : location_(std::move(location)) {}
RedisLink::~RedisLink() = default;

// Connects within kRedisConnectSeconds, then sets kRedisReadSeconds as the wait of each later
// socket read. When a password or a non-zero database is set, AUTH and then SELECT go through
// run(), and each must answer with a status reply. False on any failure; run() then marks the link
// failed.
bool RedisLink::open() {
    const timeval connect_wait{kRedisConnectSeconds, 0};
    const timeval read_wait{kRedisReadSeconds, 0};
    context_ = std::make_unique<Context>();
    context_->c.reset(redisConnectWithTimeout(location_.host.c_str(), location_.port, connect_wait));
    if (!context_->c || context_->c->err || redisSetTimeout(context_->c.get(), read_wait) != REDIS_OK) return false;
    std::vector<std::vector<std::string_view>> hello;
    if (!location_.password.empty()) hello.push_back({"AUTH", location_.password});
    // Declared outside the push so that hello's view into it stays valid until run() below
    // returns.
    const std::string db = std::to_string(location_.db);
    if (location_.db != 0) hello.push_back({"SELECT", db});
    if (hello.empty()) return true;
    // context_ is already set, so this run() does not call open() again; if it fails, it sets
    // failed_ itself.
    auto replies = run(hello);
    if (!replies) return false;
    for (const RedisValue& v : *replies)
        if (v.type != RedisValue::Type::Status) return false;
    return true;
}

// Takes one complete reply, first from bytes hiredis already holds, otherwise reading more from
// the socket until a reply parses. nullopt when the whole wait passes kRedisReadSeconds, a read
// fails, or more than max_reply plus 64 KiB arrives for this one reply.
std::optional<RedisValue> RedisLink::read_reply(std::size_t max_reply) {
    redisContext* c = context_->c.get();
    const auto deadline = Clock::now() + std::chrono::seconds(kRedisReadSeconds);
    std::size_t taken = 0;
    for (;;) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return std::nullopt;
        // The reply is freed when this scope ends, after copy_reply has made its copy.
        if (raw) {
            ReplyPtr reply(raw);
            return copy_reply(static_cast<const redisReply*>(raw), 0);
        }
        // Each read waits at most the socket's time-out; a server that
        // trickles bytes is cut at the same bound in all.
        if (Clock::now() > deadline) return std::nullopt;
        const std::size_t before = c->reader->len;
        if (redisBufferRead(c) != REDIS_OK) return std::nullopt;
        taken += c->reader->len - before;
        // Room for the framing (and the start of the next reply) beside the payload.
        if (taken > max_reply + 64 * 1024) return std::nullopt;
    }
}

// Opens the connection on first use, appends all commands to one pipeline, writes them, then reads
// exactly one reply per command. Any failure sets failed_, and from then on every call returns
// nullopt without touching the server, so a failed connection is never tried again.
std::optional<std::vector<RedisValue>> RedisLink::run(const std::vector<std::vector<std::string_view>>& commands,
                                                      std::size_t max_reply) {
    if (failed_) return std::nullopt;
    if (!context_) {
        // open() runs its own commands through here once the context is set.
        if (!open()) {
            failed_ = true;
            context_.reset();
            return std::nullopt;
        }
        if (failed_) return std::nullopt;
    }
    redisContext* c = context_->c.get();
    for (const auto& command : commands) {
        // argv points into the callers' strings, which must live until redisAppendCommandArgv has
        // formatted them into the output buffer. The lengths let an argument hold NUL or any other
        // binary byte.
        std::vector<const char*> argv;
        std::vector<std::size_t> lengths;
        for (std::string_view arg : command) {
            argv.push_back(arg.data());
            lengths.push_back(arg.size());
        }
        if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()) != REDIS_OK) {
            failed_ = true;
            return std::nullopt;
        }
    }
    // SIGPIPE stays ignored for the rest of this call, covering the writes below and the reads
    // after them.
    const SigpipeIgnored no_sigpipe;
    int done = 0;
    // Each redisBufferWrite writes part of the output buffer and sets done once all of it is sent.
    while (!done)
        if (redisBufferWrite(c, &done) != REDIS_OK) {
            failed_ = true;
            return std::nullopt;
        }
    std::vector<RedisValue> replies;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        auto reply = read_reply(max_reply);
        if (!reply) {
            failed_ = true;
            return std::nullopt;
        }
        replies.push_back(std::move(*reply));
    }
    return replies;
}

namespace {

using Commands = std::vector<std::vector<std::string_view>>;

// ---- the attachments ---------------------------------------------------------------

class RedisAttachments final : public AttachmentStore {
public:
    // The index key is the prefix, "attach:" and the hex digest of scope. Each file's data key
    // adds ":" and the hex digest of its name, so all keys of one scope share one stem.
    RedisAttachments(RedisLink& link, const std::string& scope, std::string scratch_base)
        : link_(link), index_(std::string(kPrefix) + "attach:" + sha256_hex(scope)),
          scratch_base_(std::move(scratch_base)) {}
    // The scratch copies live exactly as long as this object.
    ~RedisAttachments() override { drop_scratch(); }

    std::optional<std::vector<Attachment>> list() override;
    AttachResult store(const std::vector<NewAttachment>& files, std::uint64_t limit_bytes,
                       std::vector<std::string>* names) override;
    std::optional<bool> remove(std::string_view name) override;
    bool clear() override;
    AttachResult message_files(std::vector<std::string>& paths) override;

private:
    std::string data_key(std::string_view name) const { return index_ + ":" + sha256_hex(name); }
    // The index read from the reply of HGETALL: clean names with their
    // sizes, by name. Entries that are not are left out.
    static std::optional<std::vector<Attachment>> read_index(const RedisValue& reply);
    // One attempt: WATCH, read, MULTI ... EXEC. nullopt when the server
    // cannot be reached; Nil in `outcome` when the watch fired.
    std::optional<AttachResult> try_store(const std::vector<NewAttachment>& files, std::uint64_t limit_bytes,
                                          std::vector<std::string>* names);
    std::optional<bool> try_clear();
    bool copy_out(const Attachment& file, const std::string& path);
    void drop_scratch();

    RedisLink& link_;
    std::string index_;
    std::string scratch_base_;
    // The mkdtemp directory, made by the first message_files call and reused by later ones.
    std::string scratch_;
    // Every file copy_out created, recorded right after its open so that a partly written file is
    // removed too.
    std::vector<std::string> scratch_files_;
};

// An odd item count is a malformed reply. Example: the pairs [a.txt, 12, b, x] keep only a.txt,
// because "x" is no stored size. The result is sorted by name, so listings come in a stable order.
std::optional<std::vector<Attachment>> RedisAttachments::read_index(const RedisValue& reply) {
    if (reply.type != RedisValue::Type::Array || reply.items.size() % 2 != 0) return std::nullopt;
    std::vector<Attachment> files;
    for (std::size_t i = 0; i + 1 < reply.items.size(); i += 2) {
        const RedisValue& name = reply.items[i];
        auto size = stored_size(reply.items[i + 1]);
        // Only a name that clean_attachment_name leaves unchanged is listed; message_files joins
        // these names to the scratch directory.
        if (name.type != RedisValue::Type::Text || !size || clean_attachment_name(name.text) != name.text) continue;
        files.push_back({name.text, *size});
    }
    std::sort(files.begin(), files.end(), [](const Attachment& a, const Attachment& b) { return a.name < b.name; });
    return files;
}

std::optional<std::vector<Attachment>> RedisAttachments::list() {
    auto replies = link_.run({{"HGETALL", index_}});
    if (!replies) return std::nullopt;
    auto files = read_index(replies->front());
    // The cut comes after sorting, so the names that sort first are kept.
    if (files && files->size() > kMaxAttachmentFiles) files->resize(kMaxAttachmentFiles);
    return files;
}

std::optional<AttachResult> RedisAttachments::try_store(const std::vector<NewAttachment>& files,
                                                        std::uint64_t limit_bytes, std::vector<std::string>* names) {
    // WATCH and HGETALL share one pipeline, so the index read is the one the watch guards. Any
    // change to the index key before EXEC makes EXEC answer Nil.
    auto read = link_.run({{"WATCH", index_}, {"HGETALL", index_}});
    if (!read) return std::nullopt;
    auto present = read_index((*read)[1]);
    if (!present) return std::nullopt;
    // Only a Stored answer here lets names be chosen. Any other answer ends the attempt with that
    // result after the watch is released.
    AttachResult room = attachment_room(*present, files, limit_bytes);
    std::set<std::string> taken;
    for (const Attachment& file : *present) taken.insert(file.name);
    std::vector<std::string> stored;
    for (const NewAttachment& file : files) {
        if (room != AttachResult::Stored) break;
        // Names are claimed in taken, which starts with the present names and grows with each new
        // one, so two uploads named alike in one call cannot both get the same name.
        auto name = take_free_name(clean_attachment_name(file.name), [&](const std::string& candidate) {
            return taken.insert(candidate).second ? NameTaking::Took : NameTaking::Taken;
        });
        if (!name) room = AttachResult::WriteFailed;
        else stored.push_back(std::move(*name));
    }
    if (room != AttachResult::Stored) {
        // UNWATCH releases the watch when no transaction follows; a failure to send it counts as
        // an unreachable server.
        if (!link_.run({{"UNWATCH"}})) return std::nullopt;
        return room;
    }
    // Strings the commands point into; a deque never moves what it holds.
    std::deque<std::string> held;
    // Each view points into a deque element that stays put while held lives, which covers the run
    // below.
    auto hold = [&](std::string text) -> std::string_view { return held.emplace_back(std::move(text)); };
    const std::string_view ttl = hold(std::to_string(kAttachmentTtl));
    Commands change{{"MULTI"}};
    for (std::size_t i = 0; i < files.size(); ++i) {
        // stored holds exactly one name per file, because any loop exit before the end returned
        // above, so stored[i] belongs to files[i].
        change.push_back({"SET", hold(data_key(stored[i])), files[i].bytes, "EX", ttl});
        change.push_back({"HSET", index_, stored[i], hold(std::to_string(files[i].bytes.size()))});
    }
    // The whole set ages from this upload, so no file outlives its index entry.
    for (const Attachment& file : *present) change.push_back({"EXPIRE", hold(data_key(file.name)), ttl});
    change.push_back({"EXPIRE", index_, ttl});
    change.push_back({"EXEC"});
    // MULTI through EXEC go in one pipeline. The replies before EXEC only acknowledge queuing, and
    // EXEC's array holds the real results.
    auto replies = link_.run(change);
    if (!replies) return std::nullopt;
    const RedisValue& exec = replies->back();
    if (exec.type == RedisValue::Type::Nil) return AttachResult::Unreachable;  // the watch fired: try again
    // An error inside EXEC's array means one command failed, though the others may have been
    // applied.
    if (exec.type != RedisValue::Type::Array || !std::all_of(exec.items.begin(), exec.items.end(), is_ok))
        return AttachResult::WriteFailed;
    // names is filled only on success, with the stored names in the order of files.
    if (names) *names = std::move(stored);
    return AttachResult::Stored;
}

// Tries again while try_store reports Unreachable, which it returns for a fired watch, up to
// kWatchTries attempts. A link failure ends at once as Unreachable. A watch that fires on every
// attempt ends as WriteFailed.
AttachResult RedisAttachments::store(const std::vector<NewAttachment>& files, std::uint64_t limit_bytes,
                                     std::vector<std::string>* names) {
    for (int i = 0; i < kWatchTries; ++i) {
        auto outcome = try_store(files, limit_bytes, names);
        if (!outcome) return AttachResult::Unreachable;
        if (*outcome != AttachResult::Unreachable) return *outcome;
    }
    return AttachResult::WriteFailed;
}

// HDEL and DEL run in one MULTI, so the index entry and the data go together. true only when HDEL
// removed an entry (reply 1); false when the name was not indexed; nullopt when the link failed or
// EXEC gave no array.
std::optional<bool> RedisAttachments::remove(std::string_view name) {
    const std::string key = data_key(name);
    auto replies = link_.run({{"MULTI"}, {"HDEL", index_, name}, {"DEL", key}, {"EXEC"}});
    if (!replies) return std::nullopt;
    const RedisValue& exec = replies->back();
    if (exec.type != RedisValue::Type::Array) return std::nullopt;
    return !exec.items.empty() &&
           exec.items[0].type == RedisValue::Type::Integer && exec.items[0].integer == 1;
}

// Deletes each data key named in the index, then the index itself, under a WATCH, so a file
// indexed between HKEYS and EXEC aborts the attempt. true: cleared; false: the watch fired;
// nullopt: failure.
std::optional<bool> RedisAttachments::try_clear() {
    auto read = link_.run({{"WATCH", index_}, {"HKEYS", index_}});
    if (!read) return std::nullopt;
    const RedisValue& keys = (*read)[1];
    if (keys.type != RedisValue::Type::Array) return std::nullopt;
    std::deque<std::string> held;
    Commands change{{"MULTI"}};
    for (const RedisValue& name : keys.items)
        if (name.type == RedisValue::Type::Text) change.push_back({"DEL", held.emplace_back(data_key(name.text))});
    change.push_back({"DEL", index_});
    change.push_back({"EXEC"});
    auto replies = link_.run(change);
    if (!replies) return std::nullopt;
    // Nil: the watch fired, try again.
    if (replies->back().type == RedisValue::Type::Nil) return false;
    if (replies->back().type != RedisValue::Type::Array) return std::nullopt;
    return true;
}

// A link failure and a watch firing on every attempt both give false.
bool RedisAttachments::clear() {
    for (int i = 0; i < kWatchTries; ++i) {
        auto cleared = try_clear();
        if (!cleared) return false;
        if (*cleared) return true;
    }
    return false;
}

// Writes the attachment's bytes to path in pieces, so that memory holds one
// piece at a time whatever the file's size.
bool RedisAttachments::copy_out(const Attachment& file, const std::string& path) {
    // O_EXCL with O_NOFOLLOW requires that nothing, not even a link, exists at path, so the copy
    // never writes through an existing file. 0600 keeps it to the owner.
    Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return false;
    scratch_files_.push_back(path);
    const std::string key = data_key(file.name);
    // GETRANGE's end is inclusive. Example: a 10-byte file with a chunk of 4 asks 0-3, 4-7 and
    // 8-9, since min(at + chunk, size) - 1 gives 9 for the last.
    for (std::uint64_t at = 0; at < file.size; at += kRedisChunk) {
        const std::string from = std::to_string(at);
        const std::string to = std::to_string(std::min<std::uint64_t>(at + kRedisChunk, file.size) - 1);
        // max_reply is the chunk size, so a reply much larger than a chunk ends the read.
        auto replies = link_.run({{"GETRANGE", key, from, to}}, kRedisChunk);
        if (!replies) return false;
        const RedisValue& piece = replies->front();
        if (piece.type != RedisValue::Type::Text || piece.text.size() > kRedisChunk) return false;
        // A file gone meanwhile (its day is over) ends short; an empty one goes with no part.
        if (piece.text.empty()) break;
        if (!write_all(out.get(), piece.text)) return false;
    }
    // The close's result decides success, so a failure there counts as a failed copy.
    return out.close();
}

// Copies every listed attachment into the scratch directory and returns their paths in name order.
// No attachments gives Stored with no paths. On a failed copy, paths keeps those already copied,
// and the link's state decides between Unreachable and WriteFailed.
AttachResult RedisAttachments::message_files(std::vector<std::string>& paths) {
    paths.clear();
    auto files = list();
    if (!files) return AttachResult::Unreachable;
    if (files->empty()) return AttachResult::Stored;
    if (scratch_.empty()) {
        make_private_dir(scratch_base_);
        // mkdtemp replaces XXXXXX in dir itself, so dir then names the created directory; the
        // leading dot keeps it out of plain listings.
        std::string dir = scratch_base_ + kPathSep + ".send-XXXXXX";
        if (!::mkdtemp(dir.data())) return AttachResult::WriteFailed;
        scratch_ = std::move(dir);
    }
    for (const Attachment& file : *files) {
        const std::string path = scratch_ + kPathSep + file.name;
        if (!copy_out(file, path)) return link_.failed() ? AttachResult::Unreachable : AttachResult::WriteFailed;
        paths.push_back(path);
    }
    return AttachResult::Stored;
}

// Removes only the files this object created, then the directory; rmdir leaves the directory in
// place if anything else is inside.
void RedisAttachments::drop_scratch() {
    for (const std::string& path : scratch_files_) ::unlink(path.c_str());
    if (!scratch_.empty()) ::rmdir(scratch_.c_str());
}

// ---- the store -----------------------------------------------------------------------

class RedisStore final : public StateStore {
public:
    explicit RedisStore(const StoreLocation& location) : link_(location) {}

    // HMGET answers both fields in one array, with Nil for a missing one. A missing or overlong
    // field leaves that member as UserFlags sets it.
    std::optional<UserFlags> flags(const std::string& section) override {
        auto replies = link_.run({{"HMGET", flags_key(section), kExpiredKey, kLoggedOutKey}});
        if (!replies) return std::nullopt;
        const RedisValue& v = replies->front();
        if (v.type != RedisValue::Type::Array || v.items.size() != 2) return std::nullopt;
        UserFlags flags;
        auto text = [](const RedisValue& item) -> std::optional<std::string> {
            if (item.type != RedisValue::Type::Text || item.text.size() > kMaxFlagText) return std::nullopt;
            return item.text;
        };
        // Read through the flag words, so the "True" written by mark_logout reads back as true.
        if (auto expired = text(v.items[0])) flags.expired = ini_flag_word(*expired);
        flags.logged_out_at = text(v.items[1]);
        return flags;
    }
    bool mark_login(const std::string& section) override {
        // HSET creates the hash when it does not exist yet.
        return succeeded(link_.run({{"HSET", flags_key(section), kExpiredKey, "False"}}));
    }
    bool mark_logout(const std::string& section, std::int64_t at) override {
        const std::string when = std::to_string(at);
        return succeeded(link_.run({{"HSET", flags_key(section), kExpiredKey, "True", kLoggedOutKey, when}}));
    }
    // The attachments share this store's link and so its connection and failure state; they hold a
    // reference, so they must not outlive the store.
    std::unique_ptr<AttachmentStore> attachments(const std::string& message_cache) override {
        if (message_cache.empty()) return nullptr;
        // The working directory's name is the scope: user id, host and client address.
        return std::make_unique<RedisAttachments>(link_, path_name(message_cache), message_cache);
    }
    std::string endpoint() const override { return link_.location().endpoint(); }

private:
    // Example: section "user1" gives "veskal:flags:" followed by 64 hex characters.
    static std::string flags_key(const std::string& section) {
        return std::string(kPrefix) + "flags:" + sha256_hex(section);
    }
    RedisLink link_;
};

}  // namespace

// No connection is made here; the first command opens it.
std::unique_ptr<StateStore> make_redis_store(const StoreLocation& location) {
    return std::make_unique<RedisStore>(location);
}

}  // namespace veskal
