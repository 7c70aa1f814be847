// Writes small valid IR models covering every supported operation into a folder, in the IR fuzzer's
// input form (4-byte XML length, XML, weights).
//   nn_ir_fuzz_seeds OUT_DIR
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "nn/ir_builder.hpp"

using namespace gestrel::nn::test;

namespace {

// Lays the seed out as the IR fuzz target takes it apart: length, XML text, then weights. The
// weights need no length of their own because the target takes everything after the XML. The
// folder must already exist, so main creates it first.
void write(const std::filesystem::path& dir, const char* name, const IrBuilder& b) {
    const auto xml = b.xml();
    const auto size = static_cast<std::uint32_t>(xml.size());
    std::ofstream out(dir / name, std::ios::binary);
    // These are the four bytes of the integer in host order, and the target copies them back with
    // memcpy, so both sides must run with the same byte order.
    out.write(reinterpret_cast<const char*>(&size), 4);
    out.write(xml.data(), static_cast<std::streamsize>(xml.size()));
    out.write(reinterpret_cast<const char*>(b.bin().data()), static_cast<std::streamsize>(b.bin().size()));
}

// Shared by every convolution here. With a 3x3 kernel, stride 1 and one pixel of padding on each
// side keep the size: 8 + 2 - 3 + 1 = 8.
const std::map<std::string, std::string> conv = {
    {"strides", "1,1"}, {"dilations", "1,1"}, {"pads_begin", "1,1"}, {"pads_end", "1,1"}, {"auto_pad", "explicit"}};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: nn_ir_fuzz_seeds OUT_DIR\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    {
        // Output shapes are written by hand, so a change to the 8x8 input has to be carried
        // through every shape and reshape below.
        IrBuilder b;  // detector-like: scale, conv (f16), bias, relu, ceil pool, concat, heads, priors, detection
        const auto in = b.parameter("data", {1, 3, 8, 8});
        auto x =
            b.op("Multiply", {in, b.constant({1, 3, 1, 1}, {0.5f, 1, 2})}, {{"auto_broadcast", "numpy"}}, {1, 3, 8, 8});
        // The 4*3*3*3 = 108 weights are stored as f16, and the Convert node turns them into f32
        // before the convolution uses them.
        x = b.op("Convolution",
                 {x, b.op("Convert", {b.constant({4, 3, 3, 3}, std::vector<float>(108, 0.25f), true)},
                          {{"destination_type", "f32"}}, {4, 3, 3, 3})},
                 conv, {1, 4, 8, 8});
        x = b.op("Add", {x, b.constant({1, 4, 1, 1}, {0, 1, 2, 3})}, {{"auto_broadcast", "numpy"}}, {1, 4, 8, 8});
        x = b.op("ReLU", {x}, {}, {1, 4, 8, 8});
        // Rounding up matters: ceil((8 - 3) / 2) + 1 = 4, while rounding down would give 3 and
        // break the 4x4 shapes that follow. The opset8 form has a second output, the indices,
        // which is declared but not used; [0] picks the pooled values.
        x = b.layer("MaxPool", {x},
                    {{"kernel", "3,3"},
                     {"strides", "2,2"},
                     {"pads_begin", "0,0"},
                     {"pads_end", "0,0"},
                     {"rounding_type", "ceil"},
                     {"auto_pad", "explicit"}},
                    {{1, 4, 4, 4}, {1, 4, 4, 4}}, "opset8")[0];
        const auto loc =
            b.op("Convolution", {x, b.constant({4, 4, 3, 3}, std::vector<float>(144, 0.01f))}, conv, {1, 4, 4, 4});
        const auto cls =
            b.op("Convolution", {x, b.constant({2, 4, 3, 3}, std::vector<float>(72, 0.02f))}, conv, {1, 2, 4, 4});
        // Moving channels last puts the four box values of one cell side by side. In the target
        // shape, 0 copies the batch size and -1 takes the rest, 4*4*4 = 64.
        const auto locf =
            b.op("Reshape", {b.op("Transpose", {loc, b.ints({0, 2, 3, 1})}, {}, {1, 4, 4, 4}), b.ints({0, -1})},
                 {{"special_zero", "true"}}, {1, 64});
        // Gives 4*4 = 16 priors with two class scores each, so that SoftMax on axis 2 normalizes
        // over the classes of one prior; the scores are flattened to 32 only afterwards.
        auto clsf =
            b.op("Reshape", {b.op("Transpose", {cls, b.ints({0, 2, 3, 1})}, {}, {1, 4, 4, 2}), b.ints({0, -1, 2})},
                 {{"special_zero", "true"}}, {1, 16, 2});
        clsf = b.op("SoftMax", {clsf}, {{"axis", "2"}}, {1, 16, 2}, "opset8");
        clsf = b.op("Reshape", {clsf, b.ints({0, -1})}, {{"special_zero", "true"}}, {1, 32});
        // Cuts height and width out of the shape {1, 4, 4, 4}. The end mask of 1 makes the slice
        // ignore the end value 0 and run to the last dimension, giving {4, 4}.
        const auto fs =
            b.op("StridedSlice",
                 {b.op("ShapeOf", {x}, {{"output_type", "i64"}}, {4}, "opset3"), b.ints({2}), b.ints({0}), b.ints({1})},
                 {{"begin_mask", "0"}, {"end_mask", "1"}}, {2});
        const auto is = b.op(
            "StridedSlice",
            {b.op("ShapeOf", {in}, {{"output_type", "i64"}}, {4}, "opset3"), b.ints({2}), b.ints({0}), b.ints({1})},
            {{"begin_mask", "0"}, {"end_mask", "1"}}, {2});
        // One prior per cell of the 4x4 map gives 16 boxes of four numbers, 64 in all; the first
        // row holds boxes and the second variances. Step 2 is the image size over the map size, 8
        // / 4.
        const auto pri = b.op("PriorBoxClustered", {fs, is},
                              {{"width", "3"},
                               {"height", "4"},
                               {"step", "2"},
                               {"clip", "false"},
                               {"offset", "0.5"},
                               {"variance", "0.1,0.1,0.2,0.2"}},
                              {2, 64});
        // The three inputs must agree on 16 priors: 64 box values, 32 scores and 64 prior values.
        // The output has keep_top_k = 4 rows of seven numbers.
        const auto det = b.op("DetectionOutput", {locf, clsf, b.op("Unsqueeze", {pri, b.ints({0})}, {}, {1, 2, 64})},
                              {{"background_label_id", "0"},
                               {"top_k", "8"},
                               {"keep_top_k", "4"},
                               {"code_type", "caffe.PriorBoxParameter.CENTER_SIZE"},
                               {"nms_threshold", "0.45"},
                               {"confidence_threshold", "0.01"},
                               {"normalized", "true"}},
                              {1, 1, 4, 7}, "opset8");
        b.result(det, "detection_out");
        write(dir, "detector", b);
    }
    {
        IrBuilder b;  // regressor-like: two images and a vector, concat, squeeze, slice, matmul
        const auto l = b.parameter("left", {1, 2, 4, 4});
        const auto r = b.parameter("right", {1, 2, 4, 4});
        const auto v = b.parameter("angles", {1, 3});
        // Builds one image branch; each call adds its own weights and nodes to b, so left and
        // right share nothing. The result is flattened to 2*4*4 = 32 values.
        const auto f = [&](const IrBuilder::Out& img) {
            const auto c =
                b.op("Convolution", {img, b.constant({2, 2, 3, 3}, std::vector<float>(36, 0.1f))}, conv, {1, 2, 4, 4});
            return b.op("Reshape", {c, b.ints({1, 32})}, {{"special_zero", "false"}}, {1, 32});
        };
        // 32 + 32 + 3 = 67 features, the width that the MatMul weights must match.
        auto x = b.op("Concat", {f(l), f(r), v}, {{"axis", "1"}}, {1, 67});
        x = b.op("Unsqueeze", {x, b.ints({2, 3})}, {}, {1, 67, 1, 1});
        x = b.op("Subtract", {x, b.constant({1}, {0.5f})}, {{"auto_broadcast", "numpy"}}, {1, 67, 1, 1});
        x = b.op("Squeeze", {x, b.ints({3})}, {}, {1, 67, 1});
        // Mask bits of 1 on the first two axes ignore their begin and end values, so the zero ends
        // there do not empty the slice. The last axis runs from 0 to 1, and the shape stays the
        // same.
        x = b.op("StridedSlice", {x, b.ints({0, 0, 0}), b.ints({0, 0, 1}), b.ints({1, 1, 1})},
                 {{"begin_mask", "1,1,0"}, {"end_mask", "1,1,0"}}, {1, 67, 1});
        // Without an axes input, Squeeze drops every dimension of size 1, the batch included, so
        // the next step has to put the batch back.
        x = b.op("Squeeze", {x}, {}, {67});
        x = b.op("Unsqueeze", {x, b.ints({0})}, {}, {1, 67});
        // The weights are stored as 3 rows of 67 and transposed for the product: 1x67 times 67x3
        // gives 1x3.
        x = b.op("MatMul", {x, b.constant({3, 67}, std::vector<float>(201, 0.01f))},
                 {{"transpose_a", "false"}, {"transpose_b", "true"}}, {1, 3});
        b.result(x, "out");
        write(dir, "regressor", b);
    }
    return 0;
}
