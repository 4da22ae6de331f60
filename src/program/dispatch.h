// The start-up sequence and the dispatch table of one request.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "app/action.h"
#include "app/context.h"

namespace veskal {

// Runs the whole request and returns the exit status (always 0).
int run_request(const std::string& program_path);

// A gate ends the request with its refusal page when the client is not admitted.
using Gate = void (*)(RequestContext&);
using Check = bool (*)(const RequestContext&);
using Hook = void (*)(RequestContext&);

// What the table hands over to. An action with no handler, or whose gate is
// missing, falls through to the login page like an unknown action.
struct DispatchTable {
    std::array<ActionHandler, static_cast<std::size_t>(Action::Count)> handlers{};
    Gate admin_gate = nullptr;
    Gate send_gate = nullptr;
    Check is_admin = nullptr;
    Check may_send = nullptr;
    Hook read_log = nullptr;
    // Takes a send whose session has ended (see session_gate).
    Hook send_closed = nullptr;

    ActionHandler& operator[](Action a) { return handlers[static_cast<std::size_t>(a)]; }
    ActionHandler operator[](Action a) const { return handlers[static_cast<std::size_t>(a)]; }
};

// The table of the program as built.
const DispatchTable& program_table();

// The actions of a signed-in session: runs the one matching `action` (its
// checks, gate and hand-over). Returns when none matched or it fell through.
void dispatch_session_rows(RequestContext& ctx, const std::string& action, const DispatchTable& table);

// The actions open without a session: login, logout, the send of a kept
// message, and the login page for anything else. Ends the request.
[[noreturn]] void dispatch_final_rows(RequestContext& ctx, const std::string& action,
                                      const DispatchTable& table);

// The start-up helpers, exposed for tests.
bool is_plain_browser(std::string_view user_agent);

}  // namespace veskal
