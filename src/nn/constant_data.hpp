#pragma once
// Load-time conversion of constant tensors to dense float32: float16 weights and block-sparse storage.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "nn/tflite_model.hpp"

namespace gestrel::nn {

float half_to_float(std::uint16_t h);

// The dense float32 values of a stored constant tensor (float32 or float16, not sparse).
// Throws ModelError (prefixed with `where`) when the data does not fit the shape or type.
std::vector<float> dense_constant(const ModelTensor& t, const std::string& where);

// The dense float32 values of a sparse constant tensor (float32 or float16 values).
std::vector<float> densify(const ModelTensor& t, const std::string& where);

// Integer values of a constant int32/int64 tensor (axes, paddings, sizes).
std::vector<std::int64_t> int_constant(const ModelTensor& t, const std::string& where);

// Element count of a shape; throws ModelError when it is implausibly large.
std::size_t element_count(const std::vector<int>& shape, const std::string& where);

}  // namespace gestrel::nn
