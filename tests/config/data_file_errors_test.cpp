// Bad data files and bad values: refused with messages naming the file and the key path, nothing crashes,
// nothing is left behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "test_helpers.hpp"

namespace gestrel {
namespace {

namespace fs = std::filesystem;
using test::write_text;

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
    struct Case {
        Json value;
        bool whole;
        const char* range_text;
    };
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
    EXPECT_EQ(checked_int(Json(7.0), "f.json", "k", 1, 1000), 7);
    EXPECT_EQ(checked_int(Json(-3), "f.json", "k", -5, 5), -3);
    EXPECT_DOUBLE_EQ(checked_number(Json(0), "f.json", "k", 0, 1), 0.0);
    EXPECT_DOUBLE_EQ(checked_number(Json(0.25), "f.json", "k", 0, 1), 0.25);
    EXPECT_DOUBLE_EQ(checked_number(Json(1u), "f.json", "k", 0, 1), 1.0);
}

class DataFileReadingTest : public ::testing::Test, protected test::SettingsTest {
protected:
    std::string full(const std::string& name) const { return (get_data_path() / name).string(); }
};

TEST_F(DataFileReadingTest, SettingsShorthandsCheckTheRangeAndNameTheSettingsFile) {
    Config::get_editor().update("handlers/mouse/smoothing", Json(1000000000));
    const std::string msg = error_of<ValueError>([] { Config::integer("handlers/mouse/smoothing", 1, 1000); });
    EXPECT_EQ(msg, "\"handlers/mouse/smoothing\" in " + full("config.json") +
                       " must be a whole number from 1 to 1000, got 1000000000");
    Config::get_editor().update("handlers/mouse/smoothing", Json(4));
    EXPECT_EQ(Config::integer("handlers/mouse/smoothing", 1, 1000), 4);
    const std::string missing = error_of<KeyError>([] { Config::number("handlers/mouse/no_such", 0, 1); });
    EXPECT_EQ(missing, "JSON path does not exist: \"handlers/mouse/no_such\" in " + full("config.json"));
}

TEST_F(DataFileReadingTest, MalformedFilesAreRefusedNamingTheFileWithoutRecursingOrChangingThem) {
    struct Case {
        const char* name;
        std::string text;
        const char* says;
    };
    const Case cases[] = {
        {"deep arrays", std::string(100000, '[') + std::string(100000, ']'), "nests arrays and objects deeper than 64"},
        {"deep objects",
         [] {
             std::string t;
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
        const std::string msg = error_of<ValueError>([] { JSONEditor editor("doc.json"); });
        EXPECT_EQ(msg.rfind(full("doc.json"), 0), 0u) << msg;
        EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
        EXPECT_EQ(test::read_text(data / "doc.json"), c.text);
    }
    // Brackets inside texts do not count as nesting, and the deepest allowed nesting still reads.
    write_text(data / "doc.json", "{\"a\": \"" + std::string(1000, '[') + "\\\"[\"}");
    EXPECT_NO_THROW(JSONEditor("doc.json"));
    const int n = JSONEditor::kMaxNesting;
    write_text(data / "doc.json",
               std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'));
    EXPECT_NO_THROW(JSONEditor("doc.json"));
}

TEST_F(DataFileReadingTest, AFolderInPlaceOfADataFileIsNamedAsSuch) {
    fs::create_directories(data / "folder.json");
    const std::string msg = error_of<ValueError>([] { JSONEditor editor("folder.json"); });
    EXPECT_EQ(msg, "Data file is not a regular file: " + full("folder.json"));
}

TEST_F(DataFileReadingTest, NestedListInASetFileNamesTheKeyPath) {
    write_text(data / "doc.json", R"({"modes": {"hand": ["a", ["b"]]}})");
    const std::string msg = error_of<TypeError>([] { JSONEditor editor("doc.json", "set"); });
    EXPECT_NE(msg.find("unhashable type: 'set'"), std::string::npos) << msg;
    EXPECT_NE(msg.find("\"modes/hand\" in " + full("doc.json")), std::string::npos) << msg;
}

TEST_F(DataFileReadingTest, TypeErrorsOfAWalkNameTheKeyPathAndFile) {
    const std::string msg = error_of<TypeError>([] { Config::get_data("general/camera/camera_w/x"); });
    EXPECT_NE(msg.find("\"general/camera/camera_w/x\" in " + full("config.json")), std::string::npos) << msg;
}

// A process killed during a save leaves its temporary; the next reader of the file removes it. Temporaries
// of running processes, of other files and of other naming are kept.
TEST_F(DataFileReadingTest, ReadingRemovesTemporariesOfKilledSaves) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);  // a pid that no longer runs
    const std::string dead = std::to_string(child);
    const std::string alive = std::to_string(::getppid());
    const std::vector<std::string> stale = {".doc.json.tmp-" + dead + "-0", ".doc.json.tmp-" + dead + "-17"};
    const std::vector<std::string> kept = {".doc.json.tmp-" + alive + "-0", ".other.json.tmp-" + dead + "-0",
                                           ".doc.json.tmp-" + dead + "-x", "doc.json.tmp-" + dead + "-0"};
    write_text(data / "doc.json", "{}");
    for (const auto& name : stale) write_text(data / name, "{");
    for (const auto& name : kept) write_text(data / name, "{");
    JSONEditor editor("doc.json");
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(data / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(data / name)) << name;
    editor.save();
    for (const auto& entry : fs::directory_iterator(data.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.find(".doc.json.tmp-" + std::to_string(::getpid())) == std::string::npos) << name;
    }
}

}  // namespace
}  // namespace gestrel
