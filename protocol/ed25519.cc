// Ed25519 point decoding and signature verification.
#include "protocol/ed25519.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

#include "protocol/hex.h"

namespace zuvo {
namespace {

// GF(2^255 - 19) in five 51-bit limbs.
struct Fe {
  // Limb i weighs 2^(51*i), so five limbs span 255 bits. Zero has two spellings here, all-zero
  // limbs and p itself; fe_to_bytes settles on one, so compare elements with fe_equal and not limb
  // by limb.
  uint64_t v[5];
};

constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

// The carry out of limb 4 weighs 2^255, which is 19 modulo p, so it comes back into limb 0 as 19 *
// c. That can overflow limb 0 again, hence the second pass. With limb 4 at 2^51 + 3 and the rest
// zero, pass one leaves 3 there and 19 in limb 0. The result may still be p or more.
Fe fe_carry(Fe a) {
  for (int pass = 0; pass < 2; ++pass) {
    uint64_t c = 0;
    for (int i = 0; i < 5; ++i) {
      a.v[i] += c;
      c = a.v[i] >> 51;
      a.v[i] &= kMask51;
    }
    a.v[0] += 19 * c;
  }
  return a;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return fe_carry(r);
}

Fe fe_sub(const Fe& a, const Fe& b) {
  // a + 4p - b keeps every limb positive for carried inputs.
  Fe r;
  // The constants are the limbs of 4p, 2^53 - 76 here and 2^53 - 4 in the other four. Adding a
  // multiple of p leaves the residue alone; a limb of b larger than these would wrap the unsigned
  // subtraction.
  r.v[0] = a.v[0] + 0x1fffffffffffb4ULL - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + 0x1ffffffffffffcULL - b.v[i];
  return fe_carry(r);
}

Fe fe_mul(const Fe& a, const Fe& b) {
  using u128 = unsigned __int128;
  const uint64_t *x = a.v, *y = b.v;
  // Products x[i] * y[j] with i + j >= 5 weigh 2^255 or more and fold back times 19: x[4] * y[1]
  // lands in r0 as x[4] * y1. Inputs must be carried, so that 19 * y[j] stays within 64 bits.
  const uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  u128 r0 = (u128)x[0] * y[0] + (u128)x[1] * y4 + (u128)x[2] * y3 + (u128)x[3] * y2 + (u128)x[4] * y1;
  u128 r1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4 + (u128)x[3] * y3 + (u128)x[4] * y2;
  u128 r2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4 + (u128)x[4] * y3;
  u128 r3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y4;
  u128 r4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
  Fe r;
  // Carries run from the lowest column up, each added before its column is split. With limbs near
  // 51 bits a column stays below 2^110, so the part above bit 51 fits a uint64_t.
  r1 += static_cast<uint64_t>(r0 >> 51);
  r.v[0] = static_cast<uint64_t>(r0) & kMask51;
  r2 += static_cast<uint64_t>(r1 >> 51);
  r.v[1] = static_cast<uint64_t>(r1) & kMask51;
  r3 += static_cast<uint64_t>(r2 >> 51);
  r.v[2] = static_cast<uint64_t>(r2) & kMask51;
  r4 += static_cast<uint64_t>(r3 >> 51);
  r.v[3] = static_cast<uint64_t>(r3) & kMask51;
  const uint64_t c = static_cast<uint64_t>(r4 >> 51);
  r.v[4] = static_cast<uint64_t>(r4) & kMask51;
  // This leaves limb 0 wider than 51 bits, which the closing fe_carry settles.
  r.v[0] += 19 * c;
  return fe_carry(r);
}

Fe fe_sq(const Fe& a) { return fe_mul(a, a); }

// 2^51 + 5 becomes the limbs {5, 1, 0, 0, 0}.
Fe fe_from_u64(uint64_t x) { return Fe{{x & kMask51, x >> 51, 0, 0, 0}}; }

// Low 255 bits, not reduced.
Fe fe_from_bytes(const uint8_t s[32]) {
  uint64_t w[4];
  // Copying straight into words gives the little-endian value on a little-endian host only;
  // fe_to_bytes relies on the same.
  std::memcpy(w, s, 32);
  Fe r;
  r.v[0] = w[0] & kMask51;
  // Limbs straddle the words: this one takes the top 13 bits of w[0] and the low 38 of w[1].
  r.v[1] = ((w[0] >> 51) | (w[1] << 13)) & kMask51;
  r.v[2] = ((w[1] >> 38) | (w[2] << 26)) & kMask51;
  r.v[3] = ((w[2] >> 25) | (w[3] << 39)) & kMask51;
  // The mask drops bit 255, where a point encoding keeps the sign of x.
  r.v[4] = (w[3] >> 12) & kMask51;
  return r;
}

// Canonical (fully reduced) little-endian encoding.
void fe_to_bytes(uint8_t out[32], Fe a) {
  a = fe_carry(fe_carry(a));  // every limb below 2^51
  // q ends as the carry of a + 19 out of bit 255, which is 1 exactly when a >= p. Adding 19 and
  // dropping bit 255 then subtracts p: p + 2 plus 19 is 2^255 + 2, encoded as 2. The last c below
  // is that dropped bit.
  uint64_t q = (a.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (a.v[i] + q) >> 51;
  a.v[0] += 19 * q;
  uint64_t c = 0;
  for (int i = 0; i < 5; ++i) {
    a.v[i] += c;
    c = a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  const uint64_t w[4] = {a.v[0] | (a.v[1] << 51), (a.v[1] >> 13) | (a.v[2] << 38),
                         (a.v[2] >> 26) | (a.v[3] << 25), (a.v[3] >> 39) | (a.v[4] << 12)};
  std::memcpy(out, w, 32);
}

bool fe_is_zero(const Fe& a) {
  uint8_t b[32];
  fe_to_bytes(b, a);
  uint8_t acc = 0;
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

bool fe_equal(const Fe& a, const Fe& b) { return fe_is_zero(fe_sub(a, b)); }

// Parity of the reduced value. Limb 0 alone would mislead, since p is odd but stands for zero.
int fe_is_odd(const Fe& a) {
  uint8_t b[32];
  fe_to_bytes(b, a);
  return b[0] & 1;
}

constexpr uint8_t kSqrtMinusOne[32] = {0xb0, 0xa0, 0x0e, 0x4a, 0x27, 0x1b, 0xee, 0xc4, 0x78, 0xe4, 0x2f,
                                       0xad, 0x06, 0x18, 0x43, 0x2f, 0xa7, 0xd7, 0xfb, 0x3d, 0x99, 0x00,
                                       0x4d, 0x2b, 0x0b, 0xdf, 0xc1, 0x4f, 0x80, 0x24, 0x83, 0x2b};
// The base point's encoding (y = 4/5, x even).
constexpr uint8_t kBasePoint[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
// The group order L, little-endian.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

Fe fe_sq_n(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = fe_sq(a);
  return a;
}

// z^(2^250 - 1) and z^11, the common prefix of the two addition chains.
void fe_pow_2_250_minus_1(const Fe& z, Fe& z_2_250_1, Fe& z11) {
  // Squaring n times shifts the exponent left by n bits and multiplying adds exponents. So z9 is 2
  // * 4 + 1, z_5_0 is 22 + 9 = 31, and z_10_0 is 31 * 32 + 31 = 1023.
  const Fe z2 = fe_sq(z);
  const Fe z9 = fe_mul(fe_sq_n(z2, 2), z);
  z11 = fe_mul(z9, z2);
  const Fe z_5_0 = fe_mul(fe_sq(z11), z9);                 // 2^5 - 1
  const Fe z_10_0 = fe_mul(fe_sq_n(z_5_0, 5), z_5_0);      // 2^10 - 1
  const Fe z_20_0 = fe_mul(fe_sq_n(z_10_0, 10), z_10_0);   // 2^20 - 1
  const Fe z_40_0 = fe_mul(fe_sq_n(z_20_0, 20), z_20_0);   // 2^40 - 1
  const Fe z_50_0 = fe_mul(fe_sq_n(z_40_0, 10), z_10_0);   // 2^50 - 1
  const Fe z_100_0 = fe_mul(fe_sq_n(z_50_0, 50), z_50_0);  // 2^100 - 1
  const Fe z_200_0 = fe_mul(fe_sq_n(z_100_0, 100), z_100_0);
  z_2_250_1 = fe_mul(fe_sq_n(z_200_0, 50), z_50_0);
}

// z^(p - 2) = z^(2^255 - 21).
Fe fe_invert(const Fe& z) {
  Fe t, z11;
  fe_pow_2_250_minus_1(z, t, z11);
  // (2^250 - 1) * 32 + 11 = 2^255 - 21. Zero has no inverse and yields zero here, with no error.
  return fe_mul(fe_sq_n(t, 5), z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3).
Fe fe_pow22523(const Fe& z) {
  Fe t, z11;
  fe_pow_2_250_minus_1(z, t, z11);
  // (2^250 - 1) * 4 + 1 = 2^252 - 3.
  return fe_mul(fe_sq_n(t, 2), z);
}

Fe curve_d() {
  const Fe num = fe_sub(fe_from_u64(0), fe_from_u64(121665));
  return fe_mul(num, fe_invert(fe_from_u64(121666)));
}

// Extended coordinates: x = X/Z, y = Y/Z, xy = T/Z.
struct Point {
  Fe x, y, z, t;
};

// Computed on the first call and then shared; the language makes that initialisation thread-safe.
// Going through the function also ensures d exists before d2_const doubles it.
const Fe& d_const() {
  static const Fe d = curve_d();
  return d;
}

const Fe& d2_const() {
  static const Fe d2 = fe_add(d_const(), d_const());
  return d2;
}

Point identity() { return Point{fe_from_u64(0), fe_from_u64(1), fe_from_u64(1), fe_from_u64(0)}; }

// Unified addition for a = -1 (RFC 8032, 5.1.4); also right for doubling
// and for points of small order.
Point point_add(const Point& p, const Point& q) {
  const Fe a = fe_mul(fe_sub(p.y, p.x), fe_sub(q.y, q.x));
  const Fe b = fe_mul(fe_add(p.y, p.x), fe_add(q.y, q.x));
  const Fe c = fe_mul(fe_mul(p.t, d2_const()), q.t);
  const Fe d = fe_mul(fe_add(p.z, p.z), q.z);
  const Fe e = fe_sub(b, a), f = fe_sub(d, c), g = fe_add(d, c), h = fe_add(b, a);
  // These products keep the invariant X * Y = Z * T, as both sides equal e * f * g * h. A later
  // point_add depends on it.
  return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// Does not read p.t but still fills t in the result, because a doubling may be followed by
// point_add.
Point point_double(const Point& p) {
  const Fe a = fe_sq(p.x);
  const Fe b = fe_sq(p.y);
  const Fe c = fe_add(fe_sq(p.z), fe_sq(p.z));
  const Fe h = fe_add(a, b);
  const Fe e = fe_sub(h, fe_sq(fe_add(p.x, p.y)));
  const Fe g = fe_sub(a, b);
  const Fe f = fe_add(c, g);
  return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// The negative of (x, y) is (-x, y), so t, which carries the product xy, changes sign as well.
Point point_negate(const Point& p) {
  const Fe zero = fe_from_u64(0);
  return Point{fe_sub(zero, p.x), p.y, p.z, fe_sub(zero, p.t)};
}

// Comparing y with z is needed because (0, -1) also has x = 0. No division by z is involved.
bool point_is_identity(const Point& p) { return fe_is_zero(p.x) && fe_equal(p.y, p.z); }

// RFC 8032, 5.1.3.
std::optional<Point> point_decode(const uint8_t s[32]) {
  // Taken from the raw bytes, since fe_from_bytes discards this bit.
  const int x_sign = s[31] >> 7;
  const Fe y = fe_from_bytes(s);
  uint8_t again[32];
  fe_to_bytes(again, y);
  uint8_t low[32];
  std::memcpy(low, s, 32);
  low[31] &= 0x7f;
  if (std::memcmp(again, low, 32) != 0) return std::nullopt;  // y >= p

  const Fe one = fe_from_u64(1);
  const Fe yy = fe_sq(y);
  // The curve equation -x^2 + y^2 = 1 + d x^2 y^2 gives x^2 = u / v with u = y^2 - 1 and v = d y^2
  // + 1.
  const Fe u = fe_sub(yy, one);
  const Fe v = fe_add(fe_mul(d_const(), yy), one);
  const Fe v3 = fe_mul(fe_sq(v), v);
  const Fe v7 = fe_mul(fe_sq(v3), v);
  // Candidate root u v^3 (u v^7)^((p - 5) / 8), which folds the division by v into a single
  // exponentiation.
  Fe x = fe_mul(fe_mul(u, v3), fe_pow22523(fe_mul(u, v7)));
  const Fe vxx = fe_mul(v, fe_sq(x));
  // If v x^2 is u, the root is right. If it is -u, multiplying x by a square root of -1 flips the
  // sign of x^2 and repairs it. Otherwise u / v is no square and no point has this y.
  if (!fe_equal(vxx, u)) {
    if (!fe_equal(vxx, fe_sub(fe_from_u64(0), u))) return std::nullopt;
    x = fe_mul(x, fe_from_bytes(kSqrtMinusOne));
  }
  // Zero is its own negative, so a set sign bit could not be honoured; refusing it leaves each
  // point one encoding.
  if (fe_is_zero(x) && x_sign == 1) return std::nullopt;
  // p is odd, so x and p - x differ in parity and negating gives the requested one.
  if (fe_is_odd(x) != x_sign) x = fe_sub(fe_from_u64(0), x);
  return Point{x, y, one, fe_mul(x, y)};
}

void point_encode(uint8_t out[32], const Point& p) {
  const Fe zi = fe_invert(p.z);
  const Fe x = fe_mul(p.x, zi);
  const Fe y = fe_mul(p.y, zi);
  fe_to_bytes(out, y);
  // The canonical y is below 2^255, so the top bit is free for the parity of x.
  out[31] |= static_cast<uint8_t>(fe_is_odd(x) << 7);
}

const Point& base_point() {
  static const Point b = *point_decode(kBasePoint);
  return b;
}

bool scalar_is_canonical(const uint8_t s[32]) {
  // Goes from the most significant byte down; the first differing byte decides.
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // equal to L
}

// [a]P + [b]Q, variable time, with 4-bit fixed windows.
Point double_scalar_mult(const uint8_t a[32], const Point& p, const uint8_t b[32], const Point& q) {
  Point tp[16], tq[16];
  tp[0] = tq[0] = identity();
  for (int i = 1; i < 16; ++i) {
    // tp[i] is i * P and tq[i] is i * Q.
    tp[i] = point_add(tp[i - 1], p);
    tq[i] = point_add(tq[i - 1], q);
  }
  Point r = identity();
  for (int nibble = 63; nibble >= 0; --nibble) {
    // Four doublings multiply the sum by 16 before the next lower digits are added, and both
    // scalars share them. For a = 0x21, the last two rounds add tp[2], multiply by 16, then add
    // tp[1].
    if (nibble != 63) r = point_double(point_double(point_double(point_double(r))));
    const int shift = 4 * (nibble % 2);
    const int da = (a[nibble / 2] >> shift) & 15;
    const int db = (b[nibble / 2] >> shift) & 15;
    if (da) r = point_add(r, tp[da]);
    if (db) r = point_add(r, tq[db]);
  }
  return r;
}

bool challenge(const uint8_t r[32], const uint8_t a[32], ByteView message, uint8_t k[32]) {
  uint8_t h[64];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  // Hashes R, then A, then the message. A goes in as the bytes received, not as a re-encoded
  // point.
  const bool ok = EVP_DigestInit_ex2(ctx, sha512_md(), nullptr) == 1 && EVP_DigestUpdate(ctx, r, 32) == 1 &&
                  EVP_DigestUpdate(ctx, a, 32) == 1 &&
                  EVP_DigestUpdate(ctx, message.data(), message.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, h, nullptr) == 1;
  // Freed before ok is looked at, so failure releases the context too.
  EVP_MD_CTX_free(ctx);
  if (!ok) return false;
  // Brings the 64-byte hash below L, so that it fits the 32-byte scalar double_scalar_mult reads.
  crypto_core_ed25519_scalar_reduce(k, h);
  return true;
}

}  // namespace

bool ed25519_point_decodes(std::span<const uint8_t, 32> encoded) noexcept {
  return point_decode(encoded.data()).has_value();
}

Ed25519Verdict ed25519_verify(std::span<const uint8_t, 32> public_key, ByteView message,
                              std::span<const uint8_t, 64> signature) noexcept {
  // libsodium accepts a subset of what the rules here accept (it also
  // refuses small-order A and R), so its yes is final; only its no needs the
  // slower check, which also names the reason.
  static const bool sodium_ready = sodium_init() >= 0;
  // sodium_init returns 1 when already initialised, so only a negative value counts as failure;
  // then every signature takes the slower rules.
  if (sodium_ready && crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                                  public_key.data()) == 0)
    return Ed25519Verdict::Valid;
  return detail::ed25519_verify_rules(public_key, message, signature);
}

namespace detail {
Ed25519Verdict ed25519_verify_rules(std::span<const uint8_t, 32> public_key, ByteView message,
                                    std::span<const uint8_t, 64> signature) noexcept {
  // The key is judged first, so a bad key is reported as such even when s is bad too.
  const auto a = point_decode(public_key.data());
  if (!a) return Ed25519Verdict::InvalidPublicKey;
  const uint8_t* r = signature.data();
  const uint8_t* s = signature.data() + 32;
  if (!scalar_is_canonical(s)) return Ed25519Verdict::BadSignature;
  uint8_t k[32];
  if (!challenge(r, public_key.data(), message, k)) return Ed25519Verdict::BadSignature;
  // Adding [k](-A) gives [s]B - [k]A with one joint multiplication.
  const Point check = double_scalar_mult(s, base_point(), k, point_negate(*a));
  uint8_t encoded[32];
  point_encode(encoded, check);
  // R is never decoded. point_encode writes only canonical bytes, so an R with y >= p cannot
  // match.
  return std::memcmp(encoded, r, 32) == 0 ? Ed25519Verdict::Valid : Ed25519Verdict::BadSignature;
}
}  // namespace detail

std::optional<std::array<uint8_t, 32>> ed25519_point_to_montgomery_u(
    std::span<const uint8_t, 32> encoded) noexcept {
  const auto p = point_decode(encoded.data());
  if (!p) return std::nullopt;
  // Three doublings multiply by 8, which catches each point whose order divides 8.
  if (point_is_identity(point_double(point_double(point_double(*p))))) return std::nullopt;
  // u = (1 + y) / (1 - y) = (Z + Y) / (Z - Y); Z - Y is non-zero once the
  // small-order points (y = 1 among them) are excluded.
  const Fe u = fe_mul(fe_add(p->z, p->y), fe_invert(fe_sub(p->z, p->y)));
  std::array<uint8_t, 32> out;
  fe_to_bytes(out.data(), u);
  return out;
}

}  // namespace zuvo
