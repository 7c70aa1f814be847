// libFuzzer target: any byte string either loads (and then runs) or raises ModelError.
// Anything else escaping, or a memory error under the sanitizers, is a finding.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nn/interpreter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<gestrel::nn::Interpreter> net;
    try {
        net =
            gestrel::nn::Interpreter::load_from_memory(std::vector<std::uint8_t>(data, data + size), "fuzz.tflite", 1);
    } catch (const gestrel::nn::ModelError&) {
        return 0;
    }
    std::size_t work = 0;
    for (std::size_t k = 0; k < net->inputs().size(); ++k) work += net->input_size(k);
    if (work < (1u << 16)) {
        for (std::size_t k = 0; k < net->inputs().size(); ++k)
            for (std::size_t i = 0; i < net->input_size(k); ++i) net->input(k)[i] = static_cast<float>(i % 7) - 3.0f;
        net->run();
    }
    return 0;
}
