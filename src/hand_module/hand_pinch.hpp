#pragma once
// Whether a long finger's tip touches the thumb's, judged on the hand's landmarks of one frame and,
// when known, on the same hand's judgement of the frame before.
#include "core/raw_data.hpp"

namespace gestrel::hand {

// The points a finger's pinch is judged on, in the hand's normalised coordinates.
struct PinchPoints {
    const Coordinates& wrist;
    const Coordinates& thumb_tip;
    const Coordinates& thumb_upperj;
    const Coordinates& tip;           // the finger's
    const Coordinates& upperj;        // the joint behind the tip
    const Coordinates& middle_joint;  // the lower joint of the index and middle finger, else the upper
    double palm_scalar;
};

struct PinchState {
    bool touching = false;  // by this frame alone
    bool pinched = false;   // the primitive
};

// The pinch ratio: the distance of the two tips in the picture, with their difference in depth counted
// only beyond what the landmark model gets wrong on touching tips, over the hand's size (the palm
// scalar, or twelve fingertip lengths where the fingertip looks smaller than that: a tip seen end-on,
// curled away or hidden).
double pinch_ratio(const PinchPoints& p);

// Cosine of the angle between the directions a0 -> a1 and b0 -> b1 (3-D); NaN for a zero-length one.
double cosine(const Coordinates& a0, const Coordinates& a1, const Coordinates& b0, const Coordinates& b1);

// Touching: the pinch ratio is under the sensitivity, the finger is not lying beside the thumb, and
// it is not curled under it. Pinched: touching on this frame and the one before (one frame of a hand
// is no pinch), then held until the ratio grows past 1.5 times the sensitivity. `before` null: no
// frame before is known, and this one decides alone.
PinchState pinch_state(const PinchPoints& p, double sensitivity, const PinchState* before);

}  // namespace gestrel::hand
