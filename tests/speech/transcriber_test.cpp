// The transcription handler: start and stop with the engine and the two view elements, the language
// prompt with its answers, and the refusal of answers that would name a place outside the speech
// models folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/paths.hpp"
#include "gesture_event_handlers/transcription.hpp"
#include "speech_test_support.hpp"

namespace gestrel::test {
namespace {

namespace fs = std::filesystem;

// Adds a recording display and the list of typists asked for, so a test can check what was shown
// and typed, and how often a typist was made.
class TranscriberTest : public SpeechTest {
protected:
    void SetUp() override {
        SpeechTest::SetUp();
        set("modules/speech/lang_change_enabled", true);
        set("modules/speech/correction_enabled", false);
        // Puts the two switches into config.json, so that later comparisons of the file start from
        // them.
        Config::get_editor().save();
    }
    // The transcriber, its typists counted.
    std::unique_ptr<speech::Transcriber> transcriber() {
        // The transcriber gets a bare pointer to the display and a factory that captures the
        // fixture, so it must be gone before the fixture is; the tests hold theirs as locals.
        auto t = std::make_unique<speech::Transcriber>(&display);
        t->set_typist_factory([this] {
            typists.push_back(std::make_shared<FakeTypist>());
            return typists.back();
        });
        return t;
    }
    std::vector<std::pair<std::string, Json>> updates() { return display.snapshot(); }

    RecordingDisplay display;
    std::vector<std::shared_ptr<FakeTypist>> typists;
};

using Updates = std::vector<std::pair<std::string, Json>>;

// Goes through start, repeated start, stop, repeated stop and a new start. A call that changes the
// state sends two display updates, a repeated one sends none, so the running totals 2 and 4 show
// which calls had an effect.
TEST_F(TranscriberTest, StartAndStopSwitchTypingAndTheViewElementsOnceEach) {
    auto t = transcriber();
    ASSERT_NE(speech::Sevra::existing(), nullptr);
    EXPECT_FALSE(speech::Sevra::existing()->is_running()) << "making the handler does not start the engine";
    EXPECT_FALSE(t->is_running());

    t->start_transcribe();
    auto engine = speech::Sevra::existing();
    EXPECT_TRUE(engine->is_running()) << "the engine is started for it";
    EXPECT_TRUE(t->is_running());
    EXPECT_TRUE(CorrectionMode::is_transcription_running());
    // The comparison covers the order too: the transcribe element is updated before the correction
    // element.
    EXPECT_EQ(updates(),
              (Updates{{"transcribe_element", {{"transcribing", true}}},
                       {"correction_element", {{"correction_mode", false}, {"transcriber_required", false}}}}));
    ASSERT_EQ(typists.size(), 1u);
    // hear() returns when the engine is idle, so the typed line can be checked at once without a
    // sleep.
    hear(*engine, Json{{"text", "hello there"}});
    EXPECT_EQ(typists[0]->typed(), (std::vector<std::string>{"hello there"}));

    t->start_transcribe();  // already on: nothing
    EXPECT_EQ(typists.size(), 1u);
    EXPECT_EQ(updates().size(), 2u);

    t->stop_transcribe();
    EXPECT_FALSE(t->is_running());
    EXPECT_TRUE(engine->is_running()) << "the engine goes on serving the voice commands";
    const Updates after_stop = updates();
    // The first two updates belong to the start; skipping them leaves what the stop sent.
    EXPECT_EQ(Updates(after_stop.begin() + 2, after_stop.end()),
              (Updates{{"transcribe_element", {{"transcribing", false}}},
                       {"correction_element", {{"correction_mode", false}, {"transcriber_required", false}}}}));
    // The engine still runs and takes this block, so an unchanged list shows that the text no
    // longer reaches the typist.
    hear(*engine, Json{{"text", "not typed"}});
    EXPECT_EQ(typists[0]->typed(), (std::vector<std::string>{"hello there"}));

    t->stop_transcribe();  // already off: nothing
    EXPECT_EQ(updates().size(), 4u);
    // The fake microphone counts its opens, so an equal count after the next start shows that the
    // running engine was used as it was.
    const int opens = script->opens;
    t->start_transcribe();  // the engine runs already: not started again
    EXPECT_EQ(script->opens, opens);
    EXPECT_EQ(typists.size(), 2u) << "a fresh typist at each start";
}

// The correction flag is separate from transcription: a stop shows correction as off but keeps the
// flag, and the next start shows the kept value again.
TEST_F(TranscriberTest, CorrectionShownAgainWhenTranscriptionRestarts) {
    auto t = transcriber();
    t->start_transcribe();
    CorrectionMode::set_correction(true);
    t->stop_transcribe();
    EXPECT_EQ(updates().back(),
              (std::pair<std::string, Json>{"correction_element",
                                            {{"correction_mode", false}, {"transcriber_required", false}}}));
    EXPECT_TRUE(CorrectionMode::is_running()) << "stopping leaves the correction flag";
    t->start_transcribe();
    EXPECT_EQ(updates().back(),
              (std::pair<std::string, Json>{"correction_element",
                                            {{"correction_mode", true}, {"transcriber_required", false}}}));
}

TEST_F(TranscriberTest, DisabledTranscriptionDoesNothing) {
    set("modules/speech/transcription_enabled", false);
    auto t = transcriber();
    t->start_transcribe();
    EXPECT_FALSE(t->is_running());
    EXPECT_FALSE(CorrectionMode::is_transcription_running());
    // Passes both when there is no engine and when there is one that was not started; the test
    // leaves open which it is.
    EXPECT_FALSE(speech::Sevra::existing() && speech::Sevra::existing()->is_running());
    t->stop_transcribe();
    EXPECT_TRUE(updates().empty());
    EXPECT_TRUE(typists.empty());
}

class LanguageChangeTest : public TranscriberTest {
protected:
    void SetUp() override {
        TranscriberTest::SetUp();
        // A models folder of the test's own (the shipped one is only linked) with one language.
        fs::remove(data / "ml_models");
        // Comes after the link is removed: folders made through the link would land in the shipped
        // models.
        fs::create_directories(data / "ml_models" / "speech" / "english");
        // A real folder beside the speech one, so that "../other" names something that exists and
        // cannot be refused merely as missing.
        fs::create_directories(data / "ml_models" / "other");
    }
    // Reads the file itself and not Config, so a change made only in memory does not count as
    // saved.
    std::string settings_text() {
        std::ifstream in(data / "config.json");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<std::string> alert_titles() {
        std::vector<std::string> titles;
        for (const auto& call : desktop->calls_named("timed_alert"))
            titles.push_back(call.args["title"].get<std::string>());
        return titles;
    }
};

// The three queued answers are used up in order by one call: two lead to a new prompt and the
// third is accepted, which makes three prompts and a single alert.
TEST_F(LanguageChangeTest, AOneWordAnswerNamingAModelFolderIsStoredLowerCased) {
    // Kept for the last check: the stored "english" proves a change only if the language was
    // something else before.
    const std::string before = Config::get_data("modules/speech/language").get<std::string>();
    auto t = transcriber();
    desktop->push_dialog_answer("");                // empty: asked again
    desktop->push_dialog_answer("Indian English");  // two words: asked again
    desktop->push_dialog_answer("ENGLISH\t");       // lower-cased, the tab trimmed
    t->change_speech_language();
    const auto prompts = desktop->calls_named("prompt");
    ASSERT_EQ(prompts.size(), 3u);
    const std::string text = prompts[0].args["text"].get<std::string>();
    // A search from the back limited to position 0 can match only at the start, so this tests for
    // a prefix.
    EXPECT_EQ(text.rfind("\nPlease provide in a single word the language you wish to change transcription to.\n\n", 0),
              0u);
    EXPECT_NE(text.find("Note4: This feature is experimental and still in its early stages.\n"), std::string::npos);
    EXPECT_EQ(prompts[0].args["title"], "");
    EXPECT_EQ(prompts[0].args["default_text"], "");
    EXPECT_EQ(Json::parse(settings_text())["modules"]["speech"]["language"], "english") << "saved to the file";
    ASSERT_EQ(alert_titles(), (std::vector<std::string>{"Language Change Success"}));
    const auto alert = desktop->calls_named("timed_alert")[0].args;
    EXPECT_EQ(alert["text"],
              "Your selected language has now been set up.\n Please restart Gestrel for the change to take place.");
    EXPECT_EQ(alert["button"], "auto closes in 7 seconds");
    EXPECT_EQ(alert["timeout_ms"], 5000);
    EXPECT_NE(before, "english");
}

// Answers that name no language folder, or a place outside the speech models folder (which exists),
// are refused with the error alert and leave the settings file untouched.
TEST_F(LanguageChangeTest, AnswersNamingNoLanguageFolderAreRefused) {
    // "english/.." leads back to the speech folder itself, and "..\\other" tries the other
    // separator. The lone tab is not treated like the empty answer, which is asked again: it gets
    // one prompt and then the error alert.
    for (const std::string answer : {"Klingon", "..", ".", "../other", "..\\other", "english/..", "/tmp", "\t"}) {
        SCOPED_TRACE(answer);
        // The desktop is shared by the rounds of the loop; without this the second answer would
        // already see two prompts.
        desktop->clear_calls();
        const std::string before = settings_text();
        auto t = transcriber();
        desktop->push_dialog_answer(answer);
        t->change_speech_language();
        EXPECT_EQ(desktop->calls_named("prompt").size(), 1u);
        EXPECT_EQ(alert_titles(), (std::vector<std::string>{"Language Change Error"}));
        EXPECT_EQ(desktop->calls_named("timed_alert")[0].args["text"],
                  "Unfortunately, the name provided was now a valid language.\nPlease try again later.");
        EXPECT_EQ(settings_text(), before);
    }
}

// Three parts: a cancelled prompt, a disabled language change, and a change with only
// transcription disabled. The first two must leave the file as it was, the third must write to it.
TEST_F(LanguageChangeTest, CancelOrADisabledChangeLeavesEverything) {
    const std::string before = settings_text();
    {
        auto t = transcriber();
        t->change_speech_language();  // unanswered: cancelled
        EXPECT_EQ(desktop->calls_named("prompt").size(), 1u);
        EXPECT_TRUE(alert_titles().empty());
    }
    set("modules/speech/lang_change_enabled", false);
    // Drops the prompt recorded in the first part, so the check for no prompts covers this part
    // alone.
    desktop->clear_calls();
    {
        // Made after the setting was changed, so the outcome does not depend on when a transcriber
        // reads it.
        auto t = transcriber();
        // Nothing asks for this answer. Should it still be queued in the last part, it is the same
        // word as the one pushed there, so the result is the same.
        desktop->push_dialog_answer("english");
        t->change_speech_language();
        EXPECT_TRUE(desktop->calls_named("prompt").empty()) << "disabled: nothing is asked";
    }
    // Also shows that set() alone does not write the file, or the switch turned off above would
    // appear in it.
    EXPECT_EQ(settings_text(), before);
    // With transcription disabled the language still changes.
    set("modules/speech/lang_change_enabled", true);
    set("modules/speech/transcription_enabled", false);
    auto t = transcriber();
    desktop->push_dialog_answer("english");
    t->change_speech_language();
    EXPECT_EQ(Json::parse(settings_text())["modules"]["speech"]["language"], "english");
}

}  // namespace
}  // namespace gestrel::test
