#include "common/trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

#include "common/output.h"

namespace veskal {

namespace {

// The program runs one thread per process; a mutex held for the whole of one
// trace call is enough to keep one trace line from interleaving with another,
// so no queue of waiting threads is needed.
std::mutex trace_mutex;

ColourMode mode = ColourMode::Auto;
bool colour_known = false;
bool colour_on = false;
int current = 0;

bool colours_enabled() {
    if (!colour_known) {
        colour_on = mode == ColourMode::On || (mode == ColourMode::Auto && ::isatty(STDOUT_FILENO) == 1);
        current = colour_on ? GREY : 0;
        colour_known = true;
    }
    return colour_on;
}

// Console colour index (bit 0 blue, bit 1 green, bit 2 red, bit 3 bright) to
// the ANSI colour offset (bit 0 red, bit 1 green, bit 2 blue).
int ansi_offset(int colour) {
    return ((colour & 4) ? 1 : 0) | ((colour & 2) ? 2 : 0) | ((colour & 1) ? 4 : 0);
}

void set_attribute(int attribute) {
    if (!colours_enabled()) return;
    current = attribute & 0xFF;
    int fg = current & 0x0F;
    int bg = current >> 4;
    int fg_code = ((fg & 8) ? 90 : 30) + ansi_offset(fg);
    int bg_code = ((bg & 8) ? 100 : 40) + ansi_offset(bg);
    out().printf("\x1b[%d;%dm", fg_code, bg_code);
}

int get_attribute() { return colours_enabled() ? current : 0; }

void set_foreground(int foreground) {
    if (!colours_enabled()) return;
    set_attribute((current & ~0x0F) | (foreground & 0x0F));
}

}  // namespace

void traceprintf(int colour, const char* prefix, const char* format, ...) {
    std::lock_guard<std::mutex> lock(trace_mutex);
    if (prefix) {
        if (colour & 0xF0)
            set_attribute(colour & 0xFF);
        else
            set_foreground(colour);
        out() << prefix;
    }
    set_attribute((get_attribute() & 0xF0) | GREY);

    va_list args;
    va_start(args, format);
    out() << vformat(format, args);
    va_end(args);
}

void setconsolecolour(int attribute) {
    std::lock_guard<std::mutex> lock(trace_mutex);
    set_attribute(attribute);
}

int getconsolecolour() {
    std::lock_guard<std::mutex> lock(trace_mutex);
    return get_attribute();
}

void set_colour_mode(ColourMode new_mode) {
    std::lock_guard<std::mutex> lock(trace_mutex);
    mode = new_mode;
    colour_known = false;
}

}  // namespace veskal
