// Load-time weight conversion: float16 values and sparse (compressed) storage.
#include "nn/constant_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace gestrel::nn {
namespace {

// A half is one sign bit, five exponent bits with a bias of 15 and ten fraction bits. 0x3555 has
// exponent 13 and fraction 341, which gives (1 + 341/1024) / 4 = 0.333251953125. Every half is
// exactly representable as a float, so the table can compare with plain equality.
TEST(HalfToFloatTest, ConvertsEveryClassOfValue) {
    struct Case {
        std::uint16_t half;
        float value;
    };
    const Case cases[] = {
        {0x0000, 0.0f},
        {0x3c00, 1.0f},
        {0xc000, -2.0f},
        {0x3555, 0.333251953125f},
        {0x7bff, 65504.0f},
        {0x0400, 6.103515625e-05f},
        {0x0001, 5.9604644775390625e-08f},  // smallest subnormal
        {0x03ff, 6.097555160522461e-05f},   // largest subnormal
        {0x8001, -5.9604644775390625e-08f},
        {0x7c00, INFINITY},
        {0xfc00, -INFINITY},
    };
    for (const auto& c : cases) EXPECT_EQ(half_to_float(c.half), c.value) << std::hex << c.half;
    // Negative zero compares equal to 0.0f and a NaN is unequal even to itself, so neither could
    // be checked by the table.
    EXPECT_TRUE(std::signbit(half_to_float(0x8000)));
    EXPECT_TRUE(std::isnan(half_to_float(0x7e00)));
}

std::vector<std::uint8_t> bytes_of(const std::vector<float>& v) {
    std::vector<std::uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// The byte vector belongs to the caller and stays in scope until densify has run, so the tensor's
// data remains valid even if it merely refers to those bytes. The tensor is named "w", which the
// refusal test looks for in the error text.
ModelTensor sparse_tensor(std::vector<int> shape, const std::vector<float>& values, Sparsity s,
                          std::vector<std::uint8_t>& storage) {
    storage = bytes_of(values);
    ModelTensor t{std::string(1, 'w'), std::move(shape), TensorType::float32, {}, std::nullopt};
    t.data = storage;
    t.sparsity = std::move(s);
    return t;
}

TEST(DensifyTest, CompressedRows) {
    // 3x4 matrix, rows dense, columns compressed:
    // [0 1 0 2]
    // [0 0 0 0]
    // [3 0 4 5]
    Sparsity s;
    s.traversal_order = {0, 1};
    // Row r owns the entries from segment r up to segment r + 1. With {0, 2, 2, 5}, row 0 has
    // entries 0 and 1 (columns 1 and 3), row 1 has none, and row 2 has entries 2 to 4 (columns 0,
    // 2 and 3).
    s.dimensions = {{false, 3, {}, {}}, {true, 0, {0, 2, 2, 5}, {1, 3, 0, 2, 3}}};
    std::vector<std::uint8_t> storage;
    const auto t = sparse_tensor({3, 4}, {1, 2, 3, 4, 5}, s, storage);
    EXPECT_EQ(densify(t, "m"), (std::vector<float>{0, 1, 0, 2, 0, 0, 0, 0, 3, 0, 4, 5}));
}

TEST(DensifyTest, BlockSparseWithBlockMap) {
    // 2x4 matrix in 1x2 blocks along the columns: block rows dense, block columns compressed, block dense.
    // [1 2 0 0]
    // [0 0 3 4]
    Sparsity s;
    s.traversal_order = {0, 1, 2};
    s.block_map = {1};
    // The third level is the inside of a block, and block_map ties it to dimension 1, so a column
    // is 2 * block column + offset. Block row 1 holds block column 1, which puts the values 3 and
    // 4 in columns 2 and 3.
    s.dimensions = {{false, 2, {}, {}}, {true, 0, {0, 1, 2}, {0, 1}}, {false, 2, {}, {}}};
    std::vector<std::uint8_t> storage;
    const auto t = sparse_tensor({2, 4}, {1, 2, 3, 4}, s, storage);
    EXPECT_EQ(densify(t, "m"), (std::vector<float>{1, 2, 0, 0, 0, 0, 3, 4}));
}

TEST(DensifyTest, TraversalOrderPermutesDimensions) {
    // Column-major traversal of a 2x3 matrix, all dense.
    Sparsity s;
    // The outer level walks the three columns and the inner one the two rows, so the stored 1, 4
    // fill column 0 from the top, then 2, 5 fill column 1.
    s.traversal_order = {1, 0};
    s.dimensions = {{false, 3, {}, {}}, {false, 2, {}, {}}};
    std::vector<std::uint8_t> storage;
    const auto t = sparse_tensor({2, 3}, {1, 4, 2, 5, 3, 6}, s, storage);
    EXPECT_EQ(densify(t, "m"), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(DensifyTest, MalformedDescriptionsAreRefused) {
    struct Case {
        const char* name;
        Sparsity s;
        std::vector<float> values;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"index past the dimension",
         {{0, 1}, {}, {{false, 3, {}, {}}, {true, 0, {0, 1, 1, 1}, {9}}}},
         {1},
         "index out of range"},
        {"segment past the indices",
         {{0, 1}, {}, {{false, 3, {}, {}}, {true, 0, {0, 1, 1, 7}, {1}}}},
         {1},
         "segment out of range"},
        {"short segment array",
         {{0, 1}, {}, {{false, 3, {}, {}}, {true, 0, {0, 1}, {1}}}},
         {1},
         "segment array too short"},
        {"more values than positions",
         {{0, 1}, {}, {{false, 3, {}, {}}, {true, 0, {0, 1, 1, 1}, {1}}}},
         {1, 2},
         "more stored values"},
        {"fewer values than positions",
         {{0, 1}, {}, {{false, 3, {}, {}}, {true, 0, {0, 1, 1, 2}, {1, 2}}}},
         {1},
         "fewer stored values"},
        {"dense size mismatch",
         {{0, 1}, {}, {{false, 5, {}, {}}, {false, 4, {}, {}}}},
         {1},
         "dense dimension size mismatch"},
        {"repeated traversal", {{0, 0}, {}, {{false, 3, {}, {}}, {false, 4, {}, {}}}}, {1}, "bad traversal order"},
        {"levels and metadata differ", {{0, 1}, {}, {{false, 3, {}, {}}}}, {1}, "inconsistent sparsity description"},
    };
    // Every description is applied to the same 3x4 shape, so a case breaks either its own
    // structure or its fit to that shape.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> storage;
        const auto t = sparse_tensor({3, 4}, c.values, c.s, storage);
        try {
            densify(t, "m.tflite");
            ADD_FAILURE() << "accepted";
        } catch (const ModelError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("m.tflite: sparse constant w: "));
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
        }
    }
}

TEST(ElementCountTest, RefusesOverflowingShapes) {
    EXPECT_EQ(element_count({1, 256, 256, 3}, "m"), 196608u);
    EXPECT_EQ(element_count({}, "m"), 1u);
    // 2^48 elements would still fit a 64-bit count, so the accepted limit lies below the point
    // where such a count wraps.
    EXPECT_THROW(element_count({65536, 65536, 65536}, "m"), ModelError);
    EXPECT_THROW(element_count({4, -1}, "m"), ModelError);
}

}  // namespace
}  // namespace gestrel::nn
