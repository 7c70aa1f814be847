// The "fist" of the shipped "hand_aim" mode (the left hand shoots: a press and a release of the left
// button) on real hands through the whole program: open and flat hands never shoot, real fists do.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "hand_replay_support.hpp"
#include "platform/windows_types.hpp"
#include "support/sanitizers.hpp"
#include "video_pictures.hpp"

namespace gestrel::test {
namespace {

struct Shots {
    int fists = 0;  // "fist" gestures started, either hand
    int presses = 0, releases = 0;
};

Shots shots_of(const Replay& replay) {
    Shots out;
    auto count = [&out](const Json& calls) {
        for (const Json& call : calls) {
            if (call["call"] != "send_input") continue;
            for (const Json& input : call["args"]["inputs"]) {
                if (input["type"] != "mouse") continue;
                const auto flags = input["dwFlags"].get<std::uint32_t>();
                out.presses += (flags & platform::MOUSEEVENTF_LEFTDOWN) ? 1 : 0;
                out.releases += (flags & platform::MOUSEEVENTF_LEFTUP) ? 1 : 0;
            }
        }
    };
    for (const Json& frame : replay.frames) {
        for (const Json& g : frame["gestures_started"]) out.fists += g.get<std::string>().starts_with("fist:") ? 1 : 0;
        count(frame["desktop"]);
    }
    count(replay.summary["shutdown_desktop"]);
    return out;
}

class HandFistReplay : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(_work); }
    const fs::path _work = fs::temp_directory_path() / ("gestrel_fist_" + std::to_string(::getpid()));
};

// Open and flat hands below or beside the thumb, which the index-below-thumb test alone took for a fist
// (3, 1 and 1 shots in these clips, and a shot from the turned palm): palms up and open, two flat palms
// pressed together and opened like a book, a hand rising and opening palm up, and an open palm turned
// until its fingers point down, its thumb above them (the nearest the fixtures come to flat hands held
// palm down at the waist), once as it is and once mirrored.
TEST_F(HandFistReplay, OpenAndFlatHandsNeverShoot) {
    GESTREL_RELEASE_STAGE_ONLY();
    struct Case {
        std::string what;
        std::string option;
        fs::path source;
    };
    std::vector<Case> cases;
    for (const char* video : {"asl_want_two_open_palms_up_640x480.mkv", "asl_book_two_palms_open_like_book_640x480.mkv",
                              "mediapipe_open_hand_palm_up_reaching_640x360.mp4"})
        cases.push_back({video, "--video", fixtures_dir() / "hand" / video});
    const cv::Mat palm = cv::imread((fixtures_dir() / "hand" / "opencv_open_palm_flat_on_table_640x480.jpg").string());
    ASSERT_FALSE(palm.empty());
    cv::Mat turned;
    cv::warpAffine(palm, turned, cv::getRotationMatrix2D({palm.cols / 2.0f, palm.rows / 2.0f}, 210, 1.0), palm.size(),
                   cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    for (const bool mirrored : {false, true}) {
        const fs::path dir = _work / (mirrored ? "turned_mirrored" : "turned");
        fs::create_directories(dir);
        cv::Mat still = turned.clone();
        if (mirrored) cv::flip(still, still, 1);
        for (int i = 0; i < 30; ++i) cv::imwrite((dir / ("frame_" + std::to_string(100 + i) + ".png")).string(), still);
        cases.push_back(
            {std::string("open palm turned fingers down") + (mirrored ? ", mirrored" : ""), "--images", dir});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplayData data;
        const Replay replay = run_replay(c.option, c.source, "hand_aim", data);
        ASSERT_EQ(replay.exit_status, 0);
        ASSERT_FALSE(replay.frames.empty());
        const Shots s = shots_of(replay);
        EXPECT_EQ(s.fists, 0);
        EXPECT_EQ(s.presses, 0);
        EXPECT_EQ(s.releases, 0);
    }
}

// Real fists, mirrored so that the fist is a left hand: the raised fist nodding at the shoulder, one fist
// held whose gesture drops out for 1 to 2 frames at its nods (four shots when each came back as a new
// fist), and the fist raised towards the camera before it turns into a thumbs-up. Each is one shot.
TEST_F(HandFistReplay, RealLeftFistsShootOnceAndLetGo) {
    GESTREL_RELEASE_STAGE_ONLY();
    struct Case {
        const char* video;
        const char* fps;
        int shots;
    };
    for (const Case& c : {Case{"asl_yes_raised_fist_nodding_640x480.mkv", "30", 1},
                          Case{"mediapipe_fist_then_thumbs_up_woman_1280x720.mp4", "25", 1}}) {
        SCOPED_TRACE(c.video);
        const fs::path dir = mirrored_pictures(fixtures_dir() / "hand" / c.video, _work / c.video);
        ASSERT_FALSE(dir.empty());
        ReplayData data;
        const Replay replay = run_replay("--images", dir, "hand_aim", data, std::string("--fps ") + c.fps);
        ASSERT_EQ(replay.exit_status, 0);
        const Shots s = shots_of(replay);
        EXPECT_GE(s.fists, c.shots) << "the fist is seen";
        EXPECT_EQ(s.presses, c.shots);
        EXPECT_EQ(s.releases, s.presses) << "every shot lets go";
    }
}

}  // namespace
}  // namespace gestrel::test
