#pragma once
// A small process beside the program that lets go of the buttons and keys the program holds on the X
// display when the program ends in any way, including one it cannot catch (SIGKILL, a crash, a second
// stop signal that ends it at once).
//
// The program marks each button or key in a page it shares with the watcher before pressing it, and
// clears the mark once its release has reached the server. The watcher keeps a display connection of
// its own and waits: when the program's process has ended (or the watcher is stopped), it releases
// what is still marked and still down, and exits. It only ever sends releases, only of what the program
// marked, and it keeps no descriptor of the program's (touch, pen and game-pad devices end with the
// program, and the kernel lets go of their contacts). It talks to the server through xcb, not Xlib, so
// starting it is safe while other threads use Xlib.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace gestrel::platform {

class HeldInputWatcher {
public:
    // Starts the watcher for the display `display_name` (as Xlib names it); none when it cannot be
    // started (the program then works as before, without the net).
    static std::unique_ptr<HeldInputWatcher> start(const std::string& display_name);
    // Tells the watcher to let go of what is still marked and to end.
    ~HeldInputWatcher();
    HeldInputWatcher(const HeldInputWatcher&) = delete;
    HeldInputWatcher& operator=(const HeldInputWatcher&) = delete;

    // Before a press is sent: the watcher releases it from now on.
    void pressing_button(unsigned int button);
    void pressing_key(unsigned int keycode);
    // After the release has reached the server (the connection was synced).
    void released_button(unsigned int button);
    void released_key(unsigned int keycode);

    // The watcher's process id (tests).
    pid_t pid() const { return _pid; }

    // Shared with the watcher: 1 while held.
    struct Marks {
        std::array<std::atomic<std::uint8_t>, 32> buttons;
        std::array<std::atomic<std::uint8_t>, 256> keys;
    };

private:
    HeldInputWatcher(Marks* marks, int stop_fd, pid_t pid) : _marks(marks), _stop_fd(stop_fd), _pid(pid) {}

    Marks* _marks;
    int _stop_fd;  // its end ends the watcher
    pid_t _pid;
};

}  // namespace gestrel::platform
