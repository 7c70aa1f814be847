#include "pose3d/nose3d_estimator.hpp"

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <set>

#include <opencv2/imgproc.hpp>

#include "tools/errors.hpp"
#include "tools/paths.hpp"

namespace gestrel::pose3d {
namespace {

Tensor3 to_tensor(const NdArray& array, const std::string& name) {
    const auto& s = array.shape;
    // batch item 0 of a 1 x C x H x W output
    if (s.size() != 4 || s[0] < 1) throw RuntimeError("Pose network output " + name + " is not four-dimensional");
    Tensor3 t(static_cast<int>(s[1]), static_cast<int>(s[2]), static_cast<int>(s[3]));
    if (array.data.size() < t.data.size()) throw RuntimeError("Pose network output " + name + " is too small");
    std::copy_n(array.data.begin(), t.data.size(), t.data.begin());
    return t;
}

}  // namespace

PoseNetworkRunner::PoseNetworkRunner(std::unique_ptr<InferenceNetwork> network) : _network(std::move(network)) {
    const auto& inputs = _network->inputs();
    if (inputs.size() != 1 || inputs.front().name != "data") {
        throw RuntimeError("Demo supports only topologies with the following input key: data");
    }
    std::set<std::string> names;
    std::string listed;
    for (const PortInfo& o : _network->outputs()) {
        names.insert(o.name);
        listed += (listed.empty() ? "" : ", ") + o.name;
    }
    std::cout << "pose3d network outputs: " << listed << std::endl;
    for (const char* required : {"features", "heatmaps", "pafs"}) {
        if (!names.count(required)) {
            throw RuntimeError("Demo supports only topologies with the following output keys: features, heatmaps, pafs");
        }
    }
}

PoseNetworkOutput PoseNetworkRunner::infer(const cv::Mat& bgr_image) {
    const PortInfo& input = _network->inputs().front();
    std::vector<std::int64_t> shape = input.shape;
    if (shape.size() != 4) throw RuntimeError("Pose network input data is not four-dimensional");
    if (shape[2] != bgr_image.rows || shape[3] != bgr_image.cols) {
        shape[2] = bgr_image.rows;
        shape[3] = bgr_image.cols;
        _network->reshape({{input.name, shape}});
        ++_reshapes;
    }
    NdArray blob{{1, 3, bgr_image.rows, bgr_image.cols}, {}};
    blob.data.resize(static_cast<std::size_t>(3) * bgr_image.rows * bgr_image.cols);
    const std::size_t plane = static_cast<std::size_t>(bgr_image.rows) * bgr_image.cols;
    for (int r = 0; r < bgr_image.rows; ++r) {
        const cv::Vec3b* row = bgr_image.ptr<cv::Vec3b>(r);
        for (int c = 0; c < bgr_image.cols; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * bgr_image.cols + c;
            for (int ch = 0; ch < 3; ++ch) blob.data[ch * plane + i] = row[c][ch];
        }
    }
    NamedArrays outputs = _network->infer({{"data", std::move(blob)}});
    auto take = [&](const char* name) {
        auto it = outputs.find(name);
        if (it == outputs.end()) throw RuntimeError(std::string("Pose network gave no output ") + name);
        return to_tensor(it->second, name);
    };
    return PoseNetworkOutput{take("features"), take("heatmaps"), take("pafs")};
}

PoseArgs default_pose_args() {
    PoseArgs args;
    args.model = data_dir() / "ml_models" / "eye" / "public" / "human-pose-estimation-3d-0001" /
                 "human-pose-estimation-3d.xml";
    return args;
}

Pose3dEstimator::Pose3dEstimator(std::unique_ptr<PoseNetworkRunner> runner, const PoseArgs& args)
    : _net(std::move(runner)), _base_height(args.height_size), _fx(args.fx) {}

cv::Size Pose3dEstimator::network_input_size(cv::Size frame_size, int base_height, int stride) {
    const double input_scale = static_cast<double>(base_height) / frame_size.height;
    const int width = cvRound(frame_size.width * input_scale);
    const int height = cvRound(frame_size.height * input_scale);
    return {width - width % stride, height};
}

std::vector<float> nose_axes(float x, float y, float z) { return {-z, x, -y}; }

std::vector<float> Pose3dEstimator::nose3d(const cv::Mat* frame) {
    if (frame == nullptr || frame->empty()) {
        std::cout << "[warning] no frame input in nose 3d" << std::endl;
        return {};
    }
    const double input_scale = static_cast<double>(_base_height) / frame->rows;
    cv::Mat scaled;
    cv::resize(*frame, scaled, cv::Size(), input_scale, input_scale);
    const cv::Mat cropped = scaled.colRange(0, scaled.cols - scaled.cols % _stride);
    if (_fx < 0) _fx = static_cast<float>(0.8 * frame->cols);
    const PoseNetworkOutput output = _net->infer(cropped.isContinuous() ? cropped : cropped.clone());
    const ParsedPoses poses = parse_poses(output, input_scale, _stride, _fx);
    if (poses.poses_3d.empty()) {
        std::cout << "[info] pose 3d process finished, no human detected" << std::endl;
        return {};
    }
    const Pose3dRow& first = poses.poses_3d.front();
    return nose_axes(first[4], first[5], first[6]);
}

std::unique_ptr<Pose3dEstimator> only_nose() {
    const PoseArgs args = default_pose_args();
    std::error_code ec;
    if (!std::filesystem::exists(args.model, ec) || !std::filesystem::exists(weights_path_of(args.model), ec)) {
        return nullptr;
    }
    auto estimator = std::make_unique<Pose3dEstimator>(
        std::make_unique<PoseNetworkRunner>(read_network(args.model, args.device)), args);
    std::cout << "pose3d initialized" << std::endl;
    std::cout << "initialized onlyNose" << std::endl;
    return estimator;
}

}  // namespace gestrel::pose3d
