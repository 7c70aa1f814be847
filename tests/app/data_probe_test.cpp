// The data-file probe (tools/data_probe): its variants of the data files, its judge of a refusal's words,
// and a table of representative malformed files per data file, each started as the program starts (and
// the mode that reads the value loaded), each refused with a message that names the file and the key path
// in the program's own words.
#include "data_probe/data_probe.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "support/temp_data_dir.hpp"

namespace gestrel::test {
namespace {

namespace fs = std::filesystem;
using probe::Variant;

Json read_json(const fs::path& file) {
    std::ifstream in(file);
    return Json::parse(in);
}

TEST(DataProbe, EveryKeyPathGetsEachKindOfChange) {
    const Json doc = Json::parse(R"({"a": {"n": 3, "t": "x", "b": true, "l": [1, 2]}, "f": 0.5, "o": {}})");
    std::map<std::string, std::set<std::string>> changes;
    std::map<std::pair<std::string, std::string>, Json> documents;
    for (const Variant& v : probe::make_variants("doc.json", doc)) {
        EXPECT_EQ(v.file, "doc.json");
        EXPECT_NE(v.document, doc) << v.key_path << " " << v.change;
        EXPECT_TRUE(changes[v.key_path].insert(v.change).second) << "twice: " << v.key_path << " " << v.change;
        documents[{v.key_path, v.change}] = v.document;
    }
    const std::set<std::string> whole{"removed", "text \"7\"", "null", "1e308", "-1e300", "fraction"};
    const std::map<std::string, std::set<std::string>> expected{
        {"", {"list", "empty object"}},
        {"a", {"removed", "list", "empty object"}},
        {"a/n", whole},
        {"a/t", {"removed", "number 12345", "text \"\"", "text \"qq\""}},
        {"a/b", {"removed", "text \"yes\""}},
        {"a/l", {"removed", "object", "empty list"}},
        {"a/l/0", whole},  // an item of a short list (a point, a colour) may be missing too
        {"a/l/1", whole},
        {"f", {"removed", "text \"0.5\"", "null", "1e308", "-1e300"}},
        {"o", {"removed", "list"}},
    };
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(documents.at({"a/l/0", "removed"})["a"]["l"], Json::array({2}));
    EXPECT_EQ(documents.at({"a/n", "fraction"})["a"]["n"], Json(3.9));
    EXPECT_EQ(documents.at({"a", "removed"}), Json::parse(R"({"f": 0.5, "o": {}})"));

    // Every value of every shipped data file is changed.
    for (const std::string& name : probe::data_file_names()) {
        SCOPED_TRACE(name);
        const Json shipped = read_json(source_data_dir() / name);
        std::set<std::string> paths;
        for (const Variant& v : probe::make_variants(name, shipped)) paths.insert(v.key_path);
        std::size_t values = 0;
        std::function<void(const Json&)> count = [&](const Json& node) {
            ++values;
            if (node.is_structured()) {
                for (const Json& child : node) count(child);
            }
        };
        count(shipped);
        EXPECT_EQ(paths.size(), values);
    }
}

TEST(DataProbe, TheJudgeWantsTheFileTheKeyPathAndOwnWords) {
    struct Case {
        const char* file;
        const char* key;
        std::string message;
        bool names_file, names_key, wrong_file;
        const char* foreign;  // "" for none
    };
    const std::vector<Case> cases{
        {"config.json", "handlers/mouse/smoothing",
         "\"handlers/mouse/smoothing\" in /d/config.json must be a whole number from 1 to 1000, got 1e+308", true, true,
         false, ""},
        // A value of the settings reported as the event's.
        {"config.json", "body_gestures/extremity_triggers/up/key",
         "Extremity trigger \"up\" has no \"key\" (event \"body_up\" in /d/events.json)", false, false, true, ""},
        // A key path below it names the place (the member an emptied object lacks); one that merely starts
        // with its text does not.
        {"config.json", "general/view", "JSON path does not exist: \"general/view/window_name\" in /d/config.json",
         true, true, false, ""},
        {"config.json", "handlers/mouse", "\"handlers/mouse_x/y\" in /d/config.json must be a text", true, false, false,
         ""},
        {"config.json", "handlers/mouse/smoothing", "\"handlers/mouse/smoothing/x\" in /d/config.json must be a text",
         true, true, false, ""},
        // An item of a list is named by the list; a removed member by its parent and its own name.
        {"mode_controller.json", "modes/hand_mouse/3",
         "\"modes/hand_mouse\" in /d/mode_controller.json lists the event \"x\", which /d/events.json does not define",
         true, true, false, ""},
        {"events.json", "fps_walk_event/triggers/clear",
         "Unable to create the body game event: its trigger \"clear\" must be bound in the events file. "
         "(\"fps_walk_event/triggers\" in /d/events.json)",
         true, true, false, ""},
        {"mode_controller.json", "iteration_order/hand_mouse", "\"iteration_order\" of hand_mouse must be a mode name",
         false, false, false, ""},
        {"events.json", "e/triggers/move",
         "get_handler_func() takes a handler name and a function name (event \"e\" in /d/events.json)", true, false,
         false, "c() takes"},
        {"events.json", "e/args",
         "RecordingEvent() argument after ** must be a mapping, not [1] (event \"e\" in "
         "/d/events.json)",
         true, false, false, "argument after **"},
        {"events.json", "e/bodypart_names_to_type",
         "Unable to add bodypart names to event. {'hand'} expected, but set() given (\"e/bodypart_names_to_type\" in "
         "/d/events.json)",
         true, true, false, "set()"},
        {"gestures.json", "hand/fist/hand_closed",
         "Primitive hand_closed of gesture hand/fist must be of type bool, not str", false, false, false,
         "of type bool"},
        {"config.json", "general/camera/camera_w", "[json.exception.type_error.302] type must be number, but is string",
         false, false, false, "[json.exception"},
        {"config.json", "general", "argument of type 'int' is not iterable: \"general/camera\" in /d/config.json", true,
         true, false, "is not iterable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const probe::Verdict v = probe::judge(Variant{c.file, c.key, "", nullptr}, c.message);
        EXPECT_EQ(v.names_file, c.names_file);
        EXPECT_EQ(v.names_key, c.names_key);
        EXPECT_EQ(v.wrong_file, c.wrong_file);
        EXPECT_EQ(v.foreign, c.foreign);
        EXPECT_EQ(v.good(), c.names_file && c.names_key && std::string(c.foreign).empty());
    }
}

// One case per kind of fault the probe found, per data file: the change, and the modes whose load reads the
// value (the first is the start's).
struct FileCase {
    const char* file;
    const char* pointer;        // of the value changed
    std::optional<Json> value;  // none: the key is removed
    std::vector<std::string> modes;
};

void change(Json& doc, const FileCase& c) {
    const Json::json_pointer pointer(c.pointer);
    if (c.value) {
        doc[pointer] = *c.value;
        return;
    }
    Json& parent = doc[pointer.parent_pointer()];
    if (parent.is_array()) {
        parent.erase(static_cast<std::size_t>(std::stoul(pointer.back())));
    } else {
        parent.erase(pointer.back());
    }
}

TEST(DataProbe, RepresentativeMalformedFilesAreRefusedNamingTheFileAndTheKeyPath) {
    const std::vector<FileCase> cases{
        // The settings: out of range, wrong kinds, keys and actions that would press nothing, a walk
        // through a list.
        {"config.json", "/handlers/mouse/smoothing", Json(1e308), {"hand_mouse"}},
        {"config.json", "/general/camera", Json(5), {}},
        {"config.json", "/body_gestures/extremity_triggers/down_button/key", Json(12345), {"body_extremity"}},
        {"config.json", "/body_gestures/extremity_triggers/down_button/action", Json("key_prss"), {"body_extremity"}},
        {"config.json", "/body_gestures/extremity_triggers/down_button/landmark", std::nullopt, {"body_extremity"}},
        {"config.json", "/events/fps_mode_keys/walking_extremities/extremity_up_walking", Json("qq"), {"fps_walk"}},
        {"config.json", "/body_gestures/exercises", Json::array(), {"body_exercise"}},
        // The events: every part of an entry, and the arguments of an event class.
        {"events.json", "/hand_mouse_move/triggers/move", Json::array({"AOIMouse"}), {"hand_mouse"}},
        {"events.json", "/hand_mouse_move/args", Json::array(), {"hand_mouse"}},
        {"events.json", "/hand_mouse_move/bodypart_names_to_type", Json::object(), {"hand_mouse"}},
        {"events.json", "/hand_mouse_move/type", Json("qq"), {"hand_mouse"}},
        {"events.json", "/hand_idle_to_body/args/frames_nr", Json(20.9), {"hand_idle"}},
        {"events.json", "/hand_idle_to_body/args/frames_nr", Json(1e308), {"hand_idle"}},
        {"events.json", "/hand_idle_to_body/args/desired_gesture_states", Json::array(), {"hand_idle"}},
        // The gestures: a primitive that is not true or false, a gesture that is not an object.
        {"gestures.json", "/hand/fist/hand_closed", Json("yes"), {}},
        {"gestures.json", "/hand/fist", Json::array(), {}},
        // The modes: each of the four parts.
        {"mode_controller.json", "/iteration_order/hand_mouse", Json(nullptr), {}},
        {"mode_controller.json", "/modes/hand_mouse/0", Json(12345), {}},
        {"mode_controller.json", "/modes/hand_touch/0", Json("qq"), {"hand_touch"}},
        {"mode_controller.json", "/current_mode", Json("qq"), {}},
        // The in-air keyboard: a key its layout names, and a key's action.
        {"in_air_keyboard.json", "/layouts/letters/0", Json("qq"), {"hand_keyboard"}},
        {"in_air_keyboard.json", "/keys/q/x", std::nullopt, {"hand_keyboard"}},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.pointer + " = " + (c.value ? c.value->dump() : "removed"));
        Json doc = read_json(source_data_dir() / c.file);
        change(doc, c);
        const Variant variant{c.file, std::string(c.pointer).substr(1), "", doc};
        probe::RunOptions options;
        options.modes = c.modes;
        const probe::Outcome outcome = probe::run_variant(source_data_dir(), variant, options);
        EXPECT_EQ(outcome.result, "refused") << outcome.stage;
        ASSERT_FALSE(outcome.messages.empty());
        for (const std::string& message : outcome.messages) {
            const probe::Verdict verdict = probe::judge(variant, message);
            EXPECT_TRUE(verdict.names_file) << message;
            EXPECT_TRUE(verdict.names_key) << message;
            EXPECT_FALSE(verdict.wrong_file) << message;
            EXPECT_EQ(verdict.foreign, "") << message;
        }
    }
}

}  // namespace
}  // namespace gestrel::test
