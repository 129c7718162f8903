// The tensor types of a GGUF file in one table: the file's number, the name,
// the block (values and bytes) and whether a weight of the type is kept in
// memory as stored (`QuantType`). The reader sizes every tensor from the
// table, kept or not; the kernels run the kept ones.
//
//   auto t = ml::quant::supported_quant_type(info.type);  // nullopt: not kept
//   ml::quant::quant_type_size(*t).block_bytes;
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ml/quant/blocks.h"

namespace zuvo::ml::quant {

// The kept types, by the file's numbers.
enum class QuantType : uint32_t {
  F32 = 0, F16 = 1, Q4_0 = 2, Q4_1 = 3, Q5_0 = 6, Q5_1 = 7, Q8_0 = 8,
  Q2_K = 10, Q3_K = 11, Q4_K = 12, Q5_K = 13, Q6_K = 14, BF16 = 30,
};

// Values per block and bytes per block.
struct TypeSize {
  uint32_t block_values;
  uint32_t block_bytes;
};

struct TypeInfo {
  uint32_t number;  // as the file numbers it
  std::string_view name;
  TypeSize size;
  bool kept;
};

inline constexpr TypeInfo kTypes[] = {
    // Floats, a value a block.
    {0, "F32", {1, 4}, true}, {1, "F16", {1, 2}, true}, {30, "BF16", {1, 2}, true},
    // Blocks of 32 values with one scale (and a minimum).
    {2, "Q4_0", {kBlockValues, sizeof(BlockQ4_0)}, true}, {3, "Q4_1", {kBlockValues, sizeof(BlockQ4_1)}, true},
    {6, "Q5_0", {kBlockValues, sizeof(BlockQ5_0)}, true}, {7, "Q5_1", {kBlockValues, sizeof(BlockQ5_1)}, true},
    {8, "Q8_0", {kBlockValues, sizeof(BlockQ8_0)}, true},
    // Super-blocks of 256 values in runs with scales of their own.
    {10, "Q2_K", {kSuperBlockValues, sizeof(BlockQ2_K)}, true}, {11, "Q3_K", {kSuperBlockValues, sizeof(BlockQ3_K)}, true},
    {12, "Q4_K", {kSuperBlockValues, sizeof(BlockQ4_K)}, true}, {13, "Q5_K", {kSuperBlockValues, sizeof(BlockQ5_K)}, true},
    {14, "Q6_K", {kSuperBlockValues, sizeof(BlockQ6_K)}, true},
    // Sized for the reader, never kept.
    {9, "Q8_1", {kBlockValues, 36}, false}, {15, "Q8_K", {kSuperBlockValues, 292}, false},
    {24, "I8", {1, 1}, false}, {25, "I16", {1, 2}, false}, {26, "I32", {1, 4}, false}, {27, "I64", {1, 8}, false},
    {28, "F64", {1, 8}, false},
};

// The row of a file's type number; null for a number the table lacks.
const TypeInfo* type_info(uint32_t number);
// The block of any type in the table; nullopt when its layout is unknown.
std::optional<TypeSize> type_size(uint32_t number);
// The types kept in memory as stored; any other fails when a weight is read.
std::optional<QuantType> supported_quant_type(uint32_t number);
std::string_view quant_type_name(QuantType t);
TypeSize quant_type_size(QuantType t);

}  // namespace zuvo::ml::quant
