// ML-DSA-65 key generation, signing and verification.
#include "protocol/ml_dsa.h"

#include <cstring>
#include <memory>

#include "protocol/keccak.h"

// Arithmetic follows the usual Montgomery-domain NTT over q = 8380417.
// Secret values only flow through branch-free arithmetic; loops whose
// length depends on secret data (rejection in ExpandS, the signing loop)
// reveal only values that are discarded.

namespace zuvo {
namespace {

// Generates keys, signs and verifies with ML-DSA-65 on polynomials of 256 coefficients mod q. Key
// generation expands the seed into a public matrix and short secrets and packs both keys. Signing
// unpacks the secret key and retries with new masks until a candidate passes the range and hint
// checks; verification rebuilds the commitment from response, challenge and hint and compares
// hashes. The three share one path: the matrix is sampled in NTT form, vectors go through ntt,
// Montgomery products are summed, and to_normal brings the sum back to [0, q), the range decompose
// and centre need.
constexpr int32_t kQ = 8380417;
constexpr uint32_t kQinv = 58728449;  // q^-1 mod 2^32
constexpr int kN = 256;
constexpr int kK = 6;
constexpr int kL = 5;
constexpr int kEta = 4;
constexpr int kTau = 49;
constexpr int kOmega = 55;
constexpr int kD = 13;
constexpr int32_t kGamma1 = 1 << 19;
constexpr int32_t kGamma2 = (kQ - 1) / 32;
// Largest coefficient of c * s: 49 terms of +-1 times at most 4 give 196. The rejection bounds
// subtract it.
constexpr int32_t kBeta = kTau * kEta;
constexpr size_t kCTildeBytes = 48;

constexpr size_t kT1PolyBytes = 320;   // 10 bits a coefficient
constexpr size_t kEtaPolyBytes = 128;  // 4 bits
constexpr size_t kT0PolyBytes = 416;   // 13 bits
constexpr size_t kZPolyBytes = 640;    // 20 bits
constexpr size_t kW1PolyBytes = 128;   // 4 bits

// The sizes add up to 32 + 6 * 320 = 1952, 128 + 11 * 128 + 6 * 416 = 4032 and 48 + 5 * 640 + 55 +
// 6 = 3309, so a parameter change that breaks a layout stops the build.
static_assert(32 + kK * kT1PolyBytes == kMlDsaPublicKeySize);
static_assert(128 + (kL + kK) * kEtaPolyBytes + kK * kT0PolyBytes == kMlDsaSecretKeySize);
static_assert(kCTildeBytes + kL * kZPolyBytes + kOmega + kK == kMlDsaSignatureSize);

using Poly = std::array<int32_t, kN>;
using VecL = std::array<Poly, kL>;
using VecK = std::array<Poly, kK>;
using Matrix = std::array<VecL, kK>;

// Clears sizeof(value) bytes, so T must hold its data inline; memory behind a pointer would be
// left as it is.
template <typename T>
void wipe(T& value) {
  secure_wipe(&value, sizeof(value));
}

// Returns a * 2^-32 mod q within (-q, q) for |a| < 2^31 * q. t is picked so that t * q matches the
// low 32 bits of a, which makes the shift exact: a = 2^32 has low word 0, so t = 0 and the result
// is 1.
constexpr int32_t montgomery_reduce(int64_t a) {
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a)) * kQinv);
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * kQ) >> 32);
}

// Representative in about (-6283009, 6283009) for |a| < 2^31 - 2^22.
constexpr int32_t reduce32(int32_t a) {
  // 2^23 is slightly above q, so t is a / q rounded, give or take a little. For a = q, t is 1 and
  // the result 0. The addition sets the input limit, since a larger a would overflow here.
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// The shifted sign is a mask that adds q to negative values only. The input must lie above -q,
// which reduce32 ensures for freeze.
constexpr int32_t caddq(int32_t a) { return a + ((a >> 31) & kQ); }
constexpr int32_t freeze(int32_t a) { return caddq(reduce32(a)); }

constexpr int64_t pow_mod(int64_t base, int e) {
  int64_t r = 1;
  for (int i = 0; i < e; ++i) r = (r * base) % kQ;
  return r;
}

// Reverses eight bits: 1 becomes 128 and 3 becomes 192.
constexpr int bitrev8(int i) {
  int r = 0;
  for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
  return r;
}

// Entry 0 stays zero and is not read: ntt steps k before use from 1 to 255, and the inverse walks
// back from 255 to 1.
struct Zetas {
  int32_t v[kN];
};

// zeta = 1753; entries are 2^32 * zeta^BitRev8(i) mod q, centred.
constexpr Zetas make_zetas() {
  Zetas z{};
  const int64_t mont = (int64_t{1} << 32) % kQ;
  for (int i = 1; i < kN; ++i) {
    int64_t x = (pow_mod(1753, bitrev8(i)) * mont) % kQ;
    if (x > kQ / 2) x -= kQ;
    z.v[i] = static_cast<int32_t>(x);
  }
  return z;
}
constexpr Zetas kZetas = make_zetas();
static_assert(kZetas.v[1] == 25847 && kZetas.v[2] == -2608894 && kZetas.v[255] == 1976782);

// In-place forward transform, leaving bit-reversed order. Nothing is reduced between the eight
// layers; each adds less than q to the magnitude, so inputs below q end below 9q, which fits in
// int32_t. The 2^32 factor in the table cancels the one montgomery_reduce removes.
void ntt(Poly& a) {
  int k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int64_t zeta = kZetas.v[++k];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = montgomery_reduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// Inverse NTT, multiplying by 2^32 so that it undoes one Montgomery product.
void invntt_tomont(Poly& a) {
  // One 2^32 is used up by the reduction in the last loop, the other cancels the 2^-32 left by a
  // pointwise product, and 1/256 undoes the doubling of the eight layers.
  constexpr int64_t f = 41978;  // 2^64 / 256 mod q
  int k = kN;
  for (int len = 1; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      // Since zeta^256 = -1, the negated table read backwards yields the inverses of the forward
      // factors.
      const int64_t zeta = -kZetas.v[--k];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = montgomery_reduce(zeta * (t - a[j + len]));
      }
    }
  }
  for (auto& x : a) x = montgomery_reduce(f * x);
}

// Adds to r, so the caller must clear it first. Both operands are in NTT form and each term is
// below q in magnitude; the five terms of a matrix row stay below 5q and need no reduction until
// to_normal.
void pointwise_acc(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r[i] += montgomery_reduce(static_cast<int64_t>(a[i]) * b[i]);
}

void pointwise(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r[i] = montgomery_reduce(static_cast<int64_t>(a[i]) * b[i]);
}

// NTT^-1 of a product, then to [0, q).
void to_normal(Poly& a) {
  // Must precede the inverse transform, whose unreduced sums can grow 256-fold: 256 * 6283009 is
  // about 1.61e9, still below 2^31.
  for (auto& x : a) x = reduce32(x);
  invntt_tomont(a);
  for (auto& x : a) x = freeze(x);
}

// 1 when |a| >= bound for some coefficient of a centred polynomial, with
// no early exit.
int32_t exceeds(const Poly& a, int32_t bound) {
  int32_t flag = 0;
  for (int32_t x : a) {
    // Absolute value by mask: for x = -5 the mask is all ones, so abs = -5 + 10 = 5.
    const int32_t sign = x >> 31;
    const int32_t abs = x - (sign & (2 * x));
    // The difference is negative exactly when abs >= bound, so a value equal to the bound counts
    // as exceeding it.
    flag |= (bound - 1 - abs) >> 31;
  }
  return flag & 1;
}

// Centred representative of a value in [0, q).
constexpr int32_t centre(int32_t a) { return a - ((((kQ - 1) / 2 - a) >> 31) & kQ); }

// Decompose(r) for r in [0, q): r = r1 * 2 gamma2 + r0, with the q - 1 wrap.
constexpr int32_t decompose(int32_t& r0, int32_t r) {
  // Divides by 2 * gamma2 = 523776 without a division: first by 128 rounding up, then by 4092
  // through 1025 / 2^22, rounding to nearest.
  int32_t r1 = (r + 127) >> 7;
  r1 = (r1 * 1025 + (1 << 21)) >> 22;
  // Folds 16 to 0 at the top of the range. For r = q - 1 the quotient is 16, r1 becomes 0, r0
  // starts as q - 1 and the centring below turns it into -1.
  r1 &= 15;
  r0 = r - r1 * 2 * kGamma2;
  r0 -= (((kQ - 1) / 2 - r0) >> 31) & kQ;
  return r1;
}

constexpr int32_t high_bits(int32_t r) {
  int32_t r0 = 0;
  return decompose(r0, r);
}

constexpr int32_t use_hint(int32_t r, int32_t hint) {
  int32_t r0 = 0;
  const int32_t r1 = decompose(r0, r);
  // r0 > 0 gives +1, otherwise -1; no change without a hint.
  const int32_t step = 1 - 2 * (((r0 - 1) >> 31) & 1);
  // The mask wraps mod 16: r1 = 15 stepped up gives 0, and r1 = 0 stepped down gives 15.
  return (r1 + (-hint & step)) & 15;
}

// Little-endian packing of `bits`-wide non-negative values.
template <typename F>
void pack(uint8_t* out, int bits, F value_at) {
  // Each value must fit in `bits`, or its upper bits would spill into the next coefficient. 256
  // values always fill whole bytes (10 bits give 320), so nothing is left in acc at the end.
  uint64_t acc = 0;
  int have = 0;
  size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<uint64_t>(static_cast<uint32_t>(value_at(i))) << have;
    have += bits;
    while (have >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

template <typename F>
void unpack(const uint8_t* in, int bits, F store) {
  uint64_t acc = 0;
  int have = 0;
  size_t o = 0;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  for (int i = 0; i < kN; ++i) {
    while (have < bits) {
      acc |= static_cast<uint64_t>(in[o++]) << have;
      have += 8;
    }
    store(i, static_cast<int32_t>(acc & mask));
    acc >>= bits;
    have -= bits;
  }
}

// Samples coefficients that already count as NTT form, so the matrix must not go through ntt. The
// column byte s is absorbed before the row byte r; swapping them gives a different matrix.
void rej_ntt_poly(const uint8_t rho[32], uint8_t s, uint8_t r, Poly& a) {
  Shake128 xof;
  xof.absorb(ByteView(rho, 32));
  const uint8_t idx[2] = {s, r};
  xof.absorb(ByteView(idx, 2));
  // The SHAKE128 rate of 168 bytes is a multiple of 3, so no three-byte group straddles two
  // blocks.
  uint8_t buf[Shake128::kRate];
  size_t pos = sizeof(buf);
  int n = 0;
  while (n < kN) {
    if (pos == sizeof(buf)) {
      xof.squeeze(buf);
      pos = 0;
    }
    // Keeps 23 bits. Values from q up are dropped, not reduced, which keeps the result uniform.
    const int32_t z = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7f) << 16);
    pos += 3;
    if (z < kQ) a[n++] = z;
  }
}

void expand_a(const uint8_t rho[32], Matrix& a) {
  for (int r = 0; r < kK; ++r)
    for (int s = 0; s < kL; ++s) rej_ntt_poly(rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r), a[r][s]);
}

// RejBoundedPoly for eta = 4: nibbles below 9 give 4 - nibble. The value
// and the acceptance are computed without branches; the write position
// and the loop length depend only on how many nibbles were rejected.
void rej_bounded_poly(const uint8_t rho[64], uint16_t index, Poly& a) {
  Shake256 h;
  h.absorb(ByteView(rho, 64));
  const uint8_t idx[2] = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)};
  h.absorb(ByteView(idx, 2));
  uint8_t buf[Shake256::kRate];
  uint32_t n = 0;
  while (n < kN) {
    h.squeeze(buf);
    for (size_t i = 0; i < sizeof(buf); ++i) {
      for (int half = 0; half < 2; ++half) {
        const int32_t nib = (buf[i] >> (4 * half)) & 15;
        const uint32_t accept = static_cast<uint32_t>((nib - 9) >> 31) & 1;     // nib < 9
        const uint32_t room = static_cast<uint32_t>((static_cast<int32_t>(n) - kN) >> 31) & 1;
        const uint32_t take = accept & room;
        // Once n is 256 the slot wraps to 0, but take is 0 then, so the rest of the block writes
        // a[0] back unchanged.
        const uint32_t slot = n & (kN - 1);
        const int32_t keep_mask = -static_cast<int32_t>(take);
        a[slot] = (a[slot] & ~keep_mask) | ((4 - nib) & keep_mask);
        n += take;
      }
    }
  }
  secure_wipe(buf, sizeof(buf));
}

// SampleInBall: tau coefficients of +-1. The swap touches every position,
// so the memory pattern does not depend on the secret positions.
void sample_in_ball(const uint8_t* c_tilde, Poly& c) {
  Shake256 h;
  h.absorb(ByteView(c_tilde, kCTildeBytes));
  uint8_t sign_bytes[8];
  h.squeeze(sign_bytes);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<uint64_t>(sign_bytes[i]) << (8 * i);
  c.fill(0);
  for (int i = kN - kTau; i < kN; ++i) {
    uint8_t j = 0;
    do {
      h.squeeze(std::span<uint8_t>(&j, 1));
    } while (j > i);
    int32_t cj = 0;
    for (int p = 0; p <= i; ++p) {
      // Equal values give 0 - 1, whose top bit is set, hence a full mask; other byte differences
      // leave the top bit clear and give 0.
      const int32_t m = -static_cast<int32_t>(((static_cast<uint32_t>(p ^ j) - 1) >> 31) & 1);  // p == j
      cj |= c[p] & m;
    }
    // Has to come before the write at j. When j == i, the reverse order would overwrite the new
    // +-1 with 0 and leave fewer than 49 nonzero coefficients.
    c[i] = cj;
    const int32_t value = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
    for (int p = 0; p <= i; ++p) {
      const int32_t m = -static_cast<int32_t>(((static_cast<uint32_t>(p ^ j) - 1) >> 31) & 1);
      c[p] = (c[p] & ~m) | (value & m);
    }
  }
  secure_wipe(sign_bytes, sizeof(sign_bytes));
}

// ExpandMask(rho'', kappa) for gamma1 = 2^19.
void expand_mask(const uint8_t rho[64], uint16_t kappa, VecL& y) {
  uint8_t buf[kZPolyBytes];
  for (int r = 0; r < kL; ++r) {
    // Each polynomial gets its own counter value, and the signing loop steps kappa by kL, so
    // successive attempts use new ones: 0 to 4, then 5 to 9.
    const uint16_t n = static_cast<uint16_t>(kappa + r);
    const uint8_t idx[2] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
    Shake256 h;
    h.absorb(ByteView(rho, 64));
    h.absorb(ByteView(idx, 2));
    h.squeeze(buf);
    unpack(buf, 20, [&](int i, int32_t v) { y[r][i] = kGamma1 - v; });
  }
  secure_wipe(buf, sizeof(buf));
}

void w1_encode(const VecK& w1, uint8_t* out) {
  for (int i = 0; i < kK; ++i) pack(out + i * kW1PolyBytes, 4, [&](int n) { return w1[i][n]; });
}

// mu = H(tr || M'), M' = 0 || len(ctx) || ctx || M.
void message_representative(const uint8_t tr[64], ByteView message, ByteView context, uint8_t mu[64]) {
  Shake256 h;
  h.absorb(ByteView(tr, 64));
  // The length has one byte, so callers reject contexts over 255 first. It also separates context
  // from message: "ab" with "c" hashes differently from "a" with "bc".
  const uint8_t prefix[2] = {0, static_cast<uint8_t>(context.size())};
  h.absorb(ByteView(prefix, 2));
  h.absorb(context);
  h.absorb(message);
  h.squeeze(std::span<uint8_t>(mu, 64));
}

// Unpacked secret key with polynomials in normal form, not NTT form. tr is the hash of the public
// key, so signing does not need the public key itself.
struct SecretKeyParts {
  uint8_t rho[32];
  uint8_t key[32];
  uint8_t tr[64];
  VecL s1;
  VecK s2;
  VecK t0;
};

// `at` runs on through the three loops, so their order s1, s2, t0 must match the packing in
// keygen. Coefficients are stored as offsets: nibble 0 is 4 and nibble 8 is -4.
void decode_secret_key(const uint8_t* sk, SecretKeyParts& p) {
  std::memcpy(p.rho, sk, 32);
  std::memcpy(p.key, sk + 32, 32);
  std::memcpy(p.tr, sk + 64, 64);
  const uint8_t* at = sk + 128;
  for (int i = 0; i < kL; ++i, at += kEtaPolyBytes)
    unpack(at, 4, [&](int n, int32_t v) { p.s1[i][n] = kEta - v; });
  for (int i = 0; i < kK; ++i, at += kEtaPolyBytes)
    unpack(at, 4, [&](int n, int32_t v) { p.s2[i][n] = kEta - v; });
  for (int i = 0; i < kK; ++i, at += kT0PolyBytes)
    unpack(at, 13, [&](int n, int32_t v) { p.t0[i][n] = (1 << (kD - 1)) - v; });
}

}  // namespace

// Computes t = A * s1 + s2 and splits it into a public upper part t1 and a secret-key part t0. The
// result depends on the seed alone.
MlDsaKeyPair ml_dsa_65_keygen(std::span<const uint8_t, kMlDsaSeedSize> seed) {
  MlDsaKeyPair kp;
  uint8_t expanded[128];  // rho (32) || rho' (64) || K (32)
  {
    Shake256 h;
    h.absorb(seed);
    const uint8_t kl[2] = {kK, kL};
    h.absorb(ByteView(kl, 2));
    h.squeeze(expanded);
  }
  const uint8_t* rho = expanded;
  const uint8_t* rho_prime = expanded + 32;
  const uint8_t* key = expanded + 96;

  Matrix a;
  expand_a(rho, a);
  struct Work {
    VecL s1, s1_hat;
    VecK s2, t, t0;
  } w{};
  for (int r = 0; r < kL; ++r) rej_bounded_poly(rho_prime, static_cast<uint16_t>(r), w.s1[r]);
  for (int r = 0; r < kK; ++r) rej_bounded_poly(rho_prime, static_cast<uint16_t>(r + kL), w.s2[r]);
  // ntt works in place, and s1 is still needed in normal form for packing.
  w.s1_hat = w.s1;
  for (auto& p : w.s1_hat) ntt(p);
  for (int i = 0; i < kK; ++i) {
    w.t[i].fill(0);
    for (int j = 0; j < kL; ++j) pointwise_acc(w.t[i], a[i][j], w.s1_hat[j]);
    to_normal(w.t[i]);
    // s2 is added outside the NTT domain. The sum can leave [0, q) by up to 4 on either side, so
    // it is frozen again before rounding.
    for (int n = 0; n < kN; ++n) w.t[i][n] = freeze(w.t[i][n] + w.s2[i][n]);
  }

  // Power2Round, pkEncode.
  uint8_t* pk = kp.public_key.data();
  std::memcpy(pk, rho, 32);
  for (int i = 0; i < kK; ++i) {
    Poly t1;
    for (int n = 0; n < kN; ++n) {
      const int32_t r = w.t[i][n];
      // Rounds so that t0 lies in [-4095, 4096]: r = 5000 gives t1 = 1 and t0 = -3192, while r =
      // 4096 gives 0 and 4096. t1 is at most 1023 and fits 10 bits.
      t1[n] = (r + (1 << (kD - 1)) - 1) >> kD;
      w.t0[i][n] = r - (t1[n] << kD);
    }
    pack(pk + 32 + i * kT1PolyBytes, 10, [&](int n) { return t1[n]; });
  }

  uint8_t tr[64];
  shake256(kp.public_key, tr);

  uint8_t* sk = kp.secret_key.data();
  std::memcpy(sk, rho, 32);
  std::memcpy(sk + 32, key, 32);
  std::memcpy(sk + 64, tr, 64);
  uint8_t* at = sk + 128;
  for (int i = 0; i < kL; ++i, at += kEtaPolyBytes) pack(at, 4, [&](int n) { return kEta - w.s1[i][n]; });
  for (int i = 0; i < kK; ++i, at += kEtaPolyBytes) pack(at, 4, [&](int n) { return kEta - w.s2[i][n]; });
  for (int i = 0; i < kK; ++i, at += kT0PolyBytes)
    pack(at, 13, [&](int n) { return (1 << (kD - 1)) - w.t0[i][n]; });

  wipe(w);
  wipe(expanded);
  return kp;
}

Result<MlDsaSignature, MlDsaError> ml_dsa_65_sign(std::span<const uint8_t, kMlDsaSecretKeySize> secret_key,
                                                  ByteView message,
                                                  std::span<const uint8_t, kMlDsaRandomSize> rnd,
                                                  ByteView context) {
  if (context.size() > kMlDsaMaxContextSize) return std::unexpected(MlDsaError::ContextTooLong);

  struct Work {
    SecretKeyParts sk;
    VecL s1_hat, y, z;
    VecK s2_hat, t0_hat, w, w1, cs2, ct0, r_plus, hint;
    Poly c, c_hat;
    uint8_t mu[64];
    uint8_t rho_pp[64];
    uint8_t c_tilde[kCTildeBytes];
    uint8_t w1_bytes[kK * kW1PolyBytes];
  };
  // Large and secret: kept off the stack and wiped on every path.
  auto w = std::make_unique<Work>();
  // Declared after the unique_ptr and so destroyed before it: the memory is wiped while still
  // allocated.
  struct Wiper {
    Work* w;
    ~Wiper() { secure_wipe(w, sizeof(Work)); }
  } wiper{w.get()};

  decode_secret_key(secret_key.data(), w->sk);
  Matrix a;
  expand_a(w->sk.rho, a);
  w->s1_hat = w->sk.s1;
  for (auto& p : w->s1_hat) ntt(p);
  w->s2_hat = w->sk.s2;
  for (auto& p : w->s2_hat) ntt(p);
  w->t0_hat = w->sk.t0;
  for (auto& p : w->t0_hat) ntt(p);

  message_representative(w->sk.tr, message, context, w->mu);
  {
    Shake256 h;
    h.absorb(ByteView(w->sk.key, 32));
    // The mask seed depends on key, rnd and message, so even a constant rnd gives different
    // messages different masks. Two challenges answered with one mask would reveal s1 through the
    // difference of the responses.
    h.absorb(rnd);
    h.absorb(ByteView(w->mu, 64));
    h.squeeze(w->rho_pp);
  }

  for (uint32_t kappa = 0;; kappa += kL) {
    expand_mask(w->rho_pp, static_cast<uint16_t>(kappa), w->y);
    VecL y_hat = w->y;
    for (auto& p : y_hat) ntt(p);
    for (int i = 0; i < kK; ++i) {
      w->w[i].fill(0);
      for (int j = 0; j < kL; ++j) pointwise_acc(w->w[i], a[i][j], y_hat[j]);
      to_normal(w->w[i]);
      for (int n = 0; n < kN; ++n) w->w1[i][n] = high_bits(w->w[i][n]);
    }
    // This copy lives outside Work, so the Wiper does not reach it; the same holds for cs1 and r0
    // below.
    wipe(y_hat);
    w1_encode(w->w1, w->w1_bytes);
    {
      Shake256 h;
      h.absorb(ByteView(w->mu, 64));
      h.absorb(ByteView(w->w1_bytes, sizeof(w->w1_bytes)));
      h.squeeze(w->c_tilde);
    }
    sample_in_ball(w->c_tilde, w->c);
    w->c_hat = w->c;
    ntt(w->c_hat);

    // Failures are collected and tested after whole vectors, so timing does not show which
    // coefficient failed.
    int32_t reject = 0;
    for (int j = 0; j < kL; ++j) {
      Poly cs1;
      pointwise(cs1, w->c_hat, w->s1_hat[j]);
      to_normal(cs1);
      for (int n = 0; n < kN; ++n) w->z[j][n] = centre(freeze(w->y[j][n] + cs1[n]));
      wipe(cs1);
      // Accepts |z| up to 524091. c * s1 shifts the mask by at most 196, and with this margin an
      // accepted z does not depend on s1.
      reject |= exceeds(w->z[j], kGamma1 - kBeta);
    }
    for (int i = 0; i < kK; ++i) {
      pointwise(w->cs2[i], w->c_hat, w->s2_hat[i]);
      to_normal(w->cs2[i]);
      Poly r0;
      for (int n = 0; n < kN; ++n) {
        w->r_plus[i][n] = freeze(w->w[i][n] - w->cs2[i][n]);
        decompose(r0[n], w->r_plus[i][n]);
      }
      // Keeps the low part at least beta away from the rounding edge, so adding c * s2 back cannot
      // change the high bits and the verifier reaches the same w1.
      reject |= exceeds(r0, kGamma2 - kBeta);
      wipe(r0);
    }
    if (reject) continue;

    int32_t ones = 0;
    for (int i = 0; i < kK; ++i) {
      pointwise(w->ct0[i], w->c_hat, w->t0_hat[i]);
      to_normal(w->ct0[i]);
      Poly ct0_centred;
      for (int n = 0; n < kN; ++n) ct0_centred[n] = centre(w->ct0[i][n]);
      // The verifier lacks t0, so its value is off by c * t0. Below gamma2 this moves the high
      // bits by at most one step, which a single hint bit can correct.
      reject |= exceeds(ct0_centred, kGamma2);
      // MakeHint(-ct0, w - cs2 + ct0): high bits of (w - cs2 + ct0) vs (w - cs2).
      for (int n = 0; n < kN; ++n) {
        const int32_t r = freeze(w->r_plus[i][n] + w->ct0[i][n]);
        const int32_t diff = high_bits(r) ^ high_bits(w->r_plus[i][n]);
        // diff is 0 to 15, so adding 15 and shifting by 4 gives 0 for 0 and 1 for everything else.
        w->hint[i][n] = static_cast<int32_t>((static_cast<uint32_t>(diff) + 15) >> 4) & 1;
        ones += w->hint[i][n];
      }
    }
    // Sets the flag when ones exceeds 55. This also guards the encoding below, which has just 55
    // position slots.
    reject |= static_cast<int32_t>((static_cast<uint32_t>(kOmega - ones)) >> 31);
    if (reject) continue;

    // sigEncode.
    MlDsaSignature sig{};
    std::memcpy(sig.data(), w->c_tilde, kCTildeBytes);
    for (int j = 0; j < kL; ++j)
      pack(sig.data() + kCTildeBytes + j * kZPolyBytes, 20, [&](int n) { return kGamma1 - w->z[j][n]; });
    uint8_t* h = sig.data() + kCTildeBytes + kL * kZPolyBytes;
    int index = 0;
    for (int i = 0; i < kK; ++i) {
      for (int n = 0; n < kN; ++n)
        if (w->hint[i][n]) h[index++] = static_cast<uint8_t>(n);
      // Stores the running total, not a count per polynomial: 3 hints in the first and 2 in the
      // second give 3, then 5.
      h[kOmega + i] = static_cast<uint8_t>(index);
    }
    return sig;
  }
}

Result<MlDsaSignature, MlDsaError> ml_dsa_65_sign_hedged(
    std::span<const uint8_t, kMlDsaSecretKeySize> secret_key, ByteView message, ByteView context) {
  SecretArray<kMlDsaRandomSize> rnd;
  // A failed random source ends the call; there is no fallback to the deterministic form.
  if (!secure_random(rnd.span())) return std::unexpected(MlDsaError::RandomUnavailable);
  return ml_dsa_65_sign(secret_key, message, rnd.span(), context);
}

Result<MlDsaSignature, MlDsaError> ml_dsa_65_sign_deterministic(
    std::span<const uint8_t, kMlDsaSecretKeySize> secret_key, ByteView message, ByteView context) {
  const std::array<uint8_t, kMlDsaRandomSize> zero{};
  return ml_dsa_65_sign(secret_key, message, zero, context);
}

// Rebuilds w1 from A * z - c * t1 * 2^13 and the hint, hashes it with mu and compares the result
// with the challenge in the signature. Its inputs are public, so early returns are acceptable.
bool ml_dsa_65_verify(std::span<const uint8_t, kMlDsaPublicKeySize> public_key, ByteView message,
                      ByteView signature, ByteView context) {
  if (signature.size() != kMlDsaSignatureSize || context.size() > kMlDsaMaxContextSize) return false;
  const uint8_t* c_tilde = signature.data();

  // sigDecode: z, then the hint with the malformed-encoding checks.
  VecL z;
  for (int j = 0; j < kL; ++j)
    unpack(signature.data() + kCTildeBytes + j * kZPolyBytes, 20,
           [&](int n, int32_t v) { z[j][n] = kGamma1 - v; });
  const uint8_t* y = signature.data() + kCTildeBytes + kL * kZPolyBytes;
  VecK hint{};
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    const int end = y[kOmega + i];
    // Totals may not fall or pass 55, which keeps the reads below inside the position slots.
    if (end < index || end > kOmega) return false;
    const int first = index;
    for (; index < end; ++index) {
      // Positions must rise strictly within a polynomial, so 5, 5 or 7, 5 is refused. With the
      // zero check on unused slots, each hint has one encoding only.
      if (index > first && y[index - 1] >= y[index]) return false;
      hint[i][y[index]] = 1;
    }
  }
  for (int i = index; i < kOmega; ++i)
    if (y[i] != 0) return false;

  int32_t too_big = 0;
  // Must run before z is transformed in place, because the bound applies to normal form.
  for (const auto& p : z) too_big |= exceeds(p, kGamma1 - kBeta);
  if (too_big) return false;

  const uint8_t* rho = public_key.data();
  Matrix a;
  expand_a(rho, a);
  uint8_t tr[64];
  shake256(public_key, tr);
  uint8_t mu[64];
  message_representative(tr, message, context, mu);

  Poly c_hat;
  sample_in_ball(c_tilde, c_hat);
  ntt(c_hat);
  for (auto& p : z) ntt(p);

  VecK w1;
  for (int i = 0; i < kK; ++i) {
    Poly t1;
    // Restores the scale dropped in keygen; the largest value, 1023 * 8192, is q - 1.
    unpack(public_key.data() + 32 + i * kT1PolyBytes, 10, [&](int n, int32_t v) { t1[n] = v << kD; });
    ntt(t1);
    Poly acc{};
    for (int j = 0; j < kL; ++j) pointwise_acc(acc, a[i][j], z[j]);
    Poly ct1;
    pointwise(ct1, c_hat, t1);
    // Both products carry the same 2^-32 factor, so they can be subtracted directly and to_normal
    // removes it once.
    for (int n = 0; n < kN; ++n) acc[n] -= ct1[n];
    to_normal(acc);
    for (int n = 0; n < kN; ++n) w1[i][n] = use_hint(acc[n], hint[i][n]);
  }
  uint8_t w1_bytes[kK * kW1PolyBytes];
  w1_encode(w1, w1_bytes);
  uint8_t c_check[kCTildeBytes];
  Shake256 h;
  h.absorb(ByteView(mu, 64));
  h.absorb(ByteView(w1_bytes, sizeof(w1_bytes)));
  h.squeeze(c_check);
  return ct_equal(ByteView(c_check, kCTildeBytes), ByteView(c_tilde, kCTildeBytes));
}

}  // namespace zuvo
