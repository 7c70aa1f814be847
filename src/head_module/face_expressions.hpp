#pragma once
// Facial expressions judged against the user's own neutral face, followed from frame to frame.
//
// The measures use face geometry that a turned, pitched or nearer head and closed eyes leave alone: the
// face's axes come from the eye corners (roll), widths are taken along the eye line in eye-centre
// distances (both shrink alike when the head turns), heights across it in lengths from the eye line to
// the base of the nose (both shrink alike when the head pitches), and the brows are measured from the
// eye corners, never from the lids.
//
// The neutral face is learnt over the first seconds a face is followed (until then no expression is
// judged: a missed click is better than a false one) and then follows slow changes while the face
// rests; each expression is the change from it, compared with its threshold of "modules/head" read in
// these units:
//   "open_mouth" t: the inner lips part by t / 4 of the eye-line-to-nose length more than at rest, or the
//     lower lip drops from the nose base by t / (4 kDropShare) of it more than at rest (the fit can lay
//     the inner lip points on one line on a mouth opened in a grimace or round a tongue);
//   "smiling" t: the mouth corners spread to (1 + 0.6 t) times their resting width;
//   "raise_eyebrow" t: the brows rise by t / 2 of the eye-line-to-nose length above their rest.
// An expression turns on after it has held its threshold for kMinSeconds and off when it falls below
// kOffShare of it (hysteresis), so a held expression is one stretch and a flicker none. Open mouth and
// smile exclude each other: the first to turn on holds until it ends; on the same frame the stronger
// (against its threshold) wins, so a grin is a smile and a wide-open mouth an open mouth.
//
//   FaceExpressions expressions;
//   FaceExpressions::Readings r = expressions.update(&landmarks, clock_seconds(), thresholds);
//   if (r.learnt && r.open_mouth.on) ...
#include <optional>
#include <vector>

#include "core/raw_data.hpp"

namespace gestrel {

// The expression measures of one face (68 points, pixels).
struct ExpressionMeasures {
    double gap = 0;    // inner lip opening / eye-line-to-nose length
    double width = 0;  // mouth corner distance / eye-centre distance
    double brow = 0;   // brow height over the eye corners / eye-line-to-nose length
    double drop = 0;   // lower lip's bottom below the nose base / eye-line-to-nose length
    // p: the 68 points in layout order (ValueError for another count). None for a degenerate face (eyes
    // on one point, the nose on or above the eye line).
    static std::optional<ExpressionMeasures> of(const std::vector<Coordinates>& p);
};

class FaceExpressions {
public:
    static constexpr double kLearnSeconds = 1.5;       // the first neutral face
    static constexpr double kFollowSeconds = 20.0;     // time constant of following a resting face
    static constexpr double kMouthCloseSeconds = 1.0;  // a mouth more closed than its rest is followed faster
    static constexpr double kRelearnSeconds = 5.0;     // no face this long: the next face is learnt anew
    static constexpr double kMinSeconds = 0.2;
    static constexpr double kOffShare = 0.6;
    static constexpr double kOpenScale = 0.25, kSmileScale = 0.6, kBrowScale = 0.5;
    static constexpr double kDropShare = 0.5;  // share of the lower lip's drop counted as lip opening

    struct Thresholds {
        double open_mouth = 0, smiling = 0, raise_eyebrow = 0;
    };
    struct Expression {
        double value = 0;  // the change from neutral, in threshold units
        bool on = false;
    };
    struct Readings {
        bool learnt = false;  // false: no neutral face yet, every expression off
        Expression open_mouth, smiling, raise_eyebrow;
    };

    // landmarks: a map holding "0".."67", null without a face. now: seconds of the program's clock.
    Readings update(const LandmarkMap* landmarks, double now, const Thresholds& t);
    Readings update(const std::optional<ExpressionMeasures>& face, double now, const Thresholds& t);

    bool learnt() const { return _learnt; }
    const ExpressionMeasures& neutral() const { return _neutral; }

private:
    struct Hold {
        bool on = false;
        std::optional<double> above_since;  // when the value last rose to its threshold
    };
    void _learn(const ExpressionMeasures& m, double now);
    void _follow(const ExpressionMeasures& m, double dt, const Readings& r);
    static bool _step(Hold& hold, double value, double threshold, double now);

    bool _learnt = false;
    std::optional<double> _learn_start, _last_face, _last_time;
    std::vector<ExpressionMeasures> _samples;
    ExpressionMeasures _neutral;
    Hold _open, _smile, _brow;
};

}  // namespace gestrel
