#pragma once
// Runs an OpenVINO IR model (XML graph + BIN weights) on XNNPACK: constants folded and shapes
// inferred at load, runs of supported operators as XNNPACK subgraphs, our own kernels between.
// Inputs and outputs keep the model's layout (NCHW); inside, 4D feature maps live as NHWC.

#include <pthreadpool.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nn/interpreter.hpp"
#include "nn/ir_model.hpp"

namespace gestrel::nn {

class IrNetwork {
public:
    // Throws ModelError naming `name` and the problem. `pool` null runs on the calling thread.
    // `profile`: every step runs alone and is timed; `own_kernels` false: XNNPACK runs what it can
    // (developer tools).
    IrNetwork(std::string xml, std::vector<std::uint8_t> bin, std::string name, std::shared_ptr<pthreadpool> pool,
              bool profile = false, bool own_kernels = true);
    ~IrNetwork();
    IrNetwork(const IrNetwork&) = delete;
    IrNetwork& operator=(const IrNetwork&) = delete;

    const std::vector<TensorInfo>& inputs() const;
    const std::vector<TensorInfo>& outputs() const;
    float* input(std::size_t index);
    const float* output(std::size_t index) const;
    std::size_t input_size(std::size_t index) const;
    std::size_t output_size(std::size_t index) const;
    void run();  // no allocation on this path
    std::uint64_t multiply_adds() const;
    std::vector<StepProfile> profile() const;
    // New shapes for all inputs (in input order): shapes are inferred anew and the plan rebuilt from
    // the weights already in memory. On failure the previous plan stays in force.
    void reshape(const std::vector<std::vector<int>>& shapes);

    struct Plan;

private:
    std::string _name;
    std::vector<std::uint8_t> _bin;
    IrModel _model;
    std::shared_ptr<pthreadpool> _pool;
    bool _profile = false;
    bool _own_kernels = true;
    std::unique_ptr<Plan> _plan;
};

// The shared worker pool for a thread count (null for one thread); defined with the interpreter.
std::shared_ptr<pthreadpool> worker_pool(int threads);

}  // namespace gestrel::nn
