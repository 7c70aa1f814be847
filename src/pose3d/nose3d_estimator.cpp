/*
 * Gets a nose position from a camera frame by way of a pose network. PoseNetworkRunner checks that
 * the network has the expected tensors, feeds it images and copies its results out;
 * Pose3dEstimator scales and crops the frame, calls the runner, has the poses parsed and converts
 * one point of the first pose. Two things persist between frames: the input shape of the network,
 * which is changed only when the image size does, and the focal length, which is fixed by the
 * first frame if not given. only_nose builds the whole chain from the default paths.
 */
#include "pose3d/nose3d_estimator.hpp"

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <map>
#include <opencv2/imgproc.hpp>
#include <set>

#include "config/errors.hpp"
#include "config/paths.hpp"
#include "core/stage_times.hpp"

namespace gestrel::pose3d {
namespace {

// Copies only the first batch item, which lies at the front of the data. The array may therefore
// be longer than the tensor, but not shorter.
Tensor3 to_tensor(const NdArray& array, const std::string& name) {
    const auto& s = array.shape;
    // batch item 0 of a 1 x C x H x W output
    if (s.size() != 4 || s[0] < 1) throw RuntimeError("Pose network output " + name + " is not four-dimensional");
    Tensor3 t(static_cast<int>(s[1]), static_cast<int>(s[2]), static_cast<int>(s[3]));
    if (array.data.size() < t.data.size()) throw RuntimeError("Pose network output " + name + " is too small");
    std::copy_n(array.data.begin(), t.data.size(), t.data.begin());
    return t;
}

// The channels the parser reads: 3 per panoptic keypoint (at least), 18 keypoint heatmaps and the
// background, 2 per limb field.
constexpr std::int64_t kFeatureChannels = 57;
constexpr std::int64_t kHeatmapChannels = 19;
constexpr std::int64_t kPafChannels = 38;

// The three outputs (batch, channels, rows, columns) hold the channels the parser reads, on one grid;
// otherwise the parser would read beyond them. RuntimeError naming `where` and the tensor.
void check_output_shapes(const std::map<std::string, std::vector<std::int64_t>>& shapes, const std::string& where) {
    // The caller must have put "heatmaps" in the map, as at() throws otherwise. Both callers make
    // sure of the three names first.
    const std::vector<std::int64_t>& grid = shapes.at("heatmaps");
    for (const auto& [name, shape] : shapes) {
        const std::string label = where + "output \"" + name + "\" has the shape " + shape_text(shape) + ", ";
        // The size is tested first so that the indexing is valid. Values below 1 also cover
        // negative dimensions.
        if (shape.size() != 4 || shape[0] < 1 || shape[2] < 1 || shape[3] < 1) {
            throw RuntimeError(label + "four dimensions are needed");
        }
        const std::int64_t channels = shape[1];
        if (name == "features" && channels < kFeatureChannels) {
            throw RuntimeError(label + "at least " + std::to_string(kFeatureChannels) + " channels are needed");
        }
        if (name == "heatmaps" && channels != kHeatmapChannels) {
            throw RuntimeError(label + std::to_string(kHeatmapChannels) + " channels are needed");
        }
        if (name == "pafs" && channels != kPafChannels) {
            throw RuntimeError(label + std::to_string(kPafChannels) + " channels are needed");
        }
        // The map is walked in name order, so "features" is compared with the heatmap grid before
        // "heatmaps" itself has been checked. The size test guards that access; a malformed
        // heatmap shape is then reported on its own turn.
        if (grid.size() == 4 && (shape[2] != grid[2] || shape[3] != grid[3])) {
            throw RuntimeError(label + "the grid of \"heatmaps\" (" + std::to_string(grid[2]) + "x" +
                               std::to_string(grid[3]) + ") is needed");
        }
    }
}

}  // namespace

// The network must not be null, as it is queried at once. Names are checked before shapes, because
// the shape check looks the outputs up by name.
PoseNetworkRunner::PoseNetworkRunner(std::unique_ptr<InferenceNetwork> network, std::filesystem::path model)
    : _network(std::move(network)), _model(std::move(model)) {
    const std::string in_file = _model.empty() ? "" : " (" + _model.string() + ")";
    const auto& inputs = _network->inputs();
    if (inputs.size() != 1 || inputs.front().name != "data") {
        throw RuntimeError("Demo supports only topologies with the following input key: data" + in_file);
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
            throw RuntimeError(
                "Demo supports only topologies with the following output keys: features, heatmaps, pafs" + in_file);
        }
    }
    const std::vector<std::int64_t>& shape = inputs.front().shape;
    // Only the channel count is fixed here; rows and columns may differ from the frames, since
    // infer reshapes the input.
    if (shape.size() != 4 || shape[1] != 3) {
        throw RuntimeError(_where() + "input \"data\" has the shape " + shape_text(shape) + ", 1x3x?x? is needed");
    }
    _check_declared_outputs();
}

std::string PoseNetworkRunner::_where() const {
    return (_model.empty() ? std::string("The pose network") : "The pose network " + _model.string()) +
           " does not fit: ";
}

void PoseNetworkRunner::_check_declared_outputs() const {
    std::map<std::string, std::vector<std::int64_t>> shapes;
    for (const PortInfo& o : _network->outputs()) {
        // Further outputs of the network are ignored and may have any shape.
        if (o.name == "features" || o.name == "heatmaps" || o.name == "pafs") shapes[o.name] = o.shape;
    }
    check_output_shapes(shapes, _where());
}

// The image must hold three 8-bit channels, as its pixels are read as cv::Vec3b.
PoseNetworkOutput PoseNetworkRunner::infer(const cv::Mat& bgr_image) {
    const PortInfo& input = _network->inputs().front();
    std::vector<std::int64_t> shape = input.shape;
    if (shape.size() != 4) throw RuntimeError("Pose network input data is not four-dimensional");
    if (shape[2] != bgr_image.rows || shape[3] != bgr_image.cols) {
        shape[2] = bgr_image.rows;
        shape[3] = bgr_image.cols;
        // Reshaping happens only on a change of size, so frames of a constant size cause at most
        // one. The counter goes up after the call, so a reshape that throws is not counted.
        _network->reshape({{input.name, shape}});
        ++_reshapes;
        _check_declared_outputs();  // a network may fit one input size and not another
    }
    NdArray blob{{1, 3, bgr_image.rows, bgr_image.cols}, {}};
    // The cast comes first so that the whole product is computed in std::size_t and not in int.
    blob.data.resize(static_cast<std::size_t>(3) * bgr_image.rows * bgr_image.cols);
    const std::size_t plane = static_cast<std::size_t>(bgr_image.rows) * bgr_image.cols;
    for (int r = 0; r < bgr_image.rows; ++r) {
        const cv::Vec3b* row = bgr_image.ptr<cv::Vec3b>(r);
        for (int c = 0; c < bgr_image.cols; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * bgr_image.cols + c;
            // Interleaved pixels become three planes in B, G, R order, with values left at 0 to
            // 255. In an image of 2 rows and 4 columns, pixel (1, 2) has i = 6 and plane = 8, so
            // its values go to 6, 14 and 22.
            for (int ch = 0; ch < 3; ++ch) blob.data[ch * plane + i] = row[c][ch];
        }
    }
    NamedArrays outputs = _network->infer({{"data", std::move(blob)}});
    std::map<std::string, std::vector<std::int64_t>> shapes;
    for (const char* name : {"features", "heatmaps", "pafs"}) {
        auto it = outputs.find(name);
        if (it == outputs.end()) throw RuntimeError(std::string("Pose network gave no output ") + name);
        shapes[name] = it->second.shape;
    }
    // The shapes actually returned are checked before to_tensor sizes its copies from them.
    check_output_shapes(shapes, _where());
    auto take = [&](const char* name) { return to_tensor(outputs.at(name), name); };
    return PoseNetworkOutput{take("features"), take("heatmaps"), take("pafs")};
}

PoseArgs default_pose_args() {
    PoseArgs args;
    args.model =
        data_dir() / "ml_models" / "eye" / "public" / "human-pose-estimation-3d-0001" / "human-pose-estimation-3d.xml";
    return args;
}

Pose3dEstimator::Pose3dEstimator(std::unique_ptr<PoseNetworkRunner> runner, const PoseArgs& args)
    : _net(std::move(runner)), _base_height(args.height_size), _fx(args.fx) {}

// Follows the scaling and cropping in nose3d. A 640x480 frame with base height 256 and stride 8
// scales to 341x256, and 341 % 8 = 5 columns are cut, giving 336x256. The frame height must not be
// zero.
cv::Size Pose3dEstimator::network_input_size(cv::Size frame_size, int base_height, int stride) {
    const double input_scale = static_cast<double>(base_height) / frame_size.height;
    const int width = cvRound(frame_size.width * input_scale);
    const int height = cvRound(frame_size.height * input_scale);
    return {width - width % stride, height};
}

// For example, (1, 2, 3) becomes (-3, 1, -2).
std::vector<float> nose_axes(float x, float y, float z) { return {-z, x, -y}; }

std::vector<float> Pose3dEstimator::nose3d(const cv::Mat* frame) {
    if (frame == nullptr || frame->empty()) {
        std::cout << "[warning] no frame input in nose 3d" << std::endl;
        return {};
    }
    const stage_times::Scope stage("pose 3d network");
    const double input_scale = static_cast<double>(_base_height) / frame->rows;
    cv::Mat scaled;
    cv::resize(*frame, scaled, cv::Size(), input_scale, input_scale);
    // Up to _stride - 1 columns are cut on the right only, so the remaining pixels keep their
    // coordinates. This is a view into scaled, not a copy.
    const cv::Mat cropped = scaled.colRange(0, scaled.cols - scaled.cols % _stride);
    // Uses the width of the original frame, not the scaled one: 640 columns give 512. The value
    // then stays for later frames, even if their width differs.
    if (_fx < 0) _fx = static_cast<float>(0.8 * frame->cols);
    // A cropped view has gaps between its rows, so it is cloned into one contiguous block first.
    const PoseNetworkOutput output = _net->infer(cropped.isContinuous() ? cropped : cropped.clone());
    const ParsedPoses poses = parse_poses(output, input_scale, _stride, _fx);
    if (poses.poses_3d.empty()) {
        std::cout << "[info] pose 3d process finished, no human detected" << std::endl;
        return {};
    }
    // Only the first parsed pose counts; with several people in view the others are ignored.
    const Pose3dRow& first = poses.poses_3d.front();
    return nose_axes(first[4], first[5], first[6]);
}

std::unique_ptr<Pose3dEstimator> only_nose() {
    const PoseArgs args = default_pose_args();
    std::error_code ec;
    // The error_code overloads do not throw on a failed file query, so a path that cannot be
    // examined counts as absent and gives null.
    if (!std::filesystem::exists(args.model, ec) || !std::filesystem::exists(weights_path_of(args.model), ec)) {
        return nullptr;
    }
    auto estimator = std::make_unique<Pose3dEstimator>(
        std::make_unique<PoseNetworkRunner>(read_network(args.model, args.device), args.model), args);
    std::cout << "pose3d initialized" << std::endl;
    std::cout << "initialized onlyNose" << std::endl;
    return estimator;
}

}  // namespace gestrel::pose3d
