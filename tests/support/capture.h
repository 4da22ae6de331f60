// Captures what a piece of the program writes through out(), including pages
// that end the request.
#pragma once

#include <functional>
#include <string>

#include "common/output.h"

namespace veskal::test {

struct Captured {
    std::string text;
    bool ended = false;  // the code ended the request (finish_request)
};

inline Captured capture_output(const std::function<void()>& body) {
    Captured result;
    out().capture(&result.text);
    try {
        body();
    } catch (const RequestDone&) {
        result.ended = true;
    }
    out().flush();
    out().capture(nullptr);
    return result;
}

}  // namespace veskal::test
