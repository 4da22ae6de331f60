// The POP3 client against a real Dovecot: a private instance on a free port of
// 127.0.0.1, with its own users and Maildirs in a temporary directory.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "mail/pop3.h"
#include "support/fake_server.h"
#include "support/scratch_dir.h"
#include "support/text_util.h"

using namespace veskal;
namespace fs = std::filesystem;

namespace {

using veskal::test::crlf;
using veskal::test::free_port;
using veskal::test::get;

// Absolute path of the server binary; SetUpTestSuite skips the whole suite when it is not
// executable there, rather than failing each test.
constexpr const char* kDovecot = "/usr/sbin/dovecot";

// Two messages as a delivery agent would store them (LF line ends); the
// server sends them with CR LF and stuffs the line that begins with a dot.
const std::string kFirst =
    "From: Ann <ann@veskal.test>\nTo: reader@veskal.test\nSubject: First\n\nHello.\n.hidden dot line\n.\nBye.\n";
// One body line of 100000 bytes, so the sizes and the file write below are checked on a message
// far larger than the first.
const std::string kSecond = "From: Ben <ben@veskal.test>\nSubject: Second\n\n" + std::string(100000, 'z') + "\n";

// Readiness probe: opens a fresh TCP connection to the loopback address and closes it at once,
// true only when connect succeeded.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Runs a program and waits for it; its exit status, or -1.
int run(const std::vector<std::string>& argv) {
    // The child builds a null-terminated argv whose pointers point into the caller's strings; the
    // const_cast only satisfies execv's signature, and nothing writes through it. argv[0] serves
    // as both the path and the program name. If execv returns, _exit(127) ends the child without
    // running the parent's exit handlers.
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // A failed fork, a waitpid that reports another pid, or a child ended by a signal all give -1,
    // so callers can treat any nonzero result as failure.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Suite-wide state lives in static members set once by SetUpTestSuite. All tests share one server,
// so each test uses its own user or its own message names, and SetUp turns any recorded setup
// problem into a skip.
class Dovecot : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            skip_ = "the Dovecot tests run as root (the server switches to its mail user)";
            return;
        }
        if (::access(kDovecot, X_OK) != 0) {
            skip_ = "dovecot is not installed (make test installs it)";
            return;
        }
        // getpwnam returns shared static storage, so the ids are copied out straight away.
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) {
            skip_ = "no user 'nobody' to own the test mailboxes";
            return;
        }
        uid_ = nobody->pw_uid;
        gid_ = nobody->pw_gid;
        // Short: Dovecot's unix sockets live here and their names are limited to 108 bytes.
        char dir[] = "/tmp/vkdv-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, which is why the template is a writable array and
        // dir_ is taken from it afterwards.
        if (!::mkdtemp(dir)) {
            skip_ = "cannot make a temporary directory";
            return;
        }
        dir_ = dir;
        ::chmod(dir, 0755);
        port_ = free_port();
        std::ofstream users(dir_ + "/users");
        for (const char* user : {"reader", "deleter"}) {
            // The mail user must own the whole tree: the session lock file goes in it.
            std::string home = dir_ + "/mail/" + user;
            for (const char* sub : {"/Maildir/cur", "/Maildir/new", "/Maildir/tmp"}) fs::create_directories(home + sub);
            // The iterator does not visit home itself, hence the separate chown below. A failure
            // only records the reason: setup goes on, and SetUp later skips every test.
            for (const auto& entry : fs::recursive_directory_iterator(home))
                if (::chown(entry.path().c_str(), uid_, gid_) != 0) skip_ = "cannot give the mailboxes to 'nobody'";
            if (::chown(home.c_str(), uid_, gid_) != 0) skip_ = "cannot give the mailboxes to 'nobody'";
            // One passwd-file line per user, of the form user:{PLAIN}user-pw:uid:gid::home::. The
            // password is the user name plus "-pw", which is what login() sends.
            users << user << ":{PLAIN}" << user << "-pw:" << uid_ << ":" << gid_ << "::" << dir_ << "/mail/" << user
                  << "::\n";
        }
        users.close();
        std::ofstream conf(dir_ + "/dovecot.conf");
        // Only POP3 on loopback, with plaintext login allowed without TLS. base_dir puts
        // master.pid under dir_/run, where TearDownTestSuite reads it. The instance name carries
        // the port, so instances started on different ports get different names.
        conf << "protocols = pop3\nlisten = 127.0.0.1\n"
             << "base_dir = " << dir_ << "/run\nstate_dir = " << dir_ << "/state\n"
             << "instance_name = veskal-test-" << port_ << "\nlog_path = " << dir_ << "/dovecot.log\n"
             << "ssl = no\ndisable_plaintext_auth = no\nauth_failure_delay = 0\n"
             << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%n " << dir_ << "/users\n}\n"
             << "userdb {\n  driver = passwd-file\n  args = username_format=%n " << dir_ << "/users\n}\n"
             << "mail_location = maildir:~/Maildir\npop3_lock_session = yes\n"
             << "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " << port_
             << "\n  }\n}\nservice anvil {\n  chroot =\n}\n";
        conf.close();
        // A nonzero status means the server did not come up; the reason points at its log inside
        // the kept directory.
        if (run({kDovecot, "-c", dir_ + "/dovecot.conf"}) != 0) {
            skip_ = "dovecot did not start; see " + dir_ + "/dovecot.log";
            return;
        }
        // Set before the readiness wait, so teardown stops the master even if it never starts
        // listening.
        started_ = true;
        // Polls up to 100 times, 100 ms apart: about ten seconds before giving up.
        for (int i = 0; i < 100 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!accepts(port_)) skip_ = "dovecot does not listen on port " + std::to_string(port_);
    }

    static void TearDownTestSuite() {
        if (started_) {
            // The master we started, by the pid it wrote; it takes its children along.
            std::string pid_text = get(dir_ + "/run/master.pid");
            // strtol yields 0 for an empty or unreadable file. The pid > 0 check then keeps kill
            // away from 0, which would signal the whole process group.
            pid_t pid = static_cast<pid_t>(std::strtol(pid_text.c_str(), nullptr, 10));
            if (pid > 0 && ::kill(pid, SIGTERM) == 0) {
                // kill with signal 0 only tests for existence; the wait of up to 5 s (100 × 50 ms)
                // lets the master exit before its directory is removed.
                for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (!dir_.empty()) {
            std::error_code ignored;
            // The error_code overload keeps a removal failure from throwing out of teardown.
            fs::remove_all(dir_, ignored);
        }
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }

    // Stores a message in the user's Maildir, as delivery would.
    void deliver(const std::string& user, const std::string& name, const std::string& text) {
        // Writing straight into new/ under a unique name is how delivery hands a message to the
        // server. Binary mode keeps the LF line ends. The temporary stream is closed at the end of
        // the statement, before chown runs.
        std::string path = dir_ + "/mail/" + user + "/Maildir/new/" + name;
        std::ofstream(path, std::ios::binary) << text;
        if (::chown(path.c_str(), uid_, gid_) != 0) ADD_FAILURE() << "chown " << path;
    }

    // The ASSERTs here end only this helper on failure, not the calling test. The 1 from user()
    // and pass() is the success value the tests expect for +OK.
    void login(POP3Class& pop, const std::string& user) {
        pop.sethost("127.0.0.1");
        pop.setport(port_);
        auto greeting = pop.popconnect();
        ASSERT_TRUE(greeting);
        EXPECT_TRUE(greeting->starts_with("+OK"));
        ASSERT_EQ(pop.user(user), 1);
        ASSERT_EQ(pop.pass(user + "-pw"), 1);
    }

    static inline std::string skip_;
    static inline std::string dir_;
    static inline int port_ = 0;
    static inline bool started_ = false;
    static inline uid_t uid_ = 0;
    static inline gid_t gid_ = 0;
};

// A missing reply becomes the text "(null)", so a comparison fails with readable output instead of
// dereferencing an empty optional.
std::string str(std::optional<std::string_view> reply) { return reply ? std::string(*reply) : "(null)"; }

}  // namespace

TEST_F(Dovecot, ListsAndFetchesMessages) {
    deliver("reader", "1000000001.M1P1.veskal", kFirst);
    deliver("reader", "1000000002.M2P2.veskal", kSecond);
    POP3Class pop;
    login(pop, "reader");
    ASSERT_EQ(pop.stat(), 2);
    // Sizes are counted as the server sends them, with CR LF line ends, so they are compared
    // against the crlf() form rather than the stored LF text.
    EXPECT_EQ(pop.msgsize(1), static_cast<long>(crlf(kFirst).size()));
    EXPECT_EQ(pop.msgsize(2), static_cast<long>(crlf(kSecond).size()));

    // find("\n\n") + 2 keeps both newlines, so the expected header ends with "Subject:
    // First\r\n\r\n", the blank line included.
    std::string header = crlf(kFirst.substr(0, kFirst.find("\n\n") + 2));
    EXPECT_EQ(str(pop.top(1)), "+OK\r\n" + header);
    std::string status = "+OK " + std::to_string(crlf(kFirst).size()) + " octets\r\n";
    // The reply keeps its status line, while the dot-stuffed ".hidden" line and the lone "." line
    // must come back as stored, with the terminating dot gone.
    EXPECT_EQ(str(pop.retr(1)), status + crlf(kFirst));
    // The body starts at the separator, so it begins with "\r\n\r\n" and carries no status line.
    EXPECT_EQ(str(pop.retrbody(1)), crlf(kFirst.substr(kFirst.find("\n\n"))));

    std::string file = ::testing::TempDir() + "dovecot_test_2.eml";
    std::string second = "+OK " + std::to_string(crlf(kSecond).size()) + " octets\r\n" + crlf(kSecond);
    {
        Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // The inner scope closes the descriptor before get() reads the file. The return value
        // counts every byte written, status line included.
        EXPECT_EQ(pop.writebodytofile(fd.get(), 2), static_cast<long>(second.size()));
    }
    EXPECT_EQ(get(file), second);
    // Only two messages exist, so message 3 must draw an error reply.
    EXPECT_EQ(str(pop.retr(3)).substr(0, 4), "-ERR");
    pop.quit();
}

TEST_F(Dovecot, DeleteTakesEffectAtQuit) {
    deliver("deleter", "1000000003.M3P3.veskal", kFirst);
    deliver("deleter", "1000000004.M4P4.veskal", kSecond);
    {
        POP3Class pop;
        login(pop, "deleter");
        ASSERT_EQ(pop.stat(), 2);
        // The deletion is only marked in this session; QUIT commits it, and the second login
        // checks that only the second message is left.
        EXPECT_EQ(pop.dele(1), 1);
        pop.quit();
        pop.close();
    }
    POP3Class pop;
    login(pop, "deleter");
    ASSERT_EQ(pop.stat(), 1);
    EXPECT_NE(str(pop.top(1)).find("Subject: Second\r\n"), std::string::npos);
    pop.quit();
}

// Last: the server slows logins from an address after a failure.
TEST_F(Dovecot, WrongPassword) {
    POP3Class pop;
    pop.sethost("127.0.0.1");
    pop.setport(port_);
    ASSERT_TRUE(pop.popconnect());
    ASSERT_EQ(pop.user("reader"), 1);
    // The return value is 0 on a refused password, and afterwards neither loggedin() nor stat()
    // reports a usable session.
    EXPECT_EQ(pop.pass("wrong"), 0);
    EXPECT_EQ(pop.loggedin(), 0);
    EXPECT_EQ(pop.stat(), 0);
    pop.quit();
}
