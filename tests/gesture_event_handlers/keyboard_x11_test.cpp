// Typing on a real X display (xvfb-run): transcribed speech and in-air key taps reach the focused
// window as the characters they stand for. Checks read back through a connection of their own.
#include <gtest/gtest.h>
// Xlib's macros must come after the test framework's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "gesture_event_handlers/correction_mode.hpp"
#include "gesture_event_handlers/fail_safe_switches.hpp"
#include "gesture_event_handlers/keyboard.hpp"
#include "platform/x11_desktop.hpp"
#include "support/temp_data_dir.hpp"
#include "support/x11_test_window.hpp"

namespace gestrel::test {
namespace {

using namespace std::chrono_literals;

// A focused window of its own connection that collects key presses.
class TypingWindow : public X11TestWindow {
public:
    TypingWindow() : X11TestWindow(100, 100, 400, 300, KeyPressMask | KeyReleaseMask, true) {}

    // The text of the key presses that arrive until `expected` is in or the limit passes; keys
    // without a Latin-1 character are written as <keysym name>.
    std::string typed(const std::string& expected) {
        std::string text;
        poll(
            [&](const XEvent& event) {
                if (event.type != KeyPress) return;
                XKeyEvent key = event.xkey;
                char buf[16] = {};
                KeySym sym = NoSymbol;
                const int n = XLookupString(&key, buf, sizeof buf, &sym, nullptr);
                if (sym == XK_Return) {
                    text += '\n';
                } else if (sym >= 0xA0 && sym <= 0xFF) {
                    text += static_cast<char>(0xC0 | (sym >> 6));
                    text += static_cast<char>(0x80 | (sym & 0x3F));
                } else if (n == 1 && static_cast<unsigned char>(buf[0]) >= 0x20 && buf[0] != 0x7F) {
                    text += buf[0];
                } else if (!IsModifierKey(sym)) {
                    const char* name = XKeysymToString(sym);
                    text += std::string("<") + (name ? name : "?") + ">";
                }
            },
            [&] { return text == expected; });
        return text;
    }
};

class KeyboardX11Test : public testing::Test {
protected:
    void SetUp() override {
        Config::reset_for_tests();
        rearm_fail_safes_for_tests();
        CorrectionMode::set_correction(false);
        desktop = platform::X11Desktop::open();
        ASSERT_TRUE(desktop) << "no X display (run under xvfb-run)";
        previous = platform::set_desktop(desktop);
        desktop->set_cursor_pos(300, 250);  // inside the window, away from the corners
    }
    void TearDown() override {
        if (previous) platform::set_desktop(previous);
        Config::reset_for_tests();
    }

    TempDataDir data;
    std::shared_ptr<platform::X11Desktop> desktop;
    std::shared_ptr<platform::Desktop> previous;
};

TEST_F(KeyboardX11Test, TypedSpeechAndKeyTapsReachTheFocusedWindow) {
    TypingWindow window;
    ASSERT_TRUE(window.ok());
    Keyboard kb;
    kb.type_write("hello i'm here");
    EXPECT_EQ(window.typed("Hello I'm here\n"), "Hello I'm here\n");

    VirtualKeyInput::typewrite("A1 #?\xC3\xA9");
    EXPECT_EQ(window.typed("A1 #?\xC3\xA9"), "A1 #?\xC3\xA9");

    // In-air keys: a tap per key, a held Shift that applies to the next key only.
    kb.press(std::string("o"));
    kb.press(kb.special_keys().at("shift"));
    kb.press(std::string("k"));
    kb.press(std::string("k"));
    kb.press(kb.special_keys().at("space"));
    EXPECT_EQ(window.typed("oKk "), "oKk ");

    // Scan codes, extended ones included, reach their keys.
    ScanCodeInput::press(std::vector<std::string>{"h", "home", "up", "delete", "pagedown"});
    EXPECT_EQ(window.typed("h<Home><Up><Delete><Next>"), "h<Home><Up><Delete><Next>");
}

}  // namespace
}  // namespace gestrel::test
