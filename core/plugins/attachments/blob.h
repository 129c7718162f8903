// Attachment ids and the sealed attachment blob (the file named by the id in
// "attachments"). Integers big-endian:
//
//   0   4  magic "ZUA1" | "ZUA5"
//   4   1  layout version 1 | 2
//   5   1  reserved, 0
//   6  16  items key id
//  22  24  key-wrap nonce
//  46   2  sealed content key length, always 64
//  48  64  content key sealed under the items key
// 112  24  content nonce
// 136   4  ciphertext length n
// 140   n  content sealed under the content key (n = length + 32)
//
// Key-wrap AAD (59): form prefix ‖ form byte ‖ items key id ‖ attachment id.
// Content AAD (61 + L): the same ‖ u16 L ‖ content type (L bytes).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/aead.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::attachments {

using AttachmentId = std::array<uint8_t, 32>;
using AttachmentIdView = std::span<const uint8_t, 32>;

inline constexpr size_t kBlobHeaderSize = 140;
inline constexpr uint64_t kMaxAttachmentBytes = 67'108'864;  // 64 MiB
inline constexpr std::string_view kAttachmentsDirName = "attachments";

// HMAC-SHA256 of the content under the content-id subkey of the owner-held
// key (version-1 label family for every vault).
AttachmentId attachment_content_id(KeyView owner_key, ByteView content);

// The same id over content handed in chunks, in order. finish() gives none
// when the digest could not be set up; attachment_content_id over the whole
// content still answers then.
class AttachmentContentIdHasher {
 public:
  explicit AttachmentContentIdHasher(KeyView owner_key);
  ~AttachmentContentIdHasher();
  AttachmentContentIdHasher(const AttachmentContentIdHasher&) = delete;
  AttachmentContentIdHasher& operator=(const AttachmentContentIdHasher&) = delete;
  void update(ByteView chunk);
  std::optional<AttachmentId> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Exactly 64 characters of 0-9 and a-f; anything else is none.
std::optional<AttachmentId> parse_attachment_id_hex(std::string_view text);
std::string attachment_id_hex(const AttachmentId& id);

enum class AttachmentBlobSealError : uint8_t { AeadFailed, CsprngUnavailable, PlaintextTooLarge, SinkFailed };
enum class AttachmentBlobDecodeStage : uint8_t { Parse, ItemsKeyIdMismatch, OuterAead, InnerAead };
const char* decode_stage_name(AttachmentBlobDecodeStage s);

Bytes attachment_key_wrap_aad_v1(Id16View items_key_id, AttachmentIdView id);
Bytes attachment_key_wrap_aad_v2(Id16View items_key_id, AttachmentIdView id);

// Assembles a blob from a given content key and nonces.
Result<Bytes, AttachmentBlobSealError> build_attachment_blob(bool version5, KeyView items_key, Id16View items_key_id,
                                                             AttachmentIdView id, ByteView content_type,
                                                             ByteView content, KeyView content_key,
                                                             NonceView wrap_nonce, NonceView content_nonce);
// The same bytes handed to `emit` in order (the header, the sealed content
// in pieces of at most kBlobStreamChunk bytes, the commitment), so the blob
// is never held whole. An `emit` answering false stops it with SinkFailed.
inline constexpr size_t kBlobStreamChunk = 256 * 1024;
using BlobPieceSink = std::function<bool(ByteView)>;
Result<void, AttachmentBlobSealError> stream_attachment_blob(bool version5, KeyView items_key, Id16View items_key_id,
                                                             AttachmentIdView id, ByteView content_type,
                                                             ByteView content, KeyView content_key,
                                                             NonceView wrap_nonce, NonceView content_nonce,
                                                             const BlobPieceSink& emit);
// Draws a fresh content key and both nonces, then streams.
Result<void, AttachmentBlobSealError> stream_new_attachment_blob(bool version5, KeyView items_key,
                                                                 Id16View items_key_id, AttachmentIdView id,
                                                                 ByteView content_type, ByteView content,
                                                                 const BlobPieceSink& emit);
// Draws a fresh content key and both nonces, then builds.
Result<Bytes, AttachmentBlobSealError> encode_attachment_blob(bool version5, KeyView items_key, Id16View items_key_id,
                                                              AttachmentIdView id, ByteView content_type,
                                                              ByteView content);

// Opens either version (chosen by the magic). The stage names the failed check.
Result<SecretBytes, AttachmentBlobDecodeStage> decode_attachment_blob(ByteView blob, AttachmentIdView id,
                                                                      ByteView content_type, KeyView items_key,
                                                                      Id16View items_key_id);

inline ByteView text_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace zuvo::attachments
