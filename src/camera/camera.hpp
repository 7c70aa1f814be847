#pragma once
// The process's one camera: a reader thread ("Thread Camera") keeps the newest mirrored frame, `read`
// hands it out once. While no device works it hands out a black image with the usable device numbers;
// when the device fails before its first frame, an error frame.
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "camera/frame_fit.hpp"
#include "config/json_editors/config_editor.hpp"

namespace gestrel {

// One capture device. Opened by index through a CaptureFactory; used by one thread at a time (the
// camera holds its device lock around every call). `read` may block until the device's next frame.
class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    virtual bool is_open() const = 0;
    virtual void set_frame_size(int width, int height) = 0;
    virtual bool read(cv::Mat& frame) = 0;  // false when no frame could be read
    virtual void release() = 0;
    // Any thread: makes a read that waits for a frame give up (false) at once; later reads too.
    virtual void cancel_read() {}
};

// Opens the device of an index; never fails: a device that does not answer is returned not open.
using CaptureFactory = std::function<std::unique_ptr<CaptureDevice>(int index)>;

// OpenCV VideoCapture by index: V4L2 on Linux, DirectShow on Windows.
CaptureFactory opencv_capture_factory();

// The camera's status record. The camera keeps one for its whole life and `read` returns it by
// reference, so a holder sees later switches. "pass" and "camera_nr" change while the loop runs.
struct CameraStatus {
    std::atomic<bool> pass{true};   // the current device is usable
    std::atomic<int> camera_nr{0};  // index of the current device
    std::atomic<bool> error_at_startup{false};
    std::set<int> sources;  // usable indices found by the start-up probe; set once
};

class Camera {
public:
    // Opens the device named by "general/camera/camera_nr", checks it (probing indices 9..0 when it
    // fails) and starts the reader thread. Settings are read, changed and saved through `settings`.
    Camera(CaptureFactory open_capture, ConfigEditor& settings);
    ~Camera();  // stops the reader without saving
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // The process camera, created on first use; after `close` the same instance opens again.
    static Camera& instance();
    // How `instance` builds the camera (the start-up routine installs the real one, the replay tool
    // its own). Replaces nothing already built; use `reset_instance` first.
    static void set_instance_factory(std::function<std::unique_ptr<Camera>()> factory);
    // Closes and drops the process camera (tests and tools).
    static void reset_instance();

    // Waits for a frame that no earlier read returned: the newest mirrored frame, the black image or
    // the error frame, with the status record. On a closed camera returns the last frame at once.
    // Every frame has the configured size: device images of another size are scaled to cover it
    // (the excess cropped evenly).
    std::pair<cv::Mat, const CameraStatus&> read();
    // How the frame the last `read` returned was made from the device's image (to map positions back).
    FrameFit last_read_fit() const;
    // Stops and joins the reader, saves the settings file, releases the device (also when the save fails;
    // its error is thrown afterwards).
    void close();
    bool is_open() const { return _active.load(); }
    // Opens the current device again after `close` and restarts the reader.
    void reopen();

    // A key code of the preview window during a camera choice; true when the choice ends. A digit that
    // is refused because the probe did not find that device probes again first (it may be plugged in
    // since).
    bool change_camera(int key);
    // Probes the device indices 9..0 again (the current device counts when it works) and redraws the
    // list on the black image; the facade calls it when a camera choice opens.
    void probe_sources();
    // Switches to the device of an index (0 to 9).
    void init_new_camera(int index);

    const CameraStatus& status() const { return _data; }
    cv::Mat black_image() const;
    // Whether a frame from `read` is the black image or the error frame (it shows nothing to track).
    bool is_blank(const cv::Mat& frame) const;
    const cv::Mat& error_frame() const { return _error_frame; }
    int width() const { return _width; }
    int height() const { return _height; }

    // The error frame of a size: black with two white lines asking for a restart.
    static cv::Mat create_error_frame(int width, int height);

private:
    void _set_camera_properties();
    void _check_startup();
    void _check_camera();
    void _test_index(int index, std::set<int>& sources);
    void _draw_camera_sources();
    cv::Mat _get_frame(bool& failed);
    void _update_frame();
    void _start_reader();
    void _stop_reader();
    void _store_frame(cv::Mat frame);

    CaptureFactory _open_capture;
    ConfigEditor& _settings;

    std::atomic<bool> _active{false};
    CameraStatus _data;

    std::mutex _device_mutex;  // held around every device call
    std::unique_ptr<CaptureDevice> _cap;

    int _width = 0;
    int _height = 0;
    mutable std::mutex _black_mutex;  // the loop redraws the black image while the reader hands it out
    cv::Mat _black_image;
    cv::Mat _error_frame;

    mutable std::mutex _frame_mutex;  // guards _frame, _new_frame and the fits
    FrameFit _pending_fit;            // of the frame _get_frame returned last (reader thread)
    FrameFit _frame_fit;              // of _frame
    FrameFit _read_fit;               // of the frame read returned last
    std::condition_variable _frame_cv;
    cv::Mat _frame;
    bool _new_frame = false;
    cv::Mat _last_raw;  // the device's last good image, never handed out (reader thread only)
    cv::Mat _next_raw;  // the image before it: the device's next read goes into its memory
    // Frames handed out before: the next frame is prepared in one that nobody holds any more, so a
    // large frame is not mapped, faulted in and unmapped again on every read (reader thread only).
    std::array<cv::Mat, 2> _spares;
    std::size_t _next_spare = 0;

    std::mutex _wake_mutex;  // lets close cut a back-off pause short
    std::condition_variable _wake_cv;

    std::thread _thread;
};

}  // namespace gestrel
