/*
 * Stress-tests ini_write and ini_write_all against many processes at once. Writer children each
 * rewrite the shared VESKAL.ini while a reader child polls it until a stop file appears; every
 * child reports through its exit code, collected by wait_exit. The first test checks that no
 * writer's key is lost and that the reader never misses the SMTPServer key seeded before forking.
 * The second checks that load_settings sees only one of two whole settings sets. The stop file is
 * made only after the writers have exited, so the reader spans the whole write period.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/config.h"
#include "support/scratch_dir.h"

using namespace veskal;
namespace fs = std::filesystem;

namespace {

using veskal::test::ScratchDir;

// 12 writers each own 6 keys.
constexpr int kWriters = 12;
constexpr int kKeys = 6;

// The final value of a key: writer 3, key 4 gives "v3_4".
std::string value_of(int writer, int key) { return "v" + std::to_string(writer) + "_" + std::to_string(key); }

// Each writer stores keys of its own in the shared section and in a section
// of its own, overwriting each key once, as logins, logouts and the setup
// page do from separate processes.
int write_keys(const std::string& ini, int writer) {
    // Each writer's own section, for example "user3@pop".
    const std::string own = "user" + std::to_string(writer) + "@pop";
    for (int k = 0; k < kKeys; ++k) {
        const std::string key = "K" + std::to_string(writer) + "_" + std::to_string(k);
        // Writing "first" and then overwriting means a lost later update would leave "first"
        // behind. Return codes 1 to 4 name the step that failed.
        if (!ini_write(ini, "Config", key, "first") || !ini_write(ini, own, key, "first")) return 1;
        if (!ini_write(ini, "Config", key, value_of(writer, k))) return 2;
        // The value alternates and ends true after key 5.
        if (!ini_write_bool(ini, own, "SessionExpired", k % 2 == 1)) return 3;
        if (!ini_write(ini, own, key, value_of(writer, k))) return 4;
    }
    return 0;
}

// Reads a key that every version of the file holds until stop appears;
// exits with 1 if a read ever missed it (a torn or missing file).
int watch_key(const std::string& ini, const std::string& stop) {
    // The 60-second cap ends the watcher even if the stop file never appears.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int misses = 0;
    while (!fs::exists(stop) && std::chrono::steady_clock::now() < until)
        if (IniTable::load(ini).get("Config", "SMTPServer") != "mail") ++misses;
    return misses == 0 ? 0 : 1;
}

int wait_exit(pid_t pid) {
    int status = 0;
    // Returns -1 when waitpid fails or the child was killed by a signal, so an EXPECT for 0 fails.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

TEST(IniWriteConcurrency, EveryValueOfManyWritersSurvives) {
    ScratchDir dir("veskal-ini");
    ASSERT_FALSE(dir.path().empty());
    const std::string ini = dir.path() + "/VESKAL.ini";
    const std::string stop = dir.path() + "/stop";
    // Seeded before any fork, so every later version of the file must still hold it.
    ASSERT_TRUE(ini_write(ini, "Config", "SMTPServer", "mail"));

    pid_t watcher = ::fork();
    // _exit returns the child's result without running exit handlers or flushing stdio inherited
    // from the parent.
    if (watcher == 0) ::_exit(watch_key(ini, stop));
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(write_keys(ini, w));
        writers.push_back(pid);
    }
    for (pid_t pid : writers) EXPECT_EQ(wait_exit(pid), 0);
    { std::FILE* f = std::fopen(stop.c_str(), "w"); if (f) std::fclose(f); }
    EXPECT_EQ(wait_exit(watcher), 0) << "a reader saw a file without a key every version holds";

    for (int w = 0; w < kWriters; ++w) {
        const std::string own = "user" + std::to_string(w) + "@pop";
        for (int k = 0; k < kKeys; ++k) {
            const std::string key = "K" + std::to_string(w) + "_" + std::to_string(k);
            // The file is reloaded for each key; every writer's final value must be there.
            EXPECT_EQ(IniTable::load(ini).get("Config", key), value_of(w, k)) << key;
            EXPECT_EQ(IniTable::load(ini).get(own, key), value_of(w, k)) << own << " " << key;
        }
        bool expired = false;
        EXPECT_TRUE(IniTable::load(ini).get_bool(own, "SessionExpired", expired)) << own;
        // The last key is 5, and 5 % 2 == 1, so the flag must read true.
        EXPECT_EQ(expired, (kKeys - 1) % 2 == 1) << own;
    }
    EXPECT_EQ(IniTable::load(ini).get("Config", "SMTPServer"), "mail");
}

TEST(IniWriteConcurrency, ARequestSeesOneVersionOfTheSettings) {
    // The settings update stores its keys in one replace and a request reads the
    // file once: a request never runs with half of an update.
    ScratchDir dir("veskal-ini");
    ASSERT_FALSE(dir.path().empty());
    const std::string ini = dir.path() + "/VESKAL.ini";
    const std::string stop = dir.path() + "/stop";
    // The five keys written together on each update.
    constexpr const char* kNames[] = {"InboxRows", "CSSFile", "MaxLineLength", "AutoPurge", "SessionTimeout"};
    Settings a, b;
    // a and b differ in every one of the five fields, so any mix of the two fails both checks
    // below.
    a.InboxRows = 11, a.CSSFile = "/a.css", a.MaxLineLength = 71, a.AutoPurge = false, a.SessionTimeout = 301;
    b.InboxRows = 22, b.CSSFile = "/b.css", b.MaxLineLength = 82, b.AutoPurge = true, b.SessionTimeout = 602;
    // The file starts as a, so the reader has a whole version from its first read.
    ASSERT_TRUE(ini_write_all(ini, kConfigSection, config_entries(a, kNames)));

    pid_t writer = ::fork();
    if (writer == 0) {
        // 300 updates alternate: odd i writes a, even i writes b.
        for (int i = 0; i < 300; ++i)
            if (!ini_write_all(ini, kConfigSection, config_entries(i % 2 ? a : b, kNames))) ::_exit(1);
        ::_exit(0);
    }
    pid_t reader = ::fork();
    if (reader == 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int torn = 0, reads = 0;
        while (!fs::exists(stop) && std::chrono::steady_clock::now() < until) {
            Settings s;
            load_settings(s, ini);
            bool is_a = s.InboxRows == 11 && s.CSSFile == "/a.css" && s.MaxLineLength == 71 && !s.AutoPurge &&
                        s.SessionTimeout == 301;
            bool is_b = s.InboxRows == 22 && s.CSSFile == "/b.css" && s.MaxLineLength == 82 && s.AutoPurge &&
                        s.SessionTimeout == 602;
            if (!is_a && !is_b) ++torn;
            ++reads;
        }
        ::_exit(torn == 0 && reads > 0 ? 0 : 1);
    }
    EXPECT_EQ(wait_exit(writer), 0);
    { std::FILE* f = std::fopen(stop.c_str(), "w"); if (f) std::fclose(f); }
    EXPECT_EQ(wait_exit(reader), 0) << "a request saw a mix of two settings updates";
}
