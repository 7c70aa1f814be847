// Every handler entry of the start-up registration list declares the function names its object hands
// out, so a trigger's function name is checked at the start without an object; the shipped events pass
// that check, and a name no handler has is refused with the key path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "core/model.hpp"
#include "event_mapper.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "mode_controller.hpp"
#include "platform/recording_desktop.hpp"
#include "speech_module/sevra.hpp"
#include "startup_hooks.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {
namespace {

// A view that drops every update, so the registry and the mode controller have something to draw
// on without a window.
class QuietDisplay : public Display {
public:
    void update_display_element(const std::string&, const Json&) override {}
};

Json read_json(const std::filesystem::path& path) {
    std::ifstream in(path);
    return Json::parse(in);
}

// Returns the whole text unchanged, because the last test keeps it and writes it back after
// damaging the file.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test gets its own data folder and a start-up run of its own. What SetUp changes outside the
// object (configuration, speech, desktop, start-up state) is put back in TearDown, so the tests do
// not depend on their order.
class HandlerNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The resets come before the speech setting is written, so that the setting is applied to
        // a fresh configuration and is not lost again.
        Config::reset_for_tests();
        speech::Sevra::reset_for_tests();
        // No speech engine, so the speech handlers start no audio and no threads.
        Config::get_editor().update("modules/speech/enabled", Json(false));
        desktop = std::make_shared<platform::RecordingDesktop>();
        // The call hands back the desktop it replaces, which is kept so that TearDown can
        // reinstall it for later tests.
        previous_desktop = platform::set_desktop(desktop);
        desktop->set_monitors(
            {platform::MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, platform::MONITORINFOF_PRIMARY}});
        desktop->controller_bus_connect();  // the recording desktop's own controller, no device
        reset_startup_for_tests();
        StartupHooks hooks = default_startup_hooks();
        // Answered with a constant, so the result does not depend on a controller being present on
        // the machine. The list of later hooks is emptied for the same reason: this start runs
        // none of them.
        hooks.game_controller_available = [] { return true; };
        hooks.after.clear();
        run_startup(hooks);
        modes = read_json(data / "mode_controller.json");
        // The mode check captures the fixture and looks into "modes" at the time of the call, so
        // "modes" and "view" must outlive the registry.
        registry = std::make_unique<GestureEventHandlers>(
            [](std::optional<std::string>) {}, view,
            [this](const std::string& mode) { return modes["modes"].contains(mode); });
    }
    void TearDown() override {
        // The registry goes first, while the recording desktop and the start-up state it was built
        // on are still in place.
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
    // Declared last and therefore destroyed first, before the view and the modes it refers to.
    std::unique_ptr<GestureEventHandlers> registry;
};

// Compares two sources: the names declared for an entry, read without an object, and the names of
// the functions the registry returns for it. A new handler entry must also be added to the list
// below, which has to match completely but in any order.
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
        // Catches repeats that the comparison below would miss if both sides had them: "a", "a",
        // "b" makes a set of two against a list of three.
        EXPECT_EQ(std::set<std::string>(declared.begin(), declared.end()).size(), declared.size())
            << "a name declared twice";
        // Both lists are sorted because the order of declaration may differ from the order in
        // which the object returns its functions.
        std::sort(declared.begin(), declared.end());
        std::sort(built.begin(), built.end());
        EXPECT_EQ(declared, built);
    }
    EXPECT_EQ(speech::Sevra::request(), nullptr) << "no speech engine was started";
}

TEST_F(HandlerNamesTest, TheShippedEventsPassTheStartCheckAndAnUnknownNameIsRefusedWithItsKeyPath) {
    // The count before any check is the baseline: it must be unchanged after the accepted events
    // and again after each refusal, which shows that names are checked from the declarations
    // alone.
    const std::size_t slots_before = registry->filled_slot_count();
    {
        EventMapper mapper(*registry);
        const Json events = read_json(data / "events.json");
        std::size_t entry_bindings = 0;
        for (const auto& [name, entry] : events.items()) {
            SCOPED_TRACE(name);
            EXPECT_NO_THROW(mapper.check_event(name));
            for (const auto& [trigger, target] : entry["triggers"].items()) {
                // A target is a pair of handler and function. Handlers outside the registration
                // list declare no names, so their triggers are not counted here.
                if (GestureEventHandlers::declared_functions(target[0].get<std::string>()).empty()) continue;
                ++entry_bindings;
            }
        }
        // Keeps the loop from passing on nothing: if no names were declared, or the file held few
        // events, the checks above would prove little.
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
    // Three ways to be wrong: a plausible name that is not declared, an empty name, and a declared
    // name with a different capital letter, which shows that the comparison is case-sensitive. The
    // declared names must stand in the order the message prints them, as the whole text is
    // compared.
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
        // The file still holds the previous round's bad name. All cases replace the same trigger
        // of the same event, so no more than one altered binding stands in it at a time.
        Json events = read_json(data / "events.json");
        // Without this check a misspelt trigger would be created silently by the assignment below,
        // and the case would no longer alter a shipped binding.
        ASSERT_TRUE(events[c.event]["triggers"].contains(c.trigger));
        events[c.event]["triggers"][c.trigger] = Json::array({c.handler, c.function});
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before the mapper is made.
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

// The data files that handlers and modules read when a mode starts (the in-air keyboard's layouts, the
// correction rules, the speaker profiles) are checked when the modes are made at the start: a damaged
// layout or rules file refuses exactly the modes that need it, each said once on the console with the
// file and the key path, and a switch to such a mode is refused; the other modes stay. Damaged speaker
// profiles turn speech off, said once at the start with the file and key path, and refuse no mode (every
// mode that listens also runs without speech, the start mode hand_mouse among them).
TEST_F(HandlerNamesTest, ADamagedDataFileRefusesTheModesThatNeedItAtTheStart) {
    // Modes whose events bind a handler's functions.
    const Json events = read_json(data / "events.json");
    // Collects the modes with at least one event that has a trigger bound to the handler,
    // whichever function it names. The expected refusals thus follow the shipped data instead of a
    // fixed list.
    auto binding = [&](const std::string& handler) {
        std::set<std::string> out;
        for (const auto& [mode, names] : modes["modes"].items()) {
            for (const Json& name : names) {
                // The events are constant here, and indexing a constant object with a missing key
                // is undefined, so names without an entry are skipped first.
                if (!events.contains(name.get<std::string>())) continue;
                for (const auto& [trigger, target] : events[name.get<std::string>()]["triggers"].items()) {
                    if (target[0] == handler) out.insert(mode);
                }
            }
        }
        return out;
    };
    // A case with no refused modes must set "speech_off", because the other branch takes the first
    // refused mode to try a switch.
    struct Case {
        const char* file;
        const char* text;
        const char* setting;  // set to true first
        std::string reason;   // <F>: the damaged file
        std::set<std::string> refused;
        bool speech_off;  // said as "Speech is off: <reason>" instead
    };
    const std::vector<Case> cases{
        {"in_air_keyboard.json", R"({"layouts": {"main": ["a"]}, "keys": {}, "holdable_special_keys": []})", nullptr,
         "\"layouts/main/0\" in <F> names the key \"a\", which \"keys\" in <F> does not have", binding("InAirKeyboard"),
         false},
        {"correction_data.json", R"({"single_words": [], "multiple_words": {}})", "modules/speech/correction_enabled",
         "correction rules: \"single_words\" must be an object (<F>)", binding("CorrectionMode"), false},
        {"speakers_data.json",
         R"({"0": {"name": "Ann", "username": "ann", "vector": "x"}})",
         "modules/speech/enabled",
         "\"0/vector\" in <F> must be a list of numbers (the speaker vector), got \"x\"",
         {},
         true},
    };
    // Guards the lookup itself: an empty result would make the expected set meaningless and leave
    // no mode to switch to.
    ASSERT_EQ(cases[0].refused, (std::set<std::string>{"hand_keyboard"}));
    ASSERT_TRUE(cases[1].refused.count("hand_mouse"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Must precede the making of the controller, since the data files are checked while it
        // makes the modes.
        if (c.setting != nullptr) Config::get_editor().update(c.setting, Json(true));
        const std::filesystem::path file = data / c.file;
        const std::string shipped = read_text(file);
        std::ofstream(file) << c.text;
        // Started in a mode of no events, so that no module is made.
        Json mode_file = modes;
        mode_file["modes"]["quiet"] = Json::array();
        mode_file["current_mode"] = "quiet";
        std::ofstream(data / "mode_controller.json") << mode_file.dump(2);
        std::string reason = c.reason;
        // Fills in the real path, known only at run time, at each mark; the keyboard reason has
        // two. The search ends because the path itself does not contain the mark.
        for (std::size_t at = reason.find("<F>"); at != std::string::npos; at = reason.find("<F>"))
            reason.replace(at, 3, file.string());

        Model model;
        std::ostringstream console;
        // Both streams go to one local buffer. They must be restored on the normal path and on an
        // exception, or they would keep pointing at a buffer that is gone after this round.
        std::streambuf* old_out = std::cout.rdbuf(console.rdbuf());
        std::streambuf* old_err = std::cerr.rdbuf(console.rdbuf());
        std::optional<ModeController> controller;
        try {
            controller.emplace(model, view);
        } catch (...) {
            std::cout.rdbuf(old_out);
            std::cerr.rdbuf(old_err);
            throw;
        }
        std::cout.rdbuf(old_out);
        std::cerr.rdbuf(old_err);
        std::set<std::string> refused;
        std::istringstream lines(console.str());
        for (std::string line; std::getline(lines, line);) {
            const std::string head = "Mode ";
            const std::string tail = " could not be started, and a switch to it is refused: ";
            const auto end = line.find(tail);
            if (line.rfind(head, 0) != 0 || end == std::string::npos) continue;
            // For "Mode hand_keyboard could not be started...", the head is 5 long and the tail
            // begins at 18, so 13 characters are taken: "hand_keyboard".
            const std::string mode = line.substr(head.size(), end - head.size());
            EXPECT_TRUE(refused.insert(mode).second) << "said twice: " << mode;
            EXPECT_EQ(line.substr(end + tail.size()), reason) << mode;
        }
        // An exact match, so a mode refused without need fails the test as much as a missing
        // refusal does.
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(controller->get_current_mode(), "quiet");
        const std::string text = console.str();
        if (c.speech_off) {
            // The line break is part of the search, so nothing may follow the reason on that line.
            const std::string said = "Speech is off: " + reason + "\n";
            const std::size_t at = text.find(said);
            EXPECT_NE(at, std::string::npos) << text;
            if (at != std::string::npos) {
                EXPECT_EQ(text.find(said, at + 1), std::string::npos) << "said twice";
            }
        } else {
            const std::string target = *c.refused.begin();
            // This names the wanted mode; the next call attempts the switch. It must return false,
            // leave "quiet" current and keep the same reason that the console gave.
            controller->set_next_mode(target);
            EXPECT_FALSE(controller->change_mode_if_needed());
            EXPECT_EQ(controller->get_current_mode(), "quiet");
            EXPECT_NE(controller->last_refusal().find(reason), std::string::npos) << controller->last_refusal();
        }
        controller->close();
        controller.reset();
        // Restored before the next round, whose refusals would otherwise include the modes that
        // need this file. The setting is switched back for the same reason.
        std::ofstream(file) << shipped;
        if (c.setting != nullptr) Config::get_editor().update(c.setting, Json(false));
    }
}

}  // namespace
}  // namespace gestrel::test
