#pragma once
// The inference request queue shared by the four eye network wrappers: one loaded network and up to
// `max_requests` requests started since the last collection; collecting gathers their outputs (and how
// long each took) in start order.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pose3d/inference_network.hpp"

namespace gestrel::ie_module {

// Reads the network from the model file and the weights file beside it, for the device.
std::unique_ptr<InferenceNetwork> load_iecore(const std::string& device,
                                              const std::filesystem::path& net_model_xml_path);
// The same, checked once against the interface its user relies on: RuntimeError naming the file and the
// tensor otherwise (check_interface).
std::unique_ptr<InferenceNetwork> load_iecore(const std::string& device,
                                              const std::filesystem::path& net_model_xml_path,
                                              const NetworkInterface& need, const NetworkPlacement& placement = {});

class Module {
public:
    explicit Module(std::unique_ptr<InferenceNetwork> model);
    virtual ~Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Makes room for queue_size requests; before this every enqueue is refused.
    void deploy(int queue_size = 1);
    // Drops the last collection's results; false (input dropped) when the queue is full.
    bool enqueue(const NamedArrays& input);
    // Collects every started request, in start order; nothing when none was started.
    void wait();
    const std::vector<NamedArrays>& get_outputs();
    const std::vector<double>& get_performance_stats() const { return _perf_stats; }  // milliseconds
    void clear();

    int max_requests() const { return _max_requests; }
    int active_requests() const { return _active_requests; }

protected:
    // The network's description (valid before and after deploy).
    const InferenceNetwork& network() const { return *_network; }

private:
    std::unique_ptr<InferenceNetwork> _network;
    bool _deployed = false;
    int _max_requests = 0;
    int _active_requests = 0;
    std::vector<NamedArrays> _pending;  // outputs of started requests
    std::vector<double> _pending_ms;
    std::vector<double> _perf_stats;
    std::vector<NamedArrays> _outputs;
};

}  // namespace gestrel::ie_module
