// The start-up sequence and the dispatch table of one request.
#pragma once

#include <string>

namespace veskal {

// Runs the whole request and returns the exit status (always 0).
int run_request(const std::string& program_path);

}  // namespace veskal
