// The process-wide settings object and its shared editor.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_helpers.hpp"
#include "config/errors.hpp"

namespace gestrel {
namespace {

using test::read_text;
using test::write_text;

class ConfigTest : public ::testing::Test, protected test::SettingsTest {
protected:
    void use_config(const Json& doc) {
        write_text(data / "config.json", doc.dump(4));
        Config::reset_for_tests();
    }
};

TEST_F(ConfigTest, OneObjectAndOneEditor) {
    EXPECT_EQ(&Config::instance(), &Config::instance());
    EXPECT_EQ(&Config::get_editor(), &Config::get_editor());
    EXPECT_EQ(Config::get_editor().path(), get_data_path() / "config.json");
}

TEST_F(ConfigTest, ChangesAreVisibleAtOnceAndReachTheFileOnSave) {
    const std::string before = read_text(data / "config.json");
    ASSERT_EQ(Config::get_data("general/view/show_fps"), Json(true));
    Config::get_editor().update("general/view/show_fps", "false");
    EXPECT_EQ(Config::get_data("general/view/show_fps"), Json(false));
    EXPECT_EQ(read_text(data / "config.json"), before);
    Config::get_editor().save();
    Config::reset_for_tests();
    EXPECT_EQ(Config::get_data("general/view/show_fps"), Json(false));
}

// Another program changes the settings file while this one runs: a save writes back only what this run
// changed, on top of the file as it is on disk now.
TEST_F(ConfigTest, SaveKeepsSettingsChangedByAnotherProgram) {
    use_config(Json{{"a", {{"x", 1}, {"y", 2}, {"gone", 0}}}, {"b", 3}, {"c", {{"d", 4}}}});
    ConfigEditor& editor = Config::get_editor();
    editor.update("a/x", Json(10));                                                   // changed here only
    editor.update("b", Json(30));                                                     // changed on both sides
    editor.add("a", Json("new"), "z");                                                // added here
    editor.with_data([](Json& doc) { doc["a"].erase("gone"); });                      // removed here
    write_text(data / "config.json", Json{{"a", {{"x", 1}, {"y", 20}, {"gone", 0}}}, {"b", 31}, {"c", {{"d", 40}}},
                                          {"other", true}}.dump(4));                  // the other program's edit
    editor.save();
    const Json saved = Json::parse(read_text(data / "config.json"));
    EXPECT_EQ(saved, (Json{{"a", {{"x", 10}, {"y", 20}, {"z", "new"}}}, {"b", 30}, {"c", {{"d", 40}}}, {"other", true}}));
    EXPECT_EQ(Config::get_data("c/d"), Json(40)) << "the saved document is the one in memory";
    // Nothing changed since: a second save writes the file as it is on disk again.
    write_text(data / "config.json", Json{{"a", {{"x", 5}}}, {"b", 6}}.dump(4));
    editor.save();
    EXPECT_EQ(Json::parse(read_text(data / "config.json")), (Json{{"a", {{"x", 5}}}, {"b", 6}}));
    // A file that can no longer be read is replaced by the whole document.
    editor.update("b", Json(7));
    write_text(data / "config.json", "{ damaged");
    editor.save();
    EXPECT_EQ(Json::parse(read_text(data / "config.json")), (Json{{"a", {{"x", 5}}}, {"b", 7}}));
}

TEST_F(ConfigTest, ValuesAreCopiesThatDoNotChangeTheSettings) {
    Json view = Config::get_data("general/view");
    view["show_fps"] = false;
    EXPECT_EQ(Config::get_data("general/view/show_fps"), Json(true));
    Config::get_editor().with_data([](Json& doc) { doc["general"]["view"]["show_fps"] = false; });
    EXPECT_EQ(Config::get_data("general/view/show_fps"), Json(false));
}

TEST_F(ConfigTest, MissingKeyHasNoDefault) {
    try {
        Config::get_data("general/view/no_such_key");
        FAIL() << "found";
    } catch (const KeyError& e) {
        EXPECT_EQ(std::string(e.what()), "JSON path does not exist: \"general/view/no_such_key\" in " +
                                             (get_data_path() / "config.json").string());
    }
}

TEST_F(ConfigTest, MissingFileFailsUntilTheFileIsBack) {
    const auto file = data / "config.json";
    const std::string text = read_text(file);
    std::filesystem::remove(file);
    Config::reset_for_tests();
    try {
        Config::instance();
        FAIL() << "created";
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Missing data file: " + (get_data_path() / "config.json").string());
    }
    write_text(file, text);
    EXPECT_EQ(Config::get_data("general/camera/camera_w"), Json(640));
}

Json body_settings(const std::string& mode) {
    return Json::parse(R"({
      "modules": {"body": {"mode": ")" + mode + R"("}},
      "body_gestures": {
        "extremity_triggers": {
          "t1": {"activated": true, "coordinates": [1, 2]},
          "t2": {"activated": false, "coordinates": [3, 4]},
          "t3": {"activated": "yes", "coordinates": [5, 6]},
          "t4": {"activated": 0}, "t5": {"activated": null}, "t6": {"activated": ""}
        },
        "exercises": {
          "no_equipment": {
            "squat": {"activated": true, "states": {"down": {"activated": true, "n": 1}, "up": {"activated": false}}},
            "off": {"activated": false, "states": {"never": {"activated": true}}},
            "lunge": {"activated": 1, "states": {"down": {"activated": true, "n": 2}, "deep": {"activated": true}}},
            "quiet": {"activated": true, "states": {"x": {"activated": false}}}
          },
          "equipment": {"curl": {"activated": true, "states": {"lift": {"activated": true}}}}
        }
      }})");
}

TEST_F(ConfigTest, ActivatedGestureNames) {
    use_config(body_settings("no_equipment"));
    auto& editor = Config::get_editor();
    EXPECT_EQ(editor.get_activated_gesture_names("extremity_triggers"), (std::vector<std::string>{"t1", "t3"}));
    // Any other text reads the exercises of the current body mode; a state name may come twice.
    for (const std::string type : {"exercises", "", "extremity_trigger"}) {
        EXPECT_EQ(editor.get_activated_gesture_names(type), (std::vector<std::string>{"down", "down", "deep"})) << type;
    }
    editor.update("modules/body/mode", "equipment");
    EXPECT_EQ(editor.get_activated_gesture_names("exercises"), (std::vector<std::string>{"lift"}));
}

TEST_F(ConfigTest, ActivatedGesturesKeepFirstPlaceAndLaterAttributes) {
    use_config(body_settings("no_equipment"));
    const Json gestures = Config::get_editor().get_activated_gestures("exercises");
    ASSERT_EQ(gestures.size(), 2u);
    EXPECT_EQ(gestures.begin().key(), "down");
    EXPECT_EQ(gestures["down"]["n"], Json(2));
    const Json triggers = Config::get_editor().get_activated_gestures("extremity_triggers");
    EXPECT_EQ(triggers["t1"]["coordinates"], Json::array({1, 2}));
    EXPECT_EQ(triggers.size(), 2u);
}

TEST_F(ConfigTest, ActivatedGesturesErrors) {
    struct Case {
        std::string json_patch;  // applied to the body settings
        std::string type;
        enum { key, type_error } kind;
    };
    const std::vector<Case> cases = {
        {R"([{"op": "remove", "path": "/modules/body/mode"}])", "exercises", Case::key},
        {R"([{"op": "replace", "path": "/modules/body/mode", "value": "gym"}])", "exercises", Case::key},
        {R"([{"op": "remove", "path": "/body_gestures/extremity_triggers"}])", "extremity_triggers", Case::key},
        {R"([{"op": "remove", "path": "/body_gestures/extremity_triggers/t2/activated"}])", "extremity_triggers", Case::key},
        {R"([{"op": "remove", "path": "/body_gestures/exercises/no_equipment/squat/states"}])", "exercises", Case::key},
        {R"([{"op": "replace", "path": "/body_gestures/extremity_triggers/t2", "value": [1]}])", "extremity_triggers",
         Case::type_error},
        {R"([{"op": "replace", "path": "/body_gestures/exercises/no_equipment/squat", "value": 3}])", "exercises",
         Case::type_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json_patch);
        use_config(body_settings("no_equipment").patch(Json::parse(c.json_patch)));
        auto& editor = Config::get_editor();
        if (c.kind == Case::key) {
            EXPECT_THROW(editor.get_activated_gesture_names(c.type), KeyError);
            EXPECT_THROW(editor.get_activated_gestures(c.type), KeyError);
        } else {
            EXPECT_THROW(editor.get_activated_gesture_names(c.type), TypeError);
            EXPECT_THROW(editor.get_activated_gestures(c.type), TypeError);
        }
    }
}

// Camera, speech and main-loop threads read and write the shared editor at the same time.
TEST_F(ConfigTest, ConcurrentReadsWritesAndSavesAreSafe) {
    Json settings = body_settings("no_equipment");
    settings["counters"] = Json{{"a", 0}, {"b", 0}, {"c", 0}};
    use_config(settings);
    auto& editor = Config::get_editor();
    constexpr int kRounds = 300;
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (const std::string key : {"a", "b", "c"}) {
        threads.emplace_back([&, key] {
            try {
                for (int i = 1; i <= kRounds; ++i) {
                    editor.update("counters/" + key, std::to_string(i));
                    if (i % 50 == 0) editor.save();
                }
            } catch (...) {
                failed = true;
            }
        });
    }
    threads.emplace_back([&] {
        try {
            for (int i = 0; i < kRounds * 3; ++i) {
                const Json counters = Config::get_data("counters");
                if (counters.size() != 3) failed = true;
                if (editor.get_activated_gesture_names("extremity_triggers").size() != 2) failed = true;
            }
        } catch (...) {
            failed = true;
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed);
    for (const std::string key : {"a", "b", "c"}) EXPECT_EQ(Config::get_data("counters/" + key), Json(kRounds));
    editor.save();
    EXPECT_EQ(Json::parse(read_text(data / "config.json"))["counters"]["b"], Json(kRounds));
}

}  // namespace
}  // namespace gestrel
