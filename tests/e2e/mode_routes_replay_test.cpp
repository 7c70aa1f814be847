// End to end: the whole program follows a route between mode families on recordings, with the shipped
// data. Hand -> head by voice (a spoken "nose mouse" in the replay's audio), head -> hand by the head
// alone (a tilt to the left, held, in Head idle, also from a head that rests tilted), and no mode change from
// a short tilt, from talking or from a head at rest. Every frame
// line names the mode that processed it.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <vector>

#include "hand_replay_support.hpp"
#include "speech_module/recogniser.hpp"
#include "support/sanitizers.hpp"

namespace gestrel::test {
namespace {

const fs::path kFace = fixtures_dir() / "head" / "liveportrait_d0_man_smile_eyes_512x512.mp4";
const fs::path kSpoken = fixtures_dir() / "speech" / "espeak_nose_mouse_22050.wav";

// The spoken phrase after a pause of more than a second (a mode change is heard only after one):
// the recording with 0.6 s more silence before it, so that the phrase ends at 2.16 s.
fs::path spoken_after_a_pause(const fs::path& dir) {
    speech::WavAudio a = speech::read_wav(kSpoken);
    a.samples.insert(a.samples.begin(), static_cast<std::size_t>(0.6 * a.sample_rate), 0);
    const fs::path out = dir / "spoken.wav";
    speech::write_wav(out, a);
    return out;
}

// The mode of each frame line, in order, with the frame where it began.
std::vector<std::pair<int, std::string>> mode_runs(const Replay& r) {
    std::vector<std::pair<int, std::string>> runs;
    for (const Json& f : r.frames) {
        const std::string mode = f["mode"].is_string() ? f["mode"].get<std::string>() : "<none>";
        if (runs.empty() || runs.back().second != mode) runs.emplace_back(f["frame"].get<int>(), mode);
    }
    return runs;
}

int first_frame_in(const Replay& r, const std::string& mode) {
    for (const Json& f : r.frames) {
        if (f["mode"] == mode) return f["frame"].get<int>();
    }
    return -1;
}

// Frames [from, to) of a face clip rolled by `degrees` more than the rest (positive: counter-clockwise as
// the camera sees it) — a head tilted towards a shoulder.
struct Tilt {
    int from, to;
    double degrees;
};

// The face clip as `frames` images, every frame rolled by `rest_degrees` (a head that rests tilted) and the
// tilts' frames by their degrees more, about the image centre. resting: the clip's resting face (its frames
// 0 to 17, before the lips part for the smile) played back and forth, else the clip as it is (a broad toothy
// smile from frame 19 on; `frames` at most the clip's 78).
fs::path tilted_face(const fs::path& dir, const std::vector<Tilt>& tilts, double rest_degrees = 0, bool resting = true,
                     int frames = 78) {
    fs::create_directories(dir);
    cv::VideoCapture video(kFace.string());
    std::vector<cv::Mat> clip;
    for (cv::Mat frame; video.read(frame);) clip.push_back(frame.clone());
    constexpr int kRestFrames = 18;
    for (int i = 0; i < frames; ++i) {
        const int back_and_forth = i % (2 * kRestFrames - 2) < kRestFrames
                                       ? i % (2 * kRestFrames - 2)
                                       : 2 * kRestFrames - 2 - i % (2 * kRestFrames - 2);
        cv::Mat frame = clip[static_cast<std::size_t>(resting ? back_and_forth : i)].clone();
        double degrees = rest_degrees;
        for (const Tilt& t : tilts) {
            if (i >= t.from && i < t.to) degrees += t.degrees;
        }
        if (degrees != 0) {
            const cv::Mat roll = cv::getRotationMatrix2D({frame.cols / 2.0f, frame.rows / 2.0f}, degrees, 1.0);
            cv::warpAffine(frame.clone(), frame, roll, frame.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        }
        char name[32];
        std::snprintf(name, sizeof name, "%03d.png", i);
        cv::imwrite((dir / name).string(), frame);
    }
    return dir;
}

TEST(ModeRoutesReplayTest, SayingNoseMouseLeavesTheHandModesForHeadMouse) {
    REQUIRE_HEAD_MODEL();
    ReplayData data;
    const Replay r =
        run_replay("--video", kFace, "hand_mouse", data, "--audio " + spoken_after_a_pause(data.dir.path()).string());
    ASSERT_EQ(r.exit_status, 0);
    ASSERT_EQ(r.frames.size(), 78u);
    EXPECT_EQ(r.frames.front()["mode"], "hand_mouse");
    // The phrase ends at 2.16 s of the audio (frame 54 at 25 frames a second).
    int heard = -1;
    for (const Json& f : r.frames) {
        for (const Json& e : f["events_started"]) {
            if (e == "speech_head_mouse" && heard < 0) heard = f["frame"].get<int>();
        }
    }
    ASSERT_GE(heard, 0) << "the phrase was not heard";
    EXPECT_EQ(r.frames[heard]["speech"]["phrase"], "nose mouse");
    EXPECT_LE(heard, 54 + 13);
    EXPECT_EQ(first_frame_in(r, "head_mouse"), heard + 1) << "the switch comes with the next frame";
    for (int i = heard + 1; i < static_cast<int>(r.frames.size()); ++i) {
        const Json& f = r.frames[i];
        EXPECT_EQ(f["mode"], "head_mouse") << "frame " << i;
        EXPECT_TRUE(f.contains("head")) << "the head module follows the face, frame " << i;
        EXPECT_TRUE(!f.contains("hands") || f["hands"].empty()) << "frame " << i;
    }
    const auto runs = mode_runs(r);
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
        EXPECT_TRUE(runs[i].second == "hand_mouse" || runs[i].second == "hand_idle") << runs[i].second;
    }
}

// A switch the program cannot make (here the head modes without the face landmark model) is refused:
// the program goes on in the mode it was in, to the end of the recording, and stops cleanly.
TEST(ModeRoutesReplayTest, ASwitchThatCannotBeMadeLeavesTheProgramInItsMode) {
    ReplayData data;
    const fs::path models = data.dir.path() / "ml_models";
    fs::remove(models);
    fs::create_directory(models);
    for (const auto& entry : fs::directory_iterator(fs::canonical(source_data_dir() / "ml_models"))) {
        if (entry.path().filename() != "head")
            fs::create_directory_symlink(entry.path(), models / entry.path().filename());
    }
    const Replay r =
        run_replay("--video", kFace, "hand_mouse", data, "--audio " + spoken_after_a_pause(data.dir.path()).string());
    ASSERT_EQ(r.exit_status, 0);
    ASSERT_EQ(r.frames.size(), 78u) << "the program ran on to the end of the recording";
    bool heard = false;
    for (const Json& f : r.frames) {
        for (const Json& e : f["events_started"]) heard |= e == "speech_head_mouse";
        EXPECT_NE(f["mode"], "head_mouse") << "frame " << f["frame"];
        EXPECT_FALSE(f.contains("head")) << "no head module was left behind, frame " << f["frame"];
    }
    EXPECT_TRUE(heard) << "the phrase asked for the switch";
    EXPECT_EQ(r.frames.back()["mode"], "hand_idle") << "still in the hand modes";
    EXPECT_TRUE(r.summary["stopped"].get<bool>());
}

// Head idle and the frames of a face clip rolled by 20 degrees (the head tilted towards a shoulder) after a
// second at rest: a tilt to the left held for about a second leads to the hand modes, one to the right back
// to Head mouse; a tilt of a few frames changes nothing, nor does a tilt in a broad smile. A head that rests
// tilted is at rest: the same tilts are made from it.
TEST(ModeRoutesReplayTest, AHeldHeadTiltLeavesHeadIdle) {
    REQUIRE_HEAD_MODEL();
    ReplayData data;
    struct Case {
        double degrees;  // negative: clockwise as the camera sees it, the head towards its left shoulder
        int from, to;    // the tilted frames
        std::string gesture;
        std::string mode;     // "" for no change
        bool resting = true;  // false: the face smiles broadly, lips apart, through the tilt
        double rest = 0;      // the roll the head rests at, from its first frame
    };
    const std::vector<Case> cases{{-20.0, 25, 60, "left_rotation_gesture:head", "hand_mouse"},
                                  {20.0, 25, 60, "right_rotation_gesture:head", "head_mouse"},
                                  {-20.0, 25, 31, "left_rotation_gesture:head", ""},
                                  {-20.0, 25, 60, "left_rotation_gesture:head", "", false},
                                  {-20.0, 25, 60, "left_rotation_gesture:head", "hand_mouse", true, 10.0},
                                  {20.0, 25, 60, "right_rotation_gesture:head", "head_mouse", true, -10.0}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.degrees) + " degrees, frames " + std::to_string(c.from) + " to " +
                     std::to_string(c.to) + (c.resting ? "" : ", smiling") + ", resting at " + std::to_string(c.rest));
        const fs::path frames = tilted_face(data.dir.path() / ("tilt" + std::to_string(n++)),
                                            {{c.from, c.to, c.degrees}}, c.rest, c.resting);
        const Replay r = run_replay("--images", frames, "head_idle", data, "--fps 25");
        ASSERT_EQ(r.exit_status, 0);
        ASSERT_EQ(r.frames.size(), 78u);
        int tilt_started = -1;
        for (const Json& f : r.frames) {
            for (const Json& g : f["gestures_started"]) {
                if (g == c.gesture && tilt_started < 0) tilt_started = f["frame"].get<int>();
            }
        }
        ASSERT_GE(tilt_started, c.from) << "the rolled face gave no tilt, or one before it rolled";
        const int switched = c.mode.empty() ? -1 : first_frame_in(r, c.mode);
        if (c.mode.empty()) {
            for (const Json& f : r.frames) {
                EXPECT_EQ(f["mode"], "head_idle") << "frame " << f["frame"];
            }
            continue;
        }
        ASSERT_GE(switched, 0) << "the held tilt did not leave Head idle";
        EXPECT_GE(switched, tilt_started + 20) << "switched before the tilt was held long enough";
        EXPECT_LE(switched, c.to);
        for (const Json& f : r.frames) {
            if (f["frame"].get<int>() < switched) {
                EXPECT_EQ(f["mode"], "head_idle") << "frame " << f["frame"];
            }
        }
        EXPECT_EQ(r.frames[switched]["mode"], c.mode);
    }
}

// A head that rests tilted to either side, from its first frame: at rest it changes no mode in Head mouse
// and Head idle; two tilts to the left, each held for about a second, lead from Head mouse through Head idle
// back to the hand modes.
TEST(ModeRoutesReplayTest, TheDoubleLeftTiltFromAHeadRestingTiltedLeadsBackToTheHandModes) {
    REQUIRE_HEAD_MODEL();
    ReplayData data;
    int n = 0;
    for (const double rest : {10.0, -10.0}) {
        SCOPED_TRACE("resting at " + std::to_string(rest) + " degrees");
        for (const char* mode : {"head_mouse", "head_idle"}) {
            SCOPED_TRACE(std::string("at rest in ") + mode);
            const fs::path still = tilted_face(data.dir.path() / ("still" + std::to_string(n++)), {}, rest);
            const Replay r = run_replay("--images", still, mode, data, "--fps 25");
            ASSERT_EQ(r.exit_status, 0);
            ASSERT_EQ(r.frames.size(), 78u);
            for (const Json& f : r.frames) {
                EXPECT_EQ(f["mode"], mode) << "frame " << f["frame"];
                for (const Json& g : f["gestures_started"]) {
                    EXPECT_EQ(g.get<std::string>().find("rotation"), std::string::npos)
                        << g << " on frame " << f["frame"];
                }
            }
        }
        const fs::path frames = tilted_face(data.dir.path() / ("double" + std::to_string(n++)),
                                            {{25, 55, -20.0}, {80, 110, -20.0}}, rest, true, 130);
        const Replay r = run_replay("--images", frames, "head_mouse", data, "--fps 25");
        ASSERT_EQ(r.exit_status, 0);
        // In the hand modes, with no hand in view, Hand mouse goes on to Hand idle.
        const auto runs = mode_runs(r);
        ASSERT_GE(runs.size(), 3u);
        EXPECT_EQ(runs[0].second, "head_mouse");
        EXPECT_EQ(runs[1].second, "head_idle");
        EXPECT_EQ(runs[2].second, "hand_mouse");
        for (std::size_t i = 3; i < runs.size(); ++i) EXPECT_EQ(runs[i].second, "hand_idle");
        EXPECT_GE(runs[1].first, 25 + 20);
        EXPECT_LE(runs[1].first, 55);
        EXPECT_GE(runs[2].first, 80 + 20);
        EXPECT_LE(runs[2].first, 110);
    }
}

// Ordinary talking with the head moving (real clips, mouths opening, heads tilting and turning) in the
// head and eye modes: the mode never changes.
TEST(ModeRoutesReplayTest, TalkingAndLookingAroundChangeNoHeadMode) {
    GESTREL_RELEASE_STAGE_ONLY();
    REQUIRE_HEAD_MODEL();
    ReplayData data;
    for (const char* clip : {"liveportrait_d12_man_head_tilt_mouth_open_512x512.mp4",
                             "liveportrait_d10_woman_eyebrow_raise_mouth_open_512x512.mp4"}) {
        SCOPED_TRACE(clip);
        const Replay r = run_replay("--video", fixtures_dir() / "head" / clip, "head_mouse", data);
        ASSERT_EQ(r.exit_status, 0);
        ASSERT_FALSE(r.frames.empty());
        for (const Json& f : r.frames) EXPECT_EQ(f["mode"], "head_mouse") << "frame " << f["frame"];
    }
}

}  // namespace
}  // namespace gestrel::test
