/*
 * Runs the face search on each camera frame and writes the results into the raw data under "head".
 * The order in get_raw_data matters: the landmarks go in first, the expressions are then judged
 * from them against the rest learnt up to the previous frame, and the rest is updated last because
 * it needs the smile just judged. The expression and rest trackers live as long as the detector
 * and are updated without a face too, so that they can follow its absence.
 */
#include "head_module/head_landmark_detector.hpp"

#include <array>
#include <string>

#include "config/camera_settings.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "core/clock.hpp"
#include "head_module/head_position.hpp"

namespace gestrel {

namespace {

face::SearchOptions options_from_settings() {
    face::SearchOptions options;
    options.track_previous_face = HeadLandmarkDetector::track_face_setting();
    return options;
}

const std::array<std::string, face::kShapePoints>& landmark_names() {
    // Built on the first call and kept, so that naming the points costs no string conversions in
    // each frame.
    static const auto names = [] {
        std::array<std::string, face::kShapePoints> n;
        for (int i = 0; i < face::kShapePoints; ++i) n[static_cast<std::size_t>(i)] = std::to_string(i);
        return n;
    }();
    return names;
}

}  // namespace

HeadLandmarkDetector::HeadLandmarkDetector()
    : HeadLandmarkDetector(camera_width_setting(), camera_height_setting(), options_from_settings(),
                           face::shape_model_path(), clock_seconds) {}

HeadLandmarkDetector::HeadLandmarkDetector(int cam_w, int cam_h, face::SearchOptions options,
                                           const std::filesystem::path& model_path, ClockSource clock)
    : _cam_w(cam_w), _cam_h(cam_h), _clock(std::move(clock)) {
    if (cam_w < 1 || cam_h < 1) throw ValueError("head landmark detector needs a camera size of at least 1 x 1");
    _work = std::make_shared<face::FaceFrameWork>(cam_w, model_path, options);
    // Published only once it is fully built: a model that fails to load throws above and leaves
    // nothing published by this detector.
    face::FaceFrameWork::publish(_work);
}

cv::Mat HeadLandmarkDetector::_process_frame(const cv::Mat& frame_image) const {
    return face::prepare_grey(frame_image, _cam_w);
}

void HeadLandmarkDetector::get_raw_data(RawData& raw_data, cv::Mat& image) {
    std::optional<double> time;
    if (_clock) time = _clock();
    const face::FaceFrameWork::Result found = _work->process(image, time);
    if (found.face) {
        _add_landmarks(raw_data, found.face->shape, found.prepared_size);
        raw_data.add_landmark("head", kMouthDark, Coordinates(found.mouth_dark, 1.0));
    }
    // One reading serves both trackers, so they agree on the time of the frame. It is the
    // program's clock even when the constructor was given another, which paces the face search
    // alone.
    const double now = clock_seconds();
    _add_expressions(raw_data, _expressions, _rest, now);
    _add_rest(raw_data, _rest, now);
}

void HeadLandmarkDetector::_add_rest(RawData& raw_data, HeadRest& rest, double now) {
    const LandmarkMapPtr found = raw_data.get_data("head");
    // A smile held is how the head scrolls: the head held low or high meanwhile is no new rest.
    const std::optional<Coordinates> smile = found ? found->get(kSmilingExpression) : std::nullopt;
    // The update comes before the test for a face, since a frame without one must reach the
    // tracker too.
    const HeadRest::Reading r = rest.update(HeadRest::pose_of(found.get()), now, smile && smile->y() > 0.5);
    if (!found) return;
    // The second coordinate is a flag, not a position: HeadPosition compares it with 0.5 and
    // reports no tilt while it is 0.
    raw_data.add_landmark("head", kRestRoll, Coordinates(r.roll_degrees, r.known ? 1.0 : 0.0));
    raw_data.add_landmark("head", kRestHeight, Coordinates(r.height, r.known ? 1.0 : 0.0));
}

double HeadLandmarkDetector::hold_setting() { return Config::number(kHoldSetting, 0.0, 10.0); }

double HeadLandmarkDetector::rise_setting() { return Config::number(kRiseSetting, 0.5, 5.0); }

double HeadLandmarkDetector::smile_rise_setting() { return Config::number(kSmileRiseSetting, 0.3, 5.0); }

double HeadLandmarkDetector::seen_open_rise_setting() { return Config::number(kSeenOpenRiseSetting, 0.3, 5.0); }

double HeadLandmarkDetector::band_setting() { return Config::number(kBandSetting, 0.05, 5.0); }

// Unlike the numbers above, this is not read for each frame: the default constructor takes it once
// into the search options.
bool HeadLandmarkDetector::track_face_setting() { return Config::flag("modules/head/track_face_between_frames"); }

void HeadLandmarkDetector::_add_expressions(RawData& raw_data, FaceExpressions& expressions, const HeadRest& rest,
                                            double now) {
    const LandmarkMapPtr found = raw_data.get_data("head");
    // A bare pointer into what found holds, so found has to stay in scope as long as head is used.
    const LandmarkMap* head = found.get();
    const HeadThresholds t = HeadThresholds::from_settings();
    // The pose against the rest learnt up to the last frame.
    const HeadRest::Reading pose = rest.against(HeadRest::pose_of(head));
    // Filled by position, so the order must follow the fields of FaceExpressions::Settings; two
    // numbers swapped here would still compile.
    FaceExpressions::Settings settings{t.open_mouth,   t.smiling,      t.raise_eyebrow,     hold_setting(),
                                       rise_setting(), band_setting(), smile_rise_setting()};
    settings.seen_open_rise = seen_open_rise_setting();
    const FaceExpressions::Readings r = expressions.update(head, now, settings, pose);
    if (!head) return;
    auto add = [&raw_data](const char* name, const FaceExpressions::Expression& e) {
        raw_data.add_landmark("head", name, Coordinates(e.value, e.on ? 1.0 : 0.0));
    };
    add(kOpenMouthExpression, r.open_mouth);
    add(kSmilingExpression, r.smiling);
    add(kRaiseEyeBrowExpression, r.raise_eyebrow);
    // Talk and parted lips share one entry, which HeadPosition reads both for its talking
    // primitive and to rule out a fish face.
    const double busy = r.talking || r.lips_apart ? 1.0 : 0.0;
    raw_data.add_landmark("head", kTalking, Coordinates(busy, busy));
}

void HeadLandmarkDetector::_add_landmarks(RawData& raw_data, const face::FaceShape& shape, cv::Size prepared_size) {
    const auto& names = landmark_names();
    for (std::size_t i = 0; i < shape.size(); ++i) {
        raw_data.add_landmark("head", names[i], Coordinates(shape[i].x, shape[i].y));
    }
    const cv::Point& nose = shape[33];
    // The casts matter because the pixel coordinates are integers, whose quotient would be cut to
    // 0 inside the image. A nose at (320, 120) in a prepared image of 640 x 480 gives (0.5, 0.25).
    raw_data.add_landmark("head", "nose_point",
                          Coordinates(static_cast<double>(nose.x) / prepared_size.width,
                                      static_cast<double>(nose.y) / prepared_size.height));
}

}  // namespace gestrel
