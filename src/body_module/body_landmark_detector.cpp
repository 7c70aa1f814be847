/*
 * Turns one camera frame into named pixel landmarks in the raw data. The pose solution looks for a
 * pose, the hips' sideways movement is judged with the torso length as its scale, and the
 * landmarks are stored unless that judgement says the person is crossing the view. The pose
 * solution and the motion check share one clock reading per frame, and a frame without a pose is
 * reported to the motion check as a loss.
 */
#include "body_module/body_landmark_detector.hpp"

#include <cmath>

#include "body_module/body_landmark_names.hpp"
#include "config/body_settings.hpp"
#include "config/errors.hpp"
#include "config/paths.hpp"
#include "core/clock.hpp"

namespace gestrel {

body::PoseSolutionOptions BodyLandmarkDetector::default_options() {
    body::PoseSolutionOptions o;
    o.min_detection_confidence = kMinDetectionConfidence;
    o.min_tracking_confidence = kMinTrackingConfidence;
    return o;
}

BodyLandmarkDetector::BodyLandmarkDetector()
    : BodyLandmarkDetector(std::make_unique<body::PoseSolution>(
          [] {
              // The program's frames come at a camera's pace: a search with nobody in view runs beside the
              // wait for the next one.
              body::PoseSolutionOptions o = default_options();
              o.search_beside_wait = true;
              return o;
          }(),
          data_dir() / "ml_models" / "body")) {}

BodyLandmarkDetector::BodyLandmarkDetector(std::unique_ptr<body::PoseSolution> solution, Clock clock)
    : _solution(std::move(solution)),
      _clock(std::move(clock)),
      _ankle_visibility_threshold(ankle_visibility_threshold_setting()),
      _sideways(passing_speed_setting()) {
    if (!_solution) throw ValueError("body landmark detector needs a pose solution");
    // An empty function is the default argument, and calling it would throw on the first frame.
    if (!_clock) _clock = clock_seconds;
}

void BodyLandmarkDetector::get_raw_data(RawData& raw_data, cv::Mat& image) {
    if (image.empty() || image.type() != CV_8UC3) {
        throw ValueError("body landmark detector expects an 8-bit 3-channel BGR image");
    }
    const double now = _clock();
    const auto& pose = _solution->process(image, body::ChannelOrder::bgr, now);
    if (!pose) {
        _sideways.lost();
        return;
    }
    const auto& lm = pose->landmarks;
    const double hip_x = (lm[body::kLeftHip].x + lm[body::kRightHip].x) * 0.5 * image.cols;
    // From the shoulders' midpoint to the hips' midpoint. x and y are fractions of different
    // sides, so each is scaled to pixels before the distance is taken: midpoints at the same x
    // with y 0.3 and 0.6 in a frame 480 high give 144 pixels.
    const double torso = std::hypot(
        (lm[body::kLeftShoulder].x + lm[body::kRightShoulder].x - lm[body::kLeftHip].x - lm[body::kRightHip].x) * 0.5 *
            image.cols,
        (lm[body::kLeftShoulder].y + lm[body::kRightShoulder].y - lm[body::kLeftHip].y - lm[body::kRightHip].y) * 0.5 *
            image.rows);
    if (_sideways.crossing(now, hip_x, torso)) return;
    add_landmarks(raw_data, lm, image.cols, image.rows, _ankle_visibility_threshold);
}

void BodyLandmarkDetector::add_landmarks(RawData& raw_data, const body::PoseLandmarks& lm, int width, int height,
                                         double ankle_visibility_threshold) {
    auto coordinates = [&](std::size_t i) {
        return Coordinates(static_cast<double>(lm[i].x) * width, static_cast<double>(lm[i].y) * height,
                           static_cast<double>(lm[i].z));
    };
    // One ankle is enough, and a visibility equal to the threshold does not count.
    const bool ankle_visible = lm[body::kLeftAnkle].visibility > ankle_visibility_threshold ||
                               lm[body::kRightAnkle].visibility > ankle_visibility_threshold;
    // Without an ankle only the five extremities below are stored. BodyPosition then finds fewer
    // than 33 landmarks and classifies no pose, while the extremity triggers still work.
    if (ankle_visible) {
        for (std::size_t i = 0; i < body::kLandmarkNames.size(); ++i) {
            raw_data.add_landmark("body", std::string(body::kLandmarkNames[i]), coordinates(i));
        }
    }
    for (const auto& [name, index] : body::kExtremityLandmarks) {
        raw_data.add_landmark("body", std::string(name), coordinates(index));
    }
}

}  // namespace gestrel
