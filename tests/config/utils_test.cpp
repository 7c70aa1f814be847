// Path checks and the truth of setting values.
#include "config/utils.hpp"

#include <gtest/gtest.h>

#include "config/errors.hpp"
#include "test_helpers.hpp"

namespace gestrel {
namespace {

TEST(CheckPaths, PassesForExistingFilesAndFolders) {
    test::TempDataDir data;
    EXPECT_NO_THROW(Utils::check_paths({}));
    EXPECT_NO_THROW(Utils::check_paths({data.path(), data / "config.json"}));
}

TEST(CheckPaths, FailsAtTheFirstMissingPathAndLogsTheSameText) {
    test::TempDataDir data;
    // Declared after the data folder and so destroyed before it: logging stops while the folder of
    // the log file still belongs to this test.
    test::LogCapture log(data.path());
    const auto missing = data / "no_such_file.json";
    const auto also_missing = data / "other.json";
    try {
        // Two paths are missing with an existing one between them. The single log line and the
        // exception both name the first, which shows that the check stops there and does not
        // collect the rest.
        Utils::check_paths({missing, data / "config.json", also_missing});
        FAIL() << "passed";
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "[Check_path] Path " + missing.string() + " was not found");
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("<ERROR> ['" + std::string(e.what()) + "']"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("Path: <gestrel_api.src/config/utils.cpp>"), std::string::npos) << lines[0];
    }
}

TEST(Truthy, FalseValuesAndTrueValues) {
    for (const Json& v :
         {Json(false), Json(nullptr), Json(0), Json(0u), Json(0.0), Json(""), Json::array(), Json::object()}) {
        EXPECT_FALSE(truthy(v)) << v.dump();
    }
    // A text or container is judged by being empty or not, whatever it holds: "false", " " and [0]
    // are all true.
    for (const Json& v :
         {Json(true), Json(1), Json(-1), Json(0.5), Json("false"), Json(" "), Json::array({0}), Json{{"a", false}}}) {
        EXPECT_TRUE(truthy(v)) << v.dump();
    }
}

TEST(CallerFileName, NamesTheCallingSource) { EXPECT_EQ(caller_file_name(), "tests/config/utils_test.cpp"); }

}  // namespace
}  // namespace gestrel
