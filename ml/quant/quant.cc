/*
 * Decodes rows of quantised weights to floats and takes their dot product with a float vector. A
 * decoder per block type handles one block, block_fn picks it, and dequantize_row steps it along
 * the row; dot_row_scalar runs on top of that through a small stack buffer. The entry points
 * dot_row, dequantize_row_fast and add_scaled choose between this scalar code and the AVX2 kernels
 * by a CPU test made once. When many rows meet the same input, prepare_input comes first and
 * dot_row_prepared then reuses its result. Lengths count values, not bytes, and src must hold
 * whole blocks for them.
 */
#include "ml/quant/quant.h"

#include <cpuid.h>
#include <cstddef>
#include <cstring>

namespace zuvo::ml::quant {
namespace {

// Built from single bytes, so neither the alignment of p nor the host's byte order matters.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift: a top byte of 0x80 or more, shifted by 24, would not fit
// a signed int.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
float h(const uint8_t* p) { return f16_to_f32(le16(p)); }

// Each block function writes its block's values to y, reading the fields
// where blocks.h puts them.

void block_q4_0(const uint8_t* b, float* y) {
  const float d = h(b + offsetof(BlockQ4_0, d));
  const uint8_t* qs = b + offsetof(BlockQ4_0, qs);
  for (int j = 0; j < 16; ++j) {
    // A byte of 0x3A at j = 0 gives y[0] = (10 - 8) * d = 2d and y[16] = (3 - 8) * d = -5d.
    y[j] = static_cast<float>((qs[j] & 0x0F) - 8) * d;
    y[j + 16] = static_cast<float>((qs[j] >> 4) - 8) * d;
  }
}

void block_q4_1(const uint8_t* b, float* y) {
  const float d = h(b + offsetof(BlockQ4_1, d)), m = h(b + offsetof(BlockQ4_1, m));
  const uint8_t* qs = b + offsetof(BlockQ4_1, qs);
  for (int j = 0; j < 16; ++j) {
    y[j] = static_cast<float>(qs[j] & 0x0F) * d + m;
    y[j + 16] = static_cast<float>(qs[j] >> 4) * d + m;
  }
}

void block_q5_0(const uint8_t* b, float* y) {
  const float d = h(b + offsetof(BlockQ5_0, d));
  const uint32_t qh = le32(b + offsetof(BlockQ5_0, qh));
  const uint8_t* qs = b + offsetof(BlockQ5_0, qs);
  for (int j = 0; j < 16; ++j) {
    // Bit j of qh belongs to value j and bit j + 16 to value j + 16. Nibble 3 with its bit set is
    // 19, less 16 is 3; with the bit clear it is -13.
    const int hi0 = static_cast<int>((qh >> j) & 1) << 4;
    const int hi1 = static_cast<int>((qh >> (j + 16)) & 1) << 4;
    y[j] = static_cast<float>(((qs[j] & 0x0F) | hi0) - 16) * d;
    y[j + 16] = static_cast<float>(((qs[j] >> 4) | hi1) - 16) * d;
  }
}

void block_q5_1(const uint8_t* b, float* y) {
  const float d = h(b + offsetof(BlockQ5_1, d)), m = h(b + offsetof(BlockQ5_1, m));
  const uint32_t qh = le32(b + offsetof(BlockQ5_1, qh));
  const uint8_t* qs = b + offsetof(BlockQ5_1, qs);
  for (int j = 0; j < 16; ++j) {
    const int hi0 = static_cast<int>((qh >> j) & 1) << 4;
    const int hi1 = static_cast<int>((qh >> (j + 16)) & 1) << 4;
    y[j] = static_cast<float>((qs[j] & 0x0F) | hi0) * d + m;
    y[j + 16] = static_cast<float>((qs[j] >> 4) | hi1) * d + m;
  }
}

void block_q8_0(const uint8_t* b, float* y) {
  const float d = h(b + offsetof(BlockQ8_0, d));
  // The cast to int8_t restores the sign: byte 0xFF must count as -1, not 255.
  for (int j = 0; j < 32; ++j) y[j] = static_cast<float>(static_cast<int8_t>(b[offsetof(BlockQ8_0, qs) + j])) * d;
}

// Each half of 128 values lies in 32 bytes as four 2-bit planes, so neighbouring values sit in
// neighbouring bytes, not in the same one. Value 50 is in the plane at shift 2, second run of 16,
// l = 2: byte q[18], bits 2 and 3, with scales[3].
void block_q2_k(const uint8_t* b, float* y) {
  const uint8_t* scales = b + offsetof(BlockQ2_K, scales);
  const uint8_t* q = b + offsetof(BlockQ2_K, qs);
  const float d = h(b + offsetof(BlockQ2_K, d)), dmin = h(b + offsetof(BlockQ2_K, dmin));
  int is = 0;
  for (int n = 0; n < 256; n += 128) {
    for (int shift = 0; shift < 8; shift += 2) {
      for (int half = 0; half < 2; ++half) {
        const uint8_t sc = scales[is++];
        const float dl = d * static_cast<float>(sc & 0x0F), ml = dmin * static_cast<float>(sc >> 4);
        // The min is subtracted, so a stored dmin above zero moves the run down.
        for (int l = 0; l < 16; ++l) *y++ = dl * static_cast<float>((q[l + 16 * half] >> shift) & 3) - ml;
      }
    }
    q += 32;
  }
}

void block_q3_k(const uint8_t* b, float* y) {
  const uint8_t* hm = b + offsetof(BlockQ3_K, hmask);
  const uint8_t* q = b + offsetof(BlockQ3_K, qs);
  const uint8_t* s = b + offsetof(BlockQ3_K, scales);
  const float d = h(b + offsetof(BlockQ3_K, d));
  int8_t sc[16];
  for (int i = 0; i < 16; ++i) {
    // The low four bits of scales 0 to 7 are the low nibbles of s[0..7], those of 8 to 15 the high
    // nibbles. The top two bits are packed four to a byte in s[8..11]. Scale 9 takes the high
    // nibble of s[1] and bits 4 and 5 of s[9]. Less 32, the range is -32 to 31.
    const int lo = i < 8 ? (s[i] & 0x0F) : (s[i - 8] >> 4);
    const int hi = (s[8 + (i % 4)] >> (2 * (i / 4))) & 3;
    sc[i] = static_cast<int8_t>((lo | (hi << 4)) - 32);
  }
  int is = 0;
  // The mask moves on one bit per 2-bit plane and is not reset between the halves: bits 0 to 3 of
  // hmask serve the first 128 values and bits 4 to 7 the second, over the same 32 bytes.
  uint8_t m = 1;
  for (int n = 0; n < 256; n += 128) {
    for (int shift = 0; shift < 8; shift += 2) {
      for (int half = 0; half < 2; ++half) {
        const float dl = d * static_cast<float>(sc[is++]);
        for (int l = 0; l < 16; ++l) {
          const int k = l + 16 * half;
          // A set mask bit keeps 0 to 3; a clear one gives -4 to -1.
          const int v = ((q[k] >> shift) & 3) - ((hm[k] & m) ? 0 : 4);
          *y++ = dl * static_cast<float>(v);
        }
      }
      m = static_cast<uint8_t>(m << 1);
    }
    q += 32;
  }
}

// The eight 6-bit scale and min pairs of Q4_K and Q5_K.
void scale_min_k4(int j, const uint8_t* q, uint8_t& d, uint8_t& m) {
  // Pairs 0 to 3 sit whole in the low six bits of bytes 0 to 7. Pairs 4 to 7 keep their low
  // nibbles in bytes 8 to 11 and borrow the spare top two bits of bytes 0 to 7. For j = 5 with
  // q[9] = 0xA3, q[1] = 0x80 and q[5] = 0x40, the scale is 3 + 32 = 35 and the min 10 + 16 = 26.
  if (j < 4) {
    d = q[j] & 63;
    m = q[j + 4] & 63;
  } else {
    d = static_cast<uint8_t>((q[j + 4] & 0x0F) | ((q[j - 4] >> 6) << 4));
    m = static_cast<uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
  }
}

// The scales and minima of runs `is` and `is + 1` of a Q4_K or Q5_K block.
struct RunPair {
  float d1, m1, d2, m2;
};
RunPair run_pair(const uint8_t* scales, int is, float d, float dmin) {
  uint8_t sc, m;
  scale_min_k4(is, scales, sc, m);
  // Multiplied out before the second call, which overwrites sc and m.
  const float d1 = d * static_cast<float>(sc), m1 = dmin * static_cast<float>(m);
  scale_min_k4(is + 1, scales, sc, m);
  return {d1, m1, d * static_cast<float>(sc), dmin * static_cast<float>(m)};
}

void block_q4_k(const uint8_t* b, float* y) {
  const float d = h(b + offsetof(BlockQ4_K, d)), dmin = h(b + offsetof(BlockQ4_K, dmin));
  const uint8_t* scales = b + offsetof(BlockQ4_K, scales);
  const uint8_t* q = b + offsetof(BlockQ4_K, qs);
  // Each step covers 64 values from the same 32 bytes: the low nibbles are the first run of 32,
  // the high nibbles the second, each with its own scale and min.
  for (int j = 0, is = 0; j < 256; j += 64, is += 2, q += 32) {
    const auto [d1, m1, d2, m2] = run_pair(scales, is, d, dmin);
    for (int l = 0; l < 32; ++l) *y++ = d1 * static_cast<float>(q[l] & 0x0F) - m1;
    for (int l = 0; l < 32; ++l) *y++ = d2 * static_cast<float>(q[l] >> 4) - m2;
  }
}

void block_q5_k(const uint8_t* b, float* y) {
  const float d = h(b + offsetof(BlockQ5_K, d)), dmin = h(b + offsetof(BlockQ5_K, dmin));
  const uint8_t* scales = b + offsetof(BlockQ5_K, scales);
  const uint8_t* qh = b + offsetof(BlockQ5_K, qh);
  const uint8_t* ql = b + offsetof(BlockQ5_K, qs);
  // Each qh byte holds the fifth bits of eight values, two for each step of 64. The masks
  // therefore move two bits at a time (1, 4, 16, 64 and 2, 8, 32, 128) while qh itself stays put.
  uint8_t u1 = 1, u2 = 2;
  for (int j = 0, is = 0; j < 256; j += 64, is += 2, ql += 32) {
    const auto [d1, m1, d2, m2] = run_pair(scales, is, d, dmin);
    for (int l = 0; l < 32; ++l) *y++ = d1 * static_cast<float>((ql[l] & 0x0F) + ((qh[l] & u1) ? 16 : 0)) - m1;
    for (int l = 0; l < 32; ++l) *y++ = d2 * static_cast<float>((ql[l] >> 4) + ((qh[l] & u2) ? 16 : 0)) - m2;
    u1 = static_cast<uint8_t>(u1 << 2);
    u2 = static_cast<uint8_t>(u2 << 2);
  }
}

void block_q6_k(const uint8_t* b, float* y) {
  const uint8_t* ql = b + offsetof(BlockQ6_K, ql);
  const uint8_t* qh = b + offsetof(BlockQ6_K, qh);
  const int8_t* sc = reinterpret_cast<const int8_t*>(b + offsetof(BlockQ6_K, scales));
  const float d = h(b + offsetof(BlockQ6_K, d));
  for (int n = 0; n < 256; n += 128) {
    for (int l = 0; l < 32; ++l) {
      const int is = l / 16;
      // One qh byte supplies the top two bits for four values 32 apart. Low nibble 5 with top bits
      // 2 is 37, less 32 is 5; the range is -32 to 31.
      const int q1 = ((ql[l] & 0x0F) | (((qh[l] >> 0) & 3) << 4)) - 32;
      const int q2 = ((ql[l + 32] & 0x0F) | (((qh[l] >> 2) & 3) << 4)) - 32;
      const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
      const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
      // Scales cover 16 values each, so each group of 32 uses two neighbouring ones, picked by l /
      // 16.
      y[l] = d * static_cast<float>(sc[is]) * static_cast<float>(q1);
      y[l + 32] = d * static_cast<float>(sc[is + 2]) * static_cast<float>(q2);
      y[l + 64] = d * static_cast<float>(sc[is + 4]) * static_cast<float>(q3);
      y[l + 96] = d * static_cast<float>(sc[is + 6]) * static_cast<float>(q4);
    }
    y += 128;
    ql += 64;
    qh += 32;
    sc += 8;
  }
}

using BlockFn = void (*)(const uint8_t*, float*);

// Returns nullptr for the types that have no block layout, the plain float ones among them;
// dequantize_row handles those before it asks.
BlockFn block_fn(QuantType t) {
  switch (t) {
    case QuantType::Q4_0: return block_q4_0;
    case QuantType::Q4_1: return block_q4_1;
    case QuantType::Q5_0: return block_q5_0;
    case QuantType::Q5_1: return block_q5_1;
    case QuantType::Q8_0: return block_q8_0;
    case QuantType::Q2_K: return block_q2_k;
    case QuantType::Q3_K: return block_q3_k;
    case QuantType::Q4_K: return block_q4_k;
    case QuantType::Q5_K: return block_q5_k;
    case QuantType::Q6_K: return block_q6_k;
    default: return nullptr;
  }
}

}  // namespace

// Rebias the exponent from 15 to 127 and widen the mantissa from 10 to 23 bits, which is exact for
// finite values. The top exponent marks infinity and NaN and maps to the top exponent of f32,
// keeping the NaN payload.
float f16_to_f32(uint16_t v) {
  const uint32_t sign = static_cast<uint32_t>(v & 0x8000) << 16;
  uint32_t exp = (v >> 10) & 0x1F;
  uint32_t mant = v & 0x3FF;
  uint32_t bits;
  if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise.
      int e = -1;
      // Shift until the implicit leading one appears, counting in e. The smallest value, mant = 1,
      // takes ten shifts, so e = 9 and the exponent field is 127 - 15 - 9 = 103, which is 2^-24.
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400) == 0);
      mant &= 0x3FF;
      bits = sign | (static_cast<uint32_t>(127 - 15 - e) << 23) | (mant << 13);
    }
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  // Copying the bytes reinterprets the bits without breaking the aliasing rules.
  std::memcpy(&f, &bits, 4);
  return f;
}

// A bf16 is the upper half of an f32, so a shift is the whole conversion.
float bf16_to_f32(uint16_t v) {
  const uint32_t bits = static_cast<uint32_t>(v) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

void dequantize_row(QuantType t, const uint8_t* src, float* dst, int64_t n) {
  switch (t) {
    case QuantType::F32: std::memcpy(dst, src, static_cast<size_t>(n) * 4); return;
    case QuantType::F16:
      for (int64_t i = 0; i < n; ++i) dst[i] = f16_to_f32(le16(src + 2 * i));
      return;
    case QuantType::BF16:
      for (int64_t i = 0; i < n; ++i) dst[i] = bf16_to_f32(le16(src + 2 * i));
      return;
    default: break;
  }
  const TypeSize ts = quant_type_size(t);
  const BlockFn fn = block_fn(t);
  // Writes whole blocks: if n is not a multiple of the block size, dst needs room up to the next
  // multiple.
  for (int64_t i = 0; i < n; i += ts.block_values, src += ts.block_bytes, dst += ts.block_values) fn(src, dst);
}

float dot_row_scalar(QuantType t, const uint8_t* src, const float* x, int64_t n) {
  const TypeSize ts = quant_type_size(t);
  // Types with one value per block go 256 at a time, block types one block at a time, so a chunk
  // fits buf as long as no block exceeds 256 values.
  const int64_t chunk = ts.block_values == 1 ? 256 : ts.block_values;
  const size_t chunk_bytes = static_cast<size_t>(chunk / ts.block_values) * ts.block_bytes;
  float buf[256];
  float total = 0;
  for (int64_t i = 0; i < n; i += chunk, src += chunk_bytes, x += chunk) {
    // Only the last chunk can be short. A block type still decodes its full block into buf, but
    // just m values enter the sum.
    const int64_t m = n - i < chunk ? n - i : chunk;
    dequantize_row(t, src, buf, m);
    float s = 0;
    for (int64_t k = 0; k < m; ++k) s += buf[k] * x[k];
    total += s;
  }
  return total;
}

bool avx2_available() {
  // F16C through cpuid: clang 16's __builtin_cpu_supports does not know it.
  static const bool ok = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
    return f16c && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return ok;
}

float dot_row(QuantType t, const uint8_t* src, const float* x, int64_t n) {
  return avx2_available() ? dot_row_avx2(t, src, x, n) : dot_row_scalar(t, src, x, n);
}

void dequantize_row_fast(QuantType t, const uint8_t* src, float* dst, int64_t n) {
  if (avx2_available()) dequantize_row_avx2(t, src, dst, n);
  else dequantize_row(t, src, dst, n);
}

// Fills n / 32 sums, each gathered in double. It reads in steps of 32, so n must be a multiple of
// 32. A Q4_K run of 32 shares one min, so its dot product is scale * sum(q * x) - min * sum(x),
// and the last sum does not depend on the row.
void sums_of_32(const float* x, int64_t n, double* sums) {
  for (int64_t i = 0; i < n; i += 32, x += 32) {
    double s = 0;
    for (int k = 0; k < 32; ++k) s += x[k];
    *sums++ = s;
  }
}

float dot_row_summed(QuantType t, const uint8_t* src, const float* x, const double* sums, int64_t n) {
  // The sums are read only on this path; in the other cases they are ignored.
  if (t == QuantType::Q4_K && avx2_available()) return dot_q4_k_summed_avx2(src, x, sums, n);
  return dot_row(t, src, x, n);
}

void add_scaled(float* y, const float* x, float a, int64_t n) {
  if (avx2_available()) {
    add_scaled_avx2(y, x, a, n);
    return;
  }
  for (int64_t i = 0; i < n; ++i) y[i] += a * x[i];
}

void prepare_input(const float* x, int64_t n, PreparedInput& out) {
  // Only the pointer is kept, so x must outlive out. If the values behind it change, prepare
  // again, or the sums and the reordered copy no longer match it.
  out.x = x;
  out.n = n;
  // Without whole groups of 32 there is nothing to prepare. Clearing matters when out is reused:
  // the empty order is what sends dot_row_prepared back to the plain dot_row.
  if (n % 32 != 0) {
    out.sums.clear();
    out.fsums.clear();
    out.order.clear();
    return;
  }
  out.sums.resize(static_cast<size_t>(n / 32));
  sums_of_32(x, n, out.sums.data());
  out.fsums.assign(out.sums.begin(), out.sums.end());
  out.order.resize(static_cast<size_t>(n));
  // Transposes each group of 32 from eight rows of four to four rows of eight: slot 8k + i takes
  // x[4i + k]. The first eight slots hold x[0], x[4], up to x[28], and slot 10 (k = 1, i = 2)
  // holds x[9].
  for (int64_t b = 0; b < n; b += 32)
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 8; ++i) out.order[static_cast<size_t>(b + 8 * k + i)] = x[b + 4 * i + k];
}

float dot_row_prepared(QuantType t, const uint8_t* src, const PreparedInput& in) {
  if (in.order.empty()) return dot_row(t, src, in.x, in.n);
  if (avx2_available()) {
    // The kernels named ordered take the transposed copy, not in.x; mixing the two up would pair
    // weights with the wrong inputs.
    if (t == QuantType::Q5_0) return dot_q5_0_ordered_avx2(src, in.order.data(), in.n);
    if (t == QuantType::Q4_K) return dot_q4_k_ordered_avx2(src, in.order.data(), in.fsums.data(), in.n);
  }
  return dot_row_summed(t, src, in.x, in.sums.data(), in.n);
}

}  // namespace zuvo::ml::quant
