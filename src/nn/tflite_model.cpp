/*
 * Turns the bytes of a TensorFlow Lite flatbuffer into a TfliteModel holding tensors, operators
 * and the graph's input and output indices. Reader makes the range-checked reads, Table resolves
 * numbered fields on top of it, and the helper functions translate option and sparsity tables into
 * plain structs. TfliteModel::parse drives them in a fixed order: header, operator codes, buffers,
 * then tensors, graph inputs and outputs, and operators of the first subgraph. Later steps check
 * their indices against what earlier steps loaded, so that order matters. Malformed content found
 * on the way ends in a ModelError raised through Reader::fail, and no partial model is returned.
 */
#include "nn/tflite_model.hpp"

#include <array>
#include <cstring>
#include <limits>

namespace gestrel::nn {
namespace {

// Indexed by builtin operator code, so an entry's position is its meaning: "ADD" is 0, "CONV_2D"
// is 3, "CUSTOM" is 32. Append new names at the end and raise the array size with them; a size
// larger than the list would leave null pointers in the last slots.
constexpr std::array<const char*, 127> kOpNames = {"ADD",
                                                   "AVERAGE_POOL_2D",
                                                   "CONCATENATION",
                                                   "CONV_2D",
                                                   "DEPTHWISE_CONV_2D",
                                                   "DEPTH_TO_SPACE",
                                                   "DEQUANTIZE",
                                                   "EMBEDDING_LOOKUP",
                                                   "FLOOR",
                                                   "FULLY_CONNECTED",
                                                   "HASHTABLE_LOOKUP",
                                                   "L2_NORMALIZATION",
                                                   "L2_POOL_2D",
                                                   "LOCAL_RESPONSE_NORMALIZATION",
                                                   "LOGISTIC",
                                                   "LSH_PROJECTION",
                                                   "LSTM",
                                                   "MAX_POOL_2D",
                                                   "MUL",
                                                   "RELU",
                                                   "RELU_N1_TO_1",
                                                   "RELU6",
                                                   "RESHAPE",
                                                   "RESIZE_BILINEAR",
                                                   "RNN",
                                                   "SOFTMAX",
                                                   "SPACE_TO_DEPTH",
                                                   "SVDF",
                                                   "TANH",
                                                   "CONCAT_EMBEDDINGS",
                                                   "SKIP_GRAM",
                                                   "CALL",
                                                   "CUSTOM",
                                                   "EMBEDDING_LOOKUP_SPARSE",
                                                   "PAD",
                                                   "UNIDIRECTIONAL_SEQUENCE_RNN",
                                                   "GATHER",
                                                   "BATCH_TO_SPACE_ND",
                                                   "SPACE_TO_BATCH_ND",
                                                   "TRANSPOSE",
                                                   "MEAN",
                                                   "SUB",
                                                   "DIV",
                                                   "SQUEEZE",
                                                   "UNIDIRECTIONAL_SEQUENCE_LSTM",
                                                   "STRIDED_SLICE",
                                                   "BIDIRECTIONAL_SEQUENCE_RNN",
                                                   "EXP",
                                                   "TOPK_V2",
                                                   "SPLIT",
                                                   "LOG_SOFTMAX",
                                                   "DELEGATE",
                                                   "BIDIRECTIONAL_SEQUENCE_LSTM",
                                                   "CAST",
                                                   "PRELU",
                                                   "MAXIMUM",
                                                   "ARG_MAX",
                                                   "MINIMUM",
                                                   "LESS",
                                                   "NEG",
                                                   "PADV2",
                                                   "GREATER",
                                                   "GREATER_EQUAL",
                                                   "LESS_EQUAL",
                                                   "SELECT",
                                                   "SLICE",
                                                   "SIN",
                                                   "TRANSPOSE_CONV",
                                                   "SPARSE_TO_DENSE",
                                                   "TILE",
                                                   "EXPAND_DIMS",
                                                   "EQUAL",
                                                   "NOT_EQUAL",
                                                   "LOG",
                                                   "SUM",
                                                   "SQRT",
                                                   "RSQRT",
                                                   "SHAPE",
                                                   "POW",
                                                   "ARG_MIN",
                                                   "FAKE_QUANT",
                                                   "REDUCE_PROD",
                                                   "REDUCE_MAX",
                                                   "PACK",
                                                   "LOGICAL_OR",
                                                   "ONE_HOT",
                                                   "LOGICAL_AND",
                                                   "LOGICAL_NOT",
                                                   "UNPACK",
                                                   "REDUCE_MIN",
                                                   "FLOOR_DIV",
                                                   "REDUCE_ANY",
                                                   "SQUARE",
                                                   "ZEROS_LIKE",
                                                   "FILL",
                                                   "FLOOR_MOD",
                                                   "RANGE",
                                                   "RESIZE_NEAREST_NEIGHBOR",
                                                   "LEAKY_RELU",
                                                   "SQUARED_DIFFERENCE",
                                                   "MIRROR_PAD",
                                                   "ABS",
                                                   "SPLIT_V",
                                                   "UNIQUE",
                                                   "CEIL",
                                                   "REVERSE_V2",
                                                   "ADD_N",
                                                   "GATHER_ND",
                                                   "COS",
                                                   "WHERE",
                                                   "RANK",
                                                   "ELU",
                                                   "REVERSE_SEQUENCE",
                                                   "MATRIX_DIAG",
                                                   "QUANTIZE",
                                                   "MATRIX_SET_DIAG",
                                                   "ROUND",
                                                   "HARD_SWISH",
                                                   "IF",
                                                   "WHILE",
                                                   "NON_MAX_SUPPRESSION_V4",
                                                   "NON_MAX_SUPPRESSION_V5",
                                                   "SCATTER_ND",
                                                   "SELECT_V2",
                                                   "DENSIFY",
                                                   "SEGMENT_SUM",
                                                   "BATCH_MATMUL"};

// Bounds-checked access to flatbuffer tables, vectors and strings.
class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, const std::string& name) : _b(bytes), _name(name) {}

    // Prefixes the message with the model name. Because it never returns, callers can use it as
    // the last statement of a failing branch without supplying a value.
    [[noreturn]] void fail(const std::string& what) const { throw ModelError(_name + ": " + what); }

    // Reads a T at an absolute file position. The bytes are taken in host order, which agrees with
    // the little-endian flatbuffer format on little-endian machines.
    template <typename T>
    T scalar(std::size_t pos) const {
        // Testing pos first keeps the subtraction from wrapping below zero. With 10 bytes, a
        // 4-byte read at 8 fails since only 2 remain, while a read at 6 just fits.
        if (pos > _b.size() || _b.size() - pos < sizeof(T)) fail("offset out of range (corrupt or truncated file)");
        T v;
        // Copying instead of casting the pointer allows any pos, aligned for T or not.
        std::memcpy(&v, _b.data() + pos, sizeof(T));
        return v;
    }
    // Follows the unsigned offset stored at pos.
    std::size_t follow(std::size_t pos) const {
        // Offsets are relative to the place where they are stored: 20 stored at position 100 leads
        // to 120. Being unsigned they only lead forward, and 0 is refused because it would point
        // at itself.
        const auto rel = scalar<std::uint32_t>(pos);
        const std::size_t target = pos + rel;
        if (rel == 0 || target >= _b.size()) fail("offset out of range (corrupt or truncated file)");
        return target;
    }
    std::span<const std::uint8_t> bytes() const { return _b; }

private:
    std::span<const std::uint8_t> _b;
    // Held by reference, so the string must outlive the Reader.
    const std::string& _name;
};

// View of one flatbuffer table. It copies no content, only positions and a pointer to the Reader,
// so copies are cheap but the Reader must outlive them all.
class Table {
public:
    Table(const Reader& r, std::size_t pos) : _r(&r), _pos(pos) {
        const auto soff = r.scalar<std::int32_t>(pos);
        // The signed offset at the start of a table is subtracted to find its vtable, which may
        // lie before or after it: at position 100, an offset of 20 gives 80 and -20 gives 120. The
        // 64-bit signed arithmetic lets a negative result show up in the check below.
        const auto vt = static_cast<std::int64_t>(pos) - soff;
        if (vt < 0 || static_cast<std::uint64_t>(vt) >= r.bytes().size()) r.fail("table offset out of range");
        _vtable = static_cast<std::size_t>(vt);
        _vsize = r.scalar<std::uint16_t>(_vtable);
        _tsize = r.scalar<std::uint16_t>(_vtable + 2);
        // The vtable size counts its own two 16-bit size words, hence the minimum of 4, and
        // entries are 2 bytes each, hence the even size.
        if (_vsize < 4 || _vsize % 2 != 0) r.fail("malformed table layout");
        if (_pos + _tsize > r.bytes().size()) r.fail("table extends past the end of the file");
    }
    // Position of field `i`, or 0 when the field is absent.
    std::size_t field(int i) const {
        // Entries follow the 4-byte vtable header, so field 3 sits at byte 10 and needs a vtable
        // of at least 12 bytes. A shorter vtable, as written for an older schema, simply makes the
        // field absent.
        const std::size_t entry = 4 + 2 * static_cast<std::size_t>(i);
        if (entry + 2 > _vsize) return 0;
        const auto off = _r->scalar<std::uint16_t>(_vtable + entry);
        if (off == 0) return 0;
        // Only the start of the field is compared with the table size; the width of the value is
        // checked against the file end when scalar reads it.
        if (off >= _tsize) _r->fail("field outside its table");
        return _pos + off;
    }
    // Flatbuffer writers normally omit a field equal to its schema default, so fallback has to be
    // that default or such files are read wrongly. T must also match the stored width.
    template <typename T>
    T get(int i, T fallback) const {
        const auto p = field(i);
        return p ? _r->scalar<T>(p) : fallback;
    }
    // An absent field gives nullopt, whereas a present field with a bad offset fails.
    std::optional<Table> table(int i) const {
        const auto p = field(i);
        if (!p) return std::nullopt;
        return Table(*_r, _r->follow(p));
    }
    // Position and length of a vector field (elements start at pos + 4).
    std::pair<std::size_t, std::size_t> vector(int i, std::size_t elem_size) const {
        const auto p = field(i);
        if (!p) return {0, 0};
        const auto v = _r->follow(p);
        const std::size_t n = _r->scalar<std::uint32_t>(v);
        // Dividing the remaining space avoids the overflow that multiplying n could cause. In a
        // 1000-byte file with v at 900 and 4-byte elements, at most (1000 - 900 - 4) / 4 = 24
        // elements pass. The subtraction cannot wrap because the length itself was just read from
        // v.
        if (n > (_r->bytes().size() - v - 4) / elem_size) _r->fail("vector extends past the end of the file");
        return {v + 4, n};
    }
    std::vector<int> ints(int i) const {
        const auto [pos, n] = vector(i, 4);
        // Sized only after vector has bounded n by the file size, so a corrupt length cannot
        // trigger a huge allocation.
        std::vector<int> out(n);
        for (std::size_t k = 0; k < n; ++k) out[k] = _r->scalar<std::int32_t>(pos + 4 * k);
        return out;
    }
    std::vector<Table> tables(int i) const {
        const auto [pos, n] = vector(i, 4);
        std::vector<Table> out;
        out.reserve(n);
        // Each element is an offset relative to its own slot, so the slot position goes to follow,
        // not the start of the vector.
        for (std::size_t k = 0; k < n; ++k) out.emplace_back(*_r, _r->follow(pos + 4 * k));
        return out;
    }
    std::string string(int i) const {
        const auto [pos, n] = vector(i, 1);
        if (!n) return {};
        // Built from the stored length, not from a terminator, so embedded zero bytes are kept.
        return std::string(reinterpret_cast<const char*>(_r->bytes().data() + pos), n);
    }
    // Returns a view into the input bytes, not a copy; it is valid only as long as that input is.
    std::span<const std::uint8_t> bytes(int i) const {
        const auto [pos, n] = vector(i, 1);
        if (!n) return {};
        return _r->bytes().subspan(pos, n);
    }

private:
    const Reader* _r;
    std::size_t _pos;
    // Absolute position in the file, like _pos; _vsize and _tsize are sizes in bytes.
    std::size_t _vtable = 0;
    std::size_t _vsize = 0;
    std::size_t _tsize = 0;
};

// The cast relies on the Activation enumerators having the same numbers as the file, 0 to 5.
// Negative and larger values are refused before it.
Activation activation_of(const Reader& r, std::int8_t v) {
    if (v < 0 || v > 5) r.fail("unknown fused activation " + std::to_string(v));
    return static_cast<Activation>(v);
}

// Field numbers have meaning only together with the operator code: field 3 is the activation for
// conv_2d but the depth multiplier for depthwise_conv_2d. The table passed in must therefore
// belong to the operator with this code. Without a table the OpOptions defaults stand.
OpOptions read_options(const Reader& r, int code, const std::optional<Table>& t) {
    OpOptions o;
    if (!t) return o;
    // Stored value 0 selects same padding and is also the fallback, so an omitted padding field
    // yields true.
    auto padding = [&](int field) { return t->get<std::int8_t>(field, 0) == 0; };
    switch (static_cast<OpCode>(code)) {
        case OpCode::conv_2d:
            o.same_padding = padding(0);
            o.stride_w = t->get<std::int32_t>(1, 0);
            o.stride_h = t->get<std::int32_t>(2, 0);
            o.activation = activation_of(r, t->get<std::int8_t>(3, 0));
            // Dilation falls back to 1, meaning no dilation, unlike the strides above, which fall
            // back to 0.
            o.dilation_w = t->get<std::int32_t>(4, 1);
            o.dilation_h = t->get<std::int32_t>(5, 1);
            break;
        case OpCode::depthwise_conv_2d:
            o.same_padding = padding(0);
            o.stride_w = t->get<std::int32_t>(1, 0);
            o.stride_h = t->get<std::int32_t>(2, 0);
            o.depth_multiplier = t->get<std::int32_t>(3, 0);
            o.activation = activation_of(r, t->get<std::int8_t>(4, 0));
            o.dilation_w = t->get<std::int32_t>(5, 1);
            o.dilation_h = t->get<std::int32_t>(6, 1);
            break;
        case OpCode::max_pool_2d:
            o.same_padding = padding(0);
            o.stride_w = t->get<std::int32_t>(1, 0);
            o.stride_h = t->get<std::int32_t>(2, 0);
            o.filter_w = t->get<std::int32_t>(3, 0);
            o.filter_h = t->get<std::int32_t>(4, 0);
            o.activation = activation_of(r, t->get<std::int8_t>(5, 0));
            break;
        case OpCode::fully_connected:
            o.activation = activation_of(r, t->get<std::int8_t>(0, 0));
            o.weights_format = t->get<std::int8_t>(1, 0);
            o.keep_num_dims = t->get<std::uint8_t>(2, 0) != 0;
            break;
        case OpCode::concatenation:
            o.axis = t->get<std::int32_t>(0, 0);
            o.activation = activation_of(r, t->get<std::int8_t>(1, 0));
            break;
        case OpCode::add:
        case OpCode::mul: o.activation = activation_of(r, t->get<std::int8_t>(0, 0)); break;
        case OpCode::resize_bilinear:
            o.align_corners = t->get<std::uint8_t>(2, 0) != 0;
            o.half_pixel_centers = t->get<std::uint8_t>(3, 0) != 0;
            break;
        case OpCode::mean: o.keep_dims = t->get<std::uint8_t>(0, 0) != 0; break;
        case OpCode::depth_to_space: o.block_size = t->get<std::int32_t>(0, 0); break;
        // Other operators are not an error here; their option table is ignored and the defaults
        // are returned.
        default: break;
    }
    return o;
}

// Reads a flatbuffer union, which takes two fields: one tells the type, the other holds the table.
// Types 1, 2 and 3 store 32-, 16- and 8-bit elements, all widened to int so that callers need not
// care. A missing type or table gives an empty vector.
std::vector<int> sparse_indices(const Reader& r, const Table& dim, int type_field, int value_field) {
    const auto type = dim.get<std::uint8_t>(type_field, 0);
    const auto t = dim.table(value_field);
    if (type == 0 || !t) return {};
    std::vector<int> out;
    if (type == 1) {
        return t->ints(0);
    } else if (type == 2) {
        const auto [pos, n] = t->vector(0, 2);
        out.resize(n);
        // Elements are 2 bytes apart, so three of them are read at pos, pos + 2 and pos + 4.
        // Reading them unsigned keeps 40000 from turning negative.
        for (std::size_t k = 0; k < n; ++k) out[k] = r.scalar<std::uint16_t>(pos + 2 * k);
    } else if (type == 3) {
        const auto b = t->bytes(0);
        out.assign(b.begin(), b.end());
    } else {
        r.fail("unknown sparse index vector type " + std::to_string(type));
    }
    return out;
}

Sparsity read_sparsity(const Reader& r, const Table& t) {
    Sparsity s;
    s.traversal_order = t.ints(0);
    s.block_map = t.ints(1);
    for (const auto& d : t.tables(2)) {
        Sparsity::Dimension dim;
        const auto format = d.get<std::int8_t>(0, 0);
        if (format != 0 && format != 1) r.fail("unknown sparse dimension format " + std::to_string(format));
        dim.sparse = format == 1;
        dim.dense_size = d.get<std::int32_t>(1, 0);
        // Only a sparse dimension carries segments and indices, each as a type and value field
        // pair; for a dense one both stay empty and dense_size describes it.
        if (dim.sparse) {
            dim.segments = sparse_indices(r, d, 2, 3);
            dim.indices = sparse_indices(r, d, 4, 5);
        }
        s.dimensions.push_back(std::move(dim));
    }
    return s;
}

}  // namespace

std::string TfliteModel::op_name(int code, const std::string& custom_code) {
    // Tested before the table lookup, which would yield a bare "CUSTOM" and lose the custom name.
    // With custom code "Foo" the result is "CUSTOM(Foo)".
    if (code == 32) return "CUSTOM(" + custom_code + ")";
    if (code >= 0 && static_cast<std::size_t>(code) < kOpNames.size()) return kOpNames[static_cast<std::size_t>(code)];
    // Codes outside the table, negative ones included, still get a printable name: 127 becomes
    // "BUILTIN_127".
    return "BUILTIN_" + std::to_string(code);
}

TfliteModel TfliteModel::parse(std::span<const std::uint8_t> bytes, const std::string& name) {
    TfliteModel m;
    // Set before any check can fail, since the Reader refers to this member for its error
    // messages.
    m._name = name;
    const Reader r(bytes, m._name);
    // The first 4 bytes hold the root table offset and the next 4 the file identifier, so this
    // check must precede the memcmp.
    if (bytes.size() < 8) r.fail("file too short to be a model (" + std::to_string(bytes.size()) + " bytes)");
    if (std::memcmp(bytes.data() + 4, "TFL3", 4) != 0)
        r.fail("not a TensorFlow Lite model (file identifier is not TFL3)");

    const Table model(r, r.follow(0));
    const auto version = model.get<std::uint32_t>(0, 0);
    if (version != 3) r.fail("unsupported schema version " + std::to_string(version));

    struct Code {
        int code;
        std::string custom;
    };
    std::vector<Code> codes;
    for (const auto& oc : model.tables(1)) {
        // Widened to int so that both arguments of std::max have the same type.
        const int deprecated = oc.get<std::int8_t>(0, 0);
        const int builtin = oc.get<std::int32_t>(3, 0);
        // The code can sit in an 8-bit field, a 32-bit field or both, and an absent one reads as
        // 0, so the larger value is the real code. An older file with 3 and no second field gives
        // 3; a code of 150 does not fit in 8 bits, so 127 and 150 give 150.
        codes.push_back({std::max(deprecated, builtin), oc.string(1)});
    }
    const auto buffers = model.tables(4);
    const auto subgraphs = model.tables(2);
    if (subgraphs.empty()) r.fail("the model has no subgraph");
    // Further subgraphs are not read. This reference points into subgraphs, which must stay
    // unchanged while g is in use.
    const Table& g = subgraphs.front();

    for (const auto& t : g.tables(0)) {
        ModelTensor tensor;
        tensor.shape = t.ints(0);
        for (int d : tensor.shape)
            if (d < 0) r.fail("tensor with a dynamic or negative dimension");
        const int type = t.get<std::int8_t>(1, 0);
        if (type < 0 || type > 10) r.fail("unknown tensor type " + std::to_string(type));
        tensor.type = static_cast<TensorType>(type);
        tensor.name = t.string(3);
        const auto buffer = t.get<std::uint32_t>(2, 0);
        // Index 0 means the tensor has no constant data, so it passes even when the buffer list is
        // empty. Any other index must exist, because it is used to subscript buffers just below.
        if (buffer >= buffers.size() && buffer != 0) r.fail("tensor " + tensor.name + " refers to a missing buffer");
        if (buffer != 0) {
            const Table& b = buffers[buffer];
            // Field 1 gives the position of data kept outside the flatbuffer; 0 and 1 count as no
            // external data.
            if (b.get<std::uint64_t>(1, 0) > 1) r.fail("tensor " + tensor.name + " uses external buffer data");
            tensor.data = b.bytes(0);
        }
        if (const auto sp = t.table(6)) tensor.sparsity = read_sparsity(r, *sp);
        m._tensors.push_back(std::move(tensor));
    }
    // Compares with the tensors loaded so far, so it may be used only after the loop above has
    // finished. An index of -1 marks an omitted optional operand and passes only where the caller
    // allows it.
    const auto check_index = [&](int i, bool optional) {
        if ((optional && i == -1) || (i >= 0 && static_cast<std::size_t>(i) < m._tensors.size())) return;
        r.fail("tensor index " + std::to_string(i) + " out of range");
    };
    m._inputs = g.ints(1);
    m._outputs = g.ints(2);
    for (int i : m._inputs) check_index(i, false);
    for (int i : m._outputs) check_index(i, false);

    for (const auto& o : g.tables(3)) {
        ModelOperator op;
        const auto idx = o.get<std::uint32_t>(0, 0);
        if (idx >= codes.size()) r.fail("operator code index " + std::to_string(idx) + " out of range");
        // Operators refer to the code list by index, so several of them can share one entry. The
        // code must be resolved before read_options, which needs it to interpret the option
        // fields.
        op.code = codes[idx].code;
        op.custom_code = codes[idx].custom;
        op.inputs = o.ints(1);
        op.outputs = o.ints(2);
        // Only operator inputs may be left out with -1; outputs must name a real tensor.
        for (int i : op.inputs) check_index(i, true);
        for (int i : op.outputs) check_index(i, false);
        op.options = read_options(r, op.code, o.table(4));
        m._operators.push_back(std::move(op));
    }
    return m;
}

}  // namespace gestrel::nn
