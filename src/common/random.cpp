/*
 * Fills a buffer from getrandom, calling again after short reads and EINTR. After 100 calls
 * without completion it reports false rather than looping on.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>

namespace veskal {

bool random_bytes(void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    std::size_t got = 0;
    for (int tries = 0; got < size && tries < 100; ++tries) {
        const ssize_t n = getrandom(bytes + got, size - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR)
            return false;
    }
    return got == size;
}

}  // namespace veskal
