/*
 * Connects the interpreter in nn to the network interface used by the pose code.
 * install_ir_network_reader() registers a reader that decides, by the model's folder, whether the
 * files must pass a checksum check, loads them and wraps the interpreter in an adapter. The
 * adapter translates between arrays found by name and the interpreter's numbered inputs and
 * outputs, using port lists that it caches and refreshes after every reshape.
 */
#include "pose3d/ir_network_reader.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include "config/errors.hpp"
#include "config/model_files.hpp"
#include "config/paths.hpp"
#include "nn/interpreter.hpp"
#include "pose3d/inference_network.hpp"

namespace gestrel {
namespace {

std::vector<PortInfo> ports(const std::vector<nn::TensorInfo>& infos) {
    std::vector<PortInfo> out;
    for (const nn::TensorInfo& t : infos)
        out.push_back({t.name, std::vector<std::int64_t>(t.shape.begin(), t.shape.end())});
    return out;
}

class IrInferenceNetwork final : public InferenceNetwork {
public:
    explicit IrInferenceNetwork(std::unique_ptr<nn::Interpreter> net) : _net(std::move(net)) { _describe(); }

    const std::vector<PortInfo>& inputs() const override { return _inputs; }
    const std::vector<PortInfo>& outputs() const override { return _outputs; }

    // The interpreter wants shapes for all inputs in its own order, so inputs not named in
    // `shapes` are passed with their present shape. Names that match no input are ignored.
    void reshape(const std::map<std::string, std::vector<std::int64_t>>& shapes) override {
        std::vector<std::vector<int>> all;
        for (const PortInfo& in : _inputs) {
            const auto it = shapes.find(in.name);
            const std::vector<std::int64_t>& s = it == shapes.end() ? in.shape : it->second;
            all.emplace_back(s.begin(), s.end());
        }
        _net->reshape(all);
        // The cached lists would otherwise keep the old shapes, and infer() labels its results
        // from them.
        _describe();
    }

    // Copies each input into the interpreter's buffer, runs it and copies the outputs out, so the
    // result does not depend on those buffers. Extra entries in `inputs` are ignored.
    NamedArrays infer(const NamedArrays& inputs) override {
        for (std::size_t k = 0; k < _inputs.size(); ++k) {
            const auto it = inputs.find(_inputs[k].name);
            if (it == inputs.end()) throw KeyError("The network input " + _inputs[k].name + " was not given");
            const std::size_t need = _net->input_size(k);
            // Only the number of values is compared, not the shape: for an input of 1x6, an array
            // marked 2x3 is accepted too. The test also keeps the copy below within the buffer.
            if (it->second.data.size() != need) {
                throw ValueError("The network input " + _inputs[k].name + " needs " + std::to_string(need) +
                                 " values, got " + std::to_string(it->second.data.size()));
            }
            std::copy(it->second.data.begin(), it->second.data.end(), _net->input(k));
        }
        _net->run();
        NamedArrays out;
        for (std::size_t k = 0; k < _outputs.size(); ++k) {
            const float* data = _net->output(k);
            out[_outputs[k].name] = NdArray{_outputs[k].shape, std::vector<float>(data, data + _net->output_size(k))};
        }
        return out;
    }

private:
    void _describe() {
        _inputs = ports(_net->inputs());
        _outputs = ports(_net->outputs());
    }

    std::unique_ptr<nn::Interpreter> _net;
    std::vector<PortInfo> _inputs;
    std::vector<PortInfo> _outputs;
};

}  // namespace

bool has_pinned_checksums(const std::filesystem::path& model) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The table is looked for two levels above the file: for /m/gaze/gaze.xml the root is /m and
    // the table /m/SHA256SUMS.
    const fs::path root = model.parent_path().parent_path();
    if (fs::exists(root / "SHA256SUMS", ec)) return true;
    // The shipped folders keep their check when the table is gone: the check then says so.
    const fs::path shipped = fs::weakly_canonical(data_dir() / "ml_models", ec);
    // Both paths are made canonical, so that links or ".." in the model's path do not hide a
    // shipped folder. If the shipped path cannot be resolved, the answer is false.
    return !ec && fs::weakly_canonical(root, ec) == shipped;
}

void install_ir_network_reader(int threads) {
    // The thread count is captured by value because the reader is called long after this function
    // has returned. The device name is left unnamed and has no effect.
    set_network_reader([threads](const std::filesystem::path& model, const std::filesystem::path& weights,
                                 const std::string&, const NetworkPlacement& placement) {
        nn::LoadOptions options;
        options.num_threads = threads;
        options.pool = placement.own_workers ? nn::WorkerPool::own : nn::WorkerPool::shared;
        // The shipped models are checked against their pinned checksums. A network the user added in a
        // folder of its own has none: its user checks it against the interface it relies on instead.
        // Checked models are loaded from the very bytes their check read.
        if (has_pinned_checksums(model)) {
            // Both files are read through the check before anything is parsed, so an error there
            // leaves no half-built network.
            std::vector<std::uint8_t> bin = read_checked_model_file(weights);
            const std::vector<std::uint8_t> xml = read_checked_model_file(model);
            return std::make_unique<IrInferenceNetwork>(nn::Interpreter::load_ir_from_memory(
                std::string(xml.begin(), xml.end()), std::move(bin), model.string(), options));
        }
        return std::make_unique<IrInferenceNetwork>(nn::Interpreter::load(model, options));
    });
}

}  // namespace gestrel
