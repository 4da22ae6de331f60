// Runs the header vectors of the unit tests through GMime 3's header
// decoder (fallback charsets UTF-8, then Windows-1252, as the pages want)
// and prints each case that does not give the expected text.
//   gmime_vectors tests/data/mime/header_vectors.txt
#include <gmime/gmime.h>

#include <cstdio>

#include "support/header_vectors.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    g_mime_init();
    GMimeParserOptions* options = g_mime_parser_options_new();
    const char* fallback[] = {"utf-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(options, fallback);
    // Loose: the work-arounds for broken senders, as real mail needs.
    g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
    int cases = 0, wrong = 0;
    for (const veskal::test::HeaderVector& v : veskal::test::read_header_vectors(argv[1])) {
        char* got = g_mime_utils_header_decode_text(options, v.value.c_str());
        ++cases;
        if (v.expected != got) {
            ++wrong;
            std::printf("%-40s expected [%s] got [%s]\n", v.name.c_str(), v.expected.c_str(), got);
        }
        g_free(got);
    }
    std::printf("GMime: %d of %d cases as expected\n", cases - wrong, cases);
    g_mime_parser_options_free(options);
    return 0;
}
