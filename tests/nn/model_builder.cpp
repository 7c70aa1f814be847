/*
 * Serialises a described graph into .tflite bytes by writing FlatBuffers vtable slots directly,
 * without generated schema code. The adding methods append tensor and operator records, and the
 * position of a tensor in the list is the index that operators use for it. The build step turns
 * these records into one file from the leaves up, because FlatBuffers cannot create a vector,
 * string or table while another table is open. It reads the records without changing them, so one
 * description can be built repeatedly. Shapes, data sizes and indices are not compared with each
 * other, which lets tests describe contradictory graphs.
 */
#include "nn/model_builder.hpp"

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace gestrel::nn::test {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using flatbuffers::Table;
using flatbuffers::voffset_t;

// A vtable opens with two 16-bit sizes, so field 0 sits at byte 4 and each later field 2 bytes
// further: slot(3) is 10.
constexpr voffset_t slot(int field) { return static_cast<voffset_t>(4 + 2 * field); }

// Copies the elements' bytes in host order without converting them, so three floats give 12 bytes.
// T must be trivially copyable.
template <typename T>
std::vector<std::uint8_t> raw(const std::vector<T>& v) {
    std::vector<std::uint8_t> out(v.size() * sizeof(T));
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

}  // namespace

// The returned index stays valid because records are only appended. Empty data marks a tensor that
// is not a constant, and build() then points it at buffer 0.
int ModelBuilder::tensor(const std::string& name, std::vector<int> shape, int type, std::vector<std::uint8_t> data) {
    _tensors.push_back({name, std::move(shape), type, std::move(data), std::nullopt, 1});
    return static_cast<int>(_tensors.size()) - 1;
}
// Shares the index numbering of tensor(). The data is stored as given, and index_type matters only
// when build() writes the segment and index vectors.
int ModelBuilder::sparse_constant(const std::string& name, std::vector<int> shape, int type,
                                  std::vector<std::uint8_t> data, Sparsity sparsity, int index_type) {
    _tensors.push_back({name, std::move(shape), type, std::move(data), std::move(sparsity), index_type});
    return static_cast<int>(_tensors.size()) - 1;
}
// The number of values is not checked against the shape: {2, 4} with three values is stored as 12
// bytes.
int ModelBuilder::constant(const std::string& name, std::vector<int> shape, const std::vector<float>& values) {
    return tensor(name, std::move(shape), 0, raw(values));
}
// The halves are ready-made 16-bit patterns and are copied as they are.
int ModelBuilder::constant_f16(const std::string& name, std::vector<int> shape,
                               const std::vector<std::uint16_t>& halves) {
    return tensor(name, std::move(shape), 1, raw(halves));
}
int ModelBuilder::constant_i32(const std::string& name, std::vector<int> shape,
                               const std::vector<std::int32_t>& values) {
    return tensor(name, std::move(shape), 2, raw(values));
}
// Call order becomes execution order in the file. Indices are written unchanged, so -1 for an
// omitted input, or an index past the tensor list, reaches the loader.
void ModelBuilder::op(int code, std::vector<int> inputs, std::vector<int> outputs, std::vector<OptionField> options) {
    _ops.push_back({code, std::move(inputs), std::move(outputs), std::move(options)});
}

std::vector<std::uint8_t> ModelBuilder::build(const char* identifier, std::uint32_t version) const {
    FlatBufferBuilder fb;
    // AddElement normally drops a value equal to its default. Forcing defaults keeps explicit
    // zeros, such as buffer 0 or an option set to 0, in the file.
    fb.ForceDefaults(true);

    // Buffers: 0 is the empty sentinel; each constant gets its own.
    std::vector<Offset<Table>> buffers;
    {
        auto start = fb.StartTable();
        buffers.push_back(Offset<Table>(fb.EndTable(start)));
    }
    // Zero is the sentinel's index, so tensors without data need no further handling. If only the
    // second of three tensors is constant, this ends as {0, 1, 0}.
    std::vector<std::uint32_t> buffer_of(_tensors.size(), 0);
    for (std::size_t i = 0; i < _tensors.size(); ++i) {
        if (_tensors[i].data.empty()) continue;
        // Must come right before CreateVector and with the same length, since it pads for exactly
        // that vector. The bytes then start on a 16-byte boundary in the finished file.
        fb.ForceVectorAlignment(_tensors[i].data.size(), 1, 16);
        auto data = fb.CreateVector(_tensors[i].data);
        auto start = fb.StartTable();
        fb.AddOffset(slot(0), data);
        buffers.push_back(Offset<Table>(fb.EndTable(start)));
        buffer_of[i] = static_cast<std::uint32_t>(buffers.size() - 1);
    }

    // An index vector table of the requested element type.
    const auto index_vector = [&](const std::vector<int>& v, int type) {
        // Types other than 1 and 2 fall through to the uint8 form below. Narrowing does not check
        // the range: 300 would be stored as 44 in a uint8 vector.
        if (type == 1) {
            auto values = fb.CreateVector(v);
            auto start = fb.StartTable();
            fb.AddOffset(slot(0), values);
            return Offset<Table>(fb.EndTable(start));
        }
        if (type == 2) {
            std::vector<std::uint16_t> narrow(v.begin(), v.end());
            auto values = fb.CreateVector(narrow);
            auto start = fb.StartTable();
            fb.AddOffset(slot(0), values);
            return Offset<Table>(fb.EndTable(start));
        }
        std::vector<std::uint8_t> narrow(v.begin(), v.end());
        auto values = fb.CreateVector(narrow);
        auto start = fb.StartTable();
        fb.AddOffset(slot(0), values);
        return Offset<Table>(fb.EndTable(start));
    };

    std::vector<Offset<Table>> tensors;
    for (std::size_t i = 0; i < _tensors.size(); ++i) {
        const auto& t = _tensors[i];
        Offset<Table> sparsity;
        if (t.sparsity) {
            std::vector<Offset<Table>> dims;
            for (const auto& d : t.sparsity->dimensions) {
                Offset<Table> segments, indices;
                // A dense dimension has only a format and a size. Its two offsets stay null and
                // are not added to the table.
                if (d.sparse) {
                    segments = index_vector(d.segments, t.index_type);
                    indices = index_vector(d.indices, t.index_type);
                }
                auto start = fb.StartTable();
                fb.AddElement<std::int8_t>(slot(0), d.sparse ? 1 : 0, 0);
                fb.AddElement<std::int32_t>(slot(1), d.dense_size, 0);
                if (d.sparse) {
                    // Each index table is a union, stored as a type tag followed by the table. The
                    // tag must be the same index_type that index_vector() was given, or a reader
                    // would use the wrong element width.
                    fb.AddElement<std::uint8_t>(slot(2), static_cast<std::uint8_t>(t.index_type), 0);
                    fb.AddOffset(slot(3), segments);
                    fb.AddElement<std::uint8_t>(slot(4), static_cast<std::uint8_t>(t.index_type), 0);
                    fb.AddOffset(slot(5), indices);
                }
                dims.push_back(Offset<Table>(fb.EndTable(start)));
            }
            auto order = fb.CreateVector(t.sparsity->traversal_order);
            auto block_map = fb.CreateVector(t.sparsity->block_map);
            auto dim_vec = fb.CreateVector(dims);
            auto start = fb.StartTable();
            fb.AddOffset(slot(0), order);
            fb.AddOffset(slot(1), block_map);
            fb.AddOffset(slot(2), dim_vec);
            sparsity = Offset<Table>(fb.EndTable(start));
        }
        auto shape = fb.CreateVector(t.shape);
        auto name = fb.CreateString(t.name);
        auto start = fb.StartTable();
        fb.AddOffset(slot(0), shape);
        fb.AddElement<std::int8_t>(slot(1), static_cast<std::int8_t>(t.type), 0);
        fb.AddElement<std::uint32_t>(slot(2), buffer_of[i], 0);
        fb.AddOffset(slot(3), name);
        // The field is left out for dense tensors, so a reader finds no sparsity table at all.
        if (t.sparsity) fb.AddOffset(slot(6), sparsity);
        tensors.push_back(Offset<Table>(fb.EndTable(start)));
    }

    // Each distinct code gets one entry, numbered by first use: emplace() succeeds only for a new
    // code. Operators with codes 14, 22, 14 refer to entries 0, 1, 0.
    std::map<int, int> code_index;
    std::vector<int> codes;
    for (const auto& op : _ops)
        if (code_index.emplace(op.code, static_cast<int>(codes.size())).second) codes.push_back(op.code);
    std::vector<Offset<Table>> opcodes;
    for (int c : codes) {
        auto start = fb.StartTable();
        // This field is a signed byte, so larger codes are capped here and the full value goes
        // into slot 3. Code 200 is written as 127 and 200.
        fb.AddElement<std::int8_t>(slot(0), static_cast<std::int8_t>(std::min(c, 127)), 0);
        fb.AddElement<std::int32_t>(slot(2), 1, 0);
        fb.AddElement<std::int32_t>(slot(3), c, 0);
        opcodes.push_back(Offset<Table>(fb.EndTable(start)));
    }

    std::vector<Offset<Table>> ops;
    for (const auto& op : _ops) {
        Offset<Table> options;
        if (!op.options.empty()) {
            auto start = fb.StartTable();
            for (const auto& f : op.options) {
                // The kind sets the stored width, which has to match what the reader expects for
                // that field, as the file does not record it.
                switch (f.kind) {
                    case OptionField::Kind::i8:
                        fb.AddElement<std::int8_t>(slot(f.field), static_cast<std::int8_t>(f.value), 0);
                        break;
                    case OptionField::Kind::u8:
                        fb.AddElement<std::uint8_t>(slot(f.field), static_cast<std::uint8_t>(f.value), 0);
                        break;
                    case OptionField::Kind::i32:
                        fb.AddElement<std::int32_t>(slot(f.field), static_cast<std::int32_t>(f.value), 0);
                        break;
                }
            }
            options = Offset<Table>(fb.EndTable(start));
        }
        auto in = fb.CreateVector(op.inputs);
        auto out = fb.CreateVector(op.outputs);
        auto start = fb.StartTable();
        fb.AddElement<std::uint32_t>(slot(0), static_cast<std::uint32_t>(code_index.at(op.code)), 0);
        fb.AddOffset(slot(1), in);
        fb.AddOffset(slot(2), out);
        if (!op.options.empty()) {
            // The tag is 1 for whichever operator has options, so it only marks them as present.
            // The operator code has to decide how the table is read.
            fb.AddElement<std::uint8_t>(slot(3), 1, 0);
            fb.AddOffset(slot(4), options);
        }
        ops.push_back(Offset<Table>(fb.EndTable(start)));
    }

    auto tensor_vec = fb.CreateVector(tensors);
    auto in_vec = fb.CreateVector(_inputs);
    auto out_vec = fb.CreateVector(_outputs);
    auto op_vec = fb.CreateVector(ops);
    auto sg_name = fb.CreateString("main");
    auto sg_start = fb.StartTable();
    fb.AddOffset(slot(0), tensor_vec);
    fb.AddOffset(slot(1), in_vec);
    fb.AddOffset(slot(2), out_vec);
    fb.AddOffset(slot(3), op_vec);
    fb.AddOffset(slot(4), sg_name);
    const Offset<Table> subgraph(fb.EndTable(sg_start));

    auto opcode_vec = fb.CreateVector(opcodes);
    auto sg_vec = fb.CreateVector(std::vector<Offset<Table>>{subgraph});
    auto desc = fb.CreateString("test model");
    auto buffer_vec = fb.CreateVector(buffers);
    auto start = fb.StartTable();
    fb.AddElement<std::uint32_t>(slot(0), version, 0);
    fb.AddOffset(slot(1), opcode_vec);
    fb.AddOffset(slot(2), sg_vec);
    fb.AddOffset(slot(3), desc);
    fb.AddOffset(slot(4), buffer_vec);
    const Offset<Table> model(fb.EndTable(start));
    // Puts the root offset in bytes 0 to 3 and the identifier in bytes 4 to 7. FlatBuffers
    // requires an identifier of exactly four characters.
    fb.Finish(model, identifier);
    // Copies the bytes out, because the builder frees its buffer on return.
    return {fb.GetBufferPointer(), fb.GetBufferPointer() + fb.GetSize()};
}

}  // namespace gestrel::nn::test
