#pragma once
// Shared set-up of the keyboard tests: a temporary data folder, a recording desktop with the
// pointer away from every corner, a display that records overlay updates, and the desktop's key
// traffic written out as short lines in call order.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/test_helpers.hpp"
#include "gesture_event_handlers/correction_mode.hpp"
#include "gesture_event_handlers/fail_safe_switches.hpp"
#include "platform/recording_desktop.hpp"
#include "support/temp_data_dir.hpp"
#include "view/display.hpp"

namespace gestrel::test {

class RecordingView : public Display {
public:
    void update_display_element(const std::string& element_name, const Json& properties) override {
        updates.emplace_back(element_name, properties);
    }
    std::vector<std::pair<std::string, Json>> updates;
};

inline std::string hex(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", v);
    return buf;
}

// One line per key record, keybd_event and pause, in order:
//   "si vk=<hex> scan=<hex> [ext] [up] [sc] [uni]"  a SendInput keyboard record
//   "ke <vk hex> down|up"                             a keybd_event
//   "sleep <seconds>"                                 a pause
inline std::vector<std::string> key_trace(const platform::RecordingDesktop& d) {
    using namespace platform;
    std::vector<std::string> out;
    for (const auto& call : d.calls()) {
        if (call.name == "send_input") {
            for (const auto& in : call.inputs) {
                if (in.type != INPUT_KEYBOARD) continue;
                std::string s = "si vk=" + hex(in.ki.wVk) + " scan=" + hex(in.ki.wScan);
                if (in.ki.dwFlags & KEYEVENTF_EXTENDEDKEY) s += " ext";
                if (in.ki.dwFlags & KEYEVENTF_KEYUP) s += " up";
                if (in.ki.dwFlags & KEYEVENTF_SCANCODE) s += " sc";
                if (in.ki.dwFlags & KEYEVENTF_UNICODE) s += " uni";
                out.push_back(s);
            }
        } else if (call.name == "keybd_event") {
            out.push_back("ke " + hex(call.args["vk"].get<unsigned>()) +
                          ((call.args["flags"].get<unsigned>() & KEYEVENTF_KEYUP) ? " up" : " down"));
        } else if (call.name == "sleep_for") {
            char buf[32];
            std::snprintf(buf, sizeof buf, "sleep %g", call.args["seconds"].get<double>());
            out.push_back(buf);
        }
    }
    return out;
}

class KeyboardTest : public testing::Test {
protected:
    void SetUp() override {
        Config::reset_for_tests();
        rearm_fail_safes_for_tests();
        CorrectionMode::set_correction(false);
        CorrectionMode::set_transcription(false);
        desktop = std::make_shared<platform::RecordingDesktop>();
        _previous = platform::set_desktop(desktop);
        desktop->set_monitors(
            {platform::MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, platform::MONITORINFOF_PRIMARY}});
        desktop->set_cursor({500, 500});
        desktop->clear_calls();
    }
    void TearDown() override {
        platform::set_desktop(_previous);
        Config::reset_for_tests();
        rearm_fail_safes_for_tests();
        CorrectionMode::set_correction(false);
        CorrectionMode::set_transcription(false);
    }
    static void set(const std::string& path, const Json& value) { Config::get_editor().update(path, value); }
    std::vector<std::string> trace() const { return key_trace(*desktop); }

    TempDataDir data;
    std::shared_ptr<platform::RecordingDesktop> desktop;
    RecordingView view;

private:
    std::shared_ptr<platform::Desktop> _previous;
};

}  // namespace gestrel::test
