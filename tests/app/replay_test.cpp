#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "config/json.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {
namespace {

namespace fs = std::filesystem;

// The whole program on a generated video, in an empty mode: every frame is processed once, in order,
// and the system stops cleanly.
TEST(Replay, RunsAGeneratedVideoEndToEnd) {
    TempDataDir data;
    {
        std::ifstream in(data / "mode_controller.json");
        Json modes = Json::parse(in);
        modes["modes"]["empty"] = Json::array();
        std::ofstream(data / "mode_controller.json") << modes.dump(4);
    }
    const fs::path video = data / "clip.avi";
    constexpr int kFrames = 24;
    {
        cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(160, 120));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < kFrames; ++i) {
            cv::Mat frame(120, 160, CV_8UC3, cv::Scalar(20, 40, 60));
            cv::circle(frame, {10 + 5 * i, 60}, 8, cv::Scalar(255, 255, 255), -1);
            writer.write(frame);
        }
    }
    const std::string command = std::string(GESTREL_REPLAY_BIN) + " --video " + video.string() + " --data " +
                                data.path().string() + " --mode empty 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<Json> lines;
    char buffer[1 << 16];
    while (fgets(buffer, sizeof buffer, pipe)) lines.push_back(Json::parse(buffer));
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    ASSERT_EQ(lines.size(), static_cast<size_t>(kFrames + 1));
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(lines[i]["frame"], i);
        EXPECT_EQ(lines[i]["source_frame"], i);
        EXPECT_TRUE(lines[i]["gestures_started"].empty());
        EXPECT_TRUE(lines[i]["events_started"].empty());
        // Nothing acts on the desktop. The start makes every mode's events to check them, and some ask
        // the desktop for its scan codes and screen size then: those questions land in the first frame.
        for (const Json& call : lines[i]["desktop"]) {
            EXPECT_EQ(i, 0) << call.dump();
            EXPECT_THAT(call["call"].get<std::string>(), testing::AnyOf("map_virtual_key", "get_system_metrics"))
                << call.dump();
        }
    }
    const Json& summary = lines.back()["summary"];
    EXPECT_EQ(summary["frames"], kFrames);
    EXPECT_EQ(summary["source_frames_delivered"], kFrames);
    EXPECT_EQ(summary["stopped"], true);
    EXPECT_EQ(summary["closed_by_user"], false);
    for (const char* stage : {"capture", "model", "view", "iteration"}) {
        EXPECT_TRUE(summary["stages_ms"][stage]["median"].is_number()) << stage;
        EXPECT_GE(summary["stages_ms"][stage]["p95"].get<double>(),
                  summary["stages_ms"][stage]["median"].get<double>());
    }
    // The replay worked on a copy: the given data folder keeps its start mode.
    std::ifstream in(data / "mode_controller.json");
    EXPECT_NE(Json::parse(in)["current_mode"], "empty");
}

// Runs the replay through the shell; its exit status, standard error and peak memory.
struct ReplayRun {
    int status = -1;
    std::string err;
    long peak_mib = 0;
    long written_mib = 0;  // written to files (blocks of 512 bytes the kernel counted)
};
// `shell`: commands run before it in the same shell (limits, variables).
// `out`: where standard output goes.
ReplayRun run_replay(const std::string& arguments, const fs::path& err_file, const std::string& shell = "",
                     const std::string& out = "/dev/null") {
    const std::string command =
        shell + std::string(GESTREL_REPLAY_BIN) + " " + arguments + " >" + out + " 2>" + err_file.string();
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ReplayRun run;
    int status = 0;
    rusage usage{};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.peak_mib = usage.ru_maxrss / 1024;
    run.written_mib = usage.ru_oublock / 2048;
    std::ifstream in(err_file);
    run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

// A WAV header for 48 kHz stereo float whose data chunk runs to the end of the file.
void write_wav_header(const fs::path& file, std::uint32_t rate) {
    std::string h = "RIFF\xff\xff\xff\xffWAVEfmt ";
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto put16 = [&](std::uint16_t v) {
        h.push_back(static_cast<char>(v & 0xFF));
        h.push_back(static_cast<char>(v >> 8));
    };
    put32(16);
    put16(3);
    put16(2);
    put32(rate);
    put32(rate * 8);
    put16(8);
    put16(32);
    h += "data";
    put32(0xFFFFFFF0u);
    std::ofstream(file, std::ios::binary) << h;
}

// --audio: a recording of hours is read as the frames go, not whole; a folder or a file of an absurd
// sample rate is refused naming the file.
TEST(Replay, AudioIsStreamedAndBadAudioFilesAreNamed) {
    TempDataDir data;
    {
        std::ifstream in(data / "mode_controller.json");
        Json modes = Json::parse(in);
        modes["modes"]["empty"] = Json::array();
        std::ofstream(data / "mode_controller.json") << modes.dump(4);
    }
    const fs::path video = data / "clip.avi";
    {
        cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(160, 120));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 4; ++i) writer.write(cv::Mat(120, 160, CV_8UC3, cv::Scalar(20, 40, 60)));
    }
    const std::string base = "--video " + video.string() + " --data " + data.path().string() + " --mode empty --audio ";
    // The audio files outside the data folder, which the replay copies.
    struct AudioDir {
        fs::path path = fs::temp_directory_path() / ("gestrel-replay-audio-" + std::to_string(::getpid()));
        AudioDir() { fs::create_directories(path); }
        ~AudioDir() { fs::remove_all(path); }
    } audio;
    const fs::path err = audio.path / "err.txt";

    // Two hours of 48 kHz stereo float (2.8 GB, a sparse file: silence).
    const fs::path long_wav = audio.path / "long.wav";
    write_wav_header(long_wav, 48000);
    fs::resize_file(long_wav, 2'800'000'000ull);
    const ReplayRun streamed = run_replay(base + long_wav.string(), err);
    EXPECT_EQ(streamed.status, 0) << streamed.err;
    EXPECT_LT(streamed.peak_mib, 1000) << "the replay's peak memory";

    const fs::path folder = audio.path / "folder.wav";
    fs::create_directories(folder);
    const fs::path slow = audio.path / "slow.wav";
    write_wav_header(slow, 1);
    const fs::path fast = audio.path / "fast.wav";
    write_wav_header(fast, 2'000'000'000u);
    for (const auto& [file, text] : std::vector<std::pair<fs::path, std::string>>{
             {folder, "is a folder"}, {slow, "sample rate 1 Hz"}, {fast, "sample rate 2000000000 Hz"}}) {
        SCOPED_TRACE(file.string());
        const ReplayRun refused = run_replay(base + file.string(), err);
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.err.find("WAV file " + file.string() + ": " + text), std::string::npos) << refused.err;
    }
}

// A data folder with an empty mode and a short generated clip in it.
fs::path empty_mode_clip(const TempDataDir& data) {
    {
        std::ifstream in(data / "mode_controller.json");
        Json modes = Json::parse(in);
        modes["modes"]["empty"] = Json::array();
        std::ofstream(data / "mode_controller.json") << modes.dump(4);
    }
    const fs::path video = data / "clip.avi";
    cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(160, 120));
    for (int i = 0; i < 8; ++i) writer.write(cv::Mat(120, 160, CV_8UC3, cv::Scalar(20, 40, 60)));
    return video;
}

// Kill (SIGTERM) stops a replay the normal way: it ends with 128 + 15 and leaves no private copy of the
// data folder behind in the temporary folder. A second signal ends it at once, during the normal stop,
// and takes the copy with it too.
TEST(Replay, AStopSignalEndsItAndRemovesItsPrivateCopy) {
    TempDataDir data;
    const fs::path video = empty_mode_clip(data);
    // A temporary folder of its own, beside the data folder (inside it, the copy would hold itself).
    const fs::path tmp = data.path().string() + "-tmp";
    struct Removed {
        fs::path dir;
        ~Removed() { fs::remove_all(dir); }
    } removed{tmp};
    struct Case {
        const char* what;
        std::vector<int> gaps_ms;  // before each further SIGTERM
    };
    const Case cases[] = {
        {"one signal", {}}, {"a second after 20 ms", {20}}, {"a second at once", {0}}, {"three within 2 ms", {1, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        const std::string command =
            "TMPDIR=" + tmp.string() + " exec " + GESTREL_REPLAY_BIN + " --video " + video.string() + " --data " +
            data.path().string() + " --mode empty --realtime --loop 100000 >/dev/null 2>" + (data / "err.txt").string();
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // Its copy exists once it has started; then it plays on until stopped.
        const auto copied = [&] { return !fs::is_empty(tmp); };
        for (int i = 0; i < 600 && !copied(); ++i) usleep(100000);
        ASSERT_TRUE(copied()) << "no private copy appeared";
        usleep(1500000);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        for (int gap : c.gaps_ms) {
            usleep(static_cast<useconds_t>(gap) * 1000);
            kill(pid, SIGTERM);
        }
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 1200 && done == 0; ++i) {
            done = waitpid(pid, &status, WNOHANG);
            if (done == 0) usleep(100000);
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the replay did not stop on SIGTERM";
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
        std::ifstream err(data / "err.txt");
        const std::string said((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path() << "\n" << said;
    }
}

// A stop signal ends a wait for a frame too: at --fps 0.001 the next frame is due in 1000 s, and SIGTERM
// ends the replay the normal way (128 + 15) instead of after that frame.
TEST(Replay, AStopSignalEndsTheWaitForAFrameDueLater) {
    TempDataDir data;
    const fs::path video = empty_mode_clip(data);
    const fs::path err = data.path().string() + "-err.txt";
    const std::string command = "exec " + std::string(GESTREL_REPLAY_BIN) + " --video " + video.string() + " --data " +
                                data.path().string() + " --mode empty --realtime --fps 0.001 >/dev/null 2>" +
                                err.string();
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    const auto said = [&] {
        std::ifstream in(err);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // The camera has started (the stop signals are handled by then); the next frame is far off.
    for (int i = 0; i < 1200 && said().find("Successfully read camera at startup") == std::string::npos; ++i)
        usleep(100000);
    ASSERT_NE(said().find("Successfully read camera at startup"), std::string::npos) << said();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1200 && done == 0; ++i) {  // a guard against a hang, far below the frame's 1000 s
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) usleep(100000);
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        fs::remove(err);
        FAIL() << "the replay did not stop on SIGTERM while it waited for a frame";
    }
    const std::string text = said();
    fs::remove(err);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << text;
}

// A file-size limit (ulimit -f) is no end of the process: the copy of the data folder, or the first save
// (the first-run box switching itself off in config.json, written escaped and so longer than its copy),
// fails with its reason, and no copy is left behind.
TEST(Replay, AFileSizeLimitFailsTheWriteWithItsReasonInsteadOfKillingIt) {
    TempDataDir data;
    const fs::path video = empty_mode_clip(data);
    {
        std::ifstream in(data / "config.json");
        Json config = Json::parse(in);
        std::string accents;
        for (int i = 0; i < 15000; ++i) accents += "\xc3\xa9";  // U+00E9, saved as \u00e9
        config["general"]["welcome_msg"] = accents;
        std::ofstream(data / "config.json") << config.dump(4);
    }
    ASSERT_LT(fs::file_size(data / "config.json") + 1024, 64 * 1024);
    ASSERT_GT(fs::file_size(data / "events.json"), 16 * 1024);
    const fs::path tmp = data.path().string() + "-tmp";
    struct Removed {
        fs::path dir;
        ~Removed() { fs::remove_all(dir); }
    } removed{tmp};
    struct Case {
        int limit_kib;
        int status;
        std::vector<std::string> says;  // each once
    };
    const std::string settings_failure =
        "Cannot write data file " + (data / "config.json").string() + ": File too large";
    const Case cases[] = {
        {16,
         1,
         {"replay: cannot copy the data folder " + data.path().string() + " to " + (tmp / "gestrel-replay-").string(),
          "/events.json: File too large"}},
        {64,
         3,
         {"The settings could not be saved after the welcome box (it shows again at the next start): " +
              settings_failure,
          "Failed with Error: " + settings_failure}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit_kib);
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        const ReplayRun run =
            run_replay("--video " + video.string() + " --data " + data.path().string() + " --mode empty --welcome",
                       tmp.string() + "-err.txt",
                       // sh counts the limit in blocks of 512 bytes
                       "ulimit -f " + std::to_string(c.limit_kib * 2) + "; TMPDIR=" + tmp.string() + " ");
        fs::remove(tmp.string() + "-err.txt");
        EXPECT_EQ(run.status, c.status) << run.err;  // 128 + SIGXFSZ when killed
        for (const std::string& said : c.says) {
            const std::size_t at = run.err.find(said);
            EXPECT_NE(at, std::string::npos) << said << "\n" << run.err;
            if (at != std::string::npos) {
                EXPECT_EQ(run.err.find(said, at + 1), std::string::npos) << "said twice";
            }
        }
        EXPECT_EQ(run.err.find("cannot write " + (data / "events.json").string()), std::string::npos) << run.err;
        EXPECT_TRUE(fs::is_empty(tmp)) << "the private copy was left behind";
    }
}

// An error in the data files names the folder given with --data, not the replay's private copy of it.
TEST(Replay, ErrorsNameTheGivenDataFolder) {
    TempDataDir data;
    const fs::path video = empty_mode_clip(data);
    std::ofstream(data / "events.json") << "{\"broken\": ";
    const ReplayRun run =
        run_replay("--video " + video.string() + " --data " + data.path().string() + " --mode empty", data / "err.txt");
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find((data / "events.json").string()), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("gestrel-replay-"), std::string::npos) << run.err;
}

// Output that cannot be written (standard output on a full disk) fails the replay, saying so, whether it
// fails mid-run or at the last flush; the private copy goes all the same.
TEST(Replay, OutputThatCannotBeWrittenFailsTheReplay) {
    TempDataDir data;
    const fs::path video = empty_mode_clip(data);
    const fs::path tmp = data.path().string() + "-tmp";
    struct Removed {
        fs::path dir;
        ~Removed() { fs::remove_all(dir); }
    } removed{tmp};
    for (const int loops : {1, 40}) {  // about 2 KiB of lines, and far more than a 4 KiB buffer
        SCOPED_TRACE(loops);
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        const std::string arguments = "--video " + video.string() + " --data " + data.path().string() +
                                      " --mode empty --loop " + std::to_string(loops);
        const ReplayRun written = run_replay(arguments, tmp.string() + "-err.txt", "TMPDIR=" + tmp.string() + " ");
        EXPECT_EQ(written.status, 0) << written.err;
        const ReplayRun full =
            run_replay(arguments, tmp.string() + "-err.txt", "TMPDIR=" + tmp.string() + " ", "/dev/full");
        fs::remove(tmp.string() + "-err.txt");
        EXPECT_EQ(full.status, 1) << full.err;
        EXPECT_NE(full.err.find("replay: cannot write the output: No space left on device"), std::string::npos)
            << full.err;
        EXPECT_TRUE(fs::is_empty(tmp)) << "the private copy was left behind";
    }
}

// The copy of the data folder takes regular files only: a FIFO there (which would wait for a writer) or a
// link to /dev/zero (which would fill the disk) is refused at once, naming it.
TEST(Replay, ADataFolderWithAFifoOrADeviceIsRefusedAtOnce) {
    TempDataDir data;
    const fs::path video = empty_mode_clip(data);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* kind;
    };
    const Case cases[] = {
        {"FIFO", [](const fs::path& file) { make_fifo(file); }, "a FIFO"},
        {"link to /dev/zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
         "a character device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path odd = data / "customize_gestures" / "odd.json";
        fs::create_directories(odd.parent_path());
        fs::remove(odd);
        c.make(odd);
        const ReplayRun run =
            run_replay("--video " + video.string() + " --data " + data.path().string() + " --mode empty",
                       data.path().string() + "-err.txt", "timeout -s KILL 120 ");
        fs::remove(data.path().string() + "-err.txt");
        fs::remove(odd);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("replay: cannot copy the data folder " + data.path().string() + " to "),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(": cannot copy " + odd.string() + ": it is " + c.kind + ", not a regular file"),
                  std::string::npos)
            << run.err;
    }
}

// A bad command line is the command line's fault: exit 2, naming the option, what it allows and what was
// given, before anything is read or waited for. A mode the data folder lacks is listed with the modes it
// has; a FIFO given as the video or the audio (which would wait for a writer) is refused as the program's
// readers refuse one.
TEST(Replay, BadOptionValuesExitTwoNamingTheOptionAndWhatIsAllowed) {
    TempDataDir data;
    const fs::path video = empty_mode_clip(data);
    const fs::path fifo = data.path().string() + "-fifo";
    make_fifo(fifo);
    struct Removed {
        fs::path file;
        ~Removed() { fs::remove(file); }
    } removed{fifo};
    const std::string modes_file = (data / "mode_controller.json").string();
    struct Case {
        std::string arguments;  // after --video and --data
        std::string says;
    };
    const std::vector<Case> cases{
        {"--mode hand_mosue", "--mode \"hand_mosue\" is not a mode of " + modes_file + "; its modes are: "},
        {"--max-frames abc", "--max-frames must be a whole number from 0 to 1e12, got \"abc\""},
        {"--max-frames 12x", "--max-frames must be a whole number from 0 to 1e12, got \"12x\""},
        {"--max-frames -3", "--max-frames must be a whole number from 0 to 1e12, got \"-3\""},
        {"--max-frames 2.5", "--max-frames must be a whole number from 0 to 1e12, got \"2.5\""},
        {"--max-frames 99999999999999999999", "--max-frames must be a whole number from 0 to 1e12"},
        {"--fps fast", "--fps must be a number of frames per second above 0, at most 1000, got \"fast\""},
        {"--fps 0", "--fps must be a number of frames per second above 0, at most 1000, got \"0\""},
        {"--fps nan", "--fps must be a number of frames per second above 0, at most 1000, got \"nan\""},
        {"--loop 0", "--loop must be a whole number from 1 to 100000, got \"0\""},
        {"--loop two", "--loop must be a whole number from 1 to 100000, got \"two\""},
        {"--lead-in -1", "--lead-in must be a number of seconds from 0 to 3600, got \"-1\""},
        {"--view big", "--view must be hidden, headless or window, got \"big\""},
        {"--desktop wayland", "--desktop must be recording or x11, got \"wayland\""},
        {"--audio " + fifo.string(), "--audio " + fifo.string() + ": it is a FIFO, not a regular file"},
    };
    const std::string base = "--data " + data.path().string() + " ";
    auto check = [&](const std::string& arguments, const std::string& says) {
        SCOPED_TRACE(arguments);
        const fs::path err = data.path().string() + "-err.txt";
        // A replay that waits is killed, and fails the case.
        const ReplayRun run = run_replay(arguments, err, "timeout -s KILL 60 ");
        fs::remove(err);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find("replay: " + says), std::string::npos) << run.err;
        for (const char* bare : {"stol", "stoi", "stod", "current_mode"})
            EXPECT_EQ(run.err.find(bare), std::string::npos) << bare << " in: " << run.err;
    };
    for (const Case& c : cases) check(base + "--video " + video.string() + " " + c.arguments, c.says);
    check(base + "--video " + fifo.string(), "--video " + fifo.string() + ": it is a FIFO, not a regular file");
    // The known modes are listed; a known mode still runs.
    {
        const fs::path err = data.path().string() + "-err.txt";
        const ReplayRun run = run_replay(base + "--video " + video.string() + " --mode hand_mosue", err);
        EXPECT_NE(run.err.find("hand_mouse"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("empty"), std::string::npos) << run.err;
        const ReplayRun good = run_replay(base + "--video " + video.string() + " --mode empty --max-frames 3", err);
        EXPECT_EQ(good.status, 0) << good.err;
        fs::remove(err);
    }
}

// The private copy of the data folder takes only what the program reads or writes there, and writes only
// the parts of a file that hold data: a sparse recording beside the data files is not copied, and a sparse
// file in a folder it copies costs what it holds, not its length.
TEST(Replay, TheCopyOfTheDataFolderWritesOnlyWhatTheProgramNeeds) {
    TempDataDir data;
    const fs::path video = empty_mode_clip(data);
    std::ofstream(data / "recording.bin").close();
    fs::resize_file(data / "recording.bin", 2'000'000'000ull);
    fs::create_directories(data / "help" / "general");
    { std::ofstream(data / "help" / "general" / "sparse.txt") << "the start of a long file"; }
    fs::resize_file(data / "help" / "general" / "sparse.txt", 1'000'000'000ull);
    const fs::path err = data.path().string() + "-err.txt";
    const ReplayRun run = run_replay(
        "--video " + video.string() + " --data " + data.path().string() + " --mode empty --max-frames 3", err);
    fs::remove(err);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LT(run.written_mib, 100) << "MiB written by the replay";
}

// A settings or modes file that the replay changes in its copy but cannot be changed (a list at the top, a
// folder in place of the file) is left to the program's load, which names the file, in the user's folder,
// in its own words; no message of the JSON library or the C++ streams reaches the user.
TEST(Replay, DataFilesItCannotChangeAreRefusedInTheProgramsWords) {
    struct Case {
        const char* what;
        const char* file;
        bool folder;  // a folder in place of the file; else a top-level list
        std::string says;
    };
    const Case cases[] = {
        {"a list of settings", "config.json", false, "config.json"},
        {"a list of modes", "mode_controller.json", false, "mode_controller.json"},
        {"a folder of settings", "config.json", true, "Data file is not a regular file: "},
        {"a folder of modes", "mode_controller.json", true, "Data file is not a regular file: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDataDir data;
        const fs::path video = empty_mode_clip(data);
        fs::remove(data / c.file);
        if (c.folder) {
            fs::create_directory(data / c.file);
        } else {
            std::ofstream(data / c.file) << "[1, 2]";
        }
        const ReplayRun run = run_replay(
            "--video " + video.string() + " --data " + data.path().string() + " --mode empty", data / "err.txt");
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_NE(run.err.find((data / c.file).string()), std::string::npos) << run.err;
        for (const char* foreign : {"json.exception", "basic_filebuf", "operator[]", "gestrel-replay-"})
            EXPECT_EQ(run.err.find(foreign), std::string::npos) << foreign << " in: " << run.err;
    }
}

}  // namespace
}  // namespace gestrel::test
