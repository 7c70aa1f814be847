#pragma once
// Eight measures of a face from its 68 landmarks (pixels): mouth width against the jaw, eyebrow height,
// mouth and eye openness, head turn and the slopes of the two eye lines.
#include <array>
#include <string_view>
#include <utility>

#include "core/raw_data.hpp"

namespace gestrel {

class HeadBiometrics {
public:
    static constexpr std::size_t kCount = 8;
    // Names in computation order.
    static constexpr std::array<std::string_view, kCount> kNames = {
        "jaw_width",         "mouth_width_ratio", "distance_bw_eye_and_eyebrows", "mar", "ear", "head_turn_ratio",
        "slope_of_left_eye", "slope_of_right_eye"};

    // landmarks: a map holding "0".."67"; null gives no biometrics. KeyError naming the first missing
    // point. Zero denominators follow IEEE arithmetic (infinity or not-a-number); an eye whose corners
    // share their x has the slope 0 (a level eye line), so the rotation tests see a number.
    explicit HeadBiometrics(const LandmarkMap* landmarks);

    bool empty() const { return _empty; }
    // Value of a biometric by name; KeyError for an unknown name or when empty.
    double get(std::string_view name) const;
    // (name, value) in computation order; empty when built without landmarks.
    std::array<std::pair<std::string_view, double>, kCount> items() const;

    double jaw_width = 0, mouth_width_ratio = 0, distance_bw_eye_and_eyebrows = 0, mar = 0, ear = 0,
           head_turn_ratio = 0, slope_of_left_eye = 0, slope_of_right_eye = 0;

    // Six eye points e0..e5 (corners e0, e3): (|e1 e5| + |e2 e4|) / (2 |e0 e3|).
    static double eye_aspect_ratio(const std::array<Coordinates, 6>& eye);
    // Twenty mouth points m0..m19 (landmarks 48..67): inner-lip openings against the inner width.
    static double mouth_aspect_ratio(const std::array<Coordinates, 20>& mouth);

private:
    bool _empty = true;
};

}  // namespace gestrel
