/*
 * Runs network requests one after another and holds their outputs until they are collected.
 * enqueue infers on the calling thread and stores the result as pending; wait, or get_outputs
 * through it, moves the pending results into the output list and frees their places. The request
 * count matches the lengths of both pending lists.
 */
#include "eye_module/network_queue.hpp"

#include <chrono>
#include <utility>

namespace gestrel::ie_module {

std::unique_ptr<InferenceNetwork> load_iecore(const std::string& device,
                                              const std::filesystem::path& net_model_xml_path) {
    return read_network(net_model_xml_path, device);
}

std::unique_ptr<InferenceNetwork> load_iecore(const std::string& device,
                                              const std::filesystem::path& net_model_xml_path,
                                              const NetworkInterface& need, const NetworkPlacement& placement) {
    std::unique_ptr<InferenceNetwork> network = read_network(net_model_xml_path, device, placement);
    check_interface(*network, net_model_xml_path, need);
    return network;
}

Module::Module(std::unique_ptr<InferenceNetwork> model) : _network(std::move(model)) { clear(); }

void Module::deploy(int queue_size) {
    _max_requests = queue_size;
    _deployed = true;
}

bool Module::enqueue(const NamedArrays& input) {
    // Comes before the check, so even a refused request drops the last results; the pending ones
    // stay.
    clear();
    // After deploy(1), a second enqueue is refused until the first is collected.
    if (!_deployed || _max_requests <= _active_requests) return false;
    // The runtime runs a request to its end when it starts; collecting only hands the results over.
    const auto start = std::chrono::steady_clock::now();
    NamedArrays outputs = _network->infer(input);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    _pending.push_back(std::move(outputs));
    _pending_ms.push_back(took.count());
    ++_active_requests;
    return true;
}

void Module::wait() {
    // Keeps the last collection, so a second get_outputs in a row returns the same list.
    if (_active_requests <= 0) return;
    _perf_stats = std::move(_pending_ms);
    _outputs = std::move(_pending);
    _pending.clear();
    _pending_ms.clear();
    _active_requests = 0;
}

const std::vector<NamedArrays>& Module::get_outputs() {
    wait();
    return _outputs;
}

void Module::clear() {
    _perf_stats.clear();
    _outputs.clear();
}

}  // namespace gestrel::ie_module
