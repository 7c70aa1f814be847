#pragma once
// Builds small .tflite models in memory for tests, with the flatbuffers library's low-level builder.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nn/tflite_model.hpp"

namespace gestrel::nn::test {

// One field of an operator's options table.
struct OptionField {
    enum class Kind { i8, u8, i32 } kind;
    int field;
    std::int64_t value;
};

inline OptionField opt_i8(int field, std::int64_t v) { return {OptionField::Kind::i8, field, v}; }
inline OptionField opt_u8(int field, std::int64_t v) { return {OptionField::Kind::u8, field, v}; }
inline OptionField opt_i32(int field, std::int64_t v) { return {OptionField::Kind::i32, field, v}; }

class ModelBuilder {
public:
    // A tensor; `data` makes it a constant. Returns its index.
    int tensor(const std::string& name, std::vector<int> shape, int type = 0, std::vector<std::uint8_t> data = {});
    int constant(const std::string& name, std::vector<int> shape, const std::vector<float>& values);
    int constant_f16(const std::string& name, std::vector<int> shape, const std::vector<std::uint16_t>& halves);
    int constant_i32(const std::string& name, std::vector<int> shape, const std::vector<std::int32_t>& values);
    // A compressed constant: `data` holds the stored values; index vectors are written as int32 (1),
    // uint16 (2) or uint8 (3) vectors.
    int sparse_constant(const std::string& name, std::vector<int> shape, int type, std::vector<std::uint8_t> data,
                        Sparsity sparsity, int index_type = 1);
    void op(int code, std::vector<int> inputs, std::vector<int> outputs, std::vector<OptionField> options = {});
    void inputs(std::vector<int> t) { _inputs = std::move(t); }
    void outputs(std::vector<int> t) { _outputs = std::move(t); }
    std::vector<std::uint8_t> build(const char* identifier = "TFL3", std::uint32_t version = 3) const;

private:
    struct Tensor {
        std::string name;
        std::vector<int> shape;
        int type;
        std::vector<std::uint8_t> data;
        std::optional<Sparsity> sparsity;
        int index_type = 1;
    };
    struct Op {
        int code;
        std::vector<int> inputs, outputs;
        std::vector<OptionField> options;
    };
    std::vector<Tensor> _tensors;
    std::vector<Op> _ops;
    std::vector<int> _inputs, _outputs;
};

}  // namespace gestrel::nn::test
