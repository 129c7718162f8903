// ML-KEM-768 key generation, encapsulation and decapsulation.
#include "protocol/ml_kem.h"

#include <cstring>

#include "protocol/keccak.h"

namespace zuvo {
namespace {

// Implements a lattice key encapsulation over polynomials of 256 coefficients modulo 3329, kept
// fully reduced between steps so that sums fit the branch-free csub. Products are taken in the NTT
// domain, so factors pass through ntt first, and results needed as plain coefficients pass through
// ntt_inverse. Encapsulation hashes the message and key into a shared key and the encryption
// randomness, then calls pke_encrypt. Decapsulation recovers the message with pke_decrypt, derives
// the same values and encrypts again to compare.
constexpr int kN = 256;
constexpr int kK = 3;
constexpr uint32_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;
constexpr size_t kPkePublicBytes = kPolyBytes * kK;  // 1152
constexpr size_t kC1Bytes = 32 * kDu * kK;           // 960
constexpr size_t kC2Bytes = 32 * kDv;                // 128

static_assert(kPkePublicBytes + 32 == kMlKemEncapsulationKeySize);
static_assert(kC1Bytes + kC2Bytes == kMlKemCiphertextSize);
static_assert(kPkePublicBytes + kMlKemEncapsulationKeySize + 64 == kMlKemDecapsulationKeySize);

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using PolyVec = std::array<Poly, kK>;

// x - q if x >= q, for x < 2q, without a branch.
constexpr uint16_t csub(uint32_t x) {
  // For x = 5, t is -3324, the shift gives all ones and q is added back. For x = 3330, t is 1 and
  // the shift gives zero.
  int32_t t = static_cast<int32_t>(x) - static_cast<int32_t>(kQ);
  t += (t >> 31) & static_cast<int32_t>(kQ);
  return static_cast<uint16_t>(t);
}

// x mod q for any 32-bit x (Barrett, then one conditional subtraction).
constexpr uint16_t reduce(uint32_t x) {
  // 1290167 is 2^32 / q rounded down, so t is the true quotient or one less, and x - t * q stays
  // below 2q as csub requires.
  const uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(x) * 1290167u) >> 32);
  return csub(x - t * kQ);
}

constexpr uint16_t mulq(uint32_t a, uint32_t b) { return reduce(a * b); }

constexpr uint32_t pow_mod(uint32_t base, uint32_t e) {
  uint32_t r = 1;
  while (e--) r = (r * base) % kQ;
  return r;
}

constexpr uint32_t bitrev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

struct Zetas {
  uint16_t ntt[128];    // 17^BitRev7(i)
  uint16_t basecase[128];  // 17^(2 BitRev7(i) + 1)
};

// Evaluated at compile time, so the slow loop and the % in pow_mod never see secret data. For
// example, ntt[1] is 17^64 mod q = 1729.
constexpr Zetas make_zetas() {
  Zetas z{};
  for (uint32_t i = 0; i < 128; ++i) {
    z.ntt[i] = static_cast<uint16_t>(pow_mod(17, bitrev7(i)));
    z.basecase[i] = static_cast<uint16_t>(pow_mod(17, 2 * bitrev7(i) + 1));
  }
  return z;
}
constexpr Zetas kZetas = make_zetas();

void ntt(Poly& f) {
  // Slot 0 is skipped: the layers use 1 + 2 + ... + 64 = 127 factors in order. The last layer has
  // len 2, so the result is 128 pairs rather than 256 separate values.
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas.ntt[i++];
      for (int j = start; j < start + len; ++j) {
        const uint32_t t = mulq(zeta, f[j + len]);
        // Written before f[j] because both lines need the old f[j]. Adding q first keeps the
        // difference from going below zero, and the sum stays below 2q.
        f[j + len] = csub(f[j] + kQ - t);
        f[j] = csub(f[j] + t);
      }
    }
  }
}

void ntt_inverse(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas.ntt[i--];
      for (int j = start; j < start + len; ++j) {
        const uint32_t t = f[j];
        f[j] = csub(t + f[j + len]);
        f[j + len] = mulq(zeta, f[j + len] + kQ - t);
      }
    }
  }
  // Each of the seven layers leaves a factor of two. 128 * 3303 = 422784 = 127 * 3329 + 1, so this
  // cancels them.
  for (auto& c : f) c = mulq(c, 3303);  // 128^-1 mod q
}

// h += f * g in the NTT domain.
void multiply_ntts_add(Poly& h, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    const uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    // Multiplies a0 + a1 X by b0 + b1 X modulo X^2 - basecase[i], so the a1 b1 term folds into c0.
    // The unreduced sums stay near 22 million at most.
    const uint32_t c0 = reduce(a0 * b0 + mulq(mulq(a1, b1), kZetas.basecase[i]));
    const uint32_t c1 = reduce(a0 * b1 + a1 * b0);
    // Adds to what h already holds, so callers start from a zeroed polynomial and sum a row by
    // repeated calls.
    h[2 * i] = csub(h[2 * i] + c0);
    h[2 * i + 1] = csub(h[2 * i + 1] + c1);
  }
}

void poly_add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r[i] = csub(r[i] + a[i]);
}

void poly_sub(Poly& r, const Poly& a) {  // r = r - a
  for (int i = 0; i < kN; ++i) r[i] = csub(r[i] + kQ - a[i]);
}

// Little-endian bit packing of d-bit values.
void byte_encode(const Poly& f, int d, uint8_t* out) {
  // Each value must be below 2^d, since a larger one would spill into its neighbour. 256 values
  // fill exactly 32 * d bytes, so no bits are left after the loop.
  uint64_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<uint64_t>(f[i]) << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// Unpacks d-bit values without reduction.
void byte_decode_raw(const uint8_t* in, int d, Poly& f) {
  uint64_t acc = 0;
  int bits = 0;
  size_t o = 0;
  const uint64_t mask = (uint64_t{1} << d) - 1;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= static_cast<uint64_t>(in[o++]) << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

void byte_decode12(const uint8_t* in, Poly& f) {
  byte_decode_raw(in, 12, f);
  // Twelve bits reach 4095, which is below 2q, so one subtraction is enough; 3330 becomes 1.
  for (auto& c : f) c = csub(c);
}

// round(2^d / q * x) mod 2^d, with the division done as multiply-shift so
// no division instruction sees secret data.
constexpr uint16_t compress(uint32_t x, int d) {
  // Adding q / 2 rounds to nearest. With d = 1, x = 833 gives 3330 / 3329 = 1, while x = 2497
  // gives 6658 / 3329 = 2, which the mask wraps to 0.
  const uint64_t n = (static_cast<uint64_t>(x) << d) + kQ / 2;
  return static_cast<uint16_t>(((n * 20642679u) >> 36) & ((1u << d) - 1));
}

constexpr uint16_t decompress(uint32_t y, int d) {
  return static_cast<uint16_t>((y * kQ + (1u << (d - 1))) >> d);
}

void sample_ntt(const uint8_t rho[32], uint8_t j, uint8_t i, Poly& a) {
  Shake128 xof;
  xof.absorb(ByteView(rho, 32));
  const uint8_t idx[2] = {j, i};
  xof.absorb(ByteView(idx, 2));
  uint8_t buf[Shake128::kRate];
  size_t pos = sizeof(buf);
  int n = 0;
  while (n < kN) {
    // One SHAKE128 block is 168 bytes, a multiple of three, so pos lands exactly on the end and no
    // triple straddles two blocks.
    if (pos == sizeof(buf)) {
      xof.squeeze(buf);
      pos = 0;
    }
    // Three bytes carry two 12-bit candidates: 0x12 0x34 0x56 gives 0x412 and 0x563. Those of q or
    // more are dropped, because reducing them would favour small values.
    const uint32_t d1 = buf[pos] | (static_cast<uint32_t>(buf[pos + 1] & 15) << 8);
    const uint32_t d2 = (buf[pos + 1] >> 4) | (static_cast<uint32_t>(buf[pos + 2]) << 4);
    pos += 3;
    if (d1 < kQ) a[n++] = static_cast<uint16_t>(d1);
    // The first candidate may have filled the last slot, so n is checked again.
    if (d2 < kQ && n < kN) a[n++] = static_cast<uint16_t>(d2);
  }
}

// SamplePolyCBD_2(PRF_2(sigma, nonce)).
void sample_cbd2(const uint8_t sigma[32], uint8_t nonce, Poly& f) {
  uint8_t buf[128];
  Shake256 prf;
  prf.absorb(ByteView(sigma, 32));
  prf.absorb(ByteView(&nonce, 1));
  prf.squeeze(buf);
  for (int i = 0; i < 128; ++i) {
    const uint32_t b = buf[i];
    for (int half = 0; half < 2; ++half) {
      const uint32_t nib = b >> (4 * half);
      const uint32_t x = (nib & 1) + ((nib >> 1) & 1);
      const uint32_t y = ((nib >> 2) & 1) + ((nib >> 3) & 1);
      // The result is -2 to 2 modulo q: the nibble 0b1100 has x = 0 and y = 2 and gives 3327.
      f[2 * i + half] = csub(x + kQ - y);
    }
  }
  secure_wipe(buf, sizeof(buf));
}

using Matrix = std::array<PolyVec, kK>;

void expand_a(const uint8_t rho[32], Matrix& a) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) sample_ntt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a[i][j]);
}

template <typename T>
void wipe(T& value) {
  secure_wipe(&value, sizeof(value));
}

// K-PKE.Encrypt(ek, m, r).
void pke_encrypt(const uint8_t* ek, const uint8_t m[32], const uint8_t r[32], uint8_t* c) {
  PolyVec t_hat;
  for (int i = 0; i < kK; ++i) byte_decode12(ek + i * kPolyBytes, t_hat[i]);
  Matrix a;
  expand_a(ek + kPkePublicBytes, a);

  // It has to start zeroed, because u and v are built by adding. Keeping the secrets in one struct
  // lets one wipe clear them.
  struct Work {
    PolyVec y, e1, u;
    Poly e2, v, mu;
  } w{};
  uint8_t nonce = 0;
  // The nonce runs on through y, e1 and e2 (0 to 6), so no two polynomials draw the same stream
  // from r.
  for (int i = 0; i < kK; ++i) sample_cbd2(r, nonce++, w.y[i]);
  for (int i = 0; i < kK; ++i) sample_cbd2(r, nonce++, w.e1[i]);
  sample_cbd2(r, nonce++, w.e2);
  for (auto& p : w.y) ntt(p);

  for (int i = 0; i < kK; ++i) {
    // a[j][i] takes the transpose of the matrix that key generation uses. e1 was never
    // transformed, so it is added only after ntt_inverse.
    for (int j = 0; j < kK; ++j) multiply_ntts_add(w.u[i], a[j][i], w.y[j]);
    ntt_inverse(w.u[i]);
    poly_add(w.u[i], w.e1[i]);
  }
  for (int j = 0; j < kK; ++j) multiply_ntts_add(w.v, t_hat[j], w.y[j]);
  ntt_inverse(w.v);
  poly_add(w.v, w.e2);
  for (int i = 0; i < kN; ++i) {
    // Decompress_1 of bit i of m, as a mask: 0 or round(q/2).
    const uint32_t bit = (m[i / 8] >> (i % 8)) & 1;
    w.mu[i] = static_cast<uint16_t>((0u - bit) & ((kQ + 1) / 2));
  }
  poly_add(w.v, w.mu);

  Poly packed;
  for (int i = 0; i < kK; ++i) {
    for (int n = 0; n < kN; ++n) packed[n] = compress(w.u[i][n], kDu);
    byte_encode(packed, kDu, c + i * 32 * kDu);
  }
  for (int n = 0; n < kN; ++n) packed[n] = compress(w.v[n], kDv);
  byte_encode(packed, kDv, c + kC1Bytes);
  wipe(w);
  wipe(packed);
}

// K-PKE.Decrypt(dk_pke, c).
void pke_decrypt(const uint8_t* dk_pke, const uint8_t* c, uint8_t m[32]) {
  struct Work {
    PolyVec s_hat, u;
    Poly v, w;
  } w{};
  for (int i = 0; i < kK; ++i) {
    byte_decode_raw(c + i * 32 * kDu, kDu, w.u[i]);
    for (auto& x : w.u[i]) x = decompress(x, kDu);
    // u arrives as plain coefficients and must be transformed; s_hat is stored in the NTT domain
    // already.
    ntt(w.u[i]);
    byte_decode12(dk_pke + i * kPolyBytes, w.s_hat[i]);
  }
  byte_decode_raw(c + kC1Bytes, kDv, w.v);
  for (auto& x : w.v) x = decompress(x, kDv);
  for (int i = 0; i < kK; ++i) multiply_ntts_add(w.w, w.s_hat[i], w.u[i]);
  ntt_inverse(w.w);
  poly_sub(w.v, w.w);
  std::memset(m, 0, 32);
  // Values from 833 to 2496 lie nearer to q / 2 than to 0 and give bit 1. The bits are OR-ed in,
  // hence the memset.
  for (int i = 0; i < kN; ++i) m[i / 8] |= static_cast<uint8_t>(compress(w.v[i], 1) << (i % 8));
  wipe(w);
}

}  // namespace

MlKemKeyPair ml_kem_768_keygen(std::span<const uint8_t, kMlKemSeedSize> seed) {
  MlKemKeyPair kp;
  uint8_t* ek = kp.encapsulation_key.data();
  uint8_t* dk = kp.decapsulation_key.data();

  // (rho, sigma) = G(d || k)
  uint8_t g_in[33];
  std::memcpy(g_in, seed.data(), 32);
  g_in[32] = kK;
  auto rho_sigma = sha3_512(ByteView(g_in, sizeof(g_in)));
  const uint8_t* rho = rho_sigma.data();
  const uint8_t* sigma = rho_sigma.data() + 32;

  Matrix a;
  expand_a(rho, a);
  struct Work {
    PolyVec s, e, t;
  } w{};
  uint8_t nonce = 0;
  for (int i = 0; i < kK; ++i) sample_cbd2(sigma, nonce++, w.s[i]);
  for (int i = 0; i < kK; ++i) sample_cbd2(sigma, nonce++, w.e[i]);
  for (int i = 0; i < kK; ++i) {
    ntt(w.s[i]);
    ntt(w.e[i]);
  }
  // t stays in the NTT domain, which is why e is transformed before it is added. Both t and s are
  // packed in that form.
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) multiply_ntts_add(w.t[i], a[i][j], w.s[j]);
    poly_add(w.t[i], w.e[i]);
  }
  for (int i = 0; i < kK; ++i) {
    byte_encode(w.t[i], 12, ek + i * kPolyBytes);
    byte_encode(w.s[i], 12, dk + i * kPolyBytes);
  }
  std::memcpy(ek + kPkePublicBytes, rho, 32);

  // dk = dk_pke || ek || H(ek) || z
  std::memcpy(dk + kPkePublicBytes, ek, kMlKemEncapsulationKeySize);
  const auto h = sha3_256(kp.encapsulation_key);
  std::memcpy(dk + kPkePublicBytes + kMlKemEncapsulationKeySize, h.data(), 32);
  std::memcpy(dk + kPkePublicBytes + kMlKemEncapsulationKeySize + 32, seed.data() + 32, 32);

  wipe(w);
  wipe(g_in);
  wipe(rho_sigma);
  return kp;
}

bool ml_kem_768_encapsulation_key_valid(std::span<const uint8_t, kMlKemEncapsulationKeySize> ek) noexcept {
  // A coefficient is valid when below q; comparing the re-encoding with the
  // input is the same test.
  Poly f;
  uint8_t again[kPolyBytes];
  for (int i = 0; i < kK; ++i) {
    // Decoding turns a coefficient of 3329 into 0, so its bytes differ when encoded again. The
    // trailing 32 bytes of rho are not compared.
    byte_decode12(ek.data() + i * kPolyBytes, f);
    byte_encode(f, 12, again);
    if (std::memcmp(again, ek.data() + i * kPolyBytes, kPolyBytes) != 0) return false;
  }
  return true;
}

Result<MlKemEncapsulation, MlKemError> ml_kem_768_encaps(
    std::span<const uint8_t, kMlKemEncapsulationKeySize> ek,
    std::span<const uint8_t, kMlKemMessageSize> m) {
  if (!ml_kem_768_encapsulation_key_valid(ek)) return std::unexpected(MlKemError::InvalidEncapsulationKey);
  // (K, r) = G(m || H(ek))
  uint8_t g_in[64];
  std::memcpy(g_in, m.data(), 32);
  const auto h = sha3_256(ek);
  std::memcpy(g_in + 32, h.data(), 32);
  auto k_r = sha3_512(ByteView(g_in, sizeof(g_in)));

  MlKemEncapsulation out;
  std::memcpy(out.shared_key.data(), k_r.data(), 32);
  // The second half of the hash is the only randomness used, so the same ek and m give the same
  // ciphertext, which decapsulation depends on.
  pke_encrypt(ek.data(), m.data(), k_r.data() + 32, out.ciphertext.data());
  wipe(g_in);
  wipe(k_r);
  return out;
}

Result<Key32, MlKemError> ml_kem_768_decaps(std::span<const uint8_t, kMlKemDecapsulationKeySize> dk,
                                            std::span<const uint8_t, kMlKemCiphertextSize> ciphertext) {
  const uint8_t* dk_pke = dk.data();
  const uint8_t* ek = dk.data() + kPkePublicBytes;
  const uint8_t* h = ek + kMlKemEncapsulationKeySize;
  const uint8_t* z = h + 32;
  const auto h_check = sha3_256(ByteView(ek, kMlKemEncapsulationKeySize));
  // The stored hash is reused below as input to the key derivation, so it has to belong to this
  // ek.
  if (!ct_equal(ByteView(h_check), ByteView(h, 32))) return std::unexpected(MlKemError::InvalidDecapsulationKey);

  uint8_t g_in[64];
  pke_decrypt(dk_pke, ciphertext.data(), g_in);
  std::memcpy(g_in + 32, h, 32);
  auto k_r = sha3_512(ByteView(g_in, sizeof(g_in)));

  // The rejection key is derived on every call, before the comparison, so a refused ciphertext
  // takes the same steps as an accepted one.
  uint8_t k_bar[32];
  Shake256 j;
  j.absorb(ByteView(z, 32));
  j.absorb(ciphertext);
  j.squeeze(k_bar);

  MlKemCiphertext again;
  pke_encrypt(ek, g_in, k_r.data() + 32, again.data());
  uint8_t diff = 0;
  for (size_t i = 0; i < kMlKemCiphertextSize; ++i) diff |= again[i] ^ ciphertext[i];
  // mask = 0xff when the ciphertexts differ.
  const uint8_t mask = static_cast<uint8_t>(0u - ((static_cast<uint32_t>(diff) + 0xff) >> 8));

  Key32 key;
  for (int i = 0; i < 32; ++i)
    key.data()[i] = static_cast<uint8_t>((k_r[i] & ~mask) | (k_bar[i] & mask));
  wipe(g_in);
  wipe(k_r);
  wipe(k_bar);
  wipe(again);
  return key;
}

}  // namespace zuvo
