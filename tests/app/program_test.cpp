// The built program as a user starts it: a copy of the executable with a copy of the data folder in its
// own folder, started from another working directory.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "support/child_process.hpp"
#include "support/temp_data_dir.hpp"
#include "tools/json.hpp"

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

}  // namespace
}  // namespace gestrel::test
