#include "hand_module/hand_position.hpp"

#include <cmath>
#include <map>

#include "config/errors.hpp"
#include "hand_module/hand_landmark_names.hpp"
#include "hand_module/hand_settings.hpp"

namespace gestrel {

namespace {

// Slots of the looked-up landmarks: the 18 stored names in storing order, then the two derived ones.
constexpr int kTip = 0;   // + finger
constexpr int kBase = 5;  // + finger
constexpr int kWrist = 10;
constexpr int kUpperJ = 11;  // + finger
constexpr int kLowerJ = 15;  // + finger; index and middle only
constexpr int kPalmCenter = 18;
constexpr int kPalmNormal = 19;
// Fingers.
constexpr int kThumb = 0, kIndex = 1, kMiddle = 2, kRing = 3, kPinky = 4;

enum class Kind { kPalmFacing, kHandClosed, kPulldown, kScissor, kFolded, kStretched, kPinched };

struct PrimitiveDef {
    const char* name;
    Kind kind;
    int finger;
    int other = -1;  // scissor: the point measured against
};

constexpr std::array<PrimitiveDef, HandPosition::kNumPrimitives> kTable{{
    {"palm_facing_camera", Kind::kPalmFacing, -1},
    {"hand_closed", Kind::kHandClosed, -1},
    {"index_pulldown", Kind::kPulldown, kIndex},
    {"middle_pulldown", Kind::kPulldown, kMiddle},
    {"ring_pulldown", Kind::kPulldown, kRing},
    {"index_scissor", Kind::kScissor, kIndex, kTip + kMiddle},
    {"thumb_scissor", Kind::kScissor, kThumb, kBase + kIndex},
    {"thumb_folded", Kind::kFolded, kThumb},
    {"index_folded", Kind::kFolded, kIndex},
    {"middle_folded", Kind::kFolded, kMiddle},
    {"ring_folded", Kind::kFolded, kRing},
    {"pinky_folded", Kind::kFolded, kPinky},
    {"thumb_stretched", Kind::kStretched, kThumb},
    {"index_stretched", Kind::kStretched, kIndex},
    {"middle_stretched", Kind::kStretched, kMiddle},
    {"ring_stretched", Kind::kStretched, kRing},
    {"pinky_stretched", Kind::kStretched, kPinky},
    {"thumb_pinched", Kind::kPinched, kThumb},
    {"index_pinched", Kind::kPinched, kIndex},
    {"middle_pinched", Kind::kPinched, kMiddle},
    {"ring_pinched", Kind::kPinched, kRing},
    {"pinky_pinched", Kind::kPinched, kPinky},
}};

const std::map<std::string, std::size_t, std::less<>>& index_of_name() {
    static const auto table = [] {
        std::map<std::string, std::size_t, std::less<>> m;
        for (std::size_t i = 0; i < kTable.size(); ++i) m.emplace(kTable[i].name, i);
        return m;
    }();
    return table;
}

std::string_view point_name(int p) {
    if (p < 18) return hand::kLandmarkNames[static_cast<std::size_t>(p)].second;
    return p == kPalmCenter ? hand::kPalmCenter : hand::kPalmNormal;
}

[[noreturn]] void invalid_primitive(const std::string& name) {
    throw RuntimeError("Attempth to calculate an invalid primitive for the Hand mosule: " + name);
}

// The long fingers are judged by two shape measures that hold for any size, distance and angle of
// the hand, in all three dimensions:
// - reach: how far the tip is from the wrist against the finger's middle joint (the lower joint of
//   the index and middle finger, the upper one of the ring and little finger, the lower two not being
//   kept). A finger that points away has its tip beyond the joint; one curled into the palm brings
//   the tip back nearer the wrist than the joint.
// - alignment: the cosine of the angle between the palm's direction (wrist to the finger's base) and
//   the finger's (base to tip). 1 is straight on from the palm, 0 square to it, below 0 turned back.
// Stretched: aligned within 60 degrees and reaching a little beyond the joint. Folded: turned back by
// more than about 78 degrees and curled in. A bent finger in between is neither, so a fist, a claw or
// a hand hanging at rest reads as neither pointing nor two fingers up.
constexpr double kStretchedAlignment = 0.5;
constexpr double kStretchedReach = 1.05;
constexpr double kFoldedAlignment = 0.2;
constexpr double kFoldedReach = 1.0;
// The palm faces the camera when its normal leans towards it by more than about 12 degrees from the
// picture's plane (a cosine of 0.2), and goes on facing it until it is within about 6 degrees of it
// (0.1): a hand seen edge-on or from the back does not face the camera, and a palm that faces it does
// not flicker while the fingers move. Chosen on MediaPipe's landmarks of the fixtures' hands (see the
// tools' palm figures).
constexpr double kFacingCosine = 0.2;
constexpr double kStaysFacingCosine = 0.1;

// A closed hand opens only when a finger leaves the fold by a margin: a held fist whose fingers
// wobble about the fold lines must not open and close again.
constexpr double kStaysFoldedAlignment = 0.35;
constexpr double kStaysFoldedReach = 1.1;

double alignment(const Coordinates& wrist, const Coordinates& base, const Coordinates& tip) {
    return hand::cosine(wrist, base, base, tip);  // NaN for a degenerate hand: every test is then false
}

}  // namespace

double dist(const Coordinates& a, const Coordinates& b) {
    double sum = 0.0;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double d = a[i] - b[i];
        sum += d * d;
    }
    return std::sqrt(sum);
}

const std::array<std::string, HandPosition::kNumPrimitives>& HandPosition::primitive_table() {
    static const auto names = [] {
        std::array<std::string, kNumPrimitives> a;
        for (std::size_t i = 0; i < kTable.size(); ++i) a[i] = kTable[i].name;
        return a;
    }();
    return names;
}

const NameSet& HandPosition::all_primitive_names() {
    static const NameSet names(primitive_table().begin(), primitive_table().end());
    return names;
}

bool HandPosition::is_primitive(const std::string& name) { return index_of_name().contains(name); }

HandPosition::HandPosition(LandmarkMapPtr raw_hand_data, const NameSet* used_primitives, const Position* before)
    : _pinch_sensitivity(pinch_sensitivity_setting()),
      _scissor_sensitivity(scissor_sensitivity_setting()),
      _landmarks(std::move(raw_hand_data)),
      _used_primitives(&all_primitive_names()) {
    _primitives.fill(-1);
    if (used_primitives) {
        _own_used = *used_primitives;
        _used_primitives = &_own_used;
    }
    if (!_landmarks) return;
    for (int p = 0; p < static_cast<int>(_points.size()); ++p) {
        _points[static_cast<std::size_t>(p)] = _landmarks->get(std::string(point_name(p)));
    }
    // Fold threshold of the thumb: 1.1 palm widths.
    _threshold_distance = _d(kBase + kIndex, kBase + kPinky) * 1.1;
    // Pinches go on from the frame before, so they are judged for every position.
    const auto* earlier = dynamic_cast<const HandPosition*>(before);
    const double palm_scalar = _palm_scalar();
    for (int f = kIndex; f <= kPinky; ++f) {
        const hand::PinchPoints points{_point(kWrist),   _point(kTip + kThumb), _point(kUpperJ + kThumb),
                                       _point(kTip + f), _point(kUpperJ + f),   _point(_middle_joint(f)),
                                       palm_scalar};
        const auto i = static_cast<std::size_t>(f);
        _pinch[i] = hand::pinch_state(points, _pinch_sensitivity, earlier ? &earlier->_pinch[i] : nullptr);
    }
    _closed = _hand_closed(earlier != nullptr && earlier->_closed);
    _facing = palm_facing_cosine() > (earlier != nullptr && earlier->_facing ? kStaysFacingCosine : kFacingCosine);
    for (const auto& name : *_used_primitives) {
        const auto it = index_of_name().find(name);
        if (it == index_of_name().end()) invalid_primitive(name);
        _primitives[it->second] = _calculate_primitive(it->second) ? 1 : 0;
    }
}

int HandPosition::_middle_joint(int finger) { return finger <= kMiddle ? kLowerJ + finger : kUpperJ + finger; }

double HandPosition::_reach(int f) const { return _d(kWrist, kTip + f) / _d(kWrist, _middle_joint(f)); }

double HandPosition::_alignment(int f) const { return alignment(_point(kWrist), _point(kBase + f), _point(kTip + f)); }

bool HandPosition::_long_finger_folded(int f, bool was_closed) const {
    if (was_closed) return _alignment(f) < kStaysFoldedAlignment && _reach(f) < kStaysFoldedReach;
    return _alignment(f) < kFoldedAlignment && _reach(f) < kFoldedReach;
}

// Closed: the index tip lower in the picture than the thumb tip, and all four long fingers folded. The
// first test alone also holds for a flat or open hand held with its fingers below the thumb (hands
// palm down, fingers forward, at the waist); the folds tell those apart in all three dimensions. A hand
// closed in the frame before stays closed while its fingers stay near the fold.
bool HandPosition::_hand_closed(bool was_closed) const {
    if (!(_point(kTip + kIndex).y() > _point(kTip + kThumb).y())) return false;
    for (int f = kIndex; f <= kPinky; ++f) {
        if (!_long_finger_folded(f, was_closed)) return false;
    }
    return true;
}

const Coordinates& HandPosition::_point(int p) const {
    const auto& c = _points[static_cast<std::size_t>(p)];
    if (!c) throw KeyError("hand landmark missing: " + std::string(point_name(p)));
    return *c;
}

double HandPosition::palm_facing_cosine() const {
    const Coordinates& n = _point(kPalmNormal);
    const Coordinates& c = _point(kPalmCenter);
    const double x = n.x() - c.x(), y = n.y() - c.y(), z = n.z() - c.z();
    return -z / std::sqrt(x * x + y * y + z * z);  // NaN for a normal of length 0: not facing
}

double HandPosition::_palm_scalar() const {
    return _d(kWrist, kBase + kIndex) + _d(kWrist, kBase + kPinky) + _d(kBase + kPinky, kBase + kIndex);
}

bool HandPosition::_calculate_primitive(std::size_t index) const {
    const PrimitiveDef& def = kTable[index];
    const int f = def.finger;
    switch (def.kind) {
        case Kind::kPalmFacing: return _facing;
        case Kind::kHandClosed: return _closed;
        case Kind::kPulldown: {
            const double full = _d(kWrist, kTip + f);
            const double upper = _d(kWrist, kUpperJ + f);
            return full <= upper;
        }
        case Kind::kScissor: return _d(kTip + f, def.other) / _palm_scalar() < _scissor_sensitivity;
        case Kind::kFolded: {
            if (f != kThumb) return _long_finger_folded(f, false);
            const bool nearer_than_base = _d(kTip + f, kPalmCenter) < _d(kBase + f, kPalmCenter);
            const bool within_threshold = _d(kPalmCenter, kTip + f) < _threshold_distance;
            return nearer_than_base || within_threshold;
        }
        case Kind::kStretched:
            if (f == kThumb) return _d(kTip + f, kPalmCenter) > _d(kUpperJ + f, kPalmCenter);
            return _alignment(f) > kStretchedAlignment && _reach(f) > kStretchedReach;
        case Kind::kPinched:
            // The thumb against itself: distance 0.
            if (f == kThumb) return 0.0 / _palm_scalar() < _pinch_sensitivity;
            return _pinch[static_cast<std::size_t>(f)].pinched;
    }
    return false;
}

PrimitiveState HandPosition::get_primitive(const std::string& name) const {
    if (!_landmarks) return std::nullopt;
    const auto it = index_of_name().find(name);
    if (it == index_of_name().end()) invalid_primitive(name);
    std::lock_guard lock(_mutex);
    std::int8_t& state = _primitives[it->second];
    if (state < 0) state = _calculate_primitive(it->second) ? 1 : 0;
    return state == 1;
}

std::optional<Coordinates> HandPosition::get_landmark(const std::string& name) const {
    if (!_landmarks) return std::nullopt;
    return _landmarks->get(name);
}

double HandPosition::get_landmarks_distance(const std::string& name1, const std::string& name2) const {
    const auto a = get_landmark(name1);
    if (!a) throw KeyError("hand landmark missing: " + name1);
    const auto b = get_landmark(name2);
    if (!b) throw KeyError("hand landmark missing: " + name2);
    return dist(*a, *b);
}

std::optional<double> HandPosition::get_palm_height() const {
    const auto wrist = get_landmark("wrist");
    const auto middle = get_landmark("middle_base");
    if (!wrist || !middle) return std::nullopt;
    return dist(*middle, *wrist);
}

double HandPosition::get_palm_scalar() const {
    return get_landmarks_distance("wrist", "index_base") + get_landmarks_distance("wrist", "pinky_base") +
           get_landmarks_distance("pinky_base", "index_base");
}

std::optional<bool> HandPosition::get_finger_tilted_left(const std::string& finger_name) const {
    const auto wrist = get_landmark("wrist");
    const auto tip = get_landmark(finger_name + "_tip");
    if (!wrist || !tip) return std::nullopt;
    return tip->x() < wrist->x();
}

std::optional<bool> HandPosition::get_finger_tilted_right(const std::string& finger_name) const {
    const auto left = get_finger_tilted_left(finger_name);
    if (!left) return std::nullopt;
    return !*left;
}

std::optional<double> HandPosition::get_palm_front_back_tilt() const {
    const auto wrist = get_landmark("wrist");
    const auto middle = get_landmark("middle_base");
    if (!wrist || !middle) return std::nullopt;
    return (middle->z() - wrist->z()) / (middle->y() - wrist->y());
}

std::optional<double> HandPosition::get_palm_left_right_tilt() const {
    const auto wrist = get_landmark("wrist");
    const auto middle = get_landmark("middle_base");
    if (!wrist || !middle) return std::nullopt;
    return (middle->x() - wrist->x()) / (middle->y() - wrist->y());
}

}  // namespace gestrel
