/*
 * Runs shipped mode entries against recorded output instead of a real screen and mouse. SetUp
 * loads three JSON files and creates the handlers; a test then calls build() to turn a named entry
 * into an event whose triggers call those handlers. Results are read back from the mode requests,
 * the view's updates and the desktop's sent inputs. The handlers' callbacks capture the fixture,
 * so they must not outlive it.
 */
#pragma once
// A fixture for tests of shipped modes: a private data folder, the recording desktop with one monitor,
// the handler registry, and build() doing what the event mapper does for one events-file entry.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>

#include "gesture_event_handlers/fail_safe_switches.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_event_handlers/pointer_handlers.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/gestures_active_event.hpp"
#include "gesture_events/hand_events.hpp"
#include "hand_event_test_support.hpp"
#include "platform/recording_desktop.hpp"
#include "view/display.hpp"

namespace gestrel::test {

class NullDisplay : public Display {
public:
    // Updates are kept in call order, and repeated names are not merged, so a test can check the
    // whole sequence.
    void update_display_element(const std::string& name, const Json& properties) override {
        updates.emplace_back(name, properties);
    }
    std::vector<std::pair<std::string, Json>> updates;
};

// A file that cannot be opened gives the parser no input, so parse throws and the test fails in
// SetUp.
inline Json read_json(const std::filesystem::path& path) {
    std::ifstream in(path);
    return Json::parse(in);
}

class ShippedModesTest : public HandEventTest {
protected:
    void SetUp() override {
        HandEventTest::SetUp();
        rearm_fail_safes_for_tests();
        desktop = std::make_shared<platform::RecordingDesktop>();
        // The desktop is process-wide state; the one replaced here is kept so that TearDown can
        // put it back.
        previous_desktop = platform::set_desktop(desktop);
        desktop->set_monitors(
            {platform::MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, platform::MONITORINFOF_PRIMARY}});
        register_pointer_handlers();
        register_hand_events();
        register_core_events();  // the held-gesture switches of the idle modes
        modes = read_json(data_dir / "mode_controller.json");
        events = read_json(data_dir / "events.json");
        gestures = read_json(data_dir / "gestures.json");
        // A request without a mode name is recorded as "<next>". The last callback looks names up
        // in the loaded modes at call time.
        handlers = std::make_unique<GestureEventHandlers>(
            [this](std::optional<std::string> mode) { mode_requests.push_back(mode.value_or("<next>")); }, view,
            [this](const std::string& mode) { return modes["modes"].contains(mode); });
    }
    void TearDown() override {
        // The handlers go first, while the recording desktop is still installed, so nothing they
        // do on destruction reaches the previous one.
        handlers.reset();
        platform::set_desktop(previous_desktop);
        rearm_fail_safes_for_tests();
        HandEventTest::TearDown();
    }

    // What the event mapper does for one events-file entry.
    std::shared_ptr<SimpleGestureEvent> build(const std::string& name) {
        // An unknown name throws here instead of giving an empty event.
        const Json& entry = events.at(name);
        auto event = GestureEvents::get_event(entry.at("type").get<std::string>())(entry.at("args"));
        TriggerFunctions funcs;
        for (const auto& [trigger, target] : entry.at("triggers").items()) {
            // Each target is a pair: element 0 names the handler, element 1 its function.
            funcs[trigger] = handlers->get_handler_func(target[0].get<std::string>(), target[1].get<std::string>());
        }
        event->set_trigger_functions(funcs);
        event->set_bodypart_names(entry.at("bodypart_names_to_type").get<BodypartNames>());
        return event;
    }

    std::vector<std::uint32_t> mouse_buttons() const {
        std::vector<std::uint32_t> flags;
        for (const auto& in : desktop->sent_inputs()) {
            if (in.type != platform::INPUT_MOUSE) continue;
            // Masking drops other flags: a move combined with LEFTDOWN is listed as LEFTDOWN
            // alone, and a pure move gives 0 and is skipped.
            const std::uint32_t buttons =
                in.mi.dwFlags & (platform::MOUSEEVENTF_LEFTDOWN | platform::MOUSEEVENTF_LEFTUP |
                                 platform::MOUSEEVENTF_RIGHTDOWN | platform::MOUSEEVENTF_RIGHTUP);
            if (buttons != 0) flags.push_back(buttons);
        }
        return flags;
    }

    std::shared_ptr<platform::RecordingDesktop> desktop;
    std::shared_ptr<platform::Desktop> previous_desktop;
    NullDisplay view;
    std::unique_ptr<GestureEventHandlers> handlers;
    std::vector<std::string> mode_requests;
    Json modes, events, gestures;
};

}  // namespace gestrel::test
