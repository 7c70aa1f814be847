// Bad data files and bad values: refused with messages naming the file and the key path, nothing crashes,
// nothing is left behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>

#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/event_editor.hpp"
#include "config/json_editors/gesture_editor.hpp"
#include "config/json_editors/in_air_keyboard_editor.hpp"
#include "config/json_editors/json_editor.hpp"
#include "config/json_editors/mode_editor.hpp"
#include "config/json_editors/spk_editor.hpp"
#include "test_helpers.hpp"

namespace gestrel {
namespace {

namespace fs = std::filesystem;
using test::write_text;

// Runs f and returns the text of the exception it throws, so that callers can compare messages. A
// class derived from E also passes, because the first handler catches by reference to E. Another
// kind of std::exception is reported as a failure but its text is still returned, and a run
// without an exception is reported and gives "".
template <class E, class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong error kind: " << e.what();
        return e.what();
    }
    ADD_FAILURE() << "no error";
    return "";
}

TEST(CheckedValue, RefusesValuesOutsideTheRangeNamingFileKeyAndRange) {
    const fs::path file = "/data/config.json";
    // whole picks the checker: checked_int with 1 to 1000, or checked_number with 0 to 1.
    // range_text is only searched for within the message, so the NaN case can stop after the range
    // and leave open how NaN is printed.
    struct Case {
        Json value;
        bool whole;
        const char* range_text;
    };
    // The values cover different ways a careless conversion could slip through: 2.5 cut down to 2
    // would be in range, 1e20 fits no 64-bit integer, and the largest unsigned 64-bit value turns
    // into -1 as a signed one. Texts and booleans are refused even where they look like a valid
    // number, and a text keeps its quotes in the message.
    const Case cases[] = {
        {Json(1000000000), true, "must be a whole number from 1 to 1000, got 1000000000"},
        {Json(1e20), true, "must be a whole number from 1 to 1000, got 1e+20"},
        {Json(0), true, "must be a whole number from 1 to 1000, got 0"},
        {Json(2.5), true, "must be a whole number from 1 to 1000, got 2.5"},
        {Json(std::numeric_limits<std::uint64_t>::max()), true, "from 1 to 1000, got 18446744073709551615"},
        {Json("5"), true, "must be a whole number from 1 to 1000, got \"5\""},
        {Json(true), true, "got true"},
        {Json(nullptr), true, "got null"},
        {Json::array({1}), true, "got [1]"},
        {Json(1.5), false, "must be a number from 0 to 1, got 1.5"},
        {Json(-0.01), false, "must be a number from 0 to 1, got -0.01"},
        {Json(std::numeric_limits<double>::quiet_NaN()), false, "must be a number from 0 to 1"},
        {Json("0.5"), false, "must be a number from 0 to 1, got \"0.5\""},
        {Json(false), false, "must be a number from 0 to 1, got false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const std::string msg = error_of<ValueError>([&] {
            if (c.whole) {
                checked_int(c.value, file, "handlers/mouse/smoothing", 1, 1000);
            } else {
                checked_number(c.value, file, "modules/hand/min_detection_confidence", 0, 1);
            }
        });
        // The key in quotes, the file and the space after it are searched as one piece, so the
        // order of key and file in the message is fixed too.
        EXPECT_NE(msg.find(c.whole ? "\"handlers/mouse/smoothing\" in /data/config.json "
                                   : "\"modules/hand/min_detection_confidence\" in /data/config.json "),
                  std::string::npos)
            << msg;
        EXPECT_NE(msg.find(c.range_text), std::string::npos) << msg;
    }
}

TEST(CheckedValue, AcceptsValuesInsideTheRangeIncludingItsEnds) {
    EXPECT_EQ(checked_int(Json(1), "f.json", "k", 1, 1000), 1);
    EXPECT_EQ(checked_int(Json(1000), "f.json", "k", 1, 1000), 1000);
    // 7.0 is stored as a floating-point number but has no fraction, so it counts as whole and
    // comes back as 7. The type in the file matters less than the value.
    EXPECT_EQ(checked_int(Json(7.0), "f.json", "k", 1, 1000), 7);
    EXPECT_EQ(checked_int(Json(-3), "f.json", "k", -5, 5), -3);
    EXPECT_DOUBLE_EQ(checked_number(Json(0), "f.json", "k", 0, 1), 0.0);
    EXPECT_DOUBLE_EQ(checked_number(Json(0.25), "f.json", "k", 0, 1), 0.25);
    EXPECT_DOUBLE_EQ(checked_number(Json(1u), "f.json", "k", 0, 1), 1.0);
}

// The settings fixture is a protected base, which still lets the TEST_F bodies use its data
// folder, since each of them is a class derived from this one.
class DataFileReadingTest : public ::testing::Test, protected test::SettingsTest {
protected:
    // The path as the messages print it, built from the data path in use, so the tests can compare
    // whole messages although the folder differs from run to run.
    std::string full(const std::string& name) const { return (get_data_path() / name).string(); }
};

TEST_F(DataFileReadingTest, SettingsShorthandsCheckTheRangeAndNameTheSettingsFile) {
    // The update itself takes the value without complaint; the range is known only to the reader,
    // so Config::integer is where 1000000000 is refused.
    Config::get_editor().update("handlers/mouse/smoothing", Json(1000000000));
    const std::string msg = error_of<ValueError>([] { Config::integer("handlers/mouse/smoothing", 1, 1000); });
    EXPECT_EQ(msg, "\"handlers/mouse/smoothing\" in " + full("config.json") +
                       " must be a whole number from 1 to 1000, got 1000000000");
    Config::get_editor().update("handlers/mouse/smoothing", Json(4));
    EXPECT_EQ(Config::integer("handlers/mouse/smoothing", 1, 1000), 4);
    // A key that is absent is a KeyError with its own wording, not a range error: number has no
    // value to check.
    const std::string missing = error_of<KeyError>([] { Config::number("handlers/mouse/no_such", 0, 1); });
    EXPECT_EQ(missing, "JSON path does not exist: \"handlers/mouse/no_such\" in " + full("config.json"));
}

TEST_F(DataFileReadingTest, MalformedFilesAreRefusedNamingTheFileWithoutRecursingOrChangingThem) {
    struct Case {
        const char* name;
        std::string text;
        const char* says;
    };
    // The two deep documents are valid JSON, so depth is the only reason to refuse them, and
    // 100000 levels would exhaust the stack of a parser that calls itself once per level. In the
    // "no json" text the word tru ends at column 9, so the error is found at the brace in column
    // 10. The exponent 777 is far beyond the largest double, about 1.8e308.
    const Case cases[] = {
        {"deep arrays", std::string(100000, '[') + std::string(100000, ']'), "nests arrays and objects deeper than 64"},
        {"deep objects",
         [] {
             std::string t;
             // Each pass opens one more object as the value of "a"; the 1 fills the innermost and
             // the same number of braces closes them.
             for (int i = 0; i < 100000; ++i) t += "{\"a\":";
             t += "1";
             t += std::string(100000, '}');
             return t;
         }(),
         "nests arrays and objects deeper than 64"},
        {"no json", "{\"a\": tru}", "is not valid JSON: parse error at line 1, column 10"},
        {"empty", "", "is not valid JSON"},
        {"truncated", "{\"a\": [1, 2", "is not valid JSON"},
        {"number beyond double", "{\"a\": 7777777.7777777e777}", "is not valid JSON: number overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(data / "doc.json", c.text);
        // The constructor already reads the file, so making the editor is enough to get the
        // refusal.
        const std::string msg = error_of<ValueError>([] { JSONEditor editor("doc.json"); });
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the path.
        EXPECT_EQ(msg.rfind(full("doc.json"), 0), 0u) << msg;
        EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
        EXPECT_EQ(test::read_text(data / "doc.json"), c.text);
    }
    // Brackets inside texts do not count as nesting, and the deepest allowed nesting still reads.
    write_text(data / "doc.json", "{\"a\": \"" + std::string(1000, '[') + "\\\"[\"}");
    // The text holds 1000 brackets, then an escaped quote and one more bracket. The depth count
    // has to skip texts as a whole, and the escaped quote is part of the text, not its end.
    EXPECT_NO_THROW(JSONEditor("doc.json"));
    // Exactly kMaxNesting levels are opened and closed, so a depth check that refused the limit
    // itself would fail here.
    const int n = JSONEditor::kMaxNesting;
    write_text(data / "doc.json",
               std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'));
    EXPECT_NO_THROW(JSONEditor("doc.json"));
}

TEST_F(DataFileReadingTest, AFolderInPlaceOfADataFileIsNamedAsSuch) {
    // On Linux a folder can often be opened like a file and fails only when read, so the message
    // has to come from a look at the kind of entry.
    fs::create_directories(data / "folder.json");
    const std::string msg = error_of<ValueError>([] { JSONEditor editor("folder.json"); });
    EXPECT_EQ(msg, "Data file is not a regular file: " + full("folder.json"));
}

TEST_F(DataFileReadingTest, NestedListInASetFileNamesTheKeyPath) {
    write_text(data / "doc.json", R"({"modes": {"hand": ["a", ["b"]]}})");
    // With "set" the arrays are loaded as sets of plain values, and the inner list ["b"] cannot be
    // a member of one. The message gives the path of the array, modes/hand, without the position
    // of the member.
    const std::string msg = error_of<TypeError>([] { JSONEditor editor("doc.json", "set"); });
    EXPECT_EQ(msg, "\"modes/hand\" in " + full("doc.json") +
                       " may hold only texts, numbers, true, false and null, got [\"b\"]");
}

// A walk through a value that holds no keys names the deepest key path it reached and the key it looked for.
TEST_F(DataFileReadingTest, TypeErrorsOfAWalkNameTheKeyPathAndFile) {
    // key is the deepest path that the walk reaches, which is shorter than the path asked for.
    struct Case {
        const char* key;
        std::function<void()> walk;
        std::string says;  // after the file
    };
    // Reading and updating are both tried on camera_w: the walk arrives at 640 and cannot look up
    // "x" in a number. In the window_name case the walk stops at "e", so "b" never appears in the
    // message.
    const std::vector<Case> cases{
        {"general/camera/camera_w", [] { Config::get_data("general/camera/camera_w/x"); },
         " must be an object holding \"x\", got 640"},
        {"general/camera/camera_w", [] { Config::get_editor().update("general/camera/camera_w/x", Json(1)); },
         " must be an object holding \"x\", got 640"},
        // A text "holds" the texts inside it, and holds no keys.
        {"general/view/window_name", [] { Config::get_data("general/view/window_name/e/b"); },
         " must be an object holding \"e\", got \"Gestrel\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string msg = error_of<TypeError>(c.walk);
        // value_place builds the opening of the message from file and key, so the test follows its
        // wording instead of repeating it.
        EXPECT_EQ(msg.rfind(value_place(full("config.json"), c.key), 0), 0u) << msg;
        EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    }
}

// A key given twice in one object is refused at load, naming the file and the key path; the same key in
// different objects is fine.
TEST_F(DataFileReadingTest, ADuplicateKeyIsRefusedNamingTheFileAndTheKey) {
    struct Case {
        const char* text;
        const char* key;  // "" = the file reads
    };
    const Case cases[] = {
        {R"({"a": 1, "a": 1})", "a"},
        {R"({"a": {"b": 1, "c": 2, "b": 3}})", "a/b"},
        {R"({"a": [{"x": 1}, {"x": 1, "x": 2}]})", "a/1/x"},
        {R"({"a": [[1, 2], {"y": [3]}, {"z": 1, "z": 1}]})", "a/2/z"},
        {R"([{"k": 1}, {"k": 1, "\u006b": 2}])", "1/k"},
        {R"({"a": {"a": 1}, "b": {"a": 2}, "c": [{"a": 3}, {"a": 4}]})", ""},
        {R"({"a": {"b": {"c": 1}}, "b": {"c": {"a": 2}}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(data / "doc.json", c.text);
        if (*c.key == '\0') {
            EXPECT_NO_THROW(JSONEditor("doc.json"));
            continue;
        }
        const std::string msg = error_of<ValueError>([] { JSONEditor editor("doc.json"); });
        EXPECT_EQ(msg, "Duplicate key: \"" + std::string(c.key) + "\" in " + full("doc.json") +
                           " is given twice; each key may appear only once in an object");
        EXPECT_EQ(test::read_text(data / "doc.json"), c.text);
    }
}

// Every data file and its editor: the shipped file with its first key given a second time is refused
// with the file and the key, and stays byte for byte as it was.
TEST_F(DataFileReadingTest, EveryEditorRefusesADuplicateKeyAndLeavesTheFile) {
    const std::vector<std::pair<std::string, std::function<void()>>> editors = {
        {"config.json", [] { Config::get_data("general"); }},
        {"mode_controller.json", [] { ModeEditor editor; }},
        {"gestures.json", [] { GestureEditor editor; }},
        {"events.json", [] { EventEditor editor; }},
        {"in_air_keyboard.json", [] { InAirKeyboardEditor editor; }},
        {"speakers_data.json", [] { SPKEditor editor; }},
        {"correction_data.json", [] { JSONEditor editor("correction_data.json"); }},
    };
    for (const auto& [name, open] : editors) {
        SCOPED_TRACE(name);
        // The settings are shared and may already be loaded; without the reset, get_data could
        // answer from memory and not see the changed config.json.
        Config::reset_for_tests();
        const std::string shipped = test::read_text(data / name);
        Json doc = Json::parse(shipped);
        // A document without any key has no first key to repeat, so a small object takes its
        // place.
        if (!doc.is_object() || doc.empty()) doc = Json{{"x", 1}};
        const std::string key = doc.begin().key();
        // The new text opens an object, writes the first key and value, and then adds the whole
        // document from its second character on, leaving out its own opening brace. For {"x":1}
        // this gives {"x": 1, "x":1}.
        std::string text = "{";
        text.append(Json(key).dump()).append(": ").append(doc.begin().value().dump()).append(", ");
        text.append(doc.dump(), 1);
        write_text(data / name, text);
        const std::string msg = error_of<ValueError>(open);
        EXPECT_EQ(msg, "Duplicate key: \"" + key + "\" in " + full(name) +
                           " is given twice; each key may appear only once in an object");
        EXPECT_EQ(test::read_text(data / name), text);
        // Put back so that the following rounds start from shipped files again.
        write_text(data / name, shipped);
    }
}

// The settings file with a second, shorter "body_gestures" section: refused at load, and the stop's save
// finds no settings to write, so the first section (with "band_squat") stays on disk.
TEST_F(DataFileReadingTest, ASecondSettingsSectionNeitherLoadsNorReplacesTheFirst) {
    const std::string shipped = test::read_text(data / "config.json");
    // If the shipped file lost this word, the test would no longer show that the longer section
    // survives.
    ASSERT_NE(shipped.find("band_squat"), std::string::npos);
    Json doc = Json::parse(shipped);
    Json shorter = doc["body_gestures"];
    shorter["exercises"].erase("equipment");
    std::string text = shipped;
    // The last closing brace ends the whole document, so the shorter section becomes its final
    // key. A parser that keeps the later of two equal keys would load this one, and a save would
    // then lose the first.
    text.insert(text.rfind('}'), ",\n    \"body_gestures\": " + shorter.dump() + "\n");
    write_text(data / "config.json", text);
    const std::string msg = error_of<ValueError>([] { Config::get_data("body_gestures"); });
    EXPECT_NE(msg.find("\"body_gestures\" in " + full("config.json") + " is given twice"), std::string::npos) << msg;
    EXPECT_THROW(Config::get_editor().save(), ValueError);  // still no settings object to save from
    EXPECT_EQ(test::read_text(data / "config.json"), text);

    // Given twice by an edit made while the program runs: the save at stop leaves the file as it is.
    write_text(data / "config.json", shipped);
    // The order matters here: the reset makes the update load the good file, and only then is the
    // doubled section written. The settings in memory are therefore sound, and the save can refuse
    // only because of what it finds on disk.
    Config::reset_for_tests();
    Config::get_editor().update("general/view/show_fps", Json(false));
    write_text(data / "config.json", text);
    EXPECT_THROW(Config::get_editor().save(), DuplicateKeyError);
    EXPECT_EQ(test::read_text(data / "config.json"), text);
    EXPECT_EQ(Config::get_data("general/view/show_fps"), Json(false)) << "the change stays for a later save";
}

// A process killed during a save leaves its temporary; the next reader of the file removes it. Temporaries
// of running processes, of other files and of other naming are kept.
TEST_F(DataFileReadingTest, ReadingRemovesTemporariesOfKilledSaves) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child at once, without the exit handlers and buffered output it copied from
    // the test program.
    if (child == 0) _exit(0);
    // The wait is needed because a child that has ended keeps its process entry until its parent
    // collects it, and would still look alive.
    int status = 0;
    ::waitpid(child, &status, 0);  // a pid that no longer runs
    const std::string dead = std::to_string(child);
    // The parent process started this test and is normally still running, which makes its number a
    // good example of a live owner.
    const std::string alive = std::to_string(::getppid());
    const std::vector<std::string> stale = {".doc.json.tmp-" + dead + "-0", ".doc.json.tmp-" + dead + "-17"};
    // Each name misses one condition: a running owner, another data file, a suffix that is not a
    // number, and no leading dot.
    const std::vector<std::string> kept = {".doc.json.tmp-" + alive + "-0", ".other.json.tmp-" + dead + "-0",
                                           ".doc.json.tmp-" + dead + "-x", "doc.json.tmp-" + dead + "-0"};
    write_text(data / "doc.json", "{}");
    for (const auto& name : stale) write_text(data / name, "{");
    for (const auto& name : kept) write_text(data / name, "{");
    JSONEditor editor("doc.json");
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(data / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(data / name)) << name;
    editor.save();
    // The save may use a temporary carrying this process's own number; once it has finished, none
    // may be left in the folder.
    for (const auto& entry : fs::directory_iterator(data.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.find(".doc.json.tmp-" + std::to_string(::getpid())) == std::string::npos) << name;
    }
}

}  // namespace
}  // namespace gestrel
