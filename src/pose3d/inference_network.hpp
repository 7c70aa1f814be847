#pragma once
// What the pose and eye networks need of a model runtime: a network read from its model and weights
// files for a device, its named inputs and outputs with their shapes, reshaping of its inputs, and
// synchronous inference on named float arrays. The runtime is chosen once at start-up
// (set_network_reader); tests install readers of their own.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace gestrel {

struct NdArray {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
};
using NamedArrays = std::map<std::string, NdArray>;

struct PortInfo {
    std::string name;
    std::vector<std::int64_t> shape;
};

class InferenceNetwork {
public:
    virtual ~InferenceNetwork() = default;
    // In the network's own order.
    virtual const std::vector<PortInfo>& inputs() const = 0;
    virtual const std::vector<PortInfo>& outputs() const = 0;
    // Gives the named inputs new shapes and prepares the network for them.
    virtual void reshape(const std::map<std::string, std::vector<std::int64_t>>& shapes) = 0;
    // Runs the network; every output by name.
    virtual NamedArrays infer(const NamedArrays& inputs) = 0;
};

using NetworkReader = std::function<std::unique_ptr<InferenceNetwork>(
    const std::filesystem::path& model, const std::filesystem::path& weights, const std::string& device)>;

// The weights file of a model file: its extension replaced by ".bin" (appended when it has none).
std::filesystem::path weights_path_of(const std::filesystem::path& model);

// Reads through the installed reader; RuntimeError when none is installed. Errors of the reader pass.
std::unique_ptr<InferenceNetwork> read_network(const std::filesystem::path& model, const std::string& device);
void set_network_reader(NetworkReader reader);
bool has_network_reader();

}  // namespace gestrel
