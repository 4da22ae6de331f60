/*
 * Tests that cleaning posted attachment names yields a single safe file name, and that
 * AttachmentFolder stores, lists and removes files in a private directory. Each folder test opens
 * a folder inside a fresh ScratchDir, stores a batch through store() under a byte limit, then
 * checks the disk with get and names_in. A batch is all or nothing: past the byte limit, past the
 * file count, or on a failed write, no file of that call stays. FileSizeLimit makes a write fail
 * by lowering RLIMIT_FSIZE, and open, list and remove are checked against links, subdirectories
 * and names outside the listing.
 */
#include <gtest/gtest.h>

#include "support/scratch_dir.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "app/attachments.h"

using namespace veskal;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

using veskal::test::get;
using veskal::test::names_in;
using veskal::test::put;
using veskal::test::ScratchDir;

TEST(AttachmentName, HostileNamesAreCleaned) {
    // Pairs a posted name with the name store() is expected to use for it.
    struct Row {
        std::string posted, clean;
    } rows[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},                        // path separators: the last name only
        {"C:\\Users\\bob\\My Doc.txt", "My Doc.txt"},          // a Windows path, as old browsers post it
        {"dir/", "attachment"},                                // nothing after the separator
        {"evil\r\nX-Evil: 1.txt", "evilX-Evil_ 1.txt"},   // CR LF cannot start a header line
        {"nul\0byte.txt"s, "nulbyte.txt"},
        {"tab\tbell\x07.bin", "tabbell.bin"},
        {"c1\xC2\x85next.txt", "c1next.txt"},                  // NEL, a C1 control in UTF-8
        {".htaccess", "htaccess"},                             // leading dots: no hidden files
        {"...", "attachment"},
        {"  .. spaced . ", "spaced"},                          // leading and trailing dots and spaces
        {"a\"b*c?d<e>f|g:h.txt", "a_b_c_d_e_f_g_h.txt"},     // quotes and wildcards
        {"Grüße €.txt", "Grüße €.txt"},                        // UTF-8 kept
        {"bad\xFF\xFEutf8.txt", "bad\xEF\xBF\xBD\xEF\xBF\xBDutf8.txt"},  // repaired, not dropped
        {"", "attachment"},
        {"\r\n\0"s, "attachment"},
    };
    // Streaming row.posted on failure identifies the row, though its control bytes may print raw.
    for (const Row& row : rows) EXPECT_EQ(clean_attachment_name(row.posted), row.clean) << row.posted;
}

TEST(AttachmentName, LongNamesAreCutBetweenCharactersKeepingTheExtension) {
    // A 300-byte stem plus ".pdf" is too long, so the cut must come out of the stem and leave the
    // extension whole.
    const std::string stem(300, 'x');
    const std::string cut = clean_attachment_name(stem + ".pdf");
    EXPECT_EQ(cut.size(), kMaxAttachmentName);
    EXPECT_TRUE(cut.ends_with(".pdf"));

    std::string wide;
    // 100 euro signs make 300 bytes. A result length divisible by 3 shows that no sign was split.
    for (int i = 0; i < 100; ++i) wide += "\xE2\x82\xAC";  // three bytes each
    const std::string euro = clean_attachment_name(wide);
    EXPECT_LE(euro.size(), kMaxAttachmentName);
    EXPECT_EQ(euro.size() % 3, 0u);
}

TEST(AttachmentFolder, StoresPrivateFilesAndListsThem) {
    ScratchDir dir;
    const std::string path = dir.file("attach");
    auto folder = AttachmentFolder::open(path);
    ASSERT_TRUE(folder);
    // The directory's mode bits must be exactly owner read, write and execute.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);

    std::vector<std::string> names;
    // CR, LF, NUL and 0xFF bytes check that content is stored unaltered; the string is 10 bytes.
    const std::string binary("\x89PNG\r\n\x1a\n\0\xff"s);
    // 1 << 20 is a 1 MiB limit. names receives the cleaned names in batch order.
    ASSERT_EQ(folder->store({{"../a.png", binary}, {"b\r\n.txt", "text"}}, 1 << 20, &names), AttachResult::Stored);
    EXPECT_EQ(names, (std::vector<std::string>{"a.png", "b.txt"}));
    EXPECT_EQ(get(path + "/a.png"), binary);
    // Stored files are readable and writable by the owner only.
    EXPECT_EQ(fs::status(path + "/a.png").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const auto listed = folder->list();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "a.png");
    EXPECT_EQ(listed[0].size, binary.size());
    EXPECT_EQ(listed[1].name, "b.txt");
    // 10 bytes of binary plus 4 of "text" gives 14.
    EXPECT_EQ(folder->total(), binary.size() + 4);
    EXPECT_EQ(folder->paths(), (std::vector<std::string>{path + "/a.png", path + "/b.txt"}));
    // No temporary file is left beside them.
    EXPECT_EQ(names_in(path), (std::vector<std::string>{"a.png", "b.txt"}));
}

TEST(AttachmentFolder, AClashGetsADistinctNameAndNothingIsOverwritten) {
    ScratchDir dir;
    auto folder = AttachmentFolder::open(dir.file("attach"));
    ASSERT_TRUE(folder);
    std::vector<std::string> names;
    ASSERT_EQ(folder->store({{"r.txt", "one"}}, 1 << 20), AttachResult::Stored);
    ASSERT_EQ(folder->store({{"r.txt", "two"}, {"sub/r.txt", "three"}}, 1 << 20, &names), AttachResult::Stored);
    // Both names clean to "r.txt", which is taken, so they get the next free numbers, 2 and 3, and
    // the first file keeps its content.
    EXPECT_EQ(names, (std::vector<std::string>{"r (2).txt", "r (3).txt"}));
    EXPECT_EQ(get(dir.file("attach/r.txt")), "one");
    EXPECT_EQ(get(dir.file("attach/r (2).txt")), "two");
    EXPECT_EQ(get(dir.file("attach/r (3).txt")), "three");
}

TEST(AttachmentFolder, PastTheLimitNothingIsStoredAndNothingIsLost) {
    ScratchDir dir;
    auto folder = AttachmentFolder::open(dir.file("attach"));
    ASSERT_TRUE(folder);
    // 600 bytes stored. The next batch adds 100 + 301 = 401, making 1001 > 1000, while 400 later
    // makes exactly 1000, so files already stored count toward the limit.
    ASSERT_EQ(folder->store({{"kept.bin", std::string(600, 'k')}}, 1000), AttachResult::Stored);
    // The second file alone would fit; together they pass the limit.
    EXPECT_EQ(folder->store({{"small.bin", std::string(100, 's')}, {"big.bin", std::string(301, 'b')}}, 1000),
              AttachResult::TooLarge);
    EXPECT_EQ(names_in(dir.file("attach")), (std::vector<std::string>{"kept.bin"}));
    // Exactly at the limit is allowed.
    EXPECT_EQ(folder->store({{"fits.bin", std::string(400, 'f')}}, 1000), AttachResult::Stored);

    // A batch of kMaxAttachmentFiles tiny files is refused for its count even though its bytes
    // fit; the two stored files stay.
    std::vector<NewAttachment> many(kMaxAttachmentFiles, NewAttachment{"x", "x"});
    EXPECT_EQ(folder->store(many, 1 << 20), AttachResult::TooMany);
    EXPECT_EQ(folder->list().size(), 2u);
}

// Lowers the file size limit for one test, so that a write fails for root too.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored first, so a write past the limit returns an error instead of killing the
    // test process. Then only the soft limit is lowered.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = saved_;
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    // Restores the saved limit and the previous signal disposition.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    // The limits in force before the constructor, restored by the destructor.
    rlimit saved_{};
    // The SIGXFSZ disposition replaced by the constructor.
    void (*old_handler_)(int) = nullptr;
};

TEST(AttachmentFolder, AFailedWriteRemovesTheFilesOfThatCallOnly) {
    ScratchDir dir;
    const std::string path = dir.file("attach");
    auto folder = AttachmentFolder::open(path);
    ASSERT_TRUE(folder);
    ASSERT_EQ(folder->store({{"old.txt", "old"}}, 1 << 20), AttachResult::Stored);
    {
        FileSizeLimit limit(1000);
        // "fits" is written, then the 4000-byte file passes the 1000-byte limit, so the call must
        // remove "first.txt" as well.
        EXPECT_EQ(folder->store({{"first.txt", "fits"}, {"second.bin", std::string(4000, 'x')}}, 1 << 20),
                  AttachResult::WriteFailed);
    }
    // Neither the file written before the failure nor a temporary file stays.
    EXPECT_EQ(names_in(path), (std::vector<std::string>{"old.txt"}));
    EXPECT_EQ(get(path + "/old.txt"), "old");
}

TEST(AttachmentFolder, RemoveMatchesAListedNameOnly) {
    ScratchDir dir;
    const std::string path = dir.file("attach");
    auto folder = AttachmentFolder::open(path);
    ASSERT_TRUE(folder);
    ASSERT_EQ(folder->store({{"a.txt", "a"}, {"b.txt", "b"}}, 1 << 20), AttachResult::Stored);
    put(dir.file("outside.txt"), "outside");
    fs::create_directory(path + "/sub");
    put(path + "/.hidden", "hidden");
    // Each of these is refused: an escaping path, a subdirectory, a hidden file, a different case,
    // a trailing slash, empty, and dot.
    for (std::string_view name : {"../outside.txt", "sub", ".hidden", "A.TXT", "a.txt/", "", "."})
        EXPECT_FALSE(folder->remove(name)) << name;
    EXPECT_TRUE(fs::exists(dir.file("outside.txt")));
    EXPECT_TRUE(fs::exists(path + "/sub"));
    EXPECT_TRUE(folder->remove("a.txt"));
    // The file is already gone, so a second remove reports false.
    EXPECT_FALSE(folder->remove("a.txt"));
    EXPECT_EQ(names_in(path), (std::vector<std::string>{".hidden", "b.txt", "sub"}));

    // Emptying removes the files, the hidden leftovers of a broken upload too.
    EXPECT_EQ(folder->clear(), 2);
    EXPECT_EQ(names_in(path), (std::vector<std::string>{"sub"}));
}

TEST(AttachmentFolder, RefusesALinkAForeignThingOrNothing) {
    ScratchDir dir;
    fs::create_directory(dir.file("real"));
    fs::create_directory_symlink(dir.file("real"), dir.file("link"));
    put(dir.file("file"), "x");
    // Refused: a link to a directory, a regular file, an empty path, and a path whose parents are
    // missing.
    EXPECT_FALSE(AttachmentFolder::open(dir.file("link")));
    EXPECT_FALSE(AttachmentFolder::open(dir.file("file")));
    EXPECT_FALSE(AttachmentFolder::open(""));
    EXPECT_FALSE(AttachmentFolder::open(dir.file("no/such/parent/attach")));
    // A link to a file that does not exist yet is not created through.
    fs::create_symlink(dir.file("target"), dir.file("dangling"));
    // open must not create the link's target through the dangling link.
    EXPECT_FALSE(AttachmentFolder::open(dir.file("dangling")));
    EXPECT_FALSE(fs::exists(dir.file("target")));
}

TEST(AttachmentFolder, AFileSwappedForALinkIsNotListedOrSent) {
    ScratchDir dir;
    const std::string path = dir.file("attach");
    auto folder = AttachmentFolder::open(path);
    ASSERT_TRUE(folder);
    put(dir.file("secret"), "secret");
    // A link placed inside the folder is neither listed nor removed, and its target keeps its
    // content.
    fs::create_symlink(dir.file("secret"), path + "/secret.txt");
    EXPECT_TRUE(folder->list().empty());
    EXPECT_FALSE(folder->remove("secret.txt"));
    EXPECT_EQ(get(dir.file("secret")), "secret");
}

TEST(AttachmentFolder, LimitInBytes) {
    // Megabytes become bytes by a shift of 20, so 25 gives 25 MiB. Zero and negative counts fall
    // back to 1 MiB.
    EXPECT_EQ(attachment_limit_bytes(25), 25u << 20);
    EXPECT_EQ(attachment_limit_bytes(0), 1u << 20);
    EXPECT_EQ(attachment_limit_bytes(-5), 1u << 20);
}

}  // namespace
