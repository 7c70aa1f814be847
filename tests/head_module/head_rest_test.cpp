// The head's resting pose: learnt while the face holds still, followed when it moves for good, and the
// tilts and turns of the head primitives measured from it.
#include "head_module/head_rest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "config/errors.hpp"
#include "head_module/face_expressions.hpp"
#include "head_module/head_landmark_detector.hpp"
#include "head_module/head_position.hpp"

namespace gestrel {
namespace {

constexpr double kFps = 25.0;

// The points the pose reads (eye corners 36, 39, 42, 45, the sides of the face 1 and 15, the nose tip 30 and
// point 33 below the nose) and the jaw points 3 and 13 of a face rolled by `roll` degrees about (320, 240), its
// nose shifted sideways by `shift` pixels (a turn); the other points at the centre.
std::vector<Coordinates> face(double roll, double shift = 0) {
    std::vector<Coordinates> p(68, Coordinates(320, 240));
    const auto put = [&p, roll](int i, double x, double y) {
        const double a = roll * std::numbers::pi / 180.0, dx = x - 320, dy = y - 240;
        p[static_cast<std::size_t>(i)] =
            Coordinates(320 + dx * std::cos(a) - dy * std::sin(a), 240 + dx * std::sin(a) + dy * std::cos(a));
    };
    put(36, 240, 200);
    put(39, 290, 200);
    put(42, 350, 200);
    put(45, 400, 200);
    put(1, 200, 250);
    put(15, 440, 250);
    put(3, 200, 300);
    put(13, 440, 300);
    put(30, 320 + shift, 255);
    put(33, 320 + shift, 270);
    return p;
}

TEST(HeadRestTest, APoseIsReadAgainstTheRestWithoutLearningFromIt) {
    HeadRest rest;
    std::vector<Coordinates> nodding = face(0);
    nodding[33] = Coordinates(320, 250);
    EXPECT_FALSE(rest.against(HeadRest::pose_of(face(0))).known);
    double t = 0;
    for (int i = 0; i < 20; ++i, t += 1 / kFps) rest.update(HeadRest::pose_of(face(0)), t);
    ASSERT_TRUE(rest.rest());
    const HeadRest::Pose learnt = *rest.rest();
    const HeadRest::Reading r = rest.against(HeadRest::pose_of(nodding));
    EXPECT_TRUE(r.known);
    EXPECT_NEAR(r.pitch, std::log(50.0 / 70.0), 1e-9);
    EXPECT_NEAR(rest.against(HeadRest::pose_of(face(0))).pitch, 0, 1e-9);
    EXPECT_FALSE(rest.against(std::nullopt).known);
    // Read as often as wanted, it changes nothing: the update of the same frame reads the same.
    for (int i = 0; i < 100; ++i) rest.against(HeadRest::pose_of(nodding));
    EXPECT_NEAR(rest.rest()->pitch, learnt.pitch, 1e-12);
    EXPECT_NEAR(rest.update(HeadRest::pose_of(nodding), t).pitch, r.pitch, 1e-9);
}

TEST(HeadRestTest, PoseOfAFace) {
    const auto upright = HeadRest::pose_of(face(0));
    ASSERT_TRUE(upright);
    EXPECT_NEAR(upright->roll_degrees, 0, 1e-9);
    EXPECT_NEAR(upright->turn, 0, 1e-9);
    // Positive roll: the eye line falls to the right of the picture.
    EXPECT_NEAR(HeadRest::pose_of(face(10))->roll_degrees, 10, 1e-9);
    EXPECT_NEAR(HeadRest::pose_of(face(-25))->roll_degrees, -25, 1e-9);
    // Nearer the side point 1: a turn below 0, as the head turn ratio below 1.
    EXPECT_LT(HeadRest::pose_of(face(0, -40))->turn, -0.2);
    EXPECT_GT(HeadRest::pose_of(face(0, 40))->turn, 0.2);
    // The lower jaw dropped (an open mouth), or widened on one side, turns nothing.
    std::vector<Coordinates> open = face(0, -40);
    for (std::size_t i = 3; i <= 13; ++i) open[i] = Coordinates(open[i].x() + (i < 8 ? -6 : 0), 330);
    EXPECT_NEAR(HeadRest::pose_of(open)->turn, HeadRest::pose_of(face(0, -40))->turn, 1e-9);
    // The pitch: the eye-line-to-nose length (70) over the eye-centre distance (110), rolled or not; a nose
    // drawn up towards the eyes (a nod) is a smaller one.
    EXPECT_NEAR(upright->pitch, std::log(70.0 / 110.0), 1e-9);
    EXPECT_NEAR(HeadRest::pose_of(face(-25))->pitch, std::log(70.0 / 110.0), 1e-9);
    std::vector<Coordinates> nodding = face(0);
    nodding[33] = Coordinates(320, 250);
    EXPECT_NEAR(HeadRest::pose_of(nodding)->pitch, std::log(50.0 / 110.0), 1e-9);
    std::vector<Coordinates> flat(68, Coordinates(1, 1));
    EXPECT_FALSE(HeadRest::pose_of(flat));
    EXPECT_THROW(HeadRest::pose_of(std::vector<Coordinates>(67, Coordinates(1, 1))), ValueError);
    EXPECT_FALSE(HeadRest::pose_of(static_cast<const LandmarkMap*>(nullptr)));
}

// A head played frame by frame: its roll (degrees) per second of the clock, none for frames without a face.
struct Step {
    double from, to;  // seconds
    std::optional<double> roll;
    double shift = 0;
};

// Roll from the rest (nan while no rest is known) at each given second.
std::vector<double> play(const std::vector<Step>& steps, const std::vector<double>& at, double wobble = 0) {
    HeadRest rest;
    std::vector<double> out(at.size(), std::nan(""));
    const double end = steps.back().to;
    for (int i = 0; i / kFps < end; ++i) {
        const double t = i / kFps;
        std::optional<HeadRest::Pose> pose;
        for (const Step& s : steps) {
            if (t >= s.from - 1e-9 && t < s.to - 1e-9 && s.roll) {
                pose = HeadRest::pose_of(face(*s.roll + wobble * std::sin(i * 1.3), s.shift));
            }
        }
        const HeadRest::Reading r = rest.update(pose, t);
        for (std::size_t k = 0; k < at.size(); ++k) {
            if (std::abs(at[k] - t) <= 0.5 / kFps + 1e-9) out[k] = r.known ? r.roll_degrees : std::nan("");
        }
    }
    return out;
}

TEST(HeadRestTest, TheRestIsLearntStillAndFollowedWhenItMovesForGood) {
    const double nan = std::nan("");
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<double> at, expect;  // nan: no rest known
        double wobble = 0;               // degrees of the roll's frame-to-frame wobble
    };
    const std::vector<Case> cases = {
        {"a head resting rolled from its first frame: no rest until it has held still, then no tilt",
         {{0, 4, 10.0}},
         {0.0, 0.3, 0.6, 3.0},
         {nan, nan, 0, 0}},
        {"the same head wobbling by a degree or two: the same", {{0, 4, 10.0}}, {0.3, 1.0, 3.0}, {nan, 0, 0}, 1.2},
        {"a head that keeps rolling learns no rest",
         {{0, 0.4, 0.0}, {0.4, 0.8, 8.0}, {0.8, 1.2, -8.0}, {1.2, 1.6, 8.0}, {1.6, 2.0, -8.0}},
         {1.9},
         {nan}},
        {"a tilt held for a second from a rolled rest is a tilt from that rest",
         {{0, 1.5, 10.0}, {1.5, 2.5, -10.0}, {2.5, 4, 10.0}},
         {1.4, 2.0, 2.4, 3.0},
         {0, -20, -20, 0}},
        {"a rest that moves for good settles there after two seconds",
         {{0, 1.5, 0.0}, {1.5, 5, 15.0}},
         {2.0, 3.4, 3.7, 4.8},
         {15, 15, 0, 0}},
        {"back at the rest before: at rest at once, and that rest holds again",
         {{0, 1.5, 0.0}, {1.5, 4.5, -20.0}, {4.5, 6, 0.0}, {6, 7, -20.0}},
         {3.0, 4.0, 4.5, 5.0, 6.5},
         {-20, 0, 0, 0, -20}},
        {"a face gone for a second keeps its rest",
         {{0, 1.5, 10.0}, {1.5, 2.5, std::nullopt}, {2.5, 3, 10.0}},
         {2.6},
         {0}},
        {"a face gone for five seconds is learnt anew",
         {{0, 1.5, 10.0}, {1.5, 7, std::nullopt}, {7, 7.3, 0.0}, {7.3, 8.5, 0.0}},
         {7.2, 8.0},
         {nan, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<double> got = play(c.steps, c.at, c.wobble);
        for (std::size_t k = 0; k < c.at.size(); ++k) {
            SCOPED_TRACE("at " + std::to_string(c.at[k]) + " s");
            if (std::isnan(c.expect[k])) {
                EXPECT_TRUE(std::isnan(got[k])) << got[k];
            } else {
                EXPECT_NEAR(got[k], c.expect[k], c.wobble + 0.5);
            }
        }
    }
}

// The nose height: a head resting low is at rest; lowered from there it is a move; held there it settles as
// the new rest, unless held (scrolling) meanwhile.
TEST(HeadRestTest, TheNoseHeightIsMeasuredFromTheRest) {
    struct Case {
        const char* what;
        double hold_from;  // seconds from which the update holds its rest (a smile on), inf: never
        std::vector<std::pair<double, double>> at_expect;  // seconds, nose height from the rest
    };
    const double never = 1e9;
    const std::vector<Case> cases = {
        {"lowered for good: a move, then the new rest", never, {{0.9, 0}, {1.5, 0.1}, {3.0, 0.1}, {4.5, 0}}},
        {"lowered while held: a move all along", 1.0, {{0.9, 0}, {1.5, 0.1}, {4.5, 0.1}, {5.9, 0.1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeadRest rest;
        std::vector<double> got(c.at_expect.size(), std::nan(""));
        for (int i = 0; i / kFps < 6.0; ++i) {
            const double t = i / kFps;
            // Resting low (0.65) with a wobble of 0.01, lowered by 0.1 from 1.2 s on.
            const double height = 0.65 + 0.01 * std::sin(i * 1.3) + (t >= 1.2 ? 0.1 : 0.0);
            const HeadRest::Reading r = rest.update(HeadRest::pose_of(face(0), height), t, t >= c.hold_from);
            ASSERT_TRUE(t < 0.5 || r.known) << t;
            for (std::size_t k = 0; k < got.size(); ++k) {
                if (std::abs(c.at_expect[k].first - t) <= 0.5 / kFps + 1e-9) got[k] = r.height;
            }
        }
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_NEAR(got[k], c.at_expect[k].second, 0.021) << "at " << c.at_expect[k].first << " s";
        }
    }
    // Moving up and down keeps a rest from being learnt.
    HeadRest moving;
    HeadRest::Reading r;
    for (int i = 0; i < 50; ++i) r = moving.update(HeadRest::pose_of(face(0), 0.5 + (i / 5 % 2) * 0.05), i / kFps);
    EXPECT_FALSE(r.known);
}

// A head turned in depth by `yaw` degrees: the sides of the face (1, 15) 120 px either side, the nose tip 90 px
// ahead of them, seen from the front.
std::vector<Coordinates> turned(double yaw) {
    std::vector<Coordinates> p = face(0);
    const double a = yaw * std::numbers::pi / 180.0;
    const auto x = [a](double across, double ahead) { return 320 + across * std::cos(a) + ahead * std::sin(a); };
    p[1] = Coordinates(x(-120, 0), 250);
    p[15] = Coordinates(x(120, 0), 250);
    p[30] = Coordinates(x(0, 90), 255);
    return p;
}

TEST(HeadRestTest, AFewDegreesOfTurnAreNearTheRestOnAFrontalAndOnATurnedFace) {
    const auto turn = [](double from, double to) {
        return HeadRest::pose_of(turned(to))->turn - HeadRest::pose_of(turned(from))->turn;
    };
    // 3 degrees more from a frontal rest and from one turned by 35 degrees: near the rest (the logarithm of the
    // ratio alone, steeper where the nose hides the far side, made the second 0.18: away).
    EXPECT_LT(std::abs(turn(0, 3)), FaceExpressions::kAwayTurn);
    EXPECT_LT(std::abs(turn(35, 38)), FaceExpressions::kAwayTurn);
    EXPECT_LT(std::abs(turn(-35, -38)), FaceExpressions::kAwayTurn);
    // 10 degrees more is away from either.
    EXPECT_GT(std::abs(turn(0, 10)), FaceExpressions::kAwayTurn);
    EXPECT_GT(std::abs(turn(35, 45)), FaceExpressions::kAwayTurn);
    EXPECT_GT(std::abs(turn(-35, -45)), FaceExpressions::kAwayTurn);
}

TEST(HeadRestTest, TurnsAreMeasuredFromTheRest) {
    HeadRest rest;
    HeadRest::Reading r;
    // A face that rests turned (near the edge of the picture): no turn at rest; a further turn is one.
    for (int i = 0; i < 25; ++i) r = rest.update(HeadRest::pose_of(face(0, -30)), i / kFps);
    ASSERT_TRUE(r.known);
    EXPECT_NEAR(r.turn, 0, 1e-9);
    r = rest.update(HeadRest::pose_of(face(0, -90)), 1.0);
    EXPECT_LT(r.turn, -0.4);
    r = rest.update(HeadRest::pose_of(face(0, 30)), 1.04);
    EXPECT_GT(r.turn, 0.4);
}

// Tilt primitives from the detector's roll from the rest, else from the frame's own slopes.
TEST(HeadRestTest, TiltPrimitivesReadTheRest) {
    HeadThresholds t;
    t.rotate_right = t.rotate_left = -0.21;  // tan(11.9 degrees)
    t.turn_left = 0.6;
    t.turn_right = 1.6;
    t.smiling = 0.3;
    t.open_mouth = 0.6;
    t.fish_face = 0.17;
    t.raise_eyebrow = 0.23;
    t.eyes_close = 0.2;
    const NoseBoxSettings box{0.04, 0.5, 0.5};
    struct Case {
        const char* what;
        double face_roll;                 // the frame's own roll
        std::optional<double> rest_roll;  // the detector's roll from the rest; none: no rest entry
        bool known;
        std::vector<std::string> on;  // of rotate_right, rotate_left
    };
    const std::vector<Case> cases = {
        {"upright face, no rest entry: from upright", 0, std::nullopt, false, {}},
        {"rolled face, no rest entry: from upright", 14, std::nullopt, false, {"rotate_right"}},
        {"rolled the other way, no rest entry", -14, std::nullopt, false, {"rotate_left"}},
        {"rolled face at its rest", 14, 0.0, true, {}},
        {"rolled face before a rest is known", 14, 14.0, false, {}},
        {"13 degrees right of the rest", 3, 13.0, true, {"rotate_right"}},
        {"11 degrees right of the rest", 3, 11.0, true, {}},
        {"13 degrees left of the rest", 3, -13.0, true, {"rotate_left"}},
        {"11 degrees left of the rest", -20, -11.0, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto map = std::make_shared<LandmarkMap>();
        const std::vector<Coordinates> pts = face(c.face_roll);
        for (std::size_t i = 0; i < pts.size(); ++i) map->set(std::to_string(i), pts[i]);
        map->set("nose_point", Coordinates(0.5, 0.5));
        if (c.rest_roll) map->set(HeadLandmarkDetector::kRestRoll, Coordinates(*c.rest_roll, c.known ? 1 : 0));
        const HeadPosition position(map, nullptr, t, box);
        for (const char* name : {"rotate_right", "rotate_left"}) {
            const bool expected = std::find(c.on.begin(), c.on.end(), name) != c.on.end();
            EXPECT_EQ(position.get_primitive(name), std::optional<bool>(expected)) << name;
        }
        // Turns are the frame's own: this face is frontal.
        EXPECT_EQ(position.get_primitive("turn_left"), false);
        EXPECT_EQ(position.get_primitive("turn_right"), false);
    }
}

// The nose's height from the rest where the detector gave it ("rest_height"), beyond the box's half-size;
// else from the box.
TEST(HeadRestTest, NosePrimitivesFromTheRestReadTheRestHeight) {
    HeadThresholds t;
    t.rotate_right = t.rotate_left = -0.21;
    t.turn_left = 0.6;
    t.turn_right = 1.6;
    const NoseBoxSettings box{0.04, 0.5, 0.5};
    struct Case {
        const char* what;
        double nose_y;
        std::optional<double> rest_height;  // none: no entry
        bool known;
        std::optional<bool> above, below;
    };
    const std::vector<Case> cases = {
        {"no entry, below the box", 0.6, std::nullopt, false, false, true},
        {"no entry, above the box", 0.4, std::nullopt, false, true, false},
        {"resting below the box", 0.6, 0.0, true, false, false},
        {"within the half-size of the rest", 0.6, 0.039, true, false, false},
        {"lowered from the rest", 0.5, 0.05, true, false, true},
        {"raised from the rest, below the box", 0.6, -0.05, true, true, false},
        {"no rest known", 0.9, 0.4, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto map = std::make_shared<LandmarkMap>();
        const std::vector<Coordinates> pts = face(0);
        for (std::size_t i = 0; i < pts.size(); ++i) map->set(std::to_string(i), pts[i]);
        map->set("nose_point", Coordinates(0.5, c.nose_y));
        if (c.rest_height) map->set(HeadLandmarkDetector::kRestHeight, Coordinates(*c.rest_height, c.known ? 1 : 0));
        const HeadPosition position(map, nullptr, t, box);
        EXPECT_EQ(position.get_primitive("nose_above_rest"), c.above);
        EXPECT_EQ(position.get_primitive("nose_below_rest"), c.below);
        // The pose's height is the nose point's.
        EXPECT_NEAR(HeadRest::pose_of(map.get())->height, c.nose_y, 1e-12);
    }
}

}  // namespace
}  // namespace gestrel
