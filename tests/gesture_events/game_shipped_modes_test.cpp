// The shipped game modes: every event builds and binds to the real handlers (virtual controller,
// keyboard, pointer), and what a mode holds is let go when the mode is left and when the program stops.
#include <gtest/gtest.h>

#include "gesture_event_handlers/gaming_joystick.hpp"
#include "gesture_event_handlers/keyboard.hpp"
#include "gesture_event_handlers/keyboard_handlers.hpp"
#include "gesture_events/game_events.hpp"
#include "hand_module/hand_module.hpp"
#include "shipped_modes_test_support.hpp"

namespace gestrel::test {
namespace {

const std::vector<std::string> kGameModes{"joystick", "hand_drive", "hand_aim", "hand_swipe", "hand_slash", "hand_thwip"};

class ShippedGameModesTest : public ShippedModesTest {
protected:
    void SetUp() override {
        ShippedModesTest::SetUp();
        register_keyboard_handlers();
        register_game_handlers();
        register_game_events();
        ASSERT_TRUE(game_controller_available());
    }
    // Tilts (front/back, left/right) of a hand: wrist at the origin, knuckle half a frame above it.
    static Points tilted(double fb, double lr) {
        Points p = open_hand();
        p.insert_or_assign("wrist", Coordinates(0.0, 0.0, 0.0));
        p.insert_or_assign("middle_base", Coordinates(-0.5 * lr, -0.5, -0.5 * fb));
        return p;
    }
};

TEST_F(ShippedGameModesTest, EveryGameModeBuildsAndBindsWithDefinedGestures) {
    EXPECT_NO_THROW(HandModule::check_hand_gestures(gestures.at("hand")));
    for (const std::string& mode : kGameModes) {
        ASSERT_TRUE(modes["modes"].contains(mode)) << mode;
        ASSERT_TRUE(modes["mode_labels"].contains(mode)) << mode;
        for (const Json& name : modes["modes"][mode]) {
            SCOPED_TRACE(mode + " / " + name.get<std::string>());
            std::shared_ptr<SimpleGestureEvent> event;
            ASSERT_NO_THROW(event = build(name.get<std::string>()));
            for (const std::string& gesture : event->get_all_used_gestures()) {
                EXPECT_TRUE(gestures["hand"].contains(gesture)) << gesture;
            }
        }
    }
}

TEST_F(ShippedGameModesTest, JoystickModeDrivesTheControllerAndRestsWhenLeft) {
    auto stick = build("joystick_left_stick");
    auto button = build("joystick_button_a");
    EventDriver stick_driver(*stick), button_driver(*button);
    stick_driver.switch_in();
    button_driver.switch_in();
    const int frames = std::max(2, Config::get_data("events/joystick/settings/frames_for_switch").get<int>());
    for (int i = 0; i < frames; ++i) {
        stick_driver.frame({{"Right", "open_palm", tilted(0.3, 0.3)}});  // forward and to the left
        button_driver.frame({{"Left", "fist"}});
    }
    const auto reports = desktop->controller_reports();
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front(), platform::XusbReport{}) << "the controller starts at rest";
    EXPECT_EQ(reports.back().wButtons, 0x1000) << "the fist holds A";
    EXPECT_LT(reports.back().sThumbLX, 0) << "leaning left pushes the stick left";
    EXPECT_GT(reports.back().sThumbLY, 0) << "leaning forward pushes it up";

    stick_driver.remove();  // the mode is left with the hand still tilted and the fist held
    button_driver.remove();
    EXPECT_EQ(desktop->controller_reports().back(), platform::XusbReport{});
}

TEST_F(ShippedGameModesTest, StoppingWithAButtonHeldSendsTheRestReport) {
    auto button = build("joystick_button_b");
    EventDriver driver(*button);
    driver.switch_in();
    driver.frame({{"Left", "index_pinch"}});
    EXPECT_EQ(desktop->controller_reports().back().wButtons, 0x2000);
    // (the driver is not used after this point)
    // The program goes without the event being switched out: the registry and its controller go.
    button.reset();
    handlers.reset();
    EXPECT_EQ(desktop->controller_reports().back(), platform::XusbReport{});
    EXPECT_EQ(desktop->calls().back().name, "controller_target_remove");
}

TEST_F(ShippedGameModesTest, DrivingKeysAreReleasedWhenTheModeChanges) {
    auto rotate = build("hand_drive_rotate");
    EventDriver driver(*rotate);
    driver.switch_in();
    const Points low = with(open_hand(), "middle_base", Coordinates(0.3, 0.8, 0.0));
    const Points high = with(open_hand(), "middle_base", Coordinates(0.7, 0.3, 0.0));
    driver.frame({{"Left", "hand_drive", low}, {"Right", "hand_drive", high}});  // steer left: "a" down
    driver.remove();
    HandlerContext ctx(*handlers);
    shared_keyboard(ctx)->wait_for_worker();  // keys leave on the keyboard's worker
    // Key downs and ups of the scan-code sender, by scan code.
    std::map<std::uint16_t, int> held;
    for (const auto& in : desktop->sent_inputs()) {
        if (in.type != platform::INPUT_KEYBOARD) continue;
        held[in.ki.wScan] += (in.ki.dwFlags & platform::KEYEVENTF_KEYUP) ? -1 : 1;
    }
    ASSERT_FALSE(held.empty()) << "steering pressed no key";
    for (const auto& [code, count] : held) EXPECT_EQ(count, 0) << "scan code " << code << " left down";
}

}  // namespace
}  // namespace gestrel::test
