#pragma once
// A small X client for the windowed tests: finds a top-level window by title, grabs its pixels, types
// into it through XTest and asks it to close as a window manager's close button would. Kept apart
// from the tests so Xlib's macros stay out of them.
#include <memory>
#include <opencv2/core.hpp>
#include <string>

namespace gestrel::test {

class XTestClient {
public:
    XTestClient();  // opens the display named by DISPLAY
    ~XTestClient();
    XTestClient(const XTestClient&) = delete;
    XTestClient& operator=(const XTestClient&) = delete;

    bool connected() const;
    bool find_window(const std::string& title);  // remembers the window found
    cv::Mat grab() const;                        // the window's pixels, BGR
    void type_key(char latin_letter) const;      // press and release over the window
    void send_close() const;                     // WM_DELETE_WINDOW

private:
    struct State;
    std::unique_ptr<State> _state;
};

}  // namespace gestrel::test
