// AVX2 dot products of stored rows with f32 values. The common types (F32,
// F16, BF16, Q8_0, Q4_0, Q4_1, Q4_K, Q6_K) unpack their blocks in registers;
// the rest dequantise one block to the stack and multiply it there, so no
// row is ever dequantised whole.
#include <immintrin.h>

#include <cstring>

#include "ml/gguf/quant.h"

// Turns on AVX2, FMA and F16C for one function at a time, so the rest of the file needs no such
// build flags. Nothing here tests the CPU: a caller must know that it has all three, or the first
// such instruction faults.
#define ZUVO_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace zuvo::ml::gguf {
namespace {

// Adds the upper four lanes to the lower four, then neighbours, then the two sums left. Lanes 1 to
// 8 give 6, 8, 10, 12, then 14 and 22 in the lanes that count, then 36.
ZUVO_AVX2 float hsum(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  __m128 sh = _mm_movehdup_ps(lo);
  lo = _mm_add_ps(lo, sh);
  sh = _mm_movehl_ps(sh, lo);
  return _mm_cvtss_f32(_mm_add_ss(lo, sh));
}

// Reads a two-byte half float from a block. The copy through memcpy is needed because blocks are
// packed bytes, so a scale may sit at an address a uint16_t load would not allow.
ZUVO_AVX2 float scale(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return _cvtsh_ss(v);
}

// Eight signed bytes as floats.
ZUVO_AVX2 __m256 bytes_to_ps(__m128i b8) { return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b8)); }

ZUVO_AVX2 float dot_f32(const float* w, const float* x, int64_t n) {
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(w + i), _mm256_loadu_ps(x + i), acc);
  float s = hsum(acc);
  // The tail goes one value at a time, so n need not be a multiple of eight: with n = 19 the
  // registers take 0 to 15 and this loop 16 to 18.
  for (; i < n; ++i) s += w[i] * x[i];
  return s;
}

ZUVO_AVX2 float dot_f16(const uint8_t* w, const float* x, int64_t n) {
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Indices count values while w counts bytes, hence 2 * i; eight halves fill one 128-bit load.
    const __m256 v = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i)));
    acc = _mm256_fmadd_ps(v, _mm256_loadu_ps(x + i), acc);
  }
  float s = hsum(acc);
  for (; i < n; ++i) {
    uint16_t v;
    std::memcpy(&v, w + 2 * i, 2);
    s += f16_to_f32(v) * x[i];
  }
  return s;
}

ZUVO_AVX2 float dot_bf16(const uint8_t* w, const float* x, int64_t n) {
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i h = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i)));
    // A bf16 is the upper half of an f32, so widening is a shift with zeros below: 0x3F80 becomes
    // 0x3F800000, which is 1.0.
    const __m256 v = _mm256_castsi256_ps(_mm256_slli_epi32(h, 16));
    acc = _mm256_fmadd_ps(v, _mm256_loadu_ps(x + i), acc);
  }
  float s = hsum(acc);
  for (; i < n; ++i) {
    uint16_t v;
    std::memcpy(&v, w + 2 * i, 2);
    s += bf16_to_f32(v) * x[i];
  }
  return s;
}

ZUVO_AVX2 float dot_q8_0(const uint8_t* w, const float* x, int64_t n) {
  __m256 acc = _mm256_setzero_ps();
  // A block is 34 bytes: a half-float scale, then 32 signed bytes. There is no tail loop, so n
  // must be a multiple of 32 or the last pass reads beyond the row and x.
  for (int64_t i = 0; i < n; i += 32, w += 34, x += 32) {
    __m256 s = _mm256_setzero_ps();
    for (int k = 0; k < 32; k += 8) {
      const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + 2 + k));
      s = _mm256_fmadd_ps(bytes_to_ps(b), _mm256_loadu_ps(x + k), s);
    }
    // The scale is common to the block, so it multiplies the finished sum once instead of each of
    // the 32 products.
    acc = _mm256_fmadd_ps(_mm256_set1_ps(scale(w)), s, acc);
  }
  return hsum(acc);
}

// Q4_0 and Q4_1: low nibbles are values 0..15, high nibbles 16..31.
template <bool kMin>
ZUVO_AVX2 float dot_q4(const uint8_t* w, const float* x, int64_t n) {
  // Sixteen bytes of nibbles follow the head, which is a scale alone (2 + 16 = 18) or a scale and
  // a minimum (4 + 16 = 20).
  constexpr int kBytes = kMin ? 20 : 18;
  constexpr int kHead = kMin ? 4 : 2;
  __m256 acc = _mm256_setzero_ps();
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m128i eight = _mm_set1_epi8(8);
  for (int64_t i = 0; i < n; i += 32, w += kBytes, x += 32) {
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + kHead));
    __m128i lo = _mm_and_si128(q, low);
    // There is no shift on byte lanes, so this one moves 16-bit lanes and drags bits across from
    // the neighbouring byte; the mask removes them. Byte 0xA3 gives 3 in lo and 10 in hi.
    __m128i hi = _mm_and_si128(_mm_srli_epi16(q, 4), low);
    if (!kMin) {
      // Without a minimum the nibbles are stored with 8 added, so 0..15 stands for -8..7: a stored
      // 3 is -5.
      lo = _mm_sub_epi8(lo, eight);
      hi = _mm_sub_epi8(hi, eight);
    }
    __m256 s = _mm256_fmadd_ps(bytes_to_ps(lo), _mm256_loadu_ps(x), _mm256_setzero_ps());
    // bytes_to_ps widens just the lowest eight bytes, so the upper eight are shifted down first.
    s = _mm256_fmadd_ps(bytes_to_ps(_mm_srli_si128(lo, 8)), _mm256_loadu_ps(x + 8), s);
    s = _mm256_fmadd_ps(bytes_to_ps(hi), _mm256_loadu_ps(x + 16), s);
    s = _mm256_fmadd_ps(bytes_to_ps(_mm_srli_si128(hi, 8)), _mm256_loadu_ps(x + 24), s);
    acc = _mm256_fmadd_ps(_mm256_set1_ps(scale(w)), s, acc);
    if (kMin) {
      // A value here is scale * q + min, so the minimum's share of the dot product is min times
      // the plain sum of the block's x.
      __m256 xs = _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(x + 8)),
                                _mm256_add_ps(_mm256_loadu_ps(x + 16), _mm256_loadu_ps(x + 24)));
      acc = _mm256_fmadd_ps(_mm256_set1_ps(scale(w + 2)), xs, acc);
    }
  }
  return hsum(acc);
}

// Eight unsigned bytes as 32-bit lanes.
ZUVO_AVX2 __m256i bytes_u32(const uint8_t* p) {
  // Loads exactly eight bytes, so a read at the end of a block does not run past it.
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// A 144-byte block holds 256 values: two half floats, 12 bytes of packed six-bit factors, then 128
// bytes of nibbles. Its eight groups of 32 have a scale and a minimum each, and a value is d * s6
// * q - dmin * m6. n must be a multiple of 256.
ZUVO_AVX2 float dot_q4_k(const uint8_t* w, const float* x, int64_t n) {
  __m256 acc = _mm256_setzero_ps();
  const __m256i low = _mm256_set1_epi32(0x0F);
  for (int64_t i = 0; i < n; i += 256, w += 144, x += 256) {
    const float d = scale(w), dmin = scale(w + 2);
    const uint8_t* sc = w + 4;
    const uint8_t* q = w + 16;
    for (int j = 0; j < 4; ++j, q += 32) {
      float sub_d[2], sub_m[2];
      for (int h = 0; h < 2; ++h) {
        const int k = 2 * j + h;
        // Groups 0 to 3 keep their factors in the low six bits of a byte. Groups 4 to 7 take four
        // bits from bytes 8 to 11 and the top two from the spare bits of bytes 0 to 7. For k = 5,
        // sc[9] = 0x2B and sc[1] = 0xC5 give s6 = 11 + 3 * 16 = 59.
        const int s6 = k < 4 ? (sc[k] & 63) : ((sc[k + 4] & 0x0F) | ((sc[k - 4] >> 6) << 4));
        const int m6 = k < 4 ? (sc[k + 4] & 63) : ((sc[k + 4] >> 4) | ((sc[k] >> 6) << 4));
        sub_d[h] = d * static_cast<float>(s6);
        sub_m[h] = dmin * static_cast<float>(m6);
      }
      // Each 32 bytes of nibbles cover 64 values: the low nibbles are the first 32, the high ones
      // the next 32, so one byte feeds places 32 apart in x.
      const float* xl = x + 64 * j;
      __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps(), sl = _mm256_setzero_ps(), sh = _mm256_setzero_ps();
      for (int k = 0; k < 32; k += 8) {
        const __m256i b = bytes_u32(q + k);
        const __m256 x0 = _mm256_loadu_ps(xl + k), x1 = _mm256_loadu_ps(xl + 32 + k);
        lo = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(b, low)), x0, lo);
        // The lanes are zero-extended bytes, so the shift leaves just the high nibble and needs no
        // mask.
        hi = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(b, 4)), x1, hi);
        sl = _mm256_add_ps(sl, x0);
        sh = _mm256_add_ps(sh, x1);
      }
      acc = _mm256_fmadd_ps(_mm256_set1_ps(sub_d[0]), lo, acc);
      // The minima are stored as positive amounts to take away, hence the negated product.
      acc = _mm256_fnmadd_ps(_mm256_set1_ps(sub_m[0]), sl, acc);
      acc = _mm256_fmadd_ps(_mm256_set1_ps(sub_d[1]), hi, acc);
      acc = _mm256_fnmadd_ps(_mm256_set1_ps(sub_m[1]), sh, acc);
    }
  }
  return hsum(acc);
}

// A 210-byte block holds 256 values: 128 bytes of low nibbles, 64 bytes of upper bit pairs, 16
// signed group scales and, at the end, the half-float block scale. n must be a multiple of 256.
ZUVO_AVX2 float dot_q6_k(const uint8_t* w, const float* x, int64_t n) {
  __m256 acc = _mm256_setzero_ps();
  const __m256i low = _mm256_set1_epi32(0x0F), two = _mm256_set1_epi32(3), off = _mm256_set1_epi32(32);
  for (int64_t i = 0; i < n; i += 256, w += 210, x += 256) {
    const uint8_t* ql = w;
    const uint8_t* qh = w + 128;
    const int8_t* sc = reinterpret_cast<const int8_t*>(w + 192);
    const float d = scale(w + 208);
    for (int half = 0; half < 2; ++half, ql += 64, qh += 32, sc += 8) {
      const float* xh = x + 128 * half;
      for (int l = 0; l < 32; l += 8) {
        // A group scale covers 16 values, so two steps of eight share one; the runs at +32, +64
        // and +96 find theirs 2, 4 and 6 further on.
        const int is = l / 16;
        const __m256i a = bytes_u32(ql + l), b = bytes_u32(ql + l + 32), h = bytes_u32(qh + l);
        // Four bits from ql and two from qh form 0..63, and taking off 32 centres it on zero:
        // nibble 5 with pair 3 is 5 + 48 - 32 = 21. One qh byte serves four values, 32 apart, from
        // its lowest pair upwards.
        const __m256i q1 = _mm256_sub_epi32(_mm256_or_si256(_mm256_and_si256(a, low), _mm256_slli_epi32(_mm256_and_si256(h, two), 4)), off);
        const __m256i q2 = _mm256_sub_epi32(
            _mm256_or_si256(_mm256_and_si256(b, low), _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(h, 2), two), 4)), off);
        const __m256i q3 = _mm256_sub_epi32(
            _mm256_or_si256(_mm256_srli_epi32(a, 4), _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(h, 4), two), 4)), off);
        const __m256i q4 = _mm256_sub_epi32(
            _mm256_or_si256(_mm256_srli_epi32(b, 4), _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(h, 6), two), 4)), off);
        const __m256 p1 = _mm256_mul_ps(_mm256_cvtepi32_ps(q1), _mm256_loadu_ps(xh + l));
        const __m256 p2 = _mm256_mul_ps(_mm256_cvtepi32_ps(q2), _mm256_loadu_ps(xh + l + 32));
        const __m256 p3 = _mm256_mul_ps(_mm256_cvtepi32_ps(q3), _mm256_loadu_ps(xh + l + 64));
        const __m256 p4 = _mm256_mul_ps(_mm256_cvtepi32_ps(q4), _mm256_loadu_ps(xh + l + 96));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d * static_cast<float>(sc[is])), p1, acc);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d * static_cast<float>(sc[is + 2])), p2, acc);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d * static_cast<float>(sc[is + 4])), p3, acc);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d * static_cast<float>(sc[is + 6])), p4, acc);
      }
    }
  }
  return hsum(acc);
}

ZUVO_AVX2 float dot_blocks(QuantType t, const uint8_t* w, const float* x, int64_t n) {
  const TypeSize ts = quant_type_size(t);
  // Holds one unpacked block, so a type that comes here must have at most 256 values a block, in a
  // multiple of eight. The alignment is what the aligned load below relies on.
  alignas(32) float buf[256];
  __m256 acc = _mm256_setzero_ps();
  for (int64_t i = 0; i < n; i += ts.block_values, w += ts.block_bytes, x += ts.block_values) {
    dequantize_row(t, w, buf, ts.block_values);
    for (uint32_t k = 0; k < ts.block_values; k += 8)
      acc = _mm256_fmadd_ps(_mm256_load_ps(buf + k), _mm256_loadu_ps(x + k), acc);
  }
  return hsum(acc);
}

}  // namespace

// Q4_K with the sums of x over each 32 values given: the minima are one
// scalar product a block, and four chains of products run side by side.
ZUVO_AVX2 float dot_q4_k_summed_avx2(const uint8_t* w, const float* x, const double* sums, int64_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  // The minima are summed in double and apart from the products, then subtracted once at the end.
  double mins = 0;
  const __m256i low = _mm256_set1_epi32(0x0F);
  // Eight sums go with each block, and sums[k] must be the total of x[32 * k] to x[32 * k + 31] of
  // this same x, or the minima are weighted wrongly.
  for (int64_t i = 0; i < n; i += 256, w += 144, x += 256, sums += 8) {
    const float d = scale(w), dmin = scale(w + 2);
    const uint8_t* sc = w + 4;
    const uint8_t* q = w + 16;
    double msum = 0;
    for (int j = 0; j < 4; ++j, q += 32) {
      int s6[2];
      for (int h = 0; h < 2; ++h) {
        const int k = 2 * j + h;
        s6[h] = k < 4 ? (sc[k] & 63) : ((sc[k + 4] & 0x0F) | ((sc[k - 4] >> 6) << 4));
        const int m6 = k < 4 ? (sc[k + 4] & 63) : ((sc[k + 4] >> 4) | ((sc[k] >> 6) << 4));
        msum += m6 * sums[k];
      }
      const float* xl = x + 64 * j;
      __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps(), lo2 = _mm256_setzero_ps(), hi2 = _mm256_setzero_ps();
      // Each pass takes 16 bytes in two halves with accumulators of their own, so a multiply-add
      // need not wait for the one just before it.
      for (int k = 0; k < 32; k += 16) {
        const __m256i b = bytes_u32(q + k), c = bytes_u32(q + k + 8);
        lo = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(b, low)), _mm256_loadu_ps(xl + k), lo);
        hi = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(b, 4)), _mm256_loadu_ps(xl + 32 + k), hi);
        lo2 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(c, low)), _mm256_loadu_ps(xl + k + 8), lo2);
        hi2 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(c, 4)), _mm256_loadu_ps(xl + 40 + k), hi2);
      }
      acc0 = _mm256_fmadd_ps(_mm256_set1_ps(d * static_cast<float>(s6[0])), _mm256_add_ps(lo, lo2), acc0);
      acc1 = _mm256_fmadd_ps(_mm256_set1_ps(d * static_cast<float>(s6[1])), _mm256_add_ps(hi, hi2), acc1);
    }
    mins += dmin * msum;
  }
  return static_cast<float>(hsum(_mm256_add_ps(acc0, acc1)) - mins);
}

// Picks the kernel for the stored type. F32, F16 and BF16 take any n; the block types step by
// whole blocks, so n must be a multiple of their block size.
ZUVO_AVX2 float dot_row_avx2(QuantType t, const uint8_t* src, const float* x, int64_t n) {
  switch (t) {
    case QuantType::F32: return dot_f32(reinterpret_cast<const float*>(src), x, n);
    case QuantType::F16: return dot_f16(src, x, n);
    case QuantType::BF16: return dot_bf16(src, x, n);
    case QuantType::Q8_0: return dot_q8_0(src, x, n);
    case QuantType::Q4_0: return dot_q4<false>(src, x, n);
    case QuantType::Q4_1: return dot_q4<true>(src, x, n);
    case QuantType::Q4_K: return dot_q4_k(src, x, n);
    case QuantType::Q6_K: return dot_q6_k(src, x, n);
    default: return dot_blocks(t, src, x, n);
  }
}

}  // namespace zuvo::ml::gguf
