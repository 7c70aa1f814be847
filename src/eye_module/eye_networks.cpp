/*
 * Feeds images to four networks through the request queue and decodes what comes back into face
 * regions, head angles, facial points or a gaze vector. Face regions come out in frame pixels, so
 * the region networks can crop them from the same frame, and the gaze request takes head angles
 * together with two eye images. Getters read the queue's outputs, so a request has to be started
 * before its result is asked for.
 */
#include "eye_module/eye_networks.hpp"

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "config/errors.hpp"
#include "eye_module/face_regions.hpp"

namespace gestrel {
namespace {

// The reference points into ports, so the constructors copy the name and shape they need out of
// it.
const PortInfo& first_of(const std::vector<PortInfo>& ports, const char* what) {
    if (ports.empty()) throw RuntimeError(std::string("The network has no ") + what);
    return ports.front();
}

}  // namespace

// The row length is the same constant that get_roi_proposals uses as its stride, so the two cannot
// drift apart.
const NetworkInterface& FaceDetector::interface() {
    static const NetworkInterface need{{{"", {1, 3, -1, -1}}}, {{"", {1, 1, -1, FaceResult::OUTPUT_SIZE}}}};
    return need;
}

const NetworkInterface& HeadPosEstimator::interface() {
    static const NetworkInterface need{{{"", {1, 3, -1, -1}}},
                                       {{"angle_y_fc", {1, 1}}, {"angle_p_fc", {1, 1}}, {"angle_r_fc", {1, 1}}}};
    return need;
}

const NetworkInterface& LandmarksDetector::interface() {
    static const NetworkInterface need{{{"", {1, 3, -1, -1}}}, {{"", {1, -1}}}};
    return need;
}

// These names must match the keys in GazeEstimator::enqueue, and 60 x 60 must match the size
// eye_input produces.
const NetworkInterface& GazeEstimator::interface() {
    static const NetworkInterface need{
        {{"left_eye_image", {1, 3, 60, 60}}, {"right_eye_image", {1, 3, 60, 60}}, {"head_pose_angles", {1, 3}}},
        {{"gaze_vector", {1, 3}}}};
    return need;
}

FaceDetector::FaceDetector(std::unique_ptr<InferenceNetwork> model, double confidence_threshold,
                           double roi_scale_factor)
    : ie_module::Module(std::move(model)),
      _confidence_threshold(confidence_threshold),
      _roi_scale_factor(roi_scale_factor) {
    // The model has already been moved into the base class, so its ports are read through
    // network().
    const PortInfo& input = first_of(network().inputs(), "input");
    _input_blob = input.name;
    _output_blob = first_of(network().outputs(), "output").name;
    _input_shape = input.shape;
}

NdArray FaceDetector::preprocess(const cv::Mat& frame) const { return resize_input(frame, _input_shape); }

bool FaceDetector::enqueue(const NdArray& input) { return ie_module::Module::enqueue({{_input_blob, input}}); }

void FaceDetector::start_async(const cv::Mat& frame) { enqueue(preprocess(frame)); }

std::vector<FaceResult> FaceDetector::get_roi_proposals(const cv::Mat& frame) {
    const auto& outputs = get_outputs();
    if (outputs.empty()) throw ValueError("No face detection request was started");
    const auto it = outputs.front().find(_output_blob);
    if (it == outputs.front().end()) throw KeyError(_output_blob);
    const std::vector<float>& rows = it->second.data;
    const double frame_width = frame.cols, frame_height = frame.rows;
    std::vector<FaceResult> results;
    // A trailing partial row is ignored: with rows of 7, 16 values give the rows at 0 and 7, and
    // 14 + 7 exceeds 16.
    for (std::size_t i = 0; i + FaceResult::OUTPUT_SIZE <= rows.size(); i += FaceResult::OUTPUT_SIZE) {
        FaceResult face(std::span<const float>(rows.data() + i, FaceResult::OUTPUT_SIZE));
        // Stopping here relies on rows sorted by falling confidence: at threshold 0.5, confidences
        // 0.9, 0.6, 0.3, 0.8 yield two faces and the last row is not looked at. A NaN confidence
        // compares false, passes this line and is skipped below without ending the loop.
        if (face.confidence < _confidence_threshold) break;
        // A row a damaged model fills with NaN is no face.
        if (!std::isfinite(face.confidence) || !std::isfinite(face.position[0]) || !std::isfinite(face.position[1]) ||
            !std::isfinite(face.size[0]) || !std::isfinite(face.size[1]))
            continue;
        // The order matters: scaling to pixels comes first, and clipping last because growth can
        // cross the border. At factor 1.15 a box from x = 0 to 100 grows to -7.5 to 107.5.
        face.resize_roi(frame_width, frame_height);
        face.rescale_roi(_roi_scale_factor);
        face.clip(frame_width, frame_height);
        results.push_back(face);
    }
    return results;
}

RegionNetwork::RegionNetwork(std::unique_ptr<InferenceNetwork> model) : ie_module::Module(std::move(model)) {
    const PortInfo& input = first_of(network().inputs(), "input");
    _input_blob = input.name;
    _input_shape = input.shape;
}

std::vector<NdArray> RegionNetwork::preprocess(const cv::Mat& frame, const std::vector<FaceResult>& rois) const {
    std::vector<NdArray> inputs;
    for (const cv::Mat& crop : cut_rois(frame, rois)) inputs.push_back(resize_input(crop, _input_shape));
    return inputs;
}

bool RegionNetwork::enqueue(const NdArray& input) { return ie_module::Module::enqueue({{_input_blob, input}}); }

void RegionNetwork::start_async(const cv::Mat& frame, const std::vector<FaceResult>& rois) {
    // All crops are prepared before the first enqueue, so an exception for an empty crop leaves
    // nothing queued.
    for (const NdArray& input : preprocess(frame, rois)) enqueue(input);
}

HeadResult HeadPosEstimator::get_head_position() {
    const auto& outputs = get_outputs();
    if (outputs.empty()) throw ValueError("No head pose request was started");
    // With several regions, only the first request's angles are used.
    return HeadResult(outputs.front());
}

LandmarksDetector::LandmarksDetector(std::unique_ptr<InferenceNetwork> model) : RegionNetwork(std::move(model)) {
    _output_blob = first_of(network().outputs(), "output").name;
}

// Unlike get_head_position, this returns an empty list when there are no outputs.
std::vector<LandMarkResult> LandmarksDetector::get_landmarks() {
    std::vector<LandMarkResult> results;
    for (const NamedArrays& output : get_outputs()) {
        const auto it = output.find(_output_blob);
        if (it == output.end()) throw KeyError(_output_blob);
        const std::vector<float>& v = it->second.data;
        std::vector<LandMarkResult::Point> points;
        // Writing i + 1 < size avoids unsigned wraparound on an empty row and drops an unpaired
        // last value: 10 or 11 values both give 5 points.
        for (std::size_t i = 0; i + 1 < v.size(); i += 2) points.push_back({v[i], v[i + 1]});
        results.emplace_back(std::move(points));
    }
    return results;
}

namespace {

// Area interpolation averages source pixels when shrinking, which limits aliasing. A crop that is
// not square is stretched.
NdArray eye_input(const cv::Mat& eye_image) {
    if (eye_image.empty()) throw ValueError("An eye image without pixels cannot be resized");
    cv::Mat resized;
    cv::resize(eye_image, resized, cv::Size(60, 60), 0, 0, cv::INTER_AREA);
    return to_planar(resized);
}

}  // namespace

void GazeEstimator::start_async(const std::array<float, 3>& head_position, const cv::Mat& right_eye_image,
                                const cv::Mat& left_eye_image) {
    const NdArray head_pose{{1, 3}, {head_position[0], head_position[1], head_position[2]}};
    // Both images are converted before the request is queued, so an empty one on either side
    // starts nothing.
    const NdArray left_eye = eye_input(left_eye_image);
    const NdArray right_eye = eye_input(right_eye_image);
    enqueue(head_pose, right_eye, left_eye);
}

// Both eyes have the same type, so swapped arguments would compile and silently exchange the
// inputs; the right eye comes first here.
bool GazeEstimator::enqueue(const NdArray& head_pose, const NdArray& right_eye, const NdArray& left_eye) {
    return ie_module::Module::enqueue(
        {{"left_eye_image", left_eye}, {"right_eye_image", right_eye}, {"head_pose_angles", head_pose}});
}

}  // namespace gestrel
