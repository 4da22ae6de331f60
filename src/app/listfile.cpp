/*
 * Decides which setting values may name a list file, and reads such a file without following
 * links. list_name_problem holds the one rule. list_file_name strips a leading ProgramDir from the
 * value before applying that rule, and list_file_path joins only an accepted name back onto
 * ProgramDir. read_list_file opens the path, checks the open descriptor's type, then reads at most
 * limit + 1 bytes.
 */
#include "app/listfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fd.h"
#include "common/text.h"

namespace veskal {

namespace {

constexpr std::size_t kMaxListName = 255;

bool iends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && iequals(text.substr(text.size() - tail.size()), tail);
}

}  // namespace

std::string list_name_problem(std::string_view name, const ProgramPaths& paths) {
    if (name.empty()) return "no file name";
    if (name.size() > kMaxListName) return "the name is too long";
    if (name.find_first_of("/\\") != std::string_view::npos || name.find("..") != std::string_view::npos)
        return "a list file is a file name in the program's directory, without a path";
    if (name.front() == '.') return "a list file name may not begin with \".\"";
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "the name holds a control character";
    // Compared in any letter case; the program file's entry is skipped while ProgramFile is empty.
    const std::string_view own[] = {paths.ProgramFile, "VESKAL.ini", "VESKAL-session.key", "VESKAL.csv"};
    for (std::string_view file : own)
        if (!file.empty() && iequals(name, file)) return "that file belongs to the program itself";
    if (iends_with(name, ".lock")) return "that name is a lock file's";
    return {};
}

std::optional<std::string> list_file_name(std::string_view value, const ProgramPaths& paths) {
    std::string_view name = value;
    // Example: with ProgramDir "/srv/app/" and value "/srv/app/ips.txt", name becomes "ips.txt". A
    // value equal to ProgramDir is not stripped, because the size test is strict, and it is then
    // refused for its separator.
    if (!paths.ProgramDir.empty() && value.size() > paths.ProgramDir.size() &&
        value.substr(0, paths.ProgramDir.size()) == paths.ProgramDir)
        name = value.substr(paths.ProgramDir.size());
    if (!list_name_problem(name, paths).empty()) return std::nullopt;
    return std::string(name);
}

std::string list_file_path(std::string_view value, const ProgramPaths& paths) {
    auto name = list_file_name(value, paths);
    return name ? paths.ProgramDir + *name : std::string();
}

ListContent read_list_file(const std::string& path, std::size_t limit) {
    ListContent result;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; O_NOCTTY keeps a terminal
    // device from becoming the controlling terminal.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        // O_NOFOLLOW refuses a symbolic link with ELOOP: there is a file, just not a plain one.
        result.status = errno == ENOENT ? ListStatus::Missing
                      : errno == ELOOP  ? ListStatus::NotRegular
                                        : ListStatus::Failed;
        return result;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        result.status = ListStatus::Failed;
        return result;
    }
    // The type is tested on the opened descriptor, not on the name, so the file tested is the file
    // that is read.
    if (!S_ISREG(st.st_mode)) {
        result.status = ListStatus::NotRegular;
        return result;
    }
    // One byte past the limit tells a file of exactly `limit` bytes from a larger one.
    std::string data;
    if (!read_to_end(fd.get(), data, limit + 1)) {
        result.status = ListStatus::Failed;
        return result;
    }
    std::size_t got = data.size();
    // A file that grew past its size meanwhile is read no further than the limit.
    result.status = got > limit ? ListStatus::TooLarge : ListStatus::Read;
    data.resize(std::min(got, limit));
    result.text = std::move(data);
    return result;
}

}  // namespace veskal
