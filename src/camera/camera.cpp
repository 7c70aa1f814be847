#include "camera/camera.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <utility>

#include "camera/frame_fit.hpp"
#include "config/camera_settings.hpp"
#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/logger.hpp"

namespace gestrel {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 10ms;    // read's look interval
constexpr auto kBlackInterval = 200ms;  // pace of the black image while no device works: the loop idles
constexpr auto kFirstBackoff = 10ms;    // pause after a failed device read, doubled per failure
constexpr auto kMaxBackoff = 250ms;

// OpenCV warns, and some back ends report errors, on the console for every index it cannot open; the
// camera says what it found itself, so OpenCV says nothing while a device is opened.
class QuietOpenCv {
public:
    QuietOpenCv() : _lock(mutex()), _level(cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT)) {}
    ~QuietOpenCv() { cv::utils::logging::setLogLevel(_level); }
    QuietOpenCv(const QuietOpenCv&) = delete;
    QuietOpenCv& operator=(const QuietOpenCv&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    std::lock_guard<std::mutex> _lock;
    cv::utils::logging::LogLevel _level;
};

class OpenCvCapture final : public CaptureDevice {
public:
    explicit OpenCvCapture(int index) {
        const QuietOpenCv quiet;
#ifdef _WIN32
        _cap.open(index, cv::CAP_DSHOW);
#else
        _cap.open(index, cv::CAP_V4L2);
#endif
    }
    bool is_open() const override { return _cap.isOpened(); }
    void set_frame_size(int width, int height) override {
        _cap.set(cv::CAP_PROP_FRAME_WIDTH, width);
        _cap.set(cv::CAP_PROP_FRAME_HEIGHT, height);
    }
    bool read(cv::Mat& frame) override { return _cap.read(frame) && !frame.empty(); }
    void release() override { _cap.release(); }

private:
    cv::VideoCapture _cap;
};

std::mutex g_instance_mutex;
Camera* g_instance = nullptr;  // never destroyed at exit: a running reader must not block the end
std::function<std::unique_ptr<Camera>()> g_instance_factory;

}  // namespace

CaptureFactory opencv_capture_factory() {
    return [](int index) -> std::unique_ptr<CaptureDevice> { return std::make_unique<OpenCvCapture>(index); };
}

Camera::Camera(CaptureFactory open_capture, ConfigEditor& settings)
    : _open_capture(std::move(open_capture)), _settings(settings) {
    _active = true;
    const auto setting = [&](const char* key, int lo, int hi) {
        return checked_int(_settings.get_data(key), _settings.path(), key, lo, hi);
    };
    _data.camera_nr = setting("general/camera/camera_nr", 0, kMaxCameraIndex);
    _width = checked_camera_side(_settings.get_data(kCameraWidthKey), _settings.path(), kCameraWidthKey);
    _height = checked_camera_side(_settings.get_data(kCameraHeightKey), _settings.path(), kCameraHeightKey);
    _cap = _open_capture(_data.camera_nr.load());
    _black_image = cv::Mat::zeros(_height, _width, CV_8UC3);
    _error_frame = create_error_frame(_width, _height);

    _set_camera_properties();
    _check_startup();
    _set_camera_properties();

    bool failed = false;
    _frame = _get_frame(failed);
    _new_frame = false;  // the construction frame is never handed out
    _start_reader();
}

Camera::~Camera() {
    _stop_reader();
    std::lock_guard lock(_device_mutex);
    if (_cap) _cap->release();
}

cv::Mat Camera::create_error_frame(int width, int height) {
    cv::Mat frame = cv::Mat::zeros(height, width, CV_8UC3);
    const cv::Scalar white(255, 255, 255);
    cv::putText(frame, "Error encountered when reading the camera.", {30, 85}, cv::FONT_HERSHEY_SIMPLEX, 0.8, white, 1,
                cv::LINE_AA);
    cv::putText(frame, "Please restart Gestrel.", {30, 115}, cv::FONT_HERSHEY_SIMPLEX, 0.8, white, 1, cv::LINE_AA);
    return frame;
}

cv::Mat Camera::black_image() const {
    std::lock_guard lock(_black_mutex);
    return _black_image;
}

bool Camera::is_blank(const cv::Mat& frame) const {
    std::lock_guard lock(_black_mutex);
    return frame.data != nullptr && (frame.data == _black_image.data || frame.data == _error_frame.data);
}

void Camera::_set_camera_properties() {
    std::lock_guard lock(_device_mutex);
    if (_cap) _cap->set_frame_size(_width, _height);
}

void Camera::_check_startup() {
    bool ok = false;
    {
        std::lock_guard lock(_device_mutex);
        cv::Mat frame;
        ok = _cap && _cap->read(frame);
    }
    if (ok) {
        std::cout << "Successfully read camera at startup" << std::endl;
        return;
    }
    std::cout << "Error: could not read camera at startup. Checking cameras..." << std::endl;
    _data.error_at_startup = true;
    _check_camera();
}

cv::Mat Camera::_get_frame(bool& failed) {
    failed = false;
    try {
        if (!_data.pass.load()) {
            {
                std::unique_lock lock(_wake_mutex);
                _wake_cv.wait_for(lock, kBlackInterval, [this] { return !_active.load() || _data.pass.load(); });
            }
            _pending_fit = FrameFit::of({_width, _height}, {_width, _height});
            return black_image();
        }
        // The device writes into the image before the last one where it can (nobody else holds it).
        cv::Mat raw = std::move(_next_raw);
        bool ok = false;
        {
            std::lock_guard lock(_device_mutex);
            ok = _cap && _cap->read(raw);
        }
        failed = !ok;
        if (ok) {
            _next_raw = std::move(_last_raw);
            _last_raw = std::move(raw);
        } else if (_last_raw.empty()) {
            _pending_fit = FrameFit::of({_width, _height}, {_width, _height});
            return _frame.empty() ? _error_frame : _frame;
        }
        // Brought to the configured size and mirrored in one pass. A failed read repeats the last good
        // frame, prepared afresh from the device's own image: what was handed out may have been drawn on.
        _pending_fit = FrameFit::of(_last_raw.size(), {_width, _height});
        // Into a frame handed out before that nobody holds any more (prepare_frame writes into `frame`
        // only while it is its sole holder, and allocates otherwise).
        cv::Mat frame;
        for (auto& spare : _spares) {
            if (!spare.empty() && spare.u && spare.u->refcount == 1) {
                frame = std::move(spare);
                break;
            }
        }
        prepare_frame(_last_raw, _pending_fit, frame);
        return frame;
    } catch (...) {
        failed = true;
        _pending_fit = FrameFit::of({_width, _height}, {_width, _height});
        return _error_frame;
    }
}

void Camera::_store_frame(cv::Mat frame) {
    cv::Mat previous;
    {
        std::lock_guard lock(_frame_mutex);
        _frame_fit = _pending_fit;
        previous = std::exchange(_frame, std::move(frame));
        _new_frame = true;
    }
    _frame_cv.notify_all();
    _spares[_next_spare] = std::move(previous);
    _next_spare = (_next_spare + 1) % _spares.size();
}

void Camera::_update_frame() {
    auto backoff = kFirstBackoff;
    while (_active.load()) {
        try {
            bool failed = false;
            cv::Mat frame = _get_frame(failed);
            _store_frame(std::move(frame));
            if (failed) {
                // A device that keeps failing is retried with growing pauses, not in a busy loop.
                std::unique_lock lock(_wake_mutex);
                _wake_cv.wait_for(lock, backoff, [this] { return !_active.load(); });
                backoff = std::min(backoff * 2, std::chrono::duration_cast<decltype(backoff)>(kMaxBackoff));
            } else {
                backoff = kFirstBackoff;
            }
        } catch (...) {
            // Nothing may escape the reader thread; the next cycle tries again.
        }
    }
    try {
        get_logger("scripts.tools.camera").info("Camera Thread Ended");
    } catch (...) {
    }
}

void Camera::_start_reader() {
    _active = true;
    _thread = std::thread([this] { _update_frame(); });
#ifdef __linux__
    pthread_setname_np(_thread.native_handle(), "Thread Camera");
#endif
}

void Camera::_stop_reader() {
    {
        std::lock_guard lock(_wake_mutex);
        _active = false;
    }
    _wake_cv.notify_all();
    _frame_cv.notify_all();
    if (_thread.joinable()) {
        {
            // Not under the device lock: the reader holds it while it waits in a read.
            CaptureDevice* device = _cap.get();
            if (device) device->cancel_read();
        }
        _thread.join();
    }
}

std::pair<cv::Mat, const CameraStatus&> Camera::read() {
    std::unique_lock lock(_frame_mutex);
    while (!_new_frame) {
        if (!_active.load()) {
            // Closed: nothing will come, so hand out what there is instead of waiting for ever.
            return {_frame.empty() ? _error_frame : _frame, _data};
        }
        _frame_cv.wait_for(lock, kPollInterval);
    }
    _new_frame = false;
    _read_fit = _frame_fit;
    return {_frame, _data};
}

FrameFit Camera::last_read_fit() const {
    std::lock_guard lock(_frame_mutex);
    return _read_fit;
}

void Camera::close() {
    _stop_reader();
    std::cout << "Camera Thread:  " << (_thread.joinable() ? "True" : "False") << std::endl;
    // The device is released also when the save fails (its error goes on to the caller).
    struct Release {
        Camera& camera;
        ~Release() {
            std::lock_guard lock(camera._device_mutex);
            if (camera._cap) camera._cap->release();
        }
    } release{*this};
    _settings.save();
}

void Camera::reopen() {
    if (_active.load()) return;
    {
        std::lock_guard lock(_device_mutex);
        if (_cap) _cap->release();
        _cap = _open_capture(_data.camera_nr.load());
    }
    _active = true;
    _set_camera_properties();
    bool failed = false;
    cv::Mat first = _get_frame(failed);
    {
        std::lock_guard lock(_frame_mutex);
        _frame = std::move(first);
        _new_frame = false;
    }
    _start_reader();
}

Camera& Camera::instance() {
    std::lock_guard lock(g_instance_mutex);
    if (!g_instance) {
        g_instance = g_instance_factory ? g_instance_factory().release()
                                        : new Camera(opencv_capture_factory(), Config::get_editor());
    } else if (!g_instance->is_open()) {
        g_instance->reopen();
    }
    return *g_instance;
}

void Camera::set_instance_factory(std::function<std::unique_ptr<Camera>()> factory) {
    std::lock_guard lock(g_instance_mutex);
    g_instance_factory = std::move(factory);
}

void Camera::reset_instance() {
    std::lock_guard lock(g_instance_mutex);
    delete g_instance;
    g_instance = nullptr;
}

}  // namespace gestrel
