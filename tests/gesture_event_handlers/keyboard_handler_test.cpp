// The keyboard handler: key combinations, taps and held modifiers, the ordered worker, the named
// actions through the registry, the clipboard paste, help and settings per mode family, and the
// typing of transcribed speech.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include "config/paths.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_event_handlers/keyboard.hpp"
#include "gesture_event_handlers/keyboard_handlers.hpp"
#include "gesture_event_handlers/number_words.hpp"
#include "keyboard_test_support.hpp"
#include "platform/windows_types.hpp"
#include "support/eventually.hpp"

namespace gestrel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace platform;

// Gives the handler tests a way to change the stored mode and three readings of the recording
// desktop: the keys sent, the pauses requested and whether a key is still down.
class KeyboardHandlerTest : public KeyboardTest {
protected:
    void write_current_mode(const std::string& mode) {
        const auto path = data / "mode_controller.json";
        // The document is declared outside the inner block so that the reader is closed before the
        // same file is opened for writing.
        Json doc;
        {
            std::ifstream in(path);
            doc = Json::parse(in);
        }
        doc["current_mode"] = mode;
        // The stream is a temporary, destroyed at the end of the statement, so the file is
        // complete on disk before a keyboard built next can read it.
        std::ofstream(path) << doc.dump(4);
    }
    // The keys of the trace without the pauses, and the pauses' sum.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& l : trace())
            if (l.rfind("sleep", 0) != 0) out.push_back(l);
        return out;
    }
    // Adds up the seconds passed to the recorded sleep calls, so long pauses can be checked
    // without spending the time.
    double paused() const {
        double total = 0;
        for (const auto& call : desktop->calls_named("sleep_for")) total += call.args["seconds"].get<double>();
        return total;
    }
    bool any_key_down() const {
        // Walks the virtual key codes 1 to 255, so a stuck key is found even when the test did not
        // think of it.
        for (int vk = 1; vk < 256; ++vk) {
            if (desktop->get_key_state(vk) & KEY_STATE_DOWN) return true;
        }
        return false;
    }
};

// The text that keybd_event and Unicode records type on a US layout.
std::string typed_text(const RecordingDesktop& d) {
    // Replays the recorded calls as a US keyboard would read them, carrying the shift state from
    // call to call. It understands Unicode records of send_input and plain keybd_event calls;
    // other send_input records add no text.
    std::string out;
    bool shift = false;
    for (const auto& call : d.calls()) {
        if (call.name == "send_input") {
            for (const auto& in : call.inputs) {
                // A Unicode record carries its character in the scan field. Counting key downs
                // alone keeps the matching key up from doubling it.
                if ((in.ki.dwFlags & KEYEVENTF_UNICODE) && !(in.ki.dwFlags & KEYEVENTF_KEYUP)) {
                    out += utf8_encode(in.ki.wScan);
                }
            }
            continue;
        }
        if (call.name != "keybd_event") continue;
        const unsigned vk = call.args["vk"].get<unsigned>();
        const bool up = call.args["flags"].get<unsigned>() & KEYEVENTF_KEYUP;
        // Shift is handled before key ups are skipped. The other way round its release would go
        // unseen and all later letters would come out in upper case.
        if (vk == VK_SHIFT) {
            shift = !up;
            continue;
        }
        if (up) continue;
        if (vk >= 'A' && vk <= 'Z') {
            // Letter key codes equal the upper-case characters, so code 48 hexadecimal gives H
            // with shift, and without it 'H' - 'A' + 'a', which is h.
            out += static_cast<char>(shift ? vk : vk - 'A' + 'a');
        } else if (vk >= '0' && vk <= '9') {
            // The string lists the shifted digits starting from 0, so the digit is the index: 1
            // gives an exclamation mark and 0 a closing bracket.
            out += shift ? std::string(1, ")!@#$%^&*("[vk - '0']) : std::string(1, static_cast<char>(vk));
        } else if (vk == VK_SPACE) {
            out += ' ';
        } else if (vk == VK_RETURN) {
            out += '\n';
        } else if (vk == VK_OEM_7) {
            out += shift ? '"' : '\'';
        } else if (vk == VK_OEM_1) {
            out += shift ? ':' : ';';
        } else if (vk == VK_OEM_4) {
            out += shift ? '{' : '[';
        } else if (vk == VK_OEM_6) {
            out += shift ? '}' : ']';
        } else if (vk == VK_OEM_PLUS) {
            out += shift ? '+' : '=';
        } else {
            // An unexpected key is written out as its code, so it shows up in the failed
            // comparison instead of vanishing from the text.
            out += "<" + hex(vk) + ">";
        }
    }
    return out;
}

// The keys come up in the order they went down, so ctrl is let go before c. The hotkey actions
// elsewhere in these tests nest their keys instead, so the two forms are not interchangeable.
TEST_F(KeyboardHandlerTest, KeyCombinationPressesAllThenReleasesInTheSameOrder) {
    Keyboard kb;
    struct Case {
        Json keys;
        std::vector<std::string> expected;
    };
    // A list names keys, but a bare string is taken letter by letter: "ctrl" in a list is one
    // modifier, while alone it presses c, t, r and l together. An empty list sends nothing.
    const Case cases[] = {
        {Json::array({"ctrl", "c"}),
         {"si vk=11 scan=1D", "si vk=43 scan=2E", "si vk=11 scan=1D up", "si vk=43 scan=2E up"}},
        {Json::array({"windows", "d"}),
         {"si vk=5B scan=5B", "si vk=44 scan=20", "si vk=5B scan=5B up", "si vk=44 scan=20 up"}},
        {Json("ctrl"),
         {"si vk=43 scan=2E", "si vk=54 scan=14", "si vk=52 scan=13", "si vk=4C scan=26", "si vk=43 scan=2E up",
          "si vk=54 scan=14 up", "si vk=52 scan=13 up", "si vk=4C scan=26 up"}},
        {Json::array({"delete"}), {"si vk=2E scan=53 ext", "si vk=2E scan=53 ext up"}},
        {Json::array(), {}},
    };
    for (const Case& c : cases) {
        desktop->clear_calls();
        kb.key_combination(c.keys);
        EXPECT_THAT(trace(), ElementsAreArray(c.expected)) << c.keys.dump();
        EXPECT_FALSE(any_key_down()) << c.keys.dump();
    }
}

// An unknown name raises ValueError, but the keys pressed before it must still be let go, or a
// modifier would stay down on the user's desktop.
TEST_F(KeyboardHandlerTest, KeyCombinationReleasesWhatWentDownWhenAKeyFails) {
    Keyboard kb;
    EXPECT_THROW(kb.key_combination(Json::array({"Ctrl", "c"})), ValueError);
    EXPECT_TRUE(trace().empty()) << "names are case-sensitive: nothing goes down";

    desktop->clear_calls();
    EXPECT_THROW(kb.key_combination(Json::array({"shift", "a", "nosuchkey", "b"})), ValueError);
    // With shift down, the letter a goes out as a Unicode record for 41 hexadecimal, a capital A.
    // The unknown name then stops the sequence: b is not pressed, and shift and A are released.
    EXPECT_THAT(trace(), ElementsAre("si vk=A0 scan=2A", "si vk=0 scan=41 uni", "si vk=A0 scan=2A up",
                                     "si vk=0 scan=41 up uni"));
    EXPECT_FALSE(any_key_down());
    // The controller keeps its own record of shift besides the desktop's key state. Both have to
    // be cleared, or the next letter would still be sent as a capital.
    EXPECT_FALSE(kb.key_controller().shift_held());
}

// Ordinary keys go down and up at once, while a modifier stays down until the next key, a second
// press of itself, an explicit release or the end of the keyboard.
TEST_F(KeyboardHandlerTest, PressTapsKeysAndHoldsAModifierOnlyUntilTheNextKey) {
    Keyboard kb;
    kb.press(std::string("a"));
    kb.press(std::string("a"));
    EXPECT_THAT(trace(),
                ElementsAre("si vk=41 scan=1E", "si vk=41 scan=1E up", "si vk=41 scan=1E", "si vk=41 scan=1E up"));

    desktop->clear_calls();
    kb.press(kb.special_keys().at("shift"));
    EXPECT_TRUE(desktop->get_key_state(VK_LSHIFT) & KEY_STATE_DOWN);
    kb.press(std::string("a"));
    // The order matters: shift goes down first, the capital is tapped inside it, and shift comes
    // up last.
    EXPECT_THAT(trace(), ElementsAre("si vk=A0 scan=2A", "si vk=0 scan=41 uni", "si vk=0 scan=41 up uni",
                                     "si vk=A0 scan=2A up"));
    EXPECT_FALSE(kb.key_controller().shift_held()) << "the upper-case record follows the release";
    desktop->clear_calls();
    kb.press(std::string("a"));
    EXPECT_THAT(trace(), ElementsAre("si vk=41 scan=1E", "si vk=41 scan=1E up"));

    // A held modifier is let go on request (a mode switch), and a second press lets it go too.
    kb.press(kb.special_keys().at("ctrl"));
    kb.release_held_keys();
    EXPECT_FALSE(any_key_down());
    kb.press(kb.special_keys().at("alt"));
    kb.press(kb.special_keys().at("alt"));
    EXPECT_FALSE(any_key_down());

    // A plain text argument stands for a single character; two of them are refused, not typed one
    // after the other.
    EXPECT_THROW(kb.press(std::string("ab")), ValueError);

    // A keyboard that goes away lets go of what it holds.
    {
        // The inner block ends the keyboard's life while the windows key is held, so the check
        // after it sees what the destructor did.
        Keyboard short_lived;
        short_lived.press(short_lived.special_keys().at("windows"));
        EXPECT_TRUE(desktop->get_key_state(VK_LWIN) & KEY_STATE_DOWN);
    }
    EXPECT_FALSE(any_key_down());
}

// These calls only queue work, so a test must wait for the worker before reading the trace. The
// second half shows that a failure on the worker reaches the log and not the caller.
TEST_F(KeyboardHandlerTest, WorkerSendsKeysInCallOrderAndReportsItsErrors) {
    Keyboard kb;
    EXPECT_EQ(kb.thread_name(), "Keyboard: Not defined");
    kb.key_down("a");
    kb.key_up("a");
    kb.key_press("b");
    kb.key_down("Shift");  // not a scan-code name: nothing sent
    // Read before the worker is waited for, so the name must already be that of the latest call,
    // even if its key has not been handled yet.
    EXPECT_EQ(kb.thread_name(), "Keyboard: key_down");
    kb.wait_for_worker();
    // Keys sent by name use scan codes with a virtual key of 0: 1E is a and 30 is b. A key_press
    // makes both a down and an up record.
    EXPECT_THAT(keys(), ElementsAre("si vk=0 scan=1E sc", "si vk=0 scan=1E up sc", "si vk=0 scan=30 sc",
                                    "si vk=0 scan=30 up sc"));

    LogCapture log(data.path());
    // With the pointer in this corner, key_press fails on the worker before it sends anything.
    desktop->set_cursor({0, 0});
    desktop->clear_calls();
    EXPECT_NO_THROW(kb.key_press("e"));
    kb.wait_for_worker();
    EXPECT_TRUE(keys().empty());
    bool reported = false;
    for (const auto& line : log.lines()) reported = reported || line.find("Keyboard: key_press") != std::string::npos;
    EXPECT_TRUE(reported) << "the worker's error names the worker";
}

// A key up goes out only for a key this keyboard holds down (key_down, spiderman_run): not for one
// never pressed, one let go already, or one a tap left up.
TEST_F(KeyboardHandlerTest, AKeyThatIsNotDownGetsNoKeyUp) {
    // Each case has two steps: before brings the keyboard into a state, and release is the act
    // that must send nothing.
    struct Case {
        const char* name;
        std::function<void(Keyboard&)> before;
        std::function<void(Keyboard&)> release;
    };
    const std::vector<Case> cases = {
        {"never pressed", [](Keyboard&) {}, [](Keyboard& kb) { kb.key_up("a"); }},
        {"let go already",
         [](Keyboard& kb) {
             kb.key_down("a");
             kb.key_up("a");
         },
         [](Keyboard& kb) { kb.key_up("a"); }},
        {"another key down", [](Keyboard& kb) { kb.key_down("b"); }, [](Keyboard& kb) { kb.key_up("a"); }},
        {"a tap after the key down",
         [](Keyboard& kb) {
             kb.key_down("a");
             kb.key_press("a");
         },
         [](Keyboard& kb) { kb.key_up("a"); }},
        {"walk without a run", [](Keyboard&) {}, [](Keyboard& kb) { kb.spiderman_walk(); }},
    };
    for (const Case& c : cases) {
        // A new keyboard for each case keeps holds from leaking. The case that leaves b down has
        // it released when this object ends, after the check and before the next round clears the
        // trace.
        Keyboard kb;
        c.before(kb);
        // The queue is drained before the trace is cleared; otherwise a late key from the setup
        // step could appear after the clearing and look like a wrong key up.
        kb.wait_for_worker();
        desktop->clear_calls();
        c.release(kb);
        kb.wait_for_worker();
        EXPECT_TRUE(keys().empty()) << c.name << ": " << testing::PrintToString(keys());
    }
}

// The replay harness puts each frame's keys in that frame: waiting for all keyboards covers every
// keyboard's queue, pauses included.
TEST_F(KeyboardHandlerTest, WaitingForAllWorkersWaitsForEveryKeyboardsQueue) {
    // Pauses now take real time, so the queues still have work left when the wait begins. With
    // recorded sleeps alone the test could pass without any waiting.
    desktop->set_real_sleep(true);
    Keyboard first, second;
    for (int i = 0; i < 2; ++i) {
        first.key_press("a");  // each with a 0.1 s pause after it
        second.key_press("b");
    }
    Keyboard::wait_for_all_workers();
    // Two workers run side by side, so their records may mix in any order. Just the full set is
    // fixed: two taps of a and two of b.
    EXPECT_THAT(keys(), UnorderedElementsAre("si vk=0 scan=1E sc", "si vk=0 scan=1E up sc", "si vk=0 scan=1E sc",
                                             "si vk=0 scan=1E up sc", "si vk=0 scan=30 sc", "si vk=0 scan=30 up sc",
                                             "si vk=0 scan=30 sc", "si vk=0 scan=30 up sc"));
    desktop->set_real_sleep(false);
}

// Keys held with key_down (or by spiderman_run) and never let go are released when the keyboard goes
// away; keys already released are not sent again. (spiderman_run sends at once, the others go through
// the worker, so the order between them is not fixed.)
TEST_F(KeyboardHandlerTest, KeysStillHeldAreReleasedWhenTheKeyboardGoesAway) {
    {
        Keyboard kb;
        kb.key_down("a");
        kb.key_down("b");
        kb.key_up("a");
        kb.key_down("c");
        kb.spiderman_run();
        kb.wait_for_worker();
        // Cleared once the worker is idle and just before the block ends, so what remains in the
        // trace comes from the destructor.
        desktop->clear_calls();
    }
    // The scan codes are 2A for the run key, 2E for c and 30 for b. The code for a, 1E, must be
    // missing because it was let go inside the block.
    EXPECT_THAT(keys(),
                UnorderedElementsAre("si vk=0 scan=2A up sc", "si vk=0 scan=2E up sc", "si vk=0 scan=30 up sc"));
    EXPECT_FALSE(any_key_down());
    desktop->clear_calls();
    {
        Keyboard kb;
        kb.spiderman_run();
        kb.spiderman_walk();
        kb.key_down("a");
        kb.key_up("a");
        kb.wait_for_worker();
        desktop->clear_calls();
    }
    EXPECT_TRUE(keys().empty());
}

// Each queued key carries a 0.1 s pause. Stopping (the keyboard goes away) and a mode switch (the
// registry tells its handlers) drop what is still queued instead of waiting through it, and let go of
// the keys held down.
TEST_F(KeyboardHandlerTest, StopAndModeSwitchDropQueuedPausesAndLetGoOfHeldKeys) {
    // Runs the same full queue into two different ends. Both must drop the waiting presses and
    // release a; after a mode switch the keyboard must also go on working.
    register_keyboard_handlers();
    desktop->set_real_sleep(true);
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "mode switch");
        desktop->clear_calls();
        // Held through a pointer so that the stop case can destroy the registry, and the keyboard
        // with it, in the middle of the test.
        auto registry = std::make_unique<GestureEventHandlers>([](std::optional<std::string>) {}, view);
        registry->get_handler_func("Keyboard", "key_down")(TriggerArgs{"a"});
        // The key down is sent by the worker, so the test polls for it. Going on earlier could
        // drop it from the queue with the rest, leaving no held key to check.
        ASSERT_TRUE(eventually([&] { return !keys().empty(); }));
        ASSERT_EQ(keys(), std::vector<std::string>{"si vk=0 scan=1E sc"}) << "'a' is down";
        {
            // The inner block lets go of this bound function before the registry is destroyed, so
            // it does not outlast the test's use of the keyboard.
            const TriggerFunction press = registry->get_handler_func("Keyboard", "key_press");
            for (int i = 0; i < 20; ++i) press(TriggerArgs{"b"});  // two seconds of pauses
        }
        if (stop) {
            registry.reset();
        } else {
            registry->mode_switched();
            registry->get_handler_func("Keyboard", "key_down")(TriggerArgs{"c"});  // the new mode's keys still go
            // Gives the worker real time to send c. The wait is shorter than the two seconds of
            // queued pauses, so c can arrive in time only if those were dropped.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        // What was slept, not how long it took: the queue's two seconds of pauses were not slept through.
        double slept = 0.0;
        for (const auto& call : desktop->calls_named("sleep_for")) slept += call.args["seconds"].get<double>();
        // Some pauses may already be under way when the queue is dropped, so the limit is not
        // zero. One second lies well below the two that twenty presses would take.
        EXPECT_LT(slept, 1.0) << "the queued pauses were slept through";
        const std::vector<std::string> sent = keys();
        EXPECT_NE(std::find(sent.begin(), sent.end(), "si vk=0 scan=1E up sc"), sent.end()) << "'a' still held";
        // Counts the key downs of b. A few may get out before the drop, but ten or more of the
        // twenty would mean that the queue ran on.
        EXPECT_LT(std::count(sent.begin(), sent.end(), "si vk=0 scan=30 sc"), 10) << "queued presses were sent";
        if (!stop) {
            EXPECT_NE(std::find(sent.begin(), sent.end(), "si vk=0 scan=2E sc"), sent.end());
            registry.reset();
        }
    }
    desktop->set_real_sleep(false);
}

// Calls the actions through the registry and compares both the exact key order and the sum of the
// pauses. In the trace, ke marks keybd_event calls and si marks send_input records.
TEST_F(KeyboardHandlerTest, NamedActionsSendTheirKeysAndPauses) {
    register_keyboard_handlers();
    GestureEventHandlers registry([](std::optional<std::string>) {}, view);
    struct Case {
        const char* name;
        std::vector<std::string> keys;
        double seconds;
    };
    const std::vector<std::string> shift_tap{"ke 10 down", "ke 10 up"};
    // Modifiers are nested here: switch presses ctrl, shift and tab, then lets go of tab, shift
    // and ctrl. Longer actions chain such groups, and their pauses add up: vs_zoom_in is ctrl+K
    // and then shift+4, 0.1 s after each, so 0.2.
    const Case cases[] = {
        {"up_arrow", {"ke 26 down", "ke 26 up"}, 0.1},
        {"down_arrow", {"ke 28 down", "ke 28 up"}, 0.1},
        {"left_arrow", {"ke 25 down", "ke 25 up"}, 0.1},
        {"right_arrow", {"ke 27 down", "ke 27 up"}, 0.1},
        {"up_arrow_press", {"si vk=0 scan=48 ext sc", "si vk=0 scan=48 ext up sc"}, 0.3},
        {"down_arrow_press", {"si vk=0 scan=50 ext sc", "si vk=0 scan=50 ext up sc"}, 0.3},
        {"left_arrow_press", {"si vk=0 scan=4B ext sc", "si vk=0 scan=4B ext up sc"}, 0.3},
        {"right_arrow_press", {"si vk=0 scan=4D ext sc", "si vk=0 scan=4D ext up sc"}, 0.3},
        {"enter", {"ke D down", "ke D up"}, 0.1},
        {"escape", {"ke 1B down", "ke 1B up"}, 0.1},
        {"space", {"ke 20 down", "ke 20 up"}, 0.1},
        {"backspace", {"ke 8 down", "ke 8 up"}, 0.1},
        {"page_up", {"ke 21 down", "ke 21 up"}, 0.1},
        {"page_down", {"ke 22 down", "ke 22 up"}, 0.1},
        {"volume_up", {"ke AF down", "ke AF up"}, 0.1},
        {"volume_down", {"ke AE down", "ke AE up"}, 0.1},
        {"capital_letters", {"ke 14 down", "ke 14 up"}, 0.1},
        {"windows_key", {"ke 5B down", "ke 5B up"}, 0.1},
        {"delete", {"si vk=2E scan=53 ext", "si vk=2E scan=53 ext up"}, 0.0},
        {"copy", {"ke 11 down", "ke 43 down", "ke 43 up", "ke 11 up"}, 0.1},
        {"cut", {"ke 11 down", "ke 58 down", "ke 58 up", "ke 11 up"}, 0.1},
        {"switch", {"ke 11 down", "ke 10 down", "ke 9 down", "ke 9 up", "ke 10 up", "ke 11 up"}, 0.1},
        {"windows_run", {"ke 5B down", "ke 52 down", "ke 52 up", "ke 5B up"}, 0.1},
        {"vs_zoom_in",
         {"ke 11 down", "ke 4B down", "ke 4B up", "ke 11 up", "ke 10 down", "ke 34 down", "ke 34 up", "ke 10 up"},
         0.2},
        {"macros",
         {"ke 5B down", "ke 52 down", "ke 52 up", "ke 5B up", "ke 43 down", "ke 43 up", "ke 4D down", "ke 4D up",
          "ke 44 down", "ke 44 up", "ke D down", "ke D up"},
         0.2},
        {"qorvex_game_e", {"si vk=0 scan=12 sc", "si vk=0 scan=12 up sc"}, 0.3},
        {"qorvex_game_q", {"si vk=0 scan=10 sc", "si vk=0 scan=10 up sc"}, 0.3},
        {"spiderman_strike", {"si vk=0 scan=21 sc", "si vk=0 scan=21 up sc"}, 0.3},
        {"spiderman_throw", {"si vk=0 scan=10 sc", "si vk=0 scan=10 up sc"}, 0.7},
        {"spiderman_run", {"si vk=0 scan=2A sc"}, 0.1},
        {"spiderman_walk", {"si vk=0 scan=2A up sc"}, 0.1},
        {"spiderman_step",
         {"si vk=0 scan=1D sc", "si vk=0 scan=1D up sc", "si vk=0 scan=1D sc", "si vk=0 scan=1D up sc"},
         1.5},
        {"spiderman_jump",
         {"si vk=0 scan=39 sc", "si vk=0 scan=39 up sc", "si vk=0 scan=39 sc", "si vk=0 scan=39 up sc"},
         1.5},
    };
    for (const Case& c : cases) {
        desktop->clear_calls();
        registry.get_handler_func("Keyboard", c.name)();
        // The trace is read straight after the call with no wait for the worker, so these actions
        // must have sent their keys and pauses before they return.
        EXPECT_THAT(keys(), ElementsAreArray(c.keys)) << c.name;
        // The sums are made of decimal fractions that a double cannot hold exactly, so a tiny
        // tolerance replaces equality.
        EXPECT_NEAR(paused(), c.seconds, 1e-9) << c.name;
    }
    // The vs_ sequences differ only in their digit.
    const char* vs[] = {"vs_open_all_windows", "vs_maximize",   "vs_minimize",         "vs_zoom_in",
                        "vs_zoom_out",         "vs_reset_zoom", "vs_insert_to_editor", "vs_copy_to_clipboard"};
    for (int i = 0; i < 8; ++i) {
        desktop->clear_calls();
        registry.get_handler_func("Keyboard", vs[i])();
        // Entries 0 to 3 are ctrl+K and entry 4 is shift going down, so entry 5 is the digit. For
        // i = 3, '1' + 3 is '4', code 34 hexadecimal, matching vs_zoom_in in the table.
        EXPECT_EQ(keys().at(5), "ke " + hex('1' + i) + " down") << vs[i];
    }
    // spiderman_shoot: five taps 0.25 s apart, then the final pause.
    desktop->clear_calls();
    registry.get_handler_func("Keyboard", "spiderman_shoot")();
    // Five taps give ten records, and the pauses come to 5 * 0.25 + 0.1 = 1.35 seconds.
    EXPECT_EQ(keys().size(), 10u);
    EXPECT_NEAR(paused(), 1.35, 1e-9);
}

// Pins down which names the events file may use, and that unknown ones fail with a text naming the
// handler. It also shows the two ways in which arguments arrive.
TEST_F(KeyboardHandlerTest, RegistryListsTheFortyNineNamesAndTakesArguments) {
    register_keyboard_handlers();
    GestureEventHandlers registry([](std::optional<std::string>) {}, view);
    const char* names[] = {"up_arrow_press",
                           "down_arrow_press",
                           "right_arrow_press",
                           "left_arrow_press",
                           "cut",
                           "copy",
                           "vs_open_all_windows",
                           "vs_maximize",
                           "vs_minimize",
                           "vs_zoom_in",
                           "vs_zoom_out",
                           "vs_reset_zoom",
                           "vs_insert_to_editor",
                           "vs_copy_to_clipboard",
                           "switch",
                           "help",
                           "settings",
                           "hashtag",
                           "windows_key",
                           "windows_run",
                           "macros",
                           "right_arrow",
                           "left_arrow",
                           "up_arrow",
                           "down_arrow",
                           "escape",
                           "enter",
                           "space",
                           "page_up",
                           "page_down",
                           "volume_up",
                           "volume_down",
                           "delete",
                           "backspace",
                           "capital_letters",
                           "hotkey_combination",
                           "key_combination",
                           "key_down",
                           "key_up",
                           "key_press",
                           "qorvex_game_e",
                           "qorvex_game_q",
                           "spiderman_shoot",
                           "spiderman_throw",
                           "spiderman_step",
                           "spiderman_strike",
                           "spiderman_run",
                           "spiderman_walk",
                           "spiderman_jump"};
    ASSERT_EQ(std::size(names), 49u);
    const void* object = nullptr;
    for (const char* name : names) {
        TriggerFunction f = registry.get_handler_func("Keyboard", name);
        ASSERT_TRUE(f) << name;
        // The first name supplies the object that the rest are compared with. Sharing one keyboard
        // matters because a key held by one action has to be known to the action that lets it go.
        if (object == nullptr) object = f.bound_object();
        EXPECT_EQ(f.bound_object(), object) << name << ": one shared keyboard";
    }
    // Being a public method is not enough to be offered: press and type_write can be called on a
    // Keyboard directly, yet the registry refuses them.
    for (const char* refused : {"delete_press", "press", "type_write", "clear_keyboard_keys"}) {
        try {
            registry.get_handler_func("Keyboard", refused);
            // Reached only when the lookup did not throw, so a name that is wrongly accepted is
            // reported and the loop goes on to the next.
            ADD_FAILURE() << refused << " accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Attempt to get an undefined event handler function:") + refused + " from Keyboard");
        }
    }
    // The other keyboard-side handlers name themselves in the same error.
    for (const auto& [handler, suffix] :
         {std::pair{"InAirKeyboard", " from InAirKeyboard"}, std::pair{"CorrectionMode", " from Sevra Correction"}}) {
        try {
            registry.get_handler_func(handler, "no_such_function");
            ADD_FAILURE() << handler << " accepted an unknown function";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Attempt to get an undefined event handler function:no_such_function") + suffix);
        }
    }
    // A speech command passes its hotkey names as separate arguments.
    registry.get_handler_func("Keyboard", "hotkey_combination")(TriggerArgs{"ctrl", "s"});
    // Here s is released before ctrl, unlike key_combination just below, which takes its names as
    // a single list and releases in the order of pressing.
    EXPECT_THAT(keys(), ElementsAre("ke 11 down", "ke 53 down", "ke 53 up", "ke 11 up"));
    desktop->clear_calls();
    registry.get_handler_func("Keyboard", "key_combination")(TriggerArgs{Json::array({"ctrl", "z"})});
    EXPECT_THAT(keys(),
                ElementsAre("si vk=11 scan=1D", "si vk=5A scan=2C", "si vk=11 scan=1D up", "si vk=5A scan=2C up"));
}

// The character is typed by pasting it, so the user's clipboard has to be borrowed and given back.
// Checks the mode switch, the return of text, an empty clipboard and a clipboard that cannot be
// opened.
TEST_F(KeyboardHandlerTest, HashtagPastesOnlyInCorrectionModeAndKeepsTheClipboard) {
    Keyboard kb;
    // Follows the Windows clipboard order: open, empty, set, close. These calls are recorded too,
    // which is why the trace is cleared after the user's text is put in place.
    auto put = [&](const std::string& text) {
        desktop->open_clipboard();
        desktop->empty_clipboard();
        desktop->set_clipboard_text(text);
        desktop->close_clipboard();
    };
    put("user text");
    desktop->clear_calls();
    kb.hashtag();
    EXPECT_TRUE(desktop->calls().empty()) << "correction mode off: nothing at all";

    CorrectionMode::set_correction(true);
    kb.hashtag();
    EXPECT_THAT(keys(), ElementsAre("ke 11 down", "ke 56 down", "ke 56 up", "ke 11 up"));
    ASSERT_FALSE(desktop->calls_named("set_clipboard_text").empty());
    // The first write is the character to paste. A later one gives the user's text back, so
    // looking at the last call would check the wrong thing.
    EXPECT_EQ(desktop->calls_named("set_clipboard_text").front().args["text"], "#");
    EXPECT_EQ(desktop->clipboard(), std::optional<std::string>("user text"));

    desktop->open_clipboard();
    desktop->empty_clipboard();
    desktop->close_clipboard();
    kb.hashtag();
    // With nothing to restore, the pasted character must be removed, not left behind as if the
    // user had copied it.
    EXPECT_FALSE(desktop->clipboard().has_value()) << "an empty clipboard stays empty";

    desktop->clear_calls();
    desktop->fail_next("open_clipboard", 5, -1);
    EXPECT_THROW(kb.hashtag(), RuntimeError);
    // The error has to come before the paste keys. Sending ctrl+V at that point would paste
    // whatever the user had copied.
    EXPECT_TRUE(keys().empty()) << "nothing pasted when the clipboard cannot be opened";
}

// Each mode leads to a help folder and possibly a settings program. The mapping is not a plain
// prefix rule: head_hand belongs to the hand family, and a capital letter in Hand_mouse sends it
// to the general one.
TEST_F(KeyboardHandlerTest, HelpAndSettingsFollowTheModeFamily) {
    struct Case {
        const char* mode;
        const char* folder;
        const char* program;  // "" none
    };
    const Case cases[] = {
        {"hand_mouse", "hand", "GX3-Palmtap-3.11-MFC.exe"},
        {"head_hand", "hand", "GX3-Palmtap-3.11-MFC.exe"},
        {"head_mouse", "head", "GX3-Browline-3.11-MFC.exe"},
        {"fps_shooter", "pseudovr", "GX3-Depthview-3.11-MFC.exe"},
        {"pseudovr_spiderman", "general", ""},
        {"Hand_mouse", "general", ""},
    };
    const std::string cwd = std::filesystem::current_path().string();
    // The settings programs are installed beside this program.
    const std::vector<std::filesystem::path> installed = {program_dir() / "GX3-Palmtap-3.11-MFC.exe",
                                                          program_dir() / "GX3-Browline-3.11-MFC.exe",
                                                          program_dir() / "GX3-Depthview-3.11-MFC.exe"};
    // An existing file beside this program is what settings looks for. The desktop records the
    // start, so the content is not run.
    for (const auto& path : installed) std::ofstream(path) << "#!/bin/sh\n";
    // A guard object removes the files even when an ASSERT leaves the test early.
    // SettingsNeverStartsAProgramFromTheWorkingDirectory depends on this, since it requires the
    // hand program to be absent.
    struct Remove {
        const std::vector<std::filesystem::path>& paths;
        ~Remove() {
            for (const auto& path : paths) std::filesystem::remove(path);
        }
    } remove_installed{installed};
    for (const Case& c : cases) {
        write_current_mode(c.mode);
        // The mode is taken when the keyboard is built. The file is changed right afterwards, so
        // an action that read it again would open the head family's help and fail the check.
        Keyboard kb;
        write_current_mode("head_mouse");  // a later change is not seen
        desktop->clear_calls();
        kb.help();
        kb.settings();
        const auto opened = desktop->calls_named("show_text_file");
        ASSERT_EQ(opened.size(), 1u) << c.mode;
        const auto expected = std::filesystem::absolute(data / "help" / c.folder / "help.txt").lexically_normal();
        EXPECT_EQ(opened[0].args["path"].get<std::string>(), expected.string()) << c.mode;
        const auto started = desktop->calls_named("start_program");
        // The general family has no settings program, so the call must do nothing there, without
        // an error.
        if (std::string(c.program).empty()) {
            EXPECT_TRUE(started.empty()) << c.mode;
        } else {
            ASSERT_EQ(started.size(), 1u) << c.mode;
            EXPECT_EQ(started[0].args["argv"], Json::array({(program_dir() / c.program).string()})) << c.mode;
            EXPECT_EQ(started[0].args["working_dir"].get<std::string>(), cwd) << c.mode;
        }
    }
    std::filesystem::remove(data / "help" / "general" / "help.txt");
    write_current_mode("pseudovr_spiderman");
    Keyboard kb;
    // Unlike a missing settings program, which is passed over quietly, a missing help file is an
    // error for the caller.
    EXPECT_THROW(kb.help(), FileNotFoundError);
}

// A settings program that is not beside this program is not started, even when the working directory
// or the search path holds a file of that name.
TEST_F(KeyboardHandlerTest, SettingsNeverStartsAProgramFromTheWorkingDirectory) {
    const auto previous = std::filesystem::current_path();
    const std::filesystem::path planted = data / "planted";
    std::filesystem::create_directories(planted);
    std::ofstream(planted / "GX3-Palmtap-3.11-MFC.exe") << "#!/bin/sh\n";
    // Made executable, so a search through the working directory or PATH would really find
    // something it could start.
    std::filesystem::permissions(planted / "GX3-Palmtap-3.11-MFC.exe", std::filesystem::perms::owner_all);
    std::filesystem::current_path(planted);
    const char* old_path = std::getenv("PATH");
    // Copied into a string before PATH is changed, because the pointer from getenv may no longer
    // be valid after setenv.
    const std::string saved_path = old_path ? old_path : "";
    ::setenv("PATH", planted.c_str(), 1);
    write_current_mode("hand_mouse");
    // A precondition: if the program were installed here, starting it would be correct and the
    // test would prove nothing.
    ASSERT_FALSE(std::filesystem::exists(program_dir() / "GX3-Palmtap-3.11-MFC.exe"));
    Keyboard kb;
    desktop->clear_calls();
    EXPECT_NO_THROW(kb.settings());
    EXPECT_TRUE(desktop->calls_named("start_program").empty());
    ::setenv("PATH", saved_path.c_str(), 1);
    std::filesystem::current_path(previous);
}

// Covers both entries for speech, with and without a speaker, in normal and correction mode. The
// typed text is rebuilt from the recorded keys, so the real key sequences are tested as well.
TEST_F(KeyboardHandlerTest, TranscribedSpeechIsTypedAfterItsRules) {
    set("modules/speech/correction_enabled", true);
    struct Case {
        const char* phrase;
        bool speaker;
        const char* spk_id;
        const char* spk_name;
        bool correction;
        const char* typed;
    };
    // Normal mode raises the first letter and ends with Enter. A lone i is raised between two
    // spaces, without overlap: in "so i i think" the first match uses up the space the second
    // needs, and "am i" has none after it. Correction mode leaves out Enter and the speaker
    // prefix, and turns words into digits and symbols. Empty phrases type nothing, not even a
    // prefix.
    const Case cases[] = {
        {"hello world", false, "", "", false, "Hello world\n"},
        {"i think i'm right", false, "", "", false, "I think I'm right\n"},
        {"what have i done", false, "", "", false, "What have I done\n"},
        {"so i i think", false, "", "", false, "So I i think\n"},
        {"am i", false, "", "", false, "Am i\n"},
        {"we i've seen", false, "", "", false, "We I've seen\n"},
        {"start correction mode", false, "", "", false, ""},
        {"start correction mode", true, "3", "Guest", true, ""},
        {"please transcribe this", false, "", "", true, ""},
        {"", false, "", "", false, ""},
        {"", true, "", "", false, ""},
        {"Transcribe this", false, "", "", false, "Transcribe this\n"},
        {"hello there", true, "3", "Guest", false, "[3]Guest: Hello there\n"},
        {"hello there", true, "", "", false, "[]Unknown: Hello there\n"},
        {"twenty twenty", false, "", "", true, "2020"},
        {"twenty twenty", true, "3", "Guest", true, "2020"},
        {"teh sum um equals four", false, "", "", true, "the sum = 4"},
    };
    for (const Case& c : cases) {
        // The correction flag is static and shared by all keyboards, so it is set for every case
        // instead of being left over from the one before.
        CorrectionMode::set_correction(c.correction);
        Keyboard kb;
        desktop->clear_calls();
        if (c.speaker) {
            kb.spk_type_write(c.phrase, c.spk_id, c.spk_name);
        } else {
            kb.type_write(c.phrase);
        }
        EXPECT_EQ(typed_text(*desktop), c.typed) << c.phrase << (c.correction ? " (correction)" : "");
        EXPECT_FALSE(any_key_down()) << c.phrase;
    }
    // Letters outside the layout's keys are typed too.
    CorrectionMode::set_correction(false);
    Keyboard kb;
    desktop->clear_calls();
    // The two escaped bytes are the UTF-8 form of an accented e, which has no key of its own on a
    // US layout. It still has to arrive, together with the capital first letter and the final
    // Enter.
    kb.type_write("caf\xC3\xA9");
    EXPECT_EQ(typed_text(*desktop), "Caf\xC3\xA9\n");
}

// Tests the converter alone, without a keyboard or desktop. It replaces runs of number words and
// must leave the other words, the punctuation and digits already present as they are.
TEST(NumberWords, RunsOfNumberWordsBecomeDigits) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Parts combine by size: 2 * 100 + 42 gives 242, and one million plus 200 * 1000 gives
    // 1200000. Parts that cannot combine are written side by side, so "twenty twenty" is 2020. The
    // word "and" is absorbed in "two hundred and five" but stays between two separate numbers or
    // at the end. Ordinals lose their ending: fourth becomes 4.
    const Case cases[] = {
        {"twelve", "12"},
        {"forty-two", "42"},
        {"two hundred forty-two", "242"},
        {"two hundred and five", "205"},
        {"twenty twenty", "2020"},
        {"one two three", "123"},
        {"three thousand four hundred", "3400"},
        {"one million two hundred thousand", "1200000"},
        {"Twenty-One apples", "21 apples"},
        {"the fourth of july", "the 4 of july"},
        {"the twentieth time", "the 20 time"},
        {"first and second", "1 and 2"},
        {"oh seven", "07"},
        {"five apples, six pears.", "5 apples, 6 pears."},
        {"rock and roll", "rock and roll"},
        {"seven and", "7 and"},
        {"hello world", "hello world"},
        {"1,000 people", "1,000 people"},
        {"nine hundred ninety nine", "999"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(convert_number_words(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace gestrel::test
