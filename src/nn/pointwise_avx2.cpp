// 1x1 convolution kernels for AVX2 with FMA (this file is compiled with -mavx2 -mfma).
#define POINTWISE_ISA avx2
#define POINTWISE_REGISTERS 16
#include "nn/pointwise_impl.hpp"

namespace gestrel::nn::detail {

PointwiseTile pointwise_avx2(std::size_t lanes, std::size_t vectors, std::size_t half) {
    switch (lanes) {
        case 8: return avx2::Pointwise<8>::pick(vectors, half);
        case 4: return avx2::Pointwise<4>::pick(vectors, half);
        default: return nullptr;
    }
}

}  // namespace gestrel::nn::detail
