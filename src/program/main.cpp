// Entry point: one process serves one CGI request.
#include <openssl/crypto.h>

#include "common/output.h"
#include "program/dispatch.h"

int main(int argc, char** argv) {
    // The system's OpenSSL configuration file is not read: the program sets
    // everything it relies on itself, and each request would parse it anew.
    // Nor does OpenSSL tidy up at exit: the process ends right after.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
    veskal::exit_after_response(veskal::run_request(argc > 0 && argv[0] ? argv[0] : ""));
}
