// 1x1 convolution kernels for AVX-512 (this file is compiled with -mavx512f -mfma).
#define POINTWISE_ISA avx512
#define POINTWISE_REGISTERS 32
#include "nn/pointwise_impl.hpp"

namespace gestrel::nn::detail {

PointwiseTile pointwise_avx512(std::size_t lanes, std::size_t vectors, std::size_t half) {
    switch (lanes) {
        case 16: return avx512::Pointwise<16>::pick(vectors, half);
        case 8: return avx512::Pointwise<8>::pick(vectors, half);
        default: return nullptr;
    }
}

}  // namespace gestrel::nn::detail
