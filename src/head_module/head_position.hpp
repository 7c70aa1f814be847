#pragma once
// The head's state in one frame: the "head" landmarks, their biometrics and the head primitives, each
// measure compared with its threshold of "modules/head" (read afresh for every position) and the nose
// point with the nose box of "events/nose_tracking". Tilts are measured from the head's own rest where the
// detector gave it ("rest_roll": no tilt until a rest is known), else from upright; "nose_above_rest" and
// "nose_below_rest" likewise from the rest's nose height ("rest_height"), else from the box.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/position.hpp"
#include "core/raw_data.hpp"
#include "head_module/head_biometrics.hpp"

namespace gestrel {

// The thresholds of "modules/head" (units of the biometrics).
struct HeadThresholds {
    double smiling = 0, open_mouth = 0, fish_face = 0, raise_eyebrow = 0, eyes_close = 0, turn_left = 0, turn_right = 0,
           rotate_right = 0, rotate_left = 0;
    static constexpr std::array<std::string_view, 9> kKeys = {"smiling",       "open_mouth",   "fish_face",
                                                              "raise_eyebrow", "eyes_close",   "turn_left",
                                                              "turn_right",    "rotate_right", "rotate_left"};
    // KeyError naming a missing key, ValueError for a value that is not a number.
    static HeadThresholds from_settings();
};

// Centre and half-size of the nose box, in nose-point units.
struct NoseBoxSettings {
    double size = 0, centre_x = 0, centre_y = 0;
    static NoseBoxSettings from_settings();
};

class HeadPosition : public Position {
public:
    static constexpr std::size_t kNumPrimitives = 17;
    // Primitive names in calculation order.
    static const std::array<std::string, kNumPrimitives>& primitive_table();
    static const NameSet& all_primitive_names();
    static bool is_primitive(const std::string& name);

    // raw_data: the frame's "head" landmarks, null without a face. used_primitives: the names the
    // tracker compares (null: every primitive). With landmarks, every primitive is calculated.
    HeadPosition(LandmarkMapPtr raw_data, const NameSet* used_primitives = nullptr);
    // Tests: with given thresholds and nose box instead of the settings.
    HeadPosition(LandmarkMapPtr raw_data, const NameSet* used_primitives, const HeadThresholds& thresholds,
                 const NoseBoxSettings& nose_box);

    PrimitiveState get_primitive(const std::string& name) const override;
    std::optional<Coordinates> get_landmark(const std::string& name) const override;
    const NameSet& get_primitives_names() const override { return *_used_primitives; }

    const HeadBiometrics& biometrics() const { return _biometrics; }

private:
    void _calculate(const HeadThresholds& t, const NoseBoxSettings& box);

    LandmarkMapPtr _landmarks;
    const NameSet* _used_primitives;
    NameSet _own_used;
    HeadBiometrics _biometrics{nullptr};
    // -1 not calculated, 0 false, 1 true; in table order.
    std::array<signed char, kNumPrimitives> _primitives{};
};

}  // namespace gestrel
