// The built program as a user starts it: a copy of the executable with a copy of the data folder in its
// own folder, started from another working directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "config/json.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_data_dir.hpp"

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
        std::ofstream(file) << config.dump(4) << '\n';  // as the program saves it
    }

    // Every data file the program may write, with its text.
    std::map<fs::path, std::string> data_files() const {
        std::map<fs::path, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(program / "data")) {
            if (entry.is_symlink() || !entry.is_regular_file() || entry.path().parent_path().filename() == "logging")
                continue;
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
    EXPECT_TRUE(gestrel.wait_for_output("[GX Started]", kHangLimit)) << gestrel.out() << gestrel.err();
    gestrel.kill();
    EXPECT_NE(read_file(log_file).find("[GX Started]"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "wrote into the working directory";
}

TEST_F(InstalledProgram, WithoutADisplaySaysSoAndChangesNothing) {
    const std::string config_before = read_file(program / "data" / "config.json");
    const std::string modes_before = read_file(program / "data" / "mode_controller.json");
    for (const std::optional<std::string>& display :
         {std::optional<std::string>{}, std::optional<std::string>(":no-such-display")}) {
        ChildProcess gestrel({(program / "gestrel").string()}, elsewhere, {{"DISPLAY", display}});
        EXPECT_EQ(gestrel.wait(kHangLimit), 1) << gestrel.out() << gestrel.err();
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
        {"a huge window",
         "config.json",
         [](Json& j) { j["handlers"]["mouse"]["smoothing"] = 1000000000; },
         "",
         {"config.json", "handlers/mouse/smoothing", "1000000000"}},
        {"a camera size beyond int",
         "config.json",
         [](Json& j) { j["general"]["camera"]["camera_w"] = 1e20; },
         "",
         {"config.json", "general/camera/camera_w"}},
        {"a word for a number",
         "config.json",
         [](Json& j) { j["modules"]["hand"]["max_num_hands"] = "two"; },
         "",
         {"config.json", "modules/hand/max_num_hands"}},
        {"deep nesting", "config.json", nullptr, deep, {"config.json", "deeper"}},
        {"no JSON", "gestures.json", nullptr, "{ not json", {"gestures.json"}},
        {"an event without triggers",
         "events.json",
         [](Json& j) { j["hand_mouse_move"].erase("triggers"); },
         "",
         {"\"hand_mouse_move/triggers\" in ", "events.json is missing"}},
        {"an unknown handler",
         "events.json",
         [](Json& j) { j["hand_mouse_move"]["triggers"]["move"][0] = "NoSuchHandler"; },
         "",
         {"Attempt to get an undefined event handler: NoSuchHandler (\"hand_mouse_move/triggers/move\" in ",
          "events.json)"}},
        {"an unknown event argument",
         "events.json",
         [](Json& j) { j["hand_mouse_move"]["args"]["bogus_arg"] = 1; },
         "",
         {"\"hand_mouse_move/args/bogus_arg\" in ",
          "events.json is not an argument of HandActiveEvent (it takes none)"}},
        {"a text for a switch",
         "config.json",
         [](Json& j) { j["general"]["show_welcome_msg"] = "yes"; },
         "",
         {"\"general/show_welcome_msg\" in ", "config.json must be true or false, got \"yes\""}},
        {"a text for the low-light threshold, refused before the preview opens",
         "config.json",
         [](Json& j) { j["general"]["view"]["brightness_threshold"] = "bright"; },
         "",
         {"Gestrel could not be loaded: \"general/view/brightness_threshold\" in ",
          "/data/config.json must be a number from 0 to 255, got \"bright\""}},
        {"a text for a handler's setting, refused before the preview opens though the saved mode does not use it",
         "config.json",
         [](Json& j) { j["handlers"]["touch"]["smoothing"] = "x"; },
         "",
         {"Gestrel could not be loaded: \"handlers/touch/smoothing\" in ",
          "/data/config.json must be a whole number from 1 to 1000, got \"x\""}},
        {"a broken correction rule",
         "config.json",
         [this](Json& j) {
             j["modules"]["speech"]["correction_enabled"] = true;
             std::ofstream(program / "data" / "correction_data.json")
                 << R"({"single_words": {}, "multiple_words": {"(unclosed": "x"}})";
         },
         "",
         {"missing closing parenthesis at position 9 of pattern '(unclosed'", "\"multiple_words/(unclosed\" in ",
          "correction_data.json"}},
    };
    const auto pristine = data_files();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = program / "data" / c.file;
        if (c.change) {
            Json j = Json::parse(read_file(file));
            c.change(j);
            std::ofstream(file) << j.dump(4) << '\n';  // as the program saves it
        } else {
            std::ofstream(file) << c.text;
        }
        const auto before = data_files();
        ChildProcess gestrel({(program / "gestrel").string()}, elsewhere);
        EXPECT_EQ(gestrel.wait(kHangLimit), 1) << gestrel.out() << gestrel.err();
        for (const auto& text : c.expected)
            EXPECT_NE(gestrel.err().find(text), std::string::npos) << text << " in: " << gestrel.err();
        EXPECT_TRUE(data_files() == before) << "a data file changed";
        for (const auto& [path, text] : pristine) std::ofstream(path) << text;
    }
}

// A saved mode that cannot be started does not lock the user out: the program starts in hand_mouse, says
// why once, and leaves the saved mode in the modes file. On a machine without a writable /dev/uinput,
// "joystick" is such a mode.
TEST_F(InstalledProgram, ASavedModeThatCannotStartStartsInHandMouseAndStaysSaved) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    set_setting("/general/show_welcome_msg", false);
    std::vector<std::pair<std::string, std::string>> cases = {
        {"no_such_mode", "mode_controller.json names the mode \"no_such_mode\", which \"modes\" in "}};
    if (::access("/dev/uinput", W_OK) != 0) cases.emplace_back("joystick", "GamingJoystick is unavailable");
    const fs::path modes = program / "data" / "mode_controller.json";
    for (const auto& [saved, reason] : cases) {
        SCOPED_TRACE(saved);
        Json doc = Json::parse(read_file(modes));
        doc["current_mode"] = saved;
        std::ofstream(modes) << doc.dump(4) << '\n';
        const std::string modes_before = read_file(modes);
        ChildProcess gestrel({(program / "gestrel").string()}, elsewhere);
        ASSERT_TRUE(gestrel.wait_for_output("[GX Started]", kHangLimit)) << gestrel.out() << gestrel.err();
        gestrel.signal(SIGTERM);
        EXPECT_EQ(gestrel.wait(kHangLimit), 0) << gestrel.out() << gestrel.err();
        const std::string said = "Mode " + saved + " could not be started, starting in hand_mouse instead: ";
        const std::string out = gestrel.out();
        const auto at = out.find(said);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.find(said, at + 1), std::string::npos) << "said once: " << out;
        EXPECT_NE(out.find(reason, at), std::string::npos) << out;
        EXPECT_EQ(read_file(modes), modes_before) << "the saved mode stays until the user switches";
    }
}

// SIGTERM or SIGINT: the normal stop, with its closing lines and status 0. The run changed no setting, so
// the settings file is not written (the data folder may be read-only); the facade's tests show a changed
// setting saved by the same stop.
TEST_F(InstalledProgram, AStopSignalRunsTheNormalStop) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    set_setting("/general/show_welcome_msg", false);
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const fs::path config = program / "data" / "config.json";
        const std::string text = read_file(config);
        std::ofstream(config) << text << "\n\n";  // a save would rewrite it in the house layout
        ChildProcess gestrel({(program / "gestrel").string()}, elsewhere);
        ASSERT_TRUE(gestrel.wait_for_output("[GX Started]", kHangLimit)) << gestrel.out() << gestrel.err();
        gestrel.signal(sig);
        EXPECT_EQ(gestrel.wait(kHangLimit), 0) << gestrel.out() << gestrel.err();
        EXPECT_NE(gestrel.out().find("[GX Stopped]"), std::string::npos) << gestrel.out();
        EXPECT_NE(read_file(log_file).find("Stopped by signal " + std::to_string(sig)), std::string::npos);
        EXPECT_EQ(read_file(config), text + "\n\n") << "the settings file was written";
    }
}

// A microphone for the program: ALSA's default capture device reads raw silence from a pipe that a
// thread of the test fills at about the pace of a real device, through the user's ALSA settings in a
// home folder of the test's own.
class PipedMicrophone {
public:
    explicit PipedMicrophone(const fs::path& home) : _fifo(home / "microphone") {
        std::signal(SIGPIPE, SIG_IGN);  // the program closes the device when it ends
        fs::create_directories(home);
        if (::mkfifo(_fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        std::ofstream(home / ".asoundrc") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                                          << "  infile \"" << _fifo.string() << "\"\n  format \"raw\"\n}\n";
        _writer = std::thread([this] {
            const int fd = ::open(_fifo.c_str(), O_WRONLY);  // waits for the program to open the device
            if (fd < 0) return;
            const std::vector<char> silence(4410 * 2, 0);  // 0.1 s at 44.1 kHz
            while (!_stop) {
                if (::write(fd, silence.data(), silence.size()) < 0) break;
                std::this_thread::sleep_for(100ms);
            }
            ::close(fd);
        });
    }
    ~PipedMicrophone() {
        _stop = true;
        // A writer still waiting for a reader is released by one.
        const int fd = ::open(_fifo.c_str(), O_RDONLY | O_NONBLOCK);
        _writer.join();
        if (fd >= 0) ::close(fd);
    }

private:
    fs::path _fifo;
    std::atomic<bool> _stop{false};
    std::thread _writer;
};

// Dictation on (a speech command with the empty phrase starts it in the first frame) when the program
// is stopped: the speech engine, its typist and the keyboards go in order, and the program ends with
// status 0 (it used to abort with a double free).
TEST_F(InstalledProgram, StoppedWhileDictatingItEndsNormally) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    set_setting("/general/show_welcome_msg", false);
    set_setting("/modules/speech/enabled", true);
    const fs::path data = program / "data";
    Json events = Json::parse(read_file(data / "events.json"));
    events["speech_start_dictation"] = {{"type", "SpeechEvent"},
                                        {"args", {{"phrase", ""}}},
                                        {"bodypart_names_to_type", {{"speech", "speech"}}},
                                        {"triggers", {{"", {"Transcriber", "start_transcribe"}}}}};
    std::ofstream(data / "events.json") << events.dump(4);
    Json gestures = Json::parse(read_file(data / "gestures.json"));
    gestures["speech"][""] = {{"", true}};
    std::ofstream(data / "gestures.json") << gestures.dump(4);
    Json modes = Json::parse(read_file(data / "mode_controller.json"));
    modes["modes"]["dictation"] = {"speech_start_dictation"};
    modes["current_mode"] = "dictation";
    std::ofstream(data / "mode_controller.json") << modes.dump(4);

    const fs::path home = root / "home";
    PipedMicrophone microphone(home);
    ChildProcess gestrel({(program / "gestrel").string()}, elsewhere, {{"HOME", home.string()}});
    ASSERT_TRUE(gestrel.wait_for_output("[GX Started]", kHangLimit)) << gestrel.out() << gestrel.err();
    const bool dictating =
        eventually([&] { return read_file(log_file).find("Transcription ON") != std::string::npos; });
    ASSERT_TRUE(dictating) << gestrel.out() << gestrel.err() << read_file(log_file);
    gestrel.signal(SIGTERM);
    EXPECT_EQ(gestrel.wait(kHangLimit), 0) << gestrel.out() << gestrel.err();
    EXPECT_NE(gestrel.out().find("[Logger Stopped]"), std::string::npos) << gestrel.out();
}

}  // namespace
}  // namespace gestrel::test
