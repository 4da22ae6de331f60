// Console trace output.
//
// traceprintf writes a coloured prefix and a printf-style message through
// veskal::out() (never straight to standard output). Colours are ANSI SGR
// escape sequences, emitted only when standard output (fd 1) is a terminal;
// otherwise nothing but the text is written, so the text is the same either
// way. Under a web server trace lines simply become part of the page.
#pragma once

namespace veskal {

// The console colours; an attribute is background << 4 | foreground,
// e.g. YELLOW << 4 | BLACK == 224 (black on yellow).
enum ConsoleColour : int {
    BLACK = 0, DARKBLUE = 1, DARKGREEN = 2, DARKCYAN = 3,
    DARKRED = 4, DARKMAGENTA = 5, DARKYELLOW = 6, GREY = 7,
    DARKGREY = 8, BLUE = 9, GREEN = 10, CYAN = 11,
    RED = 12, MAGENTA = 13, YELLOW = 14, WHITE = 15,
};

// Writes prefix (when not null) in colour, then the formatted message in grey
// on the current background. A colour with background bits (colour & 0xF0)
// sets the whole attribute; otherwise only the foreground changes. No newline
// is added.
void traceprintf(int colour, const char* prefix, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Sets the text attribute (background high nibble, foreground low nibble).
// Does nothing when standard output is not a terminal.
void setconsolecolour(int attribute);
// The last attribute set (GREY on BLACK, 7, before any); 0 when standard
// output is not a terminal.
int getconsolecolour();

// Whether colours are written. Auto (the default) asks isatty(1) once and
// keeps the answer; tests force On or Off. Changing the mode resets the
// current attribute (7 when on, 0 when off).
enum class ColourMode { Auto, On, Off };
void set_colour_mode(ColourMode mode);

}  // namespace veskal
