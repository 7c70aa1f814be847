/*
 * Lets the speech tests drive the engine with no microphone, model or keyboard. A test puts
 * results into a shared SpeechScript, the fake recogniser hands out the oldest one for a block of
 * audio, and what the engine asks of the fakes is recorded there for later checks. The script's
 * mutex and condition variable let the test meet an accept that runs on another thread. The
 * fixture installs the factories for the fakes before an engine is requested, and undoes its
 * global changes afterwards.
 */
#pragma once
// Shared set-up of the speech tests: a temporary data folder with speech switched on, a recording
// desktop (dialog answers scripted), and fakes for the microphone, the recogniser and the typist.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "gesture_event_handlers/correction_mode.hpp"
#include "platform/recording_desktop.hpp"
#include "speech_module/sevra.hpp"
#include "speech_module/speech_module.hpp"
#include "support/temp_data_dir.hpp"
#include "view/display.hpp"

namespace gestrel::test {

// What the fakes were asked and what they answer; shared with the test.
struct SpeechScript {
    std::mutex m;
    std::deque<Json> results;  // one per block; {"partial": ""} when none is left
    std::vector<std::vector<std::string>> phrase_lists;
    std::vector<std::vector<std::string>> guarded_lists;
    std::vector<speech::PhraseKinds> kinds;
    std::vector<bool> dictation;
    bool speaker_vectors = false;
    // Fails the question for the sample rate, before any open; open_failures instead lets the
    // device be found and then fails to open it.
    bool no_device = false;
    int open_failures = 0;  // the next opens that fail
    // Failed attempts count as opens, while closes counts only the end of a stream that was open.
    int opens = 0, closes = 0;
    bool open = false;

    void push(Json result) {
        std::lock_guard l(m);
        results.push_back(std::move(result));
    }

    // The next accept waits, as a step with a dialog open does, until release().
    void hold_next_accept() {
        std::lock_guard l(m);
        hold = true;
    }
    // Returns once an accept is really parked, so the test can act in the middle of a step. False
    // means that none got there within the limit.
    bool wait_until_held(std::chrono::seconds limit) {
        std::unique_lock l(m);
        return cv.wait_for(l, limit, [&] { return holding; });
    }
    void release() {
        {
            std::lock_guard l(m);
            hold = false;
        }
        cv.notify_all();
    }
    // Called by the fake recogniser with `m` held.
    void wait_while_held(std::unique_lock<std::mutex>& l) {
        if (!hold) return;
        holding = true;
        // Wakes wait_until_held. Both sides wait on the same condition variable, so each wait has
        // its own predicate.
        cv.notify_all();
        // Waiting gives up the mutex, so push() and release() can get in; it is held again on
        // return, as accept needs for the queue.
        cv.wait(l, [&] { return !hold; });
        holding = false;
    }
    std::condition_variable cv;
    // hold is the test's wish, holding the recogniser's reply that it is parked; both are guarded
    // by m.
    bool hold = false, holding = false;
};

class FakeRecogniser : public speech::Recogniser {
public:
    explicit FakeRecogniser(std::shared_ptr<SpeechScript> s) : _s(std::move(s)) {}
    Json accept(std::span<const std::int16_t>) override {
        std::unique_lock l(_s->m);
        _s->wait_while_held(l);
        // Looked at after the hold, so a result pushed while this accept was parked can still be
        // the one it returns.
        if (_s->results.empty()) return Json{{"partial", ""}};
        Json r = std::move(_s->results.front());
        _s->results.pop_front();
        return r;
    }
    std::vector<std::string> set_phrases(const std::vector<std::string>& phrases) override {
        std::lock_guard l(_s->m);
        _s->phrase_lists.push_back(phrases);
        return {};
    }
    void set_kinds(const speech::PhraseKinds& kinds) override {
        std::lock_guard l(_s->m);
        _s->guarded_lists.push_back(kinds.guarded);
        _s->kinds.push_back(kinds);
    }
    void set_dictation(bool on) override {
        std::lock_guard l(_s->m);
        _s->dictation.push_back(on);
    }
    bool speaker_vectors() const override { return _s->speaker_vectors; }
    std::string speaker_unavailable_reason() const override {
        return _s->speaker_vectors ? "" : "the fake has no speaker model";
    }
    std::string name() const override { return "fake"; }

private:
    std::shared_ptr<SpeechScript> _s;
};

// Ignores the callback given to open(), so no sound comes from here: blocks reach the engine
// through feed().
class FakeAudio : public speech::AudioSource {
public:
    explicit FakeAudio(std::shared_ptr<SpeechScript> s) : _s(std::move(s)) {}
    int default_sample_rate() override {
        if (_s->no_device) throw RuntimeError("no audio input device");
        return 16000;
    }
    void open(int, int, Callback) override {
        std::lock_guard l(_s->m);
        ++_s->opens;
        // With open_failures at 2, the first two opens throw and the third succeeds.
        if (_s->open_failures > 0) {
            --_s->open_failures;
            throw RuntimeError("device busy");
        }
        _s->open = true;
    }
    void close() override {
        std::lock_guard l(_s->m);
        // A close with nothing open is not counted, so closing twice adds one.
        if (!_s->open) return;
        _s->open = false;
        ++_s->closes;
    }
    bool is_open() const override {
        std::lock_guard l(_s->m);
        return _s->open;
    }

private:
    std::shared_ptr<SpeechScript> _s;
};

class FakeTypist : public speech::Typist {
public:
    void type_write(const std::string& phrase) override {
        std::lock_guard l(m);
        lines.push_back(phrase);
    }
    void spk_type_write(const std::string& phrase, const std::string& id, const std::string& name) override {
        std::lock_guard l(m);
        // Id 2, name guest and phrase hello give the line "[2]guest: hello".
        lines.push_back("[" + id + "]" + name + ": " + phrase);
    }
    std::vector<std::string> typed() {
        std::lock_guard l(m);
        return lines;
    }
    std::mutex m;
    std::vector<std::string> lines;
};

class RecordingDisplay : public Display {
public:
    void update_display_element(const std::string& element_name, const Json& properties) override {
        std::lock_guard l(m);
        updates.emplace_back(element_name, properties);
    }
    std::vector<std::pair<std::string, Json>> snapshot() {
        std::lock_guard l(m);
        return updates;
    }
    std::mutex m;
    std::vector<std::pair<std::string, Json>> updates;
};

class SpeechTest : public testing::Test {
protected:
    void SetUp() override {
        // These singletons and flags outlive a test, so what an earlier one left is cleared before
        // anything is set.
        Config::reset_for_tests();
        speech::Sevra::reset_for_tests();
        speech::SpeechLandmarkDetector::reset_for_tests();
        CorrectionMode::set_correction(false);
        CorrectionMode::set_transcription(false);
        desktop = std::make_shared<platform::RecordingDesktop>();
        _previous = platform::set_desktop(desktop);
        script = std::make_shared<SpeechScript>();
        // The factories capture this copy and so share ownership of the script, whatever becomes
        // of the fixture's own pointer.
        auto s = script;
        speech::Sevra::set_backends(speech::SpeechBackends{
            [s] { return std::make_unique<FakeAudio>(s); },
            [s](int, bool) { return std::make_unique<FakeRecogniser>(s); },
        });
        set("modules/speech/enabled", true);
        set("modules/speech/transcription_enabled", true);
    }
    void TearDown() override {
        // The engine goes first, while the back ends, desktop and settings it was made with are
        // still in place.
        speech::Sevra::reset_for_tests();
        speech::SpeechLandmarkDetector::reset_for_tests();
        speech::Sevra::set_backends({});
        platform::set_desktop(_previous);
        Config::reset_for_tests();
        CorrectionMode::set_correction(false);
        CorrectionMode::set_transcription(false);
    }
    static void set(const std::string& path, const Json& value) { Config::get_editor().update(path, value); }

    // A started engine over the fakes.
    std::shared_ptr<speech::Sevra> started_engine() {
        auto engine = speech::Sevra::request();
        engine->start();
        return engine;
    }
    // Queues one result and one block, and waits until the engine handled it.
    void hear(speech::Sevra& engine, Json result) {
        // Queued before the block is fed; the other way round, accept could find the queue empty
        // and answer with an empty partial. The samples themselves do not matter.
        script->push(std::move(result));
        const std::int16_t block[4] = {};
        engine.feed(block);
        engine.wait_idle();
    }

    TempDataDir data;
    std::shared_ptr<platform::RecordingDesktop> desktop;
    std::shared_ptr<SpeechScript> script;

private:
    std::shared_ptr<platform::Desktop> _previous;
};

}  // namespace gestrel::test
