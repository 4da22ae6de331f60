// The INI file as a hostile or damaged file on disk: reading keys and the
// settings load, then a write into it that must read back.
//
// Input: the whole file.
#include <cstdint>
#include <string>

#include "app/config.h"
#include "app/context.h"
#include "fuzz_support.h"

using namespace veskal;
using veskal::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::ScratchFile file;
    std::string_view content(reinterpret_cast<const char*>(data), size);
    if (!file.write(content)) return 0;

    for (std::string_view key : {"InboxRows", "SMTPServer", "IPFilter", "SessionExpired", "x"}) {
        if (auto value = IniTable::load(file.path()).get(kConfigSection, key))
            check(value->size() <= 255, "ini_read value longer than a line piece", *value);
    }
    bool flag = true;
    IniTable::load(file.path()).get_bool("bob@mail.example.com", "SessionExpired", flag);

    Settings settings;
    load_settings(settings, file.path());
    check(settings.InboxRows >= 1 && settings.InboxRows <= 100, "InboxRows outside 1..100");

    // Whatever the file held before, a key just written reads back: the
    // logout flag and the settings depend on it.
    struct Entry { const char* section; const char* key; const char* value; };
    for (const Entry& e : {Entry{kConfigSection, "InboxRows", "42"},
                           Entry{"bob@mail.example.com", "SessionExpired", "True"}}) {
        if (!ini_write(file.path(), e.section, e.key, e.value)) continue;
        auto back = IniTable::load(file.path()).get(e.section, e.key);
        check(back && *back == e.value, "a written key does not read back", e.key);
    }
    return 0;
}
