/*
 * Turns the XML description of a network and its weights buffer into an IrModel whose layers are
 * sorted so that sources come before their readers. parse reads the layers with their ports and
 * constants first, then the edges, which refer to layers by id, and finally lets in_order sort the
 * result. Until that last step, layer positions mean file order. Attributes are kept as text, and
 * the typed readers (ints, floats, number, integer, flag) convert them when asked. Bad input ends
 * in a ModelError that starts with the model or weights name, so no partly built model is
 * returned.
 */
#include "nn/ir_model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <pugixml.hpp>
#include <set>

namespace gestrel::nn {
namespace {

// Limits that keep a hostile file from asking for huge amounts of memory or time.
constexpr std::size_t kMaxLayers = 100000;
// Applies to the inputs and the outputs of a layer separately.
constexpr std::size_t kMaxPorts = 4096;
constexpr std::size_t kMaxRank = 8;
// Inclusive, so 2^31 itself passes; a product of several such dimensions does not fit in 64 bits.
constexpr std::int64_t kMaxDim = std::int64_t{1} << 31;

// The casts to unsigned char are needed because std::isspace is undefined for negative char
// values, which UTF-8 bytes can be.
std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// The whole trimmed text must be a number: "12x", "+5" and "" are refused. `out` may already be
// changed when this returns false (12 for "12x"), so test the result first.
bool parse_int(std::string_view s, std::int64_t& out) {
    const std::string t = trim(s);
    if (t.empty()) return false;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
}

// std::from_chars ignores the locale, so the decimal separator is always a point. It also accepts
// "inf" and "nan", which the isfinite test then refuses.
bool parse_float(std::string_view s, double& out) {
    const std::string t = trim(s);
    if (t.empty()) return false;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size() && std::isfinite(out);
}

// Blank text gives an empty list, but empty entries between or after commas are kept: "1,,2" gives
// three parts and "1," gives two. The number readers therefore reject a stray comma instead of
// skipping it.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == ',') {
            parts.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!trim(cur).empty() || !parts.empty()) parts.push_back(trim(cur));
    return parts;
}

}  // namespace

// Returns bytes per element, with 0 for a type it does not know; parse turns that 0 into an error.
std::size_t IrModel::element_size(const std::string& type) {
    if (type == "f32" || type == "i32" || type == "u32") return 4;
    if (type == "f16" || type == "i16" || type == "u16" || type == "bf16") return 2;
    if (type == "i64" || type == "u64" || type == "f64") return 8;
    if (type == "i8" || type == "u8" || type == "boolean") return 1;
    return 0;
}

// The message starts with _name, which is why parse sets the name before it checks anything.
void IrModel::fail(const std::string& what) const { throw ModelError(_name + ": " + what); }

void IrModel::fail(const IrLayer& l, const std::string& what) const {
    throw ModelError(_name + ": layer " + std::to_string(l.id) + " \"" + l.name + "\" (" + l.type + "): " + what);
}

// The fallback stands in for a missing attribute only; one that is present but empty comes back as
// an empty string.
std::string IrModel::attr(const IrLayer& l, const std::string& key, const std::string& fallback) const {
    const auto it = l.data.find(key);
    return it == l.data.end() ? fallback : it->second;
}

// Requires the attribute to be present, not to hold values: an empty one still gives an empty
// list.
std::vector<std::int64_t> IrModel::ints(const IrLayer& l, const std::string& key) const {
    const auto it = l.data.find(key);
    if (it == l.data.end()) fail(l, "missing attribute " + key);
    return ints(l, key, {});
}

std::vector<std::int64_t> IrModel::ints(const IrLayer& l, const std::string& key,
                                        std::vector<std::int64_t> fallback) const {
    const auto it = l.data.find(key);
    if (it == l.data.end()) return fallback;
    std::vector<std::int64_t> v;
    for (const auto& part : split(it->second)) {
        std::int64_t x = 0;
        if (!parse_int(part, x)) fail(l, "attribute " + key + " is not a list of integers");
        v.push_back(x);
    }
    return v;
}

std::vector<float> IrModel::floats(const IrLayer& l, const std::string& key, std::vector<float> fallback) const {
    const auto it = l.data.find(key);
    if (it == l.data.end()) return fallback;
    std::vector<float> v;
    for (const auto& part : split(it->second)) {
        double x = 0;
        if (!parse_float(part, x)) fail(l, "attribute " + key + " is not a list of numbers");
        v.push_back(static_cast<float>(x));
    }
    return v;
}

// A list such as "1,2" fails, since parse_float must consume the whole text.
double IrModel::number(const IrLayer& l, const std::string& key, double fallback) const {
    const auto it = l.data.find(key);
    if (it == l.data.end()) return fallback;
    double x = 0;
    if (!parse_float(it->second, x)) fail(l, "attribute " + key + " is not a number");
    return x;
}

// The fallback passes through the same range test, so it must lie within lo to hi or a missing
// attribute fails too. An empty list or "4,4" is refused because exactly one value is required.
std::int64_t IrModel::integer(const IrLayer& l, const std::string& key, std::int64_t fallback, std::int64_t lo,
                              std::int64_t hi) const {
    const auto v = ints(l, key, {fallback});
    if (v.size() != 1 || v[0] < lo || v[0] > hi)
        fail(l,
             "attribute " + key + " must be one whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return v[0];
}

// Just these spellings count; "TRUE" or "yes" fails. The function can end in fail because that
// call throws.
bool IrModel::flag(const IrLayer& l, const std::string& key, bool fallback) const {
    const auto it = l.data.find(key);
    if (it == l.data.end()) return fallback;
    const std::string v = trim(it->second);
    if (v == "true" || v == "1" || v == "True") return true;
    if (v == "false" || v == "0" || v == "False") return false;
    fail(l, "attribute " + key + " is not true or false");
}

// The layers in topological order (Kahn), keeping file order among ready layers; leftovers form a
// cycle. Sources are renumbered to the new order.
std::vector<IrLayer> IrModel::in_order(std::vector<IrLayer> layers) const {
    // Counts edges, not distinct sources. A layer that reads the same output twice starts at 2 and
    // appears twice in that source's readers, so the count still reaches 0.
    std::vector<std::size_t> pending(layers.size());
    std::vector<std::vector<std::size_t>> readers(layers.size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
        pending[i] = layers[i].sources.size();
        for (const auto& s : layers[i].sources) readers[s.layer].push_back(i);
    }
    // A sorted set, so the lowest file position goes first and the order is the same on each run.
    // If layer 0 reads layer 2 and nothing else is connected, the order is 1, 2, 0.
    std::set<std::size_t> ready;
    for (std::size_t i = 0; i < layers.size(); ++i)
        if (pending[i] == 0) ready.insert(i);
    std::vector<std::size_t> order;
    while (!ready.empty()) {
        const std::size_t i = *ready.begin();
        ready.erase(ready.begin());
        order.push_back(i);
        for (auto r : readers[i])
            if (--pending[r] == 0) ready.insert(r);
    }
    // A layer missing from the order still waits for a source, so this loop finds one and throws.
    if (order.size() != layers.size()) {
        for (std::size_t i = 0; i < layers.size(); ++i)
            if (pending[i] != 0) fail(layers[i], "the graph has a cycle through this layer");
    }
    // The inverse of order, from old position to new: order 1, 2, 0 gives new_index 2, 0, 1.
    std::vector<std::size_t> new_index(layers.size());
    for (std::size_t k = 0; k < order.size(); ++k) new_index[order[k]] = k;
    std::vector<IrLayer> sorted;
    sorted.reserve(layers.size());
    for (auto i : order) {
        auto l = std::move(layers[i]);
        // From here a source's index is lower than that of the layer reading it, so one forward
        // pass meets inputs before their readers.
        for (auto& s : l.sources) s.layer = new_index[s.layer];
        sorted.push_back(std::move(l));
    }
    return sorted;
}

IrModel IrModel::parse(const std::string& xml, std::span<const std::uint8_t> bin, const std::string& name) {
    IrModel m;
    m._name = name;
    pugi::xml_document doc;
    const auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!res) m.fail(std::string("malformed XML at byte ") + std::to_string(res.offset) + ": " + res.description());
    // pugixml gives empty handles for missing nodes and empty strings for missing attributes, so
    // chained lookups need no null checks. A missing version reads as "" and parse_int refuses it.
    const auto net = doc.child("net");
    if (!net) m.fail("no <net> element");
    std::int64_t version = 0;
    if (!parse_int(net.attribute("version").value(), version) || version < 10 || version > 11)
        m.fail("unsupported IR version \"" + std::string(net.attribute("version").value()) + "\" (10 or 11 expected)");

    std::map<int, std::size_t> index_of;  // layer id -> index in file order
    std::vector<IrLayer> layers;
    for (auto x : net.child("layers").children("layer")) {
        if (layers.size() >= kMaxLayers) m.fail("too many layers");
        IrLayer l;
        // Read as 64 bits so that the range is tested before narrowing to int.
        std::int64_t id = 0;
        if (!parse_int(x.attribute("id").value(), id) || id < 0 || id > std::numeric_limits<int>::max())
            m.fail("a layer has no valid id");
        l.id = static_cast<int>(id);
        // Keeps the position in the file, which in_order would otherwise lose.
        l.file_index = layers.size();
        l.name = x.attribute("name").value();
        l.type = x.attribute("type").value();
        l.version = x.attribute("version").value();
        if (l.type.empty()) m.fail(l, "layer without a type");
        if (index_of.count(l.id)) m.fail(l, "duplicate layer id");
        // Stored unchecked; a malformed value is reported when a typed reader asks for it.
        for (auto a : x.child("data").attributes()) l.data[a.name()] = a.value();
        const auto ports = [&](pugi::xml_node parent, std::vector<IrPort>& out) {
            std::set<int> seen;
            for (auto p : parent.children("port")) {
                if (out.size() >= kMaxPorts) m.fail(l, "too many ports");
                IrPort port;
                std::int64_t pid = 0;
                if (!parse_int(p.attribute("id").value(), pid) || pid < 0 || pid > std::numeric_limits<int>::max())
                    m.fail(l, "a port has no valid id");
                port.id = static_cast<int>(pid);
                // insert reports false for an id already in this list; `seen` starts empty on each
                // call, so inputs and outputs are compared further down.
                if (!seen.insert(port.id).second) m.fail(l, "duplicate port id " + std::to_string(port.id));
                port.precision = p.attribute("precision").value();
                // A dimension of 0 is accepted, a negative one is not.
                for (auto d : p.children("dim")) {
                    std::int64_t v = 0;
                    if (!parse_int(d.child_value(), v) || v < 0 || v > kMaxDim)
                        m.fail(l,
                               "port " + std::to_string(port.id) + " has a bad dimension \"" + d.child_value() + "\"");
                    if (port.dims.size() >= kMaxRank)
                        m.fail(l, "port " + std::to_string(port.id) + " has too many dimensions");
                    port.dims.push_back(v);
                }
                const std::string names = p.attribute("names").value();
                for (auto& n : split(names))
                    if (!n.empty()) port.names.push_back(n);
                out.push_back(std::move(port));
            }
        };
        ports(x.child("input"), l.inputs);
        ports(x.child("output"), l.outputs);
        // Ids are already unique within each list; this makes them unique across the whole layer.
        for (const auto& in : l.inputs)
            for (const auto& out : l.outputs)
                if (in.id == out.id) m.fail(l, "port id " + std::to_string(in.id) + " is both an input and an output");
        if (l.type == "Const") {
            std::int64_t offset = 0, size = 0;
            if (!parse_int(m.attr(l, "offset"), offset) || !parse_int(m.attr(l, "size"), size) || offset < 0 ||
                size < 0)
                m.fail(l, "constant without a valid offset and size");
            // Subtracting avoids overflow in offset + size, and the first test must come first or
            // the subtraction would wrap. With 100 bytes, offset 96 and size 8, only 4 bytes
            // remain and the constant is refused.
            if (static_cast<std::uint64_t>(offset) > bin.size() ||
                static_cast<std::uint64_t>(size) > bin.size() - static_cast<std::uint64_t>(offset)) {
                // The weights file is cut short (or is another model's): it is the one named.
                std::string weights = m.name();
                // "model.xml" is reported as "model.bin"; a name without that ending is described
                // instead.
                if (weights.size() > 4 && weights.compare(weights.size() - 4, 4, ".xml") == 0)
                    weights.replace(weights.size() - 4, 4, ".bin");
                else
                    weights = "the weights file of " + weights;
                // Thrown directly because fail would put the model's name in front, not that of
                // the weights file.
                throw ModelError(weights + ": " + std::to_string(bin.size()) +
                                 " bytes, too short for the constant data (offset " + std::to_string(offset) +
                                 ", size " + std::to_string(size) + ") of layer " + std::to_string(l.id) + " \"" +
                                 l.name + "\" in " + m.name());
            }
            l.element_type = m.attr(l, "element_type");
            const std::size_t es = element_size(l.element_type);
            if (es == 0) m.fail(l, "unsupported element type \"" + l.element_type + "\"");
            if (l.outputs.size() != 1) m.fail(l, "a constant needs one output port");
            // The shape attribute, when present, must agree with the port.
            if (m.has_attr(l, "shape")) {
                const auto s = m.attr(l, "shape");
                std::vector<std::int64_t> dims;
                // Blank text means a scalar: dims stays empty and matches a port without
                // dimensions.
                if (!trim(s).empty()) dims = m.ints(l, "shape");
                if (dims != l.outputs[0].dims) m.fail(l, "shape attribute differs from the output port");
            }
            // Held in long double because the dimensions can multiply past 64 bits. An f32
            // constant of shape {2,3} needs 6 * 4 = 24 bytes, a scalar counts as one element, and
            // a 0 dimension requires size 0.
            long double count = 1;
            for (auto d : l.outputs[0].dims) count *= static_cast<long double>(d);
            if (count * es != static_cast<long double>(size))
                m.fail(l, "constant size " + std::to_string(size) + " does not match its shape and element type");
            // A view into bin, not a copy, so the weights buffer must stay alive while the
            // constant is in use.
            l.bytes = bin.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
        }
        // Must run before the push, which moves l away and raises the size by one.
        index_of[l.id] = layers.size();
        layers.push_back(std::move(l));
    }
    if (layers.empty()) m.fail("no layers");

    // Edges: each input port takes exactly one source.
    std::vector<std::vector<std::pair<int, IrSource>>> incoming(layers.size());
    std::size_t edge_count = 0;
    for (auto e : net.child("edges").children("edge")) {
        if (++edge_count > kMaxLayers * 16) m.fail("too many edges");
        std::int64_t fl = 0, fp = 0, tl = 0, tp = 0;
        if (!parse_int(e.attribute("from-layer").value(), fl) || !parse_int(e.attribute("from-port").value(), fp) ||
            !parse_int(e.attribute("to-layer").value(), tl) || !parse_int(e.attribute("to-port").value(), tp))
            m.fail("an edge lacks a valid from-layer, from-port, to-layer or to-port");
        const auto from = index_of.find(static_cast<int>(fl));
        const auto to = index_of.find(static_cast<int>(tl));
        // The lookups above used ids narrowed to int, where 4294967297 becomes 1 and could find a
        // real layer. These range tests on the full values refuse such an edge.
        if (fl < 0 || tl < 0 || fl > std::numeric_limits<int>::max() || tl > std::numeric_limits<int>::max() ||
            from == index_of.end() || to == index_of.end())
            m.fail("an edge names a layer that does not exist (" + std::to_string(fl) + " -> " + std::to_string(tl) +
                   ")");
        const auto& src = layers[from->second];
        const auto& dst = layers[to->second];
        const auto out_it =
            std::find_if(src.outputs.begin(), src.outputs.end(), [&](const IrPort& p) { return p.id == fp; });
        if (out_it == src.outputs.end())
            m.fail(src, "edge from output port " + std::to_string(fp) + " that does not exist");
        const auto in_it =
            std::find_if(dst.inputs.begin(), dst.inputs.end(), [&](const IrPort& p) { return p.id == tp; });
        if (in_it == dst.inputs.end()) m.fail(dst, "edge to input port " + std::to_string(tp) + " that does not exist");
        // Both ends state the shape, so a disagreement is caught here, before shapes are used.
        if (out_it->dims != in_it->dims)
            m.fail(dst, "input port " + std::to_string(tp) + " and the output feeding it declare different shapes");
        for (const auto& [port, s] : incoming[to->second])
            if (port == tp) m.fail(dst, "input port " + std::to_string(tp) + " has two sources");
        // Stores the port's position in the output list, not its id: with output ids 2 and 3, an
        // edge from port 3 stores 1. tp fits in int because it matched a port id.
        incoming[to->second].push_back(
            {static_cast<int>(tp), IrSource{from->second, static_cast<std::size_t>(out_it - src.outputs.begin())}});
    }
    for (std::size_t i = 0; i < layers.size(); ++i) {
        auto& l = layers[i];
        // Recorded edges go to existing, distinct input ports, so equal counts mean that no input
        // is left unfed.
        if (incoming[i].size() != l.inputs.size()) m.fail(l, "an input port has no source");
        // Sources in the order the ports are listed.
        for (const auto& p : l.inputs)
            for (const auto& [port, s] : incoming[i])
                if (port == p.id) l.sources.push_back(s);
    }

    // Needs the sources filled in above. index_of and incoming still hold file positions, so they
    // do not fit the sorted layers.
    m._layers = m.in_order(std::move(layers));
    return m;
}

}  // namespace gestrel::nn
