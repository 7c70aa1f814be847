// The speech module, position, gesture and event through the model, frame by frame: which commands
// fire in which frame as the recognised text changes.
#include <opencv2/core/mat.hpp>

#include "core/model.hpp"
#include "gesture_events/speech_event.hpp"
#include "speech_test_support.hpp"

namespace gestrel::test {
namespace {

using speech::SpeechEvent;
using speech::SpeechModule;
using speech::SpeechPosition;

TEST(SpeechPositionTest, TheLongestContainedPhraseIsTheOneTruePrimitive) {
    struct Case {
        std::string text;
        NameSet phrases;
        std::optional<std::string> match;
    };
    const Case cases[] = {
        {"left click", {"left", "left click"}, "left click"},
        {"left", {"left", "left click"}, "left"},
        {"please scroll up now", {"scroll up", "up"}, "scroll up"},
        {"unclicked", {"click"}, "click"},             // no word boundaries
        {"Left Click", {"left click"}, std::nullopt},  // case-sensitive
        {"", {"left click"}, std::nullopt},
        {"", {"", "left click"}, ""},  // the empty phrase is in every text
        {"zoom in", {"zoom in", "left click"}, "zoom in"},
    };
    for (const auto& c : cases) {
        auto marks = std::make_shared<LandmarkMap>();
        marks->set(c.text, std::nullopt);
        SpeechPosition p(marks, &c.phrases);
        EXPECT_EQ(p.get_primitives_names(), c.phrases);
        for (const auto& phrase : c.phrases) {
            const PrimitiveState state = p.get_primitive(phrase);
            if (c.match && phrase == *c.match) {
                EXPECT_EQ(state, true) << c.text << " / " << phrase;
            } else {
                EXPECT_EQ(state, std::nullopt) << c.text << " / " << phrase;  // never false
            }
        }
    }
    // Two phrases of one length both in the text: exactly one is true.
    auto marks = std::make_shared<LandmarkMap>();
    marks->set("up down", std::nullopt);
    const NameSet two = {"up", "do"};
    SpeechPosition p(marks, &two);
    EXPECT_EQ((p.get_primitive("up") == true) + (p.get_primitive("do") == true), 1);
    // No raw data: no text and nothing true.
    SpeechPosition none(nullptr, &two);
    EXPECT_EQ(none.get_primitive("up"), std::nullopt);
}

class SpeechModuleTest : public SpeechTest {
protected:
    // A model with the speech module, a gesture and an event per phrase; every call is recorded.
    void build(const std::vector<std::string>& phrases) {
        engine = speech::Sevra::request();
        model = std::make_unique<Model>();
        model->add_module("speech", std::make_shared<SpeechModule>());
        std::vector<std::pair<std::string, GestureEventPtr>> events;
        for (const auto& phrase : phrases) {
            model->add_gesture("speech", phrase, {Primitive{phrase, true}});
            auto event = std::make_shared<SpeechEvent>(phrase, std::nullopt, "");
            event->set_trigger_functions(
                {{phrase, trigger_lambda(phrase, [this, phrase] { fired.push_back(phrase); })}});
            event->set_bodypart_names({{"speech", "speech"}});
            events.emplace_back("speech_" + phrase, event);
        }
        model->switch_events({}, events);
    }
    // One frame after the engine gave `result`; the phrases fired in it.
    std::vector<std::string> frame(const Json& result = Json{{"partial", ""}}) {
        hear(*engine, result);
        fired.clear();
        model->process_frame(image);
        return fired;
    }
    // A final result of the commands heard in one utterance.
    static Json said(std::vector<std::string> commands) {
        std::string text;
        for (const auto& c : commands) text += (text.empty() ? "" : " ") + c;
        return Json{{"text", text}, {"commands", commands}};
    }

    std::shared_ptr<speech::Sevra> engine;
    std::unique_ptr<Model> model;
    std::vector<std::string> fired;
    cv::Mat image = cv::Mat::zeros(4, 4, CV_8UC3);
};

using Fired = std::vector<std::string>;

// Each command heard fires once, in a frame of its own, in the order heard; partial results fire
// nothing, however they flicker.
TEST_F(SpeechModuleTest, TheActiveLineSaysWhetherSpeechRuns) {
    struct Case {
        bool enabled;
        bool no_device;
        std::string line;
    };
    // Without an audio device the engine says why and speech is off: the line must agree.
    const Case cases[] = {
        {true, false, "Speech Active:  True\n"},
        {true, true, "Speech Active:  False\n"},
        {false, false, "Speech Active:  False\n"},
    };
    for (const auto& c : cases) {
        speech::Sevra::reset_for_tests();
        speech::SpeechLandmarkDetector::reset_for_tests();
        set("modules/speech/enabled", c.enabled);
        script->no_device = c.no_device;
        testing::internal::CaptureStdout();
        bool active = false;
        {
            speech::SpeechLandmarkDetector detector;
            active = detector.active();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line)
            << "enabled " << c.enabled << ", no device " << c.no_device;
        EXPECT_EQ(active, c.enabled && !c.no_device);
    }
}

TEST_F(SpeechModuleTest, EachCommandHeardFiresOnceInOrder) {
    build({"left", "left click", "scroll up", "up"});
    ASSERT_TRUE(engine->is_running());  // the detector started it
    struct Step {
        Json result;
        Fired fired;
    };
    const Step steps[] = {
        {{{"partial", ""}}, {}},
        {{{"partial", "left"}}, {}},
        {{{"partial", "left click"}}, {}},
        {{{"partial", "left"}}, {}},
        {said({"left click"}), {"left click"}},
        {{{"partial", ""}}, {}},  // not again
        {said({"left"}), {"left"}},
        {said({"scroll up", "left", "up"}), {"scroll up"}},  // one utterance, three commands
        {{{"partial", ""}}, {"left"}},
        {{{"partial", ""}}, {"up"}},
        {{{"partial", ""}}, {}},
        {said({"up"}), {"up"}},
        {said({"up"}), {}},  // the same again: a frame without it first
        {{{"partial", ""}}, {"up"}},
        {{{"text", ""}, {"commands", Json::array()}}, {}},  // speech that is no command
    };
    int i = 0;
    for (const auto& s : steps) EXPECT_EQ(frame(s.result), s.fired) << "step " << i++ << " " << s.result.dump();
    int calls = 0;
    for (int n = 0; n < 100; ++n) calls += static_cast<int>(frame().size());
    EXPECT_EQ(calls, 0);
}

TEST_F(SpeechModuleTest, TheGestureLivesOneFrameAndTheEngineListensForTheModesPhrases) {
    build({"zoom in"});
    frame(said({"zoom in"}));
    ASSERT_EQ(model->get_active_gestures().size(), 1u);
    EXPECT_EQ(model->get_active_gestures()[0]->get_bodypart_name(), "speech");
    frame();
    EXPECT_TRUE(model->get_active_gestures().empty());
    frame();  // the grammar is rebuilt before this block
    std::lock_guard l(script->m);
    const auto& grammar = script->phrase_lists.back();
    EXPECT_NE(std::find(grammar.begin(), grammar.end(), "zoom in"), grammar.end());
}

// A blank camera picture (no camera, or it failed) does not stop voice commands.
TEST_F(SpeechModuleTest, CommandsFireInBlankFramesToo) {
    build({"scroll up"});
    hear(*engine, said({"scroll up"}));
    fired.clear();
    model->process_frame(image, true);
    EXPECT_EQ(fired, Fired{"scroll up"});
}

TEST_F(SpeechModuleTest, ACommandAlreadyHeardFiresOnTheModulesFirstFrame) {
    engine = speech::Sevra::request();
    engine->start();
    hear(*engine, said({"scroll up"}));
    build({"scroll up"});
    fired.clear();
    model->process_frame(image);
    EXPECT_EQ(fired, Fired{"scroll up"});
}

TEST_F(SpeechModuleTest, RemovingTheLastGestureEndsTheEngineAndANewModuleStartsItAgain) {
    build({"scroll up"});
    ASSERT_TRUE(engine->is_running());
    model->switch_events({"speech_scroll up"}, {});
    EXPECT_FALSE(model->has_module("speech"));
    EXPECT_FALSE(engine->is_running());
    build({"scroll up"});
    EXPECT_TRUE(engine->is_running());
    EXPECT_EQ(frame(said({"scroll up"})), Fired{"scroll up"});
}

// Speech switched off, or a switch that is not true or false: the module runs silent with the empty
// text and starts no engine.
TEST_F(SpeechModuleTest, SpeechOffOrABadSwitchLeavesTheModuleSilentWithoutAnEngine) {
    for (const Json& enabled : {Json(false), Json("yes")}) {
        SCOPED_TRACE(enabled.dump());
        set("modules/speech/enabled", enabled);
        model = std::make_unique<Model>();
        model->add_module("speech", std::make_shared<SpeechModule>());
        model->add_gesture("speech", "scroll up", {Primitive{"scroll up", true}});
        const RawData raw = model->process_frame(image);
        const auto speech = raw.get_data("speech");
        ASSERT_TRUE(speech);
        EXPECT_TRUE(speech->contains(""));
        EXPECT_EQ(speech::Sevra::existing(), nullptr);
        EXPECT_TRUE(model->get_active_gestures().empty());
    }
}

TEST(SpeechEventTest, TheTriggerGetsTheHotkeysThePhraseOrNothing) {
    struct Case {
        std::optional<std::vector<std::string>> hotkeys;
        std::string action_type;
        TriggerArgs expected;
    };
    const Case cases[] = {
        {std::vector<std::string>{"ctrl", "c"}, "", {"ctrl", "c"}},
        {std::vector<std::string>{}, "", {}},
        {std::vector<std::string>{"alt"}, "CustomizedGesture", {"alt"}},
        {std::nullopt, "CustomizedGesture", {"copy that"}},
        {std::nullopt, "customizedgesture", {}},
        {std::nullopt, "", {}},
    };
    for (const auto& c : cases) {
        SpeechEvent event("copy that", c.hotkeys, c.action_type);
        std::vector<TriggerArgs> calls;
        event.set_trigger_functions(
            {{"copy that", TriggerFunction(
                               "f", {}, [&](const TriggerArgs& a) { calls.push_back(a); }, ArgKind::any)}});
        event.set_bodypart_names({{"speech", "speech"}});
        EXPECT_FALSE(event.get_state());
        event.update();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], c.expected) << c.action_type;
    }
}

TEST(SpeechEventTest, EntriesAreCheckedWhenTheModeIsBuilt) {
    const auto factory = [] {
        GestureEvents::register_event<SpeechEvent>("SpeechEvent");
        return GestureEvents::get_event("SpeechEvent");
    }();
    EXPECT_THROW(factory(Json{{"hotkey_combo", {"a"}}}), TypeError);                    // no phrase
    EXPECT_THROW(factory(Json{{"phrase", "a"}, {"other", 1}}), TypeError);              // unknown argument
    EXPECT_THROW(factory(Json{{"phrase", "a"}, {"hotkey_combo", "ctrl"}}), TypeError);  // not a list
    auto event = factory(Json{{"phrase", "go"}});
    EXPECT_THROW(event->set_trigger_functions({{"other", trigger_lambda("f", [] {})}}), RuntimeError);
    EXPECT_THROW(event->set_bodypart_names({{"speech", "hand"}}), RuntimeError);
    // A function that needs an argument cannot serve a plain command.
    EXPECT_THROW(event->set_trigger_functions({{"go", trigger_lambda("f", [](std::string) {})}}), TypeError);
}

}  // namespace
}  // namespace gestrel::test
