// The start-up program: loads the system, starts it, runs the main loop until the system stops and
// shuts down with the console and log lines users and scripts look for.
#include <cstdlib>
#include <exception>
#include <iostream>

#include "config/logger.hpp"
#include "gestrel_api.hpp"
#include "platform/desktop.hpp"
#include "stop_signals.hpp"

int main() {
    using gestrel::GestrelAPI;
    gestrel::ignore_file_size_limit_signal();
    gestrel::use_one_malloc_heap();
    if (!gestrel::platform::install_default_desktop()) {
        // Checked before anything is read or written: without a display nothing may change.
        const char* display = std::getenv("DISPLAY");
        std::cerr << "Gestrel needs an X11 display, and none could be opened (DISPLAY=" << (display ? display : "unset")
                  << ")." << std::endl;
        return 1;
    }
    try {
        gestrel::load_system();
    } catch (const std::exception& e) {
        std::cerr << "Gestrel could not be loaded: " << e.what() << std::endl;
        return 1;
    }

    gestrel::Logger& log = gestrel::program_logger();
    try {
        gestrel::install_stop_signal_handlers();
        GestrelAPI::start();
        log.info("[GX Started]");
        std::cout << "[GX Started]" << std::endl;
        GestrelAPI::run_until_stopped();
        if (const int sig = gestrel::stop_signal_received()) log.info("Stopped by signal " + std::to_string(sig));
        log.info("[GX Stopped]");
        std::cout << "[GX Stopped]]]" << std::endl;
        gestrel::logger_stop();
        std::cout << "[Logger Stopped]" << std::endl;
        // Every step of the stop ran; a failed one (a save on a full disk, said when it failed) is the
        // exit status 3.
        return GestrelAPI::stop_failures().empty() ? 0 : 3;
    } catch (const std::exception& error) {
        try {
            GestrelAPI::_stop();
            std::cout << "[GX Stopped with _stop() because of Exception: " << error.what() << "]" << std::endl;
            std::cerr << error.what() << std::endl;
        } catch (const std::exception& second) {
            std::cout << "[GX failed to stop with _stop() because of Exception: " << second.what() << "]" << std::endl;
            std::cerr << second.what() << std::endl;
        }
        return 1;
    }
}
