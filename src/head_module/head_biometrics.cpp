/*
 * Turns the 68 landmark points into eight numbers once, in the constructor, and hands them out by
 * name afterwards. The points are first copied into a vector indexed by landmark number, so a
 * missing one throws before a measure is taken. The jaw width comes first because the mouth width
 * and eyebrow height are divided by it.
 */
#include "head_module/head_biometrics.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "config/errors.hpp"

namespace gestrel {

namespace {

double d(const Coordinates& a, const Coordinates& b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

}  // namespace

double HeadBiometrics::eye_aspect_ratio(const std::array<Coordinates, 6>& e) {
    return (d(e[1], e[5]) + d(e[2], e[4])) / (2.0 * d(e[0], e[3]));
}

double HeadBiometrics::mouth_aspect_ratio(const std::array<Coordinates, 20>& m) {
    // Inner-lip gaps of 4, 6 and 4 over an inner width of 20 give 14 / 40 = 0.35.
    return (d(m[13], m[19]) + d(m[14], m[18]) + d(m[15], m[17])) / (2.0 * d(m[12], m[16]));
}

HeadBiometrics::HeadBiometrics(const LandmarkMap* landmarks) {
    // _empty stays true, so get throws for each name, while the public fields stay 0.
    if (landmarks == nullptr) return;
    std::vector<Coordinates> p;
    p.reserve(68);
    for (int i = 0; i < 68; ++i) {
        std::optional<Coordinates> c = landmarks->get(std::to_string(i));
        if (!c) throw KeyError("head landmark " + std::to_string(i) + " is missing");
        p.push_back(*c);
    }
    jaw_width = std::abs(p[3].x() - p[15].x());
    mouth_width_ratio = std::abs(p[49].x() - p[55].x()) / jaw_width;
    // Dividing by the jaw width makes the height independent of the face's size in the image:
    // distances of 20 and 22 with a jaw of 140 give 0.15.
    const double first = (d(p[20], p[38]) + d(p[21], p[39])) / 2.0 / jaw_width;
    const double second = (d(p[25], p[45]) + d(p[24], p[44])) / 2.0 / jaw_width;
    distance_bw_eye_and_eyebrows = (first + second) / 2.0;
    std::array<Coordinates, 20> mouth{p[48], p[49], p[50], p[51], p[52], p[53], p[54], p[55], p[56], p[57],
                                      p[58], p[59], p[60], p[61], p[62], p[63], p[64], p[65], p[66], p[67]};
    mar = mouth_aspect_ratio(mouth);
    const double left = eye_aspect_ratio({p[42], p[43], p[44], p[45], p[46], p[47]});
    const double right = eye_aspect_ratio({p[36], p[37], p[38], p[39], p[40], p[41]});
    ear = (left + right) / 2.0;
    head_turn_ratio = d(p[33], p[3]) / d(p[33], p[13]);
    const double dx_left = p[39].x() - p[36].x();
    slope_of_left_eye = dx_left != 0.0 ? (p[39].y() - p[36].y()) / dx_left : 0.0;
    // Here x runs from 45 to 42 but y from 42 to 45, which turns the sign round: points 42 at
    // (200, 100) and 45 at (230, 103) give 3 / -30 = -0.1. A tilt that makes the left slope
    // positive therefore makes this one negative.
    const double dx_right = p[42].x() - p[45].x();
    slope_of_right_eye = dx_right != 0.0 ? (p[45].y() - p[42].y()) / dx_right : 0.0;
    _empty = false;
}

std::array<std::pair<std::string_view, double>, HeadBiometrics::kCount> HeadBiometrics::items() const {
    return {{{kNames[0], jaw_width},
             {kNames[1], mouth_width_ratio},
             {kNames[2], distance_bw_eye_and_eyebrows},
             {kNames[3], mar},
             {kNames[4], ear},
             {kNames[5], head_turn_ratio},
             {kNames[6], slope_of_left_eye},
             {kNames[7], slope_of_right_eye}}};
}

double HeadBiometrics::get(std::string_view name) const {
    if (!_empty) {
        for (const auto& [n, v] : items()) {
            if (n == name) return v;
        }
    }
    throw KeyError("no head biometric " + std::string(name));
}

}  // namespace gestrel
