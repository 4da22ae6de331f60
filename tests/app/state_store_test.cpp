#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <set>

#include "app/redis_store.h"
#include "app/session.h"
#include "app/state_store.h"
#include "common/files.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/redis_server.h"
#include "support/scratch_dir.h"

using namespace veskal;
using veskal::test::capture_output;
using veskal::test::get;
using veskal::test::RedisServer;
using veskal::test::ScratchDir;

namespace {

TEST(StoreSetting, ReadStrictly) {
    struct Row {
        const char* setting;
        bool redis;
        const char* host;
        int port, db;
        const char* password;
    } good[] = {
        {"files", false, "", 0, 0, ""},
        {"", false, "", 0, 0, ""},
        {" FILES ", false, "", 0, 0, ""},
        {"redis://127.0.0.1:6379/0", true, "127.0.0.1", 6379, 0, ""},
        {"redis://cache.example:1", true, "cache.example", 1, 0, ""},
        {"redis://h:65535/", true, "h", 65535, 0, ""},
        {"REDIS://h:7/15", true, "h", 7, 15, ""},
        {"redis://:s3cret@h:6379/2", true, "h", 6379, 2, "s3cret"},
        {"redis://:a%3Ab%40c%2F@h:6379/0", true, "h", 6379, 0, "a:b@c/"},  // escaped ":", "@", "/"
        {"redis://:p@ss@h:6379/0", true, "h", 6379, 0, "p@ss"},           // the last "@" ends it
    };
    // Each good row must parse and give exactly the expected kind, host, port, database and
    // password.
    for (const Row& row : good) {
        auto location = parse_state_store(row.setting);
        ASSERT_TRUE(location) << row.setting;
        EXPECT_EQ(location->kind == StoreLocation::Kind::Redis, row.redis) << row.setting;
        EXPECT_EQ(location->host, row.host) << row.setting;
        EXPECT_EQ(location->port, row.port) << row.setting;
        EXPECT_EQ(location->db, row.db) << row.setting;
        EXPECT_EQ(location->password, row.password) << row.setting;
    }
    // Refused: other schemes, missing host or port, port 0 or above 65535, a signed port, database
    // outside 0 to 15, extra path or query, a user name, an empty password, broken or
    // control-character escapes, '_' or a leading '-' in the host, a bracketed address, spaces and
    // CR/LF.
    for (const char* bad : {"file", "redis", "redis://", "http://h:1/0", "redis://h", "redis://h:/0", "redis://h:0/0",
                            "redis://h:65536/0", "redis://h:+1/0", "redis://h:1/16", "redis://h:1/-1",
                            "redis://h:1/0/x", "redis://h:1/0?x=1", "redis://user:pw@h:1/0", "redis://:@h:1/0",
                            "redis://:%zz@h:1/0", "redis://:%4@h:1/0", "redis://:a%0Ab@h:1/0", "redis://h_1:1/0",
                            "redis://-h:1/0", "redis://[::1]:1/0", "redis://h:1 x/0", "redis://h\r\n:1/0"})
        EXPECT_FALSE(parse_state_store(bad)) << bad;

    // A page shows the setting without its password.
    EXPECT_EQ(state_store_shown("redis://:s3cret@h:6379/2"), "redis://:***@h:6379/2");
    // The mask covers everything up to the last '@', matching how the parser splits a password
    // that holds '@'.
    EXPECT_EQ(state_store_shown("redis://:p@ss@h:1/0"), "redis://:***@h:1/0");
    EXPECT_EQ(state_store_shown("redis://h:6379/2"), "redis://h:6379/2");
    EXPECT_EQ(state_store_shown("files"), "files");
    // endpoint() gives host and port only, with neither password nor database.
    EXPECT_EQ(parse_state_store("redis://:s3cret@h:6379/2")->endpoint(), "h:6379");
}

// ---- the same behaviour from both stores ------------------------------------------

struct FilesKind {
    // Tag type that selects the file store for the typed tests.
    static constexpr bool kRedis = false;
};
struct RedisKind {
    // Tag type that selects the Redis store for the typed tests.
    static constexpr bool kRedis = true;
};

// One fixture for both store kinds; Kind::kRedis decides at compile time whether a server is used.
template <class Kind>
class StateStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The server is started once for the suite, only for the Redis kind and only when the
        // binary is found.
        if (Kind::kRedis && !veskal::test::redis_server_binary().empty()) server_ = std::make_unique<RedisServer>();
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        if constexpr (Kind::kRedis) {
            // Without a server the Redis tests are skipped rather than failed.
            if (!server_) GTEST_SKIP() << "redis-server is not installed";
            ASSERT_TRUE(server_->running());
            setting_ = server_->url();
            RedisLink link(*parse_state_store(setting_));
            // The server is shared by all tests of the suite, so FLUSHALL removes what earlier
            // tests left.
            ASSERT_TRUE(link.run({{"FLUSHALL"}}));
        }
        ::mkdir(dir_.file("VESKAL").c_str(), 0700);
        cache_ = dir_.file("VESKAL/ann@pop.example-127.0.0.1");
        ::mkdir(cache_.c_str(), 0700);
    }

    // The store as one request sees it: the INI file read afresh.
    StateStore& request() {
        // Drops the previous store before reloading the INI file, so each call sees only what
        // earlier stores wrote.
        store_.reset();
        ini_ = IniTable::load(ini_file());
        // setting_ is either "files" or the running server's URL, both of which parse, so the
        // result is dereferenced directly.
        store_ = make_state_store(*parse_state_store(setting_), ini_, ini_file());
        return *store_;
    }
    std::unique_ptr<AttachmentStore> attachments() {
        auto folder = request().attachments(cache_);
        // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function that returns
        // void.
        EXPECT_TRUE(folder);
        return folder;
    }
    std::string ini_file() const { return dir_.file("VESKAL.ini"); }

    // A request context with a token of a login at login_time.
    RequestContext context(std::int64_t login_time) {
        RequestContext ctx;
        ctx.settings.StateStore = setting_;
        ctx.paths.IniFile = ini_file();
        ctx.paths.KeyFile = dir_.file("VESKAL-session.key");
        ctx.paths.CacheBase = dir_.file("VESKAL");
        ctx.env.client_addr = "127.0.0.1";
        ctx.env.ScriptURL = "http://h/v.cgi";
        ctx.ini = IniTable::load(ini_file());
        ctx.sess = session_create("pop.example", "ann", "pw", "127.0.0.1", ctx.paths.KeyFile, login_time);
        return ctx;
    }

    // static inline gives one server for each store kind, shared by every test of that kind.
    static inline std::unique_ptr<RedisServer> server_;
    ScratchDir dir_{"veskal-store"};
    std::string setting_ = "files";
    std::string cache_;
    IniTable ini_;
    std::unique_ptr<StateStore> store_;
};

using StoreKinds = ::testing::Types<FilesKind, RedisKind>;
// Gives the typed tests readable names, "Files" and "Redis", instead of index numbers.
class KindNames {
public:
    template <class T>
    static std::string GetName(int) {
        return T::kRedis ? "Redis" : "Files";
    }
};
TYPED_TEST_SUITE(StateStoreTest, StoreKinds, KindNames);

TYPED_TEST(StateStoreTest, FlagsRoundTrip) {
    const std::string ann = "ann@pop.example", bob = "bob@pop.example";
    // A login never seen before still yields flags: not expired, with no logout time.
    auto fresh = this->request().flags(ann);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->expired);
    EXPECT_FALSE(fresh->logged_out_at);

    // mark_logout sets expired and records the time, which flags returns as text.
    EXPECT_TRUE(this->request().mark_logout(ann, 1234567));
    auto out = this->request().flags(ann);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->expired);
    EXPECT_EQ(out->logged_out_at, "1234567");
    // Another user's flags are their own.
    EXPECT_FALSE(this->request().flags(bob)->expired);

    // mark_login clears expired but keeps the logout time.
    EXPECT_TRUE(this->request().mark_login(ann));
    auto in = this->request().flags(ann);
    EXPECT_FALSE(in->expired);
    EXPECT_EQ(in->logged_out_at, "1234567");  // still closes the tokens of logins before it

    // The files keep the INI file's form, which older files share.
    if (!TypeParam::kRedis) {
        // The file store writes a section per login with CRLF line ends.
        EXPECT_EQ(get(this->ini_file()), "[ann@pop.example]\r\nSessionExpired=False\r\nLoggedOutAt=1234567\r\n");
    }
}

TYPED_TEST(StateStoreTest, LogoutClosesTheTokensOfEarlierLogins) {
    // All tokens in this test except the last one carry this login time.
    const std::int64_t before = session_clock();
    RequestContext first = this->context(before);
    EXPECT_TRUE(session_gate(first, "inbox"));
    RequestContext out = this->context(before);
    ASSERT_TRUE(session_gate(out, "logout"));
    // logout ends the request with its own page.
    EXPECT_TRUE(capture_output([&] { logout(out); }).ended);

    // Another request with the old token: only the login page.
    RequestContext again = this->context(before);
    bool admitted = true;
    // The old token is refused without the request ending in the gate.
    EXPECT_FALSE(capture_output([&] { admitted = session_gate(again, "inbox"); }).ended);
    EXPECT_FALSE(admitted);
    // A new login opens again; the old token stays closed.
    EXPECT_TRUE(this->request().mark_login("ann@pop.example"));
    // A login time one past now is later than the logout recorded above, so the new token is
    // admitted.
    RequestContext later = this->context(session_clock() + 1);
    EXPECT_TRUE(session_gate(later, "inbox"));
    RequestContext old = this->context(before);
    // The earlier login time stays before the recorded logout, so the old token is still refused.
    EXPECT_FALSE(session_gate(old, "inbox"));
}

TYPED_TEST(StateStoreTest, AttachmentsStoreListRemoveClear) {
    // Holds a NUL, 0xff and CR/LF; the length is given because the literal contains a NUL.
    const std::string binary("\0\x01\xff\r\n-bytes", 10);
    std::vector<std::string> names;
    // Directory parts are dropped, CR/LF removed and ':' and '*' replaced by '_'; the limit is 1
    // MiB.
    ASSERT_EQ(this->attachments()->store({{"../../etc/passwd", binary}, {"a\r\nb:c*.txt", "text"}}, 1 << 20, &names),
              AttachResult::Stored);
    EXPECT_EQ(names, (std::vector<std::string>{"passwd", "ab_c_.txt"}));

    auto folder = this->attachments();
    // The listing here comes back in name order, not in the order stored.
    auto listed = folder->list();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, "ab_c_.txt");
    EXPECT_EQ((*listed)[0].size, 4u);
    EXPECT_EQ((*listed)[1].name, "passwd");
    EXPECT_EQ((*listed)[1].size, binary.size());

    // The message gets files with the bytes, under the listed names.
    std::vector<std::string> files;
    // message_files fills one path per attachment, in the same order as the listing, each holding
    // the stored bytes.
    ASSERT_EQ(folder->message_files(files), AttachResult::Stored);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(path_name(files[1]), "passwd");
    EXPECT_EQ(get(files[1]), binary);
    EXPECT_EQ(get(files[0]), "text");

    // remove yields true when it removed the name and false when there was none; the Redis tests
    // show an empty result when the server cannot be reached.
    EXPECT_EQ(this->attachments()->remove("passwd"), std::optional<bool>(true));
    EXPECT_EQ(this->attachments()->remove("passwd"), std::optional<bool>(false));
    // A name with "../" in front matches nothing, so nothing is removed.
    EXPECT_EQ(this->attachments()->remove("../ab_c_.txt"), std::optional<bool>(false));
    EXPECT_EQ(this->attachments()->list()->size(), 1u);
    // clear empties the folder, and the listing that follows shows no files.
    EXPECT_TRUE(this->attachments()->clear());
    EXPECT_TRUE(this->attachments()->list()->empty());
}

TYPED_TEST(StateStoreTest, AClashGetsTheNextNumberedName) {
    // The first store takes "r.txt" as it is.
    ASSERT_EQ(this->attachments()->store({{"r.txt", "one"}}, 1 << 20), AttachResult::Stored);
    std::vector<std::string> names;
    ASSERT_EQ(this->attachments()->store({{"r.txt", "two"}, {"sub/r.txt", "three"}, {"noext", "x"}, {"noext", "y"}},
                                         1 << 20, &names),
              AttachResult::Stored);
    // "r.txt" is taken, so the next one becomes "r (2).txt"; "sub/r.txt" loses its directory and
    // becomes "r (3).txt"; a name without extension gets " (2)" at the end.
    EXPECT_EQ(names, (std::vector<std::string>{"r (2).txt", "r (3).txt", "noext", "noext (2)"}));
    auto folder = this->attachments();  // its copies live as long as it does
    std::vector<std::string> files;
    ASSERT_EQ(folder->message_files(files), AttachResult::Stored);
    std::set<std::string> contents;
    for (const std::string& path : files) contents.insert(path_name(path) + "=" + get(path));
    EXPECT_EQ(contents, (std::set<std::string>{"noext (2)=y", "noext=x", "r (2).txt=two", "r (3).txt=three",
                                               "r.txt=one"}));
    // Copies made for the message go with the object.
    folder.reset();
    // Once the folder object is gone, the file store leaves only its "attach" folder in the cache
    // and the Redis store leaves nothing there.
    EXPECT_EQ(veskal::test::names_in(this->cache_), TypeParam::kRedis ? std::vector<std::string>{}
                                                                       : std::vector<std::string>{"attach"});
}

TYPED_TEST(StateStoreTest, PastTheLimitNothingIsStoredAndNothingIsLost) {
    // 600 of the 1000-byte limit are used by this file.
    ASSERT_EQ(this->attachments()->store({{"kept.bin", std::string(600, 'k')}}, 1000), AttachResult::Stored);
    // 100 + 301 would make 1001 bytes, one past the limit, so neither file is stored, not even the
    // small one.
    EXPECT_EQ(this->attachments()->store({{"small.bin", std::string(100, 's')}, {"big.bin", std::string(301, 'b')}}, 1000),
              AttachResult::TooLarge);
    // kMaxAttachmentFiles new files on top of the one already kept are refused as TooMany.
    std::vector<NewAttachment> many(kMaxAttachmentFiles, NewAttachment{"n.txt", "x"});
    EXPECT_EQ(this->attachments()->store(many, 1 << 20), AttachResult::TooMany);
    auto listed = this->attachments()->list();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "kept.bin");
    // Exactly at the limit fits.
    EXPECT_EQ(this->attachments()->store({{"fits.bin", std::string(400, 'f')}}, 1000), AttachResult::Stored);
}

// ---- Redis only -----------------------------------------------------------------------

class RedisOnly : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped when redis-server is not installed; each test starts its own server.
        if (veskal::test::redis_server_binary().empty()) GTEST_SKIP() << "redis-server is not installed";
        ASSERT_FALSE(dir_.path().empty());
        cache_ = dir_.file("ann@pop.example-127.0.0.1");
    }
    std::unique_ptr<StateStore> store(const std::string& setting) {
        // Builds a store for the given setting over an empty INI table and a scratch INI path.
        return make_state_store(*parse_state_store(setting), ini_, dir_.file("VESKAL.ini"));
    }
    ScratchDir dir_{"veskal-redis"};
    IniTable ini_;
    std::string cache_;
};

TEST_F(RedisOnly, AttachmentKeysLiveADayAndHoldNoUserText) {
    RedisServer server;
    ASSERT_TRUE(server.running());
    // Two files go in one store call; a separate store then marks a logout, giving the flags key.
    ASSERT_EQ(store(server.url())->attachments(cache_)->store({{"a.txt", "a"}, {"b.txt", "b"}}, 1 << 20),
              AttachResult::Stored);
    ASSERT_TRUE(store(server.url())->mark_logout("ann@pop.example", 1));
    RedisLink link(*parse_state_store(server.url()));
    auto keys = link.run({{"KEYS", "*"}});
    ASSERT_TRUE(keys);
    // Four keys: the attachment index, two file keys and the flags.
    ASSERT_EQ(keys->front().items.size(), 4u);  // the index, two files, the flags
    int attachment_keys = 0;
    for (const RedisValue& key : keys->front().items) {
        // Every key carries the "veskal:" prefix, and none contains the user name.
        EXPECT_TRUE(key.text.starts_with("veskal:")) << key.text;
        EXPECT_EQ(key.text.find("ann"), std::string::npos) << key.text;
        auto ttl = link.run({{"TTL", key.text}});
        ASSERT_TRUE(ttl);
        if (key.text.starts_with("veskal:attach:")) {
            ++attachment_keys;
            // Attachment keys expire after at most kAttachmentTtl seconds.
            EXPECT_GT(ttl->front().integer, 0) << key.text;
            EXPECT_LE(ttl->front().integer, kAttachmentTtl) << key.text;
        } else {
            // In Redis a TTL of -1 means the key has no expiry.
            EXPECT_EQ(ttl->front().integer, -1) << key.text;  // the flags stay, as in the INI file
        }
    }
    // Three attachment keys: the index and the two files.
    EXPECT_EQ(attachment_keys, 3);

    // The same scope under a working directory that cannot be made: the copies
    // for the message cannot be written, which is not the server's fault.
    veskal::test::put(dir_.file("blocker"), "a file, not a directory");
    auto s = store(server.url());
    std::vector<std::string> files;
    // WriteFailed, distinct from Unreachable, because the server answered but the local copies
    // could not be made.
    EXPECT_EQ(s->attachments(dir_.file("blocker/ann@pop.example-127.0.0.1"))->message_files(files),
              AttachResult::WriteFailed);
}

TEST_F(RedisOnly, AStoppedServerIsReportedNeverReplacedByTheFiles) {
    RedisServer server;
    ASSERT_TRUE(server.running());
    // The URL carries a password; the server is stopped before any store is made.
    const std::string url = server.url("s3cret-pw");
    server.stop();
    auto s = store(url);
    // endpoint still names the host and port of the stopped server.
    EXPECT_EQ(s->endpoint(), "127.0.0.1:" + std::to_string(server.port()));
    // Each operation reports failure: empty results, false, or Unreachable.
    EXPECT_FALSE(s->flags("ann@pop.example"));
    EXPECT_FALSE(s->mark_login("ann@pop.example"));
    auto folder = s->attachments(cache_);
    ASSERT_TRUE(folder);
    EXPECT_FALSE(folder->list());
    EXPECT_EQ(folder->store({{"a.txt", "a"}}, 1 << 20), AttachResult::Unreachable);
    EXPECT_FALSE(folder->remove("a.txt"));
    std::vector<std::string> files;
    EXPECT_EQ(folder->message_files(files), AttachResult::Unreachable);
    // Nothing went to the files instead.
    EXPECT_TRUE(veskal::test::names_in(dir_.path()).empty());

    // The gate's page names the server, never the password.
    RequestContext ctx;
    ctx.settings.StateStore = url;
    ctx.paths.KeyFile = dir_.file("VESKAL-session.key");
    ctx.env.client_addr = "127.0.0.1";
    ctx.sess = session_create("pop.example", "ann", "pw", "127.0.0.1", ctx.paths.KeyFile, 1);
    // With the store unreachable, the gate ends the request with a page naming the endpoint.
    auto page = capture_output([&] { session_gate(ctx, "inbox"); });
    EXPECT_TRUE(page.ended);
    EXPECT_NE(page.text.find("the session store at 127.0.0.1:" + std::to_string(server.port()) + " cannot be reached"),
              std::string::npos)
        << page.text;
    EXPECT_EQ(page.text.find("s3cret"), std::string::npos);
}

TEST_F(RedisOnly, ThePasswordGoesWithAuthAndAWrongOneIsRefused) {
    // The server's password holds ':', '@' and '/', so the URL must escape all three.
    RedisServer server("pa:ss@w/rd");
    ASSERT_TRUE(server.running());
    const std::string base = "127.0.0.1:" + std::to_string(server.port()) + "/3";
    // Database 3 with the escaped password; a logout written here reads back as "7".
    auto right = store("redis://:pa%3Ass%40w%2Frd@" + base);
    EXPECT_TRUE(right->mark_logout("ann@pop.example", 7));
    EXPECT_EQ(right->flags("ann@pop.example")->logged_out_at, "7");
    // A wrong password and no password are both refused, for flags and for attachments alike.
    for (const std::string& setting : {"redis://:wrong@" + base, "redis://" + base}) {
        auto refused = store(setting);
        EXPECT_FALSE(refused->flags("ann@pop.example")) << setting;
        EXPECT_EQ(refused->attachments(cache_)->store({{"a", "a"}}, 1 << 20), AttachResult::Unreachable);
    }
}

// Replies are the server's to choose: a wrong type, or a bulk far past any
// cap, leaves the store unusable instead of believed or read to its end.
TEST_F(RedisOnly, HostileRepliesAreRefused) {
    veskal::test::FakeServer wrong_type;
    // Answers with a simple status where flags expects another reply type.
    wrong_type.send("+OK\r\n");
    wrong_type.start();
    EXPECT_FALSE(store("redis://127.0.0.1:" + std::to_string(wrong_type.port()))->flags("ann@pop.example"));

    veskal::test::FakeServer huge;
    // Announces an array holding a bulk of 2^30 bytes, then streams data.
    huge.send("*1\r\n$1073741824\r\n").stream(std::string(64 * 1024, 'x'), 4000);
    huge.start();
    const auto start = std::chrono::steady_clock::now();
    auto s = store("redis://127.0.0.1:" + std::to_string(huge.port()));
    auto folder = s->attachments(cache_);
    EXPECT_FALSE(folder->list());
    // Under three seconds shows the client gave up on the announced size instead of reading it
    // through.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    // A server that hangs up while a large store is written: an error, not SIGPIPE.
    veskal::test::FakeServer gone;
    // Answers twice, then closes the connection.
    gone.send("+OK\r\n*0\r\n").hangup();
    gone.start();
    auto dropped = store("redis://127.0.0.1:" + std::to_string(gone.port()));
    // 8 MiB under a 16 MiB limit, so size is not why the store fails.
    const std::string big(8 << 20, 'b');
    EXPECT_EQ(dropped->attachments(cache_)->store({{"big.bin", big}}, 16 << 20), AttachResult::Unreachable);
}

}  // namespace
