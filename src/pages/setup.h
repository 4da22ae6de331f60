// The setup page, where an administrator edits the settings of section
// "Config", and the update action that stores its form.
//
// The dispatcher admits to both only a named administrator (Admins) from a
// client address on the AdminFilter list.
#pragma once

#include <string>
#include <string_view>

#include "app/context.h"
#include "app/action.h"

namespace veskal {

// The "setup" action: a fresh token, the page with the values in force, end.
[[noreturn]] void setup_page(RequestContext& ctx);

// The "update" action: applies the posted form to the settings in force,
// writes the page's keys and shows the page again with "Settings saved". A
// missing or empty body changes nothing and only redirects to the inbox; a list
// file that names no file in the program's directory, and any setup_refusal,
// is refused with an error page naming the field, and nothing is written.
[[noreturn]] void update_settings(RequestContext& ctx);

// The dispatch table entries of the two actions.
void setup_action(RequestContext& ctx, Action action, const ActionArgs& args);
void update_action(RequestContext& ctx, Action action, const ActionArgs& args);

// Why a posted form may not be stored, naming the field; empty when it may.
// posted holds the settings the form would give. Numbers must be whole and
// within their field's range; the address filters must parse; IPFilter and
// AdminFilter must admit client, the administrator's own address, so a save
// cannot lock them out of the page.
std::string setup_refusal(std::string_view body, std::string_view content_type, std::string_view boundary,
                          bool simple_server, const Settings& posted, std::string_view client);

// How a posted body reached the update.
enum class SetupForm { Applied, Unchanged, Refused };

// Applies a posted setup form to s. content_type picks the route: multipart
// (or anything when simple_server) reads the fields with `boundary`, and an
// empty boundary leaves s unchanged; URL-encoded reads the body's fields,
// decoded. Refused for any other content type and for a URL-encoded body of
// exactly one field; s is then untouched.
SetupForm apply_setup_form(Settings& s, std::string_view body, std::string_view content_type,
                           std::string_view boundary, bool simple_server);

// Writes the keys of the page to section "Config" of ini (the fourteen of old,
// then AllowedMailHosts and Admins). An empty
// text value removes its key; a value the writer refuses (CR or LF in it)
// leaves the key as it was. Failures are not reported.
void write_setup_settings(const std::string& ini, const Settings& s);

// Keeps the three list files inside the program's directory: each non-empty
// setting becomes its plain file name. The refusal message, naming the field,
// for the first that names no list file; empty when all are accepted.
std::string confine_list_files(Settings& s, const ProgramPaths& paths);

}  // namespace veskal
