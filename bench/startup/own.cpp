// Start-up probe: the program's own header decoder (glibc iconv underneath;
// a charset such as KOI8-R loads its iconv module on first use, ISO-8859-1
// and UTF-8 need none) on each argument.
#include <cstdio>

#include "mime/encoded_words.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) std::printf("%s\n", veskal::decode_header_text(argv[i]).c_str());
    return 0;
}
