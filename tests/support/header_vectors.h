// The table of real-world header values in tests/data/mime/header_vectors.txt:
// one case a line, name TAB value TAB expected; "#" lines are comments. In the
// value, \xHH is a byte, \r \n \t are CR LF TAB and \\ is a backslash; the
// expected text is UTF-8 as written. Read by the decoder's tests and by the
// benchmark that runs the same cases through another decoder.
#pragma once

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace veskal::test {

struct HeaderVector {
    std::string name, value, expected;
};

inline std::string unescape_vector(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        if (c == 'r') out += '\r';
        else if (c == 'n') out += '\n';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

// The cases of the file at path; a line without two tabs is put in *bad
// (when given) and skipped.
inline std::vector<HeaderVector> read_header_vectors(const std::string& path, std::vector<std::string>* bad = nullptr) {
    std::ifstream in(path);
    std::vector<HeaderVector> vectors;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t t1 = line.find('\t'), t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string::npos) {
            if (bad) bad->push_back(line);
            continue;
        }
        vectors.push_back({line.substr(0, t1), unescape_vector(line.substr(t1 + 1, t2 - t1 - 1)), line.substr(t2 + 1)});
    }
    return vectors;
}

}  // namespace veskal::test
