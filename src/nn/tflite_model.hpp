#pragma once
// A checked reader of the .tflite flatbuffer format: tensors, constant buffers and operators of the
// first subgraph. Every offset is bounds-checked; a bad file raises ModelError naming it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nn/interpreter.hpp"

namespace gestrel::nn {

// Built-in operator codes used by the models we run.
enum class OpCode : int {
    add = 0,
    concatenation = 2,
    conv_2d = 3,
    depthwise_conv_2d = 4,
    depth_to_space = 5,
    dequantize = 6,
    fully_connected = 9,
    logistic = 14,
    max_pool_2d = 17,
    mul = 18,
    reshape = 22,
    resize_bilinear = 23,
    pad = 34,
    mean = 40,
    prelu = 54,
    densify = 124,
};

// Element types of tensors.
enum class TensorType : int {
    float32 = 0,
    float16 = 1,
    int32 = 2,
    uint8 = 3,
    int64 = 4,
    string = 5,
    boolean = 6,
    int16 = 7,
    complex64 = 8,
    int8 = 9,
    float64 = 10,
};

enum class Activation : int { none = 0, relu = 1, relu_n1_to_1 = 2, relu6 = 3, tanh = 4, sign_bit = 5 };

// Block-sparse storage of a constant tensor (values in traversal order, compressed dimensions).
struct Sparsity {
    struct Dimension {
        bool sparse = false;
        int dense_size = 0;
        std::vector<int> segments;
        std::vector<int> indices;
    };
    std::vector<int> traversal_order;
    std::vector<int> block_map;
    std::vector<Dimension> dimensions;  // in traversal order
};

struct ModelTensor {
    std::string name;
    std::vector<int> shape;
    TensorType type = TensorType::float32;
    std::span<const std::uint8_t> data;  // empty when not constant
    std::optional<Sparsity> sparsity;
};

// The options of the operators we run; fields an operator lacks keep their defaults.
struct OpOptions {
    bool same_padding = false;
    int stride_w = 1, stride_h = 1;
    int dilation_w = 1, dilation_h = 1;
    int depth_multiplier = 1;
    int filter_w = 1, filter_h = 1;
    int axis = 0;
    int block_size = 1;
    bool align_corners = false;
    bool half_pixel_centers = false;
    bool keep_dims = false;
    bool keep_num_dims = false;
    int weights_format = 0;
    Activation activation = Activation::none;
};

struct ModelOperator {
    int code = 0;  // built-in operator code (see OpCode)
    std::string custom_code;
    std::vector<int> inputs;  // tensor indices, -1 = optional input left out
    std::vector<int> outputs;
    OpOptions options;
};

class TfliteModel {
public:
    // Reads the model; `bytes` must outlive it (constant data points into it).
    static TfliteModel parse(std::span<const std::uint8_t> bytes, const std::string& name);

    const std::string& name() const { return _name; }
    const std::vector<ModelTensor>& tensors() const { return _tensors; }
    const std::vector<ModelOperator>& operators() const { return _operators; }
    const std::vector<int>& inputs() const { return _inputs; }
    const std::vector<int>& outputs() const { return _outputs; }

    // "CONV_2D", ..., or "CUSTOM(name)" / "BUILTIN_<code>".
    static std::string op_name(int code, const std::string& custom_code = {});

private:
    std::string _name;
    std::vector<ModelTensor> _tensors;
    std::vector<ModelOperator> _operators;
    std::vector<int> _inputs;
    std::vector<int> _outputs;
};

}  // namespace gestrel::nn
