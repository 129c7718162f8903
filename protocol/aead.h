// The key-committing sealing primitive and the sealed-blob envelope.
//
// aead_seal is XChaCha20-Poly1305 whose 16-byte Poly1305 tag T is never
// written; in its place the output carries a 32-byte commitment
//   H = SHA-256(key ‖ nonce ‖ u32be(|aad|) ‖ aad ‖ T)
// so a sealed output is exactly plaintext length + 32 bytes.
//
// Sealed blob (34-byte header, then the aead_seal output):
//   magic (4) ‖ version 1 (1) ‖ kind byte (1) ‖ nonce (24) ‖ u32be ciphertext length ‖ ciphertext
// AAD forms (29 + label bytes):
//   version prefix (10) ‖ form byte 1|2 ‖ u16be label length ‖ label ‖ 16-byte id
// Magics ending in '1' use form 1, magics ending in '5' form 2.
//
// seal_blob / open_blob take a BlobForm and a BlobRecordKind (magics, kind
// byte, label, cap); AeadSealStream seals chunk by chunk, the same bytes as
// aead_seal. From kAeadOpenSslFromBytes (640) bytes of content, ChaCha20 and
// Poly1305 run through OpenSSL's vector code (fetched once); shorter content,
// or an OpenSSL that fails to start, goes through libsodium's portable code.
// detail::AeadEngine pins one engine for the tests that compare them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/kdf.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

inline constexpr size_t kAeadKeyBytes = 32;
inline constexpr size_t kAeadNonceBytes = 24;
inline constexpr size_t kAeadCommitmentBytes = 32;  // sealed length = plaintext + 32

using KeyView = std::span<const uint8_t, 32>;
using NonceView = std::span<const uint8_t, 24>;
using Id16View = std::span<const uint8_t, 16>;
using Nonce24 = std::array<uint8_t, 24>;

enum class AeadError : uint8_t { Failed };

// Fails only for an AAD of 2^32 bytes or more.
Result<Bytes, AeadError> aead_seal(KeyView key, NonceView nonce, ByteView plaintext, ByteView aad);
// Fails when `sealed` is shorter than 32 bytes, the AAD is 2^32 bytes or
// longer, or the commitment does not verify (checked before decrypting).
Result<SecretBytes, AeadError> aead_open(KeyView key, NonceView nonce, ByteView sealed,
                                         ByteView aad);

// aead_seal in pieces, for contents too large to hold twice: the output is
// the chunks of `update` followed by `finish`, byte for byte what aead_seal
// gives. Every chunk but the last must be a multiple of 64 bytes.
class AeadSealStream {
 public:
  static constexpr size_t kChunkAlign = 64;
  // Fails only for an AAD of 2^32 bytes or more.
  static Result<AeadSealStream, AeadError> start(KeyView key, NonceView nonce, ByteView aad);
  AeadSealStream(AeadSealStream&&) noexcept;
  AeadSealStream& operator=(AeadSealStream&&) = delete;
  ~AeadSealStream();
  // Writes in.size() bytes of ciphertext at `out` (which may be in.data()).
  // A misaligned earlier chunk is a programming error and stops the process.
  void update(ByteView in, uint8_t* out);
  // The 32-byte commitment that ends the output; the stream is spent.
  std::array<uint8_t, 32> finish();

 private:
  struct State;
  explicit AeadSealStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Error of sealing and opening blobs; owners index tables by the code.
enum class BlobOpenError : uint8_t {
  HeaderTooShort = 0,
  MagicMismatch = 1,
  ProtocolVersionMismatch = 2,
  KindMismatch = 3,
  CiphertextLenOverflow = 4,
  CiphertextTruncated = 5,
  AeadFail = 6,
  PlaintextTooLarge = 7,
  RandomnessUnavailable = 8,
};
// Log name of codes 0, 1, 2, 4, 5, 6 and 8; nullptr for 3 and 7 (named by owners).
const char* blob_open_error_log_name(BlobOpenError e);

inline constexpr size_t kBlobHeaderBytes = 34;
inline constexpr uint8_t kBlobVersion = 1;

// A 4-byte ASCII kind magic such as "ZUM5".
using Magic = std::string_view;

enum class BlobForm : uint8_t { V1 = 1, V2 = 2 };

Bytes blob_aad_v1(std::string_view label, Id16View id);
Bytes blob_aad_v2(std::string_view label, Id16View id);
Bytes blob_aad(BlobForm form, std::string_view label, Id16View id);

Result<Bytes, BlobOpenError> write_sealed_blob(KeyView key, Magic magic, uint8_t kind_byte,
                                               ByteView aad, uint64_t cap, ByteView plaintext,
                                               NonceView nonce);
// Draws the nonce from the OS random source before anything else.
Result<Bytes, BlobOpenError> seal_blob_with_aad(KeyView key, Magic magic, uint8_t kind_byte,
                                                ByteView aad, uint64_t cap, ByteView plaintext);

// A record family sealed in the two-form blob envelope: its magic in each
// form, the kind byte it is written with, its AAD label and its plaintext cap.
struct BlobRecordKind {
  Magic magic_v1;
  Magic magic_v2;
  uint8_t kind_byte;
  std::string_view label;
  uint64_t cap;
  Magic magic(BlobForm form) const { return form == BlobForm::V2 ? magic_v2 : magic_v1; }
};

inline constexpr BlobForm blob_form(bool use_v2) { return use_v2 ? BlobForm::V2 : BlobForm::V1; }

Result<Bytes, BlobOpenError> seal_blob(BlobForm form, const BlobRecordKind& kind, KeyView key, Id16View id,
                                       ByteView plaintext);

// Checks in order: length, magic, version byte, kind byte, declared length
// against cap + 32, truncation, then the commitment. Bytes after the
// ciphertext are ignored.
Result<SecretBytes, BlobOpenError> open_blob(BlobForm form, const BlobRecordKind& kind, KeyView key,
                                             Id16View id, ByteView blob);
// open_blob, then the exact-length rule of some kinds: bytes after the
// ciphertext are refused with CiphertextTruncated (the plaintext is wiped).
Result<SecretBytes, BlobOpenError> open_blob_exact(BlobForm form, const BlobRecordKind& kind, KeyView key,
                                                   Id16View id, ByteView blob);
// As open_blob with a caller-built AAD and a set of accepted kind bytes (an
// empty set accepts nothing).
Result<SecretBytes, BlobOpenError> open_blob_inline_aad(KeyView key, Magic magic,
                                                        std::span<const uint8_t> accepted_kinds,
                                                        ByteView aad, uint64_t cap, ByteView blob);

// Form of a two-form kind from the blob's magic: shorter than 4 bytes gives
// HeaderTooShort; another magic gives MagicMismatch (HeaderTooShort when the
// blob is shorter than 34 bytes).
Result<BlobForm, BlobOpenError> blob_form_from_magic(ByteView blob, Magic magic_v1, Magic magic_v2);
inline Result<BlobForm, BlobOpenError> blob_form_from_magic(ByteView blob, const BlobRecordKind& kind) {
  return blob_form_from_magic(blob, kind.magic_v1, kind.magic_v2);
}

// The declared ciphertext length of a blob with a full header (bytes 30..33).
uint32_t blob_declared_length(ByteView blob);

// ---- Per-kind AAD builders ---------------------------------------------------
// 37 bytes: form-1 prefix, 1, u16be 13, password-wrap label, KDF serial form.
Bytes password_wrap_aad_v1(const KdfParams& kdf);
// The same in form 2 (vault meta version 2 and later).
Bytes password_wrap_aad_v2(const KdfParams& kdf);
// 37 bytes, recovery-wrap label, the given form.
Bytes recovery_wrap_aad(BlobForm form, const KdfParams& kdf);
// 44 bytes, or 52 with a sequence number.
Bytes awareness_frame_aad(Id16View id, std::optional<uint64_t> sequence);
// 43 bytes: form-2 prefix, 2, note id, second id.
Bytes note_blob_aad(Id16View note_id, Id16View second_id);
// 61 + n bytes: prefix, form byte, 16-byte id, 32-byte id, u16be n, n bytes.
Bytes attachment_blob_aad_v1(Id16View id16, std::span<const uint8_t, 32> id32, ByteView extra);
Bytes attachment_blob_aad_v2(Id16View id16, std::span<const uint8_t, 32> id32, ByteView extra);

namespace detail {
// Appends a u16be length and the bytes; a length above 65,535 is a
// programming error and stops the process.
void append_u16_prefixed(Bytes& out, ByteView bytes);
void append_u16_prefixed(Bytes& out, std::string_view text);
void append(Bytes& out, ByteView bytes);
void append(Bytes& out, std::string_view text);
void append_u32be(Bytes& out, uint32_t v);
void append_u64be(Bytes& out, uint64_t v);
uint32_t read_u32be(const uint8_t* p);
uint64_t read_u64be(const uint8_t* p);
[[noreturn]] void programming_error(const char* message);

// The inner constructions, exposed for the known-answer tests: ChaCha20-
// Poly1305 of RFC 8439 and XChaCha20-Poly1305, each giving C and the tag T.
struct DetachedSeal {
  Bytes ciphertext;
  std::array<uint8_t, 16> tag{};
};
DetachedSeal chacha20_poly1305_detached(KeyView key, std::span<const uint8_t, 12> nonce,
                                        ByteView plaintext, ByteView aad);
DetachedSeal xchacha20_poly1305_detached(KeyView key, NonceView nonce, ByteView plaintext,
                                         ByteView aad);
// HChaCha20 of the key and the first 16 nonce bytes.
std::array<uint8_t, 32> hchacha20(KeyView key, std::span<const uint8_t, 16> input);

// Which code runs ChaCha20 and Poly1305 under the subkey in aead_seal and
// aead_open; the bytes are the same either way. Auto, what they use, takes
// OpenSSL's vector code for content of kAeadOpenSslFromBytes or more and the
// portable code for shorter content (where OpenSSL's context set-up costs
// more than it saves) or when OpenSSL cannot start. The other two pin one
// for the tests that compare them; OpenSsl then fails instead of falling back.
enum class AeadEngine : uint8_t { Auto, Portable, OpenSsl };
inline constexpr size_t kAeadOpenSslFromBytes = 640;
// aead_seal writing C ‖ H (plaintext.size() + 32 bytes) at `out`, which may
// be plaintext.data() itself.
Result<void, AeadError> aead_seal_into(AeadEngine engine, KeyView key, NonceView nonce,
                                       ByteView plaintext, ByteView aad, uint8_t* out);
Result<SecretBytes, AeadError> aead_open_with(AeadEngine engine, KeyView key, NonceView nonce,
                                              ByteView sealed, ByteView aad);
}  // namespace detail

}  // namespace zuvo
