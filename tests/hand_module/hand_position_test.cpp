#include "hand_module/hand_position.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

TEST_F(HandPositionTest, PalmScalarFoldThresholdAndPinchRatio) {
    Points p = open_hand();
    p.insert_or_assign("wrist", Coordinates{0.5, 0.8, 0.0});
    p.insert_or_assign("index_base", Coordinates{0.4, 0.5, 0.0});
    p.insert_or_assign("pinky_base", Coordinates{0.6, 0.5, 0.0});
    p.insert_or_assign("index_tip", Coordinates{0.45, 0.45, 0.0});
    p.insert_or_assign("thumb_tip", Coordinates{0.45, 0.48, 0.0});
    // The index bends towards the thumb but its tip still reaches beyond the lower joint.
    p.insert_or_assign("index_lowerj", Coordinates{0.41, 0.47, 0.0});
    const HandPosition pos = at(p);
    EXPECT_NEAR(pos.get_palm_scalar(), 0.832456, 1e-6);
    EXPECT_NEAR(pos.threshold_distance(), 0.22, 1e-12);
    EXPECT_EQ(pos.get_primitive("index_pinched"), true);  // ratio 0.0360 < 0.05
    set_sensitivities(0.03, 0.05);
    EXPECT_EQ(at(p).get_primitive("index_pinched"), false);
    EXPECT_EQ(pos.get_primitive("index_pinched"), true);  // each position keeps its own sensitivity

    // The same tips with the index curled under the thumb (its tip nearer the wrist than the lower
    // joint, as in a fist or a hand at rest): no pinch.
    set_sensitivities(0.05, 0.05);
    p.insert_or_assign("index_lowerj", Coordinates{0.40, 0.36, 0.0});
    EXPECT_EQ(at(p).get_primitive("index_pinched"), false);
    EXPECT_EQ(at(p).get_primitive("thumb_pinched"), true);  // the thumb against itself, as before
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
