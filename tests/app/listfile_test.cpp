/*
 * Checks that a list-file setting, given either as a bare name or as a full path under the program
 * directory, comes back from list_file_name as a plain name, and that list_file_path joins that
 * name to the directory. When the name is refused, list_file_path gives an empty string. Refused
 * values include parent steps, subdirectories, backslashes, control characters, the empty string
 * and the program's own file names in any letter case.
 */
#include <gtest/gtest.h>

#include "app/listfile.h"

using namespace veskal;

namespace {

// The directory keeps its trailing slash, so each expected path below is this string followed
// directly by the plain name.
ProgramPaths paths() {
    ProgramPaths p;
    p.ProgramDir = "/srv/cgi-bin/";
    p.ProgramFile = "veskal.cgi";
    return p;
}

TEST(ListFile, NamesInsideTheProgramDirectoryOnly) {
    struct Case {
        const char* value;
        const char* name;  // the plain name it stands for, nullptr when refused
    } cases[] = {
        {"VESKAL-ip-block.txt", "VESKAL-ip-block.txt"},
        {"/srv/cgi-bin/VESKAL-ip-block.txt", "VESKAL-ip-block.txt"},  // the defaults' form
        {"my list.txt", "my list.txt"},
        {"/etc/passwd", nullptr},
        {"../x", nullptr},
        {"..", nullptr},
        {"a..b", nullptr},
        {"sub/list.txt", nullptr},
        {"/srv/cgi-bin/sub/list.txt", nullptr},
        {"/srv/cgi-bin/../x", nullptr},
        {"/srv/cgi-binx", nullptr},
        {"dir\\list.txt", nullptr},
        {"veskal.cgi", nullptr},
        {"VESKAL.CGI", nullptr},
        {"/srv/cgi-bin/veskal.cgi", nullptr},
        {"VESKAL.ini", nullptr},
        {"veskal.INI", nullptr},
        {"VESKAL-session.key", nullptr},
        {"vESKAL.csv", nullptr},
        {"VESKAL.ini.lock", nullptr},
        {"x.LOCK", nullptr},
        {".htaccess", nullptr},
        {"list\x01.txt", nullptr},
        {"list\x7f", nullptr},
        {"", nullptr},
    };
    // For a refused value, both calls must agree: no name from one and an empty path from the
    // other.
    for (const auto& c : cases) {
        auto name = list_file_name(c.value, paths());
        if (c.name) {
            EXPECT_EQ(name, std::optional<std::string>(c.name)) << c.value;
            EXPECT_EQ(list_file_path(c.value, paths()), std::string("/srv/cgi-bin/") + c.name);
        } else {
            EXPECT_FALSE(name) << c.value;
            EXPECT_EQ(list_file_path(c.value, paths()), "") << c.value;
        }
    }
    // A name of 255 characters is the longest accepted; at 256 the problem text is no longer
    // empty.
    EXPECT_FALSE(list_name_problem(std::string(256, 'a'), paths()).empty());
    EXPECT_TRUE(list_name_problem(std::string(255, 'a'), paths()).empty());
}

}  // namespace
