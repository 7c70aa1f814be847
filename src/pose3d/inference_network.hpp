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

// Where a network's work runs. `own_workers`: workers of its own, for a network that runs on a thread of
// its own beside the others (otherwise the networks of one thread count take turns on shared workers).
struct NetworkPlacement {
    bool own_workers = false;
};

using NetworkReader = std::function<std::unique_ptr<InferenceNetwork>(
    const std::filesystem::path& model, const std::filesystem::path& weights, const std::string& device,
    const NetworkPlacement& placement)>;

// What a user of a network relies on: named inputs and outputs and their dimensions (-1: any size; an
// empty shape: any shape). An empty name stands for the network's first input or output, whatever its
// name. A network read from a file the user supplied is checked against it once, when it is loaded.
struct PortNeed {
    std::string name;
    std::vector<std::int64_t> shape;
};
struct NetworkInterface {
    std::vector<PortNeed> inputs;
    std::vector<PortNeed> outputs;
};
// RuntimeError naming the model file and the tensor when a port is missing or its shape differs, e.g.
//   The network /x/gaze.xml does not fit: output "gaze_vector" is missing (its outputs: gaze)
//   The network /x/gaze.xml does not fit: input "head_pose_angles" has the shape 1x2, 1x3 is needed
void check_interface(const InferenceNetwork& network, const std::filesystem::path& model, const NetworkInterface& need);
// "1x3x?x?" (-1 shown as ?).
std::string shape_text(const std::vector<std::int64_t>& shape);

// The weights file of a model file: its extension replaced by ".bin" (appended when it has none).
std::filesystem::path weights_path_of(const std::filesystem::path& model);

// Reads through the installed reader; RuntimeError when none is installed. Errors of the reader pass.
std::unique_ptr<InferenceNetwork> read_network(const std::filesystem::path& model, const std::string& device,
                                               const NetworkPlacement& placement = {});
void set_network_reader(NetworkReader reader);
bool has_network_reader();

}  // namespace gestrel
