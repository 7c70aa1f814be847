#pragma once
// The body module's landmark detector: runs the pose solution on each (already mirrored) BGR frame and
// stores under the body part "body" the 33 body landmarks (only when an ankle is visible enough) and the
// five extremity landmarks, in pixels of the frame (z as the solution gives it). A person whose hips cross
// the view faster than "modules/body/passing_speed" is walking past, not playing: such frames store nothing.
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>

#include "body_module/pose_solution.hpp"
#include "body_module/sideways_motion.hpp"
#include "core/module.hpp"
#include "core/raw_data.hpp"

namespace gestrel {

class BodyLandmarkDetector : public LandmarkDetector {
public:
    static constexpr double kMinDetectionConfidence = 0.6;
    static constexpr double kMinTrackingConfidence = 0.6;
    using Clock = std::function<double()>;  // seconds, increasing

    // Reads "modules/body/ankle_visibility_threshold" and "modules/body/passing_speed" and loads the models from
    // "ml_models/body".
    BodyLandmarkDetector();
    // With a solution made elsewhere and the frame clock (default: the program's clock).
    explicit BodyLandmarkDetector(std::unique_ptr<body::PoseSolution> solution, Clock clock = {});

    // image: 8-bit BGR, left unchanged.
    void get_raw_data(RawData& raw_data, cv::Mat& image) override;

    // Stores one pose under "body" as get_raw_data does.
    static void add_landmarks(RawData& raw_data, const body::PoseLandmarks& landmarks, int width, int height,
                              double ankle_visibility_threshold);

    // The pose of the latest frame (image fractions), if any.
    const std::optional<body::PoseResult>& last_pose() const { return _solution->result(); }
    body::PoseSolution& solution() { return *_solution; }
    static body::PoseSolutionOptions default_options();

private:
    std::unique_ptr<body::PoseSolution> _solution;
    Clock _clock;
    double _ankle_visibility_threshold;
    SidewaysMotion _sideways;
};

}  // namespace gestrel
