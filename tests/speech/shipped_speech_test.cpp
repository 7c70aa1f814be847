// The shipped voice commands: every speech event of every shipped mode builds and binds to the real
// handlers, listens to a gesture of the "speech" section named by its phrase, and a spoken phrase
// reaches its handler (a click on the desktop, a mode change).
#include <fstream>

#include "core/model.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_event_handlers/keyboard_handlers.hpp"
#include "gesture_event_handlers/pointer_handlers.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/speech_event.hpp"
#include "speech_test_support.hpp"

namespace gestrel {
// Declared out here in namespace gestrel on purpose: inside the unnamed test namespace below,
// these lines would declare two other functions, local to this file.
void register_speech_handlers();
void register_speech_events();
}  // namespace gestrel

namespace gestrel::test {
namespace {

// A file that is absent or malformed makes the parse throw, so a test stops in its set-up instead
// of running over empty data.
Json read(const std::filesystem::path& p) {
    std::ifstream in(p);
    return Json::parse(in);
}

class ShippedSpeechTest : public SpeechTest {
protected:
    void SetUp() override {
        SpeechTest::SetUp();
        register_pointer_handlers();
        register_keyboard_handlers();
        register_speech_handlers();
        register_speech_events();
        modes = read(data / "mode_controller.json");
        events = read(data / "events.json");
        gestures = read(data / "gestures.json");
        // The first callback records a requested mode instead of switching to it, with a request
        // that names no mode kept as "<next>". The second tells whether a mode exists in
        // mode_controller.json.
        handlers = std::make_unique<GestureEventHandlers>(
            [this](std::optional<std::string> mode) { mode_requests.push_back(mode.value_or("<next>")); }, view,
            [this](const std::string& mode) { return modes["modes"].contains(mode); });
    }
    void TearDown() override {
        // The handlers use `view` and callbacks that capture this fixture. Resetting them here
        // destroys them before the base class tears down; left to the destructor, they would go
        // after it.
        handlers.reset();
        SpeechTest::TearDown();
    }
    // Uses at() on the const data, so a missing event or key throws and fails the test; operator[]
    // on a const Json must not be given a missing key.
    std::shared_ptr<SimpleGestureEvent> build(const std::string& name) {
        const Json& entry = events.at(name);
        auto event = GestureEvents::get_event(entry.at("type").get<std::string>())(entry.at("args"));
        TriggerFunctions funcs;
        for (const auto& [trigger, target] : entry.at("triggers").items()) {
            // A target is a pair: the handler's name, then the name of its function.
            funcs[trigger] = handlers->get_handler_func(target[0].get<std::string>(), target[1].get<std::string>());
        }
        event->set_trigger_functions(funcs);
        event->set_bodypart_names(entry.at("bodypart_names_to_type").get<BodypartNames>());
        return event;
    }

    Json modes, events, gestures;
    RecordingDisplay view;
    std::vector<std::string> mode_requests;
    std::unique_ptr<GestureEventHandlers> handlers;
};

TEST_F(ShippedSpeechTest, EveryVoiceCommandOfEveryModeBuildsAndListensToItsPhrase) {
    // Counts an event once for each mode that lists it. Without the check after the loops, data
    // with no speech events would pass, as no expectation would run.
    int commands = 0;
    for (const auto& [mode, names] : modes.at("modes").items()) {
        for (const Json& name : names) {
            const Json& entry = events.at(name.get<std::string>());
            if (entry.at("type") != "SpeechEvent") continue;
            SCOPED_TRACE(mode + " / " + name.get<std::string>());
            std::shared_ptr<SimpleGestureEvent> event;
            ASSERT_NO_THROW(event = build(name.get<std::string>()));
            const std::string phrase = entry["args"]["phrase"];
            EXPECT_EQ(event->get_all_used_gestures(), NameSet{phrase});
            // Must stop the test when the phrase is absent: the operator[] below works on a
            // non-const Json and would insert a null entry.
            ASSERT_TRUE(gestures["speech"].contains(phrase));
            EXPECT_EQ(gestures["speech"][phrase], (Json{{phrase, true}}));
            ++commands;
        }
    }
    EXPECT_GT(commands, 20);
    // Every speaker identification control phrase that acts has a command behind it.
    for (const char* p : {"speaker identify", "stop speaker identify", "remove locked speaker"}) {
        EXPECT_TRUE(gestures["speech"].contains(p)) << p;
    }
}

TEST_F(ShippedSpeechTest, SpokenClickAndModeChangeReachTheirHandlers) {
    auto engine = speech::Sevra::request();
    Model model;
    model.add_module("speech", std::make_shared<speech::SpeechModule>());
    std::vector<std::pair<std::string, GestureEventPtr>> built;
    for (const char* name : {"speech_right_click", "speech_hand_touch"}) {
        const std::string phrase = events[name]["args"]["phrase"];
        // The gesture is named by the phrase and needs one primitive of that name to be true, the
        // same shape that the test above checks in the "speech" section.
        model.add_gesture("speech", phrase, {Primitive{phrase, true}});
        built.emplace_back(name, build(name));
    }
    model.switch_events({}, built);
    cv::Mat image = cv::Mat::zeros(4, 4, CV_8UC3);
    // From here the desktop holds only what the spoken phrases cause.
    desktop->clear_calls();
    hear(*engine, Json{{"partial", "right click"}});  // not yet: the utterance goes on
    model.process_frame(image);
    EXPECT_TRUE(desktop->sent_inputs().empty());
    hear(*engine, Json{{"text", "right click"}, {"commands", {"right click"}}});
    model.process_frame(image);
    int right_buttons = 0;
    for (const auto& in : desktop->sent_inputs()) {
        if (in.type == platform::INPUT_MOUSE) {
            // Adds one for each mouse input with a right button flag, so one click counts two: the
            // press and the release. A click fired twice would give four.
            right_buttons += (in.mi.dwFlags & (platform::MOUSEEVENTF_RIGHTDOWN | platform::MOUSEEVENTF_RIGHTUP)) != 0;
        }
    }
    EXPECT_EQ(right_buttons, 2);
    hear(*engine, Json{{"text", "hand touch"}, {"commands", {"hand touch"}}});
    model.process_frame(image);
    // Compares the whole list, so it also shows that the right click asked for no mode change and
    // that "hand touch" asked once.
    EXPECT_EQ(mode_requests, std::vector<std::string>{"hand_touch"});
}

}  // namespace
}  // namespace gestrel::test
