#include "hand_module/hand_position.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "hand_module/hand_test_support.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel {
namespace {

using test::landmark_map;
using test::open_hand;
using test::Points;

class HandPositionTest : public ::testing::Test {
protected:
    void SetUp() override {
        Config::reset_for_tests();
        set_sensitivities(0.05, 0.05);
    }
    void TearDown() override { Config::reset_for_tests(); }
    static void set_sensitivities(double pinch, double scissor) {
        Config::get_editor().update("modules/hand/position_pinch_sensitivity", pinch);
        Config::get_editor().update("modules/hand/position_scissor_sensitivity", scissor);
    }
    static HandPosition at(const Points& p) { return HandPosition(landmark_map(p)); }

    test::TempDataDir _data;
};

TEST_F(HandPositionTest, DistanceIsThreeDimensionalEuclidean) {
    struct Case {
        Coordinates a, b;
        double expected;
    };
    const std::vector<Case> cases{{{0, 0, 0}, {0.3, 0.4, 0}, 0.5},
                                  {{0.1, 0.2, 0.3}, {0.4, 0.6, 0.3}, 0.5},
                                  {{0.5, 0.5, 0.0}, {0.5, 0.5, 0.1}, 0.1}};
    for (const auto& c : cases) {
        EXPECT_NEAR(dist(c.a, c.b), c.expected, 1e-12);
        EXPECT_NEAR(dist(c.b, c.a), c.expected, 1e-12);
    }
    Points p = open_hand();
    p.insert_or_assign("index_tip", Coordinates{0.0, 0.0, 0.0});
    p.insert_or_assign("thumb_tip", Coordinates{0.3, 0.4, 0.0});
    EXPECT_NEAR(at(p).get_landmarks_distance("index_tip", "thumb_tip"), 0.5, 1e-12);
    EXPECT_THROW(at(p).get_landmarks_distance("index_tip", "elbow"), KeyError);
}

TEST_F(HandPositionTest, PalmHeightAndTilts) {
    Points p = open_hand();
    p.insert_or_assign("wrist", Coordinates{0.5, 0.6, 0.0});
    p.insert_or_assign("middle_base", Coordinates{0.45, 0.4, -0.05});
    HandPosition pos = at(p);
    EXPECT_NEAR(*pos.get_palm_height(), 0.212132, 1e-6);
    EXPECT_NEAR(*pos.get_palm_front_back_tilt(), 0.25, 1e-12);
    EXPECT_NEAR(*pos.get_palm_left_right_tilt(), 0.25, 1e-12);
    p.insert_or_assign("middle_base", Coordinates{0.45, 0.4, 0.05});
    EXPECT_NEAR(*at(p).get_palm_front_back_tilt(), -0.25, 1e-12);

    // Level with the wrist: IEEE division, no failure.
    p.insert_or_assign("middle_base", Coordinates{0.6, 0.6, 0.0});
    EXPECT_EQ(*at(p).get_palm_left_right_tilt(), std::numeric_limits<double>::infinity());
    p.insert_or_assign("middle_base", Coordinates{0.5, 0.6, 0.0});
    EXPECT_TRUE(std::isnan(*at(p).get_palm_left_right_tilt()));
    EXPECT_TRUE(std::isnan(*at(p).get_palm_front_back_tilt()));
}

// A beak: index and thumb pointing the same way, their tips 0.03 apart in the picture (palm scalar
// about 0.8325, fingertip 0.0825 long: the limit is the palm scalar's).
Points beak() {
    Points p = open_hand();
    p.insert_or_assign("wrist", Coordinates{0.5, 0.8, 0.0});
    p.insert_or_assign("index_base", Coordinates{0.4, 0.5, 0.0});
    p.insert_or_assign("pinky_base", Coordinates{0.6, 0.5, 0.0});
    p.insert_or_assign("index_tip", Coordinates{0.45, 0.45, 0.0});
    p.insert_or_assign("index_upperj", Coordinates{0.43, 0.53, 0.0});
    p.insert_or_assign("index_lowerj", Coordinates{0.42, 0.56, 0.0});
    p.insert_or_assign("thumb_tip", Coordinates{0.45, 0.48, 0.0});
    p.insert_or_assign("thumb_upperj", Coordinates{0.33, 0.55, 0.0});
    return p;
}

TEST_F(HandPositionTest, PalmScalarFoldThresholdAndPinchRatio) {
    const HandPosition pos = at(beak());
    EXPECT_NEAR(pos.get_palm_scalar(), 0.832456, 1e-6);
    EXPECT_NEAR(pos.threshold_distance(), 0.22, 1e-12);
    EXPECT_EQ(pos.get_primitive("index_pinched"), true);  // ratio 0.0360 < 0.05
    set_sensitivities(0.03, 0.05);
    EXPECT_EQ(at(beak()).get_primitive("index_pinched"), false);
    EXPECT_EQ(pos.get_primitive("index_pinched"), true);         // each position keeps its own sensitivity
    EXPECT_EQ(at(beak()).get_primitive("thumb_pinched"), true);  // the thumb against itself
}

TEST_F(HandPositionTest, PinchShapes) {
    struct Case {
        const char* what;
        Points changes;
        bool pinched;
    };
    const std::vector<Case> cases{
        {"beak", {}, true},
        // Depth: the landmark model's depths of touching tips disagree; up to 0.08 palm scalars count
        // nothing, more counts beyond that.
        {"tips 0.06 apart in depth", {{"index_tip", {0.45, 0.45, 0.05}}}, true},
        {"tips 0.24 apart in depth", {{"index_tip", {0.45, 0.45, 0.2}}}, false},
        // The limit follows a fingertip that looks smaller than a twelfth of the palm scalar: a
        // fingertip 0.04 long allows tips 0.024 apart.
        {"short fingertip", {{"index_upperj", {0.45, 0.49, 0.0}}, {"index_lowerj", {0.43, 0.53, 0.0}}}, false},
        {"short fingertip, tips 0.02 apart",
         {{"index_upperj", {0.45, 0.49, 0.0}}, {"index_lowerj", {0.43, 0.53, 0.0}}, {"thumb_tip", {0.45, 0.47, 0.0}}},
         true},
        // Side by side: the thumb pointing the same way as the index meets it only in the picture.
        {"thumb beside the index", {{"thumb_upperj", {0.43, 0.56, 0.0}}}, false},
        // Curled under the thumb: the tip nearer the wrist than the lower joint.
        {"index curled under the thumb", {{"index_lowerj", {0.43, 0.38, 0.0}}}, false},
        // A ring (an OK sign, a grip): the index rounds onto the thumb's tip, its own tip a little nearer
        // the wrist than its lower joint (reach 0.91), the thumb's tip well away from that joint (0.2
        // palm scalars).
        {"ring",
         {{"index_lowerj", {0.32, 0.35, 0.0}},
          {"index_upperj", {0.38, 0.29, 0.0}},
          {"index_tip", {0.47, 0.36, 0.0}},
          {"thumb_tip", {0.48, 0.38, 0.0}},
          {"thumb_upperj", {0.46, 0.46, 0.0}}},
         true},
        // The same tips with the thumb's tip by the lower joint, as a fist or a hand at rest lays it.
        {"thumb by the lower joint",
         {{"index_lowerj", {0.42, 0.37, 0.0}},
          {"index_upperj", {0.38, 0.29, 0.0}},
          {"index_tip", {0.47, 0.36, 0.0}},
          {"thumb_tip", {0.48, 0.38, 0.0}},
          {"thumb_upperj", {0.46, 0.46, 0.0}}},
         false},
    };
    for (const auto& c : cases) {
        Points p = beak();
        for (const auto& [name, v] : c.changes) p.insert_or_assign(name, v);
        EXPECT_EQ(at(p).get_primitive("index_pinched"), c.pinched) << c.what;
    }
}

TEST_F(HandPositionTest, PinchNeedsTwoFramesAndIsHeldUntilTheTipsPartFurther) {
    // Tips 0.03 apart touch (ratio 0.036 < 0.05); 0.05 apart are held (0.060 < 1.5 x 0.05) but do
    // not touch; 0.07 apart let go (0.084).
    auto tips = [](double gap) {
        Points p = beak();
        p.insert_or_assign("thumb_tip", Coordinates{0.45, 0.45 + gap, 0.0});
        return landmark_map(p);
    };
    struct Frame {
        LandmarkMapPtr hand;  // null: not detected
        bool pinched;
    };
    const std::vector<Frame> frames{
        {tips(0.03), true},  // the first frame of the tracker: nothing before it is known
        {tips(0.07), false}, {nullptr, false},    {tips(0.03), false},  // one frame of a hand is no pinch
        {tips(0.03), true},  {tips(0.05), true},  {tips(0.05), true},  {tips(0.07), false},
        {tips(0.05), false}, {tips(0.03), false}, {tips(0.03), true},
    };
    const NameSet used{"index_pinched"};
    std::shared_ptr<const HandPosition> before;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto pos = std::make_shared<const HandPosition>(frames[i].hand, &used, before.get());
        if (frames[i].hand) {
            EXPECT_EQ(pos->get_primitive("index_pinched"), frames[i].pinched) << "frame " << i;
        }
        before = pos;
    }
}

// A held fist whose ring finger wobbles about the fold line (reach 0.96-1.04 on a real held thumbs-up)
// stays closed; it opens when the finger leaves the fold by a margin, and closes again only below the line.
TEST_F(HandPositionTest, AClosedHandStaysClosedWhileItsFingersWobbleAboutTheFold) {
    // The ring tip square to the palm's direction (alignment 0), at `reach` times the wrist-to-upper-joint
    // length from the wrist; the other long fingers curled in below the thumb tip.
    auto fist = [](double reach) {
        Points p = open_hand();
        p.insert_or_assign("index_tip", Coordinates{0.42, 0.62, 0.0});
        p.insert_or_assign("middle_tip", Coordinates{0.50, 0.62, 0.0});
        p.insert_or_assign("pinky_tip", Coordinates{0.60, 0.62, 0.0});
        const double joint = std::hypot(0.08, 0.52);  // wrist to ring_upperj
        const double side = std::hypot(0.06, 0.30);   // wrist to ring_base, square to the palm line
        const double t = std::sqrt(std::pow(reach * joint / side, 2) - 1.0);
        p.insert_or_assign("ring_tip", Coordinates{0.56 - 0.30 * t, 0.50 - 0.06 * t, 0.0});
        return landmark_map(p);
    };
    const std::vector<std::pair<double, bool>> frames{
        {1.04, false},  // first frame: the strict fold line
        {0.95, true},  {1.04, true}, {0.97, true},
        {1.06, true},  {1.2, false}, {1.04, false},  // open: closes again only below the line
        {0.95, true},
    };
    const NameSet used{"hand_closed"};
    std::shared_ptr<const HandPosition> before;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto pos = std::make_shared<const HandPosition>(fist(frames[i].first), &used, before.get());
        EXPECT_EQ(pos->get_primitive("hand_closed"), frames[i].second) << "frame " << i << " reach " << frames[i].first;
        before = pos;
    }
}

TEST_F(HandPositionTest, APalmThatFacesTheCameraGoesOnFacingItUntilItIsNearlyEdgeOn) {
    // The palm's cosine towards the camera frame by frame: it faces from above 0.2 and, once facing,
    // until it is no more than 0.1; a frame without the hand starts afresh.
    struct Frame {
        double cosine;  // below -1: the hand is missing
        bool facing;
    };
    const std::vector<Frame> frames{{0.15, false}, {0.25, true}, {0.15, true}, {0.11, true},  {0.09, false},
                                    {0.15, false}, {0.3, true},  {-2, false},  {0.15, false}, {-0.9, false}};
    const NameSet used{"palm_facing_camera"};
    std::shared_ptr<const HandPosition> before;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double c = frames[i].cosine;
        Points p = open_hand();
        p.insert_or_assign("palm_normal", Coordinates{0.5 + std::sqrt(1 - c * c), 0.65, -c});
        auto pos = std::make_shared<const HandPosition>(c < -1 ? nullptr : landmark_map(p), &used, before.get());
        EXPECT_EQ(pos->get_primitive("palm_facing_camera").value_or(false), frames[i].facing)
            << "frame " << i << " cosine " << c;
        if (c >= -1) {
            EXPECT_NEAR(pos->palm_facing_cosine(), c, 1e-12);
        }
        before = pos;
    }
}

TEST_F(HandPositionTest, PrimitiveBoundaries) {
    struct Case {
        const char* what;
        Points changes;
        const char* primitive;
        bool expected;
    };
    // The open hand with its four long fingers curled into the palm, tips below the thumb tip.
    const Points kFist{{"index_tip", {0.42, 0.62, 0.0}},
                       {"middle_tip", {0.50, 0.62, 0.0}},
                       {"ring_tip", {0.56, 0.62, 0.0}},
                       {"pinky_tip", {0.60, 0.62, 0.0}}};
    auto with = [](Points p, const Points& more) {
        for (const auto& [name, v] : more) p.insert_or_assign(name, v);
        return p;
    };
    const std::vector<Case> cases{
        {"open hand: index stretched", {}, "index_stretched", true},
        {"open hand: index not folded", {}, "index_folded", false},
        {"open hand: thumb stretched (from palm centre)", {}, "thumb_stretched", true},
        {"open hand: not closed", {}, "hand_closed", false},
        {"palm normal towards the camera", {}, "palm_facing_camera", true},
        {"palm normal with z 0", {{"palm_normal", {0.5, 0.65, 0.0}}}, "palm_facing_camera", false},
        {"palm normal away", {{"palm_normal", {0.5, 0.65, 0.01}}}, "palm_facing_camera", false},
        // Facing from a lean towards the camera of more than a cosine of 0.2, whatever the length.
        {"palm normal at a cosine of 0.21",
         {{"palm_normal", {1.5, 0.65, -0.21 / std::sqrt(1 - 0.21 * 0.21)}}},
         "palm_facing_camera",
         true},
        {"palm normal at a cosine of 0.19",
         {{"palm_normal", {1.5, 0.65, -0.19 / std::sqrt(1 - 0.19 * 0.19)}}},
         "palm_facing_camera",
         false},
        // Closed: the index tip lower than the thumb tip and the four long fingers folded.
        {"fist: fingers curled in below the thumb tip", kFist, "hand_closed", true},
        {"fist with the tips level", with(kFist, {{"thumb_tip", {0.30, 0.62, 0.0}}}), "hand_closed", false},
        {"fist with the little finger out", with(kFist, {{"pinky_tip", {0.66, 0.30, 0.0}}}), "hand_closed", false},
        // A flat hand held with its fingers below the thumb (palm down, fingers forward) is not closed.
        {"open hand, thumb tip above the index tip", {{"thumb_tip", {0.30, 0.10, 0.0}}}, "hand_closed", false},
        // Pulldown counts equality: tip as far from the wrist as the upper joint.
        {"pulldown at equality",
         {{"index_tip", {0.60, 0.54, 0.0}}, {"index_upperj", {0.40, 0.54, 0.0}}},
         "index_pulldown",
         true},
        {"pulldown tip beyond", {}, "middle_pulldown", false},
        // Long fingers: stretched when the finger points on from the palm (within 60 degrees of the
        // wrist-to-base direction) with its tip more than 1.05 times as far from the wrist as its
        // middle joint; folded when turned back by more than about 78 degrees with the tip nearer
        // the wrist than that joint. The open hand's index: straight on, reach 0.6 / 0.44.
        {"tip back below the base", {{"index_tip", {0.40, 0.625, 0.0}}}, "index_stretched", false},
        {"tip back below the base", {{"index_tip", {0.40, 0.625, 0.0}}}, "index_folded", true},
        // Curled into the palm (a fist): the tip between base and wrist.
        {"pinky curled in", {{"pinky_tip", {0.55, 0.55, 0.0}}}, "pinky_folded", true},
        {"pinky curled in", {{"pinky_tip", {0.55, 0.55, 0.0}}}, "pinky_stretched", false},
        // Bent square to the palm towards the camera (a fist seen from the front, the claw): neither.
        {"index bent to the camera",
         {{"index_lowerj", {0.40, 0.48, -0.1}}, {"index_tip", {0.40, 0.42, -0.15}}},
         "index_stretched",
         false},
        {"index bent to the camera",
         {{"index_lowerj", {0.40, 0.48, -0.1}}, {"index_tip", {0.40, 0.42, -0.15}}},
         "index_folded",
         false},
        // Pointing at the camera: straight on from a palm that leans towards it counts in 3-D.
        {"index towards the camera",
         {{"index_base", {0.40, 0.50, -0.1}}, {"index_lowerj", {0.40, 0.45, -0.25}}, {"index_tip", {0.40, 0.40, -0.4}}},
         "index_stretched",
         true},
        // Straight on but short: the tip barely beyond the lower joint (reach below 1.05).
        {"index tip at the lower joint", {{"index_tip", {0.40, 0.35, 0.0}}}, "index_stretched", false},
        // Ring and little finger are measured at the upper joint (their lower ones are not kept).
        {"ring curled to its upper joint", {{"ring_tip", {0.58, 0.45, -0.05}}}, "ring_folded", false},
        {"ring curled behind its upper joint", {{"ring_tip", {0.56, 0.62, -0.05}}}, "ring_folded", true},
        {"open hand: middle not folded", {}, "middle_folded", false},
        {"open hand: ring stretched", {}, "ring_stretched", true},
        // The thumb keeps its own tests: tip nearer the palm centre than its base, or within 1.1 palm
        // widths (0.22) of it even when farther than the base (0.2 against 0.18).
        {"thumb tip within threshold", {{"thumb_tip", {0.36, 0.53, 0.0}}}, "thumb_folded", true},
        {"open hand: thumb not folded", {}, "thumb_folded", false},
        {"thumb pinched (distance 0)", {}, "thumb_pinched", true},
        {"index far from thumb", {}, "index_pinched", false},
        // Scissor ratios below 0.05 of the palm scalar (about 0.8325 for the open hand).
        {"index touches middle", {{"middle_tip", {0.41, 0.20, 0.0}}}, "index_scissor", true},
        {"thumb tip on index base", {{"thumb_tip", {0.40, 0.51, 0.0}}}, "thumb_scissor", true},
        {"thumb away from index base", {}, "thumb_scissor", false},
    };
    for (const auto& c : cases) {
        Points p = open_hand();
        for (const auto& [name, v] : c.changes) p.insert_or_assign(name, v);
        EXPECT_EQ(at(p).get_primitive(c.primitive), c.expected) << c.what;
    }
}

TEST_F(HandPositionTest, SensitivityZeroAndDegenerateHandsAreFalse) {
    set_sensitivities(0.0, 0.0);
    EXPECT_EQ(at(open_hand()).get_primitive("thumb_pinched"), false);
    set_sensitivities(0.05, 0.05);
    // Every point in one place: palm scalar 0, ratios 0/0; comparisons with NaN are false.
    Points p = open_hand();
    for (auto& [name, v] : p) v = Coordinates{0.5, 0.5, 0.0};
    const HandPosition pos = at(p);
    EXPECT_EQ(pos.get_primitive("thumb_pinched"), false);
    EXPECT_EQ(pos.get_primitive("index_pinched"), false);
    EXPECT_EQ(pos.get_primitive("index_scissor"), false);
    EXPECT_EQ(pos.get_primitive("index_pulldown"), true);  // 0 <= 0
}

TEST_F(HandPositionTest, FingerTilts) {
    Points p = open_hand();
    p.insert_or_assign("index_tip", Coordinates{0.40, 0.2, 0.0});
    p.insert_or_assign("wrist", Coordinates{0.50, 0.8, 0.0});
    EXPECT_EQ(at(p).get_finger_tilted_left("index"), true);
    EXPECT_EQ(at(p).get_finger_tilted_right("index"), false);
    p.insert_or_assign("index_tip", Coordinates{0.50, 0.2, 0.0});
    EXPECT_EQ(at(p).get_finger_tilted_left("index"), false);
    EXPECT_EQ(at(p).get_finger_tilted_right("index"), true);
    EXPECT_EQ(at(p).get_finger_tilted_left("palm"), std::nullopt);
    EXPECT_EQ(at(p).get_finger_tilted_right("palm"), std::nullopt);
}

TEST_F(HandPositionTest, WithoutLandmarksNothingIsComputedOrFails) {
    const NameSet used{"index_pinched", "hand_closed"};
    const HandPosition pos(nullptr, &used);
    EXPECT_EQ(pos.get_primitives_names(), used);
    EXPECT_EQ(pos.get_primitive("index_pinched"), std::nullopt);
    EXPECT_EQ(pos.get_primitive("no_such_primitive"), std::nullopt);
    EXPECT_EQ(pos.get_landmark("wrist"), std::nullopt);
    EXPECT_EQ(pos.get_palm_height(), std::nullopt);
    EXPECT_EQ(pos.get_palm_front_back_tilt(), std::nullopt);
    EXPECT_EQ(pos.get_palm_left_right_tilt(), std::nullopt);
    EXPECT_EQ(pos.get_finger_tilted_left("index"), std::nullopt);
    EXPECT_THROW(pos.get_landmarks_distance("wrist", "index_base"), KeyError);
    EXPECT_THROW(pos.get_palm_scalar(), KeyError);
    const NameSet bad{"index_pinch"};
    EXPECT_NO_THROW(HandPosition(nullptr, &bad));
}

TEST_F(HandPositionTest, UsedPrimitivesAndUnknownNames) {
    const HandPosition all(landmark_map(open_hand()));
    EXPECT_EQ(all.get_primitives_names().size(), 22u);
    EXPECT_EQ(all.get_primitives_names(), HandPosition::all_primitive_names());
    EXPECT_EQ(HandPosition::primitive_table().front(), "palm_facing_camera");
    EXPECT_EQ(HandPosition::primitive_table().back(), "pinky_pinched");

    const NameSet none;
    const HandPosition lazy(landmark_map(open_hand()), &none);
    EXPECT_TRUE(lazy.get_primitives_names().empty());
    const PrimitiveState first = lazy.get_primitive("index_stretched");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(lazy.get_primitive("index_stretched"), first);

    const NameSet bad{"index_pinch"};
    try {
        HandPosition(landmark_map(open_hand()), &bad);
        FAIL() << "an unknown used primitive must be refused";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Attempth to calculate an invalid primitive for the Hand mosule: index_pinch");
    }
    EXPECT_THROW(lazy.get_primitive("Index_pinched"), RuntimeError);
}

}  // namespace
}  // namespace gestrel
