// The block layouts of the quantised tensor types, drawn once. A stored row
// is whole blocks back to back; the kernels (quant.cc, quant_avx2.cc) read
// each field at its offset here and step by the block's size. `d` and `dmin`
// (and Q4_1's `m`) are f16 bit patterns, little-endian as every field.
//
//   Q4_0   d, qs[16]: value j in the low nibble of qs[j], j + 16 in the high one, minus 8
//   Q4_1   d, m, qs[16]: as Q4_0 without the 8, times d plus m
//   Q5_0   d, qh (32 fifth bits), qs[16]: Q4_0's nibbles with a fifth bit, minus 16
//   Q5_1   d, m, qh, qs[16]
//   Q8_0   d, qs[32] signed
//   Q2_K   scales[16] (low nibble scale, high nibble min), qs[64], d, dmin
//   Q3_K   hmask[32], qs[64], scales[12] (sixteen 6-bit values, offset 32), d
//   Q4_K   d, dmin, scales[12] (eight 6-bit scale and min pairs), qs[128]
//   Q5_K   d, dmin, scales[12], qh[32], qs[128]
//   Q6_K   ql[128], qh[64], scales[16] signed, d
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuvo::ml::quant {

inline constexpr int kBlockValues = 32;     // the plain types' block
inline constexpr int kSuperBlockValues = 256;  // the K types' block

struct BlockQ4_0 {
  uint16_t d;
  uint8_t qs[16];
};
struct BlockQ4_1 {
  uint16_t d, m;
  uint8_t qs[16];
};
struct BlockQ5_0 {
  uint16_t d;
  uint8_t qh[4];
  uint8_t qs[16];
};
struct BlockQ5_1 {
  uint16_t d, m;
  uint8_t qh[4];
  uint8_t qs[16];
};
struct BlockQ8_0 {
  uint16_t d;
  int8_t qs[32];
};
struct BlockQ2_K {
  uint8_t scales[16];
  uint8_t qs[64];
  uint16_t d, dmin;
};
struct BlockQ3_K {
  uint8_t hmask[32];
  uint8_t qs[64];
  uint8_t scales[12];
  uint16_t d;
};
struct BlockQ4_K {
  uint16_t d, dmin;
  uint8_t scales[12];
  uint8_t qs[128];
};
struct BlockQ5_K {
  uint16_t d, dmin;
  uint8_t scales[12];
  uint8_t qh[32];
  uint8_t qs[128];
};
struct BlockQ6_K {
  uint8_t ql[128];
  uint8_t qh[64];
  int8_t scales[16];
  uint16_t d;
};

// The sizes are the file format's: no padding anywhere.
static_assert(sizeof(BlockQ4_0) == 18 && offsetof(BlockQ4_0, qs) == 2);
static_assert(sizeof(BlockQ4_1) == 20 && offsetof(BlockQ4_1, m) == 2 && offsetof(BlockQ4_1, qs) == 4);
static_assert(sizeof(BlockQ5_0) == 22 && offsetof(BlockQ5_0, qh) == 2 && offsetof(BlockQ5_0, qs) == 6);
static_assert(sizeof(BlockQ5_1) == 24 && offsetof(BlockQ5_1, qh) == 4 && offsetof(BlockQ5_1, qs) == 8);
static_assert(sizeof(BlockQ8_0) == 34 && offsetof(BlockQ8_0, qs) == 2);
static_assert(sizeof(BlockQ2_K) == 84 && offsetof(BlockQ2_K, qs) == 16 && offsetof(BlockQ2_K, d) == 80 &&
              offsetof(BlockQ2_K, dmin) == 82);
static_assert(sizeof(BlockQ3_K) == 110 && offsetof(BlockQ3_K, qs) == 32 && offsetof(BlockQ3_K, scales) == 96 &&
              offsetof(BlockQ3_K, d) == 108);
static_assert(sizeof(BlockQ4_K) == 144 && offsetof(BlockQ4_K, dmin) == 2 && offsetof(BlockQ4_K, scales) == 4 &&
              offsetof(BlockQ4_K, qs) == 16);
static_assert(sizeof(BlockQ5_K) == 176 && offsetof(BlockQ5_K, scales) == 4 && offsetof(BlockQ5_K, qh) == 16 &&
              offsetof(BlockQ5_K, qs) == 48);
static_assert(sizeof(BlockQ6_K) == 210 && offsetof(BlockQ6_K, qh) == 128 && offsetof(BlockQ6_K, scales) == 192 &&
              offsetof(BlockQ6_K, d) == 208);

}  // namespace zuvo::ml::quant
