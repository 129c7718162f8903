// Attachment ids and the sealed attachment blob.
#include "core/plugins/attachments/blob.h"

#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "protocol/attachment_blob_format.h"
#include "protocol/context_labels.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"

namespace zuvo::attachments {
namespace {

// Computes an attachment's content id and seals or opens its blob under two nested keys. Sealing
// wraps the content key under the items key, then passes header, ciphertext and commitment to a
// sink; the buffered builder is the same stream with a sink that appends. Opening checks the
// layout, then the items key id, then the wrapped key, and the content last. Both directions build
// the associated data from the caller's ids and content type, so sealer and opener must be given
// the same values.
constexpr std::string_view kDecodeTarget = "protocol::attachment_blob";
// The length field counts content plus 32 bytes, so an empty attachment gives 32 and a full 64 MiB
// one gives 67108896.
constexpr uint32_t kMinCiphertext = 32;
constexpr uint64_t kMaxCiphertext = kMaxAttachmentBytes + 32;

// The attachment id is part of these bytes, so a key wrapped for one attachment does not open
// under the id of another.
Bytes key_wrap_aad(bool v2, Id16View items_key_id, AttachmentIdView id) {
  Bytes aad;
  aad.reserve(59);
  detail::append(aad, v2 ? labels::kAadPrefixV2 : labels::kAadPrefixV1);
  aad.push_back(v2 ? 2 : 1);
  detail::append(aad, ByteView(items_key_id));
  detail::append(aad, ByteView(id));
  return aad;
}

// Returning the error value lets a check log and leave in one statement. With log false the stage
// still reaches the caller.
std::unexpected<AttachmentBlobDecodeStage> fail(AttachmentBlobDecodeStage s, bool log) {
  if (log)
    log_event(LogLevel::Debug, kDecodeTarget, {{"message", "decode_attachment_blob failed"}, {"stage", decode_stage_name(s)}});
  return std::unexpected(s);
}

}  // namespace

const char* decode_stage_name(AttachmentBlobDecodeStage s) {
  switch (s) {
    case AttachmentBlobDecodeStage::Parse: return "Parse";
    case AttachmentBlobDecodeStage::ItemsKeyIdMismatch: return "ItemsKeyIdMismatch";
    case AttachmentBlobDecodeStage::OuterAead: return "OuterAead";
    case AttachmentBlobDecodeStage::InnerAead: return "InnerAead";
  }
  // Reached only by a value outside the enumerators.
  return "Parse";
}

namespace {
// OpenSSL's HMAC, fetched once for the process and never freed.
EVP_MAC* hmac_mac() {
  // A failed fetch is kept as null for the whole process; each hasher then starts out failed.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
}  // namespace

// HKDF-Extract with the subkey as salt is HMAC-SHA256 keyed by it; one pass
// over the content, without the copy of it the KDF interface makes. OpenSSL's
// digest uses the processor's SHA instructions, several times the speed of a
// portable one on a large attachment.
struct AttachmentContentIdHasher::State {
  EVP_MAC_CTX* ctx = nullptr;
  // Sticky: once set, update() ignores its input and finish() gives none.
  bool failed = false;
  ~State() { EVP_MAC_CTX_free(ctx); }
};

AttachmentContentIdHasher::AttachmentContentIdHasher(KeyView owner_key) : state_(std::make_unique<State>()) {
  const Key32 k = derive_subkey_v1(owner_key, SubkeyLabel::AttachmentIdHmac);
  // A writable array, because the OpenSSL constructor takes a char pointer; the size 0 passed
  // below makes it measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  State& s = *state_;
  s.ctx = hmac_mac() ? EVP_MAC_CTX_new(hmac_mac()) : nullptr;
  s.failed = s.ctx == nullptr || EVP_MAC_init(s.ctx, k.data(), k.size(), params) != 1;
}

// Defaulted here rather than in the header because unique_ptr can only destroy State where the
// type is complete.
AttachmentContentIdHasher::~AttachmentContentIdHasher() = default;

void AttachmentContentIdHasher::update(ByteView chunk) {
  State& s = *state_;
  if (!s.failed && !chunk.empty()) s.failed = EVP_MAC_update(s.ctx, chunk.data(), chunk.size()) != 1;
}

std::optional<AttachmentId> AttachmentContentIdHasher::finish() {
  State& s = *state_;
  AttachmentId id;
  size_t len = 0;
  // The output buffer is 32 bytes, the length of a SHA-256 MAC; any other reported length counts
  // as failure.
  if (s.failed || EVP_MAC_final(s.ctx, id.data(), &len, id.size()) != 1 || len != id.size()) return std::nullopt;
  // A finalised MAC context cannot continue without a new init, so this makes a second finish()
  // give none and later updates do nothing.
  s.failed = true;  // spent
  return id;
}

AttachmentId attachment_content_id(KeyView owner_key, ByteView content) {
  AttachmentContentIdHasher hasher(owner_key);
  hasher.update(content);
  if (auto id = hasher.finish()) return *id;
  // Falls back to the one-shot extract when OpenSSL's MAC fails. HKDF-Extract is HMAC with the
  // salt as key, so the id is the same and does not depend on which path ran.
  const Key32 k = derive_subkey_v1(owner_key, SubkeyLabel::AttachmentIdHmac);
  return hkdf_sha256_extract(k.view(), content);
}

std::optional<AttachmentId> parse_attachment_id_hex(std::string_view text) {
  // Upper-case digits are refused, so an id has exactly one accepted spelling.
  if (text.size() != 64 || !is_lower_hex(text)) return std::nullopt;
  return decode_hex_32(text);
}

std::string attachment_id_hex(const AttachmentId& id) { return hex_lower(ByteView(id)); }

Bytes attachment_key_wrap_aad_v1(Id16View items_key_id, AttachmentIdView id) {
  return key_wrap_aad(false, items_key_id, id);
}
Bytes attachment_key_wrap_aad_v2(Id16View items_key_id, AttachmentIdView id) {
  return key_wrap_aad(true, items_key_id, id);
}

// Every refusal that does not come from the sink happens before the first emit, so only SinkFailed
// can leave partial output behind. The wrap nonce must not repeat under one items key, nor the
// content nonce under one content key.
Result<void, AttachmentBlobSealError> stream_attachment_blob(bool version5, KeyView items_key, Id16View items_key_id,
                                                             AttachmentIdView id, ByteView content_type,
                                                             ByteView content, KeyView content_key,
                                                             NonceView wrap_nonce, NonceView content_nonce,
                                                             const BlobPieceSink& emit) {
  using E = AttachmentBlobSealError;
  if (content.size() > kMaxAttachmentBytes) return std::unexpected(E::PlaintextTooLarge);
  const Bytes wrap_aad = key_wrap_aad(version5, items_key_id, id);
  auto wrapped = aead_seal(items_key, wrap_nonce, ByteView(content_key), wrap_aad);
  // The header stores this length as the fixed bytes 00 40 and the reader accepts nothing else, so
  // a wrapped key of another size must not be written.
  if (!wrapped || wrapped->size() != 64) return std::unexpected(E::AeadFailed);
  const Bytes aad = version5 ? attachment_blob_aad_v2(items_key_id, id, content_type)
                             : attachment_blob_aad_v1(items_key_id, id, content_type);
  auto sealer = AeadSealStream::start(content_key, content_nonce, aad);
  if (!sealer) return std::unexpected(E::AeadFailed);
  // The length goes into the header before any content is sealed. That works because the
  // ciphertext is as long as the content and only the commitment is added.
  const uint64_t sealed_size = uint64_t{content.size()} + kAeadCommitmentBytes;
  if (sealed_size > UINT32_MAX) return std::unexpected(E::PlaintextTooLarge);

  Bytes header;
  header.reserve(kBlobHeaderSize);
  append_magic(header, attachment_blob_magic(version5 ? BlobForm::V2 : BlobForm::V1));
  header.push_back(version5 ? 2 : 1);
  header.push_back(0);
  detail::append(header, ByteView(items_key_id));
  detail::append(header, ByteView(wrap_nonce));
  header.push_back(0x00);
  header.push_back(0x40);
  detail::append(header, *wrapped);
  detail::append(header, ByteView(content_nonce));
  detail::append_u32be(header, static_cast<uint32_t>(sealed_size));
  if (!emit(header)) return std::unexpected(E::SinkFailed);

  // The pieces hold ciphertext only; one buffer serves every piece.
  Bytes piece(std::min(content.size(), kBlobStreamChunk));
  // Content of 600000 bytes goes out as pieces of 262144, 262144 and 75712. Empty content skips
  // the loop, leaving just header and commitment.
  for (size_t at = 0; at < content.size(); at += kBlobStreamChunk) {
    const ByteView in = content.subspan(at, std::min(kBlobStreamChunk, content.size() - at));
    sealer->update(in, piece.data());
    if (!emit(ByteView(piece.data(), in.size()))) return std::unexpected(E::SinkFailed);
  }
  // The commitment covers the whole stream, so it can only be computed after the last update and
  // goes at the end of the blob.
  const auto commitment = sealer->finish();
  if (!emit(ByteView(commitment))) return std::unexpected(E::SinkFailed);
  return {};
}

Result<Bytes, AttachmentBlobSealError> build_attachment_blob(bool version5, KeyView items_key, Id16View items_key_id,
                                                             AttachmentIdView id, ByteView content_type,
                                                             ByteView content, KeyView content_key,
                                                             NonceView wrap_nonce, NonceView content_nonce) {
  Bytes out;
  // Oversized content skips the reservation, since the call below refuses it anyway.
  if (content.size() <= kMaxAttachmentBytes) out.reserve(kBlobHeaderSize + content.size() + kAeadCommitmentBytes);
  TRY_VOID(stream_attachment_blob(version5, items_key, items_key_id, id, content_type, content, content_key,
                                  wrap_nonce, content_nonce, [&out](ByteView piece) {
                                    detail::append(out, piece);
                                    // This sink never refuses a piece, so SinkFailed cannot come
                                    // out of this function.
                                    return true;
                                  }));
  return out;
}

namespace {
struct FreshBlobSecrets {
  Key32 content_key;
  Nonce24 wrap_nonce{}, content_nonce{};
  // Stops at the first failed draw; the values may be used only after true, as a partly drawn set
  // would hold predictable parts.
  bool draw() {
    return secure_random(content_key.span()) && secure_random(wrap_nonce) && secure_random(content_nonce);
  }
};
}  // namespace

Result<void, AttachmentBlobSealError> stream_new_attachment_blob(bool version5, KeyView items_key,
                                                                 Id16View items_key_id, AttachmentIdView id,
                                                                 ByteView content_type, ByteView content,
                                                                 const BlobPieceSink& emit) {
  FreshBlobSecrets f;
  if (!f.draw()) return std::unexpected(AttachmentBlobSealError::CsprngUnavailable);
  return stream_attachment_blob(version5, items_key, items_key_id, id, content_type, content, f.content_key.span(),
                                f.wrap_nonce, f.content_nonce, emit);
}

Result<Bytes, AttachmentBlobSealError> encode_attachment_blob(bool version5, KeyView items_key, Id16View items_key_id,
                                                              AttachmentIdView id, ByteView content_type,
                                                              ByteView content) {
  FreshBlobSecrets f;
  if (!f.draw()) return std::unexpected(AttachmentBlobSealError::CsprngUnavailable);
  return build_attachment_blob(version5, items_key, items_key_id, id, content_type, content, f.content_key.span(),
                               f.wrap_nonce, f.content_nonce);
}

Result<SecretBytes, AttachmentBlobDecodeStage> decode_attachment_blob(ByteView blob, AttachmentIdView id,
                                                                      ByteView content_type, KeyView items_key,
                                                                      Id16View items_key_id) {
  using S = AttachmentBlobDecodeStage;
  // The magic takes 4 bytes, so a shorter blob has no version yet and its failure is logged.
  if (blob.size() < 4) return fail(S::Parse, true);
  const auto form = read_attachment_blob_form(blob);
  const bool v5 = form == BlobForm::V2;
  const bool log = !v5;  // the version-5 reader fails quietly
  // This must precede the fixed offsets read below, the highest of which ends at byte 139.
  if (blob.size() < kBlobHeaderSize) return fail(S::Parse, log);
  if (!form) return fail(S::Parse, log);
  if (blob[4] != (v5 ? 2 : 1) || blob[5] != 0) return fail(S::Parse, log);
  if (blob[46] != 0x00 || blob[47] != 0x40) return fail(S::Parse, log);
  const uint32_t n = detail::read_u32be(blob.data() + 136);
  // The exact size match refuses truncated blobs and trailing bytes alike: 1000 bytes of content
  // need n = 1032 and a blob of 1172.
  if (n < kMinCiphertext || n > kMaxCiphertext || blob.size() != kBlobHeaderSize + n) return fail(S::Parse, log);
  // Checked before any decryption, so a blob sealed under a different items key is reported as
  // such and not as a failed open.
  if (!ct_equal(blob.subspan(6, 16), ByteView(items_key_id))) return fail(S::ItemsKeyIdMismatch, log);
  const Bytes wrap_aad = key_wrap_aad(v5, items_key_id, id);
  auto content_key = aead_open(items_key, NonceView(blob.subspan<22, 24>()), blob.subspan(48, 64), wrap_aad);
  // A wrong attachment id shows up at this stage, because the wrap's associated data contains it.
  if (!content_key || content_key->size() != 32) return fail(S::OuterAead, log);
  const Bytes aad = v5 ? attachment_blob_aad_v2(items_key_id, id, content_type)
                       : attachment_blob_aad_v1(items_key_id, id, content_type);
  auto plain = aead_open(std::span<const uint8_t, 32>(content_key->data(), 32), NonceView(blob.subspan<112, 24>()),
                         blob.subspan(kBlobHeaderSize), aad);
  // The content type enters only the content's associated data, so a wrong one passes the key
  // unwrap and fails here.
  if (!plain) return fail(S::InnerAead, log);
  return std::move(*plain);
}

}  // namespace zuvo::attachments
