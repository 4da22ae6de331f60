// A plain quoted-printable decoder for checking what the encoder wrote: soft
// line breaks joined, "=XX" turned back into its byte.
#pragma once

#include <string>
#include <string_view>

#include "common/text.h"

namespace veskal::test {

inline std::string qp_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out += text[i];
        } else if (text.substr(i + 1, 2) == "\r\n") {
            i += 2;
        } else {
            out += static_cast<char>(hexval(text.substr(i + 1, 2)));
            i += 2;
        }
    }
    return out;
}

}  // namespace veskal::test
