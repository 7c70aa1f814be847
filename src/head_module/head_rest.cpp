#include "head_module/head_rest.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "config/errors.hpp"

namespace gestrel {

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

std::optional<HeadRest::Pose> HeadRest::pose_of(const std::vector<Coordinates>& pts, double height) {
    if (pts.size() != 68) throw ValueError("the head's pose needs the 68 face landmarks");
    auto x = [&pts](int i) { return pts[static_cast<std::size_t>(i)].x(); };
    auto y = [&pts](int i) { return pts[static_cast<std::size_t>(i)].y(); };
    const double dx = (x(42) + x(45) - x(36) - x(39)) / 2, dy = (y(42) + y(45) - y(36) - y(39)) / 2;
    const double to_side_right = std::hypot(x(30) - x(1), y(30) - y(1));
    const double to_side_left = std::hypot(x(30) - x(15), y(30) - y(15));
    const double eye_distance = std::hypot(dx, dy);
    if (!(eye_distance > 0) || !(to_side_right > 0) || !(to_side_left > 0)) return std::nullopt;
    // Down the face, square to the eye line: the nose base's depth below the eyes' midpoint.
    const double nose_length =
        ((x(33) - (x(36) + x(39) + x(42) + x(45)) / 4) * -dy + (y(33) - (y(36) + y(39) + y(42) + y(45)) / 4) * dx) /
        eye_distance;
    const double pitch = nose_length > 0 ? std::log(nose_length / eye_distance) : 0.0;
    // 2 tanh(L / 2) of the ratio's logarithm L grows with the tangent of the yaw: L itself steepens as the nose
    // hides the far side, so that a few degrees on a face that rests turned would count as a large turn.
    const double turn = 2.0 * std::tanh(std::log(to_side_right / to_side_left) / 2.0);
    // The bridge (28 and 29, above the tip that a moustache or an open mouth pulls) against the eyes' midpoint.
    const double ex = (x(36) + x(39) + x(42) + x(45)) / 4, ey = (y(36) + y(39) + y(42) + y(45)) / 4;
    const double bx = (x(28) + x(29)) / 2 - ex, by = (y(28) + y(29)) / 2 - ey;
    const double across = (bx * dx + by * dy) / eye_distance, down = (bx * -dy + by * dx) / eye_distance;
    const double face_turn = kFaceTurnScale * across / eye_distance;
    const double face_pitch = down > 0 ? kFacePitchScale * std::log(down / eye_distance) : 0.0;
    return Pose{std::atan2(dy, dx) * 180.0 / std::numbers::pi, turn, height, pitch, face_turn, face_pitch};
}

std::optional<HeadRest::Pose> HeadRest::pose_of(const LandmarkMap* landmarks) {
    if (landmarks == nullptr) return std::nullopt;
    std::vector<Coordinates> pts;
    pts.reserve(68);
    for (int i = 0; i < 68; ++i) {
        std::optional<Coordinates> c = landmarks->get(std::to_string(i));
        if (!c) throw KeyError("head landmark " + std::to_string(i) + " is missing");
        pts.push_back(*c);
    }
    const std::optional<Coordinates> nose = landmarks->get("nose_point");
    if (!nose) throw KeyError("head landmark nose_point is missing");
    return pose_of(pts, nose->y());
}

bool HeadRest::_near(const Pose& a, const Pose& b) {
    return std::abs(a.roll_degrees - b.roll_degrees) <= kNearDegrees && std::abs(a.turn - b.turn) <= kNearTurn &&
           std::abs(a.height - b.height) <= kNearHeight;
}

bool HeadRest::_still_for(double seconds, double now) const {
    double lo_roll = 0, hi_roll = 0, lo_turn = 0, hi_turn = 0, lo_height = 0, hi_height = 0;
    std::optional<double> since;
    for (auto it = _samples.rbegin(); it != _samples.rend(); ++it) {
        const Pose& p = it->pose;
        if (!since) {
            lo_roll = hi_roll = p.roll_degrees;
            lo_turn = hi_turn = p.turn;
            lo_height = hi_height = p.height;
        } else {
            lo_roll = std::min(lo_roll, p.roll_degrees);
            hi_roll = std::max(hi_roll, p.roll_degrees);
            lo_turn = std::min(lo_turn, p.turn);
            hi_turn = std::max(hi_turn, p.turn);
            lo_height = std::min(lo_height, p.height);
            hi_height = std::max(hi_height, p.height);
            if (hi_roll - lo_roll > kStillDegrees || hi_turn - lo_turn > kStillTurn ||
                hi_height - lo_height > kStillHeight) {
                break;
            }
        }
        since = it->t;
        if (now - *since >= seconds - 1e-9) return true;
    }
    return false;
}

HeadRest::Pose HeadRest::_median_since(double since) const {
    std::vector<double> rolls, turns, heights, pitches, face_turns, face_pitches;
    for (const Sample& s : _samples) {
        if (s.t < since - 1e-9) continue;
        rolls.push_back(s.pose.roll_degrees);
        turns.push_back(s.pose.turn);
        heights.push_back(s.pose.height);
        pitches.push_back(s.pose.pitch);
        face_turns.push_back(s.pose.face_turn);
        face_pitches.push_back(s.pose.face_pitch);
    }
    return {median(rolls), median(turns), median(heights), median(pitches), median(face_turns), median(face_pitches)};
}

HeadRest::Reading HeadRest::update(const std::optional<Pose>& pose, double now, bool hold) {
    if (!pose) {
        // Stillness needs the face in every frame.
        _samples.clear();
        if (_last_face && now - *_last_face >= kForgetSeconds - 1e-9) {
            _rest.reset();
            _previous.reset();
            _last_face.reset();
        }
        return {};
    }
    _last_face = now;
    _samples.push_back({*pose, now});
    while (now - _samples.front().t > kSettleSeconds + 0.5) _samples.pop_front();

    if (!_rest) {
        if (_still_for(kLearnSeconds, now)) _rest = _median_since(now - kLearnSeconds);
    } else if (_previous && _still_for(kReturnSeconds, now) && _near(_median_since(now - kReturnSeconds), *_previous)) {
        // Back at the rest before: it holds again, and the pose left is forgotten (it was a long tilt, or a
        // rest that settles anew if the head goes back to it).
        _rest = _previous;
        _previous.reset();
    } else if (!hold && _still_for(kSettleSeconds, now)) {
        const Pose settled = _median_since(now - kSettleSeconds);
        if (!_near(settled, *_rest)) _previous = _rest;
        _rest = settled;
    }

    return against(pose);
}

HeadRest::Reading HeadRest::against(const std::optional<Pose>& pose) const {
    Reading r;
    if (!pose || !_rest) return r;
    r.known = true;
    if (_previous && _near(*pose, *_previous)) return r;  // at the rest before: no tilt, no turn
    r.roll_degrees = pose->roll_degrees - _rest->roll_degrees;
    r.turn = pose->turn - _rest->turn;
    r.height = pose->height - _rest->height;
    r.pitch = pose->pitch - _rest->pitch;
    r.face_turn = pose->face_turn - _rest->face_turn;
    r.face_pitch = pose->face_pitch - _rest->face_pitch;
    return r;
}

}  // namespace gestrel
