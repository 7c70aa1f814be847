/*
 * Checks how eye landmarks turn into primitives and how many positions an eye gesture remembers. A
 * primitive has three states: true when its landmark holds a value, false when the landmark is
 * listed but empty, and no value when it is not listed. Positions are built from landmark maps
 * directly, or by feeding raw data to a tracker that a gesture then reads.
 */
#include "eye_module/eye_position.hpp"

#include <gtest/gtest.h>

#include "config/errors.hpp"
#include "eye_test_support.hpp"

namespace gestrel::test {
namespace {

TEST(EyePosition, PrimitivesFollowWhetherTheLandmarksHoldValues) {
    struct Case {
        const char* name;
        EyeRecord record;
        PrimitiveState gaze;
        PrimitiveState nose3d;
    };
    // An empty record means its defaults, with both landmarks filled. The two states are
    // independent, so changing the nose entry leaves gaze as it was.
    const std::vector<Case> cases = {
        {"full record", {}, true, true},
        {"empty nose point", {.nose = std::nullopt}, true, false},
        {"both empty", {.gaze = std::nullopt, .nose = std::nullopt}, false, false},
        {"no gaze entry", {.gaze_listed = false}, std::nullopt, true},
        {"no nose entry", {.nose_listed = false}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        const EyePosition p(eye_landmark_map(c.record));
        EXPECT_EQ(p.get_primitive("gaze"), c.gaze) << c.name;
        EXPECT_EQ(p.get_primitive("nose3d"), c.nose3d) << c.name;
        EXPECT_EQ(p.get_primitive("smile"), std::nullopt) << c.name;
    }
    // A position without a map answers each query with no value, so callers need not check for the
    // map first.
    const EyePosition none(nullptr);
    EXPECT_EQ(none.get_primitive("gaze"), std::nullopt);
    EXPECT_EQ(none.get_primitive("nose3d"), std::nullopt);
    EXPECT_FALSE(none.get_landmark("headBox_tl"));
}

TEST(EyePosition, UsedPrimitivesLimitNothingAndLandmarksReadBack) {
    // The set changes only the names reported, not which primitives are calculated.
    const NameSet used = {"gaze"};
    const EyePosition p(eye_landmark_map({}), &used);
    EXPECT_EQ(p.get_primitives_names(), used);
    EXPECT_EQ(p.get_primitive("nose3d"), true) << "calculated although not used";
    EXPECT_EQ(p.get_landmark("headBox_tl"), Coordinates(136, 222));
    EXPECT_FALSE(p.get_landmark("headPos"));
    EXPECT_EQ(EyePosition(nullptr).get_primitives_names(), EyePosition::all_primitive_names());
    // A pointer to an empty set differs from no pointer: the first reports no names, the second
    // all of them.
    const NameSet none_used;
    EXPECT_TRUE(EyePosition(nullptr, &none_used).get_primitives_names().empty());
}

class EyeGestureTest : public EyeSettingsTest {};

TEST_F(EyeGestureTest, QueueBoundComesFromTheSettings) {
    set("modules/eye/gestures_max_pos_queue", 5);
    auto tracker = std::make_shared<PositionTracker>("eye", position_class<EyePosition>());
    EyeGesture gesture(
        "gaze_nose3d_gesture", [](const PositionPtr&) { return true; }, tracker);
    std::vector<LandmarkMapPtr> maps;
    // The tracker must be updated before the gesture, which takes its position from there. Seven
    // frames with x from 0 to 6 and a bound of 5 drop the oldest two, leaving 2 to 6.
    for (int i = 0; i < 7; ++i) {
        RawData raw;
        raw.add_landmark("eye", "headBox_tl", Coordinates(i, 0));
        tracker->update(raw);
        gesture.update();
    }
    const auto positions = gesture.get_last_n_positions(10);
    ASSERT_EQ(positions.size(), 5u);
    EXPECT_EQ(positions.front()->get_landmark("headBox_tl")->x(), 2);
    EXPECT_EQ(positions.back()->get_landmark("headBox_tl")->x(), 6);

    set("modules/eye/gestures_max_pos_queue", nullptr);
    EXPECT_EQ(EyeGesture::max_pos_queue_from_settings(), std::nullopt) << "null leaves the queue unbounded";
    // The bound must be a positive whole number: zero, a fraction and text are each refused.
    for (const Json& bad : {Json(0), Json(2.5), Json("many")}) {
        set("modules/eye/gestures_max_pos_queue", bad);
        EXPECT_THROW(EyeGesture::max_pos_queue_from_settings(), ValueError) << bad.dump();
    }
}

}  // namespace
}  // namespace gestrel::test
