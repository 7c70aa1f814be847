/*
 * Wraps OpenCV's window functions as a ViewWindow, which a factory set beforehand can replace.
 */
#include <mutex>

#include <opencv2/highgui.hpp>

#include "tools/view/view_window.hpp"

namespace gestrel {

namespace {

class HighguiWindow final : public ViewWindow {
public:
    void show(const std::string& name, const cv::Mat& image) override { cv::imshow(name, image); }
    // HighGUI handles its window events in here, so a shown image is painted only if this is
    // called regularly; a delay of 0 waits without limit.
    int wait_key(int delay_ms) override { return cv::waitKey(delay_ms); }
    double visible(const std::string& name) override {
        return cv::getWindowProperty(name, cv::WND_PROP_VISIBLE);
    }
    void set_topmost(const std::string& name) override {
        cv::setWindowProperty(name, cv::WND_PROP_TOPMOST, 1);
    }
    void destroy(const std::string& name) override { cv::destroyWindow(name); }
};

std::mutex& factory_mutex() {
    static std::mutex m;
    return m;
}

ViewWindowFactory& factory() {
    static ViewWindowFactory f;
    return f;
}

}  // namespace

std::unique_ptr<ViewWindow> make_highgui_window() { return std::make_unique<HighguiWindow>(); }

void set_view_window_factory(ViewWindowFactory f) {
    std::lock_guard lock(factory_mutex());
    factory() = std::move(f);
}

std::unique_ptr<ViewWindow> make_view_window() {
    ViewWindowFactory f;
    {
        std::lock_guard lock(factory_mutex());
        f = factory();
    }
    // Called on a copy after the lock is released, so a factory may itself set another one without
    // deadlock. An empty factory gives the OpenCV window.
    return f ? f() : make_highgui_window();
}

}  // namespace gestrel
