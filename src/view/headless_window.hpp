#pragma once
// A window that opens nothing: keeps the last image shown, answers keys and visibility from a script
// and records every call ("show <name>", "wait_key <ms>", "visible <name>", "topmost <name>",
// "destroy <name>"). For tests and headless benchmarks.
#include <deque>
#include <string>
#include <vector>

#include "view/view_window.hpp"

namespace gestrel {

class HeadlessWindow final : public ViewWindow {
public:
    struct Script {
        std::deque<int> keys;      // returned by wait_key in order; -1 when empty
        double visible = 1.0;      // answer of visible() while the window exists
        bool record_calls = true;  // off for long runs
        bool keep_image = true;    // off: last_image stays empty (a run that never looks at it copies nothing)
        std::vector<std::string> calls;
        cv::Mat last_image;
        bool open = false;
    };

    // The script is shared so a test keeps its handle after handing the window to a view.
    explicit HeadlessWindow(std::shared_ptr<Script> script = std::make_shared<Script>()) : _script(std::move(script)) {}

    void show(const std::string& name, const cv::Mat& image) override;
    int wait_key(int delay_ms) override;
    double visible(const std::string& name) override;
    void set_topmost(const std::string& name) override;
    void destroy(const std::string& name) override;

    const std::shared_ptr<Script>& script() const { return _script; }

private:
    void _record(std::string call);
    std::shared_ptr<Script> _script;
};

}  // namespace gestrel
