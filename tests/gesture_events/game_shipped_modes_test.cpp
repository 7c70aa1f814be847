// The shipped game modes: every event builds and binds to the real handlers (virtual controller,
// keyboard, pointer), and what a mode holds is let go when the mode is left and when the program stops.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "gesture_event_handlers/game_handlers.hpp"
#include "gesture_event_handlers/gaming_joystick.hpp"
#include "gesture_event_handlers/keyboard.hpp"
#include "gesture_event_handlers/keyboard_handlers.hpp"
#include "gesture_events/game_events.hpp"
#include "hand_module/hand_module.hpp"
#include "shipped_modes_test_support.hpp"

namespace gestrel::test {
namespace {

const std::vector<std::string> kGameModes{"joystick",   "hand_drive", "hand_aim",
                                          "hand_swipe", "hand_slash", "hand_thwip"};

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

TEST_F(ShippedGameModesTest, LeavingTheJoystickModeWithATriggerPressedShowsTheDriverTheRestReport) {
    // Every event of the shipped mode, in the order the model removes them (by name).
    std::vector<std::shared_ptr<SimpleGestureEvent>> mode_events;
    std::vector<std::unique_ptr<EventDriver>> drivers;
    std::set<std::string> names;
    for (const Json& name : modes["modes"]["joystick"]) names.insert(name.get<std::string>());
    for (const std::string& name : names) {
        mode_events.push_back(build(name));
        drivers.push_back(std::make_unique<EventDriver>(*mode_events.back()));
        drivers.back()->switch_in();
    }
    auto frame = [&](const std::vector<Held>& held) {
        for (auto& driver : drivers) driver->frame(held);
    };
    const int frames = std::max(2, Config::get_data("events/joystick/settings/frames_for_switch").get<int>());
    // The right hand points leaning left (a trigger), then the left fist presses A: that report
    // carries the trigger.
    for (int i = 0; i < frames; ++i) frame({{"Right", "pointing", tilted(0.0, 0.5)}});
    frame({{"Right", "pointing", tilted(0.0, 0.5)}, {"Left", "fist"}});
    const platform::XusbReport pressed = desktop->controller_reports().back();
    ASSERT_GT(pressed.bLeftTrigger, 0) << "the tilted pointing hand pressed no trigger";
    ASSERT_EQ(pressed.wButtons, 0x1000);

    // The mode is left with both held: the events go in name order, then the switch ends.
    for (auto& driver : drivers) driver->remove();
    EXPECT_EQ(desktop->controller_reports().back().wButtons, 0) << "the button event sends its release";
    handlers->mode_switched();
    EXPECT_EQ(desktop->controller_reports().back(), platform::XusbReport{}) << "the driver must not keep a trigger";
    // Nothing more goes out while nothing changes.
    const std::size_t sent = desktop->controller_reports().size();
    handlers->mode_switched();
    EXPECT_EQ(desktop->controller_reports().size(), sent);
}

TEST_F(ShippedGameModesTest, TheShippedSwipesPressAndRepeatTheSameArrow) {
    struct Case {
        const char* event;
        const char* hand;
        double x, y;       // where the middle fingertip goes after the centre
        std::uint16_t vk;  // the arrow the side is bound to
    };
    // Image y grows downwards, so the lower part of the image is the vertical swipe's "up" side.
    const Case cases[] = {
        {"hand_swipe_horizontal", "Right", 0.9, 0.5, platform::VK_RIGHT},
        {"hand_swipe_horizontal", "Right", 0.1, 0.5, platform::VK_LEFT},
        {"hand_swipe_vertical", "Left", 0.5, 0.9, platform::VK_UP},
        {"hand_swipe_vertical", "Left", 0.5, 0.1, platform::VK_DOWN},
    };
    std::map<std::uint16_t, std::uint16_t> arrow_of_scan;
    for (const std::uint16_t vk : {platform::VK_LEFT, platform::VK_UP, platform::VK_RIGHT, platform::VK_DOWN}) {
        arrow_of_scan[static_cast<std::uint16_t>(desktop->map_virtual_key(vk, platform::MAPVK_VK_TO_VSC))] = vk;
    }
    HandlerContext ctx(*handlers);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " to " + std::to_string(c.x) + ", " + std::to_string(c.y));
        desktop->clear_calls();
        auto swipe = build(c.event);
        EventDriver driver(*swipe);
        driver.switch_in();
        const int sensitivity = events[c.event]["args"]["sensitivity"].get<int>();
        driver.frame({{c.hand, "mr_swipe", with(open_hand(), "middle_tip", Coordinates(0.5, 0.5, 0.0))}});
        // The press, `sensitivity` quiet frames, then two repeats.
        for (int i = 0; i < sensitivity + 3; ++i) {
            driver.frame({{c.hand, "mr_swipe", with(open_hand(), "middle_tip", Coordinates(c.x, c.y, 0.0))}});
        }
        driver.remove();
        shared_keyboard(ctx)->wait_for_worker();
        // The virtual key of every key-down: scan-code input (the press) and virtual-key events (the
        // named arrow actions of the repeats).
        std::vector<std::uint16_t> pressed;
        for (const auto& call : desktop->calls()) {
            if (call.name == "keybd_event") {
                if (!(call.args["flags"].get<std::uint32_t>() & platform::KEYEVENTF_KEYUP)) {
                    pressed.push_back(call.args["vk"].get<std::uint16_t>());
                }
                continue;
            }
            for (const auto& in : call.inputs) {
                if (in.type != platform::INPUT_KEYBOARD || (in.ki.dwFlags & platform::KEYEVENTF_KEYUP)) continue;
                if (in.ki.dwFlags & platform::KEYEVENTF_SCANCODE) {
                    if (in.ki.wScan == 0xE0) continue;  // the Num Lock prefix of an extended key
                    const auto it = arrow_of_scan.find(in.ki.wScan);
                    pressed.push_back(it == arrow_of_scan.end() ? 0 : it->second);
                } else {
                    pressed.push_back(in.ki.wVk);
                }
            }
        }
        EXPECT_EQ(pressed, std::vector<std::uint16_t>(3, c.vk)) << "the first press and the repeats differ";
    }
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
