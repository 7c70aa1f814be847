/*
 * Turns the raw bytes of model constants into plain float or int64 vectors. Float data passes
 * through one routine that checks the byte count and widens half floats, and densify additionally
 * expands block-sparse tensors into row-major order, handing dense ones to dense_constant.
 * Malformed input raises a ModelError that starts with the caller's `where` text.
 */
#include "nn/constant_data.hpp"

#include <bit>
#include <cstring>

namespace gestrel::nn {
namespace {

constexpr std::size_t kMaxElements = std::size_t{1} << 26;  // 256 MB of floats per tensor

[[noreturn]] void fail(const std::string& where, const std::string& what) { throw ModelError(where + ": " + what); }

// Gives 0 for types not handled here, so callers must reject those before dividing by the size.
std::size_t type_size(TensorType t) {
    switch (t) {
        case TensorType::float32:
        case TensorType::int32: return 4;
        case TensorType::float16: return 2;
        case TensorType::int64: return 8;
        default: return 0;
    }
}

// Writes exactly `n` floats to `out`, which the caller must have sized. It goes by `n` and never
// reads the shape, which lets densify reuse it for the packed values of a sparse tensor.
void values_of(const ModelTensor& t, std::size_t n, float* out, const std::string& where) {
    if (t.type == TensorType::float32) {
        if (t.data.size() != n * 4)
            fail(where, "constant " + t.name + " holds " + std::to_string(t.data.size()) + " bytes, its shape needs " +
                            std::to_string(n * 4));
        std::memcpy(out, t.data.data(), n * 4);
    } else if (t.type == TensorType::float16) {
        if (t.data.size() != n * 2)
            fail(where, "constant " + t.name + " holds " + std::to_string(t.data.size()) + " bytes, its shape needs " +
                            std::to_string(n * 2));
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t h;
            // Copied through memcpy because the byte buffer need not be aligned for 16-bit reads.
            std::memcpy(&h, t.data.data() + 2 * i, 2);
            out[i] = half_to_float(h);
        }
    } else {
        fail(where,
             "constant " + t.name + " has an unsupported element type " + std::to_string(static_cast<int>(t.type)));
    }
}

}  // namespace

float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1fu;
    std::uint32_t mant = h & 0x3ffu;
    std::uint32_t bits;
    if (exp == 0x1f) {
        bits = sign | 0x7f800000u | (mant << 13);  // inf / nan
    } else if (exp != 0) {
        // 112 is the difference between the exponent biases, 127 - 15. For 0x3c00 the exponent 15
        // becomes 127 and the result is 1.0.
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    } else if (mant == 0) {
        bits = sign;
    } else {  // subnormal: normalise
        // Shifts until the leading one reaches bit 10, lowering the exponent each time; that bit
        // is then masked off as the implicit one. For 0x0001 ten shifts leave e = 103, which is
        // 2^-24.
        std::uint32_t e = 113;
        while ((mant & 0x400u) == 0) {
            mant <<= 1;
            --e;
        }
        bits = sign | (e << 23) | ((mant & 0x3ffu) << 13);
    }
    return std::bit_cast<float>(bits);
}

// An empty shape counts as one element (a scalar), and a zero dimension gives 0.
std::size_t element_count(const std::vector<int>& shape, const std::string& where) {
    std::size_t n = 1;
    for (int d : shape) {
        if (d < 0) fail(where, "negative dimension");
        // Dividing the limit instead of multiplying first keeps the product from overflowing; the
        // d != 0 test guards the division.
        if (d != 0 && n > kMaxElements / static_cast<std::size_t>(d)) fail(where, "tensor too large");
        n *= static_cast<std::size_t>(d);
    }
    return n;
}

std::vector<float> dense_constant(const ModelTensor& t, const std::string& where) {
    // Sparse data holds only the stored values, so it cannot be read by shape; densify must expand
    // it.
    if (t.sparsity) fail(where, "constant " + t.name + " is sparse and not densified");
    const auto n = element_count(t.shape, where);
    std::vector<float> out(n);
    values_of(t, n, out.data(), where);
    return out;
}

std::vector<std::int64_t> int_constant(const ModelTensor& t, const std::string& where) {
    const auto n = element_count(t.shape, where);
    const auto size = type_size(t.type);
    // With the type limited to these two, `size` is 4 or 8, and the loop below relies on that to
    // choose its read.
    if ((t.type != TensorType::int32 && t.type != TensorType::int64) || t.data.size() != n * size)
        fail(where, "constant " + t.name + " is not a valid int32/int64 tensor");
    std::vector<std::int64_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (size == 4) {
            std::int32_t v;
            std::memcpy(&v, t.data.data() + 4 * i, 4);
            out[i] = v;
        } else {
            std::memcpy(&out[i], t.data.data() + 8 * i, 8);
        }
    }
    return out;
}

std::vector<float> densify(const ModelTensor& t, const std::string& where) {
    if (!t.sparsity) return dense_constant(t, where);
    const Sparsity& s = *t.sparsity;
    const auto bad = [&](const std::string& what) { fail(where, "sparse constant " + t.name + ": " + what); };
    const std::size_t rank = t.shape.size();
    const std::size_t levels = s.traversal_order.size();
    if (levels != rank + s.block_map.size() || s.dimensions.size() != levels) bad("inconsistent sparsity description");
    if (levels > 16) bad("too many dimensions");  // bounds the recursion below

    const auto elem = type_size(t.type);
    // Must come before the division below, since `elem` is 0 for unhandled types.
    if (t.type != TensorType::float32 && t.type != TensorType::float16) bad("unsupported value type");
    const std::size_t stored = t.data.size() / elem;
    if (t.data.size() % elem) bad("value buffer size is not a whole number of elements");
    std::vector<float> values(stored);
    // A one-dimensional, non-sparse copy describes just the packed values, so values_of can check
    // and widen them without regard to the full shape.
    ModelTensor flat = t;
    flat.shape = {static_cast<int>(stored)};
    flat.sparsity.reset();
    values_of(flat, stored, values.data(), where);

    // Which level stands for which original or block dimension, and its expected extent.
    std::vector<int> block_size(rank, 1);
    std::vector<int> level_dim(levels);  // original dimension of each level
    std::vector<bool> level_inner(levels, false);
    std::vector<bool> seen(levels, false);
    for (std::size_t k = 0; k < levels; ++k) {
        const int d = s.traversal_order[k];
        // Each level number may appear once, so with `levels` entries the order is a full
        // permutation and every dimension gets its level.
        if (d < 0 || static_cast<std::size_t>(d) >= levels || seen[static_cast<std::size_t>(d)])
            bad("bad traversal order");
        seen[static_cast<std::size_t>(d)] = true;
        // Numbers below `rank` are the tensor's own dimensions; the rest are block dimensions,
        // which block_map assigns to the dimension they subdivide.
        if (static_cast<std::size_t>(d) < rank) {
            level_dim[k] = d;
        } else {
            const int b = s.block_map[static_cast<std::size_t>(d) - rank];
            if (b < 0 || static_cast<std::size_t>(b) >= rank) bad("bad block map");
            level_dim[k] = b;
            level_inner[k] = true;
            block_size[static_cast<std::size_t>(b)] = s.dimensions[k].dense_size;
        }
    }
    // Needs a second pass, because a block level may come later in the order than the dimension it
    // divides. For shape {4, 8} with blocks of 4 in dimension 1, the extents are 4, 2 and 4.
    std::vector<int> extent(levels);
    for (std::size_t k = 0; k < levels; ++k) {
        const int d = level_dim[k];
        const int bs = block_size[static_cast<std::size_t>(d)];
        if (bs <= 0 || t.shape[static_cast<std::size_t>(d)] % bs) bad("block size does not divide the dimension");
        extent[k] = level_inner[k] ? bs : t.shape[static_cast<std::size_t>(d)] / bs;
        if (!s.dimensions[k].sparse && s.dimensions[k].dense_size != extent[k]) bad("dense dimension size mismatch");
    }

    const auto n = element_count(t.shape, where);
    std::vector<float> out(n, 0.0f);
    std::vector<int> index(levels, 0);
    std::size_t consumed = 0;

    // Stores the next packed value at the coordinates held in `index`. In the {4, 8} example,
    // index {3, 1, 2} means row 3, column 1 * 4 + 2 = 6, so flat position 3 * 8 + 6 = 30.
    const auto leaf = [&]() {
        std::size_t flat_index = 0;
        for (std::size_t d = 0; d < rank; ++d) {
            int outer = 0, inner = 0;
            for (std::size_t k = 0; k < levels; ++k) {
                if (level_dim[k] != static_cast<int>(d)) continue;
                (level_inner[k] ? inner : outer) = index[k];
            }
            const int coord = outer * block_size[d] + inner;
            flat_index = flat_index * static_cast<std::size_t>(t.shape[d]) + static_cast<std::size_t>(coord);
        }
        // Checked before the read, as the segments and indices may describe more positions than
        // there are values.
        if (consumed >= values.size()) bad("fewer stored values than indexed positions");
        out[flat_index] = values[consumed++];
    };
    // Walks the levels in traversal order; `pos` is the position within the parent level.
    const auto walk = [&](auto&& self, std::size_t level, std::size_t pos) -> void {
        if (level == levels) {
            leaf();
            return;
        }
        const auto& dim = s.dimensions[level];
        if (!dim.sparse) {
            for (int i = 0; i < extent[level]; ++i) {
                index[level] = i;
                // Dense levels store no positions, so the child's is computed as if all entries
                // were laid out in a row: parent 2 with extent 4 and i = 1 gives 9.
                self(self, level + 1, pos * static_cast<std::size_t>(extent[level]) + static_cast<std::size_t>(i));
            }
            return;
        }
        if (pos + 1 >= dim.segments.size()) bad("segment array too short");
        // Entries begin to end - 1 of `indices` belong to this parent. With segments {0, 2, 3} and
        // indices {0, 3, 1}, parent 1 covers only j = 2, which is index 1.
        const int begin = dim.segments[pos], end = dim.segments[pos + 1];
        if (begin < 0 || end < begin || static_cast<std::size_t>(end) > dim.indices.size()) bad("segment out of range");
        for (int j = begin; j < end; ++j) {
            const int i = dim.indices[static_cast<std::size_t>(j)];
            if (i < 0 || i >= extent[level]) bad("index out of range");
            index[level] = i;
            // The child's position is j, the place in the index array, not the coordinate i,
            // because deeper levels are stored only for entries that exist.
            self(self, level + 1, static_cast<std::size_t>(j));
        }
    };
    walk(walk, 0, 0);
    // Together with the check in `leaf`, this makes the stored values and the visited positions
    // match one to one; positions not visited stay 0.
    if (consumed != values.size()) bad("more stored values than indexed positions");
    return out;
}

}  // namespace gestrel::nn
