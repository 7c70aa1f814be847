#pragma once
// The head's own resting pose, so that a tilt is a movement away from it and not from upright: a head that
// rests rolled, turned (a face near the edge of the picture) or low is at rest there.
//
// The pose of a face: its roll (degrees of the line through the two eye centres, image coordinates, positive
// when the face's right-hand side of the picture is lower), its turn (from the ratio d(30, 1) / d(30, 15) of
// the 68-point layout: the nose tip against the sides of the face at its height, which the lower jaw leaves
// alone when the mouth opens or smiles; 2 tanh(L / 2) of its logarithm L, which is near L on a frontal face,
// counts both sides alike and grows with the tangent of the yaw, so that a few degrees count alike on a
// frontal face and on one that rests turned) and its height (y of the nose point, a fraction of the image
// height). All must hold still for a rest, and all are measured from it.
// - The first rest is learnt once the face has held still for kLearnSeconds (roll within kStillDegrees,
//   turn within kStillTurn); until then there is no rest and nothing is a tilt or a turn.
// - While the face holds still, for kSettleSeconds, the rest becomes the median of those frames: it
//   follows a head that settles slowly, and a head that moves to a new rest for good has it there after
//   kSettleSeconds (a deliberate tilt, held for well under that, stays a tilt).
// - The rest before is kept: a face back within kNearDegrees of it (and kNearTurn) is at rest at once, and
//   becomes the rest again once it holds still there for kReturnSeconds.
// - A face gone for kForgetSeconds is a new user or a new seat: its rest is learnt again.
// - While `hold` is given (the face is scrolling) the rest does not settle anew: a head held low to scroll
//   is not a new rest.
//
//   HeadRest rest;
//   HeadRest::Reading r = rest.update(HeadRest::pose_of(points), clock_seconds());
//   if (r.known && r.roll_degrees >= 8.5) ...  // rolled to the right of its rest
#include <deque>
#include <optional>
#include <vector>

#include "core/raw_data.hpp"

namespace gestrel {

class HeadRest {
public:
    static constexpr double kLearnSeconds = 0.5;
    static constexpr double kSettleSeconds = 2.0;
    static constexpr double kReturnSeconds = 0.2;
    static constexpr double kForgetSeconds = 5.0;
    static constexpr double kStillDegrees = 3.0;  // range of roll over a still stretch
    static constexpr double kStillTurn = 0.12;    // range of the turn over a still stretch
    static constexpr double kStillHeight = 0.03;  // range of the nose height over a still stretch
    static constexpr double kNearDegrees = 3.0, kNearTurn = 0.08, kNearHeight = 0.02;
    static constexpr double kFaceTurnScale = 2.5, kFacePitchScale = 0.4;

    struct Pose {
        double roll_degrees = 0;
        double turn = 0;    // 2 tanh(L / 2), L the log of d(30, 1) / d(30, 15)
        double height = 0;  // y of the nose point (image heights)
        double pitch = 0;   // log of the eye-line-to-nose length over the eye-centre distance
        // The turn and pitch again from points the mouth and jaw leave alone (eye corners, nose bridge),
        // scaled to read about as turn and pitch do on a head that turns or nods.
        double face_turn = 0;   // kFaceTurnScale times the bridge's offset along the eye line over the eye distance
        double face_pitch = 0;  // kFacePitchScale times the log of the eye-line-to-bridge length over the eye distance
    };
    struct Reading {
        bool known = false;                    // false: no rest yet (or no face): no tilt, no turn
        double roll_degrees = 0;               // roll from the rest
        double turn = 0;                       // turn from the rest (the pose's turn less the rest's)
        double height = 0;                     // nose height from the rest's (image heights, positive lower)
        double pitch = 0;                      // pitch from the rest's (logarithm of the nose length's ratio)
        double face_turn = 0, face_pitch = 0;  // Pose::face_turn and face_pitch from the rest's
    };

    // pts: the 68 face points in layout order; height: the nose point's y. None for a degenerate face (eyes
    // on one point, a side of the face on the nose tip).
    static std::optional<Pose> pose_of(const std::vector<Coordinates>& pts, double height = 0);
    // landmarks: "0".."67" and "nose_point", null without a face.
    static std::optional<Pose> pose_of(const LandmarkMap* landmarks);

    // pose: the frame's, none without a face. now: seconds of the program's clock. hold: no new rest
    // settles in this frame.
    Reading update(const std::optional<Pose>& pose, double now, bool hold = false);

    // The pose against the rest known so far, without learning from it.
    Reading against(const std::optional<Pose>& pose) const;

    const std::optional<Pose>& rest() const { return _rest; }
    const std::optional<Pose>& previous() const { return _previous; }

private:
    struct Sample {
        Pose pose;
        double t;
    };
    // The poses of the last `seconds` are all within the still ranges, and they span that long.
    bool _still_for(double seconds, double now) const;
    Pose _median_since(double since) const;
    static bool _near(const Pose& a, const Pose& b);

    std::deque<Sample> _samples;
    std::optional<Pose> _rest, _previous;
    std::optional<double> _last_face;
};

}  // namespace gestrel
