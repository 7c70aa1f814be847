/*
 * Drives the static GestrelAPI facade through start, run and stop with a recording desktop, fake
 * cameras and a scripted window, and checks what reaches each of them. The fixture puts these
 * parts in place through Camera's instance factory and GestrelAPI::define; a test then calls run
 * once per frame and reads the shared script, the desktop's calls and the control log. Facade,
 * camera, settings and desktop are process-wide, so SetUp and TearDown reset them, and a test that
 * wants other parts calls define again before start. Where a request has to be served by the loop,
 * a second thread plays the host or the loop.
 */
#include "gestrel_api.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>
#include <type_traits>

#include "body_module/body_module.hpp"
#include "camera/camera.hpp"
#include "camera/fake_capture.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/event_editor.hpp"
#include "config/json_editors/gesture_editor.hpp"
#include "config/json_editors/json_editor.hpp"
#include "config/json_editors/mode_editor.hpp"
#include "core/model.hpp"
#include "core/module.hpp"
#include "eye_module/eye_module.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_event_handlers/keyboard.hpp"
#include "hand_module/hand_module.hpp"
#include "head_module/head_module.hpp"
#include "platform/recording_desktop.hpp"
#include "speech_module/audio_source.hpp"
#include "speech_module/recogniser.hpp"
#include "speech_module/sevra.hpp"
#include "speech_module/speech_module.hpp"
#include "stop_signals.hpp"
#include "support/eventually.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_data_dir.hpp"
#include "view/active_mode_name_element.hpp"
#include "view/change_camera_element.hpp"
#include "view/headless_window.hpp"
#include "view/view.hpp"
#include "view/welcome_box.hpp"

namespace gestrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the mode controllers of a test received; outlives each controller.
struct ControlLog {
    std::atomic<int> changes{0};
    std::atomic<int> closes{0};
    // Guards requests, which set_next_mode may append to from a host thread. The one test that
    // reads the list does so before its host thread starts, so it reads without the lock.
    std::mutex mutex;
    std::vector<std::optional<std::string>> requests;
    // Has no lock: a test sets it before start, and the controller hands it out as it is. Left
    // empty, the controller reports no active mode.
    std::optional<std::string> active;  // what the controller reports as the active mode
    std::atomic<int> reloads{0};
};

// Switches no mode; it counts or records the calls it gets. It writes into a log owned by the
// fixture because the controller itself is gone after a stop, while the tests still have to read
// the counts then.
struct FakeModeControl : ModeControl {
    explicit FakeModeControl(ControlLog& log) : log(log) {}
    ControlLog& log;
    void change_mode_if_needed() override { ++log.changes; }
    void set_next_mode(const std::optional<std::string>& mode) override {
        std::lock_guard lock(log.mutex);
        log.requests.push_back(mode);
    }
    void close() override { ++log.closes; }
    std::optional<std::string> active_mode() const override { return log.active; }
    void reload() override { ++log.reloads; }
};

// A window whose key poll can be held until the test lets it go.
class GateWindow final : public ViewWindow {
public:
    // Holds the answer to a single poll. A promise hands out its future once, so a second wait_key
    // on the same window would throw; a test using this window has to end the run with the key it
    // sets. The delay passed to wait_key is ignored, so the poll blocks until set_value.
    std::promise<int> key;
    void show(const std::string&, const cv::Mat&) override {}
    int wait_key(int) override { return key.get_future().get(); }
    // Reports the window as open, so that the key alone decides whether the iteration stops the
    // system.
    double visible(const std::string&) override { return 1.0; }
    void set_topmost(const std::string&) override {}
    void destroy(const std::string&) override {}
};

// A missing or empty file makes parse throw, so a test fails there instead of comparing against an
// empty document.
Json read_json(const fs::path& file) {
    std::ifstream in(file);
    return Json::parse(in);
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the function returns and another reader opens it.
void write_json(const fs::path& file, const Json& doc) { std::ofstream(file) << doc.dump(4); }

// Returns the bytes as they stand, so that two readings show any rewrite, a mere change of layout
// included. A file that cannot be opened gives an empty text, not an error.
std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Owns everything the facade is given for a test and keeps it beyond each stop, so that calls,
// frames and closes can still be counted after the view and the controller are gone.
class FacadeTest : public ::testing::Test {
protected:
    // The order matters. The settings start afresh first; the welcome box is switched off before
    // define, because define shows the box when the setting asks for it; and desktop and camera
    // factory are in place before the facade can use them.
    void SetUp() override {
        Config::reset_for_tests();
        // These updates change the settings in memory without saving them. The file in the data
        // folder keeps its own values until something saves, which is why the test of an unchanged
        // run writes both values into the file itself.
        Config::get_editor().update("general/show_welcome_msg", Json(false));
        Config::get_editor().update("general/camera/camera_nr", Json(0));
        previous_desktop = platform::set_desktop(desktop);
        // Devices 0 and 3 exist for every test that brings no bank of its own. The welcome note
        // that lists "0, 3" as usable numbers depends on this pair.
        bank.set_device(0, {});
        bank.set_device(3, {});
        Camera::reset_instance();
        // The factory refers to this fixture's bank, so TearDown has to remove it before the
        // fixture is destroyed.
        Camera::set_instance_factory([this] { return std::make_unique<Camera>(bank.factory(), Config::get_editor()); });
        GestrelAPI::reset_for_tests();
        define();
    }
    // A test may leave the system running, so it is stopped first, while its camera, desktop and
    // settings are still in place: the stop closes the camera and may save settings. After that
    // the process-wide objects are put back for the next test.
    void TearDown() override {
        if (GestrelAPI::is_active()) GestrelAPI::_stop();
        Camera::reset_instance();
        Camera::set_instance_factory(nullptr);
        platform::set_desktop(previous_desktop);
        Config::reset_for_tests();
    }

    // Called by SetUp and again by tests that changed the modules, the window, the camera or a
    // file the facade reads when it is defined. With an empty window factory each view gets a
    // HeadlessWindow on the shared script, so keys, visibility and recorded calls carry over from
    // one start to the next.
    void define(std::function<std::unique_ptr<ViewWindow>()> window = {}) {
        GestrelAPI::Parts parts;
        // The view is built from a factory so that each start can have a new one. The factory
        // receives the hidden flag from the facade, and that is how a hidden view stays hidden
        // after a stop and a new start.
        parts.view = [this, window](bool hidden) {
            View::Services services;
            if (window) {
                services.window = window();
            } else {
                services.window = std::make_unique<HeadlessWindow>(script);
            }
            return std::make_unique<View>(true, hidden, std::move(services));
        };
        parts.mode_controller = [this](Model&, View&) { return std::make_unique<FakeModeControl>(control_log); };
        parts.modules = modules;
        parts.program_dir = data / "programs";
        GestrelAPI::define(std::move(parts));
    }

    // Counts the recorded window calls that begin with "show "; rfind with position 0 is a prefix
    // test. The count covers the whole test, across stops and starts, so a test that wants the
    // frames of one phase takes the difference of two readings.
    int shows() const {
        return static_cast<int>(std::count_if(script->calls.begin(), script->calls.end(),
                                              [](const std::string& c) { return c.rfind("show ", 0) == 0; }));
    }

    // Declared first, so the folder is there before the other members are made and is removed
    // after they are destroyed.
    TempDataDir data;
    FakeCameraBank bank;
    std::shared_ptr<platform::RecordingDesktop> desktop = std::make_shared<platform::RecordingDesktop>();
    std::shared_ptr<platform::Desktop> previous_desktop;
    std::shared_ptr<HeadlessWindow::Script> script = std::make_shared<HeadlessWindow::Script>();
    ControlLog control_log;
    // Points at the log and not at a controller, so it stays valid after a stop.
    ControlLog* controller = &control_log;
    // The order is hand, speech, body, head, eye, and tests replace or reuse entries by index. A
    // changed table reaches the facade at the next define.
    std::vector<std::pair<std::string, ModuleClass*>> modules = default_module_classes();
};

TEST_F(FacadeTest, StartRunStopLifecycle) {
    // The inner catch checks the message and throws on, so that EXPECT_THROW can check the type as
    // well. An exception of another type passes the inner catch and fails outside.
    EXPECT_THROW(
        {
            try {
                GestrelAPI::stop();
            } catch (const RuntimeError& e) {
                EXPECT_STREQ(e.what(), "GX is not running");
                throw;
            }
        },
        RuntimeError);
    GestrelAPI::start();
    EXPECT_TRUE(GestrelAPI::is_active());
    // Kept to show that the refused second start builds no new view.
    View* view = GestrelAPI::view();
    try {
        GestrelAPI::start();
        ADD_FAILURE() << "second start accepted";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "GX is already running");
    }
    EXPECT_EQ(GestrelAPI::view(), view);  // the running system is untouched

    for (int i = 0; i < 3; ++i) GestrelAPI::run();
    EXPECT_EQ(controller->changes, 3);
    EXPECT_EQ(shows(), 3);

    // An unsaved setting reaches the file through the camera's close at stop.
    Config::get_editor().update("general/camera/camera_w", Json(320));
    // stop returns once the loop has served the request, so it is called from a second thread
    // while this one goes on running iterations. Called from this thread it would wait for an
    // iteration that nobody runs.
    std::atomic<bool> stopped{false};
    std::thread host([&] {
        GestrelAPI::stop();
        stopped = true;
    });
    while (GestrelAPI::is_active()) GestrelAPI::run();
    host.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(GestrelAPI::view(), nullptr);
    EXPECT_EQ(GestrelAPI::model(), nullptr);
    EXPECT_EQ(controller->closes, 1);
    EXPECT_EQ(read_json(data / "config.json")["general"]["camera"]["camera_w"], 320);
    EXPECT_NE(std::find(script->calls.begin(), script->calls.end(),
                        "destroy " + Config::get_data("general/view/window_name").get<std::string>()),
              script->calls.end());

    // A new start after a stop reads frames again from the reopened camera.
    const int shown = shows();
    // There is no new define here: the parts given once serve repeated starts, each of which
    // builds its view and controller again.
    GestrelAPI::start();
    GestrelAPI::run();
    EXPECT_EQ(shows(), shown + 1);
    GestrelAPI::_stop();
    GestrelAPI::_stop();  // harmless when nothing runs
    EXPECT_FALSE(GestrelAPI::is_active());
}

// A mode whose event holds a key with the real keyboard handler, as a hold action does; switching the
// events out (close) lets the handler go. The key is down once the handler's worker has sent it (a
// keyboard that goes away drops what it has not sent yet).
struct KeyHoldingModeControl : ModeControl {
    // Held by pointer so that close can destroy the keyboard, and with it release the key, while
    // the controller itself still exists.
    std::unique_ptr<Keyboard> keyboard = std::make_unique<Keyboard>();
    KeyHoldingModeControl() {
        keyboard->key_down("shift");
        keyboard->wait_for_worker();
    }
    void change_mode_if_needed() override {}
    void set_next_mode(const std::optional<std::string>&) override {}
    void close() override { keyboard.reset(); }
};

// SIGTERM while a key is held: the loop runs the normal stop, so the recorded calls end with the key's
// release and the settings changed in this run are saved. A second signal ends the process at once.
TEST_F(FacadeTest, StopSignalRunsTheNormalStop) {
    // The fixture's define installs the recording controller, so the parts are put together here
    // with the one that holds a key. Window script and modules remain the fixture's, which keeps
    // the other checks usable.
    GestrelAPI::Parts parts;
    parts.view = [this](bool hidden) {
        View::Services services;
        services.window = std::make_unique<HeadlessWindow>(script);
        return std::make_unique<View>(true, hidden, std::move(services));
    };
    parts.mode_controller = [](Model&, View&) { return std::make_unique<KeyHoldingModeControl>(); };
    parts.modules = modules;
    GestrelAPI::define(std::move(parts));
    install_stop_signal_handlers();
    GestrelAPI::start();
    GestrelAPI::run();
    Config::get_editor().update("general/camera/camera_w", Json(320));
    std::thread([] { ::kill(::getpid(), SIGTERM); }).join();
    // The kernel may hand the signal to another of the process's threads, which runs the handler when
    // it is next scheduled.
    EXPECT_TRUE(eventually([] { return stop_signal_received() != 0; }));
    EXPECT_EQ(stop_signal_received(), SIGTERM);
    GestrelAPI::run_until_stopped();  // returns: the signal stopped the loop
    // The received signal is kept for the whole process. Left in place, it would still be reported
    // to later tests.
    reset_stop_signals_for_tests();
    EXPECT_FALSE(GestrelAPI::is_active());
    // Other desktop calls are left out, and of each send_input its first input is looked at. The
    // sequence must be exactly two entries: the same scan code with the KEYEVENTF_KEYUP bit clear
    // for the press, then with the bit set for the release.
    std::vector<Json> keys;  // the key inputs sent, in order
    for (const auto& call : desktop->calls()) {
        if (call.name == "send_input" && call.args["inputs"][0]["type"] == "keyboard")
            keys.push_back(call.args["inputs"][0]);
    }
    ASSERT_EQ(keys.size(), 2u) << "the key went down and came up";
    EXPECT_EQ(keys.front()["wScan"], 0x2A);  // shift
    EXPECT_EQ(keys.front()["dwFlags"].get<int>() & platform::KEYEVENTF_KEYUP, 0);
    EXPECT_EQ(keys.back()["wScan"], 0x2A);
    EXPECT_NE(keys.back()["dwFlags"].get<int>() & platform::KEYEVENTF_KEYUP, 0);
    EXPECT_EQ(read_json(data / "config.json")["general"]["camera"]["camera_w"], 320);

    // The second signal ends its process, so this part runs in a child and the parent judges the
    // exit status. SIGTERM is 15, so the expected status is 128 + 15 = 143.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        install_stop_signal_handlers();
        ::raise(SIGINT);
        ::raise(SIGTERM);  // ends the process here
        // Reached if the second signal failed to end the child; status 0 then fails the check in
        // the parent. _exit leaves without running the exit handlers and flushing the output
        // buffers that the child inherited from the test program.
        _exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}

TEST_F(FacadeTest, PendingStopIsServedBeforeAFrameIsRead) {
    GestrelAPI::start();
    GestrelAPI::run();
    const int frames = shows();
    // The request comes from a second thread because stop waits until an iteration has served it;
    // the loop below runs those iterations.
    std::thread host([] { GestrelAPI::stop(); });
    // Let the request land before the next iteration.
    while (true) {
        // Gives the host thread time to place its request. If an iteration comes too early, it
        // shows one more frame and the loop tries again, so the test does not depend on the exact
        // timing.
        std::this_thread::sleep_for(20ms);
        GestrelAPI::run();
        if (!GestrelAPI::is_active()) break;
    }
    host.join();
    // Either iteration before the request showed a frame, the serving one did not.
    EXPECT_GE(shows(), frames);
    // The timing belongs to the iteration that served the stop. It must report no frame, which
    // shows that the request was looked at before the camera was read.
    EXPECT_EQ(GestrelAPI::last_iteration_timing().frame, false);
}

TEST_F(FacadeTest, StopIsReleasedWhenTheLoopEndsByClosingTheWindow) {
    // Does not own the window: the view does, and the pointer is filled in by the factory below.
    // It may be used until the key has been set, because that key makes the iteration stop the
    // system and destroy the view.
    GateWindow* gate = nullptr;
    define([&gate] {
        auto window = std::make_unique<GateWindow>();
        gate = window.get();
        return window;
    });
    GestrelAPI::start();
    ::testing::internal::CaptureStdout();
    // The iteration is under way (waiting in the key poll) when the stop request comes.
    std::thread loop([] { GestrelAPI::run(); });
    // Long enough in practice for the loop to reach the key poll. The second pause further down
    // likewise gives the stop call time to register its request while the iteration is still held.
    std::this_thread::sleep_for(50ms);
    std::promise<void> about_to_stop;
    // Returns the outcome as text, so that a normal return and a refusal can be told apart after
    // the threads have ended. Other exceptions travel through the future to the get call.
    auto host = std::async(std::launch::async, [&] {
        about_to_stop.set_value();
        try {
            GestrelAPI::stop();
            return std::string("returned");
        } catch (const RuntimeError& e) {
            return std::string(e.what());
        }
    });
    about_to_stop.get_future().wait();
    std::this_thread::sleep_for(50ms);
    gate->key.set_value(27);  // Esc: this iteration stops the system
    loop.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(GestrelAPI::is_active());
    // Waits with a limit, so that a stop which is not released is reported as such instead of
    // passing unnoticed into get.
    ASSERT_EQ(host.wait_for(kHangLimit), std::future_status::ready) << "stop kept waiting after the loop ended";
    const std::string outcome = host.get();
    // Both outcomes are right, because the pauses do not fix the order. A request placed before
    // Esc was handled returns normally; one that came after the system had stopped is refused.
    EXPECT_TRUE(outcome == "returned" || outcome == "GX is not running") << outcome;
    // Whatever the stop request met, the next run is not stopped by a stale request.
    define();
    // The define above brought back the scripted window, since a GateWindow can answer no second
    // poll. The iteration must leave the system active; a request left over from the previous run
    // would stop it.
    GestrelAPI::start();
    GestrelAPI::run();
    EXPECT_TRUE(GestrelAPI::is_active());
    EXPECT_NE(out.find("closing"), std::string::npos);
}

TEST_F(FacadeTest, EscOrClosedWindowStopsInTheSameIteration) {
    for (bool esc : {true, false}) {
        SCOPED_TRACE(esc ? "Esc" : "window closed");
        // The two ways to close are kept apart: either key 27 with a visible window, or no key
        // (-1) with a visibility of 0, which is below the 1 of an open window.
        script->keys = {esc ? 27 : -1};
        script->visible = esc ? 1.0 : 0.0;
        GestrelAPI::start();
        ::testing::internal::CaptureStdout();
        GestrelAPI::run();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("closing\n", 0), 0u);
        EXPECT_FALSE(GestrelAPI::is_active());
        // The control log is shared by both passes, so the count adds up: 1 after Esc, 2 after the
        // closed window.
        EXPECT_EQ(controller->closes, esc ? 1 : 2);
        script->visible = 1.0;
    }
}

// Key sequences, one key per iteration, and where the camera ends up.
TEST_F(FacadeTest, CameraChoiceKeys) {
    // The devices exist at start-up and the keys are taken one per frame; camera_nr is the number
    // the camera must hold at the end, even where no device answers to it.
    struct Case {
        const char* name;
        int configured;
        std::vector<int> devices;
        std::vector<int> keys;
        int camera_nr;
        std::vector<int> plugged_later = {};  // devices that appear after start-up
        int said_missing = -1;                // the number the screen says has no camera
    };
    // With devices 0 and 3 and the keys '.' and '3', frame one opens the choice, frame two
    // switches to 3 and frame three shows the result. With 1 configured but not present, the
    // choice is open from the start, so a digit needs no full stop before it. An unlisted 5 then
    // leaves the number at 1, while '.' and '7' move it to 7; both put the missing number on the
    // screen.
    const std::vector<Case> cases = {
        {"full stop then digit switches", 0, {0, 3}, {'.', '3'}, 3},
        {"the starting full stop is not passed on", 0, {0, 3}, {'.'}, 0},
        {"digit without a choice does nothing", 0, {0, 3}, {'3'}, 0},
        {"second full stop ends the choice", 0, {0, 3}, {'.', '.', '3'}, 0},
        {"current device keeps the choice open", 0, {0, 3}, {'.', '0', '3'}, 3},
        {"other keys keep the choice open", 0, {0, 3}, {'.', 'a', -1, '3'}, 3},
        {"unusable device: a listed digit switches at once", 1, {0, 2}, {'2'}, 2},
        {"unusable device: an unlisted digit is ignored", 1, {0, 2}, {'5'}, 1, {}, 5},
        {"a switch to nowhere is said, and the next digit is free", 0, {0}, {'.', '7'}, 7, {}, 7},
        {"a working switch takes the text away", 0, {0}, {'.', '7', '0'}, 0},
        {"a camera plugged in later is found when the choice opens", 1, {}, {'.', '4'}, 4, {4}},
        {"unusable device: a digit plugged in later switches at once", 1, {}, {'4'}, 4, {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GestrelAPI::reset_for_tests();
        Camera::reset_instance();
        // Each case has its own set of devices. The factory refers to this local bank, so the
        // system is stopped and the camera dropped at the end of the pass, while the bank still
        // exists.
        FakeCameraBank local(640, 480);
        for (int d : c.devices) local.set_device(d, {});
        Camera::set_instance_factory(
            [&local] { return std::make_unique<Camera>(local.factory(), Config::get_editor()); });
        Config::get_editor().update("general/camera/camera_nr", Json(c.configured));
        script->keys.assign(c.keys.begin(), c.keys.end());
        ::testing::internal::CaptureStdout();
        GestrelAPI::start();
        // Added after start, so the devices are missing from what start-up found. The cases that
        // use them pass when the cameras are looked for again later.
        for (int d : c.plugged_later) local.set_device(d, {});
        for (size_t i = 0; i <= c.keys.size(); ++i) GestrelAPI::run();  // one more frame shows the outcome
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(Camera::instance().status().camera_nr, c.camera_nr);
        // The note sits below the choice's own lines; nothing else is drawn there on these frames.
        const cv::Mat& shown = script->last_image;
        ASSERT_EQ(shown.size(), cv::Size(640, 480));
        // Covers x from 20 to 599 and y from 410 to 431 of the 640 by 480 frame.
        const cv::Rect band(20, 410, 580, 22);
        // The expected picture is black unless a missing number is due, in which case the element
        // itself draws its note on it. This avoids repeating the wording and the font here, and it
        // relies on the fake camera's frames being black in this band.
        cv::Mat full = cv::Mat::zeros(shown.size(), shown.type());
        if (c.said_missing >= 0) {
            ChangeCameraElement element;
            element.update(Json{{"display", false}, {"index", 0}, {"missing", c.said_missing}});
            element.update_display(full);
        }
        const cv::Mat note_band = shown(band);
        const cv::Mat expected = full(band);
        // The infinity norm is the largest difference found in any channel, so 0 means that the
        // two bands are identical.
        EXPECT_EQ(cv::norm(note_band, expected, cv::NORM_INF), 0) << "wrong or missing 'No camera at number' note";
        GestrelAPI::_stop();
        Camera::reset_instance();
    }
}

TEST(ModeFamily, ChosenByTheFirstWordInOrder) {
    struct Case {
        std::string mode, help, program;
    };
    // "head_and_hand" contains two family words and goes to hand, so hand is tried before head. A
    // mode without a family word, the empty name included, gets the general help and an empty
    // settings_program.
    const Case cases[] = {
        {"hand_mouse", "hand", "GX3-Palmtap-3.11-MFC.exe"},
        {"head_mouse", "head", "GX3-Browline-3.11-MFC.exe"},
        {"head_and_hand", "hand", "GX3-Palmtap-3.11-MFC.exe"},
        {"fps_game", "pseudovr", "GX3-Depthview-3.11-MFC.exe"},
        {"eye_grid", "general", ""},
        {"", "general", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mode_family(c.mode).help_folder, c.help) << c.mode;
        EXPECT_EQ(mode_family(c.mode).settings_program, c.program) << c.mode;
    }
}

TEST_F(FacadeTest, HelpAndSettingsKeysGoThroughTheDesktop) {
    struct Case {
        std::string mode;
        int key;
        bool file_present;
        std::string call;  // the desktop call expected, "" for none
    };
    // The same key takes different ways depending on the file: present, it is opened or started;
    // missing, a message box says so. "eye_grid" belongs to a family without a settings program,
    // so its ',' must lead to no desktop call at all.
    const std::vector<Case> cases = {
        {"hand_mouse", '?', true, "show_text_file"}, {"hand_mouse", '?', false, "message_box"},
        {"eye_grid", '?', true, "show_text_file"},   {"hand_mouse", ',', true, "start_program"},
        {"head_mouse", ',', false, "message_box"},   {"eye_grid", ',', true, ""},
    };
    fs::create_directories(data / "programs");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " " + static_cast<char>(c.key));
        const ModeFamily family = mode_family(c.mode);
        const fs::path help = data / "help" / family.help_folder / "help.txt";
        // With an empty program name the path would be the folder itself, and the remove and the
        // write below would work on that. "none" gives them an ordinary file name.
        const fs::path program =
            data / "programs" / (family.settings_program.empty() ? "none" : family.settings_program);
        // Takes away what an earlier case left behind. Removing a file that does not exist is no
        // error for fs::remove.
        fs::remove(help);
        fs::remove(program);
        if (c.file_present) {
            fs::create_directories(help.parent_path());
            std::ofstream(help) << "help";
            std::ofstream(program) << "program";
        }
        Json modes = read_json(data / "mode_controller.json");
        modes["current_mode"] = c.mode;
        write_json(data / "mode_controller.json", modes);
        define();  // the facade's mode editor reads the file when defined
        desktop->clear_calls();
        script->keys = {c.key};
        GestrelAPI::start();
        GestrelAPI::run();
        EXPECT_TRUE(GestrelAPI::is_active());  // a missing file never ends the program
        const auto names = desktop->call_names();
        // Each of the four calls is checked for presence and for absence, so an additional call
        // fails the case too. shell_open is expected by no case, and an empty expectation means
        // none of the four.
        for (const char* call : {"show_text_file", "shell_open", "start_program", "message_box"}) {
            const bool made = std::find(names.begin(), names.end(), call) != names.end();
            EXPECT_EQ(made, c.call == call) << call;
        }
        if (c.call == "show_text_file") {
            EXPECT_EQ(desktop->calls_named("show_text_file")[0].args.dump().find(fs::weakly_canonical(help).string()) !=
                          std::string::npos,
                      true);
        }
        if (c.call == "message_box" && c.key == ',') {
            // A Linux machine has no such program: the box says where the settings are instead.
            const std::string args = desktop->calls_named("message_box")[0].args.dump();
            EXPECT_NE(args.find("The head modes have no settings program on Linux: their settings are in " +
                                (data / "config.json").string()),
                      std::string::npos)
                << args;
            EXPECT_EQ(args.find(".exe"), std::string::npos) << args;
        }
        if (c.call == "start_program") {
            // Absolute path from the program folder, started in the working directory, no shell.
            const std::string args = desktop->calls_named("start_program")[0].args.dump();
            EXPECT_NE(args.find(program.string()), std::string::npos) << args;
            EXPECT_NE(args.find(fs::current_path().string()), std::string::npos) << args;
            EXPECT_EQ(args.find("cmd"), std::string::npos) << args;
        }
        GestrelAPI::_stop();
    }
}

// The facade's module names lead to the modules' own classes, the speech module's included.
TEST(FacadeModules, EachNameLeadsToItsModulesOwnClass) {
    // The comparison covers the order of the names as well as the addresses, so each entry must be
    // the very object that the module's own module_class returns.
    const std::vector<std::pair<std::string, ModuleClass*>> expected = {
        {"hand", &HandModule::module_class()},
        {"speech", &speech::SpeechModule::module_class()},
        {"body", &BodyModule::module_class()},
        {"head", &HeadModule::module_class()},
        {"eye", &EyeModule::module_class()}};
    EXPECT_EQ(default_module_classes(), expected);
    EXPECT_EQ(speech::SpeechModule::module_class().attributes().name, "SpeechModule");
}

// '?' opens the help of the family of the mode now active, not of the mode saved when the program
// started (idle modes are never saved, and the controller saves through an editor of its own).
TEST_F(FacadeTest, HelpKeyFollowsTheActiveMode) {
    struct Case {
        std::string saved;
        std::string active;
        std::string help;
    };
    // Saved and active mode belong to different families in each case, so the folder opened shows
    // which of the two was used. With "hand_mouse" saved and "head_scroll" active, the head help
    // must open.
    const std::vector<Case> cases = {{"hand_mouse", "head_scroll", "head"},
                                     {"body_walking", "hand_idle", "hand"},
                                     {"head_mouse", "fps_walk", "pseudovr"},
                                     {"hand_mouse", "eye_grid", "general"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved + " / " + c.active);
        Json modes = read_json(data / "mode_controller.json");
        modes["current_mode"] = c.saved;
        write_json(data / "mode_controller.json", modes);
        define();
        control_log.active = c.active;
        EXPECT_EQ(GestrelAPI::active_mode(), std::nullopt) << "no mode while stopped";
        desktop->clear_calls();
        script->keys = {'?'};
        GestrelAPI::start();
        EXPECT_EQ(GestrelAPI::active_mode(), c.active);
        GestrelAPI::run();
        const auto opened = desktop->calls_named("show_text_file");
        // Asserted and not merely expected, because the next check reads the first entry.
        ASSERT_EQ(opened.size(), 1u);
        const fs::path help = fs::weakly_canonical(data / "help" / c.help / "help.txt");
        EXPECT_NE(opened[0].args.dump().find(help.string()), std::string::npos) << opened[0].args.dump();
        GestrelAPI::_stop();
    }
}

// A "ModuleCalibration" trigger asks the running program for a calibration: the next iteration serves
// it between frames; a failure is said on the console and the preview, and the program runs on.
TEST_F(FacadeTest, CalibrationAskedForByATriggerIsServedByTheNextIteration) {
    std::atomic<int> calibrations{0};
    // Two module classes take the place of the real ones: body counts its calibrations and hand
    // throws from its own. Success and failure can then be followed through the same path without
    // a camera picture to calibrate on.
    ModuleClass::Attributes counting;
    counting.name = "CountingModule";
    counting.calibrate = [&](const Json& params) {
        // A trigger names the module and passes no parameters, which arrives as a null value.
        EXPECT_TRUE(params.is_null());
        ++calibrations;
    };
    ModuleClass counting_class(counting);
    ModuleClass::Attributes failing;
    failing.name = "FailingModule";
    failing.calibrate = [](const Json&) { throw RuntimeError("no pose in the first frame"); };
    ModuleClass failing_class(failing);
    modules = {{"hand", &failing_class},
               {"speech", modules[1].second},
               {"body", &counting_class},
               {"head", modules[3].second},
               {"eye", modules[4].second}};
    define();
    // The registry needs a display for its handlers. This one drops every update, so a notice
    // found later on the preview cannot have come through it.
    struct : Display {
        void update_display_element(const std::string&, const Json&) override {}
    } view;
    GestureEventHandlers registry([](std::optional<std::string>) {}, view);
    const TriggerFunction body = registry.get_handler_func("ModuleCalibration", "body");
    const TriggerFunction hand = registry.get_handler_func("ModuleCalibration", "hand");
    // Asking for the handler accepts an unknown module name; the failure appears when the request
    // is served.
    const TriggerFunction nose = registry.get_handler_func("ModuleCalibration", "nose");

    testing::internal::CaptureStdout();
    body();  // not running: nothing to ask
    EXPECT_NE(testing::internal::GetCapturedStdout().find("not running"), std::string::npos);
    GestrelAPI::start();
    GestrelAPI::run();
    EXPECT_EQ(calibrations, 0);
    body();
    EXPECT_EQ(calibrations, 0) << "served between frames, not inside the trigger";
    GestrelAPI::run();
    EXPECT_EQ(calibrations, 1);
    EXPECT_EQ(control_log.reloads, 1) << "the mode's events are built anew with the new settings";
    GestrelAPI::run();
    EXPECT_EQ(calibrations, 1) << "served once";

    // Both failures take the same way out: one comes from a calibration that throws, the other
    // from a name that is not in the module table. Each is served by the one iteration that
    // follows the trigger, and the program must still be active after it.
    for (const TriggerFunction* trigger : {&hand, &nose}) {
        testing::internal::CaptureStdout();
        (*trigger)();
        GestrelAPI::run();
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(GestrelAPI::is_active()) << "a failed calibration does not stop the program";
        const std::string reason = trigger == &hand ? "no pose in the first frame" : "no tracking module of that name";
        EXPECT_NE(console.find(reason), std::string::npos) << console;
        bool shown = false;
        // The element is found by its name, and the cast relies on "active_mode_name" being an
        // ActiveModeNameElement.
        GestrelAPI::view()->with_element("active_mode_name", [&](DisplayElement& element) {
            shown = static_cast<ActiveModeNameElement&>(element).notice().has_value();
        });
        EXPECT_TRUE(shown) << "the failure is said on the preview";
    }
    EXPECT_EQ(control_log.reloads, 1) << "nothing to take up after a failure";
    GestrelAPI::_stop();
    body();
    GestrelAPI::run();
    EXPECT_EQ(calibrations, 1) << "a stopped program serves no trigger's calibration";
}

TEST_F(FacadeTest, CalibrationRequestsAreServedOrReportedToTheCaller) {
    std::atomic<int> calibrations{0};
    ModuleClass::Attributes failing;
    failing.name = "FailingModule";
    failing.calibrate = [](const Json&) { throw RuntimeError("calibration window failed"); };
    ModuleClass failing_class(failing);
    ModuleClass::Attributes counting;
    counting.name = "CountingModule";
    counting.calibrate = [&](const Json& params) {
        EXPECT_EQ(params, "depth");
        ++calibrations;
    };
    ModuleClass counting_class(counting);
    modules = {{"hand", &counting_class},
               {"speech", modules[1].second},
               {"body", &failing_class},
               {"head", modules[3].second},
               {"eye", modules[4].second}};
    define();

    // While the system is stopped, run still serves calibration requests. The loop therefore has a
    // thread of its own, and calibrate_module, called from this one, waits for it; the pause keeps
    // the idle loop from spinning.
    std::atomic<bool> serving{true};
    std::thread loop([&] {
        while (serving) {
            GestrelAPI::run();
            std::this_thread::sleep_for(1ms);
        }
    });
    GestrelAPI::calibrate_module("hand", "depth");
    EXPECT_EQ(calibrations, 1);
    GestrelAPI::calibrate_module("head");
    EXPECT_THROW(GestrelAPI::calibrate_module("nose"), KeyError);
    // The calibration throws in the loop thread, yet the caller must receive the error with its
    // type and text. This differs from a trigger's request, where nobody waits and the failure is
    // said on the console and the preview.
    try {
        GestrelAPI::calibrate_module("body");
        ADD_FAILURE() << "failure not reported";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "calibration window failed");
    }
    // Nothing stays pending: later requests are served as usual.
    GestrelAPI::calibrate_module("hand", "depth");
    EXPECT_EQ(calibrations, 2);
    // The loop thread ends before the system starts, so that the iterations are left to one
    // thread. The request below must be refused straight away: with no loop running, a request
    // that waited would not be answered.
    serving = false;
    loop.join();

    GestrelAPI::start();
    try {
        GestrelAPI::calibrate_module("hand", "depth");
        ADD_FAILURE() << "calibration accepted while running";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Cannot calibrate. GX is already running");
    }
    EXPECT_EQ(calibrations, 2);
}

TEST_F(FacadeTest, InitModulesOnlyWhileStopped) {
    std::atomic<int> setups{0};
    ModuleClass::Attributes slow;
    slow.name = "SlowModule";
    slow.do_pre_initialization = [&] { ++setups; };
    ModuleClass slow_class(slow);
    modules[2].second = &slow_class;  // "body"
    define();
    GestrelAPI::init_modules({});
    GestrelAPI::init_modules({"body", "head"});
    GestrelAPI::init_modules({"body"});
    // "body" is named in two of the calls above, and its set-up still runs once.
    EXPECT_EQ(setups, 1);
    EXPECT_TRUE(slow_class.is_pre_initialized());
    EXPECT_THROW(GestrelAPI::init_modules({"nose"}), KeyError);
    GestrelAPI::start();
    // Even an empty list is refused while the system runs, so the state is checked whatever was
    // asked for.
    try {
        GestrelAPI::init_modules({});
        ADD_FAILURE() << "accepted while running";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Cannot pre-initialize modules. GX is already running");
    }
}

TEST_F(FacadeTest, ChangeModeOnlyWhileRunningAndSafeDuringStop) {
    try {
        GestrelAPI::change_mode("head_mouse");
        ADD_FAILURE() << "accepted while stopped";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Cannot change mode. GX is not running");
    }
    GestrelAPI::start();
    GestrelAPI::change_mode("head_mouse");
    GestrelAPI::change_mode();
    // A call without a name arrives at the controller as nullopt and not as an empty text.
    ASSERT_EQ(controller->requests.size(), 2u);
    EXPECT_EQ(controller->requests[0], "head_mouse");
    EXPECT_EQ(controller->requests[1], std::nullopt);

    // A host keeps asking while the system stops: every call either reaches the live controller or
    // is refused; none reaches one that is being closed.
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::thread host([&] {
        while (!done) {
            try {
                GestrelAPI::change_mode("hand_mouse");
            } catch (const RuntimeError&) {
                ++refused;
            }
        }
    });
    // Repeats the change between running and stopped while the host thread keeps calling, so that
    // its calls fall before, during and after a stop. The only exception the host accepts is the
    // refusal; any other would end the test program.
    for (int i = 0; i < 5; ++i) {
        GestrelAPI::run();
        GestrelAPI::_stop();
        GestrelAPI::start();
    }
    GestrelAPI::_stop();
    // The system is stopped for good here while the host is still calling, which gives it time to
    // be refused at least once. Otherwise the count checked at the end could be 0 by chance of
    // scheduling.
    std::this_thread::sleep_for(10ms);
    done = true;
    host.join();
    EXPECT_GT(refused, 0);
}

TEST_F(FacadeTest, HiddenViewDrawsNothingAndKeepsItsStateAcrossRuns) {
    // Called before start, when no view exists yet: the facade remembers the flag and gives it to
    // each view it builds.
    GestrelAPI::hide_view();
    GestrelAPI::start();
    script->keys = {'.'};
    GestrelAPI::run();
    EXPECT_EQ(shows(), 0);
    EXPECT_EQ(script->keys.size(), 1u);  // no key polled while hidden
    GestrelAPI::_stop();
    GestrelAPI::start();
    GestrelAPI::run();
    EXPECT_EQ(shows(), 0);  // still hidden after a new start
    GestrelAPI::show_view();
    GestrelAPI::run();
    EXPECT_EQ(shows(), 1);
}

TEST_F(FacadeTest, EditorGettersAndRecordGesture) {
    JSONEditor& modes = GestrelAPI::get_mode_editor();
    GestrelAPI::start();
    EXPECT_EQ(&GestrelAPI::get_mode_editor(), &modes);
    EXPECT_EQ(&GestrelAPI::get_gestures_editor(), &GestrelAPI::get_gestures_editor());
    EXPECT_EQ(&GestrelAPI::get_events_editor(), &GestrelAPI::get_events_editor());
    EXPECT_EQ(&GestrelAPI::get_config_editor(), &Config::get_editor());
    // The editors of their files, with their own checks; the gestures editor reads the document form.
    static_assert(std::is_same_v<decltype(GestrelAPI::get_mode_editor()), ModeEditor&>);
    static_assert(std::is_same_v<decltype(GestrelAPI::get_gestures_editor()), GestureEditor&>);
    static_assert(std::is_same_v<decltype(GestrelAPI::get_events_editor()), EventEditor&>);
    EXPECT_FALSE(GestrelAPI::get_gestures_editor().as_primitives());
    EXPECT_TRUE(GestrelAPI::get_gestures_editor().get_data("hand/index_pinch").is_object());
    // An entry without its required parts must be refused as a whole; the next check makes sure
    // that nothing of it stayed in the editor's data.
    EXPECT_ANY_THROW(GestrelAPI::get_events_editor().add("", Json{{"name", "incomplete"}}));
    EXPECT_FALSE(GestrelAPI::get_events_editor().get_all_data().contains("incomplete"));

    Json params = {{"file_path", "clip.mp4"}, {"name", "wave"},        {"tag", "hello"},  {"hand", "Left"},
                   {"event_type", "mouse"},   {"event", "left_click"}, {"angle", "False"}};
    EXPECT_THROW(GestrelAPI::record_gesture(params), KeyError);  // "focus" is missing
    params["focus"] = "index_tip";
    // Each pass changes one field of the request. "event" is first set to "Up" and then
    // overwritten by the field under test, so the pass for "hand" sends "Up" with "Middle", while
    // the pass for "event" puts "left_click" back. Only the start of the message is compared, as
    // the rest depends on the field.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"event", "left_click"}, {"hand", "Middle"}, {"name", "../escape"}, {"file_path", "no_such_clip.mp4"}}) {
        SCOPED_TRACE(key);
        Json bad = params;
        bad["event"] = "Up";
        bad[key] = value;
        try {
            GestrelAPI::record_gesture(bad);
            FAIL() << "recorded";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("RECORD ERROR: ", 0), 0u) << e.what();
        }
    }
}

// A run in which nothing changed writes no settings file at its stop (the data folder may be read-only);
// one that changed a setting does.
TEST_F(FacadeTest, ARunThatChangedNothingWritesNoSettingsFile) {
    // SetUp made its two changes in memory. Here they are written into the file and the settings
    // are loaded anew, so the run starts with nothing to save; otherwise the stop would have a
    // reason to write.
    Json settings = read_json(data / "config.json");
    settings["general"]["show_welcome_msg"] = false;
    settings["general"]["camera"]["camera_nr"] = 0;
    std::ofstream(data / "config.json") << settings.dump();  // on one line: a rewrite would show
    Config::reset_for_tests();
    define();
    const std::string before = read_text(data / "config.json");
    // Compared in addition to the text, because a rewrite with the same content would leave the
    // text equal and still move the time.
    const auto written = fs::last_write_time(data / "config.json");
    GestrelAPI::start();
    for (int i = 0; i < 3; ++i) GestrelAPI::run();
    GestrelAPI::_stop();
    EXPECT_EQ(read_text(data / "config.json"), before);
    EXPECT_EQ(fs::last_write_time(data / "config.json"), written);

    GestrelAPI::start();
    GestrelAPI::run();
    Config::get_editor().update("general/camera/camera_w", Json(320));
    GestrelAPI::_stop();
    EXPECT_EQ(read_json(data / "config.json")["general"]["camera"]["camera_w"], 320);
}

TEST_F(FacadeTest, WelcomeBoxShownOnceThenSwitchedOffInTheFile) {
    Config::get_editor().update("general/show_welcome_msg", Json(true));
    Config::get_editor().update("general/welcome_msg", Json("Hello there"));
    desktop->clear_calls();
    // define shows the box, before any start. The second define further down finds the setting
    // switched off, so the count of boxes stays at 1 without the calls having been cleared.
    define();
    auto boxes = desktop->calls_named("message_box");
    ASSERT_EQ(boxes.size(), 1u);
    const std::string args = boxes[0].args.dump();
    EXPECT_NE(args.find("Hello there"), std::string::npos);
    EXPECT_NE(args.find(kWelcomeTitle), std::string::npos);
    EXPECT_EQ(read_json(data / "config.json")["general"]["show_welcome_msg"], false);
    define();
    EXPECT_EQ(desktop->calls_named("message_box").size(), 1u);
}

// The welcome text asks for a hand at the camera; without a working camera the box also says what the
// preview will show instead.
TEST_F(FacadeTest, WelcomeBoxSaysWhatThePreviewWillShowWithoutACamera) {
    struct Case {
        int camera_nr;
        bool devices_open;
        std::string note;  // empty: the text alone
    };
    // The cases differ in the configured number and in whether the devices open. Number 5 does not
    // exist while 0 and 3 work, so the note lists those two; in the last case no device opens, so
    // there is nothing to list.
    const Case cases[] = {
        {0, true, ""},
        {5, true,
         "Camera 5 could not be opened: the preview window will list the usable camera numbers (0, 3). Press '.' "
         "and one of them to switch."},
        {0, false,
         "No camera was found: the preview window will say \"No cameras detected\". Connect a camera, then press "
         "'.' in the preview to look again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.camera_nr);
        bank.set_device(0, {c.devices_open});
        bank.set_device(3, {c.devices_open});
        // Drops the camera made for the previous case, so that the next one is built from the bank
        // and the number set here.
        Camera::reset_instance();
        Config::get_editor().update("general/camera/camera_nr", Json(c.camera_nr));
        Config::get_editor().update("general/show_welcome_msg", Json(true));
        Config::get_editor().update("general/welcome_msg", Json("Raise a hand"));
        desktop->clear_calls();
        testing::internal::CaptureStdout();
        define();
        (void)testing::internal::GetCapturedStdout();
        const auto boxes = desktop->calls_named("message_box");
        ASSERT_EQ(boxes.size(), 1u);
        const std::string text = boxes[0].args["text"].get<std::string>();
        // The note follows the welcome text after an empty line. For camera 5 that gives "Raise a
        // hand", two line breaks and then the sentence about the usable numbers; with a working
        // camera nothing is added, not even the line breaks.
        EXPECT_EQ(text, c.note.empty() ? "Raise a hand" : "Raise a hand\n\n" + c.note);
    }
}

// Welcome settings of the wrong kind are refused naming the key and the settings file; nothing is shown
// or written.
TEST_F(FacadeTest, WelcomeSettingsOfTheWrongKindNameTheKeyAndTheFile) {
    struct Case {
        Json show;
        Json text;
        std::string message;
    };
    const std::string file = (data / "config.json").string();
    const Case cases[] = {
        {Json("yes"), Json("Hi"), "\"general/show_welcome_msg\" in " + file + " must be true or false, got \"yes\""},
        {Json(1), Json("Hi"), "\"general/show_welcome_msg\" in " + file + " must be true or false, got 1"},
        {Json(true), Json(42), "\"general/welcome_msg\" in " + file + " must be a text, got 42"},
        {Json(true), Json::array(), "\"general/welcome_msg\" in " + file + " must be a text, got []"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Config::get_editor().update("general/show_welcome_msg", c.show);
        Config::get_editor().update("general/welcome_msg", c.text);
        // Saved first, so that the text read next already contains the wrong value, and a later
        // difference could come only from the box.
        Config::get_editor().save();
        const std::string before = read_text(data / "config.json");
        desktop->clear_calls();
        try {
            // Built directly, without the facade. A wrong switch is refused while the members are
            // initialised; a wrong text is refused in welcome_message, before the message box is
            // opened. Either way the switch is not changed and nothing is saved.
            WelcomeMsg box(Config::get_editor(), *desktop);
            ADD_FAILURE() << "accepted";
        } catch (const TypeError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_TRUE(desktop->calls_named("message_box").empty());
        EXPECT_EQ(read_text(data / "config.json"), before);
    }
}

// The data folder moved onto a small file system of its own (the shipped folder's files; the models
// linked), so that it can be made read-only or full for everyone, root included. Where no file system can
// be mounted, a full disk is stood in for by a file-size limit on the data folder as it is; a read-only
// one then cannot be made.
class UnwritableDataFolder {
public:
    // The small file system has 4 << 20 bytes, which is 4 MiB. If it cannot be made, the
    // constructor leaves the data folder where it is, and make later falls back to the file-size
    // limit.
    explicit UnwritableDataFolder(const TempDataDir& data) : _small(4 << 20), _data(data) {
        if (!_small.ok()) return;
        _folder = _small.path() / "data";
        fs::create_directories(_folder);
        for (const auto& entry : fs::directory_iterator(data.path())) {
            if (entry.path().filename() == "ml_models") {
                // Makes a new link to the same target. Copying what is behind it would put the
                // models themselves on the small file system.
                fs::create_directory_symlink(fs::read_symlink(entry.path()), _folder / "ml_models");
            } else {
                fs::copy(entry.path(), _folder / entry.path().filename(), fs::copy_options::recursive);
            }
        }
        // The folder is changed before the settings are reset, so that the next use of them reads
        // the copy and not the original file.
        set_data_dir(_folder);
        Config::reset_for_tests();
    }
    ~UnwritableDataFolder() {
        // The limit is lifted and the data folder pointed back to the test's own before the
        // settings start over. The members are destroyed after this body, so the small file system
        // goes away when nothing refers to it any more.
        _limit.reset();
        set_data_dir(_data.path());
        Config::reset_for_tests();
    }
    // Whether this kind can be made here; why not, when not.
    bool can(bool read_only) const { return _small.ok() || !read_only; }
    std::string why() const { return _small.why() + "; a read-only folder cannot be made for root otherwise"; }
    // To be called after the test has saved its settings, since no write to the folder succeeds
    // from then on. The two kinds are made in different ways on the small file system; without
    // one, the limit covers just the full disk.
    void make(bool read_only) {
        if (!_small.ok()) {
            _limit.emplace(8192);  // the settings file is larger
        } else if (read_only) {
            _small.make_read_only();
        } else {
            _small.fill();
        }
    }
    // The system's own error texts, which the messages under test carry at their end. On the
    // fallback the limit gives "File too large"; the read-only kind is not asked for there,
    // because can refuses it first.
    std::string reason(bool read_only) const {
        if (!_small.ok()) return "File too large";
        return read_only ? "Read-only file system" : "No space left on device";
    }
    // Asks for the folder in force, so it names the file on the small file system or, on the
    // fallback, the one in the test's own folder.
    fs::path settings() const { return get_data_path() / "config.json"; }

private:
    SmallFileSystem _small;
    const TempDataDir& _data;
    fs::path _folder;
    std::optional<FileSizeLimit> _limit;
};

// Occurrences of a text in another.
int count_of(const std::string& text, const std::string& part) {
    // Counts without overlap, since each search goes on behind the last match: "aa" is found once
    // in "aaa". The part must not be empty, or the search would stay where it is.
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A new user whose data folder is read-only or full: the welcome box's save fails, which is said once on
// the console and on the preview, and the program starts and runs.
TEST_F(FacadeTest, AWelcomeBoxSaveThatFailsIsSaidOnceAndTheStartGoesOn) {
    for (const bool read_only : {true, false}) {
        SCOPED_TRACE(read_only ? "read-only" : "full");
        UnwritableDataFolder folder(data);
        if (!folder.can(read_only)) {
            std::cout << "case not run: " << folder.why() << std::endl;
            // Puts the reason into the test report as well, so that a case left out can be told
            // from one that passed.
            RecordProperty(read_only ? "read_only_case" : "full_case", "not run: " + folder.why());
            continue;
        }
        // The settings are saved while the folder can still be written and then loaded anew, so
        // that the start finds them in the file as a new user's would be. Only after that is the
        // folder made unwritable.
        Config::get_editor().update("general/show_welcome_msg", Json(true));
        Config::get_editor().update("general/camera/camera_nr", Json(0));
        Config::get_editor().save();
        Config::reset_for_tests();
        Camera::reset_instance();
        folder.make(read_only);
        const std::string before = read_text(folder.settings());
        desktop->clear_calls();
        testing::internal::CaptureStdout();
        // Notice and error are collected here and checked after the captured output has been taken
        // back. An exception that left the loop body would skip that and the stop.
        std::optional<std::string> notice;
        std::string error;
        try {
            define();
            GestrelAPI::start();
            for (int i = 0; i < 2; ++i) GestrelAPI::run();
            if (GestrelAPI::view()) {
                GestrelAPI::view()->with_element("active_mode_name", [&](DisplayElement& element) {
                    notice = static_cast<ActiveModeNameElement&>(element).notice();
                });
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Read before the stop, which would make it false in any case.
        const bool ran = GestrelAPI::is_active();
        GestrelAPI::_stop();
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(error, "") << "the start failed";
        EXPECT_TRUE(ran);
        // Put together as welcome_message does it: its fixed sentence, then the text of the write
        // error with the path and the system's reason. Console, notice and start_save_failure must
        // all carry this one text.
        const std::string failure =
            "The settings could not be saved after the welcome box (it shows again at the "
            "next start): Cannot write data file " +
            folder.settings().string() + ": " + folder.reason(read_only);
        EXPECT_EQ(desktop->calls_named("message_box").size(), 1u);
        EXPECT_EQ(GestrelAPI::start_save_failure(), failure);
        EXPECT_EQ(count_of(said, failure), 1) << said;
        EXPECT_EQ(notice, failure);
        EXPECT_EQ(read_text(folder.settings()), before);
        Camera::reset_instance();
    }
}

// A microphone that counts its opens and closes.
struct CountingAudio : speech::AudioSource {
    // Shared with the test, because the speech engine owns the audio source and destroys it; the
    // counts have to be readable afterwards.
    struct Counts {
        std::atomic<int> opens{0};
        std::atomic<int> closes{0};
    };
    explicit CountingAudio(std::shared_ptr<Counts> counts) : counts(std::move(counts)) {}
    std::shared_ptr<Counts> counts;
    std::atomic<bool> open_{false};
    int default_sample_rate() override { return 16000; }
    void open(int, int, Callback) override {
        open_ = true;
        ++counts->opens;
    }
    void close() override {
        // exchange makes the close count once for each open, however often it is called, so a
        // count of 1 means that an open microphone was really closed.
        if (open_.exchange(false)) ++counts->closes;
    }
    bool is_open() const override { return open_; }
};
// Hears nothing: every block of samples gives an empty partial text. The engine can thus run
// without a speech model and without recognising any command.
struct SilentRecogniser : speech::Recogniser {
    Json accept(std::span<const std::int16_t>) override { return Json{{"partial", ""}}; }
    std::vector<std::string> set_phrases(const std::vector<std::string>&) override { return {}; }
    void set_dictation(bool) override {}
    bool speaker_vectors() const override { return false; }
    std::string speaker_unavailable_reason() const override { return "none here"; }
    std::string name() const override { return "silent"; }
};

// The settings save at the stop fails on a read-only or full disk (the nose box and every other change
// of the run): it is said once, every other step of the stop runs (the camera released, the speech engine
// shut down, the view closed), and the failure is kept for the exit status.
TEST_F(FacadeTest, AStopWhoseSaveFailsSaysSoOnceAndRunsEveryOtherStep) {
    for (const bool read_only : {true, false}) {
        SCOPED_TRACE(read_only ? "read-only" : "full");
        UnwritableDataFolder folder(data);
        if (!folder.can(read_only)) {
            std::cout << "case not run: " << folder.why() << std::endl;
            RecordProperty(read_only ? "read_only_case" : "full_case", "not run: " + folder.why());
            continue;
        }
        Config::get_editor().update("general/show_welcome_msg", Json(false));
        Config::get_editor().update("general/camera/camera_nr", Json(0));
        Config::get_editor().update("modules/speech/enabled", Json(true));
        Config::get_editor().save();
        Config::reset_for_tests();
        Camera::reset_instance();
        define();
        auto counts = std::make_shared<CountingAudio::Counts>();
        speech::SpeechBackends backends;
        backends.audio = [counts] { return std::make_unique<CountingAudio>(counts); };
        backends.recogniser = [](int, bool) { return std::make_unique<SilentRecogniser>(); };
        speech::Sevra::set_backends(backends);
        GestrelAPI::start();
        const std::shared_ptr<speech::Sevra> engine = speech::Sevra::request();
        ASSERT_NE(engine, nullptr);
        engine->start();
        // The engine opens the microphone on its own time after start, so the count is waited for.
        // The check below reports an engine that did not get there.
        eventually([&] { return counts->opens != 0; });
        ASSERT_EQ(counts->opens, 1) << "the speech engine did not start listening";
        for (int i = 0; i < 2; ++i) GestrelAPI::run();
        // Left unsaved on purpose: without a change there would be nothing to write at the stop,
        // and no failure to report.
        Config::get_editor().update("general/camera/camera_w", Json(320));  // as the nose box's save would
        folder.make(read_only);
        const std::string before = read_text(folder.settings());
        // The control log and the bank belong to the fixture and keep counting through both cases,
        // so the checks use the difference. The audio counts are made anew in each pass and can be
        // compared with 1 directly.
        const int closes_before = control_log.closes;
        const int releases_before = bank.releases(0);
        testing::internal::CaptureStdout();
        std::string error;
        try {
            GestrelAPI::_stop();
        } catch (const std::exception& e) {
            error = e.what();
        }
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(error, "") << "the stop failed";
        // The speech engine and its backends are process-wide, so they are cleared before the next
        // case sets its own.
        speech::Sevra::set_backends({});
        speech::Sevra::reset_for_tests();
        const std::string failure =
            "Cannot write data file " + folder.settings().string() + ": " + folder.reason(read_only);
        EXPECT_EQ(GestrelAPI::stop_failures(), std::vector<std::string>{failure});
        EXPECT_EQ(count_of(said, failure), 1) << said;
        // Together with the line before, this shows that the failure's one appearance is the one
        // with the "Failed with Error: " prefix, and that no other step of the stop printed it
        // again.
        EXPECT_EQ(count_of(said, "Failed with Error: " + failure), 1) << said;
        EXPECT_FALSE(GestrelAPI::is_active());
        EXPECT_EQ(GestrelAPI::view(), nullptr);
        EXPECT_EQ(control_log.closes, closes_before + 1);
        EXPECT_EQ(counts->closes, 1) << "the speech engine was not shut down";
        EXPECT_EQ(bank.releases(0), releases_before + 1) << "the camera was not released";
        EXPECT_EQ(read_text(folder.settings()), before);
        // The next clean stop forgets the failure.
        Camera::reset_instance();
    }
}

}  // namespace
}  // namespace gestrel::test
