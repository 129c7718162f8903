// The key-committing AEAD and the sealed-blob envelope.
#include "protocol/aead.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "protocol/context_labels.h"
#include "protocol/hex.h"

namespace zuvo {

namespace detail {
[[noreturn]] void programming_error(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::abort();
}
void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void append_u16_prefixed(Bytes& out, ByteView bytes) {
  if (bytes.size() > 0xffff)
    programming_error("length-prefixed bytes longer than u16 length-prefix can encode");
  out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
  out.push_back(static_cast<uint8_t>(bytes.size()));
  append(out, bytes);
}
void append_u16_prefixed(Bytes& out, std::string_view text) {
  append_u16_prefixed(out, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
void append_u32be(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void append_u64be(Bytes& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
uint32_t read_u32be(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t read_u64be(const uint8_t* p) {
  return (uint64_t{read_u32be(p)} << 32) | uint64_t{read_u32be(p + 4)};
}
}  // namespace detail

using detail::append;
using detail::append_u16_prefixed;
using detail::append_u32be;
using detail::append_u64be;
using detail::AeadEngine;

namespace {

constexpr uint64_t kAadLimit = uint64_t{1} << 32;

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) detail::programming_error("libsodium failed to initialise");
}

// XChaCha20 segments: the HChaCha20 subkey and the 12-byte ChaCha20 nonce.
struct XChaChaState {
  uint8_t subkey[32];
  uint8_t nonce12[12];
  uint8_t poly_key[32];
  ~XChaChaState() {
    secure_wipe(subkey, sizeof subkey);
    secure_wipe(nonce12, sizeof nonce12);
    secure_wipe(poly_key, sizeof poly_key);
  }
};

// The Poly1305 key: the first 32 bytes of ChaCha20 block 0.
void portable_poly_key(XChaChaState& st) {
  uint8_t block0[64] = {0};
  crypto_stream_chacha20_ietf(block0, sizeof block0, st.nonce12, st.subkey);
  std::memcpy(st.poly_key, block0, 32);
  secure_wipe(block0, sizeof block0);
}

void chacha_setup(XChaChaState& st, const uint8_t subkey[32], const uint8_t nonce12[12]) {
  std::memcpy(st.subkey, subkey, 32);
  std::memcpy(st.nonce12, nonce12, 12);
  portable_poly_key(st);
}

// The subkey and the 12-byte nonce (4 zero bytes, then the last 8 nonce
// bytes), without the Poly1305 key.
void xchacha_subkey(XChaChaState& st, KeyView key, NonceView nonce) {
  crypto_core_hchacha20(st.subkey, nonce.data(), key.data(), nullptr);
  std::memset(st.nonce12, 0, 4);
  std::memcpy(st.nonce12 + 4, nonce.data() + 16, 8);
}

void xchacha_setup(XChaChaState& st, KeyView key, NonceView nonce) {
  xchacha_subkey(st, key, nonce);
  portable_poly_key(st);
}

// The RFC 8439 MAC input, handed to `update` in segments: AAD, zeros to a
// multiple of 16, C, zeros to a multiple of 16, then the two lengths as
// little-endian u64s.
template <typename Update>
void poly1305_input(ByteView aad, ByteView c, Update&& update) {
  static const uint8_t kZeros[16] = {0};
  uint8_t lens[16];
  const uint64_t a = aad.size(), m = c.size();
  for (int i = 0; i < 8; ++i) {
    lens[i] = static_cast<uint8_t>(a >> (8 * i));
    lens[8 + i] = static_cast<uint8_t>(m >> (8 * i));
  }
  update(aad.data(), aad.size());
  update(kZeros, (16 - aad.size() % 16) % 16);
  update(c.data(), c.size());
  update(kZeros, (16 - c.size() % 16) % 16);
  update(lens, sizeof lens);
}

// The tag through libsodium's portable Poly1305.
void poly1305_tag(const XChaChaState& st, ByteView aad, ByteView c, uint8_t tag[16]) {
  crypto_onetimeauth_poly1305_state ps;
  crypto_onetimeauth_poly1305_init(&ps, st.poly_key);
  poly1305_input(aad, c, [&ps](const uint8_t* p, size_t n) {
    crypto_onetimeauth_poly1305_update(&ps, p, n);
  });
  crypto_onetimeauth_poly1305_final(&ps, tag);
  secure_wipe(&ps, sizeof ps);
}

// OpenSSL's implementations, fetched once and kept for the life of the
// process (as sha256_md() in hex.cc): a context started from EVP_chacha20()
// and the like looks its implementation up again on every start, about half
// a microsecond each time. Null when the provider lacks one; the portable
// code then does the work.
const EVP_CIPHER* chacha20_cipher() {
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  return cipher;
}
const EVP_CIPHER* chacha20_poly1305_cipher() {
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}
EVP_MAC* poly1305_mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return mac;
}

// OpenSSL clears a cipher context's key when the context is freed.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The tag through OpenSSL's Poly1305, whose vector code is about twice as
// fast on a few KB. False when it cannot start or fails. Final is called
// whenever the context exists: OpenSSL clears the Poly1305 state when it
// gives the tag, but a context freed before that keeps the key in the freed
// memory.
bool openssl_poly1305_tag(const XChaChaState& st, ByteView aad, ByteView c, uint8_t tag[16]) {
  EVP_MAC* mac = poly1305_mac();
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  if (!ctx) return false;
  bool ok = EVP_MAC_init(ctx, st.poly_key, sizeof st.poly_key, nullptr) == 1;
  poly1305_input(aad, c, [&](const uint8_t* p, size_t n) {
    if (ok && n != 0) ok = EVP_MAC_update(ctx, p, n) == 1;
  });
  size_t len = 0;
  ok = EVP_MAC_final(ctx, tag, &len, 16) == 1 && ok && len == 16;
  EVP_MAC_CTX_free(ctx);
  return ok;
}

// Runs a started OpenSSL cipher over `in` into `out`. OpenSSL works in place
// when `out` is exactly in.data(), and takes at most INT_MAX bytes a call.
bool openssl_update(EVP_CIPHER_CTX* ctx, ByteView in, uint8_t* out) {
  for (size_t at = 0; at < in.size();) {
    const int n = static_cast<int>(std::min<size_t>(in.size() - at, size_t{1} << 30));
    int written = 0;
    if (EVP_EncryptUpdate(ctx, out + at, &written, in.data() + at, n) != 1 || written != n)
      return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// OpenSSL's plain ChaCha20 under the subkey, started at block 0: that block
// gives the Poly1305 key (one more block for the running context costs less
// than a separate libsodium call for it), and the context is left at block 1
// for the content. The 16-byte IV is the little-endian block counter
// followed by the 12-byte nonce. Null when it cannot start.
CipherCtx start_openssl_chacha20(XChaChaState& st) {
  const EVP_CIPHER* cipher = chacha20_cipher();
  if (!cipher) return nullptr;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  uint8_t iv[16] = {0};
  std::memcpy(iv + 4, st.nonce12, sizeof st.nonce12);
  uint8_t block0[64] = {0};
  const bool ok = EVP_EncryptInit_ex2(ctx.get(), cipher, st.subkey, iv, nullptr) == 1 &&
                  openssl_update(ctx.get(), ByteView(block0, sizeof block0), block0);
  if (ok) std::memcpy(st.poly_key, block0, sizeof st.poly_key);
  secure_wipe(iv, sizeof iv);
  secure_wipe(block0, sizeof block0);
  if (!ok) return nullptr;
  return ctx;
}

bool wants_openssl(AeadEngine engine, size_t content) {
  return engine == AeadEngine::OpenSsl ||
         (engine == AeadEngine::Auto && content >= detail::kAeadOpenSslFromBytes);
}

// Makes the Poly1305 key and, when the engine wants OpenSSL for `content`
// bytes and it starts, the OpenSSL context standing at block 1; otherwise
// `ctx` stays null and the portable code makes the key. False only when the
// engine is pinned to OpenSSL and OpenSSL fails.
bool begin_chacha20(AeadEngine engine, size_t content, XChaChaState& st, CipherCtx& ctx) {
  if (wants_openssl(engine, content)) {
    ctx = start_openssl_chacha20(st);
    if (ctx) return true;
    if (engine == AeadEngine::OpenSsl) return false;
  }
  portable_poly_key(st);
  return true;
}

// ChaCha20 from block 1 over `in` into `out` (which may be in.data()):
// through `ctx` when begin_chacha20 started one, else the portable code.
// False only when the engine is pinned to OpenSSL and OpenSSL fails.
bool chacha20_xor(AeadEngine engine, EVP_CIPHER_CTX* ctx, const XChaChaState& st, ByteView in,
                  uint8_t* out) {
  if (ctx) {
    if (openssl_update(ctx, in, out)) return true;
    // Some of the input may already be overwritten: nothing to start over from.
    if (out == in.data()) detail::programming_error("OpenSSL's ChaCha20 failed in place");
    if (engine == AeadEngine::OpenSsl) return false;
  }
  if (!in.empty())
    crypto_stream_chacha20_ietf_xor_ic(out, in.data(), in.size(), st.nonce12, 1, st.subkey);
  return true;
}

// The Poly1305 tag over AAD and C, by the engine's choice. False only when it
// is pinned to OpenSSL and OpenSSL fails.
bool tag_over(AeadEngine engine, const XChaChaState& st, ByteView aad, ByteView c, uint8_t tag[16]) {
  if (wants_openssl(engine, c.size())) {
    if (openssl_poly1305_tag(st, aad, c, tag)) return true;
    if (engine == AeadEngine::OpenSsl) return false;
  }
  poly1305_tag(st, aad, c, tag);
  return true;
}

std::array<uint8_t, 32> commitment(KeyView key, NonceView nonce, ByteView aad,
                                   const uint8_t tag[16]) {
  uint8_t len_be[4] = {static_cast<uint8_t>(aad.size() >> 24), static_cast<uint8_t>(aad.size() >> 16),
                       static_cast<uint8_t>(aad.size() >> 8), static_cast<uint8_t>(aad.size())};
  Sha256 h;
  h.update(ByteView(key)).update(ByteView(nonce)).update(ByteView(len_be, 4)).update(aad);
  h.update(ByteView(tag, 16));
  return h.finish();
}

bool magic_ok(Magic m) { return m.size() == 4; }

bool has_magic(ByteView blob, Magic m) {
  return magic_ok(m) && blob.size() >= 4 && std::memcmp(blob.data(), m.data(), 4) == 0;
}

}  // namespace

namespace {
// Encrypts from block 1 into `out` and computes the tag.
void encrypt_and_tag(const XChaChaState& st, ByteView plaintext, ByteView aad, uint8_t* out,
                     uint8_t tag[16]) {
  if (!plaintext.empty())
    crypto_stream_chacha20_ietf_xor_ic(out, plaintext.data(), plaintext.size(), st.nonce12, 1,
                                       st.subkey);
  poly1305_tag(st, aad, ByteView(out, plaintext.size()), tag);
}
}  // namespace

namespace detail {
DetachedSeal chacha20_poly1305_detached(KeyView key, std::span<const uint8_t, 12> nonce,
                                        ByteView plaintext, ByteView aad) {
  ensure_sodium();
  XChaChaState st;
  chacha_setup(st, key.data(), nonce.data());
  DetachedSeal out;
  out.ciphertext.resize(plaintext.size());
  encrypt_and_tag(st, plaintext, aad, out.ciphertext.data(), out.tag.data());
  return out;
}
DetachedSeal xchacha20_poly1305_detached(KeyView key, NonceView nonce, ByteView plaintext,
                                         ByteView aad) {
  ensure_sodium();
  XChaChaState st;
  xchacha_setup(st, key, nonce);
  DetachedSeal out;
  out.ciphertext.resize(plaintext.size());
  encrypt_and_tag(st, plaintext, aad, out.ciphertext.data(), out.tag.data());
  return out;
}
std::array<uint8_t, 32> hchacha20(KeyView key, std::span<const uint8_t, 16> input) {
  ensure_sodium();
  std::array<uint8_t, 32> out{};
  crypto_core_hchacha20(out.data(), input.data(), key.data(), nullptr);
  return out;
}
}  // namespace detail

namespace detail {
// The OpenSSL engine runs plain ChaCha20 and Poly1305 as two calls rather
// than OpenSSL's ChaCha20-Poly1305, whose longer set-up makes it the slower
// of the two on a note-sized text; the bytes are the same.
Result<void, AeadError> aead_seal_into(AeadEngine engine, KeyView key, NonceView nonce,
                                       ByteView plaintext, ByteView aad, uint8_t* out) {
  if (aad.size() >= kAadLimit) return std::unexpected(AeadError::Failed);
  ensure_sodium();
  XChaChaState st;
  xchacha_subkey(st, key, nonce);
  CipherCtx ctx;
  uint8_t tag[16];
  const bool sealed = begin_chacha20(engine, plaintext.size(), st, ctx) &&
                      chacha20_xor(engine, ctx.get(), st, plaintext, out) &&
                      tag_over(engine, st, aad, ByteView(out, plaintext.size()), tag);
  if (!sealed) {
    secure_wipe(tag, sizeof tag);
    return std::unexpected(AeadError::Failed);
  }
  auto h = commitment(key, nonce, aad, tag);
  secure_wipe(tag, sizeof tag);
  std::memcpy(out + plaintext.size(), h.data(), h.size());
  return {};
}

// The stored value is H, not the tag, and OpenSSL's ChaCha20-Poly1305 does
// not give the tag it computes when decrypting: the tag is computed over C
// on its own, and C is decrypted only once the commitment verifies.
Result<SecretBytes, AeadError> aead_open_with(AeadEngine engine, KeyView key, NonceView nonce,
                                              ByteView sealed, ByteView aad) {
  if (sealed.size() < kAeadCommitmentBytes || aad.size() >= kAadLimit)
    return std::unexpected(AeadError::Failed);
  ensure_sodium();
  ByteView c = sealed.first(sealed.size() - kAeadCommitmentBytes);
  ByteView given = sealed.last(kAeadCommitmentBytes);
  XChaChaState st;
  xchacha_subkey(st, key, nonce);
  CipherCtx ctx;
  uint8_t tag[16];
  if (!begin_chacha20(engine, c.size(), st, ctx) || !tag_over(engine, st, aad, c, tag)) {
    secure_wipe(tag, sizeof tag);
    return std::unexpected(AeadError::Failed);
  }
  auto h = commitment(key, nonce, aad, tag);
  secure_wipe(tag, sizeof tag);
  if (!ct_equal(ByteView(h), given)) return std::unexpected(AeadError::Failed);
  SecretBytes plain(c.size());
  if (!chacha20_xor(engine, ctx.get(), st, c, plain.data())) return std::unexpected(AeadError::Failed);
  return plain;
}
}  // namespace detail

Result<Bytes, AeadError> aead_seal(KeyView key, NonceView nonce, ByteView plaintext, ByteView aad) {
  Bytes out(plaintext.size() + kAeadCommitmentBytes);
  TRY_VOID(detail::aead_seal_into(AeadEngine::Auto, key, nonce, plaintext, aad, out.data()));
  return out;
}

Result<SecretBytes, AeadError> aead_open(KeyView key, NonceView nonce, ByteView sealed,
                                         ByteView aad) {
  return detail::aead_open_with(AeadEngine::Auto, key, nonce, sealed, aad);
}

// The stream runs RFC 8439 ChaCha20-Poly1305 under the HChaCha20 subkey
// through OpenSSL, whose vector code seals large content several times as
// fast as the portable one; the bytes are the same. When OpenSSL cannot
// start, the portable construction does the work.
struct AeadSealStream::State {
  XChaChaState st;
  crypto_onetimeauth_poly1305_state poly;
  EVP_CIPHER_CTX* evp = nullptr;
  std::array<uint8_t, 32> key;
  Nonce24 nonce;
  Bytes aad;
  uint64_t length = 0;
  bool misaligned = false;
  ~State() {
    if (evp) EVP_CIPHER_CTX_free(evp);
    secure_wipe(&poly, sizeof poly);
    secure_wipe(key.data(), key.size());
    secure_wipe(nonce.data(), nonce.size());
  }
};

namespace {
EVP_CIPHER_CTX* start_openssl_seal(const XChaChaState& st, ByteView aad) {
  const EVP_CIPHER* cipher = chacha20_poly1305_cipher();
  if (!cipher || aad.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  int n = 0;
  if (EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, st.subkey, st.nonce12) == 1 &&
      (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1))
    return ctx;
  EVP_CIPHER_CTX_free(ctx);
  return nullptr;
}
}  // namespace

Result<AeadSealStream, AeadError> AeadSealStream::start(KeyView key, NonceView nonce, ByteView aad) {
  if (aad.size() >= kAadLimit) return std::unexpected(AeadError::Failed);
  ensure_sodium();
  auto s = std::make_unique<State>();
  xchacha_setup(s->st, key, nonce);
  std::memcpy(s->key.data(), key.data(), key.size());
  std::memcpy(s->nonce.data(), nonce.data(), nonce.size());
  s->aad.assign(aad.begin(), aad.end());
  s->evp = start_openssl_seal(s->st, aad);
  if (!s->evp) {
    static const uint8_t kZeros[16] = {0};
    crypto_onetimeauth_poly1305_init(&s->poly, s->st.poly_key);
    crypto_onetimeauth_poly1305_update(&s->poly, aad.data(), aad.size());
    crypto_onetimeauth_poly1305_update(&s->poly, kZeros, (16 - aad.size() % 16) % 16);
  }
  return AeadSealStream(std::move(s));
}

AeadSealStream::AeadSealStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
AeadSealStream::AeadSealStream(AeadSealStream&&) noexcept = default;
AeadSealStream::~AeadSealStream() = default;

void AeadSealStream::update(ByteView in, uint8_t* out) {
  State& s = *state_;
  if (in.empty()) return;
  if (s.misaligned) detail::programming_error("sealing stream chunk after a chunk of odd length");
  if (s.evp) {
    if (!openssl_update(s.evp, in, out)) detail::programming_error("the sealing stream's cipher failed");
  } else {
    // Block 0 keyed Poly1305; the content starts at block 1.
    crypto_stream_chacha20_ietf_xor_ic(out, in.data(), in.size(), s.st.nonce12,
                                       static_cast<uint32_t>(1 + s.length / 64), s.st.subkey);
    crypto_onetimeauth_poly1305_update(&s.poly, out, in.size());
  }
  s.length += in.size();
  s.misaligned = in.size() % kChunkAlign != 0;
}

std::array<uint8_t, 32> AeadSealStream::finish() {
  State& s = *state_;
  uint8_t tag[16];
  if (s.evp) {
    int n = 0;
    uint8_t rest[16];
    if (EVP_EncryptFinal_ex(s.evp, rest, &n) != 1 || n != 0 ||
        EVP_CIPHER_CTX_ctrl(s.evp, EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1)
      detail::programming_error("the sealing stream's cipher failed");
  } else {
    static const uint8_t kZeros[16] = {0};
    crypto_onetimeauth_poly1305_update(&s.poly, kZeros, (16 - s.length % 16) % 16);
    uint8_t lens[16];
    const uint64_t a = s.aad.size(), m = s.length;
    for (int i = 0; i < 8; ++i) {
      lens[i] = static_cast<uint8_t>(a >> (8 * i));
      lens[8 + i] = static_cast<uint8_t>(m >> (8 * i));
    }
    crypto_onetimeauth_poly1305_update(&s.poly, lens, sizeof lens);
    crypto_onetimeauth_poly1305_final(&s.poly, tag);
  }
  auto h = commitment(KeyView(s.key), NonceView(s.nonce), s.aad, tag);
  secure_wipe(tag, sizeof tag);
  state_.reset();
  return h;
}

const char* blob_open_error_log_name(BlobOpenError e) {
  switch (e) {
    case BlobOpenError::HeaderTooShort: return "header_too_short";
    case BlobOpenError::MagicMismatch: return "magic_mismatch";
    case BlobOpenError::ProtocolVersionMismatch: return "protocol_version_mismatch";
    case BlobOpenError::CiphertextLenOverflow: return "ciphertext_len_overflow";
    case BlobOpenError::CiphertextTruncated: return "ciphertext_truncated";
    case BlobOpenError::AeadFail: return "aead_fail";
    case BlobOpenError::RandomnessUnavailable: return "randomness_unavailable";
    case BlobOpenError::KindMismatch:
    case BlobOpenError::PlaintextTooLarge: return nullptr;
  }
  return nullptr;
}

Bytes blob_aad(BlobForm form, std::string_view label, Id16View id) {
  Bytes aad;
  aad.reserve(29 + label.size());
  append(aad, form == BlobForm::V2 ? labels::kAadPrefixV2 : labels::kAadPrefixV1);
  aad.push_back(static_cast<uint8_t>(form));
  append_u16_prefixed(aad, label);
  append(aad, ByteView(id));
  return aad;
}
Bytes blob_aad_v1(std::string_view label, Id16View id) { return blob_aad(BlobForm::V1, label, id); }
Bytes blob_aad_v2(std::string_view label, Id16View id) { return blob_aad(BlobForm::V2, label, id); }

Result<Bytes, BlobOpenError> write_sealed_blob(KeyView key, Magic magic, uint8_t kind_byte,
                                               ByteView aad, uint64_t cap, ByteView plaintext,
                                               NonceView nonce) {
  if (!magic_ok(magic)) detail::programming_error("blob magic must be 4 bytes");
  if (plaintext.size() > cap) return std::unexpected(BlobOpenError::PlaintextTooLarge);
  if (plaintext.size() + kAeadCommitmentBytes > UINT32_MAX)
    return std::unexpected(BlobOpenError::PlaintextTooLarge);
  if (aad.size() >= kAadLimit) return std::unexpected(BlobOpenError::AeadFail);
  // Sealed straight into the blob: one buffer, no copy of the ciphertext.
  const size_t sealed_size = plaintext.size() + kAeadCommitmentBytes;
  Bytes blob;
  blob.reserve(kBlobHeaderBytes + sealed_size);
  append(blob, magic);
  blob.push_back(kBlobVersion);
  blob.push_back(kind_byte);
  append(blob, ByteView(nonce));
  append_u32be(blob, static_cast<uint32_t>(sealed_size));
  blob.resize(kBlobHeaderBytes + sealed_size);
  if (!detail::aead_seal_into(AeadEngine::Auto, key, nonce, plaintext, aad,
                              blob.data() + kBlobHeaderBytes))
    return std::unexpected(BlobOpenError::AeadFail);
  return blob;
}

Result<Bytes, BlobOpenError> seal_blob_with_aad(KeyView key, Magic magic, uint8_t kind_byte,
                                                ByteView aad, uint64_t cap, ByteView plaintext) {
  Nonce24 nonce{};
  if (!secure_random(nonce)) return std::unexpected(BlobOpenError::RandomnessUnavailable);
  auto blob = write_sealed_blob(key, magic, kind_byte, aad, cap, plaintext, nonce);
  secure_wipe(nonce.data(), nonce.size());
  return blob;
}

Result<Bytes, BlobOpenError> seal_blob(BlobForm form, const BlobRecordKind& kind, KeyView key, Id16View id,
                                       ByteView plaintext) {
  Bytes aad = blob_aad(form, kind.label, id);
  return seal_blob_with_aad(key, kind.magic(form), kind.kind_byte, aad, kind.cap, plaintext);
}

namespace {
Result<SecretBytes, BlobOpenError> open_checked(KeyView key, Magic magic,
                                                std::span<const uint8_t> accepted_kinds,
                                                ByteView aad, uint64_t cap, ByteView blob) {
  if (blob.size() < kBlobHeaderBytes) return std::unexpected(BlobOpenError::HeaderTooShort);
  if (!has_magic(blob, magic)) return std::unexpected(BlobOpenError::MagicMismatch);
  if (blob[4] != kBlobVersion) return std::unexpected(BlobOpenError::ProtocolVersionMismatch);
  bool kind_ok = false;
  for (uint8_t k : accepted_kinds) kind_ok |= (blob[5] == k);
  if (!kind_ok) return std::unexpected(BlobOpenError::KindMismatch);
  Nonce24 nonce{};
  std::memcpy(nonce.data(), blob.data() + 6, nonce.size());
  uint64_t declared = detail::read_u32be(blob.data() + 30);
  if (declared > cap + kAeadCommitmentBytes) {
    secure_wipe(nonce.data(), nonce.size());
    return std::unexpected(BlobOpenError::CiphertextLenOverflow);
  }
  if (blob.size() - kBlobHeaderBytes < declared) {
    secure_wipe(nonce.data(), nonce.size());
    return std::unexpected(BlobOpenError::CiphertextTruncated);
  }
  auto plain = aead_open(key, nonce, blob.subspan(kBlobHeaderBytes, declared), aad);
  secure_wipe(nonce.data(), nonce.size());
  if (!plain) return std::unexpected(BlobOpenError::AeadFail);
  return std::move(*plain);
}
}  // namespace

Result<SecretBytes, BlobOpenError> open_blob(BlobForm form, const BlobRecordKind& kind, KeyView key,
                                             Id16View id, ByteView blob) {
  Bytes aad = blob_aad(form, kind.label, id);
  const uint8_t kinds[1] = {kind.kind_byte};
  return open_checked(key, kind.magic(form), kinds, aad, kind.cap, blob);
}

Result<SecretBytes, BlobOpenError> open_blob_exact(BlobForm form, const BlobRecordKind& kind, KeyView key,
                                                   Id16View id, ByteView blob) {
  auto plain = TRY(open_blob(form, kind, key, id, blob));
  if (blob.size() != kBlobHeaderBytes + uint64_t{blob_declared_length(blob)})
    return std::unexpected(BlobOpenError::CiphertextTruncated);  // `plain` wipes itself
  return plain;
}

Result<SecretBytes, BlobOpenError> open_blob_inline_aad(KeyView key, Magic magic,
                                                        std::span<const uint8_t> accepted_kinds,
                                                        ByteView aad, uint64_t cap, ByteView blob) {
  return open_checked(key, magic, accepted_kinds, aad, cap, blob);
}

Result<BlobForm, BlobOpenError> blob_form_from_magic(ByteView blob, Magic magic_v1, Magic magic_v2) {
  if (blob.size() < 4) return std::unexpected(BlobOpenError::HeaderTooShort);
  if (has_magic(blob, magic_v2)) return BlobForm::V2;
  if (has_magic(blob, magic_v1)) return BlobForm::V1;
  return std::unexpected(blob.size() >= kBlobHeaderBytes ? BlobOpenError::MagicMismatch
                                                         : BlobOpenError::HeaderTooShort);
}

uint32_t blob_declared_length(ByteView blob) {
  if (blob.size() < kBlobHeaderBytes) return 0;
  return detail::read_u32be(blob.data() + 30);
}

// ---- Per-kind AAD builders ---------------------------------------------------

namespace {
Bytes kdf_wrap_aad(BlobForm form, std::string_view label, const KdfParams& kdf) {
  Bytes aad;
  aad.reserve(37);
  append(aad, form == BlobForm::V2 ? labels::kAadPrefixV2 : labels::kAadPrefixV1);
  aad.push_back(static_cast<uint8_t>(form));
  append_u16_prefixed(aad, label);
  auto serial = kdf_params_serial(kdf);
  append(aad, ByteView(serial));
  return aad;
}
Bytes attachment_aad(BlobForm form, Id16View id16, std::span<const uint8_t, 32> id32,
                     ByteView extra) {
  Bytes aad;
  aad.reserve(61 + extra.size());
  append(aad, form == BlobForm::V2 ? labels::kAadPrefixV2 : labels::kAadPrefixV1);
  aad.push_back(static_cast<uint8_t>(form));
  append(aad, ByteView(id16));
  append(aad, ByteView(id32));
  append_u16_prefixed(aad, extra);
  return aad;
}
}  // namespace

Bytes password_wrap_aad_v1(const KdfParams& kdf) {
  return kdf_wrap_aad(BlobForm::V1, labels::kAadPasswordWrap, kdf);
}
Bytes password_wrap_aad_v2(const KdfParams& kdf) {
  return kdf_wrap_aad(BlobForm::V2, labels::kAadPasswordWrap, kdf);
}
Bytes recovery_wrap_aad(BlobForm form, const KdfParams& kdf) {
  return kdf_wrap_aad(form, labels::kAadRecoveryWrap, kdf);
}

Bytes awareness_frame_aad(Id16View id, std::optional<uint64_t> sequence) {
  Bytes aad = blob_aad_v2(labels::kAadAwarenessFrame, id);
  if (sequence) append_u64be(aad, *sequence);
  return aad;
}

Bytes note_blob_aad(Id16View note_id, Id16View second_id) {
  Bytes aad;
  aad.reserve(43);
  append(aad, labels::kAadPrefixV2);
  aad.push_back(2);
  append(aad, ByteView(note_id));
  append(aad, ByteView(second_id));
  return aad;
}

Bytes attachment_blob_aad_v1(Id16View id16, std::span<const uint8_t, 32> id32, ByteView extra) {
  return attachment_aad(BlobForm::V1, id16, id32, extra);
}
Bytes attachment_blob_aad_v2(Id16View id16, std::span<const uint8_t, 32> id32, ByteView extra) {
  return attachment_aad(BlobForm::V2, id16, id32, extra);
}

}  // namespace zuvo
