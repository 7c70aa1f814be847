#pragma once
// The window calls of the preview, addressed by window name. Called from the frame-loop thread only;
// wait_key blocks for at most the given delay.
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

namespace gestrel {

class ViewWindow {
public:
    ViewWindow() = default;
    virtual ~ViewWindow() = default;
    ViewWindow(const ViewWindow&) = delete;
    ViewWindow& operator=(const ViewWindow&) = delete;

    // Shows the image; the first show under a name creates the window, sized to the image.
    virtual void show(const std::string& name, const cv::Mat& image) = 0;
    // Polls the keyboard for at most `delay_ms`; the key code, or -1 when no key was pressed.
    virtual int wait_key(int delay_ms) = 0;
    // The window's visibility property; below 1 once the user has closed it.
    virtual double visible(const std::string& name) = 0;
    // Keeps the window above all other windows.
    virtual void set_topmost(const std::string& name) = 0;
    // Destroys this one window.
    virtual void destroy(const std::string& name) = 0;
};

// OpenCV highgui windows.
std::unique_ptr<ViewWindow> make_highgui_window();

// The factory the view uses when it is given no window; highgui unless replaced (tests, headless runs).
using ViewWindowFactory = std::function<std::unique_ptr<ViewWindow>()>;
void set_view_window_factory(ViewWindowFactory factory);  // an empty factory restores highgui
std::unique_ptr<ViewWindow> make_view_window();

}  // namespace gestrel
