// Hostile mail for the tests and benchmarks of bounded work: a message of
// many multipart declarations, each with a boundary of its own that is never
// closed, so that a walk which searched the rest of the message for each
// boundary would take time quadratic in its size. The filler is rich in
// hyphens, where such a search would stop to compare.
#pragma once

#include <string>

namespace veskal::test {

// The message with its header; about parts * (filler + 120) bytes.
inline std::string nested_multipart_message(int parts, std::size_t filler) {
    std::string m = "From: a@example.org\r\nSubject: nested\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n";
    std::string line;
    while (line.size() < filler) line += "-x";
    line += "\r\n";
    for (int i = 0; i < parts; ++i) {
        const std::string inner = "in" + std::to_string(i) + "z";  // never the start of another
        m += "--outer\r\nContent-Type: multipart/mixed; boundary=\"" + inner + "\"\r\n\r\n";
        m += "--" + inner + "\r\nContent-Type: text/plain\r\n\r\n" + line;
    }
    m += "--outer--\r\n";
    return m;
}

}  // namespace veskal::test
