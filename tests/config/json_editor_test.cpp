// The data-file editor base: reading, key paths, changes in memory, the saved text and safe saving.
#include "config/json_editors/json_editor.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "config/errors.hpp"
#include "test_helpers.hpp"

namespace gestrel {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

class JSONEditorTest : public ::testing::Test {
protected:
    void put(const std::string& name, const std::string& text) { write_text(data / name, text); }
    std::string full(const std::string& name) const { return get_data_path().string() + "/" + name; }

    test::TempDataDir data;
};

// Several tests lean on the order here: view is the first key of general, and show_fps the first
// key of view.
const char* const kDoc =
    R"({"general": {"view": {"show_fps": true, "fps": 30}, "name": "x"}, "list": [1, "a"], "empty": {}})";

TEST_F(JSONEditorTest, MissingOrWronglyNamedFileIsRefusedWithItsFullPath) {
    test::LogCapture log(data.path());
    put("upper.JSON", "{}");
    put("notes.txt", "{}");
    // The first name has the right ending but no file. The other two files exist and are refused
    // for their ending, which is matched with its case, so .JSON does not count as .json.
    for (const std::string name : {"absent.json", "upper.JSON", "notes.txt"}) {
        SCOPED_TRACE(name);
        try {
            JSONEditor editor(name);
            FAIL() << "opened";
        } catch (const FileNotFoundError& e) {
            EXPECT_EQ(std::string(e.what()), "Missing data file: " + full(name));
        }
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("['__init__: " + full("absent.json") + " path was not found']"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("<ERROR>"), std::string::npos);
    EXPECT_NE(lines[0].find("Path: <gestrel_api.scripts.tools.json_editors.json_editor>"), std::string::npos);
}

TEST_F(JSONEditorTest, OpensFilesInSubFoldersWithEitherSeparator) {
    put("customize_gestures/wave.json", R"({"frames": [1, 2]})");
    for (const std::string name : {"customize_gestures/wave.json", "customize_gestures\\wave.json"}) {
        JSONEditor editor(name);
        EXPECT_EQ(editor.get_all_data()["frames"], Json::array({1, 2}));
        EXPECT_EQ(editor.path(), get_data_path() / "customize_gestures" / "wave.json");
    }
}

TEST_F(JSONEditorTest, NamesOutsideTheDataFolderAreRefused) {
    // The target really exists, so a ValueError shows that the place is refused; a mere look-up
    // would have opened the file. The names climb out directly, climb out after entering a folder,
    // use backslashes, or are absolute.
    write_text(data.path().parent_path() / "outside.json", "{}");
    for (const std::string& name :
         std::vector<std::string>{"../outside.json", "a/../../outside.json", "..\\outside.json", "/etc/passwd.json",
                                  (data.path().parent_path() / "outside.json").string()}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(JSONEditor editor(name), ValueError);
    }
    fs::remove(data.path().parent_path() / "outside.json");
}

TEST_F(JSONEditorTest, InvalidJsonIsAReadError) {
    put("broken.json", R"({"a": )");
    EXPECT_THROW(JSONEditor editor("broken.json"), ValueError);
}

// Data files are read without a look-up per member (time linear in the text): the document is the one
// the JSON parser gives, keys in their order, numbers of the same kinds; the same texts are refused.
TEST(ParseDocument, GivesWhatTheJsonParserGives) {
    // Builds 5000 members whose keys fall while their values rise: "k4999": 0, "k4998": 1, down to
    // "k0": 4999. A reader that sorted the keys would give another order and another dump. The
    // conditional leaves out the comma before the first member.
    std::string many = "{";
    for (int i = 0; i < 5000; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(4999 - i) + "\": " + std::to_string(i);
    many += ", \"nested\": {\"z\": [1, {\"b\": 2, \"a\": 1}], \"y\": {}}}";
    const std::vector<std::string> texts{
        "{}",
        "[]",
        "7",
        "-3",
        "18446744073709551615",
        "2.5e-3",
        "1e308",
        "\"text\"",
        "null",
        "true",
        R"({"b": 1, "a": {"d": [true, false, null], "c": "\u00e9\ud83d\ude00"}, "": -0.0})",
        R"([{"x": 1}, [], {}, [[[]]], "s", 1.0, 9223372036854775807, -9223372036854775808])",
        " \n\t{\"spaces\" : [ 1 , 2 ] }\n",
        many};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        const Json read = JSONEditor::parse_document(text, "doc.json");
        const Json parsed = Json::parse(text);
        EXPECT_EQ(read, parsed);
        // Json compares 1 and 1.0 as equal, so equality alone would miss a float read as an
        // integer. The dump tells them apart and also shows the order of the keys.
        EXPECT_EQ(read.dump(), parsed.dump()) << "key order and number kinds";
    }
    for (const char* bad : {"", "{", "{\"a\": }", "[1,]", "{\"a\": 1} x", "1e400", "{'a': 1}", "[01]"}) {
        SCOPED_TRACE(bad);
        // First proves that the parser itself refuses the sample. Json::exception covers both
        // syntax errors and the range error of 1e400, which is well formed but too large for a
        // double; parse_document must turn either into a ValueError.
        EXPECT_THROW(Json::parse(bad), Json::exception);
        EXPECT_THROW(JSONEditor::parse_document(bad, "doc.json"), ValueError);
    }
}

TEST_F(JSONEditorTest, GetDataReturnsTheEditorsOwnValues) {
    put("doc.json", kDoc);
    JSONEditor editor("doc.json");
    EXPECT_EQ(editor.get_data("general/view/show_fps"), Json(true));
    Json& view = editor.get_data("general/view");
    view["show_fps"] = false;  // a change through the handed-out object is an unsaved change
    EXPECT_EQ(editor.get_data("general/view/show_fps"), Json(false));
    editor.save();
    EXPECT_EQ(JSONEditor("doc.json").get_data("general/view/show_fps"), Json(false));
}

TEST_F(JSONEditorTest, MissingPathsThrowKeyErrorAndLogTwoLines) {
    put("doc.json", kDoc);
    JSONEditor editor("doc.json");
    // A full copy, compared again at the end: looking up an absent key with a plain operator[]
    // would insert it as null, and the comparison would show that.
    const Json before = editor.get_all_data();
    // "empty/list": the walk never falls back to the root; "": an empty key that is not there.
    for (const std::string path :
         {"general/view/missing", "missing", "", "general/view/", "empty/list", "general/x/y"}) {
        // "general/view/" asks for an empty key inside view, because the text after the last slash
        // counts as a key. "general/x/y" already stops in the middle, at x, yet the message quotes
        // the whole path.
        SCOPED_TRACE(path);
        test::LogCapture log(data.path());
        try {
            editor.get_data(path);
            FAIL() << "found";
        } catch (const KeyError& e) {
            EXPECT_EQ(std::string(e.what()), "JSON path does not exist: \"" + path + "\" in " + full("doc.json"));
        }
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("_traverse_json: path <" + full("doc.json") + "> does not exist"), std::string::npos);
        // The walk logs first and the public method that called it logs second under its own name;
        // a failed update() gives the same pair with "update:" in the second line.
        EXPECT_NE(lines[1].find("get_data: " + full("doc.json") + " path does not exist"), std::string::npos);
    }
    EXPECT_EQ(editor.get_all_data(), before);
}

TEST_F(JSONEditorTest, WalkingIntoValuesThatAreNoObjectsIsATypeError) {
    put("doc.json", kDoc);
    JSONEditor editor("doc.json");
    // A number cannot be searched; a text key cannot index a list or a text.
    for (const std::string path : {"general/view/fps/x", "list/a", "general/name/x", "general/name/x/y"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(editor.get_data(path), TypeError);
    }
    EXPECT_THROW(editor.update("list/a", 1), TypeError);
    EXPECT_THROW(editor.add("list", 1, "k"), TypeError);
}

TEST_F(JSONEditorTest, UpdateReplacesInPlaceAndKeepsKeyOrder) {
    put("doc.json", kDoc);
    JSONEditor editor("doc.json");
    editor.update("general/view/show_fps", "false");
    editor.update("general/name", "[1, 2]");
    const Json& general = editor.get_data("general");
    EXPECT_EQ(general.begin().key(), "view");
    // show_fps was the first key and has just been replaced. Erasing and inserting it again would
    // have moved it behind fps.
    EXPECT_EQ(general["view"].begin().key(), "show_fps");
    EXPECT_EQ(general["view"]["show_fps"], Json(false));
    EXPECT_EQ(general["name"], Json::array({1, 2}));
    // Nothing is written until save.
    EXPECT_EQ(JSONEditor("doc.json").get_data("general/view/show_fps"), Json(true));
}

TEST_F(JSONEditorTest, FailedUpdateKeepsOtherUnsavedChanges) {
    put("doc.json", kDoc);
    JSONEditor editor("doc.json");
    // Two kinds of unsaved change are set up, one through update() and one through a handed-out
    // reference. Both must outlive the failure below.
    editor.update("general/view/fps", "60");
    Json& view = editor.get_data("general/view");
    view["show_fps"] = false;
    test::LogCapture log(data.path());
    try {
        editor.update("general/view/missing", "1");
        FAIL() << "updated";
    } catch (const KeyError& e) {
        EXPECT_EQ(std::string(e.what()), "JSON path does not exist: \"general/view/missing\" in " + full("doc.json"));
    }
    // Reading the file again after the failure would bring back 30 here and true for show_fps, and
    // could leave view pointing at a destroyed object.
    EXPECT_EQ(editor.get_data("general/view/fps"), Json(60));
    EXPECT_EQ(view["show_fps"], Json(false));  // containers handed out earlier still belong to the editor
    EXPECT_FALSE(editor.get_data("general/view").contains("missing"));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("update: " + full("doc.json") + " path does not exist"), std::string::npos);
}

TEST_F(JSONEditorTest, UpdateWithAValueThatDoesNotConvertChangesNothing) {
    put("doc.json", kDoc);
    JSONEditor editor("doc.json");
    const Json before = editor.get_all_data();
    EXPECT_THROW(editor.update("general/name", "[1,"), ValueError);
    EXPECT_THROW(editor.update("general/missing", "1.2.3"), ValueError);  // conversion comes first
    EXPECT_EQ(editor.get_all_data(), before);
}

TEST_F(JSONEditorTest, FalseStaysFalseAfterSaveAndReload) {
    put("doc.json", kDoc);
    {
        JSONEditor editor("doc.json");
        editor.update("general/view/show_fps", false);
        editor.update("general/view/fps", -5);
        editor.update("general/name", nullptr);
        editor.update("empty", 1e-05);
        editor.save();
    }
    JSONEditor reloaded("doc.json");
    EXPECT_EQ(reloaded.get_data("general/view/show_fps"), Json(false));
    EXPECT_TRUE(reloaded.get_data("general/view/show_fps").is_boolean());
    EXPECT_EQ(reloaded.get_data("general/view/fps"), Json(-5));
    EXPECT_TRUE(reloaded.get_data("general/name").is_null());
    EXPECT_DOUBLE_EQ(reloaded.get_data("empty").get<double>(), 1e-05);
}

TEST_F(JSONEditorTest, AddPutsKeysInObjects) {
    put("doc.json", kDoc);
    JSONEditor editor("doc.json");
    // For add() the empty path means the root object, while get_data() looks an empty path up as a
    // key named "". The new key goes to the end.
    editor.add("", Json{{"k", 1}}, "zz");
    EXPECT_EQ(std::prev(editor.get_all_data().end()).key(), "zz");
    editor.add("general", "replaced", "view");  // an existing key keeps its place
    EXPECT_EQ(editor.get_data("general").begin().key(), "view");
    EXPECT_EQ(editor.get_data("general/view"), Json("replaced"));
    editor.add("empty", "[1]", "raw");  // stored as given, no conversion
    EXPECT_EQ(editor.get_data("empty/raw"), Json("[1]"));
    const Json before = editor.get_all_data();
    // Parents are not created on the way: the path has to exist up to the object that receives the
    // key.
    EXPECT_THROW(editor.add("missing/path", 1, "k"), KeyError);
    EXPECT_EQ(editor.get_all_data(), before);
}

TEST_F(JSONEditorTest, ArrayConversions) {
    put("doc.json", R"({"a": [[1, 2], {"b": [3]}], "s": ["x", "y", "x"]})");
    // The second argument tells what arrays become on reading. JSON has no tuple, so "tuple"
    // yields plain arrays with the same content, nested ones included.
    JSONEditor tuples("doc.json", "tuple");
    EXPECT_EQ(tuples.get_data("a"), Json::parse(R"([[1, 2], {"b": [3]}])"));

    put("set.json", R"({"s": ["x", "y", "x"], "o": {"t": ["z"]}})");
    JSONEditor sets("set.json", "set");
    // A set keeps the first of equal elements in the order of appearance: x, y, x becomes x, y.
    // The conversion also reaches arrays inside objects, as in o/t.
    EXPECT_EQ(sets.get_data("s"), Json::array({"x", "y"}));
    EXPECT_EQ(sets.get_data("o/t"), Json::array({"z"}));

    EXPECT_THROW(JSONEditor("doc.json", "set"), TypeError);  // an array inside an array
    put("obj_in_set.json", R"({"s": [{"a": 1}]})");
    EXPECT_THROW(JSONEditor("obj_in_set.json", "set"), TypeError);
    EXPECT_THROW(JSONEditor("doc.json", "frozen"), TypeError);  // unknown conversion at the first array
    put("flat.json", R"({"a": 1})");
    // The name of the conversion matters once an array turns up, and this file has none, so the
    // unknown name is not refused.
    EXPECT_NO_THROW(JSONEditor("flat.json", "frozen"));
}

TEST_F(JSONEditorTest, SavedTextIsSortedIndentedAsciiWithOneFinalLineBreak) {
    put("doc.json", "{}");
    JSONEditor editor("doc.json");
    Json& doc = editor.get_all_data();
    doc = Json::parse(
        R"({"b": {"y": 1, "x": [true, null, 2.5, 2.0]}, "a": "caf\u00e9 \ud83d\ude00 \"q\" \\ / \n\t\u0001\u007f",
                          "e": {}, "l": [], "Z": -1e-05, "n": 10000000000000000.0})");
    editor.save();
    const std::string expected =
        "{\n"
        "    \"Z\": -1e-05,\n"
        "    \"a\": \"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\" \\\\ / \\n\\t\\u0001\\u007f\",\n"
        "    \"b\": {\n"
        "        \"x\": [\n"
        "            true,\n"
        "            null,\n"
        "            2.5,\n"
        "            2.0\n"
        "        ],\n"
        "        \"y\": 1\n"
        "    },\n"
        "    \"e\": {},\n"
        "    \"l\": [],\n"
        "    \"n\": 1e+16\n"
        "}\n";
    EXPECT_EQ(read_text(editor.path()), expected) << "one line break at the end, as the shipped files have";
    // Json keeps insertion order and nlohmann::json sorts its keys, so converting both sides takes
    // the order out of the comparison.
    EXPECT_EQ(nlohmann::json(JSONEditor("doc.json").get_all_data()), nlohmann::json(doc));  // equal, order aside
}

TEST_F(JSONEditorTest, UnwritableValuesFailBeforeTheFileIsTouched) {
    put("doc.json", kDoc);
    const std::string original = read_text(data / "doc.json");
    // NaN and infinity have no JSON form, and the bytes ff fe are not valid UTF-8, so save()
    // cannot produce a text for them.
    for (Json bad : {Json(std::numeric_limits<double>::quiet_NaN()), Json(std::numeric_limits<double>::infinity()),
                     Json(std::string("\xff\xfe"))}) {
        JSONEditor editor("doc.json");
        editor.get_data("general")["bad"] = bad;
        EXPECT_THROW(editor.save(), ValueError);
        EXPECT_EQ(read_text(data / "doc.json"), original);
    }
}

// A save refused by the file system names the user's file, not the temporary one beside it.
TEST_F(JSONEditorTest, ARefusedSaveNamesTheFileNotItsTemporary) {
    struct Case {
        std::size_t name_length;  // of the file name before ".json"
    };
    // With ".json" the names are 255 and 260 bytes long. On a file system with the usual limit of
    // 255 the first name itself fits and just the longer temporary name is refused; the second is
    // too long in itself. The message has to take the same form for both.
    for (const Case c : {Case{250}, Case{255}}) {
        const fs::path file = data / (std::string(c.name_length, 'g') + ".json");
        try {
            JSONEditor::write_text_atomically(file, "{}\n");
            ADD_FAILURE() << c.name_length << ": written";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot write data file " + file.string() + ": File name too long");
        }
        for (const auto& entry : fs::directory_iterator(data.path()))
            EXPECT_EQ(entry.path().filename().string().find("ggggg"), std::string::npos) << entry.path();
    }
}

// A write that fails half-way (here: the file size limit) leaves the old file and no temporary file.
TEST_F(JSONEditorTest, InterruptedSaveLeavesTheOldFile) {
    put("doc.json", kDoc);
    const std::string original = read_text(data / "doc.json");
    JSONEditor editor("doc.json");
    editor.get_data("general")["long"] = std::string(64 * 1024, 'x');

    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Going over the size limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write call fails with an error that save() can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // Just the soft limit is lowered. A process without privileges could not raise a lowered hard
    // limit again, and the rest of the test run would keep it.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The outcome is kept in a flag and checked later, so that the limit and the signal handler,
    // which hold for the whole process, are restored before the assertions run.
    bool threw = false;
    try {
        editor.save();
    } catch (const RuntimeError&) {
        threw = true;
    }
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_TRUE(threw);
    EXPECT_EQ(read_text(data / "doc.json"), original);
    for (const auto& entry : fs::directory_iterator(data.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
    editor.save();  // with room again the same document is written whole
    EXPECT_EQ(JSONEditor("doc.json").get_data("general/long").get<std::string>().size(), 64u * 1024u);
}

TEST_F(JSONEditorTest, SaveKeepsTheFilesPermissions) {
    put("doc.json", kDoc);
    // Read and write for the owner alone, which differs from the usual mode of a newly made file.
    // A save that puts a new file in place of the old one has to carry the mode over.
    fs::permissions(data / "doc.json", fs::perms::owner_read | fs::perms::owner_write);
    JSONEditor editor("doc.json");
    editor.update("general/name", "y");  // a change, so that the file is written
    editor.save();
    EXPECT_EQ(JSONEditor("doc.json").get_data("general/name"), Json("y"));
    EXPECT_EQ(fs::status(data / "doc.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace gestrel

namespace gestrel {
namespace {

TEST_F(JSONEditorTest, AFailedWriteNamesTheFileMeantNotItsTemporary) {
    // 250 bytes fit a file name, but not with the temporary's dot and ".tmp-<pid>-<n>" around them.
    const fs::path file = data.path() / (std::string(245, 'g') + ".json");
    try {
        JSONEditor::write_text_atomically(file, "{}");
        FAIL() << "written";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot write data file " + file.string() + ": ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace gestrel
