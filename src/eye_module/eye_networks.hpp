#pragma once
// The four eye network wrappers on the request queue: face detection (regions in frame pixels, grown
// about their centre and bounded by the frame), head pose angles and facial points per face region, and
// the gaze direction from two eye images and the head angles. Per frame: clear, start_async, result.
#include <cstdint>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "eye_module/network_queue.hpp"
#include "eye_module/result_records.hpp"

namespace gestrel {

class FaceDetector : public ie_module::Module {
public:
    // What is read of the network: its first input (1x3xHxW) and its first output, rows of 7 values.
    static const NetworkInterface& interface();
    // RuntimeError for a network without an input or an output.
    FaceDetector(std::unique_ptr<InferenceNetwork> model, double confidence_threshold = 0.5,
                 double roi_scale_factor = 1.15);

    NdArray preprocess(const cv::Mat& frame) const;
    bool enqueue(const NdArray& input);
    void start_async(const cv::Mat& frame);
    // The regions of the last request, by decreasing confidence, up to the first row below the threshold.
    std::vector<FaceResult> get_roi_proposals(const cv::Mat& frame);

    const std::vector<std::int64_t>& input_shape() const { return _input_shape; }

private:
    std::string _input_blob;
    std::string _output_blob;
    std::vector<std::int64_t> _input_shape;
    double _confidence_threshold;
    double _roi_scale_factor;
};

// Shared shape of the head pose and landmark wrappers: one request per face region, up to the free slots.
class RegionNetwork : public ie_module::Module {
public:
    explicit RegionNetwork(std::unique_ptr<InferenceNetwork> model);
    // ValueError when a region gives an empty crop (nothing is started then).
    std::vector<NdArray> preprocess(const cv::Mat& frame, const std::vector<FaceResult>& rois) const;
    bool enqueue(const NdArray& input);
    void start_async(const cv::Mat& frame, const std::vector<FaceResult>& rois);

protected:
    std::string _input_blob;
    std::vector<std::int64_t> _input_shape;
};

class HeadPosEstimator : public RegionNetwork {
public:
    using RegionNetwork::RegionNetwork;
    // The first input (1x3xHxW) and the outputs "angle_y_fc", "angle_p_fc", "angle_r_fc" (1x1 each).
    static const NetworkInterface& interface();
    // The angles of the first request; ValueError when none was started.
    HeadResult get_head_position();
};

class LandmarksDetector : public RegionNetwork {
public:
    // The first input (1x3xHxW) and the first output, a row of x, y pairs.
    static const NetworkInterface& interface();
    explicit LandmarksDetector(std::unique_ptr<InferenceNetwork> model);
    std::vector<LandMarkResult> get_landmarks();

private:
    std::string _output_blob;
};

class GazeEstimator : public ie_module::Module {
public:
    using ie_module::Module::Module;
    // The inputs "left_eye_image", "right_eye_image" (1x3x60x60) and "head_pose_angles" (1x3); the
    // output "gaze_vector" (1x3).
    static const NetworkInterface& interface();
    // head_position: yaw, pitch, roll. The eye images are resized to 60 x 60 (area interpolation); the
    // second argument fills "right_eye_image", the third "left_eye_image". ValueError for an empty image.
    void start_async(const std::array<float, 3>& head_position, const cv::Mat& right_eye_image,
                     const cv::Mat& left_eye_image);
    bool enqueue(const NdArray& head_pose, const NdArray& right_eye, const NdArray& left_eye);
    const std::vector<NamedArrays>& get_gaze_vector() { return get_outputs(); }
};

}  // namespace gestrel
