// The settings-switch handler works on the shared settings in memory and never saves.
#include "gesture_event_handlers/edit_config_file.hpp"

#include <gtest/gtest.h>

#include "config/errors.hpp"
#include "test_helpers.hpp"

namespace gestrel {
namespace {

using test::read_text;

class EditConfigFileTest : public ::testing::Test, protected test::SettingsTest {};

TEST_F(EditConfigFileTest, SwitchBooleanStoresTheOppositeAsABoolean) {
    EditConfigFile handler;
    const std::string path = "handlers/eye_go/enable";
    // The old value is judged by whether it counts as true: null, 0 and "" do not, so they become
    // true. "false" is a text that is not empty, so it counts as true and becomes false, like "x"
    // and 2.5.
    const struct {
        Json before;
        bool after;
    } cases[] = {
        {true, false}, {false, true},    {nullptr, true}, {0, true},
        {"", true},    {"false", false}, {"x", false},    {2.5, false},
    };
    for (const auto& c : cases) {
        Config::get_editor().with_data([&](Json& doc) { doc["handlers"]["eye_go"]["enable"] = c.before; });
        handler.switch_boolean(path);
        EXPECT_EQ(handler.get_value(path), Json(c.after)) << c.before.dump();
    }
    // The last case left false, so two switches lead through true back to false.
    handler.switch_boolean(path);
    handler.switch_boolean(path);
    EXPECT_EQ(Config::get_data(path), Json(false));
}

TEST_F(EditConfigFileTest, SetValueConvertsAndDoesNotSave) {
    const std::string before = read_text(data / "config.json");
    EditConfigFile handler;
    // Values arrive as text: "true" becomes a boolean and "12.5" a number, while "left" and the
    // empty text stay texts.
    handler.set_value("handlers/eye_mode_switch/enable", "true");
    EXPECT_EQ(handler.get_value("handlers/eye_mode_switch/enable"), Json(true));
    handler.set_value("modules/eye/cons_direction", "");
    EXPECT_EQ(handler.get_value("modules/eye/cons_direction"), Json(""));
    handler.set_value("modules/eye/cons_direction", "left");
    EXPECT_EQ(Config::get_data("modules/eye/cons_direction"), Json("left"));
    handler.set_value("modules/eye/Eye_mouse_speed", "12.5");
    EXPECT_EQ(Config::get_data("modules/eye/Eye_mouse_speed"), Json(12.5));
    EXPECT_EQ(read_text(data / "config.json"), before);
}

TEST_F(EditConfigFileTest, ErrorsChangeNothing) {
    EditConfigFile handler;
    // A copy, not a reference, so it keeps the state from before the failed calls.
    const Json before = Config::get_editor().get_all_data();
    EXPECT_THROW(handler.switch_boolean("handlers/eye_go/missing"), KeyError);
    EXPECT_THROW(handler.get_value("handlers/nothing"), KeyError);
    EXPECT_THROW(handler.set_value("handlers/nothing", "true"), KeyError);
    // "[1," starts a list but does not end it, and is refused instead of being stored as a text.
    EXPECT_THROW(handler.set_value("modules/eye/cons_direction", "[1,"), ValueError);
    EXPECT_EQ(Config::get_editor().get_all_data(), before);
}

TEST_F(EditConfigFileTest, HandlersShareTheSettings) {
    EditConfigFile a;
    EditConfigFile b;
    // The switch made through a is visible through b without a save, since neither holds its own
    // copy.
    a.switch_boolean("handlers/eye_cal_switch/enable");
    EXPECT_EQ(b.get_value("handlers/eye_cal_switch/enable"), Json(true));
}

}  // namespace
}  // namespace gestrel
