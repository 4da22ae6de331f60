// Entry point: one process serves one CGI request.
#include "program/dispatch.h"

int main(int argc, char** argv) {
    return veskal::run_request(argc > 0 && argv[0] ? argv[0] : "");
}
