// The three desktop key senders: what each sends for keys and combinations, their pauses and
// their corner fail-safes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gesture_event_handlers/key_senders.hpp"
#include "keyboard_test_support.hpp"
#include "platform/windows_types.hpp"

namespace gestrel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace platform;

using SenderTest = KeyboardTest;

// A press is a key down and a key up, each followed by its own 0.1 second pause, and then one
// closing pause, which makes three sleeps for two records.
TEST_F(SenderTest, ScanCodePressHoldsTheKeyAPauseAndEndsWithAnotherPause) {
    ScanCodeInput::press("a");
    EXPECT_THAT(trace(),
                ElementsAre("si vk=0 scan=1E sc", "sleep 0.1", "si vk=0 scan=1E up sc", "sleep 0.1", "sleep 0.1"));

    desktop->clear_calls();
    // A list is a run of separate taps, not a combination: ctrl (1D) is up again before c (2E)
    // goes down. The closing pause comes once for the whole list, so two keys give five sleeps,
    // not six.
    ScanCodeInput::press(std::vector<std::string>{"ctrl", "c"});
    EXPECT_THAT(trace(),
                ElementsAre("si vk=0 scan=1D sc", "sleep 0.1", "si vk=0 scan=1D up sc", "sleep 0.1",
                            "si vk=0 scan=2E sc", "sleep 0.1", "si vk=0 scan=2E up sc", "sleep 0.1", "sleep 0.1"));
}

// With Num Lock on, the arrow's own record is wrapped in an E0 pair: E0 goes down before it and
// comes up after it. The two records of each half share one pause, so the number of sleeps is the
// same in both cases.
TEST_F(SenderTest, ScanCodeArrowsCarryTheE0EventOnlyWhileNumLockIsOn) {
    struct Case {
        bool num_lock;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {true,
         {"si vk=0 scan=E0 sc", "si vk=0 scan=48 ext sc", "sleep 0.1", "si vk=0 scan=48 ext up sc",
          "si vk=0 scan=E0 up sc", "sleep 0.1", "sleep 0.1"}},
        {false, {"si vk=0 scan=48 ext sc", "sleep 0.1", "si vk=0 scan=48 ext up sc", "sleep 0.1", "sleep 0.1"}},
    };
    for (const Case& c : cases) {
        desktop->set_num_lock(c.num_lock);
        desktop->clear_calls();
        ScanCodeInput::press("up");
        EXPECT_THAT(trace(), ElementsAreArray(c.expected)) << "num lock " << c.num_lock;
    }
}

// The ext flag tells these keys from others with the same scan code: 1D with it is the right Ctrl,
// while plain 1D is what "ctrl" sends.
TEST_F(SenderTest, ScanCodeExtendedKeysReachTheirKeys) {
    struct Case {
        const char* name;
        const char* record;
        std::uint16_t vk;
    };
    const Case cases[] = {
        {"insert", "si vk=0 scan=52 ext sc", VK_INSERT},  {"home", "si vk=0 scan=47 ext sc", VK_HOME},
        {"pageup", "si vk=0 scan=49 ext sc", VK_PRIOR},   {"pagedown", "si vk=0 scan=51 ext sc", VK_NEXT},
        {"delete", "si vk=0 scan=53 ext sc", VK_DELETE},  {"end", "si vk=0 scan=4F ext sc", VK_END},
        {"win", "si vk=0 scan=5B ext sc", VK_LWIN},       {"winright", "si vk=0 scan=5C ext sc", VK_RWIN},
        {"apps", "si vk=0 scan=5D ext sc", VK_APPS},      {"ctrlright", "si vk=0 scan=1D ext sc", VK_RCONTROL},
        {"altright", "si vk=0 scan=38 ext sc", VK_RMENU}, {"divide", "si vk=0 scan=35 ext sc", VK_DIVIDE},
    };
    for (const Case& c : cases) {
        desktop->clear_calls();
        ScanCodeInput::key_down(c.name);
        EXPECT_THAT(trace(), ElementsAre(c.record, "sleep 0.1")) << c.name;
        // The record alone doesn't show which key it means, so the desktop's key state is read
        // back under the expected virtual key.
        EXPECT_TRUE(desktop->get_key_state(c.vk) & KEY_STATE_DOWN) << c.name << " did not reach its key";
        // The key is let go before the next case, so that no key stays held while another is
        // checked.
        ScanCodeInput::key_up(c.name);
        EXPECT_FALSE(desktop->get_key_state(c.vk) & KEY_STATE_DOWN) << c.name;
    }
}

TEST_F(SenderTest, ScanCodeNamesAreExactExceptInAPress) {
    // key_down looks the name up as it is written, so the capital S finds no key. The pause still
    // happens when nothing is sent.
    ScanCodeInput::key_down("Shift");
    ScanCodeInput::key_down("volumeup");
    EXPECT_THAT(trace(), ElementsAre("sleep 0.1", "sleep 0.1")) << "unknown names send nothing and raise nothing";
    desktop->clear_calls();
    // press accepts the same spelling and sends 2A, the code for shift.
    ScanCodeInput::press("Shift");
    EXPECT_THAT(trace(),
                ElementsAre("si vk=0 scan=2A sc", "sleep 0.1", "si vk=0 scan=2A up sc", "sleep 0.1", "sleep 0.1"));
}

// The scan code sender refuses at the origin only, the virtual key sender at all four corners of
// the 1920 x 1080 monitor. One pixel away, at (1, 0), both send.
TEST_F(SenderTest, FailSafesRefuseInTheirCornersOnly) {
    struct Case {
        Point cursor;
        bool scan_refuses;
        bool vk_refuses;
    };
    const Case cases[] = {
        {{0, 0}, true, true},        {{1919, 0}, false, true}, {{0, 1079}, false, true},
        {{1919, 1079}, false, true}, {{1, 0}, false, false},   {{500, 500}, false, false},
    };
    for (bool armed : {true, false}) {
        // The switches outlive a single call, so each round starts by arming both and the second
        // round then disarms them.
        rearm_fail_safes_for_tests();
        if (!armed) {
            disarm_scan_code_fail_safe();
            disarm_virtual_key_fail_safe();
        }
        for (const Case& c : cases) {
            desktop->set_cursor(c.cursor);
            desktop->clear_calls();
            const std::string where =
                std::to_string(c.cursor.x) + "," + std::to_string(c.cursor.y) + (armed ? " armed" : " disarmed");
            if (armed && c.scan_refuses) {
                EXPECT_THROW(ScanCodeInput::press("e"), FailSafeError) << where;
                EXPECT_THROW(ScanCodeInput::key_down("e"), FailSafeError) << where;
            } else {
                // The down is paired with an up so that "e" isn't left held for the next cursor
                // position.
                EXPECT_NO_THROW(ScanCodeInput::key_down("e")) << where;
                EXPECT_NO_THROW(ScanCodeInput::key_up("e")) << where;
            }
            if (armed && c.vk_refuses) {
                EXPECT_THROW(VirtualKeyInput::hotkey({"ctrl", "c"}), FailSafeError) << where;
                EXPECT_THROW(VirtualKeyInput::press("a"), FailSafeError) << where;
                EXPECT_THROW(VirtualKeyInput::typewrite("ab"), FailSafeError) << where;
            } else {
                EXPECT_NO_THROW(VirtualKeyInput::press("a")) << where;
            }
            // Only the armed origin stops both senders. In the other corners the scan code sender
            // has already sent "e", so an empty trace can't be expected there.
            const bool refused = armed && c.scan_refuses && c.vk_refuses;
            if (refused) {
                // rfind with position 0 is a prefix test: pauses may appear in the trace, key
                // records may not. This has to run before the controller below adds its own
                // records.
                for (const auto& line : trace()) EXPECT_EQ(line.rfind("sleep", 0), 0u) << where << ": sent " << line;
            }
            // The key controller has no fail-safe.
            KeyController kc;
            EXPECT_NO_THROW(kc.press(std::string("a"))) << where;
            kc.release(std::string("a"));
        }
    }
}

TEST_F(SenderTest, KeyControllerSendsVirtualKeysOrUnicode) {
    struct Case {
        ControllerKey key;
        std::vector<std::string> expected;
    };
    // A character that needs no Shift goes out as a virtual key, the others as UTF-16 units. The
    // last case, U+1F600, lies above FFFF and takes two records: 1F600 - 10000 = F600, whose upper
    // ten bits give D83D and lower ten DE00.
    const Case cases[] = {
        {VirtualKey{VK_DELETE, true}, {"si vk=2E scan=53 ext"}},
        {VirtualKey{VK_LSHIFT, false}, {"si vk=A0 scan=2A"}},
        {std::string("a"), {"si vk=41 scan=1E"}},
        {std::string("1"), {"si vk=31 scan=2"}},
        {std::string("A"), {"si vk=0 scan=41 uni"}},
        {std::string("#"), {"si vk=0 scan=23 uni"}},
        {std::string("\xC3\xA9"), {"si vk=0 scan=E9 uni"}},
        {std::string("\xF0\x9F\x98\x80"), {"si vk=0 scan=D83D uni", "si vk=0 scan=DE00 uni"}},
    };
    for (const Case& c : cases) {
        // A fresh controller for each case keeps the Shift pressed in the second case from turning
        // the "a" of the third into a capital.
        KeyController kc;
        desktop->clear_calls();
        kc.press(c.key);
        EXPECT_THAT(trace(), ElementsAreArray(c.expected));
    }
    KeyController kc;
    // A string key must hold exactly one character, counted in characters and not bytes: the
    // two-byte and four-byte cases above are accepted.
    EXPECT_THROW(kc.press(std::string("ab")), ValueError);
    EXPECT_THROW(kc.press(std::string("")), ValueError);
}

TEST_F(SenderTest, KeyControllerTypesUpperCaseWhileItsOwnShiftIsDown) {
    KeyController kc;
    kc.press(VirtualKey{VK_LSHIFT, false});
    EXPECT_TRUE(kc.shift_held());
    desktop->clear_calls();
    // With Shift recorded as held, "a" is sent as the Unicode character 41, a capital A. In a uni
    // record the scan field holds the character, not a key position.
    kc.press(std::string("a"));
    EXPECT_THAT(trace(), ElementsAre("si vk=0 scan=41 uni"));
    kc.release(VirtualKey{VK_LSHIFT, false});
    EXPECT_FALSE(kc.shift_held());
    desktop->clear_calls();
    // Releasing Shift clears the record, and the same string is a plain virtual key again.
    kc.press(std::string("a"));
    EXPECT_THAT(trace(), ElementsAre("si vk=41 scan=1E"));
    KeyController other;
    EXPECT_FALSE(other.shift_held()) << "each controller keeps its own record";
}

TEST_F(SenderTest, VirtualKeyHotkeysPressInOrderAndReleaseInReverse) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> expected;
    };
    // A capital letter brings its own Shift (10), put around the key's down and again around its
    // up, all inside the held ctrl. Key names ignore case, unknown names are skipped, and an empty
    // list still ends with the pause.
    const Case cases[] = {
        {{"ctrl", "c"}, {"ke 11 down", "ke 43 down", "ke 43 up", "ke 11 up", "sleep 0.1"}},
        {{"Ctrl", "c"}, {"ke 11 down", "ke 43 down", "ke 43 up", "ke 11 up", "sleep 0.1"}},
        {{"ctrl", "C"},
         {"ke 11 down", "ke 10 down", "ke 43 down", "ke 10 up", "ke 10 down", "ke 43 up", "ke 10 up", "ke 11 up",
          "sleep 0.1"}},
        {{"ctrl", "shift", "tab"},
         {"ke 11 down", "ke 10 down", "ke 9 down", "ke 9 up", "ke 10 up", "ke 11 up", "sleep 0.1"}},
        {{"volumeup"}, {"ke AF down", "ke AF up", "sleep 0.1"}},
        {{"nosuchkey", "a"}, {"ke 41 down", "ke 41 up", "sleep 0.1"}},
        {{}, {"sleep 0.1"}},
    };
    for (const Case& c : cases) {
        desktop->clear_calls();
        VirtualKeyInput::hotkey(c.names);
        EXPECT_THAT(trace(), ElementsAreArray(c.expected)) << testing::PrintToString(c.names);
    }
}

// Here "!" becomes Shift with the 1 key (31) and the newline becomes Enter (D), while é has no key
// and goes through SendInput. The pause comes once, after the whole text.
TEST_F(SenderTest, TypingTapsEachCharacterAndTypesOthersAsUnicode) {
    VirtualKeyInput::typewrite("h\xC3\xA9!\n");
    EXPECT_THAT(trace(), ElementsAre("ke 48 down", "ke 48 up", "si vk=0 scan=E9 uni", "si vk=0 scan=E9 up uni",
                                     "ke 10 down", "ke 31 down", "ke 10 up", "ke 10 down", "ke 31 up", "ke 10 up",
                                     "ke D down", "ke D up", "sleep 0.1"));
    // A Shift left down would change whatever is typed next, so every key used must read as up.
    for (int vk : {0x10, 0x31, 0x48, 0x0D}) EXPECT_FALSE(desktop->get_key_state(vk) & KEY_STATE_DOWN) << vk;
}

// The interval follows each tap, the last one included, and the closing 0.1 second pause is added
// after it.
TEST_F(SenderTest, VirtualKeyPressRepeatsWithItsInterval) {
    VirtualKeyInput::press("space", 2, 0.5);
    EXPECT_THAT(trace(),
                ElementsAre("ke 20 down", "ke 20 up", "sleep 0.5", "ke 20 down", "ke 20 up", "sleep 0.5", "sleep 0.1"));
}

}  // namespace
}  // namespace gestrel::test
