#pragma once
// A plain text in a window of the program's own: fixed-width characters, the text's lines wrapped to the
// window's width, scrolled with the arrow keys, Page Up/Down, Home/End and the mouse wheel, closed with
// Escape, q, its Close button or the window's close box. It runs on a thread of its own, so the caller
// (the frame loop) goes on while it is open; showing a text while the window is open replaces the text
// and raises the window.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct _XDisplay;

namespace gestrel::platform {

class X11TextWindow {
public:
    explicit X11TextWindow(std::string display_name);
    ~X11TextWindow();  // closes the window and ends its thread
    X11TextWindow(const X11TextWindow&) = delete;
    X11TextWindow& operator=(const X11TextWindow&) = delete;

    // Throws RuntimeError when the display cannot be opened or has no usable font (nothing was shown).
    void show(const std::string& title, const std::string& text);
    // The open window's X id, 0 while none is open.
    unsigned long window() const { return _window.load(); }

private:
    struct Request {
        std::string title, text;
    };
    void _run();
    void _serve();

    std::string _display_name;
    _XDisplay* _dpy = nullptr;  // opened once, used by the window's thread only after it starts
    int _wake_fd = -1;          // an eventfd that wakes the thread's wait on the display
    std::mutex _mutex;
    std::condition_variable _answered;
    std::optional<Request> _request;
    std::optional<std::string> _failure;  // why the last request could not be shown
    bool _pending = false;                // a request the thread has not answered yet
    bool _stop = false;
    std::atomic<unsigned long> _window{0};
    std::thread _thread;
};

}  // namespace gestrel::platform
