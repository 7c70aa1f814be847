/*
 * Gives each pointer test known settings, one known monitor and recorders in place of a real
 * desktop and screen, so that results can be compared as exact numbers. PointerTest::SetUp resets
 * process-wide state, installs the recording desktop as the default and writes its settings
 * through Config; TearDown puts the earlier desktop back and resets the rest. Code under test
 * writes into desktop and view, and the helpers turn the recorded calls into plain values in call
 * order.
 */
#pragma once
// Shared set-up of the pointer handler tests: a temporary data folder with the settings the test
// chooses, a recording desktop, a display that records overlay updates, and captured console lines.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "gesture_event_handlers/fail_safe_switches.hpp"
#include "platform/recording_desktop.hpp"
#include "support/temp_data_dir.hpp"
#include "view/display.hpp"

namespace gestrel::test {

class RecordingDisplay : public Display {
public:
    void update_display_element(const std::string& element_name, const Json& properties) override {
        // Repeated updates are kept too, so a test can count how often an element was shown.
        updates.emplace_back(element_name, properties);
    }
    std::vector<std::pair<std::string, Json>> updates;
};

// Rectangles are left, top, right, bottom in desktop coordinates: {-1280, 0, 0, 1024} is a monitor
// 1280 wide to the left of the primary.
inline platform::MonitorInfo monitor(platform::Rect area, platform::Rect work, bool primary = false) {
    return platform::MonitorInfo{area, work, primary ? platform::MONITORINFOF_PRIMARY : 0u};
}

// Console lines written while it lives.
class ConsoleCapture {
public:
    // The test framework allows one stdout capture at a time, so two of these objects must not
    // overlap.
    ConsoleCapture() { testing::internal::CaptureStdout(); }
    ~ConsoleCapture() {
        // Without this a capture whose lines were not read would stay active and make the next one
        // fail.
        if (!_taken) testing::internal::GetCapturedStdout();
    }
    std::vector<std::string> lines() {
        // Reading ends the capture, so the destructor must not end it again and later output is
        // not collected.
        _taken = true;
        std::istringstream in(testing::internal::GetCapturedStdout());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    bool _taken = false;
};

class PointerTest : public testing::Test {
protected:
    void SetUp() override {
        // The temporary data folder is a member and so already exists when the configuration is
        // reset here.
        Config::reset_for_tests();
        rearm_fail_safes_for_tests();
        desktop = std::make_shared<platform::RecordingDesktop>();
        _previous_desktop = platform::set_desktop(desktop);  // handlers made with the default desktop use it too
        // One 1920 x 1080 primary monitor whose work area is the whole monitor, unless a test says otherwise.
        desktop->set_monitors({monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1080}, true)});
        set("handlers/mouse/smoothing", 1);
        set("handlers/zoom/smoothing", 1);
        set("handlers/touch/smoothing", 1);
        set("handlers/zoom/speed", 1.0);
        set("handlers/scroll/speed", 1.0);
        set("handlers/touch/radius", 5);
        set("general/touchup_on_fail", false);
        set("general/camera/camera_w", 640);
        set("general/camera/camera_h", 480);
        set("handlers/aoi/spacing_levels", Json::array({0.5, 0.3, 0.8}));
        set("handlers/aoi/screen_x_bound", 1.0);
        set("handlers/aoi/screen_y_bound", 1.0);
        set("events/fps_mode_keys/aoi_coordinates/x", 0);
        set("events/fps_mode_keys/aoi_coordinates/y", 0);
    }
    void TearDown() override {
        platform::set_desktop(_previous_desktop);
        Config::reset_for_tests();
        rearm_fail_safes_for_tests();
    }

    static void set(const std::string& path, const Json& value) { Config::get_editor().update(path, value); }

    std::vector<platform::Input> inputs() const { return desktop->sent_inputs(); }
    std::vector<std::uint32_t> mouse_flags() const {
        std::vector<std::uint32_t> flags;
        // Other input types are left out, so positions in the result match mouse inputs only.
        for (const auto& in : desktop->sent_inputs())
            if (in.type == platform::INPUT_MOUSE) flags.push_back(in.mi.dwFlags);
        return flags;
    }
    std::vector<platform::Point> cursor_sets() const {
        std::vector<platform::Point> out;
        for (const auto& call : desktop->calls_named("set_cursor_pos"))
            out.push_back({call.args["x"].get<int>(), call.args["y"].get<int>()});
        return out;
    }

    TempDataDir data;
    std::shared_ptr<platform::RecordingDesktop> desktop;
    // Being in the base fixture, it is destroyed after the members of derived fixtures, such as a
    // registry that was given it.
    RecordingDisplay view;

private:
    std::shared_ptr<platform::Desktop> _previous_desktop;
};

}  // namespace gestrel::test
