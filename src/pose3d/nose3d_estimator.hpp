#pragma once
// The 3D position of the user's nose from the 3D human pose network: the frame is scaled to a height of
// 256 and cropped to a width that is a multiple of 8, the network runs (reshaped whenever that size
// changes), the poses are parsed as a single image, and keypoint 1 (the nose) of the first pose is
// returned as (-z, x, -y) in centimetres: depth first, then horizontal, then vertical (up).
#include <filesystem>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

#include "pose3d/inference_network.hpp"
#include "pose3d/pose_parser.hpp"

namespace gestrel::pose3d {

// Runs the network on BGR images, reshaping its input "data" to each new image size.
class PoseNetworkRunner {
public:
    // RuntimeError when the network's inputs are not exactly "data" (three channels) or it lacks
    // "features", "heatmaps" or "pafs", or those do not hold at least 57, exactly 19 and exactly 38
    // channels on one grid. The messages name `model`, the file the network was read from, and the tensor.
    explicit PoseNetworkRunner(std::unique_ptr<InferenceNetwork> network, std::filesystem::path model = {});

    // The outputs are checked again after each reshape and on each result.
    PoseNetworkOutput infer(const cv::Mat& bgr_image);
    int reshape_count() const { return _reshapes; }

private:
    std::string _where() const;
    void _check_declared_outputs() const;

    std::unique_ptr<InferenceNetwork> _network;
    std::filesystem::path _model;
    int _reshapes = 0;
};

struct PoseArgs {
    std::filesystem::path
        model;  // <data>/ml_models/eye/public/human-pose-estimation-3d-0001/human-pose-estimation-3d.xml
    std::string device = "CPU";
    int height_size = 256;
    float fx = -1.0f;  // negative: taken from the first frame
};
PoseArgs default_pose_args();

class Pose3dEstimator {
public:
    Pose3dEstimator(std::unique_ptr<PoseNetworkRunner> runner, const PoseArgs& args);

    // Three values, or none when no frame (null or empty) is given or nobody is found.
    std::vector<float> nose3d(const cv::Mat* frame);

    float fx() const { return _fx; }
    const PoseNetworkRunner& runner() const { return *_net; }
    // The size the network ran at for a frame of this size.
    static cv::Size network_input_size(cv::Size frame_size, int base_height, int stride);

private:
    int _stride = 8;
    std::unique_ptr<PoseNetworkRunner> _net;
    int _base_height;
    float _fx;
};

// The estimator over the network at its default path; nothing when its files are absent (null).
// Errors of a present but unreadable network pass.
std::unique_ptr<Pose3dEstimator> only_nose();

// (x, y, z) of camera coordinates -> the estimator's (-z, x, -y).
std::vector<float> nose_axes(float x, float y, float z);

}  // namespace gestrel::pose3d
