// The editors of the gestures, events, modes, keyboard-layout and speakers files.
#include <gtest/gtest.h>

#include "config/errors.hpp"
#include "config/json_editors/config_editor.hpp"
#include "config/json_editors/event_editor.hpp"
#include "config/json_editors/gesture_editor.hpp"
#include "config/json_editors/in_air_keyboard_editor.hpp"
#include "config/json_editors/mode_editor.hpp"
#include "config/json_editors/spk_editor.hpp"
#include "test_helpers.hpp"

namespace gestrel {
namespace {

using test::read_text;
using test::write_text;

// Checks both the kind of the error and its whole text. An exception that is not an E passes
// through to the test framework, which fails the test; one derived from E is accepted, so a test
// that needs the exact class must check further.
template <class E>
void expect_error(const std::function<void()>& fn, const std::string& message) {
    try {
        fn();
        ADD_FAILURE() << "no error, expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// ----- gestures -----

class GestureEditorTest : public ::testing::Test {
protected:
    // The file is written before a test body makes its editor. The folder member is declared
    // below, but members are set up before the constructor body runs, so it exists by then.
    GestureEditorTest() {
        write_text(data / "gestures.json", R"({"hand": {"click": {"index_pinched": true, "middle_pinched": false}},
                                              "speech": {}, "body": {}})");
    }
    test::TempDataDir data;
};

TEST_F(GestureEditorTest, ReadsGesturesAsPrimitivesOrAsTheDocument) {
    // The default editor reads gestures as primitives; GestureEditor(false), used further down,
    // works on the plain document.
    GestureEditor editor;
    EXPECT_TRUE(editor.as_primitives());
    const PrimitiveSet expected = {{"index_pinched", true}, {"middle_pinched", false}};
    EXPECT_EQ(editor.get_primitives("hand/click"), expected);
    const auto all = editor.get_all_primitives();
    // Modules without gestures count as well: speech and body are empty but still make up two of
    // the three entries.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].first, "hand");
    ASSERT_EQ(all[0].second.size(), 1u);
    EXPECT_EQ(all[0].second[0], (std::pair<std::string, PrimitiveSet>{"click", expected}));
    EXPECT_EQ(all, editor.get_all_primitives());  // the document is left as read

    // get_data returns a reference into the editor's document, so the assignment below adds a
    // third primitive that get_primitives sees at once. Only save carries it to the file, which
    // the second editor reads afresh.
    Json& click = editor.get_data("hand/click");
    click["ring_folded"] = true;
    EXPECT_EQ(editor.get_primitives("hand/click").size(), 3u);
    editor.save();
    EXPECT_EQ(GestureEditor(false).get_data("hand/click/ring_folded"), Json(true));
}

TEST_F(GestureEditorTest, MissingPathIsAGeneralError) {
    GestureEditor editor;
    // The paths fail at different places: the last key, the first key, and a path with no key at
    // all.
    for (const std::string path : {"hand/wave", "head/click", ""}) {
        SCOPED_TRACE(path);
        expect_error<Error>([&] { editor.get_data(path); }, "JSON path does not exist");
        // expect_error<Error> would also accept a class derived from Error, so the call is
        // repeated to rule out KeyError. Its handler has to stand first, because handlers are
        // tried in order and the general one could catch it.
        try {
            editor.get_data(path);
        } catch (const KeyError&) {
            ADD_FAILURE() << "a key error, not a general error";
        } catch (const Error&) {
        }
    }
}

TEST_F(GestureEditorTest, NonBooleanPrimitivesCannotBeConverted) {
    // Replaces the fixture's file before the editor is made, so the editor reads the bad gesture.
    write_text(data / "gestures.json", R"({"hand": {"bad": {"index_pinched": 1}}})");
    GestureEditor editor;
    EXPECT_THROW(editor.get_primitives("hand/bad"), TypeError);
    // The values below "hand" are whole gestures, not booleans, so the same type check refuses a
    // path that is one key too short.
    EXPECT_THROW(editor.get_primitives("hand"), TypeError);  // a module is no gesture
    EXPECT_THROW(editor.get_all_primitives(), TypeError);
}

TEST_F(GestureEditorTest, AddValidatesAndStoresWithoutTheName) {
    GestureEditor editor(false);
    // The name is taken out of the gesture and becomes its key below the given path, giving
    // hand/fist with hand_closed alone.
    editor.add("hand", Json{{"name", "fist"}, {"hand_closed", true}});
    EXPECT_EQ(editor.get_data("hand/fist"), (Json{{"hand_closed", true}}));
    // The text is a Python literal, with single quotes and a capital False, which a JSON parser
    // would refuse.
    editor.add("hand", "{'name': 'fist', 'hand_closed': False}");  // the recorder's literal text; replaces
    EXPECT_EQ(editor.get_data("hand/fist"), (Json{{"hand_closed", false}}));
    // For add, an empty path means the top of the document, although get_data refuses the same
    // path.
    editor.add("", Json{{"name", "top"}, {"p", true}});
    EXPECT_EQ(editor.get_all_data()["top"], (Json{{"p", true}}));
    // The parent has to exist already; add does not create missing levels.
    EXPECT_THROW(editor.add("missing", Json{{"name", "x"}, {"p", true}}), KeyError);
}

TEST_F(GestureEditorTest, ValidationMessages) {
    struct Case {
        Json gesture;
        std::string message;
    };
    // The type names in the messages are Python's: int, str and dict. The second case lacks a name
    // as well, yet the message is about p, which fixes the order of the checks.
    const std::vector<Case> general = {
        {Json{{"name", "x"}, {"p", 1}}, "Invalid gesture value for p, must be of type bool, not int"},
        {Json{{"p", 1}}, "Invalid gesture value for p, must be of type bool, not int"},  // values come first
        {Json{{"name", "x"}, {"p", "true"}}, "Invalid gesture value for p, must be of type bool, not str"},
        {Json{{"p", true}}, "Missing gesture name param"},
        {Json{{"name", "x"}}, "Gesture must have at least 1 primitive"},
    };
    GestureEditor editor(false);
    const Json before = editor.get_all_data();
    for (const auto& c : general) {
        SCOPED_TRACE(c.gesture.dump());
        expect_error<Error>([&] { editor.add("hand", c.gesture); }, c.message);
    }
    // A text is first read as a literal; "plain text" yields no map and so ends in the same error
    // as a number or a list.
    for (const Json& not_a_map : {Json(5), Json::array({1}), Json("plain text")}) {
        expect_error<TypeError>([&] { editor.add("hand", not_a_map); }, "Gestures must be of type dict");
    }
    // The check hands back the gesture's name and needs no editor. A primitive that is false is a
    // valid value and counts towards the required one.
    EXPECT_EQ(GestureEditor::validate_gesture(Json{{"p", false}, {"name", "g"}}), "g");
    EXPECT_EQ(editor.get_all_data(), before);
}

TEST_F(GestureEditorTest, RemoveRefusesModulesAndWorksAtAnyDepth) {
    GestureEditor editor(false);
    const Json before = editor.get_all_data();
    // The document has no "head" or "eye", yet they get the same message as the others, so the
    // refusal comes before the path is looked up.
    for (const std::string module : {"hand", "speech", "head", "eye", "body"}) {
        expect_error<Error>([&] { editor.remove(module); },
                            "You almost deleted an entire module worth of gestures, try fixing your path.");
    }
    EXPECT_EQ(editor.get_all_data(), before);
    EXPECT_THROW(editor.remove("hand/wave"), KeyError);
    // Removal works below a gesture first and then on the gesture itself. The order matters, since
    // the second call takes away the parent of the first path.
    editor.remove("hand/click/middle_pinched");
    EXPECT_EQ(editor.get_data("hand/click"), (Json{{"index_pinched", true}}));
    editor.remove("hand/click");
    EXPECT_FALSE(editor.get_data("hand").contains("click"));
    EXPECT_TRUE(GestureEditor(false).get_data("hand").contains("click"));  // the file keeps it until save
}

// ----- events -----

Json valid_event(const std::string& name) {
    // A complete event with every attribute that validate_event asks for. The tests make faulty
    // ones by adding or erasing a single key, so one cause stands behind each error.
    return Json{{"type", "GesturesActiveEvent"},
                {"args", {{"gestures", Json::array({"fist"})}}},
                {"bodypart_names_to_type", {{"Right", "hand"}}},
                {"triggers", {{"start", Json::array({"Keyboard", "press"})}}},
                {"name", name}};
}

class EventEditorTest : public ::testing::Test {
protected:
    // "ev" is in its stored form: its name is the key and does not appear among its attributes.
    EventEditorTest() {
        write_text(data / "events.json", R"({"ev": {"type": "T", "args": {"keys": ["a", "b"]},
            "bodypart_names_to_type": {"Right": "hand"}, "triggers": {"start": ["Keyboard", "press"]}}})");
    }
    test::TempDataDir data;
};

TEST_F(EventEditorTest, AddStoresTheEventWithoutItsName) {
    EventEditor editor;
    editor.add("", valid_event("custom"));
    // The expected entry is the same event without "name", because the name has become the key.
    Json stored = valid_event("custom");
    stored.erase("name");
    EXPECT_EQ(editor.get_data("custom"), stored);
    editor.add("", valid_event("custom").dump());  // the recorder's JSON text
    EXPECT_EQ(editor.get_data("custom"), stored);
    // Adding at the top leaves the event that was there before in place.
    EXPECT_EQ(editor.get_data("ev/triggers/start"), Json::array({"Keyboard", "press"}));
    EXPECT_THROW(editor.add("missing", valid_event("x")), KeyError);
}

TEST_F(EventEditorTest, ValidationMessages) {
    Json extra = valid_event("e");
    extra["colour"] = "red";
    Json missing = valid_event("e");
    missing.erase("name");
    EXPECT_EQ(EventEditor::validate_event(valid_event("e")), "e");
    // An unknown attribute is named in the message; a missing one is reported without its name.
    expect_error<KeyError>([&] { EventEditor::validate_event(extra); }, "Invalid event attribute: colour");
    expect_error<KeyError>([&] { EventEditor::validate_event(missing); }, "Missing event attribute");
    expect_error<TypeError>([&] { EventEditor::validate_event(Json::array()); }, "Events must be of type dict");
    EventEditor editor;
    const Json before = editor.get_all_data();
    EXPECT_THROW(editor.add("", extra), KeyError);
    // Validation comes before the change, so a refused event leaves no partial entry.
    EXPECT_EQ(editor.get_all_data(), before);
}

TEST_F(EventEditorTest, RemoveTakesOutAnEntry) {
    EventEditor editor;
    // A top-level key may be removed here, unlike in the gestures file. The second removal finds
    // nothing and is a KeyError.
    editor.remove("ev");
    EXPECT_TRUE(editor.get_all_data().empty());
    expect_error<KeyError>([&] { editor.remove("ev"); }, "JSON path does not exist");
}

// ----- modes -----

class ModeEditorTest : public ::testing::Test {
protected:
    ModeEditorTest() {
        // m1 lists "a" twice on purpose, to show what loading does with repeated names.
        write_text(data / "mode_controller.json", R"({"modes": {"m1": ["a", "b", "a"], "m2": []},
            "iteration_order": {"m1": "m2", "m2": "m1"}, "current_mode": "m1", "mode_labels": {}})");
    }
    test::TempDataDir data;
};

TEST_F(ModeEditorTest, ArraysAreSetsOfNames) {
    ModeEditor editor;
    // ["a", "b", "a"] becomes ["a", "b"] on reading, and the save below writes the two names back
    // to the file.
    EXPECT_EQ(editor.get_data("modes/m1"), Json::array({"a", "b"}));
    editor.save();
    EXPECT_EQ(Json::parse(read_text(data / "mode_controller.json"))["modes"]["m1"].size(), 2u);
}

TEST_F(ModeEditorTest, AddAndRemoveModes) {
    ModeEditor editor;
    editor.add("modes", "m3");
    EXPECT_EQ(editor.get_data("modes/m3"), Json::array());
    editor.add("modes", "m1");  // an existing mode loses its events
    EXPECT_EQ(editor.get_data("modes/m1"), Json::array());
    editor.remove("modes/m3");
    EXPECT_FALSE(editor.get_data("modes").contains("m3"));
    const Json before = editor.get_all_data();
    editor.remove("modes/absent");  // no error, nothing changes
    EXPECT_EQ(editor.get_all_data(), before);
}

TEST_F(ModeEditorTest, RefusedPaths) {
    ModeEditor editor;
    const Json before = editor.get_all_data();
    // Removal wants exactly one key below "modes". "current_mode" lies elsewhere, "modes" alone is
    // too short, and "modes/m1/a" goes one level too deep and gets its own message.
    expect_error<Error>([&] { editor.remove("current_mode"); },
                        "Only modes can be removed from the mode_controller JSON");
    expect_error<Error>([&] { editor.remove("modes/m1/a"); }, "Cannot remove element'm1' as it is not a mode");
    expect_error<Error>([&] { editor.remove("modes"); }, "Only modes can be removed from the mode_controller JSON");
    // For add, the path must be "modes" itself and the new name comes as the second argument.
    expect_error<Error>([&] { editor.add("modes/m1", "x"); }, "Only modes can be added to the mode_controller JSON");
    expect_error<Error>([&] { editor.add("iteration_order", "x"); },
                        "Only modes can be added to the mode_controller JSON");
    EXPECT_EQ(editor.get_all_data(), before);
}

// ----- keyboard layouts and speakers -----

TEST(SmallEditors, KeyboardLayoutAndSpeakersFiles) {
    test::TempDataDir data;
    write_text(data / "in_air_keyboard.json",
               R"({"layouts": {"l": ["a"]}, "holdable_special_keys": [], "keys": {"a": {"x": 1, "y": 2}}})");
    InAirKeyboardEditor keyboard;
    EXPECT_EQ(keyboard.get_data("keys/a/x"), Json(1));
    // An empty list must stay a list after loading and not turn into null or an object.
    EXPECT_TRUE(keyboard.get_data("holdable_special_keys").is_array());

    write_text(data / "speakers_data.json", "{}");
    SPKEditor speakers;
    // A reference to the editor's own document, which is then passed back to update_json. The
    // update therefore has to work when source and target are the same object.
    Json& doc = speakers.get_all_data();
    doc["b"] = {{"vector", {0.5, -1.0}}};
    doc["a"] = {{"name", "Ann"}};
    speakers.update_json(doc);
    // update_json writes the file at once, without a call to save. "b" was added first but "a"
    // comes first in the text, the indent is four spaces, and -1.0 keeps its decimal point.
    EXPECT_EQ(
        read_text(data / "speakers_data.json"),
        "{\n    \"a\": {\n        \"name\": \"Ann\"\n    },\n    \"b\": {\n        \"vector\": [\n            0.5,\n"
        "            -1.0\n        ]\n    }\n}\n");
    // The same address shows that the document was not moved, so references taken earlier still
    // work.
    EXPECT_EQ(&speakers.get_all_data(), &doc);

    const std::string before = read_text(data / "speakers_data.json");
    // JSON has no form for infinity, so the value cannot be written.
    EXPECT_THROW(speakers.update_json(Json{{"bad", std::numeric_limits<double>::infinity()}}), ValueError);
    EXPECT_EQ(read_text(data / "speakers_data.json"), before);  // serialised first, file untouched
}

TEST(SmallEditors, EverySaveEndsWithOneLineBreak) {
    // The shipped files end with a line break; a save (the settings at the first run, too) keeps it.
    test::TempDataDir data;
    struct Case {
        std::string file;
        std::function<void()> save;
    };
    // Each entry makes its own editor and saves it, so the text checked below comes from that
    // editor and not from the shipped file.
    const std::vector<Case> cases = {
        {"config.json",
         [] {
             ConfigEditor editor;
             editor.update("general/show_welcome_msg", Json("false"));
             editor.save();
         }},
        {"gestures.json", [] { GestureEditor(false).save(); }},
        {"events.json", [] { EventEditor().save(); }},
        {"mode_controller.json", [] { ModeEditor().save(); }},
        {"in_air_keyboard.json", [] { InAirKeyboardEditor().save(); }},
        {"speakers_data.json", [] { SPKEditor().save(); }},
    };
    for (const auto& c : cases) {
        c.save();
        const std::string text = read_text(data / c.file);
        // The check two lines down reads the last character but one, so shorter texts have to stop
        // the test here.
        ASSERT_GE(text.size(), 2u) << c.file;
        EXPECT_EQ(text.back(), '\n') << c.file;
        EXPECT_NE(text[text.size() - 2], '\n') << c.file << ": one line break, not two";
        // accept parses the whole text and returns false instead of throwing.
        EXPECT_TRUE(Json::accept(text)) << c.file;
    }
}

}  // namespace
}  // namespace gestrel
