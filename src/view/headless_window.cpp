/*
 * Plays a window from a shared script: each call is optionally recorded, then answered from or
 * stored in the script. Showing opens the window and destroying closes it, which decides the
 * visibility answer.
 */
#include "view/headless_window.hpp"

namespace gestrel {

void HeadlessWindow::_record(std::string call) {
    if (_script->record_calls) _script->calls.push_back(std::move(call));
}

void HeadlessWindow::show(const std::string& name, const cv::Mat& image) {
    _record("show " + name);
    // A deep copy, so the kept image does not change when the caller draws into its own buffer
    // again.
    if (_script->keep_image) image.copyTo(_script->last_image);
    _script->open = true;
}

int HeadlessWindow::wait_key(int delay_ms) {
    _record("wait_key " + std::to_string(delay_ms));
    if (_script->keys.empty()) return -1;
    const int key = _script->keys.front();
    _script->keys.pop_front();
    return key;
}

double HeadlessWindow::visible(const std::string& name) {
    _record("visible " + name);
    // Before the first show and after destroy the answer is 0, whatever the script's visible
    // value.
    return _script->open ? _script->visible : 0.0;
}

void HeadlessWindow::set_topmost(const std::string& name) { _record("topmost " + name); }

void HeadlessWindow::destroy(const std::string& name) {
    _record("destroy " + name);
    _script->open = false;
}

}  // namespace gestrel
