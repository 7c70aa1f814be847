// End to end: a saved mode that cannot be started does not lock a hands-free user out. The program starts
// in hand_mouse instead, says once why, and the modes file keeps the saved mode; only when hand_mouse
// cannot start either does the start fail, saying why.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "hand_replay_support.hpp"

namespace gestrel::test {
namespace {

const fs::path kClip = fixtures_dir() / "hand" / "asl_bird_index_thumb_pinch_at_mouth_640x480.mkv";

// The replay with its console (stderr) kept.
struct ConsoleRun {
    Replay replay;
    std::string console;
};
ConsoleRun run_keeping_console(const std::string& mode, const ReplayData& data, const std::string& options) {
    const fs::path console = data.dir.path().parent_path() / (data.dir.path().filename().string() + ".console");
    ConsoleRun run{run_replay("--video", kClip, mode, data, options, console), ""};
    std::ifstream in(console);
    run.console.assign(std::istreambuf_iterator<char>(in), {});
    fs::remove(console);
    return run;
}

// The data folder's models, less those of one module.
void without_models_of(const ReplayData& data, const std::string& module) {
    const fs::path models = data.dir.path() / "ml_models";
    const fs::path real = fs::canonical(models);
    fs::remove(models);
    fs::create_directory(models);
    for (const auto& entry : fs::directory_iterator(real)) {
        if (entry.path().filename() != module)
            fs::create_directory_symlink(entry.path(), models / entry.path().filename());
    }
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(SavedModeReplay, AModeThatCannotStartStartsInHandMouseAndTheSavedModeStays) {
    struct Case {
        const char* name;
        std::string saved;
        std::string options;
        std::string missing_models;  // a module's model folder left out ("" for none)
        std::string reason;
        // Saved in the modes file itself rather than given with --mode (which refuses a mode the modes
        // file lacks as a bad command line).
        bool in_modes_file = false;
    };
    const std::vector<Case> cases = {
        {"joystick without the virtual game controller", "joystick", "--no-game-controller", "",
         "GamingJoystick is unavailable: the virtual game controller needs write access to /dev/uinput"},
        {"a mode the modes file does not hold", "hand_mouse_renamed", "", "",
         "names the mode \"hand_mouse_renamed\", which \"modes\" in ", true},
        {"an eye mode without the eye networks", "eye_gaze", "", "eye", "ml_models/eye/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayData data;
        if (!c.missing_models.empty()) without_models_of(data, c.missing_models);
        if (c.in_modes_file) {
            const fs::path file = data.dir.path() / "mode_controller.json";
            Json modes;
            {
                std::ifstream in(file);
                modes = Json::parse(in);
            }
            modes["current_mode"] = c.saved;
            std::ofstream(file) << modes.dump(4);
        }
        // An empty --mode (the shell's '') leaves the saved mode as it is.
        const ConsoleRun run =
            run_keeping_console(c.in_modes_file ? "''" : c.saved, data, c.options + " --max-frames 5");
        ASSERT_EQ(run.replay.exit_status, 0) << run.console;
        ASSERT_EQ(run.replay.frames.size(), 5u);
        for (const Json& f : run.replay.frames) EXPECT_EQ(f["mode"], "hand_mouse") << "frame " << f["frame"];
        EXPECT_EQ(run.replay.summary["mode_at_stop"], "hand_mouse");
        EXPECT_EQ(run.replay.summary["mode_saved"], c.saved) << "the saved mode stays until the user switches";
        const std::string said = "Mode " + c.saved + " could not be started, starting in hand_mouse instead: ";
        EXPECT_EQ(count(run.console, said), 1u) << "said once:\n" << run.console;
        EXPECT_NE(run.console.find(c.reason), std::string::npos) << run.console;
    }
}

// An idle mode is never saved: a run that ends in hand_idle reports it as the mode at the stop, and the
// mode before it as the one saved for the next start.
TEST(SavedModeReplay, ARunEndingInAnIdleModeReportsItAndSavesTheModeBefore) {
    ReplayData data;
    const Replay r = run_replay("--video", kClip, "hand_mouse", data, "--lead-in 2 --max-frames 30");
    ASSERT_EQ(r.exit_status, 0);
    ASSERT_EQ(r.frames.size(), 30u);
    EXPECT_EQ(r.frames.front()["mode"], "hand_mouse");
    EXPECT_EQ(r.frames.back()["mode"], "hand_idle") << "nobody in view: the hand modes rest";
    EXPECT_EQ(r.summary["mode_at_stop"], "hand_idle");
    EXPECT_EQ(r.summary["mode_saved"], "hand_mouse");
}

TEST(SavedModeReplay, WhenHandMouseCannotStartEitherTheStartFailsSayingWhy) {
    ReplayData data;
    without_models_of(data, "hand");
    const ConsoleRun run = run_keeping_console("joystick", data, "--no-game-controller --max-frames 5");
    EXPECT_EQ(run.replay.exit_status, 1);
    EXPECT_TRUE(run.replay.frames.empty());
    EXPECT_NE(run.console.find("Mode joystick could not be started (GamingJoystick is unavailable"), std::string::npos)
        << run.console;
    EXPECT_NE(run.console.find("), and neither could hand_mouse: "), std::string::npos) << run.console;
    EXPECT_NE(run.console.find("ml_models/hand/"), std::string::npos) << run.console;
}

}  // namespace
}  // namespace gestrel::test
