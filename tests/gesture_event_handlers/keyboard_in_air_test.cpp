// The in-air keyboard: loading and checking the layout file, buttons and their key index, caps
// lock and layout switches, the nearest-key search, the tap and hold timeline, what the overlay
// is given, and the key actions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "gesture_event_handlers/in_air_keyboard.hpp"
#include "gesture_event_handlers/keyboard_loader.hpp"
#include "keyboard_test_support.hpp"
#include "platform/windows_types.hpp"

namespace gestrel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace platform;

// The letter keys stand in two rows at y 100 and 150, 50 pixels apart. "a" alone has a width of
// 45, so its centre is at x 32.5 while "www" below it is centred at x 30, and the two form
// separate columns in the index. Many expected values below depend on this. "unused" has a text
// for x and is still accepted, because no layout names it.
const char* kLayout = R"J({
  "layouts": {
    "letters": ["a", "b", "shift", "caps", "123", "www", "ftp", "mic", "copy", "del"],
    "digits": ["1", "x", "abc"]
  },
  "holdable_special_keys": ["del", "nothing"],
  "keys": {
    "a": {"x": 10, "y": 100, "width": 45},
    "b": {"x": 60, "y": 100},
    "shift": {"x": 110, "y": 100, "action": ["press_special", ["shift"]]},
    "caps": {"x": 160, "y": 100, "action": ["toggle_caps_lock", []], "bg_colour": [1, 2, 3]},
    "123": {"x": 210, "y": 100, "action": ["switch_layout", ["digits"]], "font_size": 1.5},
    "www": {"x": 10, "y": 150, "action": ["link", ["https://example.org/help"]]},
    "ftp": {"x": 60, "y": 150, "action": ["link", ["file:///etc/passwd"]]},
    "mic": {"x": 110, "y": 150, "action": ["speech_to_text", []]},
    "copy": {"x": 160, "y": 150, "action": ["press_special_combination", [["ctrl", "c"]]]},
    "del": {"x": 210, "y": 150, "action": ["press_special", ["delete"]]},
    "1": {"x": 10, "y": 100},
    "x": {"x": 60, "y": 100},
    "abc": {"x": 110, "y": 100, "action": ["switch_layout", ["letters"]]},
    "unused": {"x": "left", "width": 1.5}
  }
})J";

// Stands in for real speech recognition. The running flag follows the calls, so a second press of
// the speech key sees a running transcriber and can stop it, and calls keeps the order for the
// test to compare.
class FakeTranscriber : public TranscriptionControl {
public:
    bool is_running() override { return running; }
    void start_transcribe() override {
        running = true;
        calls.push_back("start");
    }
    void stop_transcribe() override {
        running = false;
        calls.push_back("stop");
    }
    bool running = false;
    std::vector<std::string> calls;
};

// Fixture for the tests that need a loaded layout. It fixes the settings and the layout file, then
// offers helpers to build a keyboard, aim a fingertip and read what was sent.
class InAirTest : public KeyboardTest {
protected:
    // The settings have to be in place before a keyboard or loader is made, because the
    // constructor reads them. The tap window runs from 0.05 to 0.6 and the hold starts at 0.8,
    // which leaves a gap from 0.6 to 0.8 where neither applies. The tests probe that gap with 0.7.
    void SetUp() override {
        KeyboardTest::SetUp();
        set("events/keyboard/single_tap_min_bound", 0.05);
        set("events/keyboard/single_tap_max_bound", 0.6);
        set("events/keyboard/hold_press_min_duration", 0.8);
        set("events/keyboard/default_key_width", 40);
        set("events/keyboard/default_key_height", 40);
        set("events/keyboard/default_key_font_size", 0.8);
        set("events/keyboard/default_key_bg_colour", Json::array({64, 64, 64}));
        set("events/keyboard/gesture_type", "pinched");
        set("events/keyboard/landmarks", Json::array({"index"}));
        set("general/camera/camera_w", 640);
        set("general/camera/camera_h", 480);
        // This is the starting layout; a test may write another one over it, provided it does so
        // before it builds its loader or keyboard.
        layout(kLayout);
    }
    void layout(const std::string& json) { write_text(data / "in_air_keyboard.json", json); }
    std::string full(const std::string& name) const { return (get_data_path() / name).string(); }
    // Puts a fresh Keyboard in kb on each call. Without an argument the in-air keyboard gets a
    // null transcriber, which is the case where speech to text is not available.
    std::unique_ptr<InAirKeyboard> make(std::shared_ptr<TranscriptionControl> t = nullptr) {
        kb = std::make_shared<Keyboard>();
        return std::make_unique<InAirKeyboard>(view, kb, std::move(t));
    }
    // Searches by text because the map is keyed by button centre. The result is null when no
    // button has the text, and tests use that to show that a key such as "A" exists after a
    // rebuild.
    static InAirKeyboard::ButtonPtr find(const InAirKeyboard& k, const std::string& text) {
        for (const auto& [c, b] : k.buttons())
            if (b->text == text) return b;
        return nullptr;
    }
    // A fingertip over the view pixel (px, py).
    static Json tip(double px, double py, const char* finger = "index_tip") {
        // Fingertips are given as fractions of the camera picture, so the divisors must match
        // camera_w and camera_h in SetUp. For example tip(80, 120) gives 0.125 and 0.25, the
        // centre of "b".
        return Json::array({px / 640.0, py / 480.0, finger});
    }
    // Returns what was sent since the calls were last cleared and then clears them, so consecutive
    // checks do not see each other's keys. A bare call with the result dropped discards earlier
    // output.
    std::vector<std::string> sent() {
        auto t = trace();
        desktop->clear_calls();
        return t;
    }
    std::shared_ptr<Keyboard> kb;
};

TEST_F(InAirTest, LoaderReadsTheSettingsAndShowsTheFirstLayoutInFileOrder) {
    KeyboardLoader loader;
    // The setting is "pinched", but the loader puts an underscore in front. Joined to the landmark
    // "index" this gives "index_pinched", the gesture name the other tests pass to click and
    // release.
    EXPECT_EQ(loader.gesture_type, "_pinched");
    EXPECT_EQ(loader.landmarks, std::vector<std::string>{"index"});
    EXPECT_DOUBLE_EQ(loader.single_tap_min, 0.05);
    EXPECT_DOUBLE_EQ(loader.hold_min_duration, 0.8);
    // File order matters here: a container that sorted its names would put "digits" before
    // "letters", and the keyboard would start with "1".
    EXPECT_EQ(loader.current_keyboard_layout.front(), "a") << "\"letters\" comes first in the file";
    // "nothing" is not an entry of "keys", yet it is kept, so names in this list are not checked
    // against the keys.
    EXPECT_EQ(loader.holdable_special_keys, (std::set<std::string>{"del", "nothing"}));
    EXPECT_EQ(loader.keyboard_layouts.begin().key(), "letters");
}

TEST_F(InAirTest, LayoutFileErrorsNameTheFileAndTheKeyPath) {
    // Each case swaps one piece of the valid layout for a broken one, so the error can come from
    // that change alone. The error text is matched as a part of the message, not as the whole of
    // it.
    struct Case {
        std::string from;
        std::string to;
        std::string error;
    };
    const std::string f = full("in_air_keyboard.json");
    // Paths use list positions, so "layouts/digits/1" is the second key of "digits". The type is
    // checked before the range: 1e9 is refused as a real number, while 1000000000 passes as an
    // integer and then fails the limit of 8192. Special key names are case-sensitive, so "Ctrl"
    // fails where "ctrl" loads. Taking the action from "caps" leaves a key that would have to type
    // four characters, and a key without an action may type just one.
    const Case cases[] = {
        {R"("digits": ["1", "x", "abc"])", R"("digits": ["1", "zz", "abc"])",
         "\"layouts/digits/1\" in " + f + " names the key \"zz\", which \"keys\" in " + f + " does not have"},
        {R"("digits": ["1", "x", "abc"])", R"("digits": [])",
         "\"layouts/digits\" in " + f + " must be a non-empty list of key texts, got []"},
        {R"("b": {"x": 60, "y": 100})", R"("b": {"y": 100})",
         "JSON path does not exist: \"keys/b/x\" in " + f + " (a whole number of pixels)"},
        {R"("b": {"x": 60, "y": 100})", R"("b": {"x": 1e9, "y": 100})",
         "\"keys/b/x\" in " + f + " must be an integer number of pixels, got 1000000000.0"},
        {R"("b": {"x": 60, "y": 100})", R"("b": {"x": 1000000000, "y": 100})",
         "\"keys/b/x\" in " + f + " must be a whole number from -8192 to 8192, got 1000000000"},
        {R"("b": {"x": 60, "y": 100})", R"("b": {"x": 60, "y": 100, "width": 0})",
         "\"keys/b/width\" in " + f + " must be a whole number from 1 to 8192, got 0"},
        {R"("b": {"x": 60, "y": 100})", R"("b": {"x": 60, "y": 100, "font_size": 1e30})",
         "\"keys/b/font_size\" in " + f + " must be a number from 0.05 to 20"},
        {R"("b": {"x": 60, "y": 100})", R"("b": {"x": 60, "y": 100, "bg_colour": [0, 0, 300]})",
         "\"keys/b/bg_colour/2\" in " + f + " must be a number from 0 to 255, got 300"},
        {R"("b": {"x": 60, "y": 100})", R"("b": {"x": 60, "y": 100, "bg_colour": [0, 0]})",
         "\"keys/b/bg_colour\" in " + f + " must be a list of 3 to 3 numbers"},
        {R"(["link", ["https://example.org/help"]])",
         R"(["link", ["https://example.org/)" + std::string(3000, 'a') + R"("]])",
         "\"keys/www/action/1/0\" in " + f + " is longer than 2048 characters"},
        {R"("b": {"x": 60, "y": 100})", R"("b": {"x": 60, "y": 100, "action": ["jump", []]})",
         "\"keys/b/action/0\" in " + f +
             " must be one of the actions \"link\", \"speech_to_text\", "
             "\"toggle_caps_lock\", \"press_special\", \"switch_layout\" and \"press_special_combination\", got "
             "\"jump\""},
        {R"(["switch_layout", ["digits"]])", R"(["switch_layout", ["nope"]])",
         "\"keys/123/action/1/0\" in " + f + " names the layout \"nope\", which \"layouts\" in " + f +
             " does not have"},
        {R"(["press_special", ["shift"]])", R"(["press_special", ["hyper"]])",
         "\"keys/shift/action/1/0\" in " + f + " must be the name of a special key, got \"hyper\""},
        {R"([["ctrl", "c"]])", R"([["Ctrl", "c"]])",
         "\"keys/copy/action/1/0/0\" in " + f + " must be a character or the name of a special key, got \"Ctrl\""},
        {R"("x": {"x": 60, "y": 100})", R"("xy": {"x": 60, "y": 100})",
         "\"layouts/digits/1\" in " + f + " names the key \"x\", which \"keys\" in " + f + " does not have"},
        {R"("caps": {"x": 160, "y": 100, "action": ["toggle_caps_lock", []])", R"("caps": {"x": 160, "y": 100)",
         "\"keys/caps\" in " + f + " has no \"action\", so it types its own text, which must then be one character"},
        {R"(["link", ["https://example.org/help"]])", R"(["link", []])",
         "\"keys/www/action/1\" in " + f + " must hold one text for \"link\", got []"},
    };
    for (const Case& c : cases) {
        std::string text = kLayout;
        const auto at = text.find(c.from);
        // Guards against edits to kLayout: if the piece to replace is no longer there, the test
        // stops and names it, where replace would throw out_of_range without saying which case was
        // at fault.
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        layout(text);
        // An exception that is not a ValueError escapes the loop and fails the test, so even the
        // missing "x" of a key has to arrive as a ValueError.
        try {
            KeyboardLoader loader;
            ADD_FAILURE() << "accepted: " << c.to;
        } catch (const ValueError& e) {
            EXPECT_THAT(std::string(e.what()), HasSubstr(c.error)) << c.to;
        }
    }
    // Damage to the file as a whole is told apart by type: an empty set of layouts is a bad value,
    // an absent "keys" section is a KeyError, and an absent file is a FileNotFoundError.
    layout(R"J({"layouts": {}, "holdable_special_keys": [], "keys": {}})J");
    EXPECT_THROW(KeyboardLoader(), ValueError);
    layout(R"J({"layouts": {"l": ["a"]}, "holdable_special_keys": []})J");
    EXPECT_THROW(KeyboardLoader(), KeyError);
    std::filesystem::remove(data / "in_air_keyboard.json");
    EXPECT_THROW(KeyboardLoader(), FileNotFoundError);
}

TEST_F(InAirTest, ButtonsTakeTheirAttributesOrTheDefaults) {
    auto k = make();
    auto a = find(*k, "a");
    ASSERT_TRUE(a);
    // The width comes from the key itself and the height from the default, so the two are filled
    // in independently.
    EXPECT_EQ(a->get_size(), std::make_pair(45, 40));
    EXPECT_DOUBLE_EQ(a->font_size, 0.8);
    EXPECT_EQ(find(*k, "caps")->bg_colour, (std::array<std::uint8_t, 3>{1, 2, 3}));
    EXPECT_DOUBLE_EQ(find(*k, "123")->font_size, 1.5);
    EXPECT_EQ(find(*k, "b")->bg_colour, (std::array<std::uint8_t, 3>{64, 64, 64}));

    struct Case {
        Json key;
        const char* error;  // "" accepted
    };
    // The number type is strict in both directions: font_size needs a real number, so 1 is refused
    // and 1.0 accepted, while width needs an integer, so 60.0 is refused. In the last case both
    // bg_colour and width are wrong and the message names width, which pins the order of the
    // checks.
    const Case cases[] = {
        {{{"x", 0}, {"y", 0}, {"font_size", 1}}, "Unknown key font_size"},
        {{{"x", 0}, {"y", 0}, {"font_size", 1.0}}, ""},
        {{{"x", 0}, {"y", 0}, {"width", 60.0}}, "Unknown key width"},
        {{{"x", 0}, {"y", 0}, {"height", "40"}}, "Unknown key height"},
        {{{"x", 0}, {"y", 0}, {"bg_colour", 3}}, "Unknown key bg_colour"},
        {{{"x", 0}, {"y", 0}, {"bg_colour", 3}, {"width", 1.5}}, "Unknown key width"},
    };
    for (const Case& c : cases) {
        if (std::string(c.error).empty()) {
            EXPECT_NO_THROW(k->get_attributes(c.key)) << c.key.dump();
            continue;
        }
        try {
            k->get_attributes(c.key);
            ADD_FAILURE() << c.key.dump();
        } catch (const TypeError& e) {
            // Compares the whole message, unlike the layout file test, which looks for a part.
            EXPECT_STREQ(e.what(), c.error) << c.key.dump();
        }
    }
    // A default given as a real number is used unchanged.
    set("events/keyboard/default_key_font_size", 2);
    // A new keyboard is needed for the changed setting to count. Element 2 of the attributes is
    // the font size, and the integer 2 passes here although a key's own integer font_size is
    // refused above.
    auto k2 = make();
    EXPECT_EQ(k2->get_attributes(Json{{"x", 0}, {"y", 0}})[2], Json(2));
}

TEST_F(InAirTest, KeyIndexHoldsCentresSortedWithRepeats) {
    auto k = make();
    EXPECT_EQ(k->buttons().size(), 10u);
    // Buttons are keyed by centre: 10 + 45 / 2 = 32.5 and 100 + 40 / 2 = 120.
    EXPECT_TRUE(k->buttons().count({32.5, 120.0})) << "a key at x 10 of width 45";
    EXPECT_TRUE(std::is_sorted(k->button_x_coords().begin(), k->button_x_coords().end()));
    // The list has one entry per button, not per column: 30 and 32.5 once each, then 80, 130, 180
    // and 230 twice.
    EXPECT_EQ(k->button_x_coords().size(), 10u);
    // Column 80 holds "b" at 120 and "ftp" at 170, in ascending order.
    EXPECT_EQ(k->button_y_coords().at(80.0), (std::vector<double>{120.0, 170.0}));

    k->update_buttons({"a", "b", "a"});  // the same centre twice: the later button wins
    EXPECT_EQ(k->buttons().size(), 2u);
    // The map drops the repeated centre but the coordinate lists keep it, so their sizes may
    // differ from the number of buttons. Code that walks the lists has to cope with equal
    // neighbours.
    EXPECT_EQ(k->button_x_coords(), (std::vector<double>{32.5, 32.5, 80.0}));
    EXPECT_EQ(k->button_y_coords().at(32.5), (std::vector<double>{120.0, 120.0}));
}

TEST(InAirClosest, ClosestValueTakesTheSmallerOnATie) {
    const std::vector<double> lst{10, 20, 30};
    struct Case {
        double num;
        double expected;
    };
    // 15 is 5 away from both 10 and 20 and goes to 10, whereas 16 is nearer to 20. Numbers beyond
    // either end give the end value, and a list of one always gives its single entry.
    const Case cases[] = {{-5, 10}, {10, 10}, {14, 10}, {15, 10}, {16, 20}, {25, 20}, {29, 30}, {99, 30}};
    for (const Case& c : cases) EXPECT_EQ(InAirKeyboard::find_closest_value(c.num, lst), c.expected) << c.num;
    EXPECT_EQ(InAirKeyboard::find_closest_value(3, {7}), 7);
}

TEST_F(InAirTest, NearestKeySearchGoesColumnFirstAndBordersAreInside) {
    auto k = make();
    struct Case {
        double px, py;
        const char* nearest;
        bool inside;
    };
    // The column is chosen by x alone and then the key by y within it, so the result may not be
    // the key nearest in a straight line. At (35, 165) column 32.5 is 2.5 away and column 30 is 5
    // away. Column 32.5 holds just "a", so "a" is returned although the point lies on "www". At
    // (-50, 120) column 30 wins, and its sole key is "www", even though the point is level with
    // "a".
    const Case cases[] = {
        {80, 120, "b", true},      // centre
        {60, 100, "b", true},      // top-left corner: all bounds inclusive
        {100, 140, "b", true},     // bottom-right corner
        {56.25, 120, "a", false},  // halfway between the columns 32.5 and 80: the smaller one
        {-50, 120, "www", false},  // left of every key: the first column (centre x 30)
        {900, 120, "123", false},  // right of every key: the last column
        {80, 0, "b", false},       // above a column: its first key
        {80, 470, "ftp", true},    // below: its last key (inside only on its rows)
        {35, 165, "a", false},     // inside "www", but the nearest column is "a"'s
    };
    for (const Case& c : cases) {
        const auto [position, key] = k->get_closest_key(c.px / 640.0, c.py / 480.0);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->text, c.nearest) << c.px << "," << c.py;
        if (std::string(c.nearest) == "ftp") continue;
        EXPECT_EQ(InAirKeyboard::check_if_inside_button_boundary(position, *key), c.inside) << c.px << "," << c.py;
    }
}

TEST_F(InAirTest, TapSendsTheLatchedKeyOnceAndHoldRepeatsIt) {
    auto k = make();
    const std::string g = "index_pinched";
    const Json on_b = Json{{"dom_hand", Json::array({tip(80, 120)})}};
    // One frame of the timeline. The steps share one keyboard, so their order matters: the latched
    // key and the record of a tap already taken carry over from step to step.
    struct Step {
        std::optional<double> held;  // none: released
        std::vector<std::string> sent;
        bool shown_pressed;
    };
    const std::vector<std::string> b_tap{"si vk=42 scan=30", "si vk=42 scan=30 up"};
    // With the bounds of SetUp, 0.01 lies below 0.05, 0.1 and 0.3 lie in the tap window, 0.7 falls
    // in the gap and 0.9 is past 0.8. The last 0.6 sends again because the release before it ended
    // the earlier tap.
    const Step steps[] = {
        {std::nullopt, {}, false},                             // latch b
        {0.01, {}, false},                                     // too short for a tap
        {0.1, b_tap, true},                                    // in the tap window: once
        {0.3, {}, true},                                       // still in the window: already taken
        {0.7, {}, false},                                      // past the window, before the hold
        {0.9, b_tap, true},                                    // held: every frame
        {1.0, b_tap, true},        {std::nullopt, {}, false},  // released: latched again
        {0.6, b_tap, true},                                    // the window's end is inclusive
    };
    int frame = 0;
    for (const Step& s : steps) {
        ++frame;
        // The gesture state is set before key_selection runs, since that call decides from it what
        // to send in this frame.
        if (s.held) {
            k->click("dom_hand", g, *s.held);
        } else {
            k->release("dom_hand", g);
        }
        // Emptied per frame, so the size check below proves that the overlay gets exactly one
        // update, even in frames that send nothing.
        view.updates.clear();
        k->key_selection(on_b);
        EXPECT_EQ(sent(), s.sent) << "frame " << frame;
        ASSERT_EQ(view.updates.size(), 1u);
        const Json& u = view.updates[0].second;
        EXPECT_EQ(view.updates[0].first, "in_air_keyboard_element");
        EXPECT_EQ(u["buttons"].size(), 10u);
        ASSERT_EQ(u["hovered_keys"].size(), 1u) << "frame " << frame;
        // hovered_keys holds names that index the "buttons" object, not key texts, so the text has
        // to be looked up.
        EXPECT_EQ(u["buttons"][u["hovered_keys"][0].get<std::string>()]["text"], "b");
        // The pressed look follows the tap window and the hold, not the sending: at 0.3 nothing is
        // sent, yet the key is still shown as pressed.
        EXPECT_EQ(u["clicked_keys"].size(), s.shown_pressed ? 1u : 0u) << "frame " << frame;
    }
}

TEST_F(InAirTest, SpecialKeysTapOnceUnlessHoldable) {
    auto k = make();
    const std::string g = "index_pinched";
    // Runs one whole gesture: the release and the frame after it latch the key under the
    // fingertip, then each held time is one frame whose output is collected separately.
    auto frames = [&](double x, double y, std::initializer_list<double> helds) {
        k->release("dom_hand", g);
        const Json at = Json{{"dom_hand", Json::array({tip(x, y)})}};
        k->key_selection(at);
        std::vector<std::vector<std::string>> out;
        for (double h : helds) {
            k->click("dom_hand", g, h);
            k->key_selection(at);
            out.push_back(sent());
        }
        return out;
    };
    // Both keys of the combination go down before either comes up, and they come up in the order
    // they were pressed.
    const std::vector<std::string> copy{"si vk=11 scan=1D", "si vk=43 scan=2E", "si vk=11 scan=1D up",
                                        "si vk=43 scan=2E up"};
    // "copy" is not in holdable_special_keys, so the frames at 0.9 and 1.0 send nothing after the
    // tap.
    EXPECT_EQ(frames(180, 170, {0.1, 0.9, 1.0}), (std::vector<std::vector<std::string>>{copy, {}, {}}));
    const std::vector<std::string> del{"si vk=2E scan=53 ext", "si vk=2E scan=53 ext up"};
    // "del" is in holdable_special_keys, so it is sent by the tap and again in both frames past
    // 0.8.
    EXPECT_EQ(frames(230, 170, {0.1, 0.9, 1.0}), (std::vector<std::vector<std::string>>{del, del, del}));
    // A held time that jumps over the tap window sends no tap.
    EXPECT_EQ(frames(80, 120, {0.01, 0.7}), (std::vector<std::vector<std::string>>{{}, {}}));
}

TEST_F(InAirTest, LatchingEdgeCases) {
    auto k = make();
    const std::string g = "index_pinched";
    // On before anything was latched: the tap sends nothing but is taken.
    k->click("dom_hand", g, 0.1);
    k->key_selection(Json{{"dom_hand", Json::array({tip(80, 120)})}});
    EXPECT_TRUE(sent().empty());
    // The gesture counts as pressed although nothing was sent, so the tap is used up and does not
    // fire late.
    EXPECT_TRUE(k->hands()["dom_hand"].pressed[g]);
    EXPECT_EQ(view.updates.back().second["clicked_keys"].size(), 0u) << "the empty entry matches no key";

    // Sliding onto another key while held: the latched key is sent.
    k->release("dom_hand", g);
    k->key_selection(Json{{"dom_hand", Json::array({tip(80, 120)})}});  // latch b
    k->click("dom_hand", g, 0.9);
    // x 32 is on "a", but the key was latched at the last released frame, so a finger that drifts
    // during a pinch does not change what is typed.
    k->key_selection(Json{{"dom_hand", Json::array({tip(32, 120)})}});  // over a
    EXPECT_THAT(sent(), ElementsAre("si vk=42 scan=30", "si vk=42 scan=30 up"));

    // Outside every key nothing happens and the tap waits for a frame inside a key.
    k->release("dom_hand", g);
    k->key_selection(Json{{"dom_hand", Json::array({tip(80, 120)})}});
    k->click("dom_hand", g, 0.2);
    // The nearest key to (400, 400) is "del", whose area ends well before it. Being nearest is not
    // enough to press a key or to hover over it.
    k->key_selection(Json{{"dom_hand", Json::array({tip(400, 400)})}});
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(view.updates.back().second["hovered_keys"].size(), 0u);
    k->click("dom_hand", g, 0.3);
    k->key_selection(Json{{"dom_hand", Json::array({tip(80, 120)})}});
    // The held time of 0.3 is still in the window and the frame outside left the tap untaken, so
    // it fires now.
    EXPECT_THAT(sent(), ElementsAre("si vk=42 scan=30", "si vk=42 scan=30 up"));

    // Two hands over the same key tapping in one frame: sent once.
    for (const char* hand : {"dom_hand", "off_hand"}) {
        k->release(hand, g);
    }
    const Json both = Json{{"dom_hand", Json::array({tip(80, 120)})}, {"off_hand", Json::array({tip(81, 121)})}};
    // Both hands need a released frame over the key first, otherwise the second hand would have
    // nothing latched and the single send would prove nothing.
    k->key_selection(both);
    k->click("dom_hand", g, 0.1);
    k->click("off_hand", g, 0.1);
    k->key_selection(both);
    EXPECT_THAT(sent(), ElementsAre("si vk=42 scan=30", "si vk=42 scan=30 up"));
    EXPECT_EQ(view.updates.back().second["hovered_keys"].size(), 1u);

    // Clearing the picture leaves a gesture that is on as it is, until its release.
    k->click("dom_hand", g, 0.2);
    k->clear_keyboard_keys();
    EXPECT_TRUE(k->hands()["dom_hand"].key_activate[g]);
    EXPECT_EQ(k->hands()["dom_hand"].time_held[g], std::optional<double>(0.2));
    k->release("dom_hand", g);
    // A release empties the held time instead of setting it to zero.
    EXPECT_FALSE(k->hands()["dom_hand"].time_held[g].has_value());

    // A rebuild while the gesture is on keeps the latched key of the earlier build, with its text.
    k->key_selection(Json{{"dom_hand", Json::array({tip(80, 120)})}});  // latch b
    k->click("dom_hand", g, 0.9);
    // The toggle replaces the buttons while "b" is latched, so the latched button has to stay
    // usable after it has left the map.
    k->toggle_caps_lock();
    sent();
    k->key_selection(Json{{"dom_hand", Json::array({tip(80, 120)})}});
    EXPECT_THAT(sent(), ElementsAre("si vk=42 scan=30", "si vk=42 scan=30 up")) << "the old lower-case b";
    k->release("dom_hand", g);
    k->key_selection(Json{{"dom_hand", Json::array({tip(80, 120)})}});  // latch B
    k->click("dom_hand", g, 0.9);
    k->key_selection(Json{{"dom_hand", Json::array({tip(80, 120)})}});
    // The capital goes out as a Unicode character, hex 42 being "B", with no virtual key. The
    // lower-case letter above is sent by its virtual key and scan code.
    EXPECT_THAT(sent(), ElementsAre("si vk=0 scan=42 uni", "si vk=0 scan=42 up uni"));
    k->toggle_caps_lock();
    k->release("dom_hand", g);

    // An empty map shows the keyboard with nothing hovered and sends nothing.
    k->key_selection(Json::object());
    EXPECT_TRUE(sent().empty());
    // A frame without hands still carries the ten buttons, so the keyboard stays on view.
    EXPECT_EQ(view.updates.back().second["buttons"].size(), 10u);
    EXPECT_EQ(view.updates.back().second["hovered_keys"].size(), 0u);
}

TEST_F(InAirTest, CapsLockAndLayoutSwitchRebuildTheKeys) {
    auto k = make();
    const std::string g = "index_pinched";
    // A released frame latches the key and a frame at 0.1 taps it; without the first one the tap
    // would send nothing.
    auto tap = [&](double x, double y) {
        k->release("dom_hand", g);
        k->key_selection(Json{{"dom_hand", Json::array({tip(x, y)})}});
        k->click("dom_hand", g, 0.1);
        k->key_selection(Json{{"dom_hand", Json::array({tip(x, y)})}});
    };
    tap(180, 120);  // caps
    EXPECT_TRUE(k->caps_lock());
    EXPECT_TRUE(find(*k, "A"));
    EXPECT_TRUE(find(*k, "shift")) << "keys with an action keep their text";
    // Caps lock here is a state of the in-air keyboard: it rebuilds the buttons with upper-case
    // texts and leaves the desktop's toggle alone.
    EXPECT_FALSE(desktop->get_key_state(VK_CAPITAL) & KEY_STATE_TOGGLED) << "the system's Caps Lock is untouched";
    desktop->clear_calls();
    tap(80, 120);  // B
    EXPECT_THAT(sent(), ElementsAre("si vk=0 scan=42 uni", "si vk=0 scan=42 up uni"));

    tap(230, 120);  // 123
    EXPECT_TRUE(find(*k, "X")) << "caps lock carries over";
    EXPECT_EQ(k->buttons().size(), 3u);
    const auto before = k->buttons();
    EXPECT_THROW(k->switch_keyboard_layout("nope"), RuntimeError);
    // Compares the maps with their button pointers, so an unknown layout name has to be refused
    // before any rebuilding starts; new buttons with the same content would fail too.
    EXPECT_EQ(k->buttons(), before) << "the same buttons stay";
    k->switch_keyboard_layout("letters");
    k->toggle_caps_lock();
    EXPECT_TRUE(find(*k, "a"));
}

TEST_F(InAirTest, ModifierKeyAppliesToTheNextKeyAndIsLetGoOnClear) {
    auto k = make();
    const std::string g = "index_pinched";
    auto tap = [&](double x, double y) {
        k->release("dom_hand", g);
        k->key_selection(Json{{"dom_hand", Json::array({tip(x, y)})}});
        k->click("dom_hand", g, 0.1);
        k->key_selection(Json{{"dom_hand", Json::array({tip(x, y)})}});
    };
    tap(130, 120);  // shift
    // The tap on "shift" sends the key down without the matching up, and the key stays down until
    // another key has been typed.
    EXPECT_TRUE(desktop->get_key_state(VK_LSHIFT) & KEY_STATE_DOWN);
    tap(80, 120);  // b, shifted
    // Covers both taps, as nothing was read in between: shift goes down, the capital is typed, and
    // shift comes up by itself after it.
    EXPECT_THAT(sent(), ElementsAre("si vk=A0 scan=2A", "si vk=0 scan=42 uni", "si vk=0 scan=42 up uni",
                                    "si vk=A0 scan=2A up"));
    tap(130, 120);
    view.updates.clear();
    // The second shift is still down at this point with no key to end it. Clearing has to release
    // it, or the modifier would stay down on the desktop.
    k->clear_keyboard_keys();
    EXPECT_FALSE(desktop->get_key_state(VK_LSHIFT) & KEY_STATE_DOWN) << "a mode switch lets go of the modifier";
    ASSERT_EQ(view.updates.size(), 1u);
    // The cleared picture has the same three fields as a normal update, all empty, so the overlay
    // receives one shape of data.
    EXPECT_EQ(view.updates[0].second,
              (Json{{"buttons", Json::object()}, {"hovered_keys", Json::array()}, {"clicked_keys", Json::array()}}));
}

TEST_F(InAirTest, LinksOpenOnlyWebAddressesAndTheSpeechKeyToggles) {
    auto transcriber = std::make_shared<FakeTranscriber>();
    auto k = make(transcriber);
    k->open_link("https://example.org/help");
    // The scheme is matched without regard to case, so this address is opened like the lower-case
    // one.
    k->open_link("HTTP://example.org");
    LogCapture log(data.path());
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "calc.exe", "httpx://a", ""})
        k->open_link(bad);
    const auto opened = desktop->calls_named("shell_open");
    // The refused addresses never reach the desktop: just the first two links are recorded.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].args["target"], "https://example.org/help");
    int refused = 0;
    for (const auto& line : log.lines())
        refused += line.find("only http and https addresses are opened") != std::string::npos;
    EXPECT_EQ(refused, 5);

    // An opener that fails (missing, or the link refused) is told to the user; the keyboard goes on.
    for (const std::uint32_t code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED}) {
        desktop->fail_next("shell_open", code);
        EXPECT_NO_THROW(k->open_link("https://example.org/help")) << code;
    }
    int link_failures = 0;
    for (const auto& line : log.lines())
        link_failures += line.find("The link 'https://example.org/help' could not be opened") != std::string::npos;
    EXPECT_EQ(link_failures, 2);
    k->open_link("https://example.org/help");
    // Two links opened at the start, two failed attempts and one after them make five, so failed
    // attempts are recorded as calls too.
    EXPECT_EQ(desktop->calls_named("shell_open").size(), 5u);

    k->speech_to_text();
    k->speech_to_text();
    EXPECT_THAT(transcriber->calls, ElementsAre("start", "stop"));

    // Without a transcriber the speech key writes a log line and does nothing worse, such as using
    // a null pointer.
    auto without = make(nullptr);
    without->speech_to_text();
    bool told = false;
    for (const auto& line : log.lines())
        told = told || line.find("Speech to text is not available") != std::string::npos;
    EXPECT_TRUE(told);

    // A wrong name given directly is a KeyError, while the same name in the layout file is already
    // stopped by the loader as a ValueError.
    EXPECT_THROW(k->press_special_key("hyper"), KeyError);
    EXPECT_EQ(k->get_key_details(*find(*k, "b"))["x"], 60);
    // This button belongs to no key of the keyboard, so there are no details to return and the
    // call throws.
    Button stray("Q", 0, 0, 1, 1, 1.0, {0, 0, 0}, Json());
    EXPECT_THROW(k->get_key_details(stray), RuntimeError);
}

// Runs the real layout file through the loader. The loader refuses a switch_layout action that
// names an unknown layout, so building the keyboard already checks the targets of the switches;
// the loop then builds each layout in turn.
TEST_F(InAirTest, ShippedLayoutLoadsAndEverySwitchReachesALayout) {
    write_text(data / "in_air_keyboard.json", read_text(source_data_dir() / "in_air_keyboard.json"));
    Config::reset_for_tests();
    auto k = make();
    const Json& layouts = k->keyboard_loader().keyboard_layouts;
    for (const auto& [name, texts] : layouts.items()) {
        EXPECT_NO_THROW(k->switch_keyboard_layout(name)) << name;
        EXPECT_FALSE(k->buttons().empty()) << name;
        // Two toggles build the layout once in upper case and once back, and leave caps lock off
        // for the next layout.
        k->toggle_caps_lock();
        k->toggle_caps_lock();
    }
}

}  // namespace
}  // namespace gestrel::test
