// Bad model files fail with a ModelError naming the file and the problem, never a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "test_models.hpp"

namespace gestrel::nn::test {
namespace {

using ::testing::HasSubstr;

// Builds in -> logistic -> mid, and with a code of 0 or more adds a second operator from mid to
// out. That operator carries no options, so it suits codes that are refused by number.
ModelBuilder sigmoid_model(int second_code = -1) {
    ModelBuilder b;
    const int in = b.tensor("in", {1, 4});
    const int mid = b.tensor("mid", {1, 4});
    b.op(code(OpCode::logistic), {in}, {mid});
    if (second_code < 0) {
        b.inputs({in});
        b.outputs({mid});
        return b;
    }
    const int out = b.tensor("out", {1, 4});
    b.op(second_code, {mid}, {out});
    b.inputs({in});
    b.outputs({out});
    return b;
}

// Returns the message of a ModelError, or a marker that contains none of the expected texts, so a
// bad model that loads still fails its check. Another exception type escapes and fails the test.
std::string load_error(std::vector<std::uint8_t> bytes, const std::string& name = "bad.tflite") {
    try {
        Interpreter::load_from_memory(std::move(bytes), name, 1);
    } catch (const ModelError& e) {
        return e.what();
    }
    return "<loaded>";
}

TEST(ModelErrorsTest, ValidSmallModelLoads) {
    // The base of the corruptions below is itself sound.
    const auto out = run_model(sigmoid_model(), {{0.0f, 1.0f, -1.0f, 10.0f}});
    // The logistic function is 1 / (1 + e^-x), so the results for 1 and -1 add up to 1.
    expect_close(out[0], {0.5f, 0.7310586f, 0.2689414f, 0.9999546f});
}

TEST(ModelErrorsTest, NamesTheFileAndTheProblem) {
    auto good = sigmoid_model().build();
    auto wrong_id = good;
    // The identifier follows the 4-byte root offset, so the rest of the file stays valid.
    std::memcpy(wrong_id.data() + 4, "TFL2", 4);
    auto bad_root = good;
    // Points almost 2 GiB into the file while still being positive as a signed 32-bit number.
    const std::uint32_t huge = 0x7ffffff0;
    std::memcpy(bad_root.data(), &huge, 4);
    // Which offset breaks first depends on the file layout, so this case expects only the file
    // name in the message.
    auto truncated = good;
    truncated.resize(good.size() / 2);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    // Seven bytes is one short of the root offset plus identifier. Code 200 does not fit the
    // signed byte field, so its message shows that the loader uses the wider one.
    const std::vector<Case> cases = {
        {"empty", {}, "file too short"},
        {"seven bytes", {1, 2, 3, 4, 'T', 'F', 'L'}, "file too short"},
        {"wrong identifier", wrong_id, "file identifier is not TFL3"},
        {"root offset out of range", bad_root, "out of range"},
        {"truncated", truncated, "bad.tflite: "},
        {"unsupported operator", sigmoid_model(25).build(), "unsupported operator SOFTMAX"},
        {"unknown builtin", sigmoid_model(200).build(), "unsupported operator BUILTIN_200"},
        {"old schema version", sigmoid_model().build("TFL3", 2), "unsupported schema version 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto msg = load_error(c.bytes);
        EXPECT_THAT(msg, HasSubstr("bad.tflite: "));
        EXPECT_THAT(msg, HasSubstr(c.message));
    }
}

// Each file here is a well-formed flatbuffer whose contents contradict each other, so the refusal
// has to come from checking the graph and not from reading offsets.
TEST(ModelErrorsTest, InconsistentGraphsAreRefused) {
    struct Case {
        const char* name;
        ModelBuilder model;
        const char* message;
    };
    std::vector<Case> cases;
    {
        ModelBuilder b;  // declared output shape contradicts the convolution
        const int in = b.tensor("in", {1, 8, 8, 2});
        // 3 * 3 * 3 * 2 is 54, so the constant fits its shape and only the output shape is wrong.
        const int f = b.constant("f", {3, 3, 3, 2}, std::vector<float>(54, 0.1f));
        const int out = b.tensor("out", {1, 8, 8, 3});
        // Stride 2 takes 8 to 4 and the three filters give three channels, hence the computed
        // 1x4x4x3. The -1 stands for the omitted bias.
        b.op(code(OpCode::conv_2d), {in, f, -1}, {out}, {opt_i8(0, 0), opt_i32(1, 2), opt_i32(2, 2)});
        b.inputs({in});
        b.outputs({out});
        cases.push_back({"conv output shape", b, "output shape 1x8x8x3 differs from the computed 1x4x4x3"});
    }
    {
        ModelBuilder b;  // weights buffer shorter than the shape
        const int in = b.tensor("in", {1, 4});
        // Three floats take 12 bytes, while 2 * 4 floats need 32.
        const int w = b.constant("w", {2, 4}, {1.0f, 2.0f, 3.0f});
        const int out = b.tensor("out", {1, 2});
        b.op(code(OpCode::fully_connected), {in, w, -1}, {out});
        b.inputs({in});
        b.outputs({out});
        cases.push_back({"short constant", b, "constant w holds 12 bytes, its shape needs 32"});
    }
    {
        ModelBuilder b;  // reads a tensor nobody writes
        const int in = b.tensor("in", {1, 4});
        // It has no data, is not a graph input and is no operator's output, so nothing could fill
        // it.
        const int ghost = b.tensor("ghost", {1, 4});
        const int out = b.tensor("out", {1, 4});
        b.op(code(OpCode::add), {in, ghost}, {out});
        b.inputs({in});
        b.outputs({out});
        cases.push_back({"unwritten tensor", b, "tensor ghost is read before it is written"});
    }
    {
        ModelBuilder b;  // operand index past the tensor list
        const int in = b.tensor("in", {1, 4});
        const int out = b.tensor("out", {1, 4});
        b.op(code(OpCode::logistic), {7}, {out});
        b.inputs({in});
        b.outputs({out});
        cases.push_back({"tensor index", b, "tensor index 7 out of range"});
    }
    {
        ModelBuilder b;  // an integer graph input
        const int in = b.tensor("in", {1, 4}, 9);
        const int out = b.tensor("out", {1, 4});
        b.op(code(OpCode::logistic), {in}, {out});
        b.inputs({in});
        b.outputs({out});
        cases.push_back({"int8 input", b, "tensor in is not float32"});
    }
    {
        ModelBuilder b;  // an integer intermediate result
        const int in = b.tensor("in", {1, 4});
        // Both ends of the graph stay float32, so checking only inputs and outputs would miss this
        // one.
        const int mid = b.tensor("mid", {1, 4}, 2);
        const int out = b.tensor("out", {1, 4});
        b.op(code(OpCode::logistic), {in}, {mid});
        b.op(code(OpCode::logistic), {mid}, {out});
        b.inputs({in});
        b.outputs({out});
        cases.push_back({"int32 intermediate", b, "tensor mid is not float32"});
    }
    {
        ModelBuilder b;  // a tensor with a zero dimension
        const int in = b.tensor("in", {1, 4});
        // The element counts also disagree, 4 against 0, but the expected message is the one about
        // the empty tensor.
        const int out = b.tensor("empty", {1, 0});
        b.op(code(OpCode::reshape), {in}, {out});
        b.inputs({in});
        b.outputs({out});
        cases.push_back({"zero elements", b, "tensor empty has no elements"});
    }
    {
        ModelBuilder b;  // a pooling window asking XNNPACK for gigabytes of window pointers (found by fuzzing)
        const int in = b.tensor("in", {1, 4, 4, 1});
        const int out = b.tensor("out", {1, 4, 4, 1});
        // 60000 * 60000 is 3.6 billion positions, beyond a signed 32-bit integer. Stride 1 keeps
        // the 4x4 output plausible, leaving the window as the problem.
        b.op(code(OpCode::max_pool_2d), {in}, {out},
             {opt_i8(0, 0), opt_i32(1, 1), opt_i32(2, 1), opt_i32(3, 60000), opt_i32(4, 60000)});
        b.inputs({in});
        b.outputs({out});
        cases.push_back({"huge pooling window", b, "window too large"});
    }
    {
        ModelBuilder b;  // a stride that would overflow the output size arithmetic
        const int in = b.tensor("in", {1, 4, 4, 1});
        const int out = b.tensor("out", {1, 1, 1, 1});
        // Rounding up as (4 + stride - 1) / stride reaches 2147483650 before the division, past
        // the int32 limit of 2147483647.
        b.op(code(OpCode::max_pool_2d), {in}, {out},
             {opt_i8(0, 0), opt_i32(1, 2147483647), opt_i32(2, 2147483647), opt_i32(3, 2), opt_i32(4, 2)});
        b.inputs({in});
        b.outputs({out});
        cases.push_back({"huge stride", b, "bad window"});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The model is built anew for each check, because load_error() takes the bytes by value
        // and moves them into the loader.
        EXPECT_THAT(load_error(c.model.build(), "graph.tflite"), HasSubstr("graph.tflite: "));
        EXPECT_THAT(load_error(c.model.build(), "graph.tflite"), HasSubstr(c.message));
    }
}

// A result no operator reads and no output names still gets memory (found by fuzzing: XNNPACK
// gives such values none and then aborts when setting up).
TEST(ModelErrorsTest, UnreadResultsDoNotBreakTheGraph) {
    ModelBuilder b;
    const int in = b.tensor("in", {1, 2, 2, 1});
    const int sig = b.tensor("sig", {1, 2, 2, 1});
    const int flat = b.tensor("flat", {1, 4});
    const int unread = b.tensor("unread", {1, 4});
    b.op(code(OpCode::logistic), {in}, {sig});
    b.op(code(OpCode::reshape), {sig}, {flat});
    // This result is written but never used, beside a normal path from in to flat.
    b.op(code(OpCode::reshape), {in}, {unread});
    b.inputs({in});
    b.outputs({flat});
    // At 100 and -100 the logistic function is 1 and 0 within float precision, and the reshape
    // keeps the element order.
    expect_close(run_model(b, {{0.0f, 0.0f, 100.0f, -100.0f}})[0], {0.5f, 0.5f, 1.0f, 0.0f});
}

TEST(ModelErrorsTest, MissingFileNamesIt) {
    try {
        Interpreter::load("/nonexistent/dir/model.tflite");
        // Reached only when load() does not throw, since otherwise the test would pass without
        // checking anything.
        FAIL() << "loaded a missing file";
    } catch (const ModelError& e) {
        EXPECT_THAT(e.what(), HasSubstr("/nonexistent/dir/model.tflite: cannot open"));
    }
}

// Truncations and random byte damage of a real model: each load either succeeds or raises ModelError.
TEST(ModelErrorsTest, DamagedRealModelNeverCrashes) {
    const auto file = std::filesystem::path(GESTREL_SOURCE_DATA_DIR) / "ml_models/hand/hand_landmark_lite.tflite";
    std::ifstream in(file, std::ios::binary);
    // Stops the test here, because with no bytes the size() - 1 below would wrap around to a huge
    // cut.
    ASSERT_TRUE(in) << file << " is missing: run tools/fetch_models.sh";
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Every cut must be refused, even the last, which drops a single byte. The first keeps just
    // the root offset and identifier.
    for (std::size_t cut : {std::size_t{8}, std::size_t{64}, std::size_t{4096}, bytes.size() / 3, bytes.size() - 1}) {
        SCOPED_TRACE(cut);
        EXPECT_THAT(load_error({bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)}, "cut.tflite"),
                    HasSubstr("cut.tflite: "));
    }
    // Damage within the metadata part (the head of the file, before the large weight buffers).
    std::mt19937 rng(1234);
    // Counts refusals so that the test fails if none of the damage is noticed.
    int refused = 0;
    for (int trial = 0; trial < 40; ++trial) {
        auto damaged = bytes;
        // Both bounds are inclusive, so the model must hold at least 2048 bytes.
        std::uniform_int_distribution<std::size_t> pos(0, 2047);
        // Flips one bit at a time, up to four per trial. Two flips may hit the same bit and cancel
        // out.
        for (int k = 0; k < 4; ++k) damaged[pos(rng)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        const auto msg = load_error(std::move(damaged), "damaged.tflite");
        // A flip can land where it does no harm, so loading is accepted. A refusal must still name
        // the file.
        if (msg != "<loaded>") {
            EXPECT_THAT(msg, HasSubstr("damaged.tflite: "));
            ++refused;
        }
    }
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace gestrel::nn::test
