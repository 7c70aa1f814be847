#include "body_module/body_module.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <numbers>

#include "body_module/body_gesture.hpp"
#include "body_module/body_landmark_detector.hpp"
#include "body_module/body_landmark_names.hpp"
#include "body_module/body_media.hpp"
#include "body_module/body_position.hpp"
#include "body_module/sideways_motion.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "core/module_registry.hpp"
#include "core/position_tracker.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel {
namespace {

class BodyTest : public ::testing::Test {
protected:
    void SetUp() override {
        Config::reset_for_tests();
        BodyPosition::reload_class_values();
    }
    void TearDown() override {
        Config::reset_for_tests();
        BodyPosition::reload_class_values();
    }
    test::TempDataDir _data;
};

// A pose whose landmarks are all at (i, 2i, 0.01 i) in image fractions, with ankle visibilities given.
body::PoseLandmarks numbered_pose(float left_ankle_vis, float right_ankle_vis) {
    body::PoseLandmarks lm{};
    for (std::size_t i = 0; i < lm.size(); ++i) {
        lm[i] = {0.01f * static_cast<float>(i), 0.02f * static_cast<float>(i), 0.01f * static_cast<float>(i), 0.9f};
    }
    lm[body::kLeftAnkle].visibility = left_ankle_vis;
    lm[body::kRightAnkle].visibility = right_ankle_vis;
    return lm;
}

TEST_F(BodyTest, DetectorStoresTheWholeBodyOnlyWhenAnAnkleIsVisible) {
    struct Case {
        float left, right;
        std::size_t stored;
    };
    const std::vector<Case> cases{{0.2f, 0.2f, 5}, {0.5f, 0.5f, 5}, {0.51f, 0.1f, 38}, {0.1f, 0.9f, 38}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << " " << c.right);
        RawData raw;
        BodyLandmarkDetector::add_landmarks(raw, numbered_pose(c.left, c.right), 640, 480, 0.5);
        ASSERT_NE(raw.get_data("body"), nullptr);
        EXPECT_EQ(raw.get_data("body")->size(), c.stored);
    }
    RawData raw;
    auto lm = numbered_pose(0.9f, 0.9f);
    lm[16] = {0.5f, 0.25f, -0.1f, 1.f};
    BodyLandmarkDetector::add_landmarks(raw, lm, 640, 480, 0.5);
    const auto wrist = raw.get_landmark("body", "right_wrist");
    ASSERT_TRUE(wrist);
    EXPECT_DOUBLE_EQ(wrist->x(), 320.0);
    EXPECT_DOUBLE_EQ(wrist->y(), 120.0);
    EXPECT_NEAR(wrist->z(), -0.1, 1e-7);
    // Extremity names name the opposite side: the left wrist extremity is index 16.
    EXPECT_EQ(raw.get_landmark("body", "left_wrist_extremity"), wrist);
    EXPECT_EQ(raw.get_landmark("body", "right_wrist_extremity"), raw.get_landmark("body", "left_wrist"));
    EXPECT_EQ(raw.get_landmark("body", "left_ankle_extremity"), raw.get_landmark("body", "right_ankle"));
    // Order: the 33 body landmarks in index order, then the five extremities.
    std::vector<std::string> names;
    for (const auto& [name, c] : *raw.get_data("body")) names.push_back(name);
    EXPECT_EQ(names.front(), "nose");
    EXPECT_EQ(names[32], "right_foot_index");
    EXPECT_EQ(names[33], "nose_extremity");
    EXPECT_EQ(names.back(), "right_ankle_extremity");
}

TEST(BodyTargets, SquareTargetWithTruncatedCoordinates) {
    struct Case {
        double x, y, lx, ly;
        bool inside;
    };
    const std::vector<Case> cases{
        {100, 200, 120.9, 180.0, true},                                     // truncated to the edge
        {100, 200, 121.0, 200.0, false},    {100, 200, 80.0, 220.0, true},  // a corner of the square
        {100.7, 200.2, 120.9, 220.9, true}, {100.7, 200.2, 79.0, 200.0, false},
        {10, 10, -0.5, 10, true},    // -0.5 is tested as 0
        {-15, 10, -35.9, 10, true},  // truncation toward zero, not down
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BodyPosition::inside_target(c.x, c.y, c.lx, c.ly, 20.0), c.inside) << c.lx << "," << c.ly;
    }
}

LandmarkMapPtr extremities_at(double x, double y) {
    auto map = std::make_shared<LandmarkMap>();
    for (const auto& [name, index] : body::kExtremityLandmarks) map->set(std::string(name), Coordinates(x, y, 0.0));
    return map;
}

TEST_F(BodyTest, TriggersAreTestedOnlyWhenUsedAndFollowNewCoordinates) {
    Config::get_editor().update("modules/body/extremity_circle_radius", 20);
    Config::get_editor().update("body_gestures/extremity_triggers/up_walking/coordinates", Json::array({100, 200}));
    const NameSet used{"up_walking"};
    const BodyPosition on(extremities_at(115, 190), &used);
    EXPECT_EQ(on.get_primitive("up_walking"), true);
    EXPECT_EQ(on.get_primitive("down_walking"), std::nullopt);  // not used
    EXPECT_EQ(on.get_primitive("squat_down"), std::nullopt);    // no whole body
    EXPECT_EQ(on.get_primitives_names(), used);
    // A new target point is seen by the next position.
    Config::get_editor().update("body_gestures/extremity_triggers/up_walking/coordinates", Json::array({400, 200}));
    const BodyPosition off(extremities_at(115, 190), &used);
    EXPECT_EQ(off.get_primitive("up_walking"), false);
    // Without landmarks: nothing, but the names stay.
    const BodyPosition empty(nullptr, &used);
    EXPECT_EQ(empty.get_primitive("up_walking"), std::nullopt);
    EXPECT_EQ(empty.get_primitives_names(), used);
    EXPECT_THROW(empty.get_landmark("nose"), NotImplementedError);
    // Without a used set: exercise names, "idle" and every trigger.
    const BodyPosition all(nullptr);
    for (const char* name : {"walking", "squat", "idle", "up_walking", "quit_key"}) {
        EXPECT_TRUE(all.get_primitives_names().contains(name)) << name;
    }
    Config::get_editor().update("body_gestures/extremity_triggers/up_walking/coordinates", Json::array({1, 2, 3}));
    EXPECT_THROW(BodyPosition(extremities_at(1, 2), &used), RuntimeError);
}

// A whole-body landmark map made from a shipped sample row.
LandmarkMapPtr whole_body(const LandmarkArray& rows) {
    auto map = std::make_shared<LandmarkMap>();
    for (std::size_t i = 0; i < 33; ++i) {
        map->set(std::string(body::kLandmarkNames[i]), Coordinates(rows[i][0], rows[i][1], rows[i][2]));
    }
    for (const auto& [name, index] : body::kExtremityLandmarks) {
        map->set(std::string(name), Coordinates(rows[index][0], rows[index][1], rows[index][2]));
    }
    return map;
}

TEST_F(BodyTest, ExerciseStatesFollowTheSmoothedVotesOfTheShippedSamples) {
    BodyModule::module_class().pre_initialize();
    ASSERT_TRUE(BodyPosition::pose_classification);
    const auto& samples = BodyPosition::pose_classification->no_equipment_pose_samples();
    const PoseSample* squat = nullptr;
    const PoseSample* idle = nullptr;
    for (const auto& s : samples) {
        if (!squat && s.class_name == "squat_down") squat = &s;
        if (!idle && s.class_name == "idle") idle = &s;
    }
    ASSERT_TRUE(squat && idle);
    // The squat's votes alone: when its state holds besides is the bend and rise's (below).
    Config::get_editor().update("modules/body/bend_and_rise_states", Json::array());
    BodyPosition::reload_class_values();
    BodyPosition::filtered_pose_classification = std::make_shared<EMASmoothing>();
    Config::get_editor().update("modules/body/min_confidence_threshold", 5.0);
    const NameSet used{"squat_down"};
    const BodyPosition first(whole_body(idle->landmarks), &used);
    EXPECT_EQ(first.get_primitive("idle"), true);
    EXPECT_EQ(first.get_primitive("squat_down"), std::nullopt);
    EXPECT_TRUE(first.get_primitives_names().contains("idle"));  // added by the classifier
    // One squat frame after an idle one: the smoothed squat vote is 10 / 1.7 > 5.
    const BodyPosition second(whole_body(squat->landmarks), &used);
    EXPECT_EQ(second.get_primitive("squat_down"), true);
    EXPECT_EQ(second.get_primitive("idle"), false);
    // A vote equal to the threshold is not above it.
    Config::get_editor().update("modules/body/min_confidence_threshold", 10.0);
    BodyPosition::filtered_pose_classification = std::make_shared<EMASmoothing>();
    const BodyPosition equal(whole_body(squat->landmarks), &used);
    EXPECT_EQ(equal.get_primitive("squat_down"), false);
    // A whole body whose pose has no size is not classified, and the smoother keeps its history (with no
    // gap allowed, so the previous frame's states are not kept either).
    Config::get_editor().update("modules/body/exercise_state_gap_frames", 0);
    const BodyPosition flat(whole_body(LandmarkArray(33, LandmarkRow{50.f, 50.f, 0.f})), &used);
    EXPECT_EQ(flat.get_primitive("squat_down"), std::nullopt);
    EXPECT_EQ(BodyPosition::filtered_pose_classification->window_data().size(), 1u);
}

TEST_F(BodyTest, AFrameOrTwoWithoutTheWholeBodyKeepTheExerciseStates) {
    BodyModule::module_class().pre_initialize();
    const PoseSample* squat = nullptr;
    for (const auto& s : BodyPosition::pose_classification->no_equipment_pose_samples()) {
        if (s.class_name == "squat_down") {
            squat = &s;
            break;
        }
    }
    ASSERT_TRUE(squat);
    Config::get_editor().update("modules/body/bend_and_rise_states", Json::array());  // the votes alone
    BodyPosition::reload_class_values();
    BodyPosition::filtered_pose_classification = std::make_shared<EMASmoothing>();
    Config::get_editor().update("modules/body/min_confidence_threshold", 5.0);
    Config::get_editor().update("modules/body/exercise_state_gap_frames", 2);
    const NameSet used{"squat_down"};
    EXPECT_EQ(BodyPosition(whole_body(squat->landmarks), &used).get_primitive("squat_down"), true);
    // No ankle seen (extremity landmarks alone), then the person lost for a frame: the squat goes on.
    EXPECT_EQ(BodyPosition(extremities_at(10, 10), &used).get_primitive("squat_down"), true);
    EXPECT_EQ(BodyPosition(nullptr, &used).get_primitive("squat_down"), true);
    // A third frame is no short gap: the state ends, and stays ended until a classified frame.
    EXPECT_EQ(BodyPosition(extremities_at(10, 10), &used).get_primitive("squat_down"), std::nullopt);
    EXPECT_EQ(BodyPosition(extremities_at(10, 10), &used).get_primitive("squat_down"), std::nullopt);
    EXPECT_EQ(BodyPosition::filtered_pose_classification->window_data().size(), 1u);
    // With no gap allowed, one frame without ankles ends the state at once.
    Config::get_editor().update("modules/body/exercise_state_gap_frames", 0);
    EXPECT_EQ(BodyPosition(whole_body(squat->landmarks), &used).get_primitive("squat_down"), true);
    EXPECT_EQ(BodyPosition(extremities_at(10, 10), &used).get_primitive("squat_down"), std::nullopt);
}

// ---- the shipped samples on poses held still ----

// A pose of the recorded frontal squat clip's reference landmarks (pixels of the unmirrored 720 x 1280
// frame, depth in pixels) or of the three-quarter squat clip's landmarks as the program found them
// (fractions of the mirrored 190 x 360 frame), as rows in the program's units.
LandmarkArray frontal_reference_pose(std::size_t frame) {
    std::ifstream in(
        test::body_fixture("tfjs_pexels_woman_squats_frontal_fullbody_720x1280.landmarks2d_blazepose33.json"));
    const Json frames = Json::parse(in);
    LandmarkArray rows;
    for (const Json& p : frames.at(frame)) {
        rows.push_back({p[0].get<float>(), p[1].get<float>(), p[2].get<float>() / 720.f});
    }
    return rows;
}

LandmarkArray three_quarter_pose(const std::string& name) {
    std::ifstream in(
        test::body_fixture("pexels6980032_woman_threequarter_squats_arms_forward_f0-255_10fps_190x360.landmarks.json"));
    const Json fixture = Json::parse(in);
    LandmarkArray rows;
    for (const Json& p : fixture["frames"].at(name)) {
        rows.push_back({p[0].get<float>() * 190.f, p[1].get<float>() * 360.f, p[2].get<float>()});
    }
    return rows;
}

// The person's arms put anew, straight, at their own upper-arm and forearm lengths, each at `degrees`
// from straight up out to its own side (in the image: the person faces the camera).
LandmarkArray with_straight_arms(LandmarkArray lm, double degrees) {
    const double a = degrees * std::numbers::pi / 180.0;
    const auto length = [&](std::size_t i, std::size_t j) {
        return std::hypot(lm[i][0] - lm[j][0], lm[i][1] - lm[j][1]);
    };
    struct Arm {
        std::size_t shoulder, elbow, wrist, hand[3];
        double side;  // image x direction of the arm's own side
    };
    const double out = lm[11][0] > lm[12][0] ? 1.0 : -1.0;  // the left shoulder's side
    for (const Arm& arm : {Arm{11, 13, 15, {17, 19, 21}, out}, Arm{12, 14, 16, {18, 20, 22}, -out}}) {
        const double dx = arm.side * std::sin(a), dy = -std::cos(a);
        const double upper = length(arm.shoulder, arm.elbow), fore = length(arm.elbow, arm.wrist);
        lm[arm.elbow] = {static_cast<float>(lm[arm.shoulder][0] + dx * upper),
                         static_cast<float>(lm[arm.shoulder][1] + dy * upper), lm[arm.shoulder][2]};
        lm[arm.wrist] = {static_cast<float>(lm[arm.elbow][0] + dx * fore),
                         static_cast<float>(lm[arm.elbow][1] + dy * fore), lm[arm.shoulder][2]};
        for (std::size_t h : arm.hand) {
            lm[h] = {static_cast<float>(lm[arm.wrist][0] + dx * 0.2 * fore),
                     static_cast<float>(lm[arm.wrist][1] + dy * 0.2 * fore), lm[arm.shoulder][2]};
        }
    }
    return lm;
}

// One knee raised to the front, as when walking on the spot, seen from the front: the thigh points at
// the camera (short in the image), the shin hangs below the knee. leg 0 lifts the pose solution's left
// leg (rows 23, 25, 27, 29, 31), leg 1 its right leg.
LandmarkArray with_knee_raised(LandmarkArray lm, int leg) {
    const std::size_t hip = 23 + leg, knee = 25 + leg, ankle = 27 + leg, heel = 29 + leg, toe = 31 + leg;
    const auto length = [&](std::size_t i, std::size_t j) {
        return std::hypot(lm[i][0] - lm[j][0], lm[i][1] - lm[j][1]);
    };
    const double thigh = length(hip, knee), shin = length(knee, ankle);
    const LandmarkRow old_ankle = lm[ankle];
    lm[knee] = {lm[hip][0], static_cast<float>(lm[hip][1] + 0.3 * thigh), lm[hip][2]};
    lm[ankle] = {lm[knee][0], static_cast<float>(lm[knee][1] + 0.9 * shin), lm[knee][2]};
    for (std::size_t i : {heel, toe}) {
        lm[i] = {lm[ankle][0] + lm[i][0] - old_ankle[0], lm[ankle][1] + lm[i][1] - old_ankle[1], lm[ankle][2]};
    }
    return lm;
}

// Runs of frames in which a primitive is true: (first frame, length).
std::vector<std::pair<int, int>> true_runs(const std::vector<PrimitiveState>& states) {
    std::vector<std::pair<int, int>> runs;
    for (int i = 0; i < static_cast<int>(states.size()); ++i) {
        if (states[i] != true) continue;
        if (i > 0 && states[i - 1] == true) {
            ++runs.back().second;
        } else {
            runs.emplace_back(i, 1);
        }
    }
    return runs;
}

// People who stand, then hold one pose for three seconds at 30 frames a second, then stand again, with
// the shipped samples, threshold and gestures of the exercise counter: the switch pose held switches the
// mode and counts nothing, an exercise held still counts once and never switches (a squat when the person
// rises from it).
TEST_F(BodyTest, TheSwitchPoseIsNoExerciseAndNoExerciseIsTheSwitchPose) {
    BodyModule::module_class().pre_initialize();
    JSONEditor events("events.json");
    const Json switch_event = events.get_data("body_next_mode");
    ASSERT_EQ(switch_event["args"]["desired_gesture_states"], (Json{{"body", {{"t_pose_state", true}}}}));
    const int switch_frames = switch_event["args"]["frames_nr"].get<int>();
    JSONEditor gestures("gestures.json");
    ASSERT_EQ(gestures.get_data("body/t_pose_state"), (Json{{"t_pose", true}}));

    const LandmarkArray standing = frontal_reference_pose(0), standing_side = three_quarter_pose("standing_25");
    struct Case {
        const char* what;
        LandmarkArray before, held;
        const char* counted;     // the one primitive that must hold once, for long
        bool on_rising = false;  // ... or from the frame the person stands up again
    };
    const std::vector<Case> cases{
        {"switch pose: both arms out at shoulder height", standing, with_straight_arms(standing, 90.0), "t_pose"},
        {"switch pose with the arms a little low", standing, with_straight_arms(standing, 100.0), "t_pose"},
        {"arms raised over the head", standing, with_straight_arms(standing, 15.0), "arms_up"},
        {"arms raised in a wide V", standing, with_straight_arms(standing, 35.0), "arms_up"},
        {"squat held at the bottom, arms forward, three-quarter view", standing_side,
         three_quarter_pose("squat_bottom_5"), "squat_down", true},
        {"standing", standing, standing, nullptr},
        {"standing, three-quarter view", standing_side, standing_side, nullptr},
    };
    const NameSet exercise_mode_primitives{"arms_up", "squat_down", "t_pose"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BodyPosition::filtered_pose_classification = std::make_shared<EMASmoothing>();
        BodyPosition::bend_and_rise = std::make_shared<BendAndRise>();
        std::map<std::string, std::vector<PrimitiveState>> states;
        for (int frame = 0; frame < 120; ++frame) {
            const LandmarkArray& pose = frame >= 15 && frame < 105 ? c.held : c.before;
            NameSet used = exercise_mode_primitives;
            const BodyPosition position(whole_body(pose), &used);
            for (const auto& name : exercise_mode_primitives) states[name].push_back(position.get_primitive(name));
        }
        for (const auto& name : exercise_mode_primitives) {
            const auto runs = true_runs(states[name]);
            if (c.counted && name == c.counted) {
                ASSERT_EQ(runs.size(), 1u) << name << " is entered once";
                if (c.on_rising) {
                    EXPECT_EQ(runs[0].first, 105) << name << " holds from the rise";
                } else {
                    EXPECT_GE(runs[0].second, switch_frames) << name << " holds while the pose is held";
                }
            } else {
                EXPECT_TRUE(runs.empty()) << name << " is on at frame " << runs[0].first;
            }
        }
    }
}

// The pose seen from a camera high on the wall, looking down at someone far from it: the legs drawn up
// toward the hips, at `factor` of their length in the image.
LandmarkArray with_legs_foreshortened(LandmarkArray lm, double factor) {
    const float hip_y = (lm[23][1] + lm[24][1]) * 0.5f;
    for (std::size_t i = 23; i < 33; ++i) lm[i][1] = hip_y + static_cast<float>((lm[i][1] - hip_y) * factor);
    return lm;
}

// Every row halfway between two poses.
LandmarkArray halfway(const LandmarkArray& a, const LandmarkArray& b) {
    LandmarkArray out = a;
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (std::size_t k = 0; k < 3; ++k) out[i][k] = (a[i][k] + b[i][k]) * 0.5f;
    }
    return out;
}

// Scripted frames of real poses through the body position, with the shipped samples, threshold and
// settings: the squat state holds once per squat, when the hips rise from the bottom, and never for a
// pose the samples alone take for a squat whose legs do not bend. squats_by_samples: what the shipped
// samples alone gave (the bend and rise switched off), where it differs.
TEST_F(BodyTest, ASquatHoldsOnceTheLegsWereSeenBendingAndTheHipsRisingAgain) {
    BodyModule::module_class().pre_initialize();
    const LandmarkArray standing = three_quarter_pose("standing_25"), bottom = three_quarter_pose("squat_bottom_5");
    const LandmarkArray half_up = halfway(bottom, standing);
    const LandmarkArray from_above = with_legs_foreshortened(standing, 0.4);
    std::vector<LandmarkArray> frontal_clip;
    for (std::size_t frame = 0; frame < 65; ++frame) frontal_clip.push_back(frontal_reference_pose(frame));
    using Script = std::vector<std::pair<const LandmarkArray*, int>>;  // pose, frames held
    const auto repeated = [](const Script& part, int times) {
        Script out;
        for (int i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    struct Case {
        const char* what;
        Script script;
        int squats;
        int squats_by_samples;
    };
    Script frontal;
    for (const auto& pose : frontal_clip) frontal.emplace_back(&pose, 1);
    const std::vector<Case> cases{
        {"two squats, standing up between",
         {{&standing, 15}, {&bottom, 20}, {&standing, 20}, {&bottom, 20}, {&standing, 15}},
         2,
         2},
        {"the frontal squat clip: two squats and a third that rises half-way at its end", frontal, 3, 3},
        {"down into a squat as the recording ends", {{&standing, 15}, {&bottom, 30}}, 0, 1},
        {"sitting low, never rising", {{&bottom, 60}}, 0, 1},
        {"half up and down again, then up: one squat",
         {{&standing, 15}, {&bottom, 20}, {&half_up, 8}, {&bottom, 20}, {&half_up, 8}, {&standing, 15}},
         1,
         2},
        {"standing, seen from a camera high on the wall", repeated({{&standing, 10}, {&from_above, 30}}, 3), 0, 3},
    };
    for (const bool bend_and_rise : {true, false}) {
        Config::get_editor().update("modules/body/bend_and_rise_states",
                                    bend_and_rise ? Json::array({"squat_down"}) : Json::array());
        BodyPosition::reload_class_values();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (bend_and_rise ? "" : ", by the samples alone"));
            BodyPosition::filtered_pose_classification = std::make_shared<EMASmoothing>();
            BodyPosition::bend_and_rise = std::make_shared<BendAndRise>();
            std::vector<PrimitiveState> states;
            for (const auto& [pose, frames] : c.script) {
                for (int i = 0; i < frames; ++i) {
                    NameSet used{"arms_up", "squat_down", "t_pose"};
                    states.push_back(BodyPosition(whole_body(*pose), &used).get_primitive("squat_down"));
                }
            }
            EXPECT_EQ(static_cast<int>(true_runs(states).size()), bend_and_rise ? c.squats : c.squats_by_samples);
        }
    }
}

// Walking on the spot, a step every quarter second at 30 frames a second, with the shipped samples and
// threshold of the walking mode: every step is one walking state, alternating, and no switch pose.
TEST_F(BodyTest, StepsOnTheSpotAreWalkingStatesInTurn) {
    BodyModule::module_class().pre_initialize();
    BodyPosition::filtered_pose_classification = std::make_shared<EMASmoothing>();
    const LandmarkArray standing = frontal_reference_pose(0);
    const NameSet walking_mode_primitives{"walking_left", "walking_right", "t_pose"};
    std::map<std::string, std::vector<PrimitiveState>> states;
    std::vector<const LandmarkArray*> script(10, &standing);
    const LandmarkArray left = with_knee_raised(standing, 0), right = with_knee_raised(standing, 1);
    for (int step = 0; step < 6; ++step) {
        for (int i = 0; i < 8; ++i) script.push_back(step % 2 ? &right : &left);
        for (int i = 0; i < 7; ++i) script.push_back(&standing);
    }
    for (const LandmarkArray* pose : script) {
        NameSet used = walking_mode_primitives;
        const BodyPosition position(whole_body(*pose), &used);
        for (const auto& name : walking_mode_primitives) states[name].push_back(position.get_primitive(name));
    }
    const auto left_runs = true_runs(states["walking_left"]), right_runs = true_runs(states["walking_right"]);
    EXPECT_EQ(left_runs.size() + right_runs.size(), 6u);
    EXPECT_EQ(left_runs.size(), 3u);
    EXPECT_EQ(right_runs.size(), 3u);
    EXPECT_TRUE(true_runs(states["t_pose"]).empty());
    // Standing still is no step.
    BodyPosition::filtered_pose_classification = std::make_shared<EMASmoothing>();
    for (int i = 0; i < 30; ++i) {
        NameSet used = walking_mode_primitives;
        const BodyPosition position(whole_body(standing), &used);
        EXPECT_NE(position.get_primitive("walking_left"), true);
        EXPECT_NE(position.get_primitive("walking_right"), true);
    }
}

TEST(SidewaysMotion, SomeoneWalkingPastIsCrossingAPlayerOnTheSpotIsNot) {
    struct Case {
        const char* what;
        double speed;   // hips' sideways travel, torso lengths per second
        double wobble;  // back and forth, torso lengths, every other frame
        bool crossing;  // expected after half a second
    };
    const std::vector<Case> cases{
        {"walking past", 2.0, 0.0, true},
        {"walking past slowly", 1.4, 0.0, true},
        {"squatting from the side: hips go back", 0.6, 0.0, false},
        {"jumping jacks, walking on the spot: hips wobble", 0.0, 0.15, false},
    };
    constexpr double torso = 200.0, fps = 30.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SidewaysMotion motion(1.2);
        bool crossing = false;
        for (int i = 0; i <= 15; ++i) {
            const double t = i / fps;
            crossing = motion.crossing(t, 300.0 + torso * (c.speed * t + (i % 2) * c.wobble), torso);
            if (t < SidewaysMotion::kShortestSeconds) {
                EXPECT_FALSE(crossing) << "judged on too short a history";
            }
        }
        EXPECT_EQ(crossing, c.crossing);
    }
    // Losing the person starts again; a passing speed of 0 never calls anyone crossing.
    SidewaysMotion motion(1.2);
    for (int i = 0; i <= 15; ++i) motion.crossing(i / fps, 300.0 + 400.0 * i / fps * 2.0, 200.0);
    motion.lost();
    EXPECT_FALSE(motion.crossing(1.0, 2000.0, 200.0));
    SidewaysMotion never(0.0);
    bool any = false;
    for (int i = 0; i <= 15; ++i) any = any || never.crossing(i / fps, 300.0 + 2000.0 * i / fps, 200.0);
    EXPECT_FALSE(any);
}

TEST_F(BodyTest, ModuleClassPreInitialisesOnceAndChecksTriggersOfBodyGestures) {
    const auto& a = BodyModule::module_class().attributes();
    EXPECT_EQ(a.tracker_names, NameSet{"body"});
    register_body_module();
    EXPECT_EQ(ModuleRegistry::get_module_class("body"), &BodyModule::module_class());
    BodyModule::module_class().pre_initialize();
    const auto classifier = BodyPosition::pose_classification;
    BodyModule::module_class().pre_initialize();
    EXPECT_EQ(BodyPosition::pose_classification, classifier);

    JSONEditor gestures("gestures.json");
    EXPECT_NO_THROW(BodyModule::check_body_gestures(gestures.get_all_data()["body"]));
    Config::get_editor().update("body_gestures/extremity_triggers/up_walking/landmark", "left_wrist");
    try {
        BodyModule::check_body_gestures(gestures.get_all_data()["body"]);
        ADD_FAILURE() << "accepted a trigger on a landmark the frame does not hold";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("extremity_up_walking"), std::string::npos) << e.what();
    }
    Config::get_editor().update("body_gestures/extremity_triggers/up_walking/landmark", "nose_extremity");
    Config::get_editor().update("body_gestures/extremity_triggers/up_walking/coordinates", Json::array({1}));
    EXPECT_THROW(BodyModule::check_body_gestures(gestures.get_all_data()["body"]), RuntimeError);
}

TEST_F(BodyTest, BodyGestureAnnouncesItselfAndBoundsItsQueue) {
    Config::get_editor().update("modules/body/gestures_max_pos_queue", 2);
    auto tracker = std::make_shared<PositionTracker>("body", position_class<BodyPosition>());
    testing::internal::CaptureStdout();
    BodyGesture gesture(
        "up", [](const PositionPtr&) { return true; }, tracker);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "gesture type:  up\n");
    RawData raw;
    for (int i = 0; i < 4; ++i) {
        tracker->update(raw, nullptr);
        gesture.update();
    }
    EXPECT_EQ(gesture.get_frames_stored(), 2);
    Config::get_editor().update("modules/body/gestures_max_pos_queue", 0);
    EXPECT_THROW(BodyGesture(
                     "up", [](const PositionPtr&) { return true; }, tracker),
                 ValueError);
}

}  // namespace
}  // namespace gestrel
