#include <mutex>
#include <opencv2/highgui.hpp>
#include <set>
#include <string>

#include "view/view_window.hpp"

namespace gestrel {

namespace {

class HighguiWindow final : public ViewWindow {
public:
    void show(const std::string& name, const cv::Mat& image) override {
        // Sized to the image, without the Qt back end's toolbar and status bar.
        if (!_shown.contains(name)) cv::namedWindow(name, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
        cv::imshow(name, image);
        _shown.insert(name);
    }
    int wait_key(int delay_ms) override { return cv::waitKey(delay_ms); }
    double visible(const std::string& name) override { return cv::getWindowProperty(name, cv::WND_PROP_VISIBLE); }
    void set_topmost(const std::string& name) override { cv::setWindowProperty(name, cv::WND_PROP_TOPMOST, 1); }
    // Only the preview: other windows of the toolkit stay. Destroying a window that this object never
    // showed (a view that stayed hidden) is nothing to do; the toolkit would fail on it.
    void destroy(const std::string& name) override {
        if (_shown.erase(name) == 0) return;
        try {
            cv::destroyWindow(name);
        } catch (const cv::Exception&) {
            // already gone with the user's close
        }
    }

private:
    std::set<std::string> _shown;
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
    return f ? f() : make_highgui_window();
}

}  // namespace gestrel
