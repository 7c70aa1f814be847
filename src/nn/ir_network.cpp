/*
 * Loads a model into memory and executes it through a plan that owns the buffers and stages. The
 * constructor parses the graph against the stored weight bytes and builds the first plan. The
 * caller then fills the input() buffers, calls run(), which walks the stages in order, and reads
 * output(). Because reshape() replaces the plan, pointers and info references taken before it must
 * be fetched again.
 */
#include "nn/ir_network.hpp"

#include <xnnpack.h>

#include "nn/ir_plan.hpp"

namespace gestrel::nn {
using ir_detail::count_of;
using ir_detail::run_step;

IrNetwork::IrNetwork(std::string xml, std::vector<std::uint8_t> bin, std::string name,
                     std::shared_ptr<pthreadpool> pool, bool profile, bool own_kernels)
    : _name(std::move(name)),
      _bin(std::move(bin)),
      _pool(std::move(pool)),
      _profile(profile),
      _own_kernels(own_kernels) {
    // Parses against the member _bin, not the moved-from parameter: constants are views into those
    // bytes, so the vector must stay unchanged while the model is in use.
    _model = IrModel::parse(xml, _bin, _name);
    auto plan = std::make_unique<Plan>(_model, _pool.get(), _profile, _own_kernels);
    plan->build(nullptr);
    _plan = std::move(plan);
}

IrNetwork::~IrNetwork() = default;

void IrNetwork::reshape(const std::vector<std::vector<int>>& shapes) {
    // Built in a local and moved into _plan only once build() has returned, so an exception
    // discards just the new plan. Both plans are in memory until then.
    auto plan = std::make_unique<Plan>(_model, _pool.get(), _profile, _own_kernels);
    plan->build(&shapes);
    _plan = std::move(plan);
}

const std::vector<TensorInfo>& IrNetwork::inputs() const { return _plan->input_info; }
const std::vector<TensorInfo>& IrNetwork::outputs() const { return _plan->output_info; }
float* IrNetwork::input(std::size_t index) {
    return _plan->values.at(static_cast<std::size_t>(_plan->input_values.at(index))).buffer;
}
const float* IrNetwork::output(std::size_t index) const {
    return _plan->values.at(static_cast<std::size_t>(_plan->output_values.at(index))).buffer;
}
std::size_t IrNetwork::input_size(std::size_t index) const {
    return static_cast<std::size_t>(
        count_of(_plan->values.at(static_cast<std::size_t>(_plan->input_values.at(index))).shape));
}
std::size_t IrNetwork::output_size(std::size_t index) const {
    return static_cast<std::size_t>(
        count_of(_plan->values.at(static_cast<std::size_t>(_plan->output_values.at(index))).shape));
}

void IrNetwork::run() {
    for (auto& s : _plan->stages) {
        const double start = _profile ? profile_clock(!_plan->pool) : 0.0;
        if (s.runtime) {
            if (xnn_invoke_runtime(s.runtime) != xnn_status_success)
                throw ModelError(_name + ": XNNPACK failed to run the model");
        } else {
            run_step(_plan->steps[static_cast<std::size_t>(s.step)], _plan->pool);
        }
        // Adds up over calls, so profile() reports totals since the current plan was built.
        if (_profile) s.seconds += profile_clock(!_plan->pool) - start;
    }
}

std::uint64_t IrNetwork::multiply_adds() const {
    std::uint64_t n = 0;
    for (const auto& s : _plan->stages) n += s.multiply_adds;
    return n;
}

std::vector<StepProfile> IrNetwork::profile() const {
    std::vector<StepProfile> out;
    if (!_profile) return out;
    for (const auto& s : _plan->stages) {
        StepProfile step;
        step.what = s.what;
        step.multiply_adds = s.multiply_adds;
        step.seconds = s.seconds;
        out.push_back(step);
    }
    return out;
}

}  // namespace gestrel::nn
