/*
 * A test describes a network with a ModelBuilder, run_model loads it and runs it once, and
 * expect_close checks a returned vector against the wanted values.
 */
#pragma once
// Helpers shared by the runtime tests: run an in-memory model, compare float vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nn/interpreter.hpp"
#include "nn/model_builder.hpp"
#include "nn/tflite_model.hpp"

namespace gestrel::nn::test {

inline int code(OpCode c) { return static_cast<int>(c); }

inline std::vector<std::vector<float>> run_model(const ModelBuilder& b, const std::vector<std::vector<float>>& inputs,
                                                 int threads = 1) {
    auto net = Interpreter::load_from_memory(b.build(), "test.tflite", threads);
    EXPECT_EQ(net->inputs().size(), inputs.size());
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        EXPECT_EQ(net->input_size(k), inputs[k].size());
        // Inputs go in by position, so their order must be the model's own.
        std::copy(inputs[k].begin(), inputs[k].end(), net->input(k));
    }
    net->run();
    // The values are copied out, so the result does not depend on net, which is local to this
    // call.
    std::vector<std::vector<float>> out;
    for (std::size_t k = 0; k < net->outputs().size(); ++k)
        out.emplace_back(net->output(k), net->output(k) + net->output_size(k));
    return out;
}

inline void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol = 1e-5f) {
    // A length mismatch ends this helper here, so the loop stays inside both vectors.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "element " << i;
}

}  // namespace gestrel::nn::test
