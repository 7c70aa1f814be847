#pragma once
// The program's one explicit start-up routine. Nothing runs in static initialisers: the facade calls
// run_startup(default_startup_hooks()) (startup_hooks.hpp) before it configures logging. In order:
//   1. the settings object (reads config.json);
//   2. the handler registry's entries: core's, then each library's (hooks.register_handlers);
//   3. the game-controller check (hooks.game_controller_available): when it fails or throws, makes
//      "GamingJoystick" fail on look-up and goes on; the desktop says what is missing, once (a check
//      that throws or is absent is said here);
//   4. the event registry's entries: core's, then each library's (hooks.register_events), in the order
//      listed (a hook may create process-wide objects, such as the eye events' camera);
//   5. the gesture loader's module table (hooks.register_modules);
//   6. the mode controller's load-time settings;
//   7. hooks.after (anything that must be ready before logging is configured).
// A second call does nothing. An exception stops start-up there and reaches the caller.
#include <functional>
#include <vector>

namespace gestrel {

struct StartupHooks {
    std::vector<std::function<void()>> register_handlers;
    std::function<bool()> game_controller_available;  // empty: not available
    std::vector<std::function<void()>> register_events;
    std::vector<std::function<void()>> register_modules;
    std::vector<std::function<void()>> after;
};

void run_startup(const StartupHooks& hooks);
bool startup_done();
// Tests only: lets the next run_startup run again.
void reset_startup_for_tests();

}  // namespace gestrel
