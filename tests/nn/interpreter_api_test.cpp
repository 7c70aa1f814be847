// The interpreter's interface: names and indices, reused buffers, thread counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "test_models.hpp"

namespace gestrel::nn::test {
namespace {

ModelBuilder two_in_two_out() {
    ModelBuilder b;
    const int a = b.tensor("alpha", {1, 2, 2, 1});
    const int c = b.tensor("beta", {1, 2, 2, 1});
    const int sum = b.tensor("sum", {1, 2, 2, 1});
    const int prod = b.tensor("prod", {1, 2, 2, 1});
    b.op(code(OpCode::add), {a, c}, {sum}, {opt_i8(0, 1)});
    b.op(code(OpCode::mul), {a, c}, {prod});
    b.inputs({a, c});
    b.outputs({prod, sum});
    return b;
}

TEST(InterpreterApiTest, DescribesInputsAndOutputsInModelOrder) {
    auto net = Interpreter::load_from_memory(two_in_two_out().build(), "m.tflite", 1);
    ASSERT_EQ(net->inputs().size(), 2u);
    ASSERT_EQ(net->outputs().size(), 2u);
    EXPECT_EQ(net->inputs()[0].name, "alpha");
    EXPECT_EQ(net->inputs()[1].shape, (std::vector<int>{1, 2, 2, 1}));
    EXPECT_EQ(net->outputs()[0].name, "prod");
    EXPECT_EQ(net->input_index("beta"), 1);
    EXPECT_EQ(net->output_index("sum"), 1);
    EXPECT_EQ(net->input_index("sum"), -1);
    EXPECT_EQ(net->output_index("missing"), -1);
    EXPECT_EQ(net->input_size(0), 4u);
    EXPECT_EQ(net->output_size(1), 4u);
}

TEST(InterpreterApiTest, BuffersStayPutAndRunsRepeat) {
    auto net = Interpreter::load_from_memory(two_in_two_out().build(), "m.tflite", 2);
    float* a = net->input(0);
    float* c = net->input(1);
    const float* prod = net->output(0);
    const float* sum = net->output(1);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i) {
            a[i] = static_cast<float>(i + round);
            c[i] = static_cast<float>(i) - 2.0f;
        }
        net->run();
        EXPECT_EQ(net->input(0), a);
        EXPECT_EQ(net->output(0), prod);
        for (int i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(prod[i], a[i] * c[i]);
            EXPECT_FLOAT_EQ(sum[i], std::max(a[i] + c[i], 0.0f));  // fused RELU
        }
    }
}

TEST(InterpreterApiTest, ThreadCountsGiveTheSameResults) {
    const auto file = std::filesystem::path(GESTREL_SOURCE_DATA_DIR) / "ml_models/hand/hand_landmark_lite.tflite";
    ASSERT_TRUE(std::filesystem::exists(file)) << file << " is missing: run tools/fetch_models.sh";
    std::vector<std::vector<float>> results;
    for (int threads : {1, 3, 0}) {
        auto net = Interpreter::load(file, threads);
        EXPECT_EQ(net->num_threads(), threads == 0 ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) : threads);
        for (std::size_t i = 0; i < net->input_size(0); ++i) net->input(0)[i] = static_cast<float>(i % 97) / 97.0f;
        net->run();
        results.emplace_back(net->output(0), net->output(0) + net->output_size(0));
    }
    expect_close(results[1], results[0], 1e-3f);
    expect_close(results[2], results[0], 1e-3f);
    EXPECT_THROW(Interpreter::load(file, -1), ModelError);
}

}  // namespace
}  // namespace gestrel::nn::test

namespace gestrel::nn::test {
namespace {

// Two models sharing the process's pool, run at the same time from two threads, give the results
// each gives alone.
TEST(InterpreterApiTest, ModelsRunConcurrentlyOnTheSharedPool) {
    const auto dir = std::filesystem::path(GESTREL_SOURCE_DATA_DIR) / "ml_models/hand";
    ASSERT_TRUE(std::filesystem::exists(dir / "hand_landmark_lite.tflite")) << "run tools/fetch_models.sh";
    auto a = Interpreter::load(dir / "hand_landmark_lite.tflite", 4);
    auto b = Interpreter::load(dir / "palm_detection_lite.tflite", 4);
    const auto fill = [](Interpreter& net, int seed) {
        for (std::size_t i = 0; i < net.input_size(0); ++i) net.input(0)[i] = static_cast<float>((i * 31 + static_cast<std::size_t>(seed)) % 101) / 101.0f;
    };
    fill(*a, 1);
    fill(*b, 2);
    a->run();
    b->run();
    const std::vector<float> alone_a(a->output(0), a->output(0) + a->output_size(0));
    const std::vector<float> alone_b(b->output(1), b->output(1) + b->output_size(1));
    std::thread other([&] {
        for (int i = 0; i < 20; ++i) b->run();
    });
    for (int i = 0; i < 20; ++i) a->run();
    other.join();
    EXPECT_EQ(std::vector<float>(a->output(0), a->output(0) + a->output_size(0)), alone_a);
    EXPECT_EQ(std::vector<float>(b->output(1), b->output(1) + b->output_size(1)), alone_b);
}

}  // namespace
}  // namespace gestrel::nn::test
