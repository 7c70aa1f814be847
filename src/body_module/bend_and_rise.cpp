/*
 * Follows a person's legs from frame to frame through one bend and the rise after it, and tells
 * for a named state whether it holds during that rise. Each frame's landmarks go to update first,
 * which has them measured and moves the phase on by at most one step from waiting to bent to
 * risen. Calls to holds then read that phase, so they belong after the update of the same frame.
 */
#include "body_module/bend_and_rise.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace gestrel {

namespace {

constexpr std::size_t kLeftShoulder = 11, kRightShoulder = 12, kLeftHip = 23, kRightHip = 24, kLeftKnee = 25,
                      kRightKnee = 26, kLeftAnkle = 27, kRightAnkle = 28;

double length(const LandmarkRow& a, const LandmarkRow& b) {
    return std::hypot(static_cast<double>(a[0]) - b[0], static_cast<double>(a[1]) - b[1]);
}

struct Leg {
    double knee_degrees;  // 180 when the thigh or the shin has no length
    double thigh_to_shin;
    double shin;
};

Leg leg(const LandmarkArray& p, std::size_t hip, std::size_t knee, std::size_t ankle) {
    const double thigh = length(p[hip], p[knee]), shin = length(p[knee], p[ankle]);
    double degrees = 180.0;
    if (thigh > 0 && shin > 0) {
        const double dot =
            (static_cast<double>(p[hip][0]) - p[knee][0]) * (static_cast<double>(p[ankle][0]) - p[knee][0]) +
            (static_cast<double>(p[hip][1]) - p[knee][1]) * (static_cast<double>(p[ankle][1]) - p[knee][1]);
        // Rounding can push the cosine just past 1 or -1, where acos gives NaN, hence the clamp. A
        // dot product of 0 gives 90 degrees.
        degrees = std::acos(std::clamp(dot / (thigh * shin), -1.0, 1.0)) * 180.0 / std::numbers::pi;
    }
    return {degrees, shin > 0 ? thigh / shin : 0.0, shin};
}

}  // namespace

std::optional<BendAndRise::Legs> BendAndRise::measure(const LandmarkArray& p) {
    if (p.size() < 33) return std::nullopt;
    const auto mid = [&](std::size_t a, std::size_t b, std::size_t k) {
        return (static_cast<double>(p[a][k]) + p[b][k]) * 0.5;
    };
    const double torso = std::hypot(mid(kLeftShoulder, kRightShoulder, 0) - mid(kLeftHip, kRightHip, 0),
                                    mid(kLeftShoulder, kRightShoulder, 1) - mid(kLeftHip, kRightHip, 1));
    const Leg legs[2] = {leg(p, kLeftHip, kLeftKnee, kLeftAnkle), leg(p, kRightHip, kRightKnee, kRightAnkle)};
    const double shin = (legs[0].shin + legs[1].shin) * 0.5;
    // Written as !(x > 0) so that NaN is turned away along with zero.
    if (!(torso > 0) || !(shin > 0) || !std::isfinite(torso) || !std::isfinite(shin)) return std::nullopt;
    Legs out;
    out.full_length = shin >= kFullShinToTorso * torso;
    out.bent = out.full_length;
    out.straight = true;
    for (const Leg& l : legs) {
        // One sign is enough for a leg to count as bent, since a thigh pointing towards the camera
        // looks short whatever its knee angle. Both legs must be bent, while straight needs both
        // signs in both legs.
        out.bent = out.bent && (l.knee_degrees <= kBentKneeDegrees || l.thigh_to_shin <= kBentThighToShin);
        out.straight =
            out.straight && l.knee_degrees >= kStraightKneeDegrees && l.thigh_to_shin >= kStraightThighToShin;
    }
    // Image y grows downwards, so hips above ankles give a positive height: ankles at 0.9, hips at
    // 0.5 and a shin of 0.2 make 2.0.
    out.hip_height = (mid(kLeftAnkle, kRightAnkle, 1) - mid(kLeftHip, kRightHip, 1)) / shin;
    return out;
}

void BendAndRise::update(const LandmarkArray& pose) {
    // Runs before measuring, so the old bend ends even if this frame can't be measured, and a bent
    // frame can start the next one at once.
    if (_straight_after) reset();
    const auto legs = measure(pose);
    if (!legs) return;
    switch (_phase) {
        case Phase::waiting:
            if (legs->bent) {
                _phase = Phase::bent;
                _lowest = legs->hip_height;
                _states.clear();
            }
            break;
        case Phase::bent:
            // The rise counts from the deepest point so far, not from where the bend began.
            _lowest = std::min(_lowest, legs->hip_height);
            if (legs->hip_height >= _lowest + kRiseShins) _phase = Phase::risen;
            break;
        case Phase::risen: break;
    }
    // Standing straight again ends the bend, after this frame: a rise seen only as the person stood up
    // still counts.
    _straight_after = _phase == Phase::risen && legs->straight;
}

void BendAndRise::reset() {
    _phase = Phase::waiting;
    _straight_after = false;
    _states.clear();
}

bool BendAndRise::holds(const std::string& name, bool classified) {
    if (_phase == Phase::waiting) return false;
    State& s = _states[name];
    if (_phase == Phase::bent) {
        s.classified_in_bend = s.classified_in_bend || classified;
        return false;
    }
    // Risen: from the first frame of the rise, if the pose was in the state during the bend or is now,
    // and as long as it stays in it; once it has left it, not again in this bend.
    if (!s.started) {
        s.started = true;
        // Classified in the bend but not in later calls gives true once, then false until the next
        // bend.
        s.on = s.classified_in_bend || classified;
    } else {
        s.on = s.on && classified;
    }
    return s.on;
}

}  // namespace gestrel
