/*
 * Holds the process-wide reader that turns model files into networks, and checks a loaded network
 * against the ports its user needs. A reader has to be installed before read_network() is called;
 * the slot is guarded by a mutex, so installing and reading may happen on different threads.
 * Checking is a separate step that read_network() does not perform.
 */
#include "pose3d/inference_network.hpp"

#include <mutex>
#include <utility>

#include "config/errors.hpp"

namespace gestrel {
namespace {

// The mutex and the slot are function-local statics, built at first use, so a reader can be
// installed even during static initialisation.
std::mutex& reader_mutex() {
    static std::mutex m;
    return m;
}
NetworkReader& reader_slot() {
    static NetworkReader reader;
    return reader;
}

// Throws at the first need that is not met, with `where` as the start of the message. Ports that
// nobody asked for are ignored.
void check_ports(const std::vector<PortInfo>& ports, const std::vector<PortNeed>& needs, const char* kind,
                 const std::string& where) {
    for (const PortNeed& need : needs) {
        const PortInfo* port = nullptr;
        if (need.name.empty()) {
            if (!ports.empty()) port = &ports.front();
        } else {
            for (const PortInfo& p : ports) {
                if (p.name == need.name) port = &p;
            }
        }
        const std::string label =
            std::string(kind) + " \"" + (need.name.empty() ? (port ? port->name : "") : need.name) + "\"";
        if (port == nullptr) {
            std::string listed;
            for (const PortInfo& p : ports) listed += (listed.empty() ? "" : ", ") + p.name;
            throw RuntimeError(where + (need.name.empty() ? std::string("it has no ") + kind : label + " is missing") +
                               " (its " + kind + "s: " + (listed.empty() ? "none" : listed) + ")");
        }
        if (need.shape.empty()) continue;
        bool fits = port->shape.size() == need.shape.size();
        for (std::size_t i = 0; fits && i < need.shape.size(); ++i) {
            // The number of dimensions must agree first, which keeps the index valid. A needed -1
            // accepts a positive size only: 1x3x?x? is met by 1x3x256x448, but not by a port whose
            // own size is still open (-1).
            fits = need.shape[i] < 0 ? port->shape[i] > 0 : port->shape[i] == need.shape[i];
        }
        if (!fits) {
            throw RuntimeError(where + label + " has the shape " + shape_text(port->shape) + ", " +
                               shape_text(need.shape) + " is needed");
        }
    }
}

}  // namespace

std::string shape_text(const std::vector<std::int64_t>& shape) {
    if (shape.empty()) return "(none)";
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += "x";
        text += shape[i] < 0 ? "?" : std::to_string(shape[i]);
    }
    return text;
}

void check_interface(const InferenceNetwork& network, const std::filesystem::path& model,
                     const NetworkInterface& need) {
    const std::string where = "The network " + model.string() + " does not fit: ";
    // Inputs are checked before outputs, so a network wrong in both is reported by its input.
    check_ports(network.inputs(), need.inputs, "input", where);
    check_ports(network.outputs(), need.outputs, "output", where);
}

std::filesystem::path weights_path_of(const std::filesystem::path& model) {
    std::filesystem::path weights = model;
    weights.replace_extension(".bin");
    return weights;
}

std::unique_ptr<InferenceNetwork> read_network(const std::filesystem::path& model, const std::string& device,
                                               const NetworkPlacement& placement) {
    // The reader is copied under the lock and called after its release. A slow load therefore does
    // not block other threads, and a reader may itself use the functions here without deadlock.
    NetworkReader reader;
    {
        std::lock_guard lock(reader_mutex());
        reader = reader_slot();
    }
    if (!reader) throw RuntimeError("No network runtime is installed to read " + model.string());
    return reader(model, weights_path_of(model), device, placement);
}

// Replaces the reader for later calls; a read already under way goes on with its own copy. An
// empty function uninstalls it.
void set_network_reader(NetworkReader reader) {
    std::lock_guard lock(reader_mutex());
    reader_slot() = std::move(reader);
}

bool has_network_reader() {
    std::lock_guard lock(reader_mutex());
    return static_cast<bool>(reader_slot());
}

}  // namespace gestrel
