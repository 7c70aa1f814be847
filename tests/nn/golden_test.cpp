// Our runtime against golden outputs of the reference TensorFlow Lite runtime, on every model we ship.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "config/json.hpp"
#include "nn/interpreter.hpp"

namespace gestrel::nn {
namespace {

const std::filesystem::path kFixtures = std::filesystem::path(GESTREL_TEST_FIXTURES_DIR) / "nn";
const std::filesystem::path kModels = std::filesystem::path(GESTREL_SOURCE_DATA_DIR) / "ml_models";

struct GoldenCase {
    const char* folder;
    const char* model;
};

// The model file and its golden outputs.
class GoldenTest : public ::testing::TestWithParam<GoldenCase> {
protected:
    void SetUp() override {
        const auto [folder, model] = GetParam();
        file = kModels / folder / (std::string(model) + ".tflite");
        ASSERT_TRUE(std::filesystem::exists(file))
            << file << " is missing: run tools/fetch_models.sh (the setup fetches it)";
        std::ifstream golden_file(kFixtures / (std::string(model) + ".golden.json"));
        ASSERT_TRUE(golden_file) << "golden fixture of " << model;
        golden = Json::parse(golden_file);
    }

    std::filesystem::path file;
    Json golden;
};

// Fills input 0 as the reference tool did: its pattern, or the stored RGB bytes scaled to [lo, hi].
void fill_input(Interpreter& net, const Json& c) {
    float* in = net.input(0);
    const std::size_t n = net.input_size(0);
    if (c["input"] == "pattern") {
        for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<float>(i % 251) / 251.0f;
        return;
    }
    std::ifstream f(kFixtures / c["input"].get<std::string>(), std::ios::binary);
    const std::vector<unsigned char> rgb((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(rgb.size(), n) << c["input"];
    const float lo = c["lo"].get<float>(), hi = c["hi"].get<float>();
    for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<float>(rgb[i]) * ((hi - lo) / 255.0f) + lo;
}

TEST_P(GoldenTest, MatchesReferenceRuntime) {
    auto net = Interpreter::load(file, 2);
    for (const auto& c : golden["cases"]) {
        SCOPED_TRACE(c["input"].get<std::string>());
        fill_input(*net, c);
        net->run();
        ASSERT_EQ(net->outputs().size(), c["outputs"].size());
        for (std::size_t k = 0; k < net->outputs().size(); ++k) {
            const auto& ref = c["outputs"][k];
            SCOPED_TRACE(ref["name"].get<std::string>());
            EXPECT_EQ(net->outputs()[k].name, ref["name"].get<std::string>());
            EXPECT_EQ(net->outputs()[k].shape, ref["shape"].get<std::vector<int>>());
            const float* out = net->output(k);
            const std::size_t n = net->output_size(k);
            const double tol = 1e-3 * std::max(1.0, ref["max_abs"].get<double>());
            const auto& idx = ref["indices"];
            const auto& val = ref["values"];
            double worst = 0;
            for (std::size_t i = 0; i < idx.size(); ++i) {
                const auto at = idx[i].get<std::size_t>();
                ASSERT_LT(at, n);
                worst = std::max(worst, std::abs(static_cast<double>(out[at]) - val[i].get<double>()));
            }
            EXPECT_LE(worst, tol) << "largest difference on the stored values";
            double sum = 0, abs_sum = 0, max_abs = 0;
            for (std::size_t i = 0; i < n; ++i) {
                sum += out[i];
                abs_sum += std::abs(out[i]);
                max_abs = std::max(max_abs, static_cast<double>(std::abs(out[i])));
            }
            // Every element within tol bounds the sums by n * tol.
            EXPECT_NEAR(sum, ref["sum"].get<double>(), tol * static_cast<double>(n));
            EXPECT_NEAR(abs_sum, ref["abs_sum"].get<double>(), tol * static_cast<double>(n));
            EXPECT_NEAR(max_abs, ref["max_abs"].get<double>(), tol);
        }
    }
}

// How a step is shared out among threads (by pixels, rows or channels, in how many pieces, which
// blocks run fused) must not change a single bit of what it computes: the hand module runs one model
// on 2 threads or 4 depending on the hands in view, and a hand must not move when that changes.
TEST_P(GoldenTest, SameBitsAtEveryThreadCount) {
    const auto outputs = [&](int threads, const Json& c) {
        auto net = Interpreter::load(file, threads);
        fill_input(*net, c);
        net->run();
        std::vector<std::vector<float>> all;
        for (std::size_t k = 0; k < net->outputs().size(); ++k)
            all.emplace_back(net->output(k), net->output(k) + net->output_size(k));
        return all;
    };
    for (const auto& c : golden["cases"]) {
        SCOPED_TRACE(c["input"].get<std::string>());
        const auto one = outputs(1, c);
        for (const int threads : {2, 3, 4}) {
            const auto many = outputs(threads, c);
            ASSERT_EQ(many.size(), one.size());
            for (std::size_t k = 0; k < one.size(); ++k) {
                ASSERT_EQ(many[k].size(), one[k].size());
                EXPECT_EQ(std::memcmp(many[k].data(), one[k].data(), one[k].size() * sizeof(float)), 0)
                    << "output " << k << " at " << threads << " threads differs from one thread";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, GoldenTest,
    ::testing::Values(GoldenCase{"hand", "palm_detection_full"}, GoldenCase{"hand", "hand_landmark_full"},
                      GoldenCase{"body", "pose_detection"}, GoldenCase{"body", "pose_landmark_full"},
                      GoldenCase{"hand", "palm_detection_lite"}, GoldenCase{"hand", "hand_landmark_lite"},
                      GoldenCase{"body", "pose_landmark_lite"}, GoldenCase{"body", "pose_landmark_heavy"}),
    [](const auto& info) { return std::string(info.param.model); });

}  // namespace
}  // namespace gestrel::nn
