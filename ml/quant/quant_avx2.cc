// AVX2 dot products of stored rows with f32 values. Every kept type unpacks
// its blocks in registers (bytes to floats, eight at a time) and multiplies
// them there; the block scales multiply sums of products, so a row is never
// dequantised, not even a block at a time. Fields and strides are blocks.h's.
#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "ml/quant/blocks.h"
#include "ml/quant/quant.h"

// The attribute turns on AVX2, FMA and F16C for one function at a time, so the rest of the build
// can keep a lower baseline. A helper that uses these intrinsics needs the mark too, or the
// compiler refuses to inline them into it. The kernels do not test the processor themselves: the
// caller must have done so, since running them without these instruction sets ends in an illegal
// instruction.
#define ZUVO_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace zuvo::ml::quant {
namespace {

// Sums the eight lanes by folding in half three times: upper four onto lower four, odd lanes onto
// even, then the upper pair onto the lower. Lanes 1..8 become 6, 8, 10, 12, then 14 and 22 in
// lanes 0 and 2, then 36. The order of additions differs from a left-to-right loop, so the last
// bits may differ from a scalar sum.
ZUVO_AVX2 float hsum(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  __m128 sh = _mm_movehdup_ps(lo);
  lo = _mm_add_ps(lo, sh);
  sh = _mm_movehl_ps(sh, lo);
  return _mm_cvtss_f32(_mm_add_ss(lo, sh));
}

// Reads a half-precision number at any alignment, since blocks follow one another without padding
// to a vector boundary. It serves the minima as well as the scales. For example, 0x3C00 gives 1.0.
ZUVO_AVX2 float scale(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return _cvtsh_ss(v);
}

// Eight signed bytes as floats.
ZUVO_AVX2 __m256 bytes_to_ps(__m128i b8) { return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b8)); }

// Accepts any n: full groups of eight go through the accumulator and the rest are added one by one
// after the fold. With n = 11 that is one vector step and three scalar ones; with n = 0 the result
// is 0.
ZUVO_AVX2 float dot_f32(const float* w, const float* x, int64_t n) {
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(w + i), _mm256_loadu_ps(x + i), acc);
  float s = hsum(acc);
  for (; i < n; ++i) s += w[i] * x[i];
  return s;
}

// F16 and BF16 rows: eight halves widened to floats at a time.
template <bool kBrain>
ZUVO_AVX2 float dot_half(const uint8_t* w, const float* x, int64_t n) {
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v;
    if constexpr (kBrain) {
      // A bfloat16 is the upper half of an f32, so moving its bits up by 16 yields the float
      // exactly: 0x3F80 becomes 0x3F800000, which is 1.0.
      const __m256i h = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i)));
      v = _mm256_castsi256_ps(_mm256_slli_epi32(h, 16));
    } else {
      v = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 2 * i)));
    }
    acc = _mm256_fmadd_ps(v, _mm256_loadu_ps(x + i), acc);
  }
  float s = hsum(acc);
  // The last n % 8 values are widened singly, because another 16-byte load could run past the end
  // of the row.
  for (; i < n; ++i) {
    uint16_t v;
    std::memcpy(&v, w + 2 * i, 2);
    if constexpr (kBrain) s += bf16_to_f32(v) * x[i];
    else s += f16_to_f32(v) * x[i];
  }
  return s;
}

// Loads exactly eight bytes, so the last group of a block does not touch what lies after it.
ZUVO_AVX2 __m256 eight_i8(const uint8_t* q) { return bytes_to_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q))); }

// One Q8_0 block's 32 products: two short chains, so blocks overlap.
ZUVO_AVX2 __m256 dot_q8_0_block(const uint8_t* q, const float* x) {
  // The result is eight partial sums, still without the block's scale; the caller multiplies once
  // per block instead of once per value.
  const __m256 a = _mm256_fmadd_ps(eight_i8(q + 8), _mm256_loadu_ps(x + 8), _mm256_mul_ps(eight_i8(q), _mm256_loadu_ps(x)));
  const __m256 b =
      _mm256_fmadd_ps(eight_i8(q + 24), _mm256_loadu_ps(x + 24), _mm256_mul_ps(eight_i8(q + 16), _mm256_loadu_ps(x + 16)));
  return _mm256_add_ps(a, b);
}

// Takes two blocks a turn, one into each accumulator, so that a fused multiply-add need not wait
// for the one just before it. n must be a multiple of 32, as only whole blocks are read.
ZUVO_AVX2 float dot_q8_0(const uint8_t* w, const float* x, int64_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 64 <= n; i += 64, w += 2 * sizeof(BlockQ8_0), x += 64) {
    // The output projection streams the whole embedding: ask for it early.
    _mm_prefetch(reinterpret_cast<const char*>(w) + 2048, _MM_HINT_T0);
    // Two blocks hold 64 value bytes plus their scales, more than one 64-byte cache line, so a
    // second line is requested. A prefetch is only a hint: an address past the end of the row does
    // not fault.
    _mm_prefetch(reinterpret_cast<const char*>(w) + 2048 + 64, _MM_HINT_T0);
    acc0 = _mm256_fmadd_ps(_mm256_set1_ps(scale(w)), dot_q8_0_block(w + offsetof(BlockQ8_0, qs), x), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_set1_ps(scale(w + sizeof(BlockQ8_0))), dot_q8_0_block(w + sizeof(BlockQ8_0) + offsetof(BlockQ8_0, qs), x + 32), acc1);
  }
  // An odd number of blocks leaves one over. With n = 96 the loop covers 64 values and this line
  // the other 32; w and x already point at that block.
  if (i < n) acc0 = _mm256_fmadd_ps(_mm256_set1_ps(scale(w)), dot_q8_0_block(w + offsetof(BlockQ8_0, qs), x), acc0);
  return hsum(_mm256_add_ps(acc0, acc1));
}

// Q4_0 and Q4_1: low nibbles are values 0..15, high nibbles 16..31.
template <bool kMin>
ZUVO_AVX2 float dot_q4(const uint8_t* w, const float* x, int64_t n) {
  // Stride and offset of the packed values are fixed at compile time for the two layouts. Both
  // keep the scale in the first two bytes, which is why scale(w) below serves either.
  constexpr int kBytes = kMin ? sizeof(BlockQ4_1) : sizeof(BlockQ4_0);
  constexpr int kHead = kMin ? offsetof(BlockQ4_1, qs) : offsetof(BlockQ4_0, qs);
  __m256 acc = _mm256_setzero_ps();
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m128i eight = _mm_set1_epi8(8);
  for (int64_t i = 0; i < n; i += 32, w += kBytes, x += 32) {
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + kHead));
    __m128i lo = _mm_and_si128(q, low);
    // The shift works on 16-bit lanes, so low bits of the upper byte slide into the lower one and
    // the mask must remove them. The lane 0xABCD becomes 0x0ABC, and after the mask 0x0A0C: the
    // high nibbles A and C in their own bytes.
    __m128i hi = _mm_and_si128(_mm_srli_epi16(q, 4), low);
    // Q4_0 stores each value plus 8, so nibbles 0..15 stand for -8..7. Q4_1 keeps them unsigned
    // and adds a minimum instead. Either range fits a signed byte, which the sign extension in
    // bytes_to_ps relies on.
    if (!kMin) {
      lo = _mm_sub_epi8(lo, eight);
      hi = _mm_sub_epi8(hi, eight);
    }
    __m256 s = _mm256_fmadd_ps(bytes_to_ps(lo), _mm256_loadu_ps(x), _mm256_setzero_ps());
    // bytes_to_ps widens only the low eight bytes, so the upper eight are moved down first.
    s = _mm256_fmadd_ps(bytes_to_ps(_mm_srli_si128(lo, 8)), _mm256_loadu_ps(x + 8), s);
    s = _mm256_fmadd_ps(bytes_to_ps(hi), _mm256_loadu_ps(x + 16), s);
    s = _mm256_fmadd_ps(bytes_to_ps(_mm_srli_si128(hi, 8)), _mm256_loadu_ps(x + 24), s);
    acc = _mm256_fmadd_ps(_mm256_set1_ps(scale(w)), s, acc);
    if (kMin) {
      // The minimum is the same for all 32 values, so its share of the dot product is m times the
      // sum of x over the block. The sum is kept as eight partial sums and folded with the rest at
      // the end.
      __m256 xs = _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(x + 8)),
                                _mm256_add_ps(_mm256_loadu_ps(x + 16), _mm256_loadu_ps(x + 24)));
      acc = _mm256_fmadd_ps(_mm256_set1_ps(scale(w + offsetof(BlockQ4_1, m))), xs, acc);
    }
  }
  return hsum(acc);
}

// Eight unsigned bytes as 32-bit lanes.
ZUVO_AVX2 __m256i bytes_u32(const uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// A block holds 256 values in eight runs of 32, and a value is d * scale * q - dmin * minimum with
// 6-bit scales and minima per run. Each group of 32 bytes carries run 2j in its low nibbles and
// run 2j + 1 in its high ones. n must be a multiple of 256.
ZUVO_AVX2 float dot_q4_k(const uint8_t* w, const float* x, int64_t n) {
  __m256 acc = _mm256_setzero_ps();
  const __m256i low = _mm256_set1_epi32(0x0F);
  for (int64_t i = 0; i < n; i += 256, w += sizeof(BlockQ4_K), x += 256) {
    const float d = scale(w), dmin = scale(w + offsetof(BlockQ4_K, dmin));
    const uint8_t* sc = w + offsetof(BlockQ4_K, scales);
    const uint8_t* q = w + offsetof(BlockQ4_K, qs);
    for (int j = 0; j < 4; ++j, q += 32) {
      float sub_d[2], sub_m[2];
      for (int h = 0; h < 2; ++h) {
        const int k = 2 * j + h;
        // Twelve bytes pack eight 6-bit scales and eight 6-bit minima. Scales 0..3 are the low six
        // bits of bytes 0..3; scales 4..7 join a low nibble of bytes 8..11 to the top two bits of
        // bytes 0..3. With sc[1] = 0xC5 and sc[9] = 0xA7, scale 1 is 5 and scale 5 is 7 | (3 << 4)
        // = 55.
        const int s6 = k < 4 ? (sc[k] & 63) : ((sc[k + 4] & 0x0F) | ((sc[k - 4] >> 6) << 4));
        // Minima 0..3 come from the low six bits of bytes 4..7, minima 4..7 from the high nibbles
        // of bytes 8..11 with the top two bits of bytes 4..7. For k = 5 that is sc[9] >> 4 and
        // sc[5] >> 6.
        const int m6 = k < 4 ? (sc[k + 4] & 63) : ((sc[k + 4] >> 4) | ((sc[k] >> 6) << 4));
        sub_d[h] = d * static_cast<float>(s6);
        sub_m[h] = dmin * static_cast<float>(m6);
      }
      const float* xl = x + 64 * j;
      __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps(), sl = _mm256_setzero_ps(), sh = _mm256_setzero_ps();
      for (int k = 0; k < 32; k += 8) {
        const __m256i b = bytes_u32(q + k);
        const __m256 x0 = _mm256_loadu_ps(xl + k), x1 = _mm256_loadu_ps(xl + 32 + k);
        lo = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(b, low)), x0, lo);
        // No mask is needed here: the bytes were zero-extended to 32-bit lanes, so the shift
        // leaves just the high nibble.
        hi = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(b, 4)), x1, hi);
        sl = _mm256_add_ps(sl, x0);
        sh = _mm256_add_ps(sh, x1);
      }
      acc = _mm256_fmadd_ps(_mm256_set1_ps(sub_d[0]), lo, acc);
      // The minimum is subtracted, unlike Q4_1's, which is added. It multiplies sl, the sum of x
      // over the run, so the nibbles play no part in it.
      acc = _mm256_fnmadd_ps(_mm256_set1_ps(sub_m[0]), sl, acc);
      acc = _mm256_fmadd_ps(_mm256_set1_ps(sub_d[1]), hi, acc);
      acc = _mm256_fnmadd_ps(_mm256_set1_ps(sub_m[1]), sh, acc);
    }
  }
  return hsum(acc);
}

// A value is a 6-bit number less 32, times d and the signed 8-bit scale of its run of 16. Its low
// four bits are a nibble of ql, its top two come from qh. n must be a multiple of 256.
ZUVO_AVX2 float dot_q6_k(const uint8_t* w, const float* x, int64_t n) {
  __m256 acc = _mm256_setzero_ps();
  // Despite its name, `two` holds 3, the mask for two bits. `off` moves the unsigned range 0..63
  // to -32..31.
  const __m256i low = _mm256_set1_epi32(0x0F), two = _mm256_set1_epi32(3), off = _mm256_set1_epi32(32);
  for (int64_t i = 0; i < n; i += 256, w += sizeof(BlockQ6_K), x += 256) {
    const uint8_t* ql = w;
    const uint8_t* qh = w + offsetof(BlockQ6_K, qh);
    const int8_t* sc = reinterpret_cast<const int8_t*>(w + offsetof(BlockQ6_K, scales));
    const float d = scale(w + offsetof(BlockQ6_K, d));
    // A half block is 128 values: 64 bytes of nibbles, 32 bytes of upper bits and eight scales.
    // The three pointers must advance together, or values pair with the wrong bits and scales.
    for (int half = 0; half < 2; ++half, ql += 64, qh += 32, sc += 8) {
      const float* xh = x + 128 * half;
      for (int l = 0; l < 32; l += 8) {
        // Sixteen neighbouring values share a scale, so l = 0 and 8 use the first of a pair and l
        // = 16 and 24 the second.
        const int is = l / 16;
        const __m256i a = bytes_u32(ql + l), b = bytes_u32(ql + l + 32), h = bytes_u32(qh + l);
        // One byte of qh supplies the upper bits of four values that lie 32 apart. With a = 0x5B
        // and h = 0x02, q1 is (11 | 2 << 4) - 32 = 11, while q3 takes a's high nibble and bits
        // 4..5 of h: 5 - 32 = -27.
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
        // The four products belong to four groups of 32 values, each owning two consecutive
        // scales, hence the steps of 2 in the index.
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d * static_cast<float>(sc[is])), p1, acc);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d * static_cast<float>(sc[is + 2])), p2, acc);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d * static_cast<float>(sc[is + 4])), p3, acc);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d * static_cast<float>(sc[is + 6])), p4, acc);
      }
    }
  }
  return hsum(acc);
}

// 32 small signed values, value i in byte i, times x[0..31]: eight partial sums.
ZUVO_AVX2 __m256 dot32_i8(__m256i q, const float* x) {
  // The 256-bit value is split first, because a byte shift on the whole register would work within
  // each 128-bit half.
  const __m128i a = _mm256_castsi256_si128(q), b = _mm256_extracti128_si256(q, 1);
  __m256 s = _mm256_mul_ps(bytes_to_ps(a), _mm256_loadu_ps(x));
  s = _mm256_fmadd_ps(bytes_to_ps(_mm_srli_si128(a, 8)), _mm256_loadu_ps(x + 8), s);
  s = _mm256_fmadd_ps(bytes_to_ps(b), _mm256_loadu_ps(x + 16), s);
  return _mm256_fmadd_ps(bytes_to_ps(_mm_srli_si128(b, 8)), _mm256_loadu_ps(x + 24), s);
}

// The same over 16 values.
ZUVO_AVX2 __m256 dot16_i8(__m128i q, const float* x) {
  const __m256 s = _mm256_mul_ps(bytes_to_ps(q), _mm256_loadu_ps(x));
  return _mm256_fmadd_ps(bytes_to_ps(_mm_srli_si128(q, 8)), _mm256_loadu_ps(x + 8), s);
}

// Returns eight partial sums, not a total; the minima are multiplied into them lane by lane and
// the caller's final hsum adds the lanes.
ZUVO_AVX2 __m256 sum16(const float* x) { return _mm256_add_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(x + 8)); }
ZUVO_AVX2 __m256 sum32(const float* x) { return _mm256_add_ps(sum16(x), sum16(x + 16)); }

// Bit i of `bits` as byte i: 0xFF when set, else 0.
ZUVO_AVX2 __m256i bits_to_bytes(uint32_t bits) {
  // The byte shuffle cannot cross 128-bit halves, so the 32 bits are first repeated in every lane,
  // putting all four source bytes within reach of both halves. Result bytes 0..7 then copy source
  // byte 0, bytes 8..15 source byte 1, and so on.
  const __m256i pick = _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0);
  const __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)), pick);
  // Within each group of eight, byte i tests bit i. With bits = 0x200, result byte 9 holds a copy
  // of source byte 1, which is 0x02, and its mask is also 0x02, so it becomes 0xFF and the others
  // 0.
  const __m256i bit = _mm256_set1_epi64x(static_cast<int64_t>(0x8040201008040201ull));
  return _mm256_cmpeq_epi8(_mm256_and_si256(v, bit), bit);
}

// Each byte shifted right by `shift` (bits that cross into a byte are masked off by the caller).
ZUVO_AVX2 __m256i shift_bytes(__m256i v, int shift) { return _mm256_srl_epi16(v, _mm_cvtsi32_si128(shift)); }

// Q5_0 and Q5_1: a nibble a value plus its fifth bit from the 32-bit qh;
// low nibbles are values 0..15, high nibbles 16..31.
template <bool kMin>
ZUVO_AVX2 float dot_q5(const uint8_t* w, const float* x, int64_t n) {
  constexpr int kBytes = kMin ? sizeof(BlockQ5_1) : sizeof(BlockQ5_0);
  constexpr int kHead = kMin ? offsetof(BlockQ5_1, qh) : offsetof(BlockQ5_0, qh);
  constexpr int kQs = kMin ? offsetof(BlockQ5_1, qs) : offsetof(BlockQ5_0, qs);
  __m256 acc = _mm256_setzero_ps();
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m256i sixteen = _mm256_set1_epi8(16);
  for (int64_t i = 0; i < n; i += 32, w += kBytes, x += 32) {
    uint32_t qh;
    std::memcpy(&qh, w + kHead, 4);
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + kQs));
    // The high nibbles go to the upper half, so byte i holds value i, the same order in which
    // bits_to_bytes lays out the fifth bits.
    const __m256i nibbles = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(q, 4), low), _mm_and_si128(q, low));
    // A nibble of 5 with its fifth bit clear is -11 in Q5_0 and 5 in Q5_1; with the bit set it is
    // 5 and 21. All results lie in -16..31 and so survive widening as signed bytes.
    const __m256i high = bits_to_bytes(qh);
    // Q5_0 is value - 16: a clear fifth bit subtracts 16, a set one adds nothing.
    const __m256i v = kMin ? _mm256_or_si256(nibbles, _mm256_and_si256(high, sixteen))
                           : _mm256_sub_epi8(nibbles, _mm256_andnot_si256(high, sixteen));
    acc = _mm256_fmadd_ps(_mm256_set1_ps(scale(w)), dot32_i8(v, x), acc);
    if (kMin) acc = _mm256_fmadd_ps(_mm256_set1_ps(scale(w + offsetof(BlockQ5_1, m))), sum32(x), acc);
  }
  return hsum(acc);
}

// Q2_K: value n*128 + j*32 + l sits in byte n*32 + l at bits 2j; each run of
// 16 has a 4-bit scale (low nibble) and a 4-bit minimum (high nibble).
ZUVO_AVX2 float dot_q2_k(const uint8_t* w, const float* x, int64_t n) {
  __m256 acc = _mm256_setzero_ps();
  const __m256i three = _mm256_set1_epi8(3);
  for (int64_t i = 0; i < n; i += 256, w += sizeof(BlockQ2_K), x += 256) {
    const uint8_t* sc = w;
    const float d = scale(w + offsetof(BlockQ2_K, d)), dmin = scale(w + offsetof(BlockQ2_K, dmin));
    // The small integer scales and minima are applied to the runs first, and d and dmin once per
    // block to the collected sums.
    __m256 qsum = _mm256_setzero_ps(), msum = _mm256_setzero_ps();
    for (int half = 0; half < 2; ++half) {
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + offsetof(BlockQ2_K, qs) + 32 * half));
      for (int j = 0; j < 4; ++j) {
        // The shift is on 16-bit lanes, and the mask with 3 discards what enters from the
        // neighbouring byte. The byte 0xE4 yields 0, 1, 2 and 3 for j = 0..3, four values that lie
        // 32 apart in the row.
        const __m256i v = _mm256_and_si256(shift_bytes(q, 2 * j), three);
        // Index of the run of 16 that starts at xs. For half = 1 and j = 2 it is 12, and xs is x +
        // 192 = x + 12 * 16.
        const int is = 8 * half + 2 * j;
        const float* xs = x + 128 * half + 32 * j;
        qsum = _mm256_fmadd_ps(_mm256_set1_ps(static_cast<float>(sc[is] & 0x0F)), dot16_i8(_mm256_castsi256_si128(v), xs), qsum);
        qsum = _mm256_fmadd_ps(_mm256_set1_ps(static_cast<float>(sc[is + 1] & 0x0F)),
                               dot16_i8(_mm256_extracti128_si256(v, 1), xs + 16), qsum);
        msum = _mm256_fmadd_ps(_mm256_set1_ps(static_cast<float>(sc[is] >> 4)), sum16(xs), msum);
        msum = _mm256_fmadd_ps(_mm256_set1_ps(static_cast<float>(sc[is + 1] >> 4)), sum16(xs + 16), msum);
      }
    }
    acc = _mm256_fmadd_ps(_mm256_set1_ps(d), qsum, acc);
    acc = _mm256_fnmadd_ps(_mm256_set1_ps(dmin), msum, acc);
  }
  return hsum(acc);
}

// Q3_K: Q2_K's two low bits, a third from hmask (a clear bit subtracts 4),
// and sixteen signed 6-bit scales.
ZUVO_AVX2 float dot_q3_k(const uint8_t* w, const float* x, int64_t n) {
  __m256 acc = _mm256_setzero_ps();
  const __m256i three = _mm256_set1_epi8(3), four = _mm256_set1_epi8(4), zero = _mm256_setzero_si256();
  for (int64_t i = 0; i < n; i += 256, w += sizeof(BlockQ3_K), x += 256) {
    const uint8_t* s = w + offsetof(BlockQ3_K, scales);
    float sc[16];
    for (int k = 0; k < 16; ++k) {
      // A scale's low four bits fill the low nibbles of bytes 0..7 for k < 8 and the high nibbles
      // for the rest; its top two bits sit in bytes 8..11, four scales to a byte. For k = 13 with
      // s[5] = 0x90 and s[9] = 0x80, lo = 9, hi = 2, and the scale is 41 - 32 = 9.
      const int lo = k < 8 ? (s[k] & 0x0F) : (s[k - 8] >> 4);
      const int hi = (s[8 + (k % 4)] >> (2 * (k / 4))) & 3;
      sc[k] = static_cast<float>((lo | (hi << 4)) - 32);
    }
    // The 32 mask bytes open the block and serve all 256 values: byte l holds the third bit of the
    // eight values at offset l of each run of 32.
    const __m256i hm = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
    __m256 qsum = _mm256_setzero_ps();
    for (int half = 0; half < 2; ++half) {
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + offsetof(BlockQ3_K, qs) + 32 * half));
      for (int j = 0; j < 4; ++j) {
        // Bit 4 * half + j belongs to the current run of 32. For the last run this is 0x80, which
        // the cast keeps as a bit pattern; only the comparison with zero matters afterwards.
        const __m256i bit = _mm256_set1_epi8(static_cast<char>(1 << (4 * half + j)));
        const __m256i clear = _mm256_cmpeq_epi8(_mm256_and_si256(hm, bit), zero);
        // The result lies in -4..3: low bits of 2 give 2 when the mask bit is set and -2 when it
        // is clear.
        const __m256i v = _mm256_sub_epi8(_mm256_and_si256(shift_bytes(q, 2 * j), three), _mm256_and_si256(clear, four));
        const int is = 8 * half + 2 * j;
        const float* xs = x + 128 * half + 32 * j;
        qsum = _mm256_fmadd_ps(_mm256_set1_ps(sc[is]), dot16_i8(_mm256_castsi256_si128(v), xs), qsum);
        qsum = _mm256_fmadd_ps(_mm256_set1_ps(sc[is + 1]), dot16_i8(_mm256_extracti128_si256(v, 1), xs + 16), qsum);
      }
    }
    acc = _mm256_fmadd_ps(_mm256_set1_ps(scale(w + offsetof(BlockQ3_K, d))), qsum, acc);
  }
  return hsum(acc);
}

// Q5_K: Q4_K's nibbles, scales and minima, with each value's fifth bit in
// qh (bit 2j for the low nibbles of run j, bit 2j+1 for the high ones).
ZUVO_AVX2 float dot_q5_k(const uint8_t* w, const float* x, int64_t n) {
  __m256 acc = _mm256_setzero_ps();
  const __m256i low = _mm256_set1_epi8(0x0F), one = _mm256_set1_epi8(1);
  for (int64_t i = 0; i < n; i += 256, w += sizeof(BlockQ5_K), x += 256) {
    const float d = scale(w), dmin = scale(w + offsetof(BlockQ5_K, dmin));
    const uint8_t* sc = w + offsetof(BlockQ5_K, scales);
    const __m256i qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + offsetof(BlockQ5_K, qh)));
    __m256 qsum = _mm256_setzero_ps(), msum = _mm256_setzero_ps();
    for (int j = 0; j < 4; ++j) {
      const __m256i ql = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + offsetof(BlockQ5_K, qs) + 32 * j));
      // The fifth bit is isolated as 0 or 1 before it moves up to 16, so the 16-bit shift cannot
      // spill into the next byte. Masking after the shift with the same constant would lose it.
      const __m256i h0 = _mm256_slli_epi16(_mm256_and_si256(shift_bytes(qh, 2 * j), one), 4);
      const __m256i h1 = _mm256_slli_epi16(_mm256_and_si256(shift_bytes(qh, 2 * j + 1), one), 4);
      const __m256i v0 = _mm256_or_si256(_mm256_and_si256(ql, low), h0);
      const __m256i v1 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql, 4), low), h1);
      float sub_d[2], sub_m[2];
      for (int h = 0; h < 2; ++h) {
        const int k = 2 * j + h;
        // The packing is that of dot_q4_k, but the 6-bit numbers stay unscaled here; d and dmin
        // are applied to qsum and msum after the four groups.
        sub_d[h] = static_cast<float>(k < 4 ? (sc[k] & 63) : ((sc[k + 4] & 0x0F) | ((sc[k - 4] >> 6) << 4)));
        sub_m[h] = static_cast<float>(k < 4 ? (sc[k + 4] & 63) : ((sc[k + 4] >> 4) | ((sc[k] >> 6) << 4)));
      }
      const float* xs = x + 64 * j;
      // Values are 0..31, so reading them as signed bytes changes nothing.
      qsum = _mm256_fmadd_ps(_mm256_set1_ps(sub_d[0]), dot32_i8(v0, xs), qsum);
      qsum = _mm256_fmadd_ps(_mm256_set1_ps(sub_d[1]), dot32_i8(v1, xs + 32), qsum);
      msum = _mm256_fmadd_ps(_mm256_set1_ps(sub_m[0]), sum32(xs), msum);
      msum = _mm256_fmadd_ps(_mm256_set1_ps(sub_m[1]), sum32(xs + 32), msum);
    }
    acc = _mm256_fmadd_ps(_mm256_set1_ps(d), qsum, acc);
    acc = _mm256_fnmadd_ps(_mm256_set1_ps(dmin), msum, acc);
  }
  return hsum(acc);
}

// ---- expansion to f32, bit for bit the scalar reference's values ----
// Each product the reference rounds (no fused multiply-adds there) is one
// rounded vector operation here, in the same order.

ZUVO_AVX2 void expand_q8_0(const uint8_t* w, float* y, int64_t n) {
  // Writes n floats in whole blocks of 32; a row length that is not a multiple would write past
  // the end of y.
  for (int64_t i = 0; i < n; i += 32, w += sizeof(BlockQ8_0), y += 32) {
    const __m256 d = _mm256_set1_ps(scale(w));
    for (int k = 0; k < 32; k += 8)
      _mm256_storeu_ps(y + k, _mm256_mul_ps(bytes_to_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + offsetof(BlockQ8_0, qs) + k))), d));
  }
}

// Expects value i in byte i and writes 32 floats in row order. It has no minimum to add, so one
// rounded product gives the final value.
ZUVO_AVX2 void store32_i8(__m256i q, __m256 d, float* y) {
  const __m128i a = _mm256_castsi256_si128(q), b = _mm256_extracti128_si256(q, 1);
  _mm256_storeu_ps(y, _mm256_mul_ps(bytes_to_ps(a), d));
  _mm256_storeu_ps(y + 8, _mm256_mul_ps(bytes_to_ps(_mm_srli_si128(a, 8)), d));
  _mm256_storeu_ps(y + 16, _mm256_mul_ps(bytes_to_ps(b), d));
  _mm256_storeu_ps(y + 24, _mm256_mul_ps(bytes_to_ps(_mm_srli_si128(b, 8)), d));
}

// q * d - m (or + m), rounded after the product as the reference does.
ZUVO_AVX2 void store32_u8_min(__m256i q, __m256 d, __m256 m, bool add, float* y) {
  const __m128i a = _mm256_castsi256_si128(q), b = _mm256_extracti128_si256(q, 1);
  const __m128i parts[4] = {a, _mm_srli_si128(a, 8), b, _mm_srli_si128(b, 8)};
  for (int k = 0; k < 4; ++k) {
    // The product and the addition are separate operations because a fused multiply-add rounds
    // once instead of twice and could differ in the last bit.
    const __m256 p = _mm256_mul_ps(bytes_to_ps(parts[k]), d);
    _mm256_storeu_ps(y + 8 * k, add ? _mm256_add_ps(p, m) : _mm256_sub_ps(p, m));
  }
}

// Unpacks as dot_q4 does, but joins both nibble halves into one register so that a single
// subtraction of 8 and one store32_i8 finish the block.
ZUVO_AVX2 void expand_q4_0(const uint8_t* w, float* y, int64_t n) {
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m256i eight = _mm256_set1_epi8(8);
  for (int64_t i = 0; i < n; i += 32, w += sizeof(BlockQ4_0), y += 32) {
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + offsetof(BlockQ4_0, qs)));
    const __m256i v = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(q, 4), low), _mm_and_si128(q, low));
    store32_i8(_mm256_sub_epi8(v, eight), _mm256_set1_ps(scale(w)), y);
  }
}

ZUVO_AVX2 void expand_q5_0(const uint8_t* w, float* y, int64_t n) {
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m256i sixteen = _mm256_set1_epi8(16);
  for (int64_t i = 0; i < n; i += 32, w += sizeof(BlockQ5_0), y += 32) {
    uint32_t qh;
    std::memcpy(&qh, w + offsetof(BlockQ5_0, qh), 4);
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + offsetof(BlockQ5_0, qs)));
    const __m256i v = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(q, 4), low), _mm_and_si128(q, low));
    // The inverted mask picks 16 exactly where the fifth bit is clear, giving -16..15 as in
    // dot_q5.
    store32_i8(_mm256_sub_epi8(v, _mm256_andnot_si256(bits_to_bytes(qh), sixteen)), _mm256_set1_ps(scale(w)), y);
  }
}

ZUVO_AVX2 void expand_q4_k(const uint8_t* w, float* y, int64_t n) {
  const __m256i low = _mm256_set1_epi8(0x0F);
  for (int64_t i = 0; i < n; i += 256, w += sizeof(BlockQ4_K)) {
    const float d = scale(w), dmin = scale(w + offsetof(BlockQ4_K, dmin));
    const uint8_t* sc = w + offsetof(BlockQ4_K, scales);
    // y moves on by 64 here, once per group of two runs, so the outer loop must advance w alone.
    for (int j = 0; j < 4; ++j, y += 64) {
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + offsetof(BlockQ4_K, qs) + 32 * j));
      for (int h = 0; h < 2; ++h) {
        const int k = 2 * j + h;
        const int s6 = k < 4 ? (sc[k] & 63) : ((sc[k + 4] & 0x0F) | ((sc[k - 4] >> 6) << 4));
        const int m6 = k < 4 ? (sc[k + 4] & 63) : ((sc[k + 4] >> 4) | ((sc[k] >> 6) << 4));
        const __m256i v = h ? _mm256_and_si256(_mm256_srli_epi16(q, 4), low) : _mm256_and_si256(q, low);
        // The scale d * s6 is rounded to f32 before it meets the values, and the minimum likewise.
        // Regrouping these products could change the result's last bit.
        store32_u8_min(v, _mm256_set1_ps(d * static_cast<float>(s6)), _mm256_set1_ps(dmin * static_cast<float>(m6)), false,
                       y + 32 * h);
      }
    }
  }
}

// Same bit layout as dot_q6_k, handled on whole bytes, 32 values at a time. The values fit a
// signed byte, so widening waits until the multiplication.
ZUVO_AVX2 void expand_q6_k(const uint8_t* w, float* y, int64_t n) {
  const __m256i low = _mm256_set1_epi8(0x0F), two = _mm256_set1_epi8(3), off = _mm256_set1_epi8(32);
  for (int64_t i = 0; i < n; i += 256, w += sizeof(BlockQ6_K)) {
    const uint8_t* ql = w;
    const uint8_t* qh = w + offsetof(BlockQ6_K, qh);
    const int8_t* sc = reinterpret_cast<const int8_t*>(w + offsetof(BlockQ6_K, scales));
    const float d = scale(w + offsetof(BlockQ6_K, d));
    for (int half = 0; half < 2; ++half, ql += 64, qh += 32, sc += 8, y += 128) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql + 32));
      const __m256i hb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qh));
      // The order of the four entries is the order of the values in the row: low nibbles of a, low
      // nibbles of b, high nibbles of a, high nibbles of b. Entry k pairs with bits 2k and 2k + 1
      // of qh and lands at y + 32 * k.
      const __m256i lows[4] = {_mm256_and_si256(a, low), _mm256_and_si256(b, low),
                               _mm256_and_si256(_mm256_srli_epi16(a, 4), low), _mm256_and_si256(_mm256_srli_epi16(b, 4), low)};
      for (int k = 0; k < 4; ++k) {
        // At most 3 << 4 = 0x30 results, so the 16-bit shift stays inside its byte.
        const __m256i hi = _mm256_slli_epi16(_mm256_and_si256(shift_bytes(hb, 2 * k), two), 4);
        const __m256i v = _mm256_sub_epi8(_mm256_or_si256(lows[k], hi), off);
        // Runs of 16 share a scale: values l < 16 take sc[2k], the rest sc[2k + 1].
        const __m128i v0 = _mm256_castsi256_si128(v), v1 = _mm256_extracti128_si256(v, 1);
        const __m256 d0 = _mm256_set1_ps(d * static_cast<float>(sc[2 * k])), d1 = _mm256_set1_ps(d * static_cast<float>(sc[2 * k + 1]));
        float* out = y + 32 * k;
        _mm256_storeu_ps(out, _mm256_mul_ps(d0, bytes_to_ps(v0)));
        _mm256_storeu_ps(out + 8, _mm256_mul_ps(d0, bytes_to_ps(_mm_srli_si128(v0, 8))));
        _mm256_storeu_ps(out + 16, _mm256_mul_ps(d1, bytes_to_ps(v1)));
        _mm256_storeu_ps(out + 24, _mm256_mul_ps(d1, bytes_to_ps(_mm_srli_si128(v1, 8))));
      }
    }
  }
}

// 32 signed bytes times x reordered as prepare_input does: byte k of each
// 32-bit lane is value 4i + k, widened by shifts within the lane.
ZUVO_AVX2 __m256 dot32_ordered(__m256i v, const float* xo) {
  // Shifting the byte to the top of its lane and arithmetically back down extends its sign: 0xF5
  // becomes 0xF5000000 and then -11. Lane i now holds value 4i, and xo[i] holds the matching x.
  const __m256 f0 = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(v, 24), 24));
  const __m256 f1 = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(v, 16), 24));
  const __m256 f2 = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(v, 8), 24));
  // The fourth byte is already at the top, so one arithmetic shift is enough. Its partners start
  // at xo + 24: value 4i + 3 was placed at 24 + i.
  const __m256 f3 = _mm256_cvtepi32_ps(_mm256_srai_epi32(v, 24));
  const __m256 a = _mm256_fmadd_ps(f2, _mm256_loadu_ps(xo + 16), _mm256_mul_ps(f0, _mm256_loadu_ps(xo)));
  const __m256 b = _mm256_fmadd_ps(f3, _mm256_loadu_ps(xo + 24), _mm256_mul_ps(f1, _mm256_loadu_ps(xo + 8)));
  return _mm256_add_ps(a, b);
}

// The nibble `kShift` bits up in each 32-bit lane, as floats.
template <int kShift>
ZUVO_AVX2 __m256 nibble_ps(__m256i v) {
  return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, kShift), _mm256_set1_epi32(0x0F)));
}

// One Q5_0 block's values as signed bytes: the 16 bytes of nibbles sit in
// both halves, the high half shifted by 4, so no byte crosses halves.
ZUVO_AVX2 __m256i q5_0_values(const uint8_t* b) {
  const __m256i low = _mm256_set1_epi8(0x0F), sixteen = _mm256_set1_epi8(16);
  // Arguments run from the highest lane down, so the upper four lanes shift by 4 and the lower
  // four not at all.
  const __m256i shift = _mm256_set_epi32(4, 4, 4, 4, 0, 0, 0, 0);
  uint32_t qh;
  std::memcpy(&qh, b + offsetof(BlockQ5_0, qh), 4);
  const __m256i q = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + offsetof(BlockQ5_0, qs))));
  // After the mask, the lower half holds the low nibbles, values 0..15, and the upper half the
  // high nibbles, values 16..31. That is the byte order bits_to_bytes uses.
  const __m256i nibbles = _mm256_and_si256(_mm256_srlv_epi32(q, shift), low);
  return _mm256_sub_epi8(nibbles, _mm256_andnot_si256(bits_to_bytes(qh), sixteen));
}

}  // namespace

// Updates y in place for any n, with the last n % 8 elements done singly. The vector part rounds
// once per element, so its last bits may differ from a separate multiply and add.
ZUVO_AVX2 void add_scaled_avx2(float* y, const float* x, float a, int64_t n) {
  const __m256 av = _mm256_set1_ps(a);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] += a * x[i];
}

// xo must be in prepare_input's order; plain x would pair values with the wrong inputs without any
// error. n must be a multiple of 32, and an odd last block is handled after the loop, as in
// dot_q8_0.
ZUVO_AVX2 float dot_q5_0_ordered_avx2(const uint8_t* w, const float* xo, int64_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 64 <= n; i += 64, w += 2 * sizeof(BlockQ5_0), xo += 64) {
    // Rows stream from memory between products: ask for the next ones early.
    _mm_prefetch(reinterpret_cast<const char*>(w) + 2048, _MM_HINT_T0);
    acc0 = _mm256_fmadd_ps(_mm256_set1_ps(scale(w)), dot32_ordered(q5_0_values(w), xo), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_set1_ps(scale(w + sizeof(BlockQ5_0))), dot32_ordered(q5_0_values(w + sizeof(BlockQ5_0)), xo + 32), acc1);
  }
  if (i < n) acc0 = _mm256_fmadd_ps(_mm256_set1_ps(scale(w)), dot32_ordered(q5_0_values(w), xo), acc0);
  return hsum(_mm256_add_ps(acc0, acc1));
}

// Q4_K over reordered x: a run's 32 bytes hold its values in the low
// nibbles and the next run's in the high ones, both in x's new order; the
// eight scales and minima are unpacked together, and the minima times the
// runs' sums are one vector product a block.
ZUVO_AVX2 float dot_q4_k_ordered_avx2(const uint8_t* w, const float* xo, const float* fsums, int64_t n) {
  // Lane k of `mins` gathers the minima of run k over all blocks, apart from the products, and is
  // subtracted once at the end.
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), mins = _mm256_setzero_ps();
  const __m256i low = _mm256_set1_epi32(0x0F);
  for (int64_t i = 0; i < n; i += 256, w += sizeof(BlockQ4_K), xo += 256, fsums += 8) {
    // A block has 128 bytes of nibbles plus its scales, so it reaches into a third cache line.
    for (int line = 0; line < 3; ++line) _mm_prefetch(reinterpret_cast<const char*>(w) + 2048 + 64 * line, _MM_HINT_T0);
    uint32_t s0, s1, s2;
    std::memcpy(&s0, w + offsetof(BlockQ4_K, scales), 4);
    std::memcpy(&s1, w + offsetof(BlockQ4_K, scales) + 4, 4);
    std::memcpy(&s2, w + offsetof(BlockQ4_K, scales) + 8, 4);
    // Scale k: the low six bits of byte k (k < 4), else byte k + 4's low
    // nibble and byte k - 4's top two bits; the minima likewise.
    const uint32_t sc_lo = s0 & 0x3F3F3F3F, sc_hi = (s2 & 0x0F0F0F0F) | (((s0 >> 6) & 0x03030303) << 4);
    const uint32_t m_lo = s1 & 0x3F3F3F3F, m_hi = ((s2 >> 4) & 0x0F0F0F0F) | (((s1 >> 6) & 0x03030303) << 4);
    // sc_lo goes in the lowest lane and sc_hi next, so after widening lane k holds scale k.
    const __m256 scales = _mm256_mul_ps(
        _mm256_set1_ps(scale(w)),
        _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_set_epi32(0, 0, static_cast<int>(sc_hi), static_cast<int>(sc_lo)))));
    const __m256 m = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_set_epi32(0, 0, static_cast<int>(m_hi), static_cast<int>(m_lo))));
    // fsums has eight entries per block, one per run of 32, in run order; this one step replaces
    // the summing of x that dot_q4_k repeats for each row.
    mins = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_set1_ps(scale(w + offsetof(BlockQ4_K, dmin))), m), _mm256_loadu_ps(fsums), mins);
    // The scales go through memory so that each can be broadcast on its own below.
    alignas(32) float sd[8];
    _mm256_store_ps(sd, scales);
    const uint8_t* q = w + offsetof(BlockQ4_K, qs);
    for (int j = 0; j < 4; ++j, q += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
      const float* x0 = xo + 64 * j;
      const float* x1 = x0 + 32;
      // Each 32-bit lane holds eight nibbles: those at bits 0, 8, 16 and 24 are values 4i to 4i +
      // 3 of the first run, those at 4, 12, 20 and 28 the same positions of the second. The
      // matching inputs therefore start at offsets 0, 8, 16 and 24 of x0 and x1.
      __m256 lo = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(v, low)), _mm256_loadu_ps(x0));
      __m256 hi = _mm256_mul_ps(nibble_ps<4>(v), _mm256_loadu_ps(x1));
      lo = _mm256_fmadd_ps(nibble_ps<8>(v), _mm256_loadu_ps(x0 + 8), lo);
      hi = _mm256_fmadd_ps(nibble_ps<12>(v), _mm256_loadu_ps(x1 + 8), hi);
      lo = _mm256_fmadd_ps(nibble_ps<16>(v), _mm256_loadu_ps(x0 + 16), lo);
      hi = _mm256_fmadd_ps(nibble_ps<20>(v), _mm256_loadu_ps(x1 + 16), hi);
      lo = _mm256_fmadd_ps(nibble_ps<24>(v), _mm256_loadu_ps(x0 + 24), lo);
      // The logical shift brings in zeros, so the topmost nibble needs no mask.
      hi = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(v, 28)), _mm256_loadu_ps(x1 + 24), hi);
      acc0 = _mm256_fmadd_ps(_mm256_set1_ps(sd[2 * j]), lo, acc0);
      acc1 = _mm256_fmadd_ps(_mm256_set1_ps(sd[2 * j + 1]), hi, acc1);
    }
  }
  return hsum(_mm256_add_ps(acc0, acc1)) - hsum(mins);
}

// Q4_K with the sums of x over each 32 values given: the minima are one
// scalar product a block, and four chains of products run side by side.
ZUVO_AVX2 float dot_q4_k_summed_avx2(const uint8_t* w, const float* x, const double* sums, int64_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  // The minima are summed in double, matching `sums`, and meet the products only in the final
  // subtraction, where the result is narrowed to f32.
  double mins = 0;
  const __m256i low = _mm256_set1_epi32(0x0F);
  for (int64_t i = 0; i < n; i += 256, w += sizeof(BlockQ4_K), x += 256, sums += 8) {
    const float d = scale(w), dmin = scale(w + offsetof(BlockQ4_K, dmin));
    const uint8_t* sc = w + offsetof(BlockQ4_K, scales);
    const uint8_t* q = w + offsetof(BlockQ4_K, qs);
    double msum = 0;
    for (int j = 0; j < 4; ++j, q += 32) {
      int s6[2];
      for (int h = 0; h < 2; ++h) {
        const int k = 2 * j + h;
        s6[h] = k < 4 ? (sc[k] & 63) : ((sc[k + 4] & 0x0F) | ((sc[k - 4] >> 6) << 4));
        const int m6 = k < 4 ? (sc[k + 4] & 63) : ((sc[k + 4] >> 4) | ((sc[k] >> 6) << 4));
        // sums[k] is the sum of x over run k of this block; the pointer moves by eight per block
        // to stay in step with w.
        msum += m6 * sums[k];
      }
      const float* xl = x + 64 * j;
      __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps(), lo2 = _mm256_setzero_ps(), hi2 = _mm256_setzero_ps();
      // Two groups of eight bytes per turn feed separate accumulators: b covers offsets k..k + 7
      // and c the next eight. For the high nibbles, c's inputs begin at 32 + 8 + k, hence xl + 40
      // + k.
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

// F32, F16 and BF16 take any n. The other kernels read whole blocks, so n must be a multiple of 32
// for Q8_0, Q4_0, Q4_1, Q5_0 and Q5_1, and of 256 for the _K types; a partial block would be read
// in full, past the end of x.
ZUVO_AVX2 float dot_row_avx2(QuantType t, const uint8_t* src, const float* x, int64_t n) {
  switch (t) {
    case QuantType::F32: return dot_f32(reinterpret_cast<const float*>(src), x, n);
    case QuantType::F16: return dot_half<false>(src, x, n);
    case QuantType::BF16: return dot_half<true>(src, x, n);
    case QuantType::Q8_0: return dot_q8_0(src, x, n);
    case QuantType::Q4_0: return dot_q4<false>(src, x, n);
    case QuantType::Q4_1: return dot_q4<true>(src, x, n);
    case QuantType::Q4_K: return dot_q4_k(src, x, n);
    case QuantType::Q6_K: return dot_q6_k(src, x, n);
    case QuantType::Q5_0: return dot_q5<false>(src, x, n);
    case QuantType::Q5_1: return dot_q5<true>(src, x, n);
    case QuantType::Q2_K: return dot_q2_k(src, x, n);
    case QuantType::Q3_K: return dot_q3_k(src, x, n);
    case QuantType::Q5_K: return dot_q5_k(src, x, n);
  }
  // Reached only when t matches none of the cases above.
  return dot_row_scalar(t, src, x, n);
}

}  // namespace zuvo::ml::quant

namespace zuvo::ml::quant {

// Five types have a vector expansion; the rest go to the scalar reference, so a caller may pass
// any type and get the same values. As in dot_row_avx2, the vector forms write whole blocks, so
// dst needs room for n rounded up to the block size.
ZUVO_AVX2 void dequantize_row_avx2(QuantType t, const uint8_t* src, float* dst, int64_t n) {
  switch (t) {
    case QuantType::Q8_0: expand_q8_0(src, dst, n); return;
    case QuantType::Q4_0: expand_q4_0(src, dst, n); return;
    case QuantType::Q5_0: expand_q5_0(src, dst, n); return;
    case QuantType::Q4_K: expand_q4_k(src, dst, n); return;
    case QuantType::Q6_K: expand_q6_k(src, dst, n); return;
    default: dequantize_row(t, src, dst, n); return;
  }
}

}  // namespace zuvo::ml::quant
