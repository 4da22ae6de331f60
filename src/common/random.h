// Random bytes for keys, nonces and message ids.
#pragma once

#include <cstddef>

namespace veskal {

// Fills out with size bytes from the kernel's generator (getrandom, which
// waits only until the generator is first seeded at boot). False when it
// cannot. Not OpenSSL's RAND: that sets up OpenSSL's providers first, a few
// million instructions, and every request is a new process.
bool random_bytes(void* out, std::size_t size);

}  // namespace veskal
