// The 3D pose network as a user adds it: IR files in a folder of their own under ml_models/eye/public,
// with no checksum table. A network of the right interface loads and runs; a wrongly shaped one is
// refused when it is loaded, naming the file and the tensor.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>

#include "config/errors.hpp"
#include "nn/ir_builder.hpp"
#include "pose3d/inference_network.hpp"
#include "pose3d/ir_network_reader.hpp"
#include "pose3d/nose3d_estimator.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::pose3d {
namespace {

namespace fs = std::filesystem;
using nn::test::Dims;
using nn::test::IrBuilder;

struct Outputs {
    std::int64_t features = 57, heatmaps = 19, pafs = 38;
    int pafs_stride = 8;
    const char* pafs_name = "pafs";
};

// Three 1x1 convolutions of the input, of stride 8 (the network's grid) unless told otherwise.
void write_pose_network(const fs::path& xml, const Outputs& o) {
    const Dims input = {1, 3, 256, 448};
    IrBuilder b;
    const auto data = b.parameter("data", input);
    auto head = [&](std::int64_t channels, int stride, const std::string& name) {
        const Dims weights = {channels, 3, 1, 1};
        const Dims out = {1, channels, input[2] / stride, input[3] / stride};
        const std::string s = std::to_string(stride) + "," + std::to_string(stride);
        const auto y = b.op("Convolution", {data, b.constant(weights, std::vector<float>(channels * 3, 0.0f))},
                            {{"strides", s},
                             {"dilations", "1,1"},
                             {"pads_begin", "0,0"},
                             {"pads_end", "0,0"},
                             {"auto_pad", "explicit"}},
                            out);
        b.result(y, name);
    };
    head(o.features, 8, "features");
    head(o.heatmaps, 8, "heatmaps");
    head(o.pafs, o.pafs_stride, o.pafs_name);
    fs::create_directories(xml.parent_path());
    std::ofstream(xml) << b.xml();
    std::ofstream bin(weights_path_of(xml), std::ios::binary);
    bin.write(reinterpret_cast<const char*>(b.bin().data()), static_cast<std::streamsize>(b.bin().size()));
}

class PoseNetworkFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A models folder of the test's own (the shipped one is only linked), without a checksum table.
        fs::remove(data / "ml_models");
        fs::create_directories(data / "ml_models" / "eye");
        install_ir_network_reader(1);
    }
    void TearDown() override { set_network_reader(nullptr); }

    test::TempDataDir data;
    const fs::path xml = default_pose_args().model;
};

TEST_F(PoseNetworkFiles, AUserSuppliedNetworkLoadsWithoutAChecksumTableAndRuns) {
    ASSERT_EQ(xml.parent_path().parent_path(), data.path() / "ml_models" / "eye" / "public");
    write_pose_network(xml, {});
    EXPECT_FALSE(has_pinned_checksums(xml));
    std::unique_ptr<Pose3dEstimator> estimator;
    ASSERT_NO_THROW(estimator = only_nose());
    ASSERT_NE(estimator, nullptr);
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(90, 120, 150));
    EXPECT_TRUE(estimator->nose3d(&frame).empty()) << "a network of zeros finds nobody";
    // The shipped folders stay pinned.
    EXPECT_TRUE(has_pinned_checksums(data.path() / "ml_models" / "eye" / "gaze-estimation-adas-0002.xml"));
}

TEST_F(PoseNetworkFiles, WronglyShapedNetworksAreRefusedAtLoadNamingTheFileAndTheTensor) {
    struct Case {
        const char* what;
        Outputs outputs;
        std::string message;
    };
    const std::string where = "The pose network " + xml.string() + " does not fit: ";
    const Case cases[] = {
        {"too few feature channels",
         {56, 19, 38},
         where + "output \"features\" has the shape 1x56x32x56, at least 57 channels are needed"},
        {"a heatmap short",
         {57, 18, 38},
         where + "output \"heatmaps\" has the shape 1x18x32x56, 19 channels are needed"},
        {"a field short", {57, 19, 37}, where + "output \"pafs\" has the shape 1x37x32x56, 38 channels are needed"},
        {"fields on a finer grid",
         {57, 19, 38, 4},
         where + "output \"pafs\" has the shape 1x38x64x112, the grid of \"heatmaps\" (32x56) is needed"},
        {"a renamed output",
         {57, 19, 38, 8, "paf"},
         "Demo supports only topologies with the following output keys: features, heatmaps, pafs (" + xml.string() +
             ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_pose_network(xml, c.outputs);
        try {
            only_nose();
            ADD_FAILURE() << "loaded";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace gestrel::pose3d
