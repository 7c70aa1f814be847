/*
 * Builds a network layer by layer in memory and turns it into the XML text and weight bytes that
 * the interpreter loads. Each call that adds a layer returns handles to its outputs, and passing
 * these to later calls records the edges, so a layer must be added after those it reads. Constants
 * append their bytes to one shared buffer and note their place in it. Port numbers are worked out
 * twice, when a handle is made and when the XML is written, and both must count inputs first and
 * outputs after them. Shapes are written as the test declares them, without being checked.
 */
#pragma once
// Writes small OpenVINO IR models (XML text + BIN bytes) for the runtime tests.
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nn/constant_data.hpp"
#include "nn/interpreter.hpp"

namespace gestrel::nn::test {

using Dims = std::vector<std::int64_t>;

class IrBuilder {
public:
    // Names one output port of one layer. The port number counts the layer's inputs first, so the
    // first output of a layer with two inputs is port 2. `dims` travels along so that a consumer
    // can declare its input shape.
    struct Out {
        int layer = 0, port = 0;
        Dims dims;
    };

    Out parameter(const std::string& name, Dims dims) {
        auto& l = add("Parameter", name);
        l.data = {{"shape", join(dims)}, {"element_type", "f32"}};
        // A parameter has no inputs, so its output is port 0. The port's tensor name is the name
        // given here.
        l.outputs = {dims};
        l.output_names = {name};
        return {l.id, 0, dims};
    }
    // With `half` the values are stored as 16-bit floats, so they must be ones float_to_half can
    // represent.
    Out constant(Dims dims, const std::vector<float>& values, bool half = false) {
        std::vector<std::uint8_t> bytes;
        if (half) {
            for (float v : values) append(bytes, float_to_half(v));
        } else {
            for (float v : values) append(bytes, v);
        }
        return raw_constant(std::move(dims), half ? "f16" : "f32", bytes);
    }
    // A one-dimensional i64 constant, as used for integer inputs such as axes or target shapes:
    // three values give shape {3} and 24 bytes.
    Out ints(const std::vector<std::int64_t>& values) {
        std::vector<std::uint8_t> bytes;
        for (auto v : values) append(bytes, v);
        return raw_constant({static_cast<std::int64_t>(values.size())}, "i64", bytes);
    }
    // The number of bytes is not compared with `dims` and `type`, so a test can also write a
    // constant whose size does not fit its shape.
    Out raw_constant(Dims dims, const std::string& type, const std::vector<std::uint8_t>& bytes) {
        std::string name = "c";
        name += std::to_string(_layers.size());
        auto& l = add("Const", name);
        // The offset is the buffer's size before this constant is appended, so it must be read
        // before the insert below. Two constants of four f32 values get offsets 0 and 16, with no
        // gap between them.
        l.data = {{"element_type", type},
                  {"shape", join(dims)},
                  {"offset", std::to_string(_bin.size())},
                  {"size", std::to_string(bytes.size())}};
        l.outputs = {dims};
        _bin.insert(_bin.end(), bytes.begin(), bytes.end());
        return {l.id, 0, dims};
    }
    // A layer with the given inputs and declared output shapes; returns its outputs.
    std::vector<Out> layer(const std::string& type, const std::vector<Out>& inputs,
                           std::map<std::string, std::string> data, std::vector<Dims> outputs,
                           const std::string& version = "opset1", const std::string& name = {}) {
        std::string layer_name = name;
        // The default name is the type followed by the layer's id, which keeps default names of
        // the same type apart.
        if (layer_name.empty()) {
            layer_name = type;
            layer_name += std::to_string(_layers.size());
        }
        auto& l = add(type, layer_name);
        l.version = version;
        l.data = std::move(data);
        for (const auto& in : inputs) {
            l.inputs.push_back(in.dims);
            // The input was just pushed, so its port is the new size minus 1: the first input is
            // port 0.
            _edges.push_back({in.layer, in.port, l.id, static_cast<int>(l.inputs.size()) - 1});
        }
        l.outputs = outputs;
        std::vector<Out> out;
        // Output ports follow the inputs, in the same count as xml() makes.
        for (std::size_t k = 0; k < outputs.size(); ++k)
            out.push_back({l.id, static_cast<int>(inputs.size() + k), outputs[k]});
        return out;
    }
    // Shorthand for a layer with a single output.
    Out op(const std::string& type, const std::vector<Out>& inputs, std::map<std::string, std::string> data,
           Dims output, const std::string& version = "opset1") {
        return layer(type, inputs, std::move(data), {std::move(output)}, version)[0];
    }
    // Marks `value` as a model output named `name` (the producing port's tensor name).
    void result(const Out& value, const std::string& name) {
        for (auto& l : _layers)
            if (l.id == value.layer) {
                // Turns the port number back into an index among the outputs: port 2 of a layer
                // with two inputs is output 0.
                const auto k = static_cast<std::size_t>(value.port) - l.inputs.size();
                // Names set earlier on other outputs are kept, and outputs still without a name
                // stay empty and get no `names` attribute.
                l.output_names.resize(l.outputs.size());
                l.output_names[k] = name;
            }
        // Must stay after the loop: it adds a layer, which may move the vector being iterated.
        layer("Result", {value}, {}, {});
    }
    // Adds an edge as given, without checking layers or ports, so a test can write connections
    // that layer() never would.
    void edge(int from_layer, int from_port, int to_layer, int to_port) {
        _edges.push_back({from_layer, from_port, to_layer, to_port});
    }

    // Can be called repeatedly, since it changes nothing. Names and attribute values go into the
    // text unescaped, so they must not contain quotes, ampersands or angle brackets.
    std::string xml() const {
        std::string x = "<?xml version=\"1.0\"?>\n<net name=\"test\" version=\"11\">\n<layers>\n";
        for (const auto& l : _layers) {
            x += "<layer id=\"" + std::to_string(l.id) + "\" name=\"" + l.name + "\" type=\"" + l.type +
                 "\" version=\"" + l.version + "\">\n";
            if (!l.data.empty()) {
                x += "<data";
                for (const auto& [k, v] : l.data) x += " " + k + "=\"" + v + "\"";
                x += "/>\n";
            }
            // One counter runs through inputs and then outputs, which is what makes the ids here
            // equal to the port numbers in the edges.
            int port = 0;
            if (!l.inputs.empty()) {
                x += "<input>\n";
                for (const auto& d : l.inputs) x += port_xml(port++, d, {});
                x += "</input>\n";
            }
            if (!l.outputs.empty()) {
                x += "<output>\n";
                for (std::size_t k = 0; k < l.outputs.size(); ++k)
                    x += port_xml(port++, l.outputs[k], k < l.output_names.size() ? l.output_names[k] : "");
                x += "</output>\n";
            }
            x += "</layer>\n";
        }
        x += "</layers>\n<edges>\n";
        for (const auto& e : _edges)
            x += "<edge from-layer=\"" + std::to_string(e[0]) + "\" from-port=\"" + std::to_string(e[1]) +
                 "\" to-layer=\"" + std::to_string(e[2]) + "\" to-port=\"" + std::to_string(e[3]) + "\"/>\n";
        return x + "</edges>\n</net>\n";
    }
    const std::vector<std::uint8_t>& bin() const { return _bin; }

    // Writes the model afresh on each call, so one builder can be loaded several times, for
    // example with different thread counts.
    std::unique_ptr<Interpreter> load(int threads = 1, bool profile = false) const {
        LoadOptions options;
        options.num_threads = threads;
        options.profile = profile;
        return Interpreter::load_ir_from_memory(xml(), _bin, "test.xml", options);
    }

    // {1, 3, 8} becomes "1,3,8", and an empty shape an empty string.
    static std::string join(const Dims& d) {
        std::string s;
        for (std::size_t k = 0; k < d.size(); ++k) {
            if (k) s += ',';
            s += std::to_string(d[k]);
        }
        return s;
    }

private:
    struct Layer {
        int id = 0;
        std::string type, name, version = "opset1";
        std::map<std::string, std::string> data;
        std::vector<Dims> inputs, outputs;
        std::vector<std::string> output_names;
    };
    // A layer's id is its index in _layers. The returned reference is good only until the next
    // layer is added, because the vector may then move its elements.
    Layer& add(const std::string& type, const std::string& name) {
        _layers.push_back({});
        auto& l = _layers.back();
        l.id = static_cast<int>(_layers.size()) - 1;
        l.type = type;
        l.name = name;
        return l;
    }
    // Every port says FP32, even that of an f16 or i64 constant; the real type is in the
    // constant's `element_type`.
    static std::string port_xml(int id, const Dims& d, const std::string& name) {
        std::string x = "<port id=\"" + std::to_string(id) + "\" precision=\"FP32\"";
        if (!name.empty()) x += " names=\"" + name + "\"";
        x += ">";
        for (auto v : d) x += "<dim>" + std::to_string(v) + "</dim>";
        return x + "</port>\n";
    }
    template <class T>
    static void append(std::vector<std::uint8_t>& b, T v) {
        // Copies the value's bytes in the host's byte order.
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));
        b.insert(b.end(), raw, raw + sizeof(T));
    }
    static std::uint16_t float_to_half(float f) {
        // Exact for the values the tests use (normal halves).
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        const std::uint32_t sign = (bits >> 16) & 0x8000u;
        // Moves the exponent from the float's bias of 127 to the half's 15. The result must lie in
        // 1 to 30, that is, magnitudes from 2^-14 to below 65536; outside that range it would
        // spill into other bits.
        const int exp = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
        // Zero needs its own case, as its exponent bits would give 0 - 127 + 15 = -112.
        if ((bits & 0x7fffffffu) == 0) return static_cast<std::uint16_t>(sign);
        // The low 13 mantissa bits are dropped, not rounded. 1.5 has exponent 15 and top mantissa
        // bit set, giving 0x3C00 | 0x200 = 0x3E00; -2 gives 0x8000 | 0x4000 = 0xC000.
        return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exp) << 10) | ((bits >> 13) & 0x3ffu));
    }

    std::vector<Layer> _layers;
    // Each entry is source layer, source port, target layer, target port.
    std::vector<std::array<int, 4>> _edges;
    std::vector<std::uint8_t> _bin;
};

}  // namespace gestrel::nn::test
