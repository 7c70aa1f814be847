// The built program as a user starts it: a copy of the executable with a copy of the data folder in its
// own folder, started from another working directory.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "support/child_process.hpp"
#include "support/temp_data_dir.hpp"
#include "tools/json.hpp"

#include <functional>

namespace gestrel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// tmp/program/{gestrel,data/} and an empty tmp/elsewhere to start it from.
class InstalledProgram : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(program / "data");
        fs::create_directories(elsewhere);
        fs::copy_file(GESTREL_PROGRAM_BIN, program / "gestrel");
        for (const auto& entry : fs::directory_iterator(source_data_dir())) {
            if (entry.path().filename() == "ml_models") continue;
            fs::copy(entry.path(), program / "data" / entry.path().filename(), fs::copy_options::recursive);
        }
        fs::create_directory_symlink(fs::canonical(source_data_dir() / "ml_models"), program / "data" / "ml_models");
        std::ofstream{log_file};  // the program logs only into a log file that exists
    }
    void TearDown() override { fs::remove_all(root); }

    void set_setting(const std::string& pointer, const Json& value) {
        const fs::path file = program / "data" / "config.json";
        Json config = Json::parse(read_file(file));
        config[Json::json_pointer(pointer)] = value;
        std::ofstream(file) << config.dump(4);
    }

    // Every data file the program may write, with its text.
    std::map<fs::path, std::string> data_files() const {
        std::map<fs::path, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(program / "data")) {
            if (entry.is_symlink() || !entry.is_regular_file() || entry.path().parent_path().filename() == "logging") continue;
            files[entry.path()] = read_file(entry.path());
        }
        return files;
    }

    const fs::path root = fs::temp_directory_path() / ("gestrel-program-" + std::to_string(::getpid()));
    const fs::path program = root / "program";
    const fs::path elsewhere = root / "elsewhere";
    const fs::path log_file = program / "data" / "logging" / "GX_logs.log";
};

TEST_F(InstalledProgram, TakesTheDataFolderFromItsOwnFolderWhateverTheWorkingDirectory) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    set_setting("/general/show_welcome_msg", false);
    ChildProcess gestrel({(program / "gestrel").string()}, elsewhere);
    EXPECT_TRUE(gestrel.wait_for_output("[GX Started]", 60s)) << gestrel.out() << gestrel.err();
    gestrel.kill();
    EXPECT_NE(read_file(log_file).find("[GX Started]"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "wrote into the working directory";
}

TEST_F(InstalledProgram, WithoutADisplaySaysSoAndChangesNothing) {
    const std::string config_before = read_file(program / "data" / "config.json");
    const std::string modes_before = read_file(program / "data" / "mode_controller.json");
    for (const std::optional<std::string>& display : {std::optional<std::string>{}, std::optional<std::string>(":no-such-display")}) {
        ChildProcess gestrel({(program / "gestrel").string()}, elsewhere, {{"DISPLAY", display}});
        EXPECT_EQ(gestrel.wait(30s), 1) << gestrel.out() << gestrel.err();
        EXPECT_NE(gestrel.err().find("needs an X11 display"), std::string::npos) << gestrel.err();
    }
    EXPECT_EQ(read_file(program / "data" / "config.json"), config_before);
    EXPECT_EQ(read_file(program / "data" / "mode_controller.json"), modes_before);
    EXPECT_EQ(read_file(log_file), "");
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// One malformed data file at a time, through the program's whole start: it ends with status 1 and a
// message naming the file and the key, and leaves every data file as it was.
TEST_F(InstalledProgram, MalformedDataFilesEndTheStartNamingFileAndKeyAndChangeNothing) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    set_setting("/general/show_welcome_msg", false);
    struct Case {
        const char* what;
        const char* file;
        std::function<void(Json&)> change;  // on the file's JSON; null: the text below instead
        std::string text;
        std::vector<std::string> expected;  // in the error output
    };
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::vector<Case> cases = {
        {"a huge window", "config.json", [](Json& j) { j["handlers"]["mouse"]["smoothing"] = 1000000000; }, "",
         {"config.json", "handlers/mouse/smoothing", "1000000000"}},
        {"a camera size beyond int", "config.json", [](Json& j) { j["general"]["camera"]["camera_w"] = 1e20; }, "",
         {"config.json", "general/camera/camera_w"}},
        {"a word for a number", "config.json", [](Json& j) { j["modules"]["hand"]["max_num_hands"] = "two"; }, "",
         {"config.json", "modules/hand/max_num_hands"}},
        {"deep nesting", "config.json", nullptr, deep, {"config.json", "deeper"}},
        {"no JSON", "gestures.json", nullptr, "{ not json", {"gestures.json"}},
        {"an unknown mode", "mode_controller.json", [](Json& j) { j["current_mode"] = "no_such_mode"; }, "",
         {"mode_controller.json", "no_such_mode"}},
        {"an event without triggers", "events.json", [](Json& j) { j["hand_mouse_move"].erase("triggers"); }, "",
         {"events.json", "hand_mouse_move", "triggers"}},
        {"an unknown handler", "events.json",
         [](Json& j) { j["hand_mouse_move"]["triggers"]["move"][0] = "NoSuchHandler"; }, "",
         {"Attempt to get an undefined event handler: NoSuchHandler (event \"hand_mouse_move\" in ", "events.json)"}},
        {"an unknown event argument", "events.json", [](Json& j) { j["hand_mouse_move"]["args"]["bogus_arg"] = 1; }, "",
         {"HandActiveEvent() got an unexpected keyword argument 'bogus_arg' (event \"hand_mouse_move\" in ", "events.json)"}},
        {"a text for a switch", "config.json", [](Json& j) { j["general"]["show_welcome_msg"] = "yes"; }, "",
         {"\"general/show_welcome_msg\" in ", "config.json must be true or false, got \"yes\""}},
        {"a broken correction rule", "config.json",
         [this](Json& j) {
             j["modules"]["speech"]["correction_enabled"] = true;
             std::ofstream(program / "data" / "correction_data.json")
                 << R"({"single_words": {}, "multiple_words": {"(unclosed": "x"}})";
         },
         "", {"missing closing parenthesis at position 9 of pattern '(unclosed'", "\"multiple_words/(unclosed\" in ",
              "correction_data.json"}},
    };
    const auto pristine = data_files();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = program / "data" / c.file;
        if (c.change) {
            Json j = Json::parse(read_file(file));
            c.change(j);
            std::ofstream(file) << j.dump(4);
        } else {
            std::ofstream(file) << c.text;
        }
        const auto before = data_files();
        ChildProcess gestrel({(program / "gestrel").string()}, elsewhere);
        EXPECT_EQ(gestrel.wait(120s), 1) << gestrel.out() << gestrel.err();
        for (const auto& text : c.expected) EXPECT_NE(gestrel.err().find(text), std::string::npos) << text << " in: " << gestrel.err();
        EXPECT_TRUE(data_files() == before) << "a data file changed";
        for (const auto& [path, text] : pristine) std::ofstream(path) << text;
    }
}

// SIGTERM or SIGINT: the normal stop, with its closing lines, status 0 and the settings saved.
TEST_F(InstalledProgram, AStopSignalRunsTheNormalStop) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    set_setting("/general/show_welcome_msg", false);
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const fs::path config = program / "data" / "config.json";
        const std::string text = read_file(config);
        std::ofstream(config) << text << "\n\n";  // any save rewrites it in the house layout
        ChildProcess gestrel({(program / "gestrel").string()}, elsewhere);
        ASSERT_TRUE(gestrel.wait_for_output("[GX Started]", 60s)) << gestrel.out() << gestrel.err();
        gestrel.signal(sig);
        EXPECT_EQ(gestrel.wait(60s), 0) << gestrel.out() << gestrel.err();
        EXPECT_NE(gestrel.out().find("[GX Stopped]"), std::string::npos) << gestrel.out();
        EXPECT_NE(read_file(log_file).find("Stopped by signal " + std::to_string(sig)), std::string::npos);
        const std::string saved = read_file(config);
        EXPECT_EQ(saved.find("\n\n"), std::string::npos) << "the settings were not saved";
        EXPECT_EQ(Json::parse(saved)["general"]["show_welcome_msg"], false);
    }
}

}  // namespace
}  // namespace gestrel::test
