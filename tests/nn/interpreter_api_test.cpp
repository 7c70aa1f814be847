// The interpreter's interface: names and indices, reused buffers, thread counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "test_models.hpp"

namespace gestrel::nn::test {
namespace {

// A small graph in which both operators read both inputs. The outputs are listed in the opposite
// order to the operators and tensors, so a test can tell the model's output order from the order
// of creation.
ModelBuilder two_in_two_out() {
    ModelBuilder b;
    const int a = b.tensor("alpha", {1, 2, 2, 1});
    const int c = b.tensor("beta", {1, 2, 2, 1});
    const int sum = b.tensor("sum", {1, 2, 2, 1});
    const int prod = b.tensor("prod", {1, 2, 2, 1});
    // Option field 0 is the fused activation, and 1 is RELU, so sums below zero come out as 0. The
    // MUL has no options and therefore no activation.
    b.op(code(OpCode::add), {a, c}, {sum}, {opt_i8(0, 1)});
    b.op(code(OpCode::mul), {a, c}, {prod});
    b.inputs({a, c});
    b.outputs({prod, sum});
    return b;
}

// Expects lists and indices to follow the model's own input and output lists.
TEST(InterpreterApiTest, DescribesInputsAndOutputsInModelOrder) {
    auto net = Interpreter::load_from_memory(two_in_two_out().build(), "m.tflite", 1);
    ASSERT_EQ(net->inputs().size(), 2u);
    ASSERT_EQ(net->outputs().size(), 2u);
    EXPECT_EQ(net->inputs()[0].name, "alpha");
    EXPECT_EQ(net->inputs()[1].shape, (std::vector<int>{1, 2, 2, 1}));
    EXPECT_EQ(net->outputs()[0].name, "prod");
    EXPECT_EQ(net->input_index("beta"), 1);
    EXPECT_EQ(net->output_index("sum"), 1);
    // Lookups keep to their own side: "sum" is a tensor of the model but not an input, so it gives
    // -1, just like a name that does not exist.
    EXPECT_EQ(net->input_index("sum"), -1);
    EXPECT_EQ(net->output_index("missing"), -1);
    // Sizes count floats, not bytes: 1 * 2 * 2 * 1 = 4.
    EXPECT_EQ(net->input_size(0), 4u);
    EXPECT_EQ(net->output_size(1), 4u);
}

TEST(InterpreterApiTest, BuffersStayPutAndRunsRepeat) {
    auto net = Interpreter::load_from_memory(two_in_two_out().build(), "m.tflite", 2);
    // The pointers are taken once, before the first run, and used for all rounds. Callers may do
    // the same only as long as run() never moves a buffer.
    float* a = net->input(0);
    float* c = net->input(1);
    const float* prod = net->output(0);
    const float* sum = net->output(1);
    for (int round = 0; round < 3; ++round) {
        // In round 0 a is 0, 1, 2, 3 and c is -2, -1, 0, 1, so the sums are -2, 0, 2, 4 and the
        // RELU turns the first into 0. New values each round show that a run does not return the
        // previous results.
        for (int i = 0; i < 4; ++i) {
            a[i] = static_cast<float>(i + round);
            c[i] = static_cast<float>(i) - 2.0f;
        }
        net->run();
        EXPECT_EQ(net->input(0), a);
        EXPECT_EQ(net->output(0), prod);
        for (int i = 0; i < 4; ++i) {
            // The expected values are computed from the input buffers after the run, so run() must
            // also leave the inputs as they were written.
            EXPECT_FLOAT_EQ(prod[i], a[i] * c[i]);
            EXPECT_FLOAT_EQ(sum[i], std::max(a[i] + c[i], 0.0f));  // fused RELU
        }
    }
}

TEST(InterpreterApiTest, ThreadCountsGiveTheSameResults) {
    const auto file = std::filesystem::path(GESTREL_SOURCE_DATA_DIR) / "ml_models/hand/hand_landmark_lite.tflite";
    ASSERT_TRUE(std::filesystem::exists(file)) << file << " is missing: run tools/fetch_models.sh";
    std::vector<std::vector<float>> results;
    // 0 asks for one thread per hardware thread. The single-threaded run comes first, as
    // results[0] is the baseline for the other two.
    for (int threads : {1, 3, 0}) {
        auto net = Interpreter::load(file, threads);
        // hardware_concurrency() may return 0 when the count is unknown, so the expected number is
        // at least 1.
        EXPECT_EQ(net->num_threads(),
                  threads == 0 ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) : threads);
        for (std::size_t i = 0; i < net->input_size(0); ++i) net->input(0)[i] = static_cast<float>(i % 97) / 97.0f;
        net->run();
        // Copies the output, because the interpreter and its buffers are gone at the end of each
        // pass.
        results.emplace_back(net->output(0), net->output(0) + net->output_size(0));
    }
    expect_close(results[1], results[0], 1e-3f);
    expect_close(results[2], results[0], 1e-3f);
    // A negative count is refused at load time, unlike 0.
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
    // Values in [0, 1) that depend on the seed, so the two models get different patterns: element
    // 0 is 1/101 for seed 1 and 2/101 for seed 2.
    const auto fill = [](Interpreter& net, int seed) {
        for (std::size_t i = 0; i < net.input_size(0); ++i)
            net.input(0)[i] = static_cast<float>((i * 31 + static_cast<std::size_t>(seed)) % 101) / 101.0f;
    };
    fill(*a, 1);
    fill(*b, 2);
    // Each model first runs with the other idle; these copies are what the concurrent runs must
    // reproduce.
    a->run();
    b->run();
    const std::vector<float> alone_a(a->output(0), a->output(0) + a->output_size(0));
    const std::vector<float> alone_b(b->output(1), b->output(1) + b->output_size(1));
    // Each interpreter is run by one thread only; what the two threads share is the pool. Twenty
    // runs on each side give them many chances to overlap.
    std::thread other([&] {
        for (int i = 0; i < 20; ++i) b->run();
    });
    for (int i = 0; i < 20; ++i) a->run();
    // The join must come before b's output is read, as the other thread may still be writing it.
    other.join();
    // Exact equality, not a tolerance: the other model's work must not alter any value.
    EXPECT_EQ(std::vector<float>(a->output(0), a->output(0) + a->output_size(0)), alone_a);
    EXPECT_EQ(std::vector<float>(b->output(1), b->output(1) + b->output_size(1)), alone_b);
}

// Outputs the caller leaves out are not computed (they stay zero) and the operators feeding only
// them are dropped; the other outputs are unchanged; a name the model lacks is refused.
TEST(InterpreterApiTest, UnusedOutputsAreLeftOut) {
    // Two branches: x -> sig -> twice (with y added) and x, y -> kept. Leaving out "twice" makes
    // the logistic useless too, while x and y are still needed by the MUL.
    ModelBuilder b;
    const int x = b.tensor("x", {1, 2, 2, 1});
    const int y = b.tensor("y", {1, 2, 2, 1});
    const int sig = b.tensor("sig", {1, 2, 2, 1});
    const int twice = b.tensor("twice", {1, 2, 2, 1});
    const int kept = b.tensor("kept", {1, 2, 2, 1});
    b.op(code(OpCode::logistic), {x}, {sig});    // feeds only the unused output
    b.op(code(OpCode::add), {sig, y}, {twice});  // the unused output
    b.op(code(OpCode::mul), {x, y}, {kept});
    b.inputs({x, y});
    b.outputs({twice, kept});
    LoadOptions options;
    options.num_threads = 1;
    options.unused_outputs = {"twice"};
    // Profiling is on so that the steps left in the network can be counted below.
    options.profile = true;
    auto net = Interpreter::load_from_memory(b.build(), "m.tflite", options);
    ASSERT_EQ(net->outputs().size(), 2u);  // indices stay as in the model
    for (int i = 0; i < 4; ++i) {
        net->input(0)[i] = static_cast<float>(i) + 1.0f;
        net->input(1)[i] = 3.0f;
    }
    net->run();
    for (int i = 0; i < 4; ++i) {
        // Had the branch run, this would be sigmoid(x) + 3, about 3.73 for the first element, so a
        // zero shows that nothing was computed.
        EXPECT_EQ(net->output(0)[i], 0.0f);
        EXPECT_FLOAT_EQ(net->output(1)[i], 3.0f * (static_cast<float>(i) + 1.0f));
    }
    const auto steps = net->profile();
    // Of three operators only the MUL remains.
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_NE(steps[0].what.find("MUL"), std::string::npos) << steps[0].what;

    options.unused_outputs = {"sig"};  // a tensor, but not an output
    // A try block instead of EXPECT_THROW, because the message is checked too: it must name both
    // the model and the output. ADD_FAILURE is reached only if the load succeeds.
    try {
        Interpreter::load_from_memory(b.build(), "m.tflite", options);
        ADD_FAILURE() << "accepted";
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find("m.tflite: the model has no output named sig"), std::string::npos)
            << e.what();
    }
}

// A profile has one step per operator (our own kernels marked), with each convolution's
// multiply-adds, time that only grows with runs, and multiply_adds() the sum of the steps.
TEST(InterpreterApiTest, ProfileTimesEachOperator) {
    // A chain of three operators, depthwise convolution, logistic and 1x1 convolution, so the
    // order of the steps is known. The -1 among an operator's inputs stands for the absent bias.
    ModelBuilder b;
    const int in = b.tensor("in", {1, 6, 6, 8});
    const int f = b.constant("f", {1, 3, 3, 8}, std::vector<float>(72, 0.5f));
    const int dw = b.tensor("dw", {1, 6, 6, 8});
    b.op(code(OpCode::depthwise_conv_2d), {in, f, -1}, {dw},
         {opt_i8(0, 0), opt_i32(1, 1), opt_i32(2, 1), opt_i32(3, 1)});
    const int sig = b.tensor("sig", {1, 6, 6, 8});
    b.op(code(OpCode::logistic), {dw}, {sig});
    const int w = b.constant("w", {4, 1, 1, 8}, std::vector<float>(32, 0.25f));
    const int conv = b.tensor("conv", {1, 6, 6, 4});
    b.op(code(OpCode::conv_2d), {sig, w, -1}, {conv}, {opt_i8(0, 0), opt_i32(1, 1), opt_i32(2, 1)});
    b.inputs({in});
    b.outputs({conv});
    for (const bool profile : {false, true}) {
        LoadOptions options;
        options.num_threads = 1;
        options.profile = profile;
        auto net = Interpreter::load_from_memory(b.build(), "m.tflite", options);
        // 36 pixels * 8 channels * 9 taps = 2592 for the depthwise convolution and 36 * 4 outputs
        // * 8 inputs = 1152 for the 1x1 one, 3744 in all. The total is available without
        // profiling.
        EXPECT_EQ(net->multiply_adds(), 36u * 8 * 9 + 36u * 4 * 8);
        net->run();
        const auto first = net->profile();
        // Without the option a run records nothing, and profile() returns an empty list.
        if (!profile) {
            EXPECT_TRUE(first.empty());
            continue;
        }
        ASSERT_EQ(first.size(), 3u);
        EXPECT_EQ(first[0].what, "DEPTHWISE_CONV_2D #0 (ours)");
        EXPECT_EQ(first[0].multiply_adds, 36u * 8 * 9);
        EXPECT_EQ(first[1].what, "LOGISTIC #1");
        EXPECT_EQ(first[1].multiply_adds, 0u);
        EXPECT_EQ(first[2].what, "CONV_2D #2 (ours)");
        EXPECT_EQ(first[2].multiply_adds, 36u * 4 * 8);
        net->run();
        const auto second = net->profile();
        // Times add up over the runs. The checks allow equality because a step may be shorter than
        // the clock can resolve.
        for (std::size_t k = 0; k < first.size(); ++k) {
            EXPECT_GE(first[k].seconds, 0.0);
            EXPECT_GE(second[k].seconds, first[k].seconds);
        }
    }
}

// On several threads a profile says what each step's parallel jobs cost: one job per run for a
// depthwise convolution shared out by rows, the threads that took part, and their times nested as
// they must be (the busiest thread within the jobs' wall time, the jobs within the step's). One
// thread runs no jobs.
TEST(InterpreterApiTest, ProfileOnSeveralThreadsSplitsEachStepsTime) {
    ModelBuilder b;
    const int in = b.tensor("in", {1, 64, 64, 32});
    const int f = b.constant("f", {1, 3, 3, 32}, std::vector<float>(288, 0.5f));
    const int dw = b.tensor("dw", {1, 64, 64, 32});
    b.op(code(OpCode::depthwise_conv_2d), {in, f, -1}, {dw},
         {opt_i8(0, 0), opt_i32(1, 1), opt_i32(2, 1), opt_i32(3, 1)});
    b.inputs({in});
    b.outputs({dw});
    for (const int threads : {1, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        LoadOptions options;
        options.num_threads = threads;
        options.pool = WorkerPool::own;
        options.profile = true;
        auto net = Interpreter::load_from_memory(b.build(), "m.tflite", options);
        // Jobs and joined threads add up over the runs too, so the bounds below scale with this
        // count.
        constexpr int runs = 3;
        for (int r = 0; r < runs; ++r) net->run();
        const auto steps = net->profile();
        ASSERT_EQ(steps.size(), 1u);
        const auto& s = steps[0];
        if (threads == 1) {
            EXPECT_EQ(s.jobs, 0u);
            EXPECT_EQ(s.pool_seconds, 0.0);
            EXPECT_EQ(s.busy_seconds, 0.0);
            continue;
        }
        EXPECT_EQ(s.jobs, std::uint64_t{runs});
        // Between 1 and 4 threads join each job, so 3 runs give 3 to 12.
        EXPECT_GE(s.joined, std::uint64_t{runs});  // some thread runs every job's work
        EXPECT_LE(s.joined, std::uint64_t{runs} * 4);
        EXPECT_GT(s.busiest_seconds, 0.0);
        EXPECT_LE(s.busiest_seconds, s.pool_seconds);
        EXPECT_LE(s.pool_seconds, s.seconds);
        // busy_seconds adds up the threads' times, so it is at least the busiest one's and at most
        // 4 times the wall time of the jobs: with 2 ms of jobs, no more than 8 ms.
        EXPECT_GE(s.busy_seconds, s.busiest_seconds);
        EXPECT_LE(s.busy_seconds, 4 * s.pool_seconds);
    }
}

}  // namespace
}  // namespace gestrel::nn::test
