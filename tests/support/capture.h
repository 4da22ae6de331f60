// Captures what a piece of the program writes through out(), including pages
// that end the request.
#pragma once

#include <functional>
#include <string>

#include "common/output.h"

namespace veskal::test {

// Everything written through out() while the object lives goes to it
// instead of standard output.
class OutputCapture {
public:
    OutputCapture() { out().capture(&text_); }
    ~OutputCapture() { out().capture(nullptr); }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // What was written since the last take.
    std::string take() {
        out().flush();
        std::string text;
        text.swap(text_);
        return text;
    }

private:
    std::string text_;
};

struct Captured {
    std::string text;
    bool ended = false;  // the code ended the request (finish_request)
};

inline Captured capture_output(const std::function<void()>& body) {
    Captured result;
    OutputCapture output;
    try {
        body();
    } catch (const RequestDone&) {
        result.ended = true;
    }
    result.text = output.take();
    return result;
}

}  // namespace veskal::test
