#pragma once
// Follows one person's legs from frame to frame for the exercise states that bend them (the bottom of a
// squat, "modules/body/bend_and_rise_states"): such a state holds only once the legs were seen bent, in
// full length, and the hips seen rising again from their lowest point, and then once per bend, while the
// pose stays in it: the next one needs the legs seen straight first. A body foreshortened by a camera high
// on the wall, a person walking or sitting down, a hip hinge with the knees nearly straight, and a squat
// still on its way down hold none.
//
// Measured in the image, so it needs a camera at about the height of the body, as the pose samples were
// taken: a leg is bent when its knee angle is at most kBentKneeDegrees (the knee seen bending from the
// side or three-quarter) or its thigh at most kBentThighToShin of its shin (the thigh pointing at the
// camera, seen from the front); the legs are seen in full length when the shins are at least
// kFullShinToTorso of the torso (a camera looking down on the person shortens them).
#include <map>
#include <optional>
#include <string>

#include "body_module/classification/full_body_pose_embedder.hpp"

namespace gestrel {

class BendAndRise {
public:
    static constexpr double kBentKneeDegrees = 140.0;
    static constexpr double kBentThighToShin = 0.5;
    static constexpr double kFullShinToTorso = 0.5;
    static constexpr double kStraightKneeDegrees = 160.0;  // a leg straight: the knee at least this,
    static constexpr double kStraightThighToShin = 0.85;   // and the thigh at least this part of the shin
    static constexpr double kRiseShins = 0.15;             // the hips' rise from their lowest point, in shin lengths

    struct Legs {
        bool full_length = false;
        bool bent = false;      // both legs, seen in full length
        bool straight = false;  // both legs
        double hip_height = 0;  // the hips' midpoint above the ankles' midpoint, in shin lengths
    };
    // The legs of one pose (rows 0 to 32 in the pose solution's order, x and y in pixels); no value when
    // it has fewer rows, no torso or no shin.
    static std::optional<Legs> measure(const LandmarkArray& pose);

    // A frame with the whole body.
    void update(const LandmarkArray& pose);
    // The person lost for longer than a short gap: the next bend starts afresh.
    void reset();
    // Whether the state `name` holds in this frame, given whether the pose classification holds it
    // (`classified`). Called once a frame for each such state, after update() (a frame of a short gap,
    // without the whole body, calls it without one).
    bool holds(const std::string& name, bool classified);

private:
    enum class Phase { waiting, bent, risen };
    struct State {
        bool classified_in_bend = false;
        bool started = false;  // its first frame after the rise has passed
        bool on = false;
    };
    Phase _phase = Phase::waiting;
    double _lowest = 0;            // the hips' lowest height in this bend
    bool _straight_after = false;  // the legs seen straight after the rise: the bend ends with this frame
    std::map<std::string, State> _states;
};

}  // namespace gestrel
