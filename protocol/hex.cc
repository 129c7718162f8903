// Hex, digest and identifier codecs.
#include "protocol/hex.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

namespace zuvo {
namespace {

// Converts hex text to byte buffers and back, computes SHA-2 digests, orders version vectors and
// parses a pair of signing keys. The fixed-size hex parsers differ only in the size and two flags
// they hand to one shared template, which checks the length before a common loop writes the bytes.
// Bad text comes back as an empty optional, while a failing OpenSSL call aborts the process.
// One-shot and incremental hashing take their algorithm from the same function statics.
int nibble(char c, bool lower_only) { return lower_only ? lower_hex_digit_value(c) : hex_digit_value(c); }

// Reads text[i + 1] unchecked, so callers must pass an even length and room for half that many
// bytes. A bad digit returns false with earlier bytes already written, so the output is then
// unusable.
bool decode_into(std::string_view text, uint8_t* out, bool lower_only) {
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i], lower_only);
    int lo = nibble(text[i + 1], lower_only);
    if (hi < 0 || lo < 0) return false;
    // For "a7", hi is 10 and lo is 7, so the byte is (10 << 4) | 7 = 167.
    out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return true;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> fixed(std::string_view text, bool lower_only, bool exact) {
  // With N = 16, exact mode takes 32 characters only. Otherwise 40 characters pass too, and the
  // last 8 are ignored without being checked as hex.
  if (exact ? text.size() != 2 * N : text.size() < 2 * N) return std::nullopt;
  std::array<uint8_t, N> out{};
  if (!decode_into(text.substr(0, 2 * N), out.data(), lower_only)) return std::nullopt;
  return out;
}

const EVP_MD* fetch_or_die(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();  // the default provider always has it
  return md;
}

// N must be the digest size of md, because OpenSSL writes the whole digest into out before len can
// be compared.
template <size_t N>
std::array<uint8_t, N> one_shot(const EVP_MD* md, ByteView bytes) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr) != 1 ||
      len != N)
    std::abort();  // digest of in-memory bytes cannot fail short of a broken library
  return out;
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return lower_hex_digit_value(c);
}

int lower_hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 32>> parse_lower_hex_32(std::string_view t) { return fixed<32>(t, true, true); }
std::optional<std::array<uint8_t, 16>> parse_lower_hex_16(std::string_view t) { return fixed<16>(t, true, true); }
std::optional<std::array<uint8_t, 32>> parse_hex_32(std::string_view t) { return fixed<32>(t, false, true); }
std::optional<std::array<uint8_t, 16>> parse_hex_16(std::string_view t) { return fixed<16>(t, false, true); }
std::optional<std::array<uint8_t, 16>> decode_hex_16(std::string_view t) { return fixed<16>(t, false, false); }
std::optional<std::array<uint8_t, 24>> decode_hex_24(std::string_view t) { return fixed<24>(t, false, false); }
std::optional<std::array<uint8_t, 32>> decode_hex_32(std::string_view t) { return fixed<32>(t, false, false); }

std::optional<Bytes> decode_hex_vec(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  // Empty text yields a present but empty vector, not nullopt.
  Bytes out(text.size() / 2);
  if (!decode_into(text, out.data(), false)) return std::nullopt;
  return out;
}

std::optional<Bytes> decode_hex_exact(std::string_view text, size_t n) {
  // Bounding n first keeps 2 * n from wrapping: with a 64-bit size_t, n = 2^63 would double to 0
  // and match empty text.
  if (n > text.max_size() / 2 || text.size() != 2 * n) return std::nullopt;
  return decode_hex_vec(text);
}

// Judges characters only: empty text and odd lengths pass, so length needs its own check.
bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (nibble(c, true) < 0) return false;
  return true;
}

bool is_hex(std::string_view text) {
  for (char c : text)
    if (nibble(c, false) < 0) return false;
  return true;
}

std::string hex_lower(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string id_to_hex(std::span<const uint8_t, 16> id) { return hex_lower(ByteView(id)); }

// Kept for the life of the process (jobs may still hash during exit).
const EVP_MD* sha256_md() {
  // The initialiser runs once even if several threads make the first call together.
  static const EVP_MD* const md = fetch_or_die("SHA2-256");
  return md;
}
const EVP_MD* sha512_md() {
  static const EVP_MD* const md = fetch_or_die("SHA2-512");
  return md;
}

std::array<uint8_t, 32> sha256_digest(ByteView bytes) { return one_shot<32>(sha256_md(), bytes); }
std::string sha256_hex(ByteView bytes) {
  auto d = sha256_digest(bytes);
  return hex_lower(d);
}
std::array<uint8_t, 64> sha512_digest(ByteView bytes) { return one_shot<64>(sha512_md(), bytes); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1)
    std::abort();
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
Sha256& Sha256::update(ByteView bytes) {
  // Skipping empty input means a null pointer with size 0 never reaches OpenSSL.
  if (!bytes.empty() &&
      EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1)
    std::abort();
  return *this;
}
Sha256& Sha256::update(std::string_view text) {
  return update(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
// Finalising ends the computation and nothing here restarts the context, so call this once and do
// not update afterwards.
std::array<uint8_t, 32> Sha256::finish() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != 32)
    std::abort();
  return out;
}

namespace {
// An absent actor counts as 0, the same as an entry whose counter is 0. If an actor is repeated,
// its first entry wins.
uint64_t counter_of(std::span<const VersionEntry> v, const std::array<uint8_t, 16>& actor) {
  for (const auto& e : v)
    if (e.actor_id == actor) return e.counter;
  return 0;
}
}  // namespace

VersionOrder compare_version_vectors(std::span<const VersionEntry> first,
                                     std::span<const VersionEntry> second) {
  // Decided before any comparison, so two empty vectors also give FirstEmpty.
  if (first.empty()) return VersionOrder::FirstEmpty;
  bool first_greater = false;
  bool second_greater = false;
  auto visit = [&](const std::array<uint8_t, 16>& actor) {
    uint64_t a = counter_of(first, actor);
    uint64_t b = counter_of(second, actor);
    if (a > b) first_greater = true;
    if (b > a) second_greater = true;
  };
  // Both lists are walked so that actors present in only one are compared too. Shared actors are
  // visited twice, which is harmless because the flags are only ever set.
  for (const auto& e : first) visit(e.actor_id);
  for (const auto& e : second) visit(e.actor_id);
  // Equal vectors and a first that is purely behind both give NotAhead. With first {A:3, B:1} and
  // second {A:2, B:4}, both flags are set and the answer is Concurrent.
  if (!first_greater) return VersionOrder::NotAhead;
  return second_greater ? VersionOrder::Concurrent : VersionOrder::Ahead;
}

std::optional<SigningKeys> parse_signing_keys_hex(std::string_view ed25519_hex,
                                                  std::string_view ml_dsa_hex) {
  auto ed = parse_lower_hex_32(ed25519_hex);
  if (!ed) return std::nullopt;
  // The lowercase test is needed here because decode_hex_vec accepts either case.
  if (ml_dsa_hex.size() != 2 * kMlDsa65VerifyingKeyBytes || !is_lower_hex(ml_dsa_hex))
    return std::nullopt;
  auto dsa = decode_hex_vec(ml_dsa_hex);
  if (!dsa) return std::nullopt;
  return SigningKeys{*ed, std::move(*dsa)};
}

}  // namespace zuvo
