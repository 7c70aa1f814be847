// The shipped hand modes: every event of every hand mode builds from the events file and binds to the
// real handlers, and a scripted pinch in the pointer mode reaches the desktop as a press and a release.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include "gesture_event_handlers/fail_safe_switches.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_event_handlers/pointer_handlers.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/hand_events.hpp"
#include "hand_event_test_support.hpp"
#include "hand_module/hand_module.hpp"
#include "platform/recording_desktop.hpp"
#include "shipped_modes_test_support.hpp"
#include "view/display.hpp"

namespace gestrel::test {
namespace {

using ShippedHandModesTest = ShippedModesTest;

TEST_F(ShippedHandModesTest, EveryHandModeBuildsAndBindsWithDefinedGestures) {
    EXPECT_NO_THROW(HandModule::check_hand_gestures(gestures.at("hand")));
    // The pointer, touch, pen and idle modes (other hand modes, such as the keyboard's, have their own tests).
    const std::set<std::string> hand_modes{"hand_idle", "hand_mouse", "hand_pen", "hand_touch"};
    EXPECT_EQ(modes.at("current_mode"), "hand_mouse");
    for (const std::string& mode : hand_modes) {
        ASSERT_TRUE(modes["modes"].contains(mode)) << mode;
        ASSERT_FALSE(modes["modes"][mode].empty()) << mode;
        for (const Json& name : modes["modes"][mode]) {
            if (events.at(name.get<std::string>()).at("type") == "SpeechEvent")
                continue;  // voice commands: speech tests
            SCOPED_TRACE(mode + " / " + name.get<std::string>());
            std::shared_ptr<SimpleGestureEvent> event;
            ASSERT_NO_THROW(event = build(name.get<std::string>()));
            for (const std::string& gesture : event->get_all_used_gestures()) {
                EXPECT_TRUE(gestures["hand"].contains(gesture)) << gesture;
            }
        }
    }
    for (const char* gesture : {"facing_camera", "scroll", "index_pinch"})
        EXPECT_TRUE(gestures["hand"].contains(gesture));
}

TEST_F(ShippedHandModesTest, PointerModePinchPressesAndReleasesAndIdleSwitchesModes) {
    auto press = build("hand_mouse_left_press");
    auto idle = build("hand_mouse_to_idle");
    EventDriver pinch(*press);
    pinch.switch_in();
    pinch.frame({{"Right", "index_pinch"}});
    pinch.frame({{"Right", "index_pinch"}});
    pinch.frame({});
    pinch.frame({{"Right", "index_pinch"}});
    pinch.remove();  // a mode switch while pinching releases the button
    EXPECT_EQ(mouse_buttons(),
              (std::vector<std::uint32_t>{platform::MOUSEEVENTF_LEFTDOWN, platform::MOUSEEVENTF_LEFTUP,
                                          platform::MOUSEEVENTF_LEFTDOWN, platform::MOUSEEVENTF_LEFTUP}));

    EventDriver away(*idle);
    away.switch_in();
    const int frames = Config::get_data("events/idle_state_change/frames_for_switch").get<int>();
    for (int i = 0; i < frames; ++i) away.frame({});
    EXPECT_EQ(mode_requests, (std::vector<std::string>{"hand_idle"}));
}

// Every shipped hand mode can be reached from the program with the shipped data: stepping on from the
// pointer mode (the left hand pointing, an event of every mode in the round but the keyboard's, where
// the left hand types and a rest leads back to the pointer mode through idle) visits them all and
// comes back, and the hand help text names each of them.
TEST_F(ShippedHandModesTest, EveryHandModeIsReachedByStepping) {
    std::set<std::string> hand_modes;
    for (const auto& [mode, events] : modes["modes"].items()) {
        if (mode.find("hand") != std::string::npos && mode != "hand_idle") hand_modes.insert(mode);
    }
    hand_modes.insert("joystick");  // the hand-driven controller, in the round when the controller is enabled
    std::ifstream help_file(data_dir / "help" / "hand" / "help.txt");
    const std::string help((std::istreambuf_iterator<char>(help_file)), std::istreambuf_iterator<char>());
    std::set<std::string> visited;
    std::string mode = "hand_mouse";
    while (visited.insert(mode).second) {
        SCOPED_TRACE(mode);
        EXPECT_NE(help.find("\"" + mode + "\""), std::string::npos) << "not named in the hand help text";
        const Json& events_of_mode = modes["modes"][mode];
        const Json way_on = mode == "hand_keyboard" ? "hand_mouse_to_idle" : "hand_next_mode";
        ASSERT_NE(std::find(events_of_mode.begin(), events_of_mode.end(), way_on), events_of_mode.end())
            << "no way on from this mode";
        ASSERT_TRUE(modes["iteration_order"].contains(mode));
        mode = modes["iteration_order"][mode].get<std::string>();
    }
    EXPECT_EQ(mode, "hand_mouse") << "the round does not close";
    EXPECT_EQ(visited, hand_modes);

    auto next = build("hand_next_mode");
    EventDriver pointing(*next);
    pointing.switch_in();
    pointing.frame({{"Left", "pointing"}});
    pointing.frame({{"Left", "pointing"}});  // held: still one step
    pointing.frame({});
    EXPECT_EQ(mode_requests, (std::vector<std::string>{"<next>"}));
}

TEST_F(ShippedHandModesTest, AreaLevelsStartShowAndHideTheBox) {
    auto level = build("hand_aoi_level");
    EventDriver driver(*level);
    driver.switch_in();
    driver.remove();
    ASSERT_GE(view.updates.size(), 2u);
    EXPECT_FALSE(view.updates.front().second.empty());  // the box of the starting level
    EXPECT_TRUE(view.updates.back().second.empty());    // removed: no box
}

}  // namespace
}  // namespace gestrel::test
