// The shipped data folder: every settings key the program reads exists, and every data file is valid.
// Reads the repository's data folder only; nothing here writes it.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "config/json_editors/event_editor.hpp"
#include "config/json_editors/gesture_editor.hpp"
#include "config/json_editors/in_air_keyboard_editor.hpp"
#include "config/json_editors/mode_editor.hpp"
#include "config/json_editors/spk_editor.hpp"
#include "config/utils.hpp"
#include "support/temp_data_dir.hpp"
#include "test_helpers.hpp"

namespace gestrel {
namespace {

namespace fs = std::filesystem;
using test::read_text;

// Follows the path through the document one key at a time, with at pointing into doc so that
// nothing is copied. It answers false at the first step that is not an object or lacks the key.
// Only presence counts: a path that ends at null or false is still there.
bool has_path(const Json& doc, const std::string& path) {
    const Json* at = &doc;
    for (const auto& key : JSONEditor::split_path(path)) {
        if (!at->is_object() || !at->contains(key)) return false;
        // The const operator[] of the JSON library has undefined behaviour for a missing key, so
        // this step relies on the contains test just above it.
        at = &(*at)[key];
    }
    return true;
}

Json shipped(const std::string& name) { return Json::parse(read_text(test::source_data_dir() / name)); }

std::vector<std::string> listed_key_paths() {
    std::vector<std::string> paths;
    std::istringstream in(read_text(GESTREL_CONFIG_KEY_LIST));
    for (std::string line; std::getline(in, line);) {
        // The carriage return of a CRLF line goes before the emptiness test, so a line that holds
        // nothing else counts as blank and a path does not keep it as part of its last key.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        paths.push_back(line);
    }
    return paths;
}

// Settings key paths given whole, as literals, to a get_data, update or checked-number call anywhere in the
// program's sources, or named by a key constant (constexpr const char* k...Key = "...").
std::set<std::string> literal_key_paths_in_sources() {
    std::set<std::string> paths;
    // Group 1 is the path alone. The closing quote must be followed by a comma, a parenthesis or a
    // semicolon, so a path joined at run time, as in get_data("modules/" + name), is not taken:
    // its full value does not stand in the source. The raw string needs its delimiter re because
    // the pattern itself contains a parenthesis followed by a quote, which would end a plain one.
    const std::regex call(
        R"re((?:(?:get_data|update|Config::number|Config::integer|number_setting|integer_setting)\(\s*|constexpr const char\* k\w+ = )"((?:general|events|handlers|modules|body_gestures|customize_gestures)/[^"]*)"\s*[,);])re");
    for (const auto& entry : fs::recursive_directory_iterator(GESTREL_SOURCE_TREE)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        // The text has to be a named variable: the regex iterator below keeps iterators into it
        // for as long as its loop runs.
        const std::string text = read_text(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) paths.insert((*it)[1]);
    }
    return paths;
}

TEST(ShippedConfig, HoldsEveryListedKeyPath) {
    const Json config = shipped("config.json");
    const auto paths = listed_key_paths();
    // An empty or cut-down list would let the loop below pass without testing anything, so the
    // test stops here instead.
    ASSERT_GT(paths.size(), 100u);
    for (const auto& path : paths) EXPECT_TRUE(has_path(config, path)) << "missing in data/config.json: " << path;
}

TEST(ShippedConfig, HoldsEveryKeyPathTheSourcesRead) {
    const Json config = shipped("config.json");
    const auto paths = literal_key_paths_in_sources();
    ASSERT_FALSE(paths.empty()) << "the scan found no settings reads at all";
    for (const auto& path : paths) EXPECT_TRUE(has_path(config, path)) << "missing in data/config.json: " << path;
}

TEST(ShippedConfig, HasTheSixGroupsAndSaneCameraAndScreen) {
    const Json config = shipped("config.json");
    for (const char* group : {"general", "events", "handlers", "modules", "body_gestures", "customize_gestures"}) {
        EXPECT_TRUE(config[group].is_object()) << group;
    }
    EXPECT_EQ(config["general"]["camera"]["camera_w"], Json(640));
    EXPECT_EQ(config["general"]["camera"]["camera_h"], Json(480));
    EXPECT_TRUE(config["general"]["logging_enabled"].is_boolean());
    // A run from the source tree switches the first-run box off in this very file; it ships on.
    EXPECT_EQ(config["general"]["show_welcome_msg"], Json(true));
    // The exercise mode is a value in one part of the file and a key in another; renaming either
    // alone would leave modules/body/mode naming an entry that does not exist.
    EXPECT_TRUE(has_path(config, "body_gestures/exercises/" + config["modules"]["body"]["mode"].get<std::string>()));
    // The saved form reads back equal: the file is what the editor itself would write.
    EXPECT_EQ(Json::parse(JSONEditor::serialise(config)), config);
}

TEST(ShippedData, EveryEditorOpensItsFile) {
    test::TempDataDir data;  // a copy, so nothing can touch the repository's folder
    // The settings object is dropped before its first use, so that it is read from the copy, and
    // again after the checks, so that a later reader in this process does not meet the settings of
    // a temporary folder.
    Config::reset_for_tests();
    EXPECT_NO_THROW(Config::instance());
    EXPECT_NO_THROW(Config::get_editor().get_activated_gesture_names("exercises"));
    EXPECT_NO_THROW(Config::get_editor().get_activated_gesture_names("extremity_triggers"));
    Config::reset_for_tests();

    GestureEditor gestures;
    const auto modules = gestures.get_all_primitives();
    std::set<std::string> module_names;
    for (const auto& [module, list] : modules) {
        module_names.insert(module);
        for (const auto& [name, primitives] : list) EXPECT_FALSE(primitives.empty()) << module << "/" << name;
    }
    for (const char* module : GestureEditor::MODULES) EXPECT_TRUE(module_names.count(module)) << module;

    EventEditor events;
    for (auto it = events.get_all_data().begin(); it != events.get_all_data().end(); ++it) {
        Json event = it.value();
        // The name of an event is its key in the table, while validate_event takes it as a member
        // of the event. It is added to a copy, which leaves the editor's own data as it was read.
        event["name"] = it.key();
        EXPECT_NO_THROW(EventEditor::validate_event(event)) << it.key();
    }

    ModeEditor modes;
    const Json& table = modes.get_all_data();
    for (const char* key : {"modes", "iteration_order", "current_mode", "mode_labels"})
        EXPECT_TRUE(table.contains(key));
    EXPECT_TRUE(table["modes"].contains(table["current_mode"].get<std::string>()));
    for (const auto& [mode, names] : table["modes"].items()) {
        // The modes and the events stand in two files joined only by name, so an event renamed in
        // one of them shows here as a mode that lists an unknown event.
        for (const auto& name : names) EXPECT_TRUE(events.get_all_data().contains(name)) << mode << ": " << name;
    }
    for (const auto& [mode, next] : table["iteration_order"].items()) {
        EXPECT_TRUE(table["modes"].contains(mode)) << mode;
        EXPECT_TRUE(table["modes"].contains(next.get<std::string>())) << next;
    }

    InAirKeyboardEditor keyboard;
    const Json& keys = keyboard.get_data("keys");
    ASSERT_FALSE(keyboard.get_data("layouts").empty());
    for (const auto& [layout, texts] : keyboard.get_data("layouts").items()) {
        for (const auto& text : texts) {
            // This stops the test rather than noting a failure, because the next line indexes the
            // const table with the same name and may do that only when the key exists.
            ASSERT_TRUE(keys.contains(text.get<std::string>())) << layout << ": " << text;
            const Json& key = keys[text.get<std::string>()];
            EXPECT_TRUE(key["x"].is_number_integer() && key["y"].is_number_integer()) << text;
            if (!key.contains("action")) {
                // The size counts bytes of UTF-8: "a" may stand without an action, but a letter
                // outside ASCII takes two bytes or more and would need one.
                EXPECT_EQ(text.get<std::string>().size(), 1u) << text;
            }
            if (key.contains("font_size")) {
                // The kind of number matters, not only its value: 20.0 in the file passes and 20
                // fails, as the parser makes an integer of it.
                EXPECT_TRUE(key["font_size"].is_number_float()) << text;
            }
            // An action is a pair of a name and its argument list, so [1][0] is the first
            // argument: ["switch_layout", ["x"]] needs a layout called x.
            if (key.contains("action") && key["action"][0] == "switch_layout") {
                EXPECT_TRUE(keyboard.get_data("layouts").contains(key["action"][1][0].get<std::string>())) << text;
            }
        }
    }
    EXPECT_TRUE(keyboard.get_data("holdable_special_keys").is_array());

    SPKEditor speakers;
    EXPECT_EQ(speakers.get_all_data(), Json::object());
}

TEST(ShippedData, CorrectionRulesHelpTextsAndLogFolder) {
    const Json rules = shipped("correction_data.json");
    ASSERT_TRUE(rules["single_words"].is_object());
    ASSERT_TRUE(rules["multiple_words"].is_object());
    for (const auto& [pattern, replacement] : rules["multiple_words"].items()) {
        EXPECT_NO_THROW(std::regex{pattern}) << pattern;
        EXPECT_TRUE(replacement.is_string()) << pattern;
    }
    for (const char* family : {"hand", "head", "pseudovr", "general"}) {
        const fs::path help = test::source_data_dir() / "help" / family / "help.txt";
        // read_text gives an empty text for a file it cannot open, so this bound catches a missing
        // help file as well as a stub.
        EXPECT_GT(read_text(help).size(), 200u) << help;
    }
    EXPECT_NO_THROW(
        Utils::check_paths({test::source_data_dir() / "logging", test::source_data_dir() / "correction_data.json"}));
}

TEST(ShippedData, TheGameModesHelpNamesEveryModeKeysSection) {
    // The game modes' keys live in "events/<mode>_mode_keys"; the help that sends users there names each.
    const std::string help = read_text(test::source_data_dir() / "help" / "pseudovr" / "help.txt");
    int sections = 0;
    const Json config = shipped("config.json");
    for (const auto& [name, value] : config["events"].items()) {
        // The suffix has 10 characters. Shorter names are dropped first because size() - 10 would
        // wrap around for them; for "race_mode_keys", 14 long, the comparison starts at position
        // 4.
        if (name.size() < 10 || name.compare(name.size() - 10, 10, "_mode_keys") != 0) continue;
        ++sections;
        EXPECT_NE(help.find("\"events/" + name + "\""), std::string::npos) << name;
    }
    EXPECT_GE(sections, 2);
}

TEST(ShippedData, EveryHelpSaysWhatTheNumberInThePreviewIs) {
    // The frame rate stands in every preview with no label of its own: each help the '?' key opens says
    // what it is and which setting turns it off.
    for (const char* family : {"hand", "head", "pseudovr", "general"}) {
        const std::string help = read_text(test::source_data_dir() / "help" / family / "help.txt");
        EXPECT_NE(help.find("bottom right of the preview is the frame rate"), std::string::npos) << family;
        EXPECT_NE(help.find("\"general/view/show_fps\""), std::string::npos) << family;
    }
}

TEST(ShippedData, TheHeadHelpSaysHowLongToHoldAnExpression) {
    // The help tells the user how long to hold a face for a click: the shipped hold, in seconds.
    const std::string help = read_text(test::source_data_dir() / "help" / "head" / "help.txt");
    const double hold = shipped("config.json")["modules"]["head"]["expression_hold_seconds"].get<double>();
    std::ostringstream seconds;
    // The stream's default format drops trailing zeros, so the help has to write the number the
    // same way: 0.5 becomes "0.5 s" and 1.0 becomes "1 s".
    seconds << hold << " s";
    EXPECT_NE(help.find(seconds.str()), std::string::npos) << seconds.str();
    EXPECT_NE(help.find("\"expression_hold_seconds\""), std::string::npos);
}

}  // namespace
}  // namespace gestrel
