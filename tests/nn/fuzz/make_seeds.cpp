// Writes small valid models covering every operator into a folder, as the fuzzer's starting corpus.
//   nn_fuzz_seeds OUT_DIR
#include <filesystem>
#include <fstream>
#include <iostream>

#include "nn/model_builder.hpp"
#include "nn/tflite_model.hpp"

using gestrel::nn::OpCode;
using namespace gestrel::nn::test;

namespace {

int code(OpCode c) { return static_cast<int>(c); }

// The file is the bare model with no length in front, because the reader target hands its whole
// input to the loader. The temporary stream closes at the end of the statement, which flushes the
// file.
void write(const std::filesystem::path& dir, const char* name, const ModelBuilder& b) {
    const auto bytes = b.build();
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: nn_fuzz_seeds OUT_DIR\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    // Must come before the first write, since opening a file does not create its folder; a folder
    // that already exists is accepted.
    std::filesystem::create_directories(dir);
    {
        ModelBuilder b;  // detector-like: conv (float16 weights), prelu, pool, resize, add, reshape, concat
        const int in = b.tensor("in", {1, 8, 8, 3});
        const int wh = b.constant_f16("w16", {4, 3, 3, 3}, std::vector<std::uint16_t>(108, 0x3c00));
        const int w = b.tensor("w", {4, 3, 3, 3});
        // The weights reach the convolution as a computed tensor, not a constant, so this operator
        // has to come first.
        b.op(code(OpCode::dequantize), {wh}, {w});
        const int bias = b.constant("b", {4}, {0, 1, 2, 3});
        const int c = b.tensor("c", {1, 4, 4, 4});
        // The 4x4 output relies on padding: a 3x3 kernel at stride 2 over 8 pixels without it
        // would give only 3.
        b.op(code(OpCode::conv_2d), {in, w, bias}, {c}, {opt_i8(0, 0), opt_i32(1, 2), opt_i32(2, 2), opt_i8(3, 1)});
        // One slope per channel, broadcast over all 4x4 positions.
        const int slope = b.constant("s", {1, 1, 4}, {0.1f, 0.2f, 0.3f, 0.4f});
        const int p = b.tensor("p", {1, 4, 4, 4});
        b.op(code(OpCode::prelu), {c, slope}, {p});
        const int m = b.tensor("m", {1, 2, 2, 4});
        b.op(code(OpCode::max_pool_2d), {p}, {m},
             {opt_i8(0, 1), opt_i32(1, 2), opt_i32(2, 2), opt_i32(3, 2), opt_i32(4, 2)});
        // Brings the pooled 2x2 map back to 4x4 so that it can be added to p, which is also used
        // before the pool and in the second reshape.
        const int size = b.constant_i32("size", {2}, {4, 4});
        const int r = b.tensor("r", {1, 4, 4, 4});
        b.op(code(OpCode::resize_bilinear), {m, size}, {r}, {opt_u8(2, 0), opt_u8(3, 1)});
        const int a = b.tensor("a", {1, 4, 4, 4});
        b.op(code(OpCode::add), {r, p}, {a});
        const int shape = b.constant_i32("shape", {3}, {1, 16, 4});
        const int flat = b.tensor("flat", {1, 16, 4});
        b.op(code(OpCode::reshape), {a, shape}, {flat});
        const int flat2 = b.tensor("flat2", {1, 16, 4});
        b.op(code(OpCode::reshape), {p, shape}, {flat2});
        const int out = b.tensor("out", {1, 32, 4});
        // Joins on axis 1: 16 + 16 = 32 positions, with the four channels unchanged.
        b.op(code(OpCode::concatenation), {flat, flat2}, {out}, {opt_i32(0, 1)});
        b.inputs({in});
        b.outputs({out});
        write(dir, "detector.tflite", b);
    }
    {
        ModelBuilder b;  // landmark-like: depthwise, pad, depth-to-space, mean, fully connected, logistic, mul
        const int in = b.tensor("in", {1, 6, 6, 4});
        // One before/after pair per dimension: only height and width grow, 6 + 1 + 1 = 8, and the
        // unpadded 3x3 convolution then brings them back to 6.
        const int pads = b.constant_i32("pads", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0});
        const int padded = b.tensor("padded", {1, 8, 8, 4});
        b.op(code(OpCode::pad), {in, pads}, {padded});
        // The last dimension is input channels times multiplier, 4 * 2 = 8, so there are 3*3*8 =
        // 72 weights. The -1 in the input list below stands where a bias would be.
        const int dw = b.constant("dw", {1, 3, 3, 8}, std::vector<float>(72, 0.5f));
        const int d = b.tensor("d", {1, 6, 6, 8});
        b.op(code(OpCode::depthwise_conv_2d), {padded, dw, -1}, {d},
             {opt_i8(0, 1), opt_i32(1, 1), opt_i32(2, 1), opt_i32(3, 2), opt_i8(4, 3)});
        const int s2d = b.tensor("s2d", {1, 12, 12, 2});
        // Block size 2 trades channels for area: 6x6x8 becomes 12x12x2, 288 values either way.
        b.op(code(OpCode::depth_to_space), {d}, {s2d}, {opt_i32(0, 2)});
        // Averages over height and width and drops both, leaving the {1, 2} that the fully
        // connected weights, three outputs by two inputs, expect.
        const int axes = b.constant_i32("axes", {2}, {1, 2});
        const int mean = b.tensor("mean", {1, 2});
        b.op(code(OpCode::mean), {s2d, axes}, {mean}, {opt_u8(0, 0)});
        const int w = b.constant("w", {3, 2}, {1, 2, 3, 4, 5, 6});
        const int fc = b.tensor("fc", {1, 3});
        b.op(code(OpCode::fully_connected), {mean, w, -1}, {fc});
        const int sig = b.tensor("sig", {1, 3});
        b.op(code(OpCode::logistic), {fc}, {sig});
        const int k = b.constant("k", {3}, {1, 2, 3});
        const int out = b.tensor("out", {1, 3});
        b.op(code(OpCode::mul), {sig, k}, {out});
        b.inputs({in});
        b.outputs({out});
        write(dir, "landmark.tflite", b);
    }
    {
        ModelBuilder b;  // sparse float16 weights: DENSIFY, DEQUANTIZE, convolution
        gestrel::nn::Sparsity s;
        s.traversal_order = {0, 1, 2, 3};
        // Three dense dimensions, then a sparse one of segments and indices. Filter 0 owns entries
        // 0 to 2, channels 1 and 3; filter 1 owns 2 to 2, so it is empty; filter 2 owns 2 to 4,
        // channels 0 and 2.
        s.dimensions = {
            {false, 3, {}, {}}, {false, 1, {}, {}}, {false, 1, {}, {}}, {true, 0, {0, 2, 2, 4}, {1, 3, 0, 2}}};
        // Two bytes per value, so four values, one for each index above and in the same order.
        const std::vector<std::uint8_t> halves = {0x00, 0x40, 0x00, 0x3c, 0x00, 0xbc, 0x00, 0x38};
        const int in = b.tensor("in", {1, 2, 2, 4});
        const int sparse = b.sparse_constant("w_sparse", {3, 1, 1, 4}, 1, halves, s, 3);
        const int half = b.tensor("w_half", {3, 1, 1, 4}, 1);
        // Expands the 4 stored values to all 12, with zeros in the gaps, still in half precision;
        // only then can dequantize produce the float weights.
        b.op(code(OpCode::densify), {sparse}, {half});
        const int w = b.tensor("w", {3, 1, 1, 4});
        b.op(code(OpCode::dequantize), {half}, {w});
        const int out = b.tensor("out", {1, 2, 2, 3});
        // A 1x1 kernel keeps the 2x2 area and maps four channels to three.
        b.op(code(OpCode::conv_2d), {in, w, -1}, {out}, {opt_i8(0, 1), opt_i32(1, 1), opt_i32(2, 1)});
        b.inputs({in});
        b.outputs({out});
        write(dir, "sparse.tflite", b);
    }
    return 0;
}
