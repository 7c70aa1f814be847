// The speech engine over fake audio and recogniser: phrases, control phrases, typing, the speaker
// check, the engine's life (start, end, failures) and the recording stream.
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "speech_module/speech_settings.hpp"
#include "speech_test_support.hpp"
#include "support/eventually.hpp"

namespace gestrel::test {
namespace {

using speech::Sevra;

class SevraTest : public SpeechTest {};

TEST_F(SevraTest, SharedSwitchReadersTakeOnlyTrueOrFalse) {
    struct Case {
        const char* key;
        bool (*read)();
    };
    const Case switches[] = {{"modules/speech/enabled", speech_enabled_setting},
                             {"modules/speech/speaker/speaker_enabled", speaker_enabled_setting},
                             {"modules/speech/speaker/speaker_locked", speaker_locked_setting}};
    const Json bad[] = {Json(1), Json("yes"), Json(nullptr), Json::array({true})};
    for (const Case& c : switches) {
        SCOPED_TRACE(c.key);
        set(c.key, true);
        EXPECT_TRUE(c.read());
        set(c.key, false);
        EXPECT_FALSE(c.read());
        for (const Json& value : bad) {
            set(c.key, value);
            try {
                c.read();
                ADD_FAILURE() << "accepted " << value.dump();
            } catch (const TypeError& e) {
                EXPECT_EQ(std::string(e.what()), std::string("\"") + c.key + "\" in " +
                                                     Config::get_editor().path().string() +
                                                     " must be true or false, got " + value.dump());
            }
        }
    }
    // The engine refuses a bad switch with the same text.
    set("modules/speech/enabled", 1);
    EXPECT_THROW(Sevra::request(), TypeError);
    EXPECT_EQ(script->opens, 0);
}

TEST_F(SevraTest, SpeechOffCreatesNothingAndALaterRequestCreatesOnce) {
    set("modules/speech/enabled", false);
    EXPECT_EQ(Sevra::request(), nullptr);
    EXPECT_EQ(script->opens, 0);
    set("modules/speech/enabled", true);
    auto a = Sevra::request();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Sevra::request(), a);
    // Switched off after creation: the same engine, whose loop ends at once.
    set("modules/speech/enabled", false);
    EXPECT_EQ(Sevra::request(), a);
    a->start();
    EXPECT_FALSE(a->is_running());
}

TEST_F(SevraTest, FailedCreationLeavesNoEngineAndTheNextRequestTriesAgain) {
    script->no_device = true;
    EXPECT_THROW(Sevra::request(), RuntimeError);
    EXPECT_EQ(Sevra::existing(), nullptr);
    script->no_device = false;
    EXPECT_NE(Sevra::request(), nullptr);
}

// A command is published once, when its utterance ended; partial results publish nothing, so a
// phrase that flickers in and out of them fires nothing.
TEST_F(SevraTest, FinalResultsPublishTheirCommandsOnceAndPartialResultsNothing) {
    auto engine = started_engine();
    auto typist = std::make_shared<FakeTypist>();
    struct Step {
        Json result;
        const char* phrase;              // current_phrase afterwards
        std::vector<std::string> taken;  // what the next frames take
    };
    const Step without_keyboard[] = {
        {{{"partial", "left"}}, "", {""}},
        {{{"partial", "left click"}}, "", {""}},
        {{{"text", "left click"}, {"commands", {"left click"}}}, "left click", {"left click", ""}},
        {{{"partial", ""}}, "left click", {""}},
        {{{"text", ""}, {"commands", Json::array()}}, "left click", {""}},  // rejected speech
        // Commands one after another in one utterance: one per frame, in order.
        {{{"text", "right left up"}, {"commands", {"right", "left", "up"}}}, "up", {"right", "left", "up", ""}},
        // A recogniser that tells no commands apart: its final text.
        {{{"text", "scroll up"}}, "scroll up", {"scroll up", ""}},
    };
    for (const auto& s : without_keyboard) {
        hear(*engine, s.result);
        EXPECT_EQ(engine->current_phrase(), s.phrase) << s.result.dump();
        std::vector<std::string> taken;
        for (std::size_t i = 0; i < s.taken.size(); ++i) taken.push_back(engine->take_phrase());
        EXPECT_EQ(taken, s.taken) << s.result.dump();
    }
    // The same command twice: a frame without it between, so both fire.
    hear(*engine, {{"text", "up"}, {"commands", {"up"}}});
    hear(*engine, {{"text", "up"}, {"commands", {"up"}}});
    EXPECT_EQ((std::vector<std::string>{engine->take_phrase(), engine->take_phrase(), engine->take_phrase(),
                                        engine->take_phrase()}),
              (std::vector<std::string>{"up", "", "up", ""}));

    engine->set_transcription(typist);
    hear(*engine, {{"partial", "hello"}});
    hear(*engine, {{"text", "hello there"}, {"commands", Json::array()}, {"dictated", "hello there"}});
    hear(*engine, {{"text", "left click"}, {"commands", {"left click"}}});  // a command is not typed
    hear(*engine, {{"text", "so"}});  // from a recogniser that tells no commands apart, every final text
    hear(*engine, {{"text", ""}});
    EXPECT_EQ(typist->typed(), (std::vector<std::string>{"hello there", "so", ""}));
    engine->set_transcription(nullptr);
    hear(*engine, {{"text", "not typed"}, {"commands", Json::array()}, {"dictated", "not typed"}});
    EXPECT_EQ(typist->typed().size(), 3u);
}

TEST_F(SevraTest, TranscriptionSwitchesTheRecogniserToDictationAndBack) {
    auto engine = started_engine();
    engine->set_transcription(std::make_shared<FakeTypist>());
    hear(*engine, {{"partial", ""}});
    engine->set_transcription(nullptr);
    hear(*engine, {{"partial", ""}});
    std::lock_guard l(script->m);
    EXPECT_EQ(script->dictation, (std::vector<bool>{true, false}));
}

TEST_F(SevraTest, CommandPhrasesAndControlPhrasesMakeTheGrammar) {
    auto engine = started_engine();
    engine->set_command_phrases({"left click", "scroll up", ""});
    hear(*engine, {{"partial", ""}});
    engine->set_command_phrases({"left click", "scroll up", ""});  // unchanged: no rebuild
    hear(*engine, {{"partial", ""}});
    std::lock_guard l(script->m);
    ASSERT_EQ(script->phrase_lists.size(), 2u);  // at creation, then once for the mode
    const auto& grammar = script->phrase_lists.back();
    for (const char* p :
         {"left click", "scroll up", "stop speaker identify", "speaker identify", "remove locked speaker"}) {
        EXPECT_NE(std::find(grammar.begin(), grammar.end(), p), grammar.end()) << p;
    }
    EXPECT_EQ(std::find(grammar.begin(), grammar.end(), ""), grammar.end());
}

// Guarded: the phrases of the shipped events that start dictation, correction or speaker
// identification or change the language or the mode, and the control phrases; not the clicks, the
// help key, the calibration, nor the phrases that end dictation or correction, which are the stop
// phrases. Of the guarded ones, "transcribe" starts dictation and the mode names (and "next mode")
// change the mode.
TEST_F(SevraTest, PhrasesThatChangeWhatHappensToSpeechOrTheDesktopAreGuarded) {
    auto engine = started_engine();
    const std::vector<std::string> mode = {
        "left click",      "show help",       "calibrate body",       "transcribe",
        "stop transcribe", "correction mode", "stop correction mode", "change language",
        "hand keyboard",   "next mode",       "nose mouse",           "enable speaker identify"};
    engine->set_command_phrases(mode);
    hear(*engine, {{"partial", ""}});
    std::lock_guard l(script->m);
    ASSERT_FALSE(script->guarded_lists.empty());
    std::vector<std::string> guarded = script->guarded_lists.back();
    std::sort(guarded.begin(), guarded.end());
    std::vector<std::string> expected = {"transcribe", "correction mode", "change language",        "hand keyboard",
                                         "next mode",  "nose mouse",      "enable speaker identify"};
    for (const auto& c : Sevra::control_phrases()) expected.push_back(c);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(guarded, expected);
    EXPECT_EQ(script->kinds.back().starting, std::vector<std::string>{"transcribe"});
    EXPECT_EQ(script->kinds.back().stops, (std::vector<std::string>{"stop transcribe", "stop correction mode"}));
    EXPECT_EQ(script->kinds.back().mode_changes,
              (std::vector<std::string>{"hand keyboard", "next mode", "nose mouse"}));
}

TEST_F(SevraTest, ControlPhrasesAreNeverTypedAndPassAnUnverifiedSpeakerWhileNoneIsLocked) {
    set("modules/speech/speaker/speaker_enabled", true);
    auto engine = started_engine();
    auto typist = std::make_shared<FakeTypist>();
    engine->set_transcription(typist);
    engine->spk().spk_start_speaker();
    hear(*engine, {{"text", "stop speaker identify"}});
    EXPECT_EQ(engine->current_phrase(), "stop speaker identify");
    EXPECT_TRUE(typist->typed().empty());
    // "speaker identify" followed by a word is no control phrase.
    hear(*engine, {{"text", "speaker identify now"}});
    EXPECT_EQ(engine->current_phrase(), "speaker identify now");
}

// A result whose speaker vector matches profile `id` of a two-profile file.
Json said_by(const std::string& text, int id) {
    return Json{{"text", text}, {"spk", id == 0 ? Json::array({1.0, 0.0, 0.0}) : Json::array({0.0, 1.0, 0.0})}};
}

void write_profiles(const TempDataDir& data) {
    std::ofstream(data / "speakers_data.json")
        << R"({"0": {"name": "Ada Lovelace", "username": "ada", "vector": [1.0, 0.0, 0.0]},
               "1": {"name": "Alan Turing", "username": "alan", "vector": [0.0, 1.0, 0.0]}})";
}

TEST_F(SevraTest, WhileLockedOnlyTheLockedSpeakerIsHeardControlPhrasesIncluded) {
    write_profiles(data);
    set("modules/speech/speaker/speaker_enabled", true);
    set("modules/speech/speaker/speaker_locked", true);
    set("modules/speech/speaker/speaker_lock_saved", Json{{"speaker_saved_id", "1"},
                                                          {"speaker_saved_name", "Alan Turing"},
                                                          {"speaker_saved_username", "alan"},
                                                          {"speaker_saved_vector", {0.0, 1.0, 0.0}}});
    script->speaker_vectors = true;
    auto engine = started_engine();
    auto typist = std::make_shared<FakeTypist>();
    engine->set_transcription(typist);
    engine->spk().spk_start_speaker();

    hear(*engine, said_by("open the window now please", 1));
    EXPECT_EQ(engine->current_phrase(), "open the window now please");
    hear(*engine, said_by("close the window now please", 0));
    EXPECT_EQ(engine->current_phrase(), "open the window now please");  // dropped
    hear(*engine, said_by("stop speaker identify", 0));                 // not the locked speaker
    EXPECT_EQ(engine->current_phrase(), "open the window now please");
    hear(*engine, {{"partial", "left click"}});  // partials follow the last final's verdict
    EXPECT_EQ(engine->current_phrase(), "open the window now please");
    hear(*engine, said_by("stop speaker identify", 1));
    EXPECT_EQ(engine->current_phrase(), "stop speaker identify");
    EXPECT_EQ(typist->typed(), (std::vector<std::string>{"[1]Alan Turing: open the window now please"}));
    EXPECT_TRUE(desktop->calls_named("confirm").empty());  // no dialog while locked
    // The stream was closed and opened again around each identification.
    EXPECT_GE(script->closes, 3);
}

TEST_F(SevraTest, EndStopsAWaitingLoopAndTheEngineRunsAgainOnStart) {
    auto engine = started_engine();
    ASSERT_TRUE(engine->is_running());
    engine->end();
    EXPECT_FALSE(engine->is_running());
    engine->start();
    EXPECT_TRUE(engine->is_running());
    hear(*engine, {{"text", "scroll up"}});
    EXPECT_EQ(engine->current_phrase(), "scroll up");
}

TEST_F(SevraTest, AnEngineWhoseThreadEndedReportsNotRunning) {
    // "EXIT" in the speaker error box ends the engine thread with the failure.
    set("modules/speech/speaker/speaker_enabled", true);
    script->speaker_vectors = true;
    auto engine = started_engine();
    engine->spk().spk_start_speaker();
    desktop->push_dialog_answer("Yes");         // add yourself?
    desktop->push_dialog_answer(std::nullopt);  // name prompt cancelled
    desktop->push_dialog_answer("EXIT");
    hear(*engine, said_by("hello there my friend", 0));
    EXPECT_TRUE(eventually([&] { return !engine->is_running(); }));
    EXPECT_EQ(desktop->calls_named("confirm").back().args["title"], "SPKID ERROR");
}

TEST_F(SevraTest, StreamFailureAsksOnceAndContinueWithoutSpeechSwitchesSpeechOff) {
    script->open_failures = 1;
    desktop->push_dialog_answer("Continue without Speech");
    auto engine = started_engine();
    EXPECT_TRUE(eventually([&] { return !engine->is_running(); }));
    const auto boxes = desktop->calls_named("confirm");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].args["title"], "ERROR");
    EXPECT_EQ(Config::get_data("modules/speech/enabled"), false);
    // Saved to the settings file.
    std::ifstream in(data / "config.json");
    EXPECT_EQ(Json::parse(in)["modules"]["speech"]["enabled"], false);
}

TEST_F(SevraTest, PauseClosesTheStreamAndBlocksQueuedBeforeItAreHeardAfterResume) {
    auto engine = started_engine();
    hear(*engine, {{"partial", ""}});
    engine->pause_Sevra(true);
    EXPECT_FALSE(script->open);
    script->push({{"text", "scroll down"}});
    const std::int16_t block[4] = {};
    engine->feed(block);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(engine->current_phrase(), "");
    engine->pause_Sevra(false);
    EXPECT_TRUE(script->open);
    engine->wait_idle();
    EXPECT_EQ(engine->current_phrase(), "scroll down");
}

// A restart while the loop's step waits (a speaker dialog is open on the engine thread) does not wait
// for it: the frame loop goes on, and the loop carries on after the step.
TEST_F(SevraTest, StartWhileTheEndedLoopWaitsInAStepReturnsAtOnceAndTheLoopGoesOn) {
    auto engine = started_engine();
    script->hold_next_accept();
    script->push({{"text", "left click"}});
    const std::int16_t block[4] = {};
    engine->feed(block);
    ASSERT_TRUE(script->wait_until_held(std::chrono::seconds(60)));
    engine->end();
    auto restart = std::async(std::launch::async, [&] { engine->start(); });
    const bool returned = restart.wait_for(kHangLimit) == std::future_status::ready;
    script->release();
    restart.get();
    EXPECT_TRUE(returned) << "start() waited for the step";
    EXPECT_TRUE(engine->is_running());
    engine->wait_idle();
    EXPECT_EQ(engine->current_phrase(), "left click");
    hear(*engine, {{"text", "scroll up"}});
    EXPECT_EQ(engine->current_phrase(), "scroll up");
    EXPECT_EQ(script->opens - script->closes, 1);  // one stream: one loop
}

}  // namespace
}  // namespace gestrel::test
