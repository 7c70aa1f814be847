// Depthwise row kernels for AVX-512 (this file is compiled with -mavx512f -mfma).
#define DEPTHWISE_ISA avx512
#include "nn/depthwise_impl.hpp"

namespace gestrel::nn::detail {

DepthwiseRows depthwise_rows_avx512(std::size_t lanes, const DepthwiseShape& s, bool slope) {
    switch (lanes) {
        case 16: return avx512::Depthwise<16>::pick(s, slope);
        default: return nullptr;
    }
}

}  // namespace gestrel::nn::detail
