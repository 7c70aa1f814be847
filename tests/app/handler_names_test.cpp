// Every handler entry of the start-up registration list declares the function names its object hands
// out, so a trigger's function name is checked at the start without an object; the shipped events pass
// that check, and a name no handler has is refused with the key path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "event_mapper.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "platform/recording_desktop.hpp"
#include "speech_module/sevra.hpp"
#include "startup_hooks.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {
namespace {

class QuietDisplay : public Display {
public:
    void update_display_element(const std::string&, const Json&) override {}
};

Json read_json(const std::filesystem::path& path) {
    std::ifstream in(path);
    return Json::parse(in);
}

class HandlerNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        Config::reset_for_tests();
        speech::Sevra::reset_for_tests();
        // No speech engine, so the speech handlers start no audio and no threads.
        Config::get_editor().update("modules/speech/enabled", Json(false));
        desktop = std::make_shared<platform::RecordingDesktop>();
        previous_desktop = platform::set_desktop(desktop);
        desktop->set_monitors(
            {platform::MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, platform::MONITORINFOF_PRIMARY}});
        desktop->controller_bus_connect();  // the recording desktop's own controller, no device
        reset_startup_for_tests();
        StartupHooks hooks = default_startup_hooks();
        hooks.game_controller_available = [] { return true; };
        hooks.after.clear();
        run_startup(hooks);
        modes = read_json(data / "mode_controller.json");
        registry = std::make_unique<GestureEventHandlers>(
            [](std::optional<std::string>) {}, view,
            [this](const std::string& mode) { return modes["modes"].contains(mode); });
    }
    void TearDown() override {
        registry.reset();
        reset_startup_for_tests();
        platform::set_desktop(previous_desktop);
        speech::Sevra::reset_for_tests();
        Config::reset_for_tests();
    }

    TempDataDir data;
    std::shared_ptr<platform::RecordingDesktop> desktop;
    std::shared_ptr<platform::Desktop> previous_desktop;
    QuietDisplay view;
    Json modes;
    std::unique_ptr<GestureEventHandlers> registry;
};

TEST_F(HandlerNamesTest, EveryEntryDeclaresExactlyTheNamesItsObjectHandsOut) {
    const std::vector<std::string> entries = GestureEventHandlers::registered_handlers();
    EXPECT_THAT(entries,
                ::testing::UnorderedElementsAre(
                    "AOIMouse", "AreaOfInterest", "CorrectionMode", "CustomizeGestureNotification", "DesktopMouse",
                    "DesktopPenInput", "DesktopTouch", "EditConfigFile", "ExerciseActions", "ExtremityActions",
                    "ExtremityWalkingActions", "FpsActions", "GamepadActions", "GamingJoystick", "InAirKeyboard",
                    "Keyboard", "MonitorTracker", "NoseBox", "SpeakerIdentification", "Transcriber"));
    for (const std::string& entry : entries) {
        SCOPED_TRACE(entry);
        std::vector<std::string> declared = GestureEventHandlers::declared_functions(entry);
        std::vector<std::string> built;
        for (const TriggerFunction& function : registry->handler_functions(entry)) built.push_back(function.name());
        EXPECT_FALSE(declared.empty());
        EXPECT_EQ(std::set<std::string>(declared.begin(), declared.end()).size(), declared.size())
            << "a name declared twice";
        std::sort(declared.begin(), declared.end());
        std::sort(built.begin(), built.end());
        EXPECT_EQ(declared, built);
    }
    EXPECT_EQ(speech::Sevra::request(), nullptr) << "no speech engine was started";
}

TEST_F(HandlerNamesTest, TheShippedEventsPassTheStartCheckAndAnUnknownNameIsRefusedWithItsKeyPath) {
    const std::size_t slots_before = registry->filled_slot_count();
    {
        EventMapper mapper(*registry);
        const Json events = read_json(data / "events.json");
        std::size_t entry_bindings = 0;
        for (const auto& [name, entry] : events.items()) {
            SCOPED_TRACE(name);
            EXPECT_NO_THROW(mapper.check_event(name));
            for (const auto& [trigger, target] : entry["triggers"].items()) {
                if (GestureEventHandlers::declared_functions(target[0].get<std::string>()).empty()) continue;
                ++entry_bindings;
            }
        }
        EXPECT_GT(entry_bindings, 100u) << "the shipped events bind entries' functions";
    }
    EXPECT_EQ(registry->filled_slot_count(), slots_before) << "the check created no handler object";

    struct Case {
        const char* event;
        const char* trigger;
        const char* handler;
        const char* function;
        std::string has;  // the declared names, as the message lists them
    };
    const std::vector<Case> cases{
        {"hand_mouse_move", "move", "AOIMouse", "move_cursor_absolute",
         "move_cursor, move_cursor_relative, left_click, left_press, left_release, right_click, right_press, "
         "right_release, double_click, scroll, zoom"},
        {"hand_mouse_move", "move", "NoseBox", "",
         "show_nose_box, remove_nose_box, update_nose_box_centre, "
         "bound_nose_box"},
        {"hand_mouse_move", "move", "CorrectionMode", "Start_correction_mode",
         "start_correction_mode, stop_correction_mode"},
    };
    const std::string file = (data / "events.json").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.handler) + "." + c.function);
        Json events = read_json(data / "events.json");
        ASSERT_TRUE(events[c.event]["triggers"].contains(c.trigger));
        events[c.event]["triggers"][c.trigger] = Json::array({c.handler, c.function});
        std::ofstream(data / "events.json") << events.dump(2);
        EventMapper mapper(*registry);
        try {
            mapper.check_event(c.event);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "\"" + std::string(c.event) + "/triggers/" + c.trigger + "\" in " + file +
                                                 " names the function \"" + c.function + "\" that the handler \"" +
                                                 c.handler + "\" does not have; it has: " + c.has);
        }
        EXPECT_EQ(registry->filled_slot_count(), slots_before) << "the refusal created no handler object";
    }
}

}  // namespace
}  // namespace gestrel::test
