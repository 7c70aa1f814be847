// Expression measures that a moving head and closing eyes leave alone, and the neutral face, hold, still
// mouth, hysteresis and talk that make one expression held on purpose one stretch of its primitive.
#include "head_module/face_expressions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/errors.hpp"
#include "head_module/head_biometrics.hpp"
#include "head_module/head_landmark_detector.hpp"
#include "head_module/head_position.hpp"
#include "head_module/head_rest.hpp"

namespace gestrel {
namespace {

// The 68 points the head module found on the first frame of the man with the wide-open mouth (a
// resting face, mouth closed), pixels of the 640 x 480 program frame.
const double kRestingFace[68][2] = {
    {165, 235}, {167, 277}, {173, 319}, {181, 360}, {192, 399}, {214, 430}, {241, 454}, {273, 471}, {311, 476},
    {350, 469}, {383, 450}, {412, 425}, {435, 392}, {447, 353}, {453, 312}, {460, 270}, {462, 226}, {184, 211},
    {201, 193}, {227, 189}, {253, 192}, {280, 198}, {330, 195}, {357, 186}, {384, 182}, {412, 183}, {433, 201},
    {304, 221}, {304, 250}, {303, 279}, {303, 308}, {276, 325}, {290, 329}, {306, 333}, {322, 328}, {338, 322},
    {220, 226}, {235, 219}, {252, 218}, {267, 229}, {250, 231}, {234, 231}, {350, 225}, {365, 213}, {382, 211},
    {398, 218}, {383, 223}, {367, 224}, {250, 377}, {270, 372}, {290, 368}, {308, 372}, {325, 367}, {345, 368},
    {368, 373}, {347, 383}, {327, 391}, {309, 394}, {291, 393}, {271, 386}, {258, 378}, {291, 379}, {309, 380},
    {326, 377}, {359, 374}, {326, 374}, {309, 377}, {291, 376}};

using Points = std::vector<Coordinates>;

Points resting_face() {
    Points p;
    for (const auto& xy : kRestingFace) p.emplace_back(xy[0], xy[1]);
    return p;
}

LandmarkMap as_map(const Points& p) {
    LandmarkMap map;
    for (std::size_t i = 0; i < p.size(); ++i) map.set(std::to_string(i), p[i]);
    return map;
}

Points mapped(const Points& p, const std::function<Coordinates(const Coordinates&)>& f) {
    Points out;
    for (const Coordinates& c : p) out.push_back(f(c));
    return out;
}

// A point of the resting face squeezed along the face's own axes (across: the eye line; along: at right
// angles to it) about (310, 300).
Coordinates squeezed(const Coordinates& c, double across, double along) {
    const double ux = (kRestingFace[42][0] + kRestingFace[45][0]) - (kRestingFace[36][0] + kRestingFace[39][0]);
    const double uy = (kRestingFace[42][1] + kRestingFace[45][1]) - (kRestingFace[36][1] + kRestingFace[39][1]);
    const double n = std::hypot(ux, uy);
    const double a = ((c.x() - 310) * ux + (c.y() - 300) * uy) / n, b = (-(c.x() - 310) * uy + (c.y() - 300) * ux) / n;
    const double a2 = across * a, b2 = along * b;
    return Coordinates(310 + (a2 * ux - b2 * uy) / n, 300 + (a2 * uy + b2 * ux) / n);
}

TEST(ExpressionMeasuresTest, HoldWhenTheHeadRollsTurnsPitchesOrComesNearer) {
    const double roll = 0.35;  // 20 degrees
    using Scale = ExpressionMeasures::FaceScale;
    struct Case {
        const char* name;
        std::function<Coordinates(const Coordinates&)> f;
        Scale scale;
        double heights;  // the gap's and the brows' factor from the rest
    };
    // The nose base raised by 16 pixels, as the fit draws it up with an open mouth on some faces (a seventh of the
    // nose length).
    auto nose_pulled = [](const Coordinates& c) {
        for (int i = 31; i <= 35; ++i)
            if (c.x() == kRestingFace[i][0] && c.y() == kRestingFace[i][1]) return Coordinates(c.x(), c.y() - 16);
        return c;
    };
    const std::vector<Case> cases = {
        {"nearer and moved", [](const Coordinates& c) { return Coordinates(1.6 * c.x() - 90, 1.6 * c.y() - 40); },
         Scale::eye_corners, 1.0},
        {"rolled",
         [roll](const Coordinates& c) {
             return Coordinates(320 + std::cos(roll) * (c.x() - 320) - std::sin(roll) * (c.y() - 240),
                                240 + std::sin(roll) * (c.x() - 320) + std::cos(roll) * (c.y() - 240));
         },
         Scale::eye_corners, 1.0},
        // In the image a turn narrows the face across and a pitch shortens it along: in eye-corner lengths the
        // heights grow with a turn and shorten with a pitch (the head's turn and pitch from its rest hold the
        // brow and mouth holds back), in nose lengths with neither.
        {"turned", [](const Coordinates& c) { return squeezed(c, 0.8, 1.0); }, Scale::eye_corners, 1.25},
        {"turned, in nose lengths", [](const Coordinates& c) { return squeezed(c, 0.8, 1.0); }, Scale::nose, 1.0},
        {"pitched", [](const Coordinates& c) { return squeezed(c, 1.0, 0.8); }, Scale::eye_corners, 0.8},
        {"pitched, in nose lengths", [](const Coordinates& c) { return squeezed(c, 1.0, 0.8); }, Scale::nose, 1.0},
        {"the nose base pulled by the mouth", nose_pulled, Scale::eye_corners, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExpressionMeasures at_rest = *ExpressionMeasures::of(resting_face(), c.scale);
        const std::optional<ExpressionMeasures> m = ExpressionMeasures::of(mapped(resting_face(), c.f), c.scale);
        ASSERT_TRUE(m);
        const double near = c.heights == 1.0 ? 1e-9 : 1e-6;  // a squeezed face's factor is exact only to 1e-7
        EXPECT_NEAR(m->gap, c.heights * at_rest.gap, near);
        EXPECT_NEAR(m->width, at_rest.width, 1e-9);
        EXPECT_NEAR(m->brow, c.heights * at_rest.brow, near);
    }
    // The fault of the nose length: the pulled nose base lifts the brows and the opening with it.
    const Points pulled = mapped(resting_face(), nose_pulled);
    EXPECT_GT(ExpressionMeasures::of(pulled, Scale::nose)->brow,
              1.15 * ExpressionMeasures::of(resting_face(), Scale::nose)->brow);
    // The old eyebrow distance (in jaw widths) of the pitched face changes too (the nose lengths avoid it).
    const LandmarkMap rest_map = as_map(resting_face()), pitched_map = as_map(mapped(resting_face(), cases[4].f));
    EXPECT_LT(HeadBiometrics(&pitched_map).distance_bw_eye_and_eyebrows,
              HeadBiometrics(&rest_map).distance_bw_eye_and_eyebrows * 0.9);
}

TEST(ExpressionMeasuresTest, ClosedEyesLeaveTheBrowsWhereTheOldDistanceRaisedThem) {
    Points closed = resting_face();
    // Upper and lower lids onto the line of the eye corners.
    for (int eye : {36, 42}) {
        const Coordinates a = closed[static_cast<std::size_t>(eye)], b = closed[static_cast<std::size_t>(eye + 3)];
        for (int k : {1, 2, 4, 5}) {
            const double t = (k == 1 || k == 5) ? 1.0 / 3 : 2.0 / 3;
            closed[static_cast<std::size_t>(eye + k)] =
                Coordinates(a.x() + t * (b.x() - a.x()), a.y() + t * (b.y() - a.y()));
        }
    }
    EXPECT_NEAR(ExpressionMeasures::of(closed)->brow, ExpressionMeasures::of(resting_face())->brow, 1e-12);
    const LandmarkMap open_map = as_map(resting_face()), closed_map = as_map(closed);
    EXPECT_GT(HeadBiometrics(&closed_map).distance_bw_eye_and_eyebrows,
              HeadBiometrics(&open_map).distance_bw_eye_and_eyebrows * 1.02);
}

TEST(ExpressionMeasuresTest, ExpressionsMoveTheirOwnMeasure) {
    const ExpressionMeasures rest = *ExpressionMeasures::of(resting_face());
    Points open = resting_face();
    for (int i : {65, 66, 67}) open[static_cast<std::size_t>(i)] = Coordinates(open[i].x(), open[i].y() + 30);
    Points wide = resting_face();
    wide[48] = Coordinates(wide[48].x() - 20, wide[48].y());
    wide[54] = Coordinates(wide[54].x() + 20, wide[54].y());
    Points raised = resting_face();
    for (int i = 17; i <= 26; ++i) raised[static_cast<std::size_t>(i)] = Coordinates(raised[i].x(), raised[i].y() - 12);
    // A jaw dropped with the inner lip points fitted shut (as round a tongue): the outer lower lip falls.
    Points dropped = resting_face();
    for (int i = 55; i <= 59; ++i)
        dropped[static_cast<std::size_t>(i)] = Coordinates(dropped[i].x(), dropped[i].y() + 30);
    // The corners drawn up, as a smile draws them.
    Points up = resting_face();
    for (int i : {48, 54}) up[static_cast<std::size_t>(i)] = Coordinates(up[i].x(), up[i].y() - 10);
    const ExpressionMeasures o = *ExpressionMeasures::of(open), w = *ExpressionMeasures::of(wide),
                             r = *ExpressionMeasures::of(raised), d = *ExpressionMeasures::of(dropped),
                             u = *ExpressionMeasures::of(up);
    EXPECT_LT(u.lift, rest.lift - 0.08);
    EXPECT_DOUBLE_EQ(u.width, rest.width);
    EXPECT_DOUBLE_EQ(o.lift, rest.lift);
    EXPECT_DOUBLE_EQ(w.lift, rest.lift);
    EXPECT_GT(o.gap, rest.gap + 0.2);
    EXPECT_DOUBLE_EQ(o.width, rest.width);
    EXPECT_GT(w.width, rest.width * 1.15);
    EXPECT_DOUBLE_EQ(w.gap, rest.gap);
    EXPECT_DOUBLE_EQ(w.drop, rest.drop);
    EXPECT_GT(r.brow, rest.brow + 0.1);
    EXPECT_DOUBLE_EQ(r.gap, rest.gap);
    EXPECT_DOUBLE_EQ(r.drop, rest.drop);
    EXPECT_GT(d.drop, rest.drop + 0.2);
    EXPECT_DOUBLE_EQ(d.gap, rest.gap);
    EXPECT_DOUBLE_EQ(d.width, rest.width);
}

TEST(ExpressionMeasuresTest, RefusesDegenerateFacesAndWrongCounts) {
    Points p = resting_face();
    for (int i = 36; i <= 47; ++i) p[static_cast<std::size_t>(i)] = Coordinates(300, 220);
    EXPECT_FALSE(ExpressionMeasures::of(p));
    Points above = resting_face();
    above[33] = Coordinates(300, 150);  // nose base above the eyes
    EXPECT_FALSE(ExpressionMeasures::of(above));
    EXPECT_THROW(ExpressionMeasures::of(Points(67, Coordinates(0, 0))), ValueError);
    LandmarkMap partial;
    for (int i = 0; i < 67; ++i) partial.set(std::to_string(i), Coordinates(1, 1));
    FaceExpressions expressions;
    EXPECT_THROW(expressions.update(&partial, 0.0, {}), KeyError);
}

// ---- the neutral face and the expression stretches ----

constexpr double kFps = 30.0;
constexpr double kHold = 0.6;
const FaceExpressions::Settings kShipped{0.6, 0.3, 0.23, kHold, 0.8, 0.5};
const int kHoldFrames = static_cast<int>(std::ceil(kHold * kFps - 1e-9));

// A resting face's measures, with an expression added: gap and brow in their lengths, width as a factor;
// the mouth's shape follows from the gap and the width (the eye-line-to-nose length is 0.82 of the
// eye-centre distance, as on the resting face above), and the lips parting pull the corners down by half
// their opening, as a dropped jaw does.
ExpressionMeasures face(double gap_rise = 0, double width_factor = 1, double brow_rise = 0) {
    ExpressionMeasures m{0.02 + gap_rise, 0.8 * width_factor, 0.45 + brow_rise};
    m.aspect = m.gap * 0.82 / m.width;
    m.lift = 0.1 + gap_rise / 2;
    return m;
}

// The changes that reach a share of the shipped thresholds.
double open_by(double share) { return share * 0.6 * FaceExpressions::kOpenScale; }
double smile_by(double share) { return 1 + share * 0.3 * FaceExpressions::kSmileScale; }
double brow_by(double share) { return share * 0.23 * FaceExpressions::kBrowScale; }

// Feeds frames at 30 fps and keeps the readings.
struct Stream {
    FaceExpressions expressions;
    double t = 0;
    std::vector<FaceExpressions::Readings> readings;
    // pitch: the head's pitch from its rest, none while no rest is known.
    void feed(const std::optional<ExpressionMeasures>& m, int frames = 1, std::optional<double> pitch = std::nullopt) {
        for (int i = 0; i < frames; ++i) {
            readings.push_back(expressions.update(m, t, kShipped, pitch));
            t += 1.0 / kFps;
        }
    }
    // The neutral face learnt, then a resting face as long again.
    void learn() {
        feed(face(), static_cast<int>(FaceExpressions::kLearnSeconds * kFps) + 2);
        readings.clear();
    }
    // Number of separate stretches in which `which` was on.
    int stretches(FaceExpressions::Expression FaceExpressions::Readings::*which) const {
        int n = 0;
        bool was = false;
        for (const auto& r : readings) {
            const bool on = (r.*which).on;
            if (on && !was) ++n;
            was = on;
        }
        return n;
    }
    int first_on(FaceExpressions::Expression FaceExpressions::Readings::*which) const {
        for (std::size_t i = 0; i < readings.size(); ++i)
            if ((readings[i].*which).on) return static_cast<int>(i);
        return -1;
    }
};

using R = FaceExpressions::Readings;

TEST(FaceExpressionsTest, NothingIsJudgedBeforeTheNeutralFaceIsLearnt) {
    Stream run;
    // A wide-open mouth from the first frame on: still learning, so no expression; once the neutral face
    // is known it is judged from its own start, and it ended before the neutral face was known.
    run.feed(face(0.3), 20);
    for (const auto& r : run.readings) {
        EXPECT_FALSE(r.learnt);
        EXPECT_FALSE(r.open_mouth.on);
    }
    run.feed(face(), 40);
    EXPECT_TRUE(run.readings.back().learnt);
    EXPECT_EQ(run.stretches(&R::open_mouth), 0);
    // The closed mouth of the learning frames is the rest, not the open one.
    EXPECT_NEAR(run.expressions.neutral().gap, 0.02, 1e-9);

    // An open mouth held during the learning: it clicks when the neutral face is known if it still shows
    // then, not if it ended a frame before.
    const int learn_frames = static_cast<int>(FaceExpressions::kLearnSeconds * kFps);
    for (const bool still_open : {true, false}) {
        SCOPED_TRACE(still_open ? "still open" : "closed a frame before");
        Stream late;
        late.feed(face(), 10);
        late.feed(face(open_by(1.5)), learn_frames - 10 - (still_open ? -5 : 1));
        late.feed(face(), 30);
        EXPECT_EQ(late.stretches(&R::open_mouth), still_open ? 1 : 0);
    }
}

TEST(FaceExpressionsTest, AnExpressionCountsWhenItIsHeldAndOnceOnlyWhileItLasts) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, int>> script;  // (share of the open-mouth threshold, frames)
        int stretches;
    };
    const std::vector<Case> cases = {
        {"a held open mouth", {{1.5, 30}, {0, 10}}, 1},
        {"held a little less than the hold", {{1.5, kHoldFrames - 2}, {0, 10}}, 0},
        {"a flicker of 3 frames, five times",
         {{1.5, 3}, {0, 3}, {1.5, 3}, {0, 3}, {1.5, 3}, {0, 3}, {1.5, 3}, {0, 3}, {1.5, 3}, {0, 3}},
         0},
        {"hovering about the threshold while held, inside the band",
         {{1.2, 10}, {1.0, 3}, {1.1, 3}, {0.95, 3}, {1.05, 20}, {0, 5}},
         1},
        // A level that falls below the rise ends the plateau; the 10 frames after it are too few for another.
        {"swinging below the rise while held", {{1.2, 10}, {0.8, 2}, {1.1, 2}, {0.7, 3}, {1.05, 10}, {0, 5}}, 0},
        {"a dip of one frame is bridged", {{1.5, 10}, {0.3, 1}, {1.5, 12}, {0, 5}}, 1},
        {"a dip of four frames ends the hold", {{1.5, 10}, {0.3, 4}, {1.5, 12}, {0, 5}}, 0},
        {"hovering about the threshold once on", {{1.5, 20}, {0.7, 10}, {1.1, 5}, {0.65, 10}, {0, 5}}, 1},
        {"two expressions with a rest between", {{1.5, 24}, {0, 12}, {1.5, 24}, {0, 3}}, 2},
        {"above the rise", {{0.9, 40}}, 1},
        {"below the rise", {{0.75, 40}}, 0},
    };
    // A smile's rise is its own: the corners' width wavers less at rest than the opening.
    for (const auto& [share, stretches] : {std::pair{0.6, 1}, std::pair{0.4, 0}}) {
        SCOPED_TRACE(testing::Message() << "a smile held at " << share << " of its threshold");
        Stream run;
        run.learn();
        run.feed(face(0, smile_by(share)), 40);
        EXPECT_EQ(run.stretches(&R::smiling), stretches);
        EXPECT_EQ(run.stretches(&R::open_mouth), 0);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream run;
        run.learn();
        for (const auto& [share, frames] : c.script) run.feed(face(open_by(share)), frames);
        EXPECT_EQ(run.stretches(&R::open_mouth), c.stretches);
        EXPECT_EQ(run.stretches(&R::smiling), 0);
        EXPECT_EQ(run.stretches(&R::raise_eyebrow), 0);
    }
    // The primitive turns on once the hold time has passed since the rise, not before.
    Stream run;
    run.learn();
    run.feed(face(open_by(2)), 30);
    EXPECT_EQ(run.first_on(&R::open_mouth), kHoldFrames);
    // The hold is the setting's: half of it, half the frames.
    FaceExpressions quick;
    FaceExpressions::Settings s = kShipped;
    s.hold_seconds = kHold / 2;
    double t = 0;
    for (int i = 0; i < 47; ++i, t += 1 / kFps) quick.update(face(), t, s);
    int first = -1;
    for (int i = 0; i < 30 && first < 0; ++i, t += 1 / kFps)
        if (quick.update(face(open_by(2)), t, s).open_mouth.on) first = i;
    EXPECT_EQ(first, kHoldFrames / 2);
}

TEST(FaceExpressionsTest, TalkAndATalkingSmileNeverTurnOnAHeldExpressionThatFollowsAnotherDoes) {
    // Syllables: the mouth open past its threshold for 5 frames, shut for 4.
    auto talk = [](Stream& run, int syllables) {
        for (int i = 0; i < syllables; ++i) {
            run.feed(face(open_by(1.8)), 5);
            run.feed(face(), 4);
        }
    };
    struct Case {
        const char* name;
        std::function<void(Stream&)> script;
        int open, smile, brows;
    };
    const std::vector<Case> cases = {
        {"talk, then the mouth held open at once",
         [&](Stream& run) {
             talk(run, 6);
             run.feed(face(open_by(1.8)), 40);
         },
         0, 0, 0},
        {"talk, a rest of a second, then the mouth held open",
         [&](Stream& run) {
             talk(run, 6);
             run.feed(face(), 30);
             run.feed(face(open_by(1.8)), 30);
         },
         0, 0, 0},
        {"talk, a rest of three seconds, then the mouth held open",
         [&](Stream& run) {
             talk(run, 6);
             run.feed(face(), 90);
             run.feed(face(open_by(1.8)), 30);
         },
         1, 0, 0},
        {"brows raised and held while talking",
         [&](Stream& run) {
             for (int i = 0; i < 6; ++i) {
                 run.feed(face(open_by(1.8), 1, brow_by(2)), 5);
                 run.feed(face(0, 1, brow_by(2)), 4);
             }
         },
         0, 0, 0},
        {"a smile held right after talk",
         [&](Stream& run) {
             talk(run, 6);
             run.feed(face(0, smile_by(2)), 40);
         },
         0, 0, 0},
        // Talk in a broad smile: the lips move between a third and twice the open-mouth threshold and never
        // close, 4 frames each way.
        {"a broad smile while the lips move as in talk",
         [&](Stream& run) {
             for (int i = 0; i < 8; ++i) {
                 run.feed(face(open_by(1.8), smile_by(2.5)), 4);
                 run.feed(face(open_by(0.5), smile_by(2.5)), 4);
             }
         },
         0, 0, 0},
        // The lips over the teeth of a broad smile held still, as the fit lays them from frame to frame on a still
        // face with a camera's noise (a made hold of trump's smile): between 1.1 and 2.1 thresholds apart.
        {"a broad smile held still, the lips over the teeth measured a little apart and back",
         [&](Stream& run) {
             for (double share : {1.8, 1.3, 1.4, 1.9, 2.1, 2.0, 1.5, 1.4, 1.6, 1.8, 2.0, 1.7, 1.4, 1.5, 1.3,
                                  1.2, 1.8, 2.0, 1.9, 1.7, 1.2, 1.5, 1.9, 1.8, 1.3, 1.8, 2.1, 1.2, 1.3, 1.5}) {
                 run.feed(face(open_by(share), smile_by(1.6)));
             }
         },
         0, 1, 0},
        {"raised brows while the lips move by half the threshold",
         [&](Stream& run) {
             for (int i = 0; i < 8; ++i) {
                 run.feed(face(open_by(0.9), 1, brow_by(2)), 3);
                 run.feed(face(open_by(0.1), 1, brow_by(2)), 3);
             }
         },
         0, 0, 0},
        // One word, then the lips left apart past the threshold: the next word, not a held open mouth.
        {"a syllable, then the mouth held open a tenth of a second later",
         [&](Stream& run) {
             talk(run, 1);
             run.feed(face(open_by(1.5)), 40);
         },
         0, 0, 0},
        {"a syllable, then the mouth held open after a rest of two thirds of a second",
         [&](Stream& run) {
             talk(run, 1);
             run.feed(face(), 20);
             run.feed(face(open_by(1.5)), 30);
         },
         1, 0, 0},
        {"a held smile out of a resting face", [&](Stream& run) { run.feed(face(0, smile_by(2)), 30); }, 0, 1, 0},
        {"held brows out of a resting face", [&](Stream& run) { run.feed(face(0, 1, brow_by(2)), 30); }, 0, 0, 1},
        {"a toothy smile held still (the lips a little apart)",
         [&](Stream& run) { run.feed(face(open_by(1.2), smile_by(2.2)), 30); }, 0, 1, 0},
        {"a mouth half open for a second, then held wide open",
         [&](Stream& run) {
             run.feed(face(open_by(0.8)), 30);
             run.feed(face(open_by(2)), 30);
         },
         1, 0, 0},
        {"a held smile, then at once raised brows with the smile kept",
         [&](Stream& run) {
             run.feed(face(0, smile_by(2)), 30);
             run.feed(face(0, smile_by(2), brow_by(2)), 30);
         },
         0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream run;
        run.learn();
        c.script(run);
        EXPECT_EQ(run.stretches(&R::open_mouth), c.open);
        EXPECT_EQ(run.stretches(&R::smiling), c.smile);
        EXPECT_EQ(run.stretches(&R::raise_eyebrow), c.brows);
    }
    // The talk is reported while it lasts and ends once the syllables are old and the mouth has rested.
    Stream run;
    run.learn();
    talk(run, 4);
    EXPECT_TRUE(run.readings.back().talking);
    run.feed(face(), 30);
    EXPECT_TRUE(run.readings.back().talking);
    run.feed(face(), static_cast<int>((FaceExpressions::kTalkSeconds + FaceExpressions::kTalkRestSeconds) * kFps) - 30);
    EXPECT_FALSE(run.readings.back().talking);
    // A held open mouth that ends is no syllable: two in a row are two clicks, not talk.
    Stream held;
    held.learn();
    for (int i = 0; i < 2; ++i) {
        held.feed(face(open_by(2)), 25);
        held.feed(face(), 5);
    }
    held.feed(face(open_by(2)), 25);
    EXPECT_EQ(held.stretches(&R::open_mouth), 3);
    for (const auto& r : held.readings) EXPECT_FALSE(r.talking);
}

TEST(FaceExpressionsTest, TheLipsApartAreReportedForAStillFaceCommand) {
    struct Case {
        const char* name;
        ExpressionMeasures m;
        bool apart;
    };
    ExpressionMeasures laugh_learnt = face();
    laugh_learnt.gap = FaceExpressions::kLipsApartGap + 0.05;
    const std::vector<Case> cases = {
        {"lips closed", face(), false},
        {"lips closed, a broad smile", face(0, smile_by(2)), false},
        {"lips a little apart (a third of the open-mouth threshold)", face(open_by(0.3)), false},
        {"lips apart by half the open-mouth threshold", face(open_by(0.6)), true},
        {"a laugh from the first frame (the neutral face learnt with the lips apart)", laugh_learnt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream run;
        // The laugh is the face the neutral face is learnt from; the others follow a resting face.
        if (c.m.gap < FaceExpressions::kLipsApartGap) run.learn();
        run.feed(c.m, 60);
        EXPECT_EQ(run.readings.back().lips_apart, c.apart);
        EXPECT_FALSE(run.readings.back().talking);
        // Closed again: still reported for kLipsApartSeconds, then no more.
        run.feed(face(), static_cast<int>(FaceExpressions::kLipsApartSeconds * kFps) - 1);
        EXPECT_EQ(run.readings.back().lips_apart, c.apart);
        run.feed(face(), 3);
        EXPECT_FALSE(run.readings.back().lips_apart);
    }
}

TEST(FaceExpressionsTest, ALowerLipDropCarriesAnOpenMouthWhoseLipsWereSeenApart) {
    // The lower lip's drop that reads as the shipped threshold's inner lip gap.
    const double drop_on = 0.6 * FaceExpressions::kOpenScale / FaceExpressions::kDropShare;
    const double apart = 0.9 * FaceExpressions::kOpenScale;
    struct Case {
        const char* name;
        double gap_rise, drop_rise;       // the first 5 frames of the expression
        double then_gap_rise, then_drop;  // the next 25
        int stretches;
    };
    const std::vector<Case> cases = {
        {"lips apart, then the inner lips fitted shut, the lower lip dropped", apart, 1.5 * drop_on, 0, 1.5 * drop_on,
         1},
        {"inner lips apart and the lower lip dropped", apart, 1.5 * drop_on, apart, 1.5 * drop_on, 1},
        {"the lower lip dropped with the lips shut all along (a nod, a hand at the chin)", 0, 1.5 * drop_on, 0,
         1.5 * drop_on, 0},
        {"the lower lip a little lower (a pout, a word)", 0, 0.8 * drop_on, 0, 0.8 * drop_on, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream run;
        auto at = [](double gap_rise, double drop_rise) {
            ExpressionMeasures m = face(gap_rise);
            m.drop = 0.6 + drop_rise;
            return m;
        };
        run.feed(at(0, 0), static_cast<int>(FaceExpressions::kLearnSeconds * kFps) + 2);
        EXPECT_NEAR(run.expressions.neutral().drop, 0.6, 1e-9);
        run.readings.clear();
        run.feed(at(c.gap_rise, c.drop_rise), 5);
        run.feed(at(c.then_gap_rise, c.then_drop), 25);
        run.feed(at(0, 0), 10);
        EXPECT_EQ(run.stretches(&R::open_mouth), c.stretches);
        EXPECT_EQ(run.stretches(&R::smiling), 0);
    }
}

TEST(FaceExpressionsTest, AHeadPitchedFromItsRestHoldsNoRaisedBrowsOrOpenMouthButASmile) {
    const double away = 1.5 * FaceExpressions::kAwayPitch, near = 0.8 * FaceExpressions::kAwayPitch;
    enum Kind { kBrow, kOpen, kSmile };
    struct Step {
        double share;                 // of the expression's threshold
        std::optional<double> pitch;  // from the rest; none: no rest known
        int frames;
    };
    struct Case {
        const char* name;
        Kind kind;
        std::vector<Step> script;
        int stretches;
    };
    const std::vector<Case> cases = {
        {"raised brows at rest", kBrow, {{1.5, 0.0, 30}, {0, 0.0, 10}}, 1},
        {"raised brows, no rest known", kBrow, {{1.5, std::nullopt, 30}, {0, std::nullopt, 10}}, 1},
        {"raised brows, pitched within the bound", kBrow, {{1.5, near, 30}, {0, near, 10}}, 1},
        {"raised brows, pitched the other way within it", kBrow, {{1.5, -near, 30}, {0, 0.0, 10}}, 1},
        {"brows raised by a nod", kBrow, {{1.5, -away, 30}, {0, 0.0, 10}}, 0},
        {"a nod for a third of the hold, then back at rest with the brows still up",
         kBrow,
         {{1.5, 0.0, 8}, {1.5, -away, 4}, {1.5, 0.0, 30}, {0, 0.0, 10}},
         0},
        {"a raise the nod cut off, down, then raised again at rest",
         kBrow,
         {{1.5, -away, 10}, {0.7, 0.0, 5}, {0.3, 0.0, 2}, {1.5, 0.0, 30}, {0, 0.0, 10}},
         1},
        {"raised brows on, then a nod: still one stretch", kBrow, {{1.5, 0.0, 25}, {1.5, away, 20}, {0, 0.0, 10}}, 1},
        {"an open mouth at rest", kOpen, {{1.5, 0.0, 30}, {0, 0.0, 10}}, 1},
        {"a mouth opened by a nod", kOpen, {{1.5, away, 30}, {0, 0.0, 10}}, 0},
        {"a smile with the head pitched", kSmile, {{1.5, away, 30}, {1, 0.0, 10}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream run;
        run.learn();
        int frames = 0, on_frames = 0;
        for (const Step& step : c.script) {
            const ExpressionMeasures m = c.kind == kBrow   ? face(0, 1, brow_by(step.share))
                                         : c.kind == kOpen ? face(open_by(step.share))
                                                           : face(0, smile_by(step.share));
            run.feed(m, step.frames, step.pitch);
            frames += step.frames;
        }
        FaceExpressions::Expression R::*which = c.kind == kBrow   ? &R::raise_eyebrow
                                                : c.kind == kOpen ? &R::open_mouth
                                                                  : &R::smiling;
        EXPECT_EQ(run.stretches(which), c.stretches);
        for (const auto& r : run.readings) on_frames += (r.*which).on;
        if (c.stretches > 0) {
            EXPECT_GE(on_frames, 10) << "of " << frames;
        }
    }

    // A nod while the neutral face is still learnt (learnt on frame 45): its frames are judged with their own
    // pitch, and the brows it left up click nothing; the same raise at rest all along clicks.
    for (const bool nod : {true, false}) {
        SCOPED_TRACE(nod ? "a nod while learning" : "a raise at rest while learning");
        Stream run;
        run.feed(face(), 30);
        run.feed(face(0, 1, brow_by(1.5)), 10, nod ? -away : 0.0);
        run.feed(face(0, 1, brow_by(1.5)), 25, 0.0);
        run.feed(face(), 10, 0.0);
        EXPECT_TRUE(run.readings.back().learnt);
        EXPECT_EQ(run.stretches(&R::raise_eyebrow), nod ? 0 : 1);
    }
}

// A click is a plateau: the level inside the band, the head still and near its rest, for the hold time.
TEST(FaceExpressionsTest, OnlyAPlateauHeldWithAStillHeadTurnsOn) {
    enum Kind { kOpen, kSmile, kBrow };
    struct Step {
        double share;  // of the expression's threshold
        int frames;
        double roll = 0, turn = 0, height = 0;  // the head's pose from its rest
        bool known = true;                      // a rest is known
    };
    struct Case {
        const char* name;
        Kind kind;
        std::vector<Step> script;
        int stretches;
    };
    // Up and down by 1.4 thresholds every 3 frames, as a laugh's mouth does.
    std::vector<Step> laugh;
    for (int i = 0; i < 8; ++i) {
        laugh.push_back({2.4, 3});
        laugh.push_back({1.0, 3});
    }
    std::vector<Step> rocking;  // a held smile while the head rocks by 4 degrees every 4 frames
    for (int i = 0; i < 8; ++i) {
        rocking.push_back({1.5, 4, 2.0});
        rocking.push_back({1.5, 4, -2.0});
    }
    rocking.push_back({0, 10});
    laugh.push_back({0, 10});
    std::vector<Step> laugh_smile = laugh, laugh_brows = laugh;
    const std::vector<Case> cases = {
        {"a smile held still", kSmile, {{1.5, 30}, {0, 10}}, 1},
        {"a smile held with the head still but rolled from its rest", kSmile, {{1.5, 30, 10.0}, {0, 10}}, 0},
        {"a smile held with the head turned from its rest", kSmile, {{1.5, 30, 0, 0.3}, {0, 10}}, 0},
        {"a smile held with the head rocking", kSmile, rocking, 0},
        {"a smile held while the head sinks",
         kSmile,
         {{1.5, 6}, {1.5, 6, 0, 0, 0.02}, {1.5, 6, 0, 0, 0.04}, {1.5, 6, 0, 0, 0.06}, {0, 10}},
         0},
        {"a smile held with no rest known", kSmile, {{1.5, 30, 0, 0, 0, false}, {0, 10}}, 0},
        {"an open mouth swinging as in a laugh", kOpen, laugh, 0},
        {"a wide open mouth held still", kOpen, {{2.4, 30}, {0, 10}}, 1},
        {"a wide open mouth settling after a swing", kOpen, {{2.4, 3}, {1.0, 3}, {2.4, 3}, {2.2, 24}, {0, 10}}, 1},
        {"raised brows held still", kBrow, {{1.5, 30}, {0, 10}}, 1},
        {"raised brows with the head rolled", kBrow, {{1.5, 30, -10.0}, {0, 10}}, 0},
        // The fit throws one frame's pose about (the jaw's outline on an open mouth): the hold goes on; a head
        // turned or rolled away for longer cuts it off.
        {"a wide open mouth held still, one frame turned", kOpen, {{2.4, 8}, {2.4, 1, 0, 0.3}, {2.4, 24}, {0, 10}}, 1},
        {"a smile held still, one frame rolled", kSmile, {{1.5, 8}, {1.5, 1, 10.0}, {1.5, 24}, {0, 10}}, 1},
        {"a smile held still, one frame rolled by more than a still head's range",
         kSmile,
         {{1.5, 8}, {1.5, 1, 5.0}, {1.5, 12}, {0, 10}},
         1},
        {"a smile held, the head rolled by as much for three frames",
         kSmile,
         {{1.5, 8}, {1.5, 3, 5.0}, {1.5, 12}, {0, 10}},
         0},
        {"a wide open mouth held, the head turned away for three frames",
         kOpen,
         {{2.4, 8}, {2.4, 3, 0, 0.3}, {2.4, 24}, {0, 10}},
         0},
        {"a smile held, the head rolled for three frames", kSmile, {{1.5, 8}, {1.5, 3, 10.0}, {1.5, 24}, {0, 10}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream run;
        run.learn();
        for (const Step& step : c.script) {
            const ExpressionMeasures m = c.kind == kBrow   ? face(0, 1, brow_by(step.share))
                                         : c.kind == kOpen ? face(open_by(step.share))
                                                           : face(0, smile_by(step.share));
            HeadRest::Reading head;
            head.known = step.known;
            head.roll_degrees = step.roll;
            head.turn = head.face_turn = step.turn;  // a real turn moves the jaw's and the eyes' pose alike
            head.height = step.height;
            for (int i = 0; i < step.frames; ++i) {
                run.readings.push_back(run.expressions.update(m, run.t, kShipped, head));
                run.t += 1.0 / kFps;
            }
        }
        FaceExpressions::Expression R::*which = c.kind == kBrow   ? &R::raise_eyebrow
                                                : c.kind == kOpen ? &R::open_mouth
                                                                  : &R::smiling;
        EXPECT_EQ(run.stretches(which), c.stretches);
    }
    // A smile held still turns on the hold time after the plateau begins, and stays on while the head then moves
    // (the head lifted to scroll).
    Stream run;
    run.learn();
    HeadRest::Reading head;
    head.known = true;
    for (int i = 0; i < 60; ++i) {
        head.height = i < kHoldFrames + 2 ? 0.0 : 0.002 * (i - kHoldFrames - 2);
        run.readings.push_back(run.expressions.update(face(0, smile_by(1.5)), run.t, kShipped, head));
        run.t += 1.0 / kFps;
    }
    EXPECT_EQ(run.first_on(&R::smiling), kHoldFrames);
    EXPECT_EQ(run.stretches(&R::smiling), 1);
    EXPECT_TRUE(run.readings.back().smiling.on);
}

TEST(FaceExpressionsTest, AStillHeadWhoseJawAndNoseBaseMoveWithTheMouthHoldsAMouthOpenATurnOrANodCutsIt) {
    // The resting face's 68 points with the mouth opened by `open` pixels (the lower lip and the chin down);
    // pulled: the jaw's outline on one side drawn in and the nose base raised, as the fit does on an open mouth
    // under a still head; turn and nod: the nose moved across or down against the eyes (and the eyes a little).
    struct Move {
        double open = 0, pulled = 0, turn = 0, nod = 0;
    };
    auto points = [](const Move& m) {
        Points p = resting_face();
        for (int i = 0; i < 68; ++i) {
            double x = p[static_cast<std::size_t>(i)].x(), y = p[static_cast<std::size_t>(i)].y();
            if ((i >= 4 && i <= 12) || (i >= 55 && i <= 59) || (i >= 65 && i <= 67)) y += m.open;
            if (i >= 0 && i <= 3) x += m.pulled;
            if (i >= 31 && i <= 35) y -= 0.7 * m.pulled;
            if (i >= 27 && i <= 35) {
                x += m.turn;
                y += m.nod;
            }
            if (i >= 36 && i <= 47) x += 0.25 * m.turn;
            p[static_cast<std::size_t>(i)] = Coordinates(x, y);
        }
        return p;
    };
    using Pose = FaceExpressions::PlateauPose;
    struct Part {
        Move move;
        int frames;
    };
    struct Case {
        const char* name;
        std::vector<Part> held;  // after the rest, then the face at rest again for 15 frames
        Pose pose;               // the pose the plateau's tests read
        int stretches;
    };
    const Move open{60}, pull{60, 25};
    const std::vector<Case> cases = {
        {"a mouth held open, the head still", {{open, 40}}, Pose::both, 1},
        {"a mouth held open, the jaw and nose base pulled with it", {{pull, 40}}, Pose::both, 1},
        {"a mouth held open, the jaw and nose base pulled, the hold time alone",
         {{pull, kHoldFrames + 3}},
         Pose::both,
         1},
        {"a mouth held open with the head turned", {{{60, 0, 20}, 40}}, Pose::both, 0},
        {"a mouth held open with the head turned the other way", {{{60, 0, -20}, 40}}, Pose::both, 0},
        {"a mouth held open with the head nodded", {{{60, 0, 0, 22}, 40}}, Pose::both, 0},
        {"a mouth held open with the head lifted", {{{60, 0, 0, -18}, 40}}, Pose::both, 0},
        // The turn against the pull: the jaw's turn reads little of it (0.09 from the rest), the bridge's all.
        {"a mouth held open and pulled, the head turning partway through the hold",
         {{pull, 10}, {{60, 25, 20}, 30}},
         Pose::both,
         0},
        {"a mouth held open and pulled, the head turning the other way partway through the hold",
         {{pull, 10}, {{60, 25, -20}, 30}},
         Pose::both,
         0},
        // Turned or nodded for a moment and back: the plateau starts again, and what is left of the hold is short.
        {"a mouth held open and pulled, a turn and back partway through the hold",
         {{pull, 10}, {{60, 25, 20}, 6}, {pull, kHoldFrames - 6}},
         Pose::both,
         0},
        {"a mouth held open and pulled, a nod and back partway through the hold",
         {{pull, 10}, {{60, 25, 0, 22}, 6}, {pull, kHoldFrames - 6}},
         Pose::both,
         0},
        {"a mouth held open and pulled as long, the head still", {{pull, 10 + kHoldFrames}}, Pose::both, 1},
        {"a mouth held open, the jaw and nose base pulled, on the bridge's pose", {{pull, 40}}, Pose::bridge, 1},
        {"a mouth held open with the head turned, on the bridge's pose", {{{60, 0, 20}, 40}}, Pose::bridge, 0},
        // The jaw's turn and the nose base's pitch read the pulled points as a head turned and pitched away.
        {"a mouth held open, the jaw and nose base pulled, on the jaw's pose", {{pull, 40}}, Pose::jaw, 0},
        {"a mouth held open with the head turned, on the jaw's pose", {{{60, 0, 20}, 40}}, Pose::jaw, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceExpressions::Settings s = kShipped;
        s.pose = c.pose;
        s.pitch_pose = c.pose;
        FaceExpressions expressions;
        HeadRest rest;
        double t = 0;
        std::vector<R> readings;
        auto frames = [&](const Move& m, int n) {
            const Points p = points(m);
            const LandmarkMap map = as_map(p);
            for (int i = 0; i < n; ++i) {
                const HeadRest::Reading head = rest.against(HeadRest::pose_of(p, 0.5));
                readings.push_back(expressions.update(&map, t, s, head));
                rest.update(HeadRest::pose_of(p, 0.5), t);
                t += 1.0 / kFps;
            }
        };
        frames({}, 45);
        ASSERT_TRUE(rest.rest().has_value());
        readings.clear();
        for (const Part& part : c.held) frames(part.move, part.frames);
        frames({}, 15);
        int n = 0;
        bool was = false;
        for (const R& r : readings) {
            if (r.open_mouth.on && !was) ++n;
            was = r.open_mouth.on;
        }
        EXPECT_EQ(n, c.stretches);
    }
    // The pulled points move the jaw's turn and the nose base's pitch past the plateau's away limits and leave
    // the eyes' and bridge's pose within a still head's range.
    const HeadRest::Pose still = *HeadRest::pose_of(points({}), 0.5),
                         pulled = *HeadRest::pose_of(points({60, 25}), 0.5);
    EXPECT_GT(std::abs(pulled.turn - still.turn), FaceExpressions::kAwayTurn);
    EXPECT_GT(std::abs(pulled.pitch - still.pitch), FaceExpressions::kAwayPitch);
    EXPECT_LT(std::abs(pulled.face_turn - still.face_turn), 0.01);
    EXPECT_LT(std::abs(pulled.face_pitch - still.face_pitch), 0.01);
}

// The open-mouth stretches of a wide open mouth held still for 40 frames after the rest is learnt, the head's pose
// from its rest as given (the jaw's turn and nose base's pitch, the bridge's), then a neutral face.
int open_mouth_held_with_pose(const FaceExpressions::Settings& s, double turn, double pitch, double bridge_turn,
                              double bridge_pitch) {
    Stream run;
    run.learn();
    HeadRest::Reading head;
    head.known = true;
    head.turn = turn;
    head.pitch = pitch;
    head.face_turn = bridge_turn;
    head.face_pitch = bridge_pitch;
    for (int i = 0; i < 40; ++i, run.t += 1.0 / kFps)
        run.readings.push_back(run.expressions.update(face(open_by(2.4)), run.t, s, head));
    run.feed(face(), 10);
    return run.stretches(&R::open_mouth);
}

// A head's pose from its rest for open_mouth_held_with_pose, and the open-mouth stretches it should give.
struct HeldPoseCase {
    const char* name;
    double turn, pitch, bridge_turn, bridge_pitch;
    int stretches;
};

void expect_held_pose_cases(const FaceExpressions::Settings& s, const std::vector<HeldPoseCase>& cases) {
    for (const HeldPoseCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_mouth_held_with_pose(s, c.turn, c.pitch, c.bridge_turn, c.bridge_pitch), c.stretches);
    }
}

TEST(FaceExpressionsTest, OnBothPosesAHeadIsTurnedOrPitchedWhenTheJawAndTheBridgeShowItOrTheBridgeAloneClearly) {
    // A wide open mouth held still for 40 frames with the head's pose from its rest as given, on both poses: the
    // jaw's turn and pitch, the bridge's turn and pitch.
    const double jaw_turn = FaceExpressions::kAwayTurn, jaw_pitch = FaceExpressions::kAwayPitch;
    const double bridge_turn = FaceExpressions::kBridgeAwayTurn, bridge_pitch = FaceExpressions::kBridgeAwayPitch;
    const std::vector<HeldPoseCase> cases = {
        {"the jaw's turn pulled by the mouth, the bridge at rest", 2 * jaw_turn, 0, 0, 0, 1},
        {"the nose base's pitch pulled by the mouth, the bridge at rest", 0, 2 * jaw_pitch, 0, 0, 1},
        {"the jaw's turn pulled, the bridge's jitter within its limit", 2 * jaw_turn, 0, 0.8 * bridge_turn, 0, 1},
        {"the bridge's turn past its limit, the jaw at rest", 0, 0, 0.5 * (bridge_turn + jaw_turn), 0, 1},
        {"turned: the jaw and the bridge past their limits", 1.2 * jaw_turn, 0, 1.2 * bridge_turn, 0, 0},
        {"turned the other way", -1.2 * jaw_turn, 0, -1.2 * bridge_turn, 0, 0},
        {"pitched: the nose base and the bridge past their limits", 0, 1.2 * jaw_pitch, 0, 1.2 * bridge_pitch, 0},
        {"the bridge turned past the jaw's limit, the jaw's turn cancelled by the mouth", 0, 0, 1.2 * jaw_turn, 0, 0},
        {"the bridge pitched past the jaw's limit, the nose base at rest", 0, 0, 0, 1.2 * jaw_pitch, 0},
        // Turn and pitch are parts of their own: the nose base's pitch and the bridge's turn are no pitch and no turn.
        {"the nose base's pitch and the bridge's turn past their limits", 0, 1.2 * jaw_pitch,
         0.5 * (bridge_turn + jaw_turn), 0, 1},
    };
    FaceExpressions::Settings s = kShipped;
    s.pose = FaceExpressions::PlateauPose::both;
    s.pitch_pose = FaceExpressions::PlateauPose::both;
    expect_held_pose_cases(s, cases);
}

TEST(FaceExpressionsTest, TheShippedTurnNeedsTheJawAndTheBridgeAndThePitchIsTheNoseBasesAlone) {
    // A wide open mouth held still for 40 frames with the head's pose from its rest as given, on the shipped
    // settings: the turn on both poses, the pitch on the nose base's.
    const double jaw_turn = FaceExpressions::kAwayTurn, jaw_pitch = FaceExpressions::kAwayPitch;
    const double bridge_turn = FaceExpressions::kBridgeAwayTurn, bridge_pitch = FaceExpressions::kBridgeAwayPitch;
    const std::vector<HeldPoseCase> cases = {
        {"at rest", 0, 0, 0, 0, 1},
        {"the jaw's turn pulled by the mouth, the bridge at rest", 2 * jaw_turn, 0, 0, 0, 1},
        {"the jaw's turn pulled, the bridge's jitter within its limit", 2 * jaw_turn, 0, 0.8 * bridge_turn, 0, 1},
        {"turned: the jaw and the bridge past their limits", 1.2 * jaw_turn, 0, 1.2 * bridge_turn, 0, 0},
        {"turned the other way", -1.2 * jaw_turn, 0, -1.2 * bridge_turn, 0, 0},
        {"the bridge turned past the jaw's limit, the jaw's turn cancelled by the mouth", 0, 0, 1.2 * jaw_turn, 0, 0},
        {"nodded: the nose base and the bridge past their limits", 0, 1.2 * jaw_pitch, 0, 1.2 * bridge_pitch, 0},
        {"lifted: the nose base and the bridge past their limits the other way", 0, -1.2 * jaw_pitch, 0,
         -1.2 * bridge_pitch, 0},
        {"the bridge pitched past the jaw's limit, the nose base at rest", 0, 0, 0, 1.2 * jaw_pitch, 1},
    };
    ASSERT_EQ(kShipped.pose, FaceExpressions::PlateauPose::both);
    ASSERT_EQ(kShipped.pitch_pose, FaceExpressions::PlateauPose::jaw);
    expect_held_pose_cases(kShipped, cases);
}

TEST(FaceExpressionsTest, ThePitchsOwnPoseAndAwayLimitMoveOnlyThePitchsTest) {
    // A wide open mouth held still for 40 frames with the head's pose from its rest as given; the turn on the
    // jaw's pose throughout.
    using Pose = FaceExpressions::PlateauPose;
    struct Case {
        const char* name;
        std::optional<Pose> pitch_pose;
        double away_pitch;  // in kAwayPitch
        double turn, pitch, bridge_turn, bridge_pitch;
        int stretches;
    };
    const double jaw_turn = FaceExpressions::kAwayTurn, jaw_pitch = FaceExpressions::kAwayPitch;
    const double bridge_turn = FaceExpressions::kBridgeAwayTurn, bridge_pitch = FaceExpressions::kBridgeAwayPitch;
    const std::vector<Case> cases = {
        {"the nose base pitched, on the turn's pose", std::nullopt, 1, 0, 1.2 * jaw_pitch, 0, 0, 0},
        {"the nose base pitched, the bridge at rest, the pitch on the bridge", Pose::bridge, 1, 0, 2 * jaw_pitch, 0, 0,
         1},
        {"the bridge pitched, the pitch on the bridge", Pose::bridge, 1, 0, 0, 0, 1.2 * bridge_pitch, 0},
        {"the bridge turned, the pitch on the bridge: the turn is the jaw's", Pose::bridge, 1, 0, 0, 1.2 * bridge_turn,
         0, 1},
        {"the jaw turned, the pitch on the bridge", Pose::bridge, 1, 1.2 * jaw_turn, 0, 0, 0, 0},
        {"the nose base pitched within a wider away pitch", std::nullopt, 2, 0, 1.5 * jaw_pitch, 0, 0, 1},
        {"the nose base pitched past a wider away pitch", std::nullopt, 2, 0, 2.5 * jaw_pitch, 0, 0, 0},
        {"the jaw turned, a wider away pitch", std::nullopt, 2, 1.2 * jaw_turn, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaceExpressions::Settings s = kShipped;
        s.pose = Pose::jaw;
        s.pitch_pose = c.pitch_pose;
        s.away_pitch = c.away_pitch * FaceExpressions::kAwayPitch;
        EXPECT_EQ(open_mouth_held_with_pose(s, c.turn, c.pitch, c.bridge_turn, c.bridge_pitch), c.stretches);
    }
}

TEST(FaceExpressionsTest, AGrinIsASmileAWideOpenMouthAnOpenMouthAndTheFirstOneHolds) {
    {
        SCOPED_TRACE("grin: the smile is the stronger");
        Stream run;
        run.learn();
        run.feed(face(open_by(1.2), smile_by(2.0)), 30);
        EXPECT_EQ(run.stretches(&R::smiling), 1);
        EXPECT_EQ(run.stretches(&R::open_mouth), 0);
    }
    {
        SCOPED_TRACE("a toothy grin whose lips part further than a click's open mouth: a smile by its shape");
        Stream run;
        run.learn();
        const ExpressionMeasures grin = face(open_by(2.0), smile_by(1.5));
        ASSERT_LT(grin.aspect, FaceExpressions::kGrinAspect);
        run.feed(grin, 30);
        EXPECT_EQ(run.stretches(&R::smiling), 1);
        EXPECT_EQ(run.stretches(&R::open_mouth), 0);
    }
    for (const bool spread : {true, false}) {
        // Teeth shown between lips drawn flat (the inner lips apart by 0.15 of the corners' distance) on a face
        // that rests smiling a little, so the corners spread by less than the smile's threshold: a smile, not
        // an open mouth. The same flat opening with the corners at rest is an open mouth.
        SCOPED_TRACE(spread ? "teeth between flat lips, the corners spread below the smile's threshold"
                            : "the same flat opening, the corners at rest");
        Stream run;
        run.learn();
        ExpressionMeasures flat = face(open_by(1.7), spread ? smile_by(0.6) : 1.0);
        flat.aspect = 0.15;
        run.feed(flat, 30);
        EXPECT_EQ(run.stretches(&R::open_mouth), spread ? 0 : 1);
        EXPECT_EQ(run.stretches(&R::smiling), spread ? 1 : 0);
    }
    {
        SCOPED_TRACE("a mouth opened tall with its corners spread (a shout in a smile): an open mouth");
        Stream run;
        run.learn();
        const ExpressionMeasures shout = face(open_by(3.5), smile_by(1.5));
        ASSERT_GT(shout.aspect, FaceExpressions::kGrinAspect);
        run.feed(shout, 30);
        EXPECT_EQ(run.stretches(&R::open_mouth), 1);
        EXPECT_EQ(run.stretches(&R::smiling), 0);
    }
    {
        SCOPED_TRACE("wide-open mouth that widens a little");
        Stream run;
        run.learn();
        run.feed(face(open_by(3.0), smile_by(1.2)), 30);
        EXPECT_EQ(run.stretches(&R::open_mouth), 1);
        EXPECT_EQ(run.stretches(&R::smiling), 0);
    }
    {
        SCOPED_TRACE("an open mouth that turns into a laugh stays an open mouth until it closes");
        Stream run;
        run.learn();
        run.feed(face(open_by(1.5)), 25);
        run.feed(face(open_by(1.5), smile_by(3)), 10);
        // Mouth shut, still smiling: a smile of its own once the mouth has held still for the hold time.
        run.feed(face(0, smile_by(3)), 30);
        EXPECT_EQ(run.stretches(&R::open_mouth), 1);
        EXPECT_EQ(run.stretches(&R::smiling), 1);
        // The mouth's opening is the median of the last kOpeningFrames frames: it is seen shut that many frames
        // late, less one, over two.
        EXPECT_EQ(run.first_on(&R::smiling), 35 + kHoldFrames + static_cast<int>(FaceExpressions::kOpeningFrames / 2));
        for (const auto& r : run.readings) EXPECT_FALSE(r.open_mouth.on && r.smiling.on);
    }
}

// Lips apart over the teeth with the corners spread between the smile's rise and its threshold: drawn up to the
// upper lip (a smile with the lips apart) a smile, pulled down as a dropped jaw pulls them an open mouth, and a
// mouth opened tall an open mouth however its corners go.
TEST(FaceExpressionsTest, LipsApartWithTheCornersDrawnUpAreASmile) {
    struct Case {
        const char* name;
        double open, smile;  // the lips' opening and the corners' spread, in thresholds
        double lift;         // the corners' drop below the upper lip from the neutral face's
        int open_mouth, smiling;
    };
    const std::vector<Case> cases = {
        {"corners drawn up level with the upper lip", 1.5, 0.7, 0.0, 0, 1},
        {"corners drawn up a little below it", 1.5, 0.7, FaceExpressions::kGrinLift - 0.01, 0, 1},
        {"corners pulled down by the jaw", 1.5, 0.7, FaceExpressions::kGrinLift + 0.01, 1, 0},
        {"corners drawn up, spread below the smile's rise", 1.5, 0.4, 0.0, 1, 0},
        {"corners drawn up, the mouth opened tall", 3.5, 0.7, 0.0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream run;
        run.learn();
        ExpressionMeasures held = face(open_by(c.open), smile_by(c.smile));
        held.lift = face().lift + c.lift;
        ASSERT_EQ(held.aspect < FaceExpressions::kGrinAspect, c.open < 3);
        run.feed(held, 45);
        run.feed(face(), 10);
        EXPECT_EQ(run.stretches(&R::open_mouth), c.open_mouth);
        EXPECT_EQ(run.stretches(&R::smiling), c.smiling);
    }
}

// The measures with the image's dark inside of the mouth, when the caller gives it at all.
ExpressionMeasures seen_dark(ExpressionMeasures m, bool image, double dark) {
    if (image) m.dark = dark;
    return m;
}

// The neutral face learnt with its dark inside at 0.05, the readings of the learning dropped.
void learn_seen_neutral(Stream& run, bool image) {
    run.feed(seen_dark(face(), image, 0.05), static_cast<int>(FaceExpressions::kLearnSeconds * kFps) + 2);
    run.readings.clear();
}

// The lips' points read a mouth opened a little over the teeth below the rise; the image's dark inside of the
// mouth, above its neutral and still, lowers the rise to "expression_seen_open_rise". Teeth or a moustache
// (no dark inside) and talk (a dark inside that moves) leave the usual rise.
TEST(FaceExpressionsTest, AMouthTheImageSeesOpenAndStillHoldsOnALowerRise) {
    struct Case {
        const char* name;
        bool image;          // the caller gives the dark inside at all
        double share;        // the lips' opening, in open-mouth thresholds
        double dark, swing;  // the dark inside while open (neutral 0.05), and how far it moves every 2 frames
        int stretches;
    };
    const std::vector<Case> cases = {
        {"seen open and still", true, 0.62, 0.08, 0, 1},
        {"no image: the points alone", false, 0.62, 0.08, 0, 0},
        {"teeth shown: no dark inside", true, 0.62, 0.055, 0, 0},
        {"the dark inside moves as in talk", true, 0.62, 0.08, 0.03, 0},
        {"below the lower rise", true, 0.4, 0.08, 0, 0},
        {"open as wide as the usual rise wants, no image needed", false, 1.2, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto with = [&c](ExpressionMeasures m, double dark) { return seen_dark(m, c.image, dark); };
        Stream run;
        learn_seen_neutral(run, c.image);
        for (int i = 0; i < 45; ++i) run.feed(with(face(open_by(c.share)), c.dark + ((i / 2) % 2 ? c.swing : 0)));
        run.feed(with(face(), 0.05), 10);
        EXPECT_EQ(run.stretches(&R::open_mouth), c.stretches);
        if (c.stretches == 1) {
            // The hold time after the dark inside has been still for kDarkSteadySeconds (its median settled).
            EXPECT_LE(run.first_on(&R::open_mouth),
                      kHoldFrames + static_cast<int>(FaceExpressions::kDarkSteadySeconds * kFps) + 6);
        }
    }
}

// The fit's points jitter on a mouth held open and still: the opening swings by a syllable's share while it stays
// above the open mouth's threshold. With the image's dark inside still that is no talk and the mouth clicks; the
// dark inside moving with the swing, or no image to tell, is talk and nothing clicks.
TEST(FaceExpressionsTest, AMouthHeldOpenWhoseOpeningJittersIsNoTalkWhereTheDarkInsideStaysPut) {
    struct Case {
        const char* name;
        bool image;    // the caller gives the dark inside at all
        double swing;  // how far the dark inside moves with the opening (neutral 0.05, open 0.08)
        bool talking;
        int open_mouth;
    };
    const std::vector<Case> cases = {
        {"the dark inside still", true, 0, false, 1},
        {"the dark inside moving by less than kSyllableDark", true, FaceExpressions::kSyllableDark * 0.6, false, 1},
        {"the dark inside moving with the swing", true, 0.02, true, 0},
        {"no image", false, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto with = [&c](ExpressionMeasures m, double dark) { return seen_dark(m, c.image, dark); };
        Stream run;
        learn_seen_neutral(run, c.image);
        // Three frames at 2 thresholds, three at 3, for two seconds.
        for (int i = 0; i < 60; ++i) {
            const bool up = (i / 3) % 2 == 1;
            run.feed(with(face(open_by(up ? 3.0 : 2.0)), 0.08 + (up ? c.swing : 0)));
        }
        run.feed(with(face(), 0.05), 10);
        bool talking = false;
        for (const auto& r : run.readings) talking = talking || r.talking;
        EXPECT_EQ(talking, c.talking);
        EXPECT_EQ(run.stretches(&R::open_mouth), c.open_mouth);
        EXPECT_EQ(run.stretches(&R::smiling), 0);
    }
}

// A grin is a smile by the mouth's shape, but a mouth the image sees open (its dark inside above its neutral)
// with the corners near the smile's threshold is an open mouth whatever its shape: teeth shown in a smile
// leave the dark inside near its rest, a broad smile keeps its corners further out. Without the image the
// shape alone decides.
TEST(FaceExpressionsTest, AGrinShapedOpenMouthTheImageSeesDarkIsNoSmile) {
    struct Case {
        const char* name;
        bool image;    // the caller gives the dark inside at all
        double dark;   // the dark inside while held (neutral 0.05)
        double smile;  // the corners' spread, in smile thresholds
        int open, smiling;
    };
    const std::vector<Case> cases = {
        {"corners at the smile's threshold, the mouth seen open", true, 0.08, 1.1, 1, 0},
        {"the same shape, no image: a grin", false, 0, 1.1, 0, 1},
        {"the same shape over teeth: a grin", true, 0.053, 1.1, 0, 1},
        {"the same shape, a little dark between the teeth: a grin", true, 0.06, 1.1, 0, 1},
        {"a broad smile showing the dark between its teeth: a smile", true, 0.08, 2.0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto with = [&c](ExpressionMeasures m, double dark) { return seen_dark(m, c.image, dark); };
        Stream run;
        learn_seen_neutral(run, c.image);
        const ExpressionMeasures held = with(face(open_by(1.2), smile_by(c.smile)), c.dark);
        ASSERT_LT(held.aspect, FaceExpressions::kGrinAspect);
        run.feed(held, 45);
        run.feed(with(face(), 0.05), 10);
        EXPECT_EQ(run.stretches(&R::open_mouth), c.open);
        EXPECT_EQ(run.stretches(&R::smiling), c.smiling);
    }
}

TEST(FaceExpressionsTest, TheNeutralFaceFollowsSlowChangesButNotExpressions) {
    Stream run;
    run.learn();
    // Brows that settle higher over a minute (lighting, posture): no raise.
    for (int i = 0; i <= 60 * 30; ++i) run.feed(face(0, 1, 0.1 * i / (60.0 * 30)));
    EXPECT_EQ(run.stretches(&R::raise_eyebrow), 0);
    // Followed with a lag of about the time constant times the rate of change.
    EXPECT_NEAR(run.expressions.neutral().brow, 0.45 + 0.1 - FaceExpressions::kFollowSeconds * 0.1 / 60, 0.01);
    // A smile held for 10 s does not become the rest: it is on the whole time.
    run.readings.clear();
    run.feed(face(0, 1.4, 0.1), 300);
    EXPECT_EQ(run.stretches(&R::smiling), 1);
    EXPECT_TRUE(run.readings.back().smiling.on);
    EXPECT_NEAR(run.expressions.neutral().width, 0.8, 1e-9);
    // A mouth more closed than its rest becomes the rest within seconds.
    run.feed(face(-0.015, 1, 0.1), 90);
    EXPECT_NEAR(run.expressions.neutral().gap, 0.005, 0.002);

    // A smile held for 20 s with the head turned away from its rest (none begins there) is not learnt as the
    // rest either: turned back, the face at rest a moment and the same smile held still clicks.
    Stream away;
    away.learn();
    HeadRest::Reading head;
    head.known = true;
    head.turn = head.face_turn = 0.3;
    for (int i = 0; i < 20 * 30; ++i, away.t += 1.0 / kFps)
        away.readings.push_back(away.expressions.update(face(0, smile_by(1.5)), away.t, kShipped, head));
    EXPECT_EQ(away.stretches(&R::smiling), 0);
    EXPECT_NEAR(away.expressions.neutral().width, 0.8, 1e-9);
    head.turn = head.face_turn = 0;
    for (int i = 0; i < 40; ++i, away.t += 1.0 / kFps)
        away.readings.push_back(away.expressions.update(face(0, i < 10 ? 1 : smile_by(1.5)), away.t, kShipped, head));
    EXPECT_EQ(away.stretches(&R::smiling), 1);
}

TEST(FaceExpressionsTest, ALostFaceEndsTheExpressionAndALongAbsenceLearnsAgain) {
    Stream run;
    run.learn();
    run.feed(face(open_by(2)), 25);
    EXPECT_TRUE(run.readings.back().open_mouth.on);
    run.feed(std::nullopt, 30);  // one second without a face
    EXPECT_FALSE(run.readings.back().open_mouth.on);
    EXPECT_TRUE(run.readings.back().learnt);
    run.feed(face(), 1);
    EXPECT_TRUE(run.readings.back().learnt);
    run.feed(std::nullopt, static_cast<int>(FaceExpressions::kRelearnSeconds * kFps) + 1);
    run.feed(face(), 1);
    EXPECT_FALSE(run.readings.back().learnt);
}

TEST(FaceExpressionsTest, AGlimpseOfAFaceDoesNotDecideTheNeutralFace) {
    // Frames of a face that hold kLearnSeconds between the first and the last.
    const int learn_frames = static_cast<int>(std::ceil(FaceExpressions::kLearnSeconds * kFps)) + 1;
    // A face seen for 0.4 s at the edge of the view (its mouth measured narrow), gone for 2 s, then the
    // user at rest, then an open-mouthed smile: the lips far apart, the corners a little wider.
    const ExpressionMeasures glimpse = face(0, 0.75), laugh = face(open_by(2), smile_by(0.8));
    Stream run;
    run.feed(glimpse, 12);
    run.feed(std::nullopt, 60);
    run.feed(face(), learn_frames - 1);
    EXPECT_FALSE(run.readings.back().learnt) << "learnt before 1.5 s of this face were seen";
    run.feed(face(), 30);
    EXPECT_TRUE(run.readings.back().learnt);
    EXPECT_NEAR(run.expressions.neutral().width, 0.8, 1e-9);
    run.readings.clear();
    run.feed(laugh, 30);
    EXPECT_EQ(run.stretches(&R::open_mouth), 1);
    EXPECT_EQ(run.stretches(&R::smiling), 0);
    // A dropout of a few frames while learning is no glimpse: the face seen before it still counts, and
    // the dropout does not.
    Stream steady;
    steady.feed(face(), 25);
    steady.feed(std::nullopt, 5);
    steady.feed(face(), learn_frames - 25);
    EXPECT_FALSE(steady.readings.back().learnt);
    steady.feed(face(), 1);
    EXPECT_TRUE(steady.readings.back().learnt);
}

// ---- the head position reads the detector's expressions ----

TEST(HeadPositionExpressionTest, TheDetectorsExpressionsDecideTheirPrimitives) {
    HeadThresholds t;
    t.smiling = 0.3;
    t.open_mouth = 0.6;
    t.fish_face = 0.17;
    t.raise_eyebrow = 0.23;
    t.eyes_close = 0.2;
    t.turn_left = 0.6;
    t.turn_right = 1.6;
    t.rotate_left = t.rotate_right = -0.15;
    const NoseBoxSettings box{0.04, 0.5, 0.5};
    auto landmarks = [](bool with_entries, bool open, bool smile, bool brow) {
        auto map = std::make_shared<LandmarkMap>(as_map(resting_face()));
        map->set("nose_point", Coordinates(0.5, 0.5));
        if (with_entries) {
            map->set(HeadLandmarkDetector::kOpenMouthExpression, Coordinates(open ? 1.0 : 0.0, open ? 1 : 0));
            map->set(HeadLandmarkDetector::kSmilingExpression, Coordinates(0.0, smile ? 1 : 0));
            map->set(HeadLandmarkDetector::kRaiseEyeBrowExpression, Coordinates(0.0, brow ? 1 : 0));
            map->set(HeadLandmarkDetector::kTalking, Coordinates(open ? 1 : 0, open ? 1 : 0));
        }
        return LandmarkMapPtr(map);
    };
    // Entries on: the primitives follow them.
    HeadPosition on(landmarks(true, true, false, true), nullptr, t, box);
    EXPECT_EQ(on.get_primitive("open_mouth"), true);
    EXPECT_EQ(on.get_primitive("smiling"), false);
    EXPECT_EQ(on.get_primitive("raise_eye_brow"), true);
    EXPECT_EQ(on.get_primitive("talking"), true);
    // Entries off: the same face's biometrics are not asked.
    t.raise_eyebrow = 0.0;  // every face's eyebrow distance passes it
    HeadPosition off(landmarks(true, false, false, false), nullptr, t, box);
    EXPECT_EQ(off.get_primitive("raise_eye_brow"), false);
    EXPECT_EQ(off.get_primitive("talking"), false);
    // Without entries (a position built from landmarks alone) the biometrics decide.
    HeadPosition plain(landmarks(false, false, false, false), nullptr, t, box);
    EXPECT_EQ(plain.get_primitive("raise_eye_brow"), true);
    EXPECT_EQ(plain.get_primitive("talking"), false);
}

}  // namespace
}  // namespace gestrel
