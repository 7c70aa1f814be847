#pragma once
// The preview window: shows each processed camera frame mirrored by the caller, with every overlay
// element drawn into it, polls one key and notices ESC or the window being closed. Other subsystems
// change overlays only through update_display_element (the Display interface) by element name.
//
// Threads: update_display, update_change_camera, close run on the frame-loop thread. hide/show and
// update_display_element may come from other threads (a host's hide/show, the speaker-lock thread);
// the element table is guarded by a mutex and the flags are atomic.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "view/display.hpp"
#include "view/display_element.hpp"
#include "view/view_window.hpp"

namespace gestrel {

class View : public Display {
public:
    // What the view uses besides its settings; all optional.
    struct Services {
        std::unique_ptr<ViewWindow> window;  // default: make_view_window()
        SettingsReader settings;             // default: Config::get_data
        SecondsClock clock;                  // default: monotonic seconds since boot
    };

    // Reads "general/camera/camera_h", "general/camera/camera_w", "general/view/window_name" and
    // "general/view/show_fps"; opens no window.
    explicit View(bool head_screen_top = true, bool hidden = false);
    View(bool head_screen_top, bool hidden, Services services);
    ~View() override;

    // Creates the element on first use, then passes `update_args` to its update. A name outside the
    // element table is a RuntimeError.
    void update_display_element(const std::string& name, const Json& update_args) override;
    void update_display_element(const std::string& name) { update_display_element(name, Json::object()); }

    // One display cycle: the view's own elements, every element drawn into `frame` in creation order,
    // the frame shown, one key polled. The key code (-1 for none), or no value while hidden.
    std::optional<int> update_display(cv::Mat& frame);

    void update_change_camera(bool val, int index);
    // Says for a few seconds that no camera answers at that number; no number takes the text away.
    void show_missing_camera(std::optional<int> index);
    void hide();  // takes effect in the next cycle
    void show();
    // Destroys the preview window and writes "close: window destroyed".
    void close();
    bool was_closed_by_user() const { return _closed_by_user.load(); }
    // (height, width) as configured.
    std::pair<int, int> get_frame_size() const { return {_height, _width}; }

    // The mode controller's current mode, read by the area-of-interest element when it gets spacings
    // (never from disk). It is called under the element lock, so it must not call back into the view.
    // Without a source the mode name is empty (no fps offset).
    void set_mode_source(ModeSource source);

    // The element table's names, in table order.
    static const std::vector<std::string>& element_names();
    // Checks every setting the view and its overlays read (camera size, window name, the low-light
    // indicator, the in-air keyboard's transparency, the area of interest's offsets), in the words of
    // the other checked settings; throws at the first bad one. The constructor calls it before the
    // window opens; the start-up calls it too, before the system starts.
    static void check_settings(const SettingsReader& settings);
    // Names of the elements created so far, in drawing order.
    std::vector<std::string> created_elements() const;
    // Runs `fn` on the element of that name under the table lock; false when it does not exist yet.
    bool with_element(const std::string& name, const std::function<void(DisplayElement&)>& fn) const;

    int fps() const { return _fps; }

private:
    std::unique_ptr<DisplayElement> _make_element(const std::string& name) const;
    std::string _current_mode() const;
    void _draw_fps();

    int _height;
    int _width;
    bool _head_screen_top;
    std::atomic<bool> _change_camera{false};
    std::atomic<int> _current_camera{0};
    std::optional<int> _missing_camera;  // loop thread only
    struct CameraState {
        bool display = false;
        int index = 0;
        std::optional<int> missing;
        bool operator==(const CameraState&) const = default;
    };
    std::optional<CameraState> _camera_sent;  // what the camera-switch element was given last
    std::optional<int> _fps_sent;
    double _missing_since = 0;
    std::string _window_name;
    bool _display_fps;
    int _frames = 0;
    double _second = 0;
    int _fps = 0;
    std::atomic<bool> _hidden;
    std::atomic<bool> _closed_by_user{false};
    bool _window_open = false;

    std::unique_ptr<ViewWindow> _window;
    SettingsReader _settings;
    SecondsClock _clock;

    mutable std::mutex _elements_mutex;
    std::vector<std::pair<std::string, std::unique_ptr<DisplayElement>>> _display_element_dict;

    mutable std::mutex _mode_mutex;
    ModeSource _mode_source;
};

}  // namespace gestrel
