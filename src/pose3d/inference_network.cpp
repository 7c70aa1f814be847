#include "pose3d/inference_network.hpp"

#include <mutex>
#include <utility>

#include "tools/errors.hpp"

namespace gestrel {
namespace {

std::mutex& reader_mutex() {
    static std::mutex m;
    return m;
}
NetworkReader& reader_slot() {
    static NetworkReader reader;
    return reader;
}

}  // namespace

std::filesystem::path weights_path_of(const std::filesystem::path& model) {
    std::filesystem::path weights = model;
    weights.replace_extension(".bin");
    return weights;
}

std::unique_ptr<InferenceNetwork> read_network(const std::filesystem::path& model, const std::string& device) {
    NetworkReader reader;
    {
        std::lock_guard lock(reader_mutex());
        reader = reader_slot();
    }
    if (!reader) throw RuntimeError("No network runtime is installed to read " + model.string());
    return reader(model, weights_path_of(model), device);
}

void set_network_reader(NetworkReader reader) {
    std::lock_guard lock(reader_mutex());
    reader_slot() = std::move(reader);
}

bool has_network_reader() {
    std::lock_guard lock(reader_mutex());
    return static_cast<bool>(reader_slot());
}

}  // namespace gestrel
