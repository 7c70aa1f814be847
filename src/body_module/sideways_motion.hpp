#pragma once
// Tells a person crossing the view from a player: the player stays on the spot (squats, jumping jacks,
// walking on the spot, reaching for targets move the hips little sideways), while someone walking past
// carries the hips across the frame. Speeds are in torso lengths (shoulders' midpoint to hips' midpoint,
// in the image) per second, so they do not depend on how far the person stands.
#include <deque>

namespace gestrel {

class SidewaysMotion {
public:
    static constexpr double kWindowSeconds = 0.5;    // the hips' travel is measured over this long
    static constexpr double kShortestSeconds = 0.2;  // less history than this judges nothing

    // passing_speed: torso lengths per second above which the person is crossing; 0 or less never.
    explicit SidewaysMotion(double passing_speed) : _passing_speed(passing_speed) {}

    // One frame with a person: time in seconds, the hips' midpoint x and the torso length, in pixels.
    // True while the hips travel sideways faster than the passing speed.
    bool crossing(double t, double hip_x, double torso_length);
    // A frame without a person: the history starts again.
    void lost() { _history.clear(); }

private:
    struct Sample {
        double t, hip_x, torso;
    };
    double _passing_speed;
    std::deque<Sample> _history;
};

}  // namespace gestrel
