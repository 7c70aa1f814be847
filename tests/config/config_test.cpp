// The process-wide settings object and its shared editor.
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "config/aoi_settings.hpp"
#include "config/body_settings.hpp"
#include "config/camera_settings.hpp"
#include "config/checked_value.hpp"
#include "config/errors.hpp"
#include "support/error_text.hpp"
#include "test_helpers.hpp"

namespace gestrel {
namespace {

using test::read_text;
using test::write_text;

class ConfigTest : public ::testing::Test, protected test::SettingsTest {
protected:
    // The file is written before the process-wide object is dropped, so the next Config access
    // loads this document. Tests fetch the editor after the call, not before it.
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
    // The value goes in as the text "false" and comes back as a boolean: update stores what the
    // text spells as JSON. The concurrency test below relies on the same for its counters.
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
    // The merge has three sides: this document as it was loaded, the editor's document in memory,
    // and the file at the moment of the save. The difference between the first two is what this
    // run changed.
    use_config(Json{{"a", {{"x", 1}, {"y", 2}, {"gone", 0}}}, {"b", 3}, {"c", {{"d", 4}}}});
    ConfigEditor& editor = Config::get_editor();
    editor.update("a/x", Json(10));                               // changed here only
    editor.update("b", Json(30));                                 // changed on both sides
    editor.add("a", Json("new"), "z");                            // added here
    editor.with_data([](Json& doc) { doc["a"].erase("gone"); });  // removed here
    write_text(data / "config.json",
               Json{{"a", {{"x", 1}, {"y", 20}, {"gone", 0}}}, {"b", 31}, {"c", {{"d", 40}}}, {"other", true}}.dump(
                   4));  // the other program's edit
    editor.save();
    const Json saved = Json::parse(read_text(data / "config.json"));
    // a/y, c/d and other were changed in the file alone, so they come through as 20, 40 and true.
    // Where both sides changed b, this run's 30 beats the file's 31, and gone stays removed
    // although the file still has it.
    EXPECT_EQ(saved,
              (Json{{"a", {{"x", 10}, {"y", 20}, {"z", "new"}}}, {"b", 30}, {"c", {{"d", 40}}}, {"other", true}}));
    EXPECT_EQ(Config::get_data("c/d"), Json(40)) << "the saved document is the one in memory";
    // Nothing changed since: a second save writes the file as it is on disk again.
    write_text(data / "config.json", Json{{"a", {{"x", 5}}}, {"b", 6}}.dump(4));
    editor.save();
    // z and the 30 in b were saved before and no longer count as changes, so they do not return:
    // the file's own x of 5 and b of 6 stand.
    EXPECT_EQ(Json::parse(read_text(data / "config.json")), (Json{{"a", {{"x", 5}}}, {"b", 6}}));
    // A file that can no longer be read is replaced by the whole document.
    editor.update("b", Json(7));
    write_text(data / "config.json", "{ damaged");
    editor.save();
    // x is 5 and not 10 because the second save also took the file's document into memory; the
    // damaged file adds nothing to the result.
    EXPECT_EQ(Json::parse(read_text(data / "config.json")), (Json{{"a", {{"x", 5}}}, {"b", 7}}));
}

// The save's merge, member by member, in time linear in the document: the same file as the changes
// applied one by one to the file on disk (set in place or added at the end, removed), for few keys and
// for many, few changes and many (which the merge finds through an index instead of a search each).
TEST_F(ConfigTest, SaveMergesTheSameWhateverTheNumberOfKeysAndChanges) {
    struct Case {
        int keys;
        int changed;  // of each kind: updated, added, removed here; changed by the other program
    };
    const auto key = [](const char* prefix, int i) {
        std::string name(prefix);
        name += std::to_string(i);
        return name;
    };
    // In Case{40, 12} the ranges meet: the other program changes k20 to k31 and this run removes
    // k28 to k39, so k28 to k31 are touched by both and the removal wins. In the other cases the
    // updated, changed and removed keys are apart.
    for (const Case c : {Case{4, 1}, Case{40, 3}, Case{40, 12}, Case{4000, 2}, Case{4000, 900}}) {
        SCOPED_TRACE(std::to_string(c.keys) + " keys, " + std::to_string(c.changed) + " changes");
        Json doc = Json::object();
        for (int i = 0; i < c.keys; ++i) doc[key("k", i)] = i;
        doc["group"] = Json{{"x", 1}, {"y", {{"deep", 2}}}};
        use_config(doc);
        ConfigEditor& editor = Config::get_editor();
        Json on_disk = doc;
        Json expected;
        editor.with_data([&](Json& d) {
            for (int i = 0; i < c.changed; ++i) {
                d[key("k", i)] = "here";                      // updated here
                d[key("new", i)] = i;                         // added here
                d.erase(key("k", c.keys - 1 - i));            // removed here
                on_disk[key("k", c.keys / 2 + i)] = "there";  // the other program's change
            }
            d["group"]["y"]["deep"] = 3;
            d["group"].erase("x");
            on_disk["group"]["x"] = 10;  // changed there, removed here
            on_disk.erase("group");      // ... and the whole group taken out there: only what is set here stays
        });
        // The reference: each change applied to the file's document on its own.
        expected = on_disk;
        for (int i = 0; i < c.changed; ++i) {
            expected[key("k", i)] = "here";
            expected[key("new", i)] = i;
            expected.erase(key("k", c.keys - 1 - i));
        }
        // The group is gone from on_disk, so these subscripts build it anew with y and deep alone;
        // x must not come back.
        expected["group"]["y"]["deep"] = 3;
        write_text(data / "config.json", on_disk.dump(4));
        editor.save();
        // The file is saved with its keys sorted: its values are compared; the order in memory below.
        const auto values = [](const Json& d) { return nlohmann::json::parse(d.dump()); };
        EXPECT_EQ(values(Json::parse(read_text(data / "config.json"))), values(expected));
        const Json memory = editor.get_all_data();
        EXPECT_EQ(values(memory), values(expected));
        // Members the file had keep their places; the new ones follow, in the order they have here.
        std::vector<std::string> order, kept, added;
        std::set<std::string> in_memory, in_file;
        for (auto it = memory.begin(); it != memory.end(); ++it) order.push_back(it.key());
        in_memory.insert(order.begin(), order.end());
        // With Case{4, 1}, kept starts as k0, k1, k2, since k3 was removed here; group and new0
        // are in memory but not in the file, so the next loop puts them into added and they are
        // expected behind the kept ones.
        for (auto it = on_disk.begin(); it != on_disk.end(); ++it) {
            in_file.insert(it.key());
            if (in_memory.contains(it.key())) kept.push_back(it.key());
        }
        for (const std::string& name : order) {
            if (!in_file.contains(name)) added.push_back(name);
        }
        kept.insert(kept.end(), added.begin(), added.end());
        EXPECT_EQ(order, kept);
    }
    // A member removed here whose object the other program took out: nothing is made in its place.
    use_config(Json{{"a", {{"x", 1}, {"y", 2}}}, {"b", 1}});
    // Only x is removed here. y is untouched, so it goes with the object the other program took
    // out, and the merge must not make an empty a just to remove x from it.
    Config::get_editor().with_data([](Json& d) { d["a"].erase("x"); });
    write_text(data / "config.json", Json{{"b", 2}}.dump(4));
    Config::get_editor().save();
    EXPECT_EQ(Json::parse(read_text(data / "config.json")), (Json{{"b", 2}}));
}

TEST_F(ConfigTest, ValuesAreCopiesThatDoNotChangeTheSettings) {
    Json view = Config::get_data("general/view");
    view["show_fps"] = false;
    EXPECT_EQ(Config::get_data("general/view/show_fps"), Json(true));
    Config::get_editor().with_data([](Json& doc) { doc["general"]["view"]["show_fps"] = false; });
    EXPECT_EQ(Config::get_data("general/view/show_fps"), Json(false));
}

TEST_F(ConfigTest, CameraSidesAreWholeNumbersFromOneTo8192) {
    struct Case {
        const char* key;
        int (*read)();
        Json value;
        int expected;  // 0: refused
    };
    // Both ends of the range are tried from inside and outside: 1 and 8192 pass, 0 and 8193 do
    // not. The value counts and not how it is stored, so 480.0 is accepted as 480 while 640.5 is
    // refused for its fraction.
    const Case cases[] = {
        {kCameraWidthKey, camera_width_setting, 640, 640},     {kCameraWidthKey, camera_width_setting, 1, 1},
        {kCameraWidthKey, camera_width_setting, 8192, 8192},   {kCameraWidthKey, camera_width_setting, 8193, 0},
        {kCameraWidthKey, camera_width_setting, 0, 0},         {kCameraWidthKey, camera_width_setting, 640.5, 0},
        {kCameraHeightKey, camera_height_setting, 480.0, 480}, {kCameraHeightKey, camera_height_setting, 16384, 0},
        {kCameraHeightKey, camera_height_setting, "tall", 0},  {kCameraHeightKey, camera_height_setting, -480, 0},
    };
    const std::string file = (get_data_path() / "config.json").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        // update takes a value of a wrong kind or range without complaint; the refusal comes when
        // the setting is read. That is why each case can be stored first and checked through its
        // reader.
        Config::get_editor().update(c.key, c.value);
        const std::string error = std::string("\"") + c.key + "\" in " + file +
                                  " must be a whole number from 1 to 8192, got " + c.value.dump();
        if (c.expected > 0) {
            EXPECT_EQ(c.read(), c.expected);
            EXPECT_EQ(checked_camera_side(c.value, "x.json", c.key), c.expected);
            continue;
        }
        EXPECT_EQ(test::error_text<ValueError>([&] { c.read(); }), error);
        EXPECT_THROW(checked_camera_side(c.value, "x.json", c.key), ValueError);
    }
}

// Only the JSON kind decides here: a number, null and a list are refused, even a list that holds a
// valid mode. A text without a section, such as "gym", is another matter and ends as a KeyError in
// ActivatedGesturesErrors.
TEST_F(ConfigTest, BodyModeIsOneCheckedText) {
    struct Case {
        Json value;
        const char* shown;  // empty: accepted
    };
    // A refusal names the settings file and the key, what is allowed and what was found.
    const Case cases[] = {{"no_equipment", ""},
                          {"equipment", ""},
                          {12345, "12345"},
                          {nullptr, "null"},
                          {Json::array({"equipment"}), "[\"equipment\"]"}};
    const std::string file = Config::get_editor().path().string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        Config::get_editor().update(kBodyModeKey, c.value);
        if (*c.shown == '\0') {
            EXPECT_EQ(body_mode_setting(), c.value.get<std::string>());
            EXPECT_EQ(body_mode_of(c.value, file), c.value.get<std::string>());
            continue;
        }
        const std::string error = "\"modules/body/mode\" in " + file +
                                  " must be a text, the body mode (a section of \"body_gestures/exercises\"), got " +
                                  c.shown;
        EXPECT_EQ(test::error_text<TypeError>([&] { body_mode_setting(); }), error);
        // The editor's walk over the exercises refuses it with the same text.
        EXPECT_EQ(test::error_text<TypeError>([&] { Config::get_editor().get_activated_gesture_names("exercises"); }),
                  error);
    }
}

TEST_F(ConfigTest, ExtremityCircleRadiusIsAnyNumber) {
    struct Case {
        Json value;
        bool valid;
    };
    // A bool is refused although C++ would turn it into 1, while zero and negative numbers pass:
    // the setting has a kind to keep but no lower limit at zero.
    const Case cases[] = {{20, true},     {25.9, true},  {-3, true},      {0, true},
                          {"big", false}, {true, false}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        Config::get_editor().update(kExtremityCircleRadiusKey, c.value);
        if (c.valid) {
            EXPECT_EQ(extremity_circle_radius_setting(), c.value.get<double>());
            continue;
        }
        EXPECT_EQ(test::error_text<ValueError>([&] { extremity_circle_radius_setting(); }),
                  value_place(Config::get_editor().path(), kExtremityCircleRadiusKey) + " must be a number, got " +
                      c.value.dump());
        EXPECT_THROW(extremity_circle_radius_of(c.value), ValueError);
    }
}

TEST_F(ConfigTest, AoiOffsetsAreNumbersWithinAMillionCutToWholePixels) {
    struct Case {
        const char* key;
        int (*read)();
        Json value;
        int expected;
        bool valid;
    };
    // The fraction is cut towards zero: -12.7 becomes -12, where rounding down would give -13, and
    // 50.9 becomes 50. The limit itself is allowed, so 1e6 passes and 1000001 is the first whole
    // number refused.
    const Case cases[] = {
        {kAoiOffsetXKey, aoi_offset_x_setting, 30, 30, true},
        {kAoiOffsetXKey, aoi_offset_x_setting, -12.7, -12, true},
        {kAoiOffsetYKey, aoi_offset_y_setting, 50.9, 50, true},
        {kAoiOffsetYKey, aoi_offset_y_setting, 1e6, 1000000, true},
        {kAoiOffsetYKey, aoi_offset_y_setting, 1000001, 0, false},
        {kAoiOffsetXKey, aoi_offset_x_setting, -2e6, 0, false},
        {kAoiOffsetXKey, aoi_offset_x_setting, "left", 0, false},
    };
    const std::string file = (get_data_path() / "config.json").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        Config::get_editor().update(c.key, c.value);
        if (c.valid) {
            EXPECT_EQ(c.read(), c.expected);
            EXPECT_EQ(checked_aoi_offset(c.value, "config.json", c.key), c.expected);
            continue;
        }
        const std::string what = test::error_text<ValueError>([&] { c.read(); });
        // rfind with position 0 finds the text only at the very start, so this tests a prefix. The
        // value after "got" is not compared, which leaves its spelling open for numbers such as
        // -2e6.
        EXPECT_EQ(
            what.rfind(std::string("\"") + c.key + "\" in " + file + " must be a number from -1000000 to 1000000, got ",
                       0),
            0u)
            << what;
        EXPECT_THROW(checked_aoi_offset(c.value, "config.json", c.key), ValueError);
    }
}

TEST_F(ConfigTest, AoiSpacingLevelsAreUpTo100NumbersFrom0To1) {
    struct Case {
        Json value;
        bool valid;
    };
    // The ends 0 and 1 belong to the range and an empty list is allowed. The last case has only
    // good numbers and fails by length alone, with 101 entries against the limit of 100.
    const Case cases[] = {{Json::array({0.3, 0.45, 0.6}), true}, {Json::array(), true},
                          {Json::array({0, 1}), true},           {Json::array({0.3, 1.5}), false},
                          {Json::array({-0.1}), false},          {0.3, false},
                          {Json::array({"0.3"}), false},         {Json(std::vector<double>(101, 0.5)), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        Config::get_editor().update(kAoiSpacingLevelsKey, c.value);
        if (c.valid) {
            // nlohmann::json compares numbers by value, so [0, 1] passes even if it comes back as
            // [0.0, 1.0].
            EXPECT_EQ(Json(aoi_spacing_levels_setting()), c.value);
            continue;
        }
        const std::string what = test::error_text<ValueError>([&] { aoi_spacing_levels_setting(); });
        EXPECT_NE(what.find("\"handlers/aoi/spacing_levels"), std::string::npos) << what;
    }
}

TEST_F(ConfigTest, ExtremityTriggerPointIsTwoNumbers) {
    const Json good[] = {Json::array({100, 200}), Json::array({-1.5, 0})};
    for (const Json& value : good) {
        SCOPED_TRACE(value.dump());
        EXPECT_TRUE(is_extremity_trigger_point(value));
        const auto xy = extremity_trigger_point("up", value);
        EXPECT_EQ(xy[0], value[0].get<double>());
        EXPECT_EQ(xy[1], value[1].get<double>());
    }
    // 1e308 is a proper double, so it is the range that refuses it, and -8193 lies one step
    // outside. The other cases fail by count or kind, like the text "1" that only looks like a
    // number.
    const Json bad[] = {Json::array({1, 2, 3}), Json::array({1}),        Json::array({"1", 2}),  Json(3),
                        Json(nullptr),          Json::array({1e308, 2}), Json::array({1, -8193})};
    for (const Json& value : bad) {
        SCOPED_TRACE(value.dump());
        EXPECT_FALSE(is_extremity_trigger_point(value));
        EXPECT_EQ(test::error_text<ValueError>([&] { extremity_trigger_point("up", value); }),
                  value_place(Config::get_editor().path(), "body_gestures/extremity_triggers/up/coordinates") +
                      " must be two numbers [x, y] from -8192 to 8192 (pixels of the camera frame), got " +
                      value.dump());
    }
}

TEST_F(ConfigTest, MissingKeyHasNoDefault) {
    try {
        Config::get_data("general/view/no_such_key");
        // Reached only if nothing was thrown: FAIL records the failure and leaves the test. An
        // exception of another type is not caught below, and GoogleTest then reports it as a
        // failure.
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
    // An object loaded earlier would still hold the settings, so it has to go before the missing
    // file can be noticed.
    Config::reset_for_tests();
    try {
        Config::instance();
        FAIL() << "created";
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Missing data file: " + (get_data_path() / "config.json").string());
    }
    // There is no reset this time. The failed load must leave nothing behind that blocks the next
    // one, so get_data alone has to load the restored file.
    write_text(file, text);
    EXPECT_EQ(Config::get_data("general/camera/camera_w"), Json(640));
}

// The flags cover what counts as activated: true, 1 and the text "yes" do; false, 0 and null do
// not. "off" holds an active state under an inactive exercise, "quiet" the reverse, and "down"
// occurs in two exercises with n of 1 and 2. mode is pasted between quotes as it is, so a quote in
// it would end the text early.
Json body_settings(const std::string& mode) {
    return Json::parse(R"({
      "modules": {"body": {"mode": ")" +
                       mode + R"("}},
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
        // squat gives down, and lunge gives down and deep. off is passed over together with its
        // active state never, and quiet has no active state, so neither adds a name.
        EXPECT_EQ(editor.get_activated_gesture_names(type), (std::vector<std::string>{"down", "down", "deep"})) << type;
    }
    // The mode is looked up at each call: after this change the same question is answered from the
    // equipment section, without a reload.
    editor.update("modules/body/mode", "equipment");
    EXPECT_EQ(editor.get_activated_gesture_names("exercises"), (std::vector<std::string>{"lift"}));
}

TEST_F(ConfigTest, ActivatedGesturesKeepFirstPlaceAndLaterAttributes) {
    use_config(body_settings("no_equipment"));
    const Json gestures = Config::get_editor().get_activated_gestures("exercises");
    // The three names down, down, deep give two members, because the result has one member for
    // each name. down keeps the place it got from squat but holds lunge's attributes, hence n is 2
    // and not 1.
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
    // A missing part is a KeyError and a part of the wrong JSON kind a TypeError. The fourth case
    // takes activated from t2, which was off anyway: a missing flag is an error and is not read as
    // false, even though t1 would still give a name.
    const std::vector<Case> cases = {
        {R"([{"op": "remove", "path": "/modules/body/mode"}])", "exercises", Case::key},
        {R"([{"op": "replace", "path": "/modules/body/mode", "value": "gym"}])", "exercises", Case::key},
        {R"([{"op": "remove", "path": "/body_gestures/extremity_triggers"}])", "extremity_triggers", Case::key},
        {R"([{"op": "remove", "path": "/body_gestures/extremity_triggers/t2/activated"}])", "extremity_triggers",
         Case::key},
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
        // key is captured by copy because the loop variable is gone once its turn ends, while the
        // thread may still be running. The rest is captured by reference, which holds because the
        // threads are joined before these locals go away.
        threads.emplace_back([&, key] {
            try {
                for (int i = 1; i <= kRounds; ++i) {
                    editor.update("counters/" + key, std::to_string(i));
                    // Saves fall at 50, 100 and so on to 300, six for each writer, among the
                    // updates of the others. A save that lost a change made meanwhile could leave
                    // a final counter short of kRounds.
                    if (i % 50 == 0) editor.save();
                }
            } catch (...) {
                // An exception that leaves a thread's function ends the whole program, so it is
                // turned into a flag that the test checks after the join.
                failed = true;
            }
        });
    }
    threads.emplace_back([&] {
        try {
            for (int i = 0; i < kRounds * 3; ++i) {
                const Json counters = Config::get_data("counters");
                // The writers change values but not the set of keys, so the reader must find three
                // counters and the two active triggers t1 and t3 in each round, even in the middle
                // of a save.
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
