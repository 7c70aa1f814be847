#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sys/wait.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "support/temp_data_dir.hpp"
#include "tools/json.hpp"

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
        EXPECT_TRUE(lines[i]["desktop"].empty());
    }
    const Json& summary = lines.back()["summary"];
    EXPECT_EQ(summary["frames"], kFrames);
    EXPECT_EQ(summary["source_frames_delivered"], kFrames);
    EXPECT_EQ(summary["stopped"], true);
    EXPECT_EQ(summary["closed_by_user"], false);
    for (const char* stage : {"capture", "model", "view", "iteration"}) {
        EXPECT_TRUE(summary["stages_ms"][stage]["median"].is_number()) << stage;
        EXPECT_GE(summary["stages_ms"][stage]["p95"].get<double>(), summary["stages_ms"][stage]["median"].get<double>());
    }
    // The replay worked on a copy: the given data folder keeps its start mode.
    std::ifstream in(data / "mode_controller.json");
    EXPECT_NE(Json::parse(in)["current_mode"], "empty");
}

}  // namespace
}  // namespace gestrel::test
