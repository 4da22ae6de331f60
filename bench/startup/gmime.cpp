// Start-up probe: what a request would pay to decode encoded words with
// GMime 3 (library loading, g_mime_init, the decoding), one per argument.
// With "--load" first it stops after loading the libraries, to tell that
// cost apart from g_mime_init's.
#include <gmime/gmime.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--load") == 0) return 0;
    g_mime_init();
    for (int i = 1; i < argc; ++i) {
        char* text = g_mime_utils_header_decode_text(nullptr, argv[i]);
        std::printf("%s\n", text);
        g_free(text);
    }
    return 0;
}
