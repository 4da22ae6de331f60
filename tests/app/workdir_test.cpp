/*
 * Tests the helpers in app/workdir: splitting paths that may use '\\', '/' or a drive letter,
 * checking existence and size, reading and writing files, deleting by wildcard, random numbers and
 * letters, unnamed temporary files and the choice of temporary directory, and the naming and life
 * of the per-login message cache directory. TempEnv swaps the temporary-directory variables for
 * one scope and restores them afterwards.
 */
#include <gtest/gtest.h>

#include "support/scratch_dir.h"

#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/workdir.h"

using namespace veskal;
using namespace std::string_literals;
namespace fs = std::filesystem;

// POSIX provides environ but headers need not declare it, so it is declared here for TempEnv to
// walk.
extern char** environ;

namespace {

using veskal::test::get;
using veskal::test::put;

class ScratchDir : public veskal::test::ScratchDir {
public:
    // Fixes the scratch directory's prefix for this file.
    ScratchDir() : veskal::test::ScratchDir("veskal-wd") {}
};


// Masks off file-type bits, leaving only permission bits to compare.
fs::perms mode_of(const std::string& path) { return fs::status(path).permissions() & fs::perms::all; }

constexpr fs::perms kOwnerRW = fs::perms::owner_read | fs::perms::owner_write;

// Sets the temporary-directory variables for one test and puts back what was there.
class TempEnv {
public:
    // Every variable named "temp" in any letter case, and TMPDIR, is saved and unset, so only the
    // values passed in are visible.
    TempEnv(std::optional<std::string> temp, std::optional<std::string> tmpdir) {
        for (char** env = environ; env && *env; ++env) {
            std::string var = *env;
            std::string name = var.substr(0, var.find('='));
            // substr(5) skips the four-letter name and the '='.
            if (name.size() == 4 && ::strncasecmp(name.c_str(), "temp", 4) == 0) saved_.emplace_back(name, var.substr(5));
        }
        const char* old = std::getenv("TMPDIR");
        if (old) saved_.emplace_back("TMPDIR", old);
        for (auto& [name, value] : saved_) ::unsetenv(name.c_str());
        ::unsetenv("TMPDIR");
        if (temp) ::setenv("Temp", temp->c_str(), 1);
        if (tmpdir) ::setenv("TMPDIR", tmpdir->c_str(), 1);
    }
    // Unsets both variables set here, then puts back each saved one; one that was absent before
    // stays absent.
    ~TempEnv() {
        ::unsetenv("Temp");
        ::unsetenv("TMPDIR");
        for (auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace

TEST(WorkdirPaths, DirectoryNameAndExtension) {
    struct Case {
        const char* path;
        const char* dir;
        const char* name;
        const char* ext;
    };
    // Both separators are read; "c:\\" keeps its trailing separator as root, doubled '/' is
    // dropped, "." and ".." have an empty name and ext ".", a dot in the directory is no
    // extension, and only the last extension counts.
    const Case cases[] = {
        {"c:\\web\\cgi\\prog.exe", "c:\\web\\cgi", "prog.exe", ".exe"},
        {"c:\\prog.exe", "c:\\", "prog.exe", ".exe"},
        {"prog.exe", "", "prog.exe", ".exe"},
        {"/srv/cgi-bin//veskal.cgi", "/srv/cgi-bin", "veskal.cgi", ".cgi"},
        {"/veskal", "/", "veskal", ""},
        {"c:", "c:", "c:", ""},
        {".", ".", "", "."},
        {"..", "..", "", "."},
        {"/a/..", "/a", "", "."},
        {"c:\\dir.x\\file", "c:\\dir.x", "file", ""},
        {"/dir.x/file", "/dir.x", "file", ""},
        {"report.tar.gz", "", "report.tar.gz", ".gz"},
        {"c:\\docs\\*", "c:\\docs", "*", ".*"},
        {"a\\b/c.d", "a", "b/c.d", ".d"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_dir(c.path), c.dir) << c.path;
        EXPECT_EQ(path_name(c.path), c.name) << c.path;
        EXPECT_EQ(path_ext(c.path), c.ext) << c.path;
    }
    // path_dir refuses a path that does not fit the size it is given.
    EXPECT_EQ(path_dir("/d/" + std::string(256, 'f')), "/d");
    EXPECT_EQ(path_dir("/d/" + std::string(257, 'f')), "");
    // A 300-character name is cut to 260 characters.
    EXPECT_EQ(path_name("/" + std::string(300, 'n')).size(), 260u);
}

TEST(WorkdirFiles, ExistenceAndSize) {
    ScratchDir dir;
    const std::string file = dir.file("four.blk");
    put(file, "\xff\0ab"s);
    EXPECT_TRUE(dir_exists(dir.path()));
    // Trailing separators still name the directory, but a wildcard after it does not.
    EXPECT_TRUE(dir_exists(dir.path() + "//"));
    EXPECT_TRUE(dir_exists("/"));
    EXPECT_FALSE(dir_exists(file));
    EXPECT_FALSE(dir_exists(dir.file("missing")));
    EXPECT_FALSE(dir_exists(dir.path() + "/*"));

    EXPECT_EQ(file_size(file), 4u);
    // A directory, a wildcard, a missing file and an empty path all give size 0.
    EXPECT_EQ(file_size(dir.path()), 0u);
    EXPECT_EQ(file_size(dir.file("*.blk")), 0u);
    EXPECT_EQ(file_size(dir.file("missing")), 0u);
    EXPECT_EQ(file_size(""), 0u);
}

TEST(WorkdirFiles, WriteAndRead) {
    ScratchDir dir;
    const std::string file = dir.file("0.blk");
    // true truncates and false appends; a new file is created with owner read and write only.
    ASSERT_TRUE(write_file(file, "ab\0c"s, true));
    EXPECT_EQ(mode_of(file), kOwnerRW);
    ASSERT_TRUE(write_file(file, "de", false));
    EXPECT_EQ(read_file(file), "ab\0cde"s);
    ASSERT_TRUE(write_file(file, "wxyz", true));
    EXPECT_EQ(read_file(file, 10), "wxyz");
    EXPECT_EQ(read_file(file, 2), "wx");
    // A limit of 0 reads the whole file.
    EXPECT_EQ(read_file(file, 0), "wxyz");
    EXPECT_EQ(read_file(dir.file("missing")), "");
    EXPECT_EQ(read_file(dir.path()), "");
    EXPECT_FALSE(write_file("", "x", true));
    EXPECT_FALSE(write_file(dir.file("no/such/dir"), "x", true));
}

TEST(WorkdirFiles, DeleteByPattern) {
    ScratchDir dir;
    for (const char* name : {"0.blk", "12.blk", ".hidden.blk", "1.att", "keep.txt", "x.blkx"})
        put(dir.file(name), "x");
    fs::create_directory(dir.file("sub.blk"));
    // Three files match: "0.blk", "12.blk" and ".hidden.blk"; the directory "sub.blk" and "x.blkx"
    // do not.
    EXPECT_EQ(delete_files(dir.file("*.blk")), 3);
    // '?' matches exactly one character, so "1.att" goes.
    EXPECT_EQ(delete_files(dir.file("?.att")), 1);
    EXPECT_TRUE(fs::exists(dir.file("keep.txt")));
    EXPECT_TRUE(fs::exists(dir.file("x.blkx")));
    EXPECT_TRUE(fs::is_directory(dir.file("sub.blk")));
    EXPECT_EQ(delete_files(dir.file("missing/*.blk")), 0);

    // A pattern longer than the directory-name limit still works in its own directory.
    std::string deep = dir.file(std::string(250, 'd'));
    fs::create_directory(deep);
    put(deep + "/1.blk", "x");
    EXPECT_EQ(delete_files(deep + "/*.blk"), 1);
}

TEST(WorkdirRandom, RangeAndLetters) {
    EXPECT_EQ(mt_range(7, 7), 7);
    for (int i = 0; i < 200; ++i) {
        // Bounds given high first still yield values between 3 and 10.
        std::int64_t n = mt_range(10, 3);  // swapped bounds
        EXPECT_GE(n, 3);
        EXPECT_LE(n, 10);
    }
    std::string letters = random_string(500);
    EXPECT_EQ(letters.size(), 500u);
    EXPECT_EQ(letters.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    // With 500 letters, missing 'a' by chance happens about once in 3e8 runs, so both ends of the
    // range must appear.
    EXPECT_NE(letters.find('a'), std::string::npos);
    EXPECT_NE(letters.find('z'), std::string::npos);
    EXPECT_EQ(random_string(0), "");
}

// The file has no name from the start (or only for the moment of its
// creation): nothing is in the directory while it is used, so nothing can be
// left there, however the process ends.
TEST(WorkdirTemp, UnnamedFileInTheTempDirectory) {
    ScratchDir dir;
    TempEnv env(dir.path(), std::nullopt);
    // Both ways are checked: create(), and create_unlinked in a given directory with a
    // 16-character name.
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "created and unlinked" : "O_TMPFILE");
        auto temp = fallback ? TempFile::create_unlinked(dir.path(), 16) : TempFile::create();
        ASSERT_TRUE(temp);
        EXPECT_TRUE(fs::is_empty(dir.path()));
        struct stat st {};
        ASSERT_EQ(::fstat(temp->fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A link count of 0 shows the file has no name in any directory.
        EXPECT_EQ(st.st_nlink, 0u);
        EXPECT_TRUE(write_all(temp->fd(), "message"));
        char back[16] = {};
        // pread reads from offset 0 without moving the file position; the zeroed buffer ends the
        // string after 7 bytes.
        EXPECT_EQ(::pread(temp->fd(), back, sizeof back, 0), 7);
        EXPECT_STREQ(back, "message");
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WorkdirTemp, DirectoryChoice) {
    ScratchDir a, b;
    {
        TempEnv env(a.path() + "/", b.path());
        // Temp, when it exists, is used as it is given, trailing '/' included.
        EXPECT_EQ(temp_dir(), a.path() + "/");
    }
    {
        TempEnv env(a.file("missing"), b.path());
        // With Temp missing, TMPDIR is used with '/' appended.
        EXPECT_EQ(temp_dir(), b.path() + "/");
    }
    {
        TempEnv env(std::nullopt, a.file("missing"));
        // With neither present, "/tmp/" is the fallback.
        EXPECT_EQ(temp_dir(), "/tmp/");
    }
}

// With one-letter names there are only 26: once all are taken, a hundred
// tries find none free. They are taken by dangling links, which must be
// neither followed nor reused.
TEST(WorkdirTemp, AllNamesTakenGivesNothing) {
    ScratchDir dir;
    const std::string target = dir.file("target");
    // Every one-letter ".tmp" name is a symlink to a target that does not exist.
    for (char c = 'a'; c <= 'z'; ++c) fs::create_symlink(target, dir.file(std::string(1, c) + ".tmp"));
    EXPECT_FALSE(TempFile::create_unlinked(dir.path(), 1));
    // The target was never created, so no link was followed.
    EXPECT_FALSE(fs::exists(target));
}

TEST(MessageCache, Name) {
    const std::string base = "/srv/cgi-bin/VESKAL";
    struct Case {
        const char* name;
        std::string userid, host;
        std::string expected;
    };
    const std::string at_limit(259 - base.size() - std::string("/@pop1-10.0.0.7").size(), 'u');
    // Empty parts, "..", '/', '\\', ':' and NUL all give an empty name, as does one character past
    // 259.
    const Case cases[] = {
        {"plain", "ann", "pop1", base + "/ann@pop1-10.0.0.7"},
        {"no user", "", "pop1", ""},
        {"no host", "ann", "", ""},
        {"dots and a separator", "..\\ann", "pop1", ""},
        {"two dots", "a..b", "pop1", ""},
        {"slash in host", "ann", "pop1/x", ""},
        {"backslash in host", "ann", "pop1\\x", ""},
        {"colon in user", "c:ann", "pop1", ""},
        {"NUL in user", "ann\0x"s, "pop1", ""},
        {"259 characters", at_limit, "pop1", base + "/" + at_limit + "@pop1-10.0.0.7"},
        {"260 characters", at_limit + "u", "pop1", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(message_cache_name(base, c.userid, c.host, "10.0.0.7"), c.expected) << c.name;
}

TEST(MessageCache, LifeOfTheDirectory) {
    ScratchDir install;
    const std::string base = install.file("VESKAL");
    make_cache_base(base);
    // A second call on an existing directory does no harm.
    make_cache_base(base);  // existing is no error
    ASSERT_TRUE(fs::is_directory(base));
    EXPECT_EQ(mode_of(base), fs::perms::owner_all);

    const std::string cache = message_cache_name(base, "ann", "pop1", "10.0.0.7");
    ASSERT_EQ(cache, base + "/ann@pop1-10.0.0.7");
    ASSERT_TRUE(make_private_dir(cache));
    EXPECT_EQ(mode_of(cache), fs::perms::owner_all);

    auto fill = [&] {
        // part_file_name(cache, n) gives names such as "0.blk".
        for (int n : {0, 1, 2}) ASSERT_TRUE(write_file(part_file_name(cache, n), "part", true));
        ASSERT_TRUE(write_file(cache + "/3.att", "att", true));
    };
    fill();
    EXPECT_TRUE(fs::exists(cache + "/0.blk"));
    // Clearing empties the cache but keeps the directory.
    clear_message_cache(cache);
    EXPECT_TRUE(fs::is_empty(cache));

    // The attachment folder keeps the directory at logout; the part files go.
    fill();
    ASSERT_TRUE(make_private_dir(attach_folder(cache)));
    // While the attachment folder exists, the cache directory stays and only the other files go.
    remove_message_cache(cache);
    EXPECT_TRUE(fs::is_directory(attach_folder(cache)));
    EXPECT_FALSE(fs::exists(cache + "/0.blk"));
    EXPECT_FALSE(fs::exists(cache + "/3.att"));

    fs::remove(attach_folder(cache));
    fill();
    // Without the attachment folder the whole cache directory goes.
    remove_message_cache(cache);
    EXPECT_FALSE(fs::exists(cache));

    // An empty cache path is a no-op for both calls, leaving the base directory in place.
    remove_message_cache("");  // no cache: nothing happens
    clear_message_cache("");
    EXPECT_TRUE(fs::is_directory(base));
}
