#pragma once
// Ctrl-C, kill and a closed terminal (SIGINT, SIGTERM, SIGHUP) stop the program the normal way: the
// handler only records the signal; the main loop sees it and runs the normal stop (events switched out,
// held keys and buttons let go, settings saved). A second such signal ends the process at once.
#include <filesystem>

namespace gestrel {

// Installs the handlers (again harmless).
void install_stop_signal_handlers();
// A file-size limit (ulimit -f) makes a write beyond it fail (EFBIG) instead of ending the process
// (SIGXFSZ): the writer's own error path then says what could not be written. Call first in main.
void ignore_file_size_limit_signal();
// The first stop signal received since installing, 0 when none. Safe from any thread.
int stop_signal_received();
// A folder that a second stop signal removes before it ends the process (the replay's private copy of the
// data folder); empty: none. Kept until changed.
void remove_on_forced_stop(const std::filesystem::path& folder);
// Tests only: forgets a received signal and puts the default handlers back.
void reset_stop_signals_for_tests();

}  // namespace gestrel
