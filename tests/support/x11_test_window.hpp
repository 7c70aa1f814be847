#pragma once
// A window of its own X connection that collects the events of its mask. Include after the test
// framework's headers: Xlib's macros clash with them.
#include <X11/Xlib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace gestrel::test {

class X11TestWindow {
public:
    // Maps an override-redirect window, waits until it is viewable and optionally takes the focus.
    X11TestWindow(int x, int y, int w, int h, long event_mask, bool take_focus);
    ~X11TestWindow();
    X11TestWindow(const X11TestWindow&) = delete;
    X11TestWindow& operator=(const X11TestWindow&) = delete;

    bool ok() const { return _dpy != nullptr; }
    ::Display* display() const { return _dpy; }
    ::Window window() const { return _win; }

    // Drops the pending events.
    void drain();

    // Hands every arriving event to `on_event` until `done()` holds or `limit` passes; returns done().
    bool poll(const std::function<void(const XEvent&)>& on_event, const std::function<bool()>& done,
              std::chrono::steady_clock::duration limit = std::chrono::seconds(5));

    // Events of the given type that arrive until `count` are in or the limit passes.
    std::vector<XEvent> collect(int type, std::size_t count);

private:
    void read_pending(const std::function<void(const XEvent&)>& on_event);

    ::Display* _dpy = nullptr;
    ::Window _win = 0;
};

}  // namespace gestrel::test
