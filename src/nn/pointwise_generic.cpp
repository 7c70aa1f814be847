// 1x1 convolution kernels for any x86-64 or other processor (four-float vectors).
#define POINTWISE_ISA generic
#define POINTWISE_REGISTERS 16
#include "nn/pointwise_impl.hpp"

namespace gestrel::nn::detail {

PointwiseTile pointwise_generic(std::size_t lanes, std::size_t vectors, std::size_t half) {
    return lanes == 4 ? generic::Pointwise<4>::pick(vectors, half) : nullptr;
}

}  // namespace gestrel::nn::detail
