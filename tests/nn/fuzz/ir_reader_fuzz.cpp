// libFuzzer target for the IR reader: the input is a 4-byte little-endian XML length, the XML text and
// then the weights. It either loads (and then runs) or raises ModelError; anything else escaping, or
// a memory error under the sanitizers, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nn/interpreter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    std::uint32_t xml_size = 0;
    std::memcpy(&xml_size, data, 4);
    if (xml_size > size - 4) return 0;
    std::string xml(reinterpret_cast<const char*>(data + 4), xml_size);
    std::vector<std::uint8_t> weights(data + 4 + xml_size, data + size);
    std::unique_ptr<gestrel::nn::Interpreter> net;
    try {
        net = gestrel::nn::Interpreter::load_ir_from_memory(std::move(xml), std::move(weights), "fuzz.xml", 1);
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
