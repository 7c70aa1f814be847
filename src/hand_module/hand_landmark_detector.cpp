/*
 * Turns each BGR frame into named landmarks of the hands in it. The solution's hands pass through
 * a filter that counts, per track, the frames spent outside faces; a hand that passes has its
 * model points stored first, then the palm's centre, then the palm's normal, each step reading
 * what the one before stored. The counts live in two lists: last frame's is read while this
 * frame's is filled, and they are swapped once all hands are done.
 */
#include "hand_module/hand_landmark_detector.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/paths.hpp"
#include "hand_module/hand_landmark_names.hpp"
#include "hand_module/hand_settings.hpp"

namespace gestrel {

namespace {

// Swapping the arguments flips the result's sign; the palm normal relies on this to treat the two
// hands as mirror images.
Coordinates cross(const Coordinates& a, const Coordinates& b) {
    return {a.y() * b.z() - a.z() * b.y(), a.z() * b.x() - a.x() * b.z(), a.x() * b.y() - a.y() * b.x()};
}

Coordinates minus(const Coordinates& a, const Coordinates& b) { return {a.x() - b.x(), a.y() - b.y(), a.z() - b.z()}; }
Coordinates plus(const Coordinates& a, const Coordinates& b) { return {a.x() + b.x(), a.y() + b.y(), a.z() + b.z()}; }

// The palm's rim from the thumb's side: the thumb's root at the wrist, then the four knuckles.
constexpr std::array<std::size_t, 5> kPalmRim{1, 5, 9, 13, 17};

}  // namespace

hand::HandSolutionOptions HandLandmarkDetector::options_from_settings() {
    hand::HandSolutionOptions o;
    o.min_detection_confidence = hand_detection_confidence_setting();
    o.min_tracking_confidence = hand_tracking_confidence_setting();
    o.max_num_hands = max_num_hands_setting();
    // Treats frames as a video: the filter counts by track, so a hand has to keep its track from
    // frame to frame.
    o.static_image_mode = false;
    return o;
}

HandLandmarkDetector::HandLandmarkDetector()
    : HandLandmarkDetector(
          std::make_unique<hand::HandSolution>(options_from_settings(), data_dir() / "ml_models" / "hand"),
          clock_seconds, min_frames_followed_setting()) {}

HandLandmarkDetector::HandLandmarkDetector(std::unique_ptr<hand::HandSolution> solution, ClockSource clock,
                                           int min_frames_followed)
    : _solution(std::move(solution)), _clock(std::move(clock)), _min_frames_followed(min_frames_followed) {
    // The other methods dereference the solution unchecked, so null is refused here.
    if (!_solution) throw ValueError("hand landmark detector needs a hand solution");
}

// Call once per hand and frame, between the clearing and the swap in get_raw_data: it looks the
// track up in _following and appends to _following_next.
bool HandLandmarkDetector::_confirmed(const hand::HandResult& hand, const std::vector<FaceBox>& faces) {
    // A track that had no entry last frame starts from 0.
    int frames = 0;
    for (const Following& known : _following) {
        if (known.track == hand.track) frames = known.frames_outside_faces;
    }
    // Starts inside out, so that the first point with coordinates between 0 and 1 becomes the
    // whole box.
    FaceBox box{1, 1, 0, 0};
    for (const auto& p : hand.landmarks) {
        box = {std::min<double>(box.x0, p.x), std::min<double>(box.y0, p.y), std::max<double>(box.x1, p.x),
               std::max<double>(box.y1, p.y)};
    }
    // The share is of the hand's box, not the face's; one such face is enough, and with no faces
    // the hand counts as outside.
    const bool in_face = std::any_of(faces.begin(), faces.end(),
                                     [&box](const FaceBox& face) { return share_inside(box, face) >= kInsideFace; });
    // One frame in a face loses the whole count. With a minimum of 3, a followed hand at 3 stays
    // at 3, drops to 0 in a face, then goes 1, 2, 3 and is stored again on the third frame
    // outside.
    frames = in_face ? 0 : std::min(frames + 1, _min_frames_followed);
    // Recorded for refused hands too, or their count could never reach the minimum.
    _following_next.push_back({hand.track, frames});
    return frames >= _min_frames_followed;
}

void HandLandmarkDetector::set_readers_beside(bool beside) { _solution->set_models_beside(beside); }

void HandLandmarkDetector::get_raw_data(RawData& raw_data, cv::Mat& image) {
    // Refusing an empty image also keeps the aspect's division by the rows below from dividing by
    // zero.
    if (image.empty() || image.type() != CV_8UC3) {
        throw ValueError("hand landmark detector expects an 8-bit 3-channel BGR image");
    }
    // The solution reads the BGR frame directly.
    std::optional<double> time;
    if (_clock) time = _clock();
    const auto& hands = _solution->process(image, hand::ChannelOrder::bgr, time);
    // The faces in view: of the modules before this one in the frame (which may run beside it), those
    // of this frame.
    const std::vector<FaceBox> faces = FacesInView::recent_for(owner_key(), kFaceMaxAge);
    _following_next.clear();
    for (const auto& h : hands) {
        if (!_confirmed(h, faces)) continue;
        _add_base_landmarks(raw_data, h.label, h.landmarks);
        // The cast avoids integer division: a 640 by 480 frame gives 1.33, not 1.
        _add_derived_landmarks(raw_data, h.label, h.landmarks, static_cast<double>(image.cols) / image.rows);
    }
    // Hands absent from this frame have no entry in the new list, so a track that is missed once
    // begins again at 0.
    _following.swap(_following_next);
}

void HandLandmarkDetector::_add_base_landmarks(RawData& raw_data, const std::string& bodypart_name,
                                               const hand::Landmarks& landmarks) {
    for (const auto& [index, name] : hand::kLandmarkNames) {
        const auto& lm = landmarks[static_cast<std::size_t>(index)];
        raw_data.add_landmark(
            bodypart_name, std::string(name),
            Coordinates(static_cast<double>(lm.x), static_cast<double>(lm.y), static_cast<double>(lm.z)));
    }
}

void HandLandmarkDetector::_add_derived_landmarks(RawData& raw_data, const std::string& bodypart_name,
                                                  const hand::Landmarks& landmarks, double aspect) {
    // The centre must come first, as the normal is added onto it.
    _add_palm_center(raw_data, bodypart_name);
    _add_palm_normal(raw_data, bodypart_name, landmarks, aspect);
}

void HandLandmarkDetector::_add_palm_center(RawData& raw_data, const std::string& bodypart_name) {
    const auto middle = raw_data.get_landmark(bodypart_name, "middle_base");
    const auto wrist = raw_data.get_landmark(bodypart_name, "wrist");
    if (!middle || !wrist) throw KeyError("hand landmark missing for palm_center");
    raw_data.add_landmark(bodypart_name, std::string(hand::kPalmCenter),
                          Coordinates((middle->x() + wrist->x()) / 2.0, (middle->y() + wrist->y()) / 2.0,
                                      (middle->z() + wrist->z()) / 2.0));
}

void HandLandmarkDetector::_add_palm_normal(RawData& raw_data, const std::string& bodypart_name,
                                            const hand::Landmarks& landmarks, double aspect) {
    // The winding order is known only for these two labels; under another one no normal is stored.
    if (bodypart_name != "Left" && bodypart_name != "Right") return;
    const auto c = raw_data.get_landmark(bodypart_name, std::string(hand::kPalmCenter));
    if (!c) throw KeyError("hand landmark missing for palm_normal");
    // The palm's points on one scale: x and the depth (which is on x's scale) in frame heights.
    auto point = [&](std::size_t i) {
        // Taken from the model's points, not the record, because the thumb's root (index 1) is not
        // among the stored names.
        const auto& lm = landmarks[i];
        return Coordinates(lm.x * aspect, lm.y, lm.z * aspect);
    };
    // The palm is the fan from the wrist over the thumb's root and the four knuckles: its area vector
    // does not depend on the fingers, and stays well defined when the knuckles line up in the picture
    // (a hand turned part way to the side, a fist).
    const Coordinates wrist = point(0);
    Coordinates area(0.0, 0.0, 0.0);
    for (std::size_t k = 0; k + 1 < kPalmRim.size(); ++k) {
        const Coordinates a = minus(point(kPalmRim[k]), wrist);
        const Coordinates b = minus(point(kPalmRim[k + 1]), wrist);
        // Each cross product is as long as twice its triangle's area, so large triangles weigh
        // more. For a = (0.1, -0.1, 0) and b = (-0.1, -0.1, 0) the "Left" order gives a depth of
        // -0.02, towards the camera, and the other order 0.02.
        area = plus(area, bodypart_name == "Left" ? cross(a, b) : cross(b, a));
    }
    const double length = std::sqrt(area.x() * area.x() + area.y() * area.y() + area.z() * area.z());
    // A palm without area would divide by zero; its normal falls onto the palm centre instead,
    // which HandPosition reads as not facing.
    const Coordinates unit = length > 0.0 ? Coordinates(area.x() / length, area.y() / length, area.z() / length)
                                          : Coordinates(0.0, 0.0, 0.0);
    raw_data.add_landmark(bodypart_name, std::string(hand::kPalmNormal), plus(unit, *c));
}

}  // namespace gestrel
