// Speaker identification: matching, thresholds, enrolment storage, the lock, the dialog sequences on
// the scripted dialog service, and the speaker identification handler.
#include <chrono>
#include <fstream>
#include <thread>

#include "gesture_event_handlers/speaker_identification.hpp"
#include "speech_module/sevra_speaker_process.hpp"
#include "speech_test_support.hpp"
#include "support/eventually.hpp"

namespace gestrel::test {
namespace {

using speech::SPKProcess;

// Runs speaker identification over a profile file in the test's data folder. Dialog answers are
// queued before the call that opens the dialogs, because that call runs through its whole dialog
// sequence before it returns; afterwards the tests compare the boxes shown, the state, the
// settings and the file.
class SpeakerTest : public SpeechTest {
protected:
    // Replaces the file's whole content. The temporary stream is destroyed at the end of the
    // statement, so the text is flushed and closed before the caller goes on.
    void profiles(const std::string& json) { std::ofstream(data / "speakers_data.json") << json; }
    Json stored() {
        std::ifstream in(data / "speakers_data.json");
        return Json::parse(in);
    }
    // Gives the boxes in the order shown, as "kind:title", and skips other desktop calls. A prompt
    // without a title appears as "prompt:".
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (const auto& c : desktop->calls()) {
            if (c.name == "confirm" || c.name == "alert" || c.name == "prompt" || c.name == "timed_alert" ||
                c.name == "message_box") {
                out.push_back(c.name + ":" + c.args["title"].get<std::string>());
            }
        }
        return out;
    }
    // A final recogniser result with its speaker vector under "spk".
    static Json result(const std::string& text, std::vector<double> v) { return Json{{"text", text}, {"spk", v}}; }
};

TEST_F(SpeakerTest, TheClosestPassingProfileIsTheSpeaker) {
    // Profiles 0 and 2 pass too (distances about 0.29 and 0.02), profile 1 is the closest (about
    // 0.001) and stands between them: the closest wins, not the last that passes.
    profiles(R"({"0": {"name": "Far One", "username": "far", "vector": [1, 1, 0]},
                 "1": {"name": "Near One", "username": "near", "vector": [1, 0.1, 0]},
                 "2": {"name": "Other One", "username": "other", "vector": [1, -0.15, 0]}})");
    SPKProcess p;
    p.spk_start_speaker();
    desktop->push_dialog_answer("No");  // lock offer
    desktop->push_dialog_answer("No");  // another attempt
    p.speaker_identification_action(result("one two three four five", {1, 0.05, 0}));
    EXPECT_EQ(p.state().current_id, "1");
    EXPECT_EQ(p.state().current_name, "Near One");
    // The state holds the stored profile's vector, not the spoken one, whose second component is
    // 0.05.
    EXPECT_EQ(p.state().current_vector, (std::vector<double>{1, 0.1, 0}));
}

// The cases share one process and depend on their order. The vector {0.3, 0.953939} has length 1
// and lies at distance 1 - 0.3 = 0.7 from the profile: refused at threshold 0.6, accepted once the
// three-word phrase has raised it to 0.8.
TEST_F(SpeakerTest, DistanceThresholdAndShortPhrases) {
    profiles(R"({"0": {"name": "A B", "username": "a", "vector": [1, 0]}})");
    SPKProcess p;
    p.spk_start_speaker();
    struct Case {
        std::vector<double> v;
        const char* text;
        bool known;
        double threshold_after;
    };
    // cos distance of [1, 0] to [cos t, sin t] is 1 - cos t.
    const Case cases[] = {
        {{1, 0}, "a b c d e", true, 0.6},          {{0.3, 0.953939}, "a b c d e", false, 0.6},  // distance 0.7
        {{0, 0}, "a b c d e", false, 0.6},                                                      // zero vector: no match
        {{0.3, 0.953939}, "a b c", true, 0.8},      // three words raise the threshold
        {{0.3, 0.953939}, "a b c d e", true, 0.8},  // and it stays raised
        {{1, 0, 0}, "a b c d e", false, 0.8},       // another length: never a match
    };
    for (const auto& c : cases) {
        // Two refusals serve both outcomes: a known speaker is offered the lock, an unknown one
        // enrolment, and either is then asked about another attempt.
        desktop->push_dialog_answer("No");
        desktop->push_dialog_answer("No");
        p.speaker_identification_action(result(c.text, c.v));
        // An empty id means that no profile matched. The second case follows a match, so it also
        // shows that a failed match clears the earlier speaker.
        EXPECT_EQ(!p.state().current_id.empty(), c.known) << c.text << " " << c.v[0];
        EXPECT_DOUBLE_EQ(p.state().threshold, c.threshold_after);
    }
}

TEST_F(SpeakerTest, EnrolmentStoresTheProfileUnderANewIdAndOffersTheLock) {
    // Ids edited by hand: "0" and "7"; the next is "8", not "2" (the count).
    profiles(
        R"({"0": {"name": "A B", "username": "a", "vector": [1, 0]}, "7": {"name": "C D", "username": "c", "vector": [0, 1]}})");
    SPKProcess p;
    p.spk_start_speaker();
    // The answers in order: agree to enrol; "Grace", a single word, is asked for again; the full
    // name is taken without its hyphen and comma; the empty username is asked for again; "g.h!"
    // becomes "gh"; then take the lock and save it. That makes the four prompts expected below.
    for (auto a : {"Yes", "Grace", "Grace Hopper-Smith,", "", "g.h!", "Yes", "Yes"}) desktop->push_dialog_answer(a);
    // The distance is 2 from [1, 0] and 1 from [0, 1], above both 0.6 and 0.8, so the speaker
    // counts as new even for a one-word phrase.
    p.speaker_identification_action(result("hello", {-1, 0}));
    const Json file = stored();
    ASSERT_TRUE(file.contains("8"));
    EXPECT_EQ(file["8"]["name"], "Grace HopperSmith");
    EXPECT_EQ(file["8"]["username"], "gh");
    EXPECT_EQ(file["8"]["vector"], Json::array({-1.0, 0.0}));
    EXPECT_EQ(file.size(), 3u);
    EXPECT_EQ(titles(),
              (std::vector<std::string>{"confirm:New Speaker Recognised",
                                        "prompt:", "prompt:", "prompt:", "prompt:", "confirm:Lock Sevra Speech?",
                                        "confirm:Save Speaker Lock setup?", "alert:Success! Process complete!"}));
    // Index 1 is the lock offer, after the enrolment question. The greeting is 23 characters long,
    // and the text after it is left unchecked.
    EXPECT_EQ(desktop->calls_named("confirm")[1].args["text"].get<std::string>().substr(0, 23),
              "Hi, Grace HopperSmith!!");
    const auto [locked, id, name] = p.spk_get_lock_display_info();
    EXPECT_TRUE(locked);
    EXPECT_EQ(id, "8");
    EXPECT_EQ(name, "Grace HopperSmith");
    // Saved to the settings, before the completion alert.
    EXPECT_EQ(Config::get_data("modules/speech/speaker/speaker_locked"), true);
    EXPECT_EQ(Config::get_data("modules/speech/speaker/speaker_lock_saved/speaker_saved_id"), "8");
    // From now on only that speaker is verified, without dialogs.
    desktop->clear_calls();
    // This vector equals profile "0" exactly, yet it is refused: under the lock the spoken vector
    // has to match the holder's, [-1, 0], and the distance to that is 2.
    p.speaker_identification_action(result("a b c d e", {1, 0}));
    EXPECT_FALSE(p.is_spk_verified());
    // About 0.00005 away from the holder's vector, so a small difference in the voice still
    // passes.
    p.speaker_identification_action(result("a b c d e", {-1, 0.01}));
    EXPECT_TRUE(p.is_spk_verified());
    EXPECT_TRUE(titles().empty());
    // Stop drops the lock in memory; the next start restores the saved one.
    p.spk_stop_speaker();
    EXPECT_EQ(p.spk_get_lock_display_info(), std::make_tuple(false, std::string(), std::string()));
    p.spk_start_speaker();
    EXPECT_TRUE(p.state().locked);
    EXPECT_EQ(p.state().locked_id, "8");
}

TEST_F(SpeakerTest, DeclinedAndFailedEnrolments) {
    profiles("{}");
    struct Case {
        // An empty optional stands for a dialog closed without a choice.
        std::vector<std::optional<std::string>> answers;
        std::vector<std::string> boxes;
        bool setup_complete;
        bool enabled_after;
    };
    // The first case declines to enrol but wants another attempt, so the setup stays open. The
    // second dismisses both boxes, which completes it. The third agrees, then cancels the name
    // prompt; that raises the error box, where going on without speaker identification switches
    // the setting off.
    const Case cases[] = {
        {{"No", "Yes"},
         {"confirm:New Speaker Recognised", "confirm:Another attempt?", "alert:Another Attempt"},
         false,
         true},
        {{std::nullopt, std::nullopt}, {"confirm:New Speaker Recognised", "confirm:Another attempt?"}, true, true},
        {{"Yes", std::nullopt, "Continue without Speaker ID"},
         {"confirm:New Speaker Recognised", "prompt:", "confirm:SPKID ERROR"},
         false,
         false},
    };
    for (const auto& c : cases) {
        set("modules/speech/speaker/speaker_enabled", true);
        desktop->clear_calls();
        // A new process for each case, so that `setup_complete` is not carried over from the one
        // before.
        SPKProcess p;
        p.spk_start_speaker();
        for (const auto& a : c.answers) desktop->push_dialog_answer(a);
        p.speaker_identification_action(result("hello", {1, 0}));
        EXPECT_EQ(titles(), c.boxes);
        EXPECT_EQ(p.state().setup_complete, c.setup_complete);
        EXPECT_EQ(Config::get_data("modules/speech/speaker/speaker_enabled"), c.enabled_after);
        EXPECT_TRUE(p.is_spk_verified());  // no lock: everyone may speak
        // None of these paths may leave a partial profile in the file.
        EXPECT_EQ(stored(), Json::object());
    }
    // "EXIT" passes the failure on.
    SPKProcess p;
    p.spk_start_speaker();
    // The optionals are spelled out because a braced list in a range-for needs elements of one
    // type.
    for (auto a :
         {std::optional<std::string>("Yes"), std::optional<std::string>(), std::optional<std::string>("EXIT")}) {
        desktop->push_dialog_answer(a);
    }
    EXPECT_THROW(p.speaker_identification_action(result("hello", {1, 0})), RuntimeError);
}

// ---- the handler ----

class SpeakerHandlerTest : public SpeakerTest {
protected:
    // Shortens the lock poll to 0.01 seconds so that the overlay follows a lock change quickly,
    // and gives the recogniser speaker vectors. A test that wants none sets the flag back before
    // it makes its engine.
    void SetUp() override {
        SpeakerTest::SetUp();
        speech::SpeakerIdentification::set_lock_poll_seconds(0.01);
        set("modules/speech/speaker/speaker_enabled", true);
        script->speaker_vectors = true;
        profiles(R"({"0": {"name": "Ada Lovelace", "username": "ada", "vector": [1, 0]}})");
    }
    template <class F>
    bool eventually(F f) {
        // Has to be qualified: the plain name would find this member and call itself without end.
        return test::eventually(f);
    }
    RecordingDisplay view;
};

// The introduction and the lock tracking run beside the test, so their effects are awaited with
// `eventually`, while the effects of start and stop on `is_running` are checked at once.
TEST_F(SpeakerHandlerTest, StartShowsTheIntroductionWithTheEnginePausedAndTracksTheLock) {
    auto engine = started_engine();
    ASSERT_TRUE(eventually([&] { return script->open; }));  // the loop is recording
    speech::SpeakerIdentification h(&view);
    desktop->push_message_box_result(1);
    h.start_speaker_identification();
    EXPECT_TRUE(h.is_running());
    EXPECT_TRUE(eventually([&] { return !desktop->calls_named("message_box").empty(); }));
    EXPECT_EQ(desktop->calls_named("message_box")[0].args["title"], "[SPKID] Speaker Identification Process");
    EXPECT_TRUE(eventually([&] {  // paused (stream closed) for the box, resumed after OK
        std::lock_guard l(script->m);
        // An open stream alone would prove nothing, since it was open before the start. A close
        // counted as well shows that the pause took place and has ended.
        return script->closes >= 1 && script->open;
    }));
    EXPECT_EQ(view.snapshot().front().second["speaker_identification"], true);
    // A known speaker takes the lock by voice: the overlay follows within a poll.
    desktop->push_dialog_answer("Yes");
    // Declines to save the lock, which therefore holds in memory only.
    desktop->push_dialog_answer("No");
    // The vector equals Ada's profile, distance 0, so she is recognised and the lock offer takes
    // the "Yes" queued above.
    hear(*engine, result("good morning to you all", {1, 0}));
    EXPECT_TRUE(eventually([&] {
        // One snapshot serves the three comparisons, so they judge the same update even if another
        // arrives meanwhile.
        auto u = view.snapshot();
        return u.back().second["speaker_locked"] == true && u.back().second["spk_lock_id"] == "0" &&
               u.back().second["spk_lock_name"] == "Ada Lovelace";
    }));
    h.stop_speaker_identification();
    EXPECT_FALSE(h.is_running());
    // Stopping has to clear the id and name as well as the two flags, or the overlay would go on
    // showing the former holder.
    EXPECT_EQ(
        view.snapshot().back().second,
        (Json{
            {"speaker_identification", false}, {"speaker_locked", false}, {"spk_lock_id", ""}, {"spk_lock_name", ""}}));
    EXPECT_FALSE(engine->spk().is_spk_on());
}

TEST_F(SpeakerHandlerTest, RefusalsAndSettingsCommands) {
    speech::SpeakerIdentification h(&view);
    // Engine not running: refused.
    h.start_speaker_identification();
    h.stop_speaker_identification();
    // Start and stop are both refused with a box of the same title; the timeouts below tell them
    // apart, 15000 ms for start and 7000 ms for stop.
    EXPECT_EQ(titles(), (std::vector<std::string>{"timed_alert:SPKID", "timed_alert:SPKID"}));
    EXPECT_EQ(desktop->calls_named("timed_alert")[0].args["timeout_ms"], 15000);
    EXPECT_EQ(desktop->calls_named("timed_alert")[1].args["timeout_ms"], 7000);
    desktop->clear_calls();
    h.enable_speaker_identify();  // already enabled: nothing
    EXPECT_TRUE(titles().empty());
    h.disable_speaker_identify();
    EXPECT_EQ(Config::get_data("modules/speech/speaker/speaker_enabled"), false);
    EXPECT_EQ(desktop->calls_named("timed_alert").back().args["text"], "SPKID has been DISABLED.");
    h.enable_speaker_identify();
    EXPECT_EQ(Config::get_data("modules/speech/speaker/speaker_enabled"), true);
    // Remove: nothing without a saved lock; with one, the empty record is saved.
    desktop->clear_calls();
    h.remove_locked_speaker();
    // No overlay update was sent, so the call ended before it changed anything.
    EXPECT_TRUE(view.snapshot().empty());
    set("modules/speech/speaker/speaker_locked", true);
    set("modules/speech/speaker/speaker_lock_saved/speaker_saved_id", "0");
    h.remove_locked_speaker();
    // Reads the file itself rather than Config, to show that the removal reached the disk and not
    // only the settings in memory.
    std::ifstream in(data / "config.json");
    const Json saved = Json::parse(in)["modules"]["speech"]["speaker"];
    EXPECT_EQ(saved["speaker_locked"], false);
    EXPECT_EQ(saved["speaker_lock_saved"]["speaker_saved_id"], "");
    EXPECT_EQ(saved["speaker_lock_saved"]["speaker_saved_vector"], Json::array());
}

TEST_F(SpeakerHandlerTest, WithoutSpeakerVectorsStartSaysWhyOnceAndSpeechGoesOn) {
    script->speaker_vectors = false;
    auto engine = started_engine();
    speech::SpeakerIdentification h(&view);
    h.start_speaker_identification();
    h.start_speaker_identification();
    EXPECT_FALSE(h.is_running());
    const auto alerts = desktop->calls_named("timed_alert");
    // The notice appears once per process, so an earlier test may already have used it up: zero
    // and one are both right, two would mean that the second start repeated it.
    ASSERT_LE(alerts.size(), 1u);  // once per process
    hear(*engine, Json{{"text", "scroll up"}});
    EXPECT_EQ(engine->current_phrase(), "scroll up");
}

TEST_F(SpeakerHandlerTest, StartWithASavedLockShowsItAtOnceWithoutTheIntroduction) {
    set("modules/speech/speaker/speaker_locked", true);
    set("modules/speech/speaker/speaker_lock_saved", Json{{"speaker_saved_id", "0"},
                                                          {"speaker_saved_name", "Ada Lovelace"},
                                                          {"speaker_saved_username", "ada"},
                                                          {"speaker_saved_vector", {1, 0}}});
    auto engine = started_engine();
    speech::SpeakerIdentification h(&view);
    h.start_speaker_identification();
    EXPECT_TRUE(h.is_running());
    // Read without waiting: the saved lock must be on the overlay by the time start returns, not
    // after a later poll.
    EXPECT_EQ(view.snapshot().back().second, (Json{{"speaker_identification", false},
                                                   {"speaker_locked", true},
                                                   {"spk_lock_id", "0"},
                                                   {"spk_lock_name", "Ada Lovelace"}}));
    // The absence of a box cannot be awaited, so the test allows 30 ms, three poll intervals, for
    // one to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(desktop->calls_named("message_box").empty());
    // The engine's own speaker process has taken over the saved lock; the overlay is not the only
    // place that shows it.
    EXPECT_TRUE(engine->spk().state().locked);
}

}  // namespace
}  // namespace gestrel::test
