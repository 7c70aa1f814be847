#pragma once
// A checked reader of OpenVINO's intermediate representation: the XML graph (layers, ports, edges,
// `data` attributes) and the BIN file of constants. Layers come out in an order where every layer
// follows the layers it reads; a bad file raises ModelError naming it and the problem.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "nn/interpreter.hpp"

namespace gestrel::nn {

struct IrPort {
    int id = 0;
    std::vector<std::int64_t> dims;  // as declared
    std::string precision;
    std::vector<std::string> names;  // tensor names ("names" attribute), may be empty
};

struct IrSource {
    std::size_t layer = 0;   // index into IrModel::layers
    std::size_t output = 0;  // index into that layer's outputs
};

struct IrLayer {
    int id = 0;
    std::size_t file_index = 0;  // position in the file
    std::string name, type, version;
    std::map<std::string, std::string> data;
    std::vector<IrPort> inputs, outputs;
    std::vector<IrSource> sources;  // one per input port, in port order
    // Const layers: the stored bytes (a view into the BIN data) and their element type.
    std::span<const std::uint8_t> bytes;
    std::string element_type;
};

class IrModel {
public:
    // `bin` must outlive the model (constants point into it).
    static IrModel parse(const std::string& xml, std::span<const std::uint8_t> bin, const std::string& name);

    const std::string& name() const { return _name; }
    const std::vector<IrLayer>& layers() const { return _layers; }

    // Attribute helpers; a missing or malformed required attribute raises ModelError.
    std::string attr(const IrLayer& l, const std::string& key, const std::string& fallback = {}) const;
    bool has_attr(const IrLayer& l, const std::string& key) const { return l.data.count(key) > 0; }
    std::vector<std::int64_t> ints(const IrLayer& l, const std::string& key) const;
    std::vector<std::int64_t> ints(const IrLayer& l, const std::string& key, std::vector<std::int64_t> fallback) const;
    std::vector<float> floats(const IrLayer& l, const std::string& key, std::vector<float> fallback = {}) const;
    double number(const IrLayer& l, const std::string& key, double fallback) const;
    // One whole number within [lo, hi].
    std::int64_t integer(const IrLayer& l, const std::string& key, std::int64_t fallback, std::int64_t lo,
                         std::int64_t hi) const;
    bool flag(const IrLayer& l, const std::string& key, bool fallback) const;

    [[noreturn]] void fail(const IrLayer& l, const std::string& what) const;
    [[noreturn]] void fail(const std::string& what) const;

    // Bytes per element of an IR element type ("f32", "f16", "i64", ...); 0 when unknown.
    static std::size_t element_size(const std::string& type);

private:
    std::vector<IrLayer> in_order(std::vector<IrLayer> layers) const;

    std::string _name;
    std::vector<IrLayer> _layers;
};

}  // namespace gestrel::nn
