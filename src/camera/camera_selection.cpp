/*
 * Finds out which device numbers can be opened, reports them on the console and the black image,
 * and switches the camera to another device on a key press. The free functions only decide or
 * format, from the values they are given; the Camera methods touch devices and shared state. A
 * probe replaces the status record's sources, which the switching rule then reads. A switch swaps
 * the device under the device lock and wakes the reader thread, which paces itself by the pass
 * flag.
 */
#include "camera/camera_selection.hpp"

#include <iostream>
#include <opencv2/imgproc.hpp>

#include "camera/camera.hpp"

namespace gestrel {
namespace {

void put_line(cv::Mat& image, const std::string& text, cv::Point origin) {
    cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
}

}  // namespace

std::optional<int> digit_key(int key) {
    // Digit codes are contiguous, so '7' (55) minus '0' (48) gives 7; kNoKey (-1) and kFullStopKey
    // (46) fall outside the range.
    if (key >= '0' && key <= '9') return key - '0';
    return std::nullopt;
}

bool camera_switch_allowed(int index, int current, bool error_at_startup, const std::set<int>& sources) {
    if (index == current) return false;
    // After a good start-up even an index that was never probed is allowed. After a failed one
    // with sources {0, 2} and current 0, index 2 passes and 5 is refused.
    return !error_at_startup || sources.contains(index);
}

std::string suggested_sources_line(const std::set<int>& sources) {
    std::string line = "Suggested camera numbers: ";
    for (auto it = sources.begin(); it != sources.end(); ++it) {
        if (it != sources.begin()) line += ", ";
        line += std::to_string(*it);
    }
    return line;
}

std::string cameras_found_line(const std::set<int>& sources) {
    if (sources.empty()) return "No camera found (looked at numbers 0 to 9).";
    std::string numbers;
    for (auto it = sources.begin(); it != sources.end(); ++it)
        numbers += (it == sources.begin() ? "" : ", ") + std::to_string(*it);
    return (sources.size() == 1 ? "Camera found: " : "Cameras found: ") + numbers;
}

std::string no_camera_note(bool camera_works, int camera_nr, const std::set<int>& sources) {
    if (camera_works) return "";
    if (sources.empty()) {
        return "No camera was found: the preview window will say \"No cameras detected\". Connect a camera, "
               "then press '.' in the preview to look again.";
    }
    std::string numbers;
    for (auto it = sources.begin(); it != sources.end(); ++it)
        numbers += (it == sources.begin() ? "" : ", ") + std::to_string(*it);
    return "Camera " + std::to_string(camera_nr) + " could not be opened: the preview window will list the usable " +
           "camera numbers (" + numbers + "). Press '.' and one of them to switch.";
}

void draw_camera_sources(cv::Mat& image, const std::set<int>& sources) {
    if (sources.empty()) {
        put_line(image, "No cameras detected", {30, 50});
        return;
    }
    put_line(image, suggested_sources_line(sources), {30, 60});
    put_line(image, "Please press full stop and then a number shown above", {30, 85});
    put_line(image, "to switch between cameras", {30, 110});
}

// The start-up probe: runs once, on the constructing thread, after the test read failed.
void Camera::_check_camera() {
    {
        std::lock_guard lock(_device_mutex);
        if (_cap && _cap->is_open()) {
            // No probe runs on this path, so sources stays empty while error_at_startup is already
            // set: the first digit for another device makes change_camera probe.
            _data.pass = true;  // there but silent: the error frame shows
            return;
        }
    }
    // Must precede the probe, which would otherwise list the current index as working without
    // opening it.
    _data.pass = false;
    probe_sources();
}

void Camera::probe_sources() {
    std::set<int> sources;
    const int current = _data.camera_nr.load();
    for (int index = 9; index >= 0; --index) {
        // The working device is not opened a second time.
        if (index == current && _data.pass.load()) {
            sources.insert(index);
            continue;
        }
        _test_index(index, sources);
    }
    // Replaces the earlier result rather than adding to it, so a device that no longer opens drops
    // off the list.
    _data.sources = sources;
    std::cout << cameras_found_line(sources) << std::endl;
    _settings.update("general/camera/suggested_sources", Json(std::vector<int>(sources.begin(), sources.end())));
    _draw_camera_sources();
}

void Camera::_test_index(int index, std::set<int>& sources) {
    std::unique_ptr<CaptureDevice> probe = _open_capture(index);
    // Opening is enough to be listed; no frame is read, so a listed device can still fail the test
    // read in init_new_camera.
    if (probe && probe->is_open()) sources.insert(index);
    if (probe) probe->release();
}

void Camera::_draw_camera_sources() {
    // A new image: the one handed out before may still be in use.
    cv::Mat image = cv::Mat::zeros(_height, _width, CV_8UC3);
    draw_camera_sources(image, _data.sources);
    std::lock_guard lock(_black_mutex);
    _black_image = image;
}

bool Camera::change_camera(int key) {
    if (key == kNoKey) return false;
    if (auto index = digit_key(key)) {
        std::cout << "INDEX:  " << *index << std::endl;
        const int current = _data.camera_nr.load();
        if (!camera_switch_allowed(*index, current, _data.error_at_startup.load(), _data.sources)) {
            // A new probe cannot lift the refusal of the current device, so the choice simply
            // stays open.
            if (*index == current || _data.sources.contains(*index)) return false;
            probe_sources();
            if (!camera_switch_allowed(*index, current, _data.error_at_startup.load(), _data.sources)) return false;
        }
        init_new_camera(*index);
        // Ends the choice even when the new device failed its test read; the outcome is in the
        // pass flag.
        return true;
    }
    return key == kFullStopKey;
}

void Camera::init_new_camera(int index) {
    {
        // Held from releasing the old device to the end of the test read: the reader waits meanwhile.
        std::lock_guard lock(_device_mutex);
        if (_cap) _cap->release();
        _cap = _open_capture(index);
        _cap->set_frame_size(_width, _height);
        _data.pass = true;
        cv::Mat test;
        if (!_cap->read(test)) _data.pass = false;
        // Recorded even after a failed test read, so reopen tries this index again.
        _data.camera_nr = index;
    }
    { std::lock_guard wake(_wake_mutex); }
    // The empty lock just before closes a gap: a reader that has checked the pass flag but not yet
    // begun waiting still holds the wake mutex, so this notification cannot slip in between and be
    // missed.
    _wake_cv.notify_all();  // a reader pacing the black image takes the new device at once
    _settings.update("general/camera/camera_nr", Json(index));
}

}  // namespace gestrel
