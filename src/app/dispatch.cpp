/*
 * Ignores the program path, flushes the shared output, returns zero.
 */
#include "app/dispatch.h"

#include "common/output.h"

namespace veskal {

int run_request(const std::string&) {
    out().flush();
    return 0;
}

}  // namespace veskal
