#pragma once
// The position of one hand in one frame: its landmarks, 22 named boolean primitives (the used ones
// computed at construction, the others on first demand and kept) and the hand measures.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/position.hpp"
#include "core/raw_data.hpp"
#include "hand_module/hand_pinch.hpp"

namespace gestrel {

// Euclidean distance of two points of equal dimension.
double dist(const Coordinates& a, const Coordinates& b);

class HandPosition : public Position {
public:
    static constexpr std::size_t kNumPrimitives = 22;
    // The primitive names in table order.
    static const std::array<std::string, kNumPrimitives>& primitive_table();
    // All primitive names as a set (the names covered when no used set is given).
    static const NameSet& all_primitive_names();
    static bool is_primitive(const std::string& name);

    // raw_hand_data: the hand's landmark map, null when the hand was not detected.
    // used_primitives: computed at once; null means all 22. Reads the pinch and scissor sensitivities
    // from the settings. RuntimeError for a used name outside the table when landmarks are present.
    // before: the same hand's position of the frame before (with or without landmarks), which the
    // pinches go on from; null when none is known.
    HandPosition(LandmarkMapPtr raw_hand_data, const NameSet* used_primitives = nullptr,
                 const Position* before = nullptr);

    // No value without landmarks; otherwise computed on first demand. RuntimeError for an unknown name
    // when landmarks are present.
    PrimitiveState get_primitive(const std::string& name) const override;
    std::optional<Coordinates> get_landmark(const std::string& name) const override;
    const NameSet& get_primitives_names() const override { return *_used_primitives; }

    // Measures. Distances need both landmarks (KeyError otherwise); the others give no value when a
    // landmark is missing.
    double get_landmarks_distance(const std::string& name1, const std::string& name2) const;
    std::optional<double> get_palm_height() const;
    double get_palm_scalar() const;
    std::optional<bool> get_finger_tilted_left(const std::string& finger_name) const;
    std::optional<bool> get_finger_tilted_right(const std::string& finger_name) const;
    std::optional<double> get_palm_front_back_tilt() const;
    std::optional<double> get_palm_left_right_tilt() const;

    bool has_landmarks() const { return _landmarks != nullptr; }
    bool shows_body_part() const override { return has_landmarks(); }
    double threshold_distance() const { return _threshold_distance; }
    double pinch_sensitivity() const { return _pinch_sensitivity; }
    double scissor_sensitivity() const { return _scissor_sensitivity; }
    // Cosine of the angle between the palm's normal and the direction towards the camera: 1 facing it,
    // 0 edge-on, -1 the back of the hand. Needs landmarks.
    double palm_facing_cosine() const;
    // The pinch of a finger (0 thumb to 4 little finger) against the thumb; all false without landmarks.
    const hand::PinchState& pinch_state(std::size_t finger) const { return _pinch[finger]; }

private:
    bool _calculate_primitive(std::size_t index) const;
    // A long finger folded; a closed hand (see the source).
    bool _long_finger_folded(int finger, bool was_closed) const;
    bool _hand_closed(bool was_closed) const;
    const Coordinates& _point(int landmark) const;
    double _d(int a, int b) const { return dist(_point(a), _point(b)); }
    double _palm_scalar() const;
    // Shape of a long finger (index to little finger): see the finger tests in the source.
    static int _middle_joint(int finger);
    double _reach(int finger) const;
    double _alignment(int finger) const;

    double _pinch_sensitivity = 0.0;
    double _scissor_sensitivity = 0.0;
    double _threshold_distance = 0.0;
    LandmarkMapPtr _landmarks;
    const NameSet* _used_primitives;  // points at _own_used or the shared set of all names
    NameSet _own_used;
    // The 20 named landmarks looked up once; no value where the map lacks one.
    std::array<std::optional<Coordinates>, 20> _points{};
    std::array<hand::PinchState, 5> _pinch{};  // the long fingers', judged at construction
    bool _closed = false;                      // judged at construction, from the frame before
    bool _facing = false;                      // likewise
    // Lazily filled states: -1 not computed, 0 false, 1 true.
    mutable std::array<std::int8_t, kNumPrimitives> _primitives{};
    mutable std::mutex _mutex;
};

}  // namespace gestrel
