// Depthwise row kernels for any x86-64 or other processor (four-float vectors).
#define DEPTHWISE_ISA generic
#include "nn/depthwise_impl.hpp"

namespace gestrel::nn::detail {

DepthwiseRows depthwise_rows_generic(std::size_t lanes, const DepthwiseShape& s, bool slope) {
    return lanes == 4 ? generic::Depthwise<4>::pick(s, slope) : nullptr;
}

}  // namespace gestrel::nn::detail
