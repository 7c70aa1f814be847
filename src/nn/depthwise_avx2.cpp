// Depthwise row kernels for AVX2 with FMA (this file is compiled with -mavx2 -mfma).
#define DEPTHWISE_ISA avx2
#include "nn/depthwise_impl.hpp"

namespace gestrel::nn::detail {

DepthwiseRows depthwise_rows_avx2(std::size_t lanes, const DepthwiseShape& s, bool slope) {
    switch (lanes) {
        case 8: return avx2::Depthwise<8>::pick(s, slope);
        default: return nullptr;
    }
}

}  // namespace gestrel::nn::detail
