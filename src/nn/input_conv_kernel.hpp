#pragma once
// A convolution of a map with few channels (an image's three, say) into up to 32 channels, NHWC
// float32, with bias, clamp and an optional per-channel PRELU slope after the clamp: a model's first
// layer. Our own kernel: each task computes one output row in tiles of a few pixels by all output
// channels, accumulated in registers over every filter tap and input channel.
#include <pthreadpool.h>

#include <cstddef>
#include <vector>

#include "nn/cpu_features.hpp"

namespace gestrel::nn {

struct InputConvShape {
    std::size_t batch = 1, in_h = 0, in_w = 0, in_c = 0;
    std::size_t out_h = 0, out_w = 0, out_c = 0;
    std::size_t kernel_h = 1, kernel_w = 1, stride_h = 1, stride_w = 1;
    std::size_t pad_top = 0, pad_left = 0;  // padding after the input follows from the output size
};

class InputConv {
public:
    // At most four input channels, output channels a multiple of 8 up to 32, filters up to 7x7,
    // strides 1 or 2, and a processor with AVX-512 (its 32 registers hold the accumulators).
    static bool supported(const InputConvShape& s) {
        return has_avx512_vl() && s.in_c >= 1 && s.in_c <= 4 && s.out_c >= 8 && s.out_c <= 32 && s.out_c % 8 == 0 &&
               s.kernel_h >= 1 && s.kernel_h <= 7 && s.kernel_w >= 1 && s.kernel_w <= 7 &&
               s.kernel_h * s.kernel_w > 1 && s.stride_h >= 1 && s.stride_h <= 2 && s.stride_w >= 1 &&
               s.stride_w <= 2 && s.pad_top < s.kernel_h && s.pad_left < s.kernel_w && s.in_h > 0 && s.in_w > 0 &&
               s.out_h > 0 && s.out_w > 0 && s.batch > 0;
    }
    // `filter` in TensorFlow Lite's layout [out_c, kh, kw, in_c]; `bias` and `slope` one value per
    // output channel or null. Throws std::invalid_argument when `supported` is false.
    InputConv(const InputConvShape& shape, const float* filter, const float* bias, const float* slope, float lo,
              float hi);
    void set_buffers(const float* input, float* output) {
        _input = input;
        _output = output;
    }
    // Rows shared out across `pool` (null: the calling thread).
    void run(pthreadpool_t pool) const;
    // Output rows [row, row + count) of batch * out_h, on the calling thread.
    void run_rows(std::size_t row, std::size_t count) const {
        run_rows_to(row, count, _output + row * _s.out_w * _s.out_c);
    }
    // The same written to `out` (count rows one after the other) in place of the output map.
    void run_rows_to(std::size_t row, std::size_t count, float* out) const;
    const InputConvShape& shape() const { return _s; }

private:
    InputConvShape _s;
    std::vector<float> _packed;  // taps [kh][kw][in_c][out_c], bias [out_c], slope [out_c]
    float _lo = 0, _hi = 0;
    bool _slope = false;
    const float* _input = nullptr;
    float* _output = nullptr;
};

}  // namespace gestrel::nn
