#include "hand_module/hand_pinch.hpp"

#include <algorithm>
#include <cmath>

namespace gestrel::hand {

namespace {

// Chosen on MediaPipe's landmarks of real hands (touching pinches, fists, hands at rest, open and
// clawing hands, thumbs-up), as fractions of the palm scalar unless said otherwise:
// - the depths of two touching tips disagree by up to about 0.1;
// - touching pads put the tip landmarks about a fingertip apart, so the limit follows the fingertip
//   where it looks smaller than a twelfth of the palm scalar;
// - a finger lying beside the thumb, both pointing the same way (within about 25 degrees), meets it
//   only in the picture;
// - a finger curled under the thumb is no pinch: its tip must reach beyond its middle joint (reach over
//   1.05, as in a beak), or, where the finger rounds onto the thumb (a ring, a grip), nearly so (0.85)
//   with the thumb's tip well away from the finger's middle joint (0.18), where a fist or a hand at
//   rest lays the thumb;
// - once pinched, a pinch is let go only when the ratio passes 1.5 times the limit, so that a held
//   pinch does not flicker.
constexpr double kDepthTolerance = 0.08;
constexpr double kFingertipsPerPalm = 12.0;
constexpr double kSideBySide = 0.9;
constexpr double kBeakReach = 1.05;
constexpr double kRingReach = 0.85;
constexpr double kRingOpening = 0.18;
constexpr double kRelease = 1.5;

double distance(const Coordinates& a, const Coordinates& b, std::size_t dims = 3) {
    double sum = 0.0;
    for (std::size_t i = 0; i < dims; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum);
}

// Not beside the thumb and not curled under it. NaN for a degenerate hand makes it false.
bool shaped_as_pinch(const PinchPoints& p) {
    if (!(cosine(p.upperj, p.tip, p.thumb_upperj, p.thumb_tip) < kSideBySide)) return false;
    const double reach = distance(p.wrist, p.tip) / distance(p.wrist, p.middle_joint);
    const double opening = distance(p.thumb_tip, p.middle_joint, 2) / p.palm_scalar;
    return reach > kBeakReach || (reach > kRingReach && opening > kRingOpening);
}

}  // namespace

double cosine(const Coordinates& a0, const Coordinates& a1, const Coordinates& b0, const Coordinates& b1) {
    double dot = 0.0, a = 0.0, b = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
        const double u = a1[i] - a0[i];
        const double v = b1[i] - b0[i];
        dot += u * v;
        a += u * u;
        b += v * v;
    }
    return dot / std::sqrt(a * b);
}

double pinch_ratio(const PinchPoints& p) {
    const double depth = std::max(0.0, std::abs(p.tip.z() - p.thumb_tip.z()) - kDepthTolerance * p.palm_scalar);
    const double gap = std::hypot(distance(p.tip, p.thumb_tip, 2), depth);
    return gap / std::min(p.palm_scalar, kFingertipsPerPalm * distance(p.upperj, p.tip));
}

PinchState pinch_state(const PinchPoints& p, double sensitivity, const PinchState* before) {
    const double ratio = pinch_ratio(p);
    PinchState state;
    state.touching = ratio < sensitivity && shaped_as_pinch(p);
    if (before == nullptr) {
        state.pinched = state.touching;
    } else {
        state.pinched = (state.touching && before->touching) || (before->pinched && ratio < kRelease * sensitivity);
    }
    return state;
}

}  // namespace gestrel::hand
