#pragma once
// The CLIPBOARD selection of an X display: owns it and serves its text to other programs, or
// reads the text another owner holds. One connection and one thread of its own; its public calls
// are safe from any thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace gestrel::platform {

class X11Clipboard {
public:
    // None when the display cannot be opened.
    static std::unique_ptr<X11Clipboard> open(const std::string& display_name);
    ~X11Clipboard();
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    // Takes the selection with this text; none takes it holding no data (an emptied clipboard).
    bool set_text(std::optional<std::string> text);
    // Our text while we own the selection, else the owner's UTF-8 text; none when there is no
    // owner, no text or no answer within timeout_ms.
    std::optional<std::string> get_text(int timeout_ms = 1000);

private:
    struct State;
    explicit X11Clipboard(std::unique_ptr<State> state);
    void _run();
    // Runs `fn` on the clipboard thread and waits for it.
    void _call(std::function<void()> fn);

    std::unique_ptr<State> _state;
    std::thread _thread;
};

}  // namespace gestrel::platform
