// The extracted-text cache: one sealed file per attachment in
// "attachments-text", named by the attachment id. Integers big-endian:
//
//   0   4  magic "ZUE1"
//   4   1  protocol version 1
//   5   1  extractor version 3
//   6  24  nonce
//  30   4  ciphertext length n
//  34   n  the encoded record, sealed (n = record length + 32)
//
// AAD (82): form-1 prefix ‖ 1 ‖ u16 20 ‖ "zuvo-attachment-text" ‖ vault id
// (16) ‖ attachment id (32) ‖ extractor version. One form for every vault.
// A missing or unreadable cache is never an error for a reader.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/plugins/attachments/blob.h"
#include "core/session/state.h"
#include "core/vault_io.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::attachments {

inline constexpr std::string_view kTextCacheDirName = "attachments-text";
inline constexpr uint8_t kExtractorVersion = 3;
inline constexpr uint64_t kTextRecordCap = 4ull * 1024 * 1024;
inline constexpr size_t kTranscriptClampBytes = 1'048'576;

enum class ExtractedTextStatus : uint8_t { Ok = 0, Empty = 1, Unsupported = 2, Failed = 3 };
enum class SourceFormat : uint8_t { Pdf = 0, Docx = 1, Text = 2, Other = 3, Audio = 4, Image = 5 };
const char* source_format_name(SourceFormat f);

struct ExtractedTextRecord {
  ExtractedTextStatus status = ExtractedTextStatus::Ok;
  SourceFormat source_format = SourceFormat::Other;
  std::string text;
  uint32_t char_count = 0;
  bool truncated = false;
  std::optional<std::array<uint8_t, 32>> model_digest;
  bool operator==(const ExtractedTextRecord&) const = default;
};

enum class AttachmentTextBlobError : uint8_t {
  TooShort,
  MagicMismatch,
  VersionMismatch,
  ExtractorVersionUnsupported,
  LengthOverCap,
  LengthMismatch,
  AeadFailed,
  PlaintextOverCap,
  RandomUnavailable,
};
// The display text of each variant (nothing else: no payload, no newline).
const char* attachment_text_blob_error_message(AttachmentTextBlobError e);

Path text_cache_path(const Path& vault_root, const AttachmentId& id);
Bytes attachment_text_aad(Id16View vault_id, AttachmentIdView id, uint8_t extractor_version);

SecretBytes encode_extracted_text_record(const ExtractedTextRecord& record);
std::optional<ExtractedTextRecord> decode_extracted_text_record(ByteView bytes);

Result<Bytes, AttachmentTextBlobError> seal_attachment_text_blob(KeyView text_key, Id16View vault_id,
                                                                 AttachmentIdView id, ByteView plaintext,
                                                                 NonceView nonce);
Result<Bytes, AttachmentTextBlobError> seal_attachment_text(KeyView text_key, Id16View vault_id, AttachmentIdView id,
                                                            ByteView plaintext);
Result<SecretBytes, AttachmentTextBlobError> open_attachment_text_blob(KeyView text_key, Id16View vault_id,
                                                                       AttachmentIdView id, ByteView file);

// Synchronous; callers run them inside their blocking jobs.
std::optional<ExtractedTextRecord> read_text_cache(const Path& vault_root, KeyView text_key, Id16View vault_id,
                                                   const AttachmentId& id);
Result<void, IoError> write_text_cache(const Path& vault_root, KeyView text_key, Id16View vault_id,
                                       const AttachmentId& id, const ExtractedTextRecord& record);
// Stores a transcript, clamped to 1 MiB on a character boundary.
Result<ExtractedTextRecord, IoError> cache_extracted_text(const Path& vault_root, KeyView text_key, Id16View vault_id,
                                                          const AttachmentId& id, std::string_view text,
                                                          std::optional<std::array<uint8_t, 32>> model_digest);
asio::awaitable<IoResult<void>> remove_text_cache(VaultIo& storage, Path vault_root, AttachmentId id);

struct LoadedText {
  std::string text;
  std::string source_format;
  bool truncated = false;
};
std::optional<LoadedText> load_extracted_text(const Path& vault_root, const KeyTier& tier, std::string_view id_hex);
std::optional<std::string> load_transcript_text(const Path& vault_root, const KeyTier& tier, std::string_view id_hex);

}  // namespace zuvo::attachments
