// Reading an open import source: its notes as Markdown text, and its
// attachments re-sealed into the unlocked vault.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/import/source.h"

namespace zuvo::importer {

enum class ReadErrorKind : uint8_t { SessionClosed, InvalidNoteId, NoteNotFound, CannotDecrypt, Io, JoinFailure };
struct ReadError {
  ReadErrorKind kind = ReadErrorKind::SessionClosed;
  IoFailureKind io = IoFailureKind::Other;  // Io
  bool operator==(const ReadError&) const = default;
};
nlohmann::ordered_json to_json(const ReadError& e);

// 36 bytes, hyphens at 8, 13, 18 and 23, lowercase hex digits elsewhere.
bool is_note_id_shape(std::string_view name);

asio::awaitable<Result<std::vector<std::string>, ReadError>> import_source_list_notes(ImportContext& ctx,
                                                                                      std::string source_id);
asio::awaitable<Result<std::string, ReadError>> import_source_read_note(ImportContext& ctx, std::string source_id,
                                                                        std::string note_id);

enum class AttachmentErrorKind : uint8_t {
  SessionClosed,
  InvalidAttachmentId,
  NotFound,
  CannotDecrypt,
  InvalidSourceVaultMeta,
  SourceCatalogUnreadable,
  Io,
  TargetRefused,
};
struct AttachmentError {
  AttachmentErrorKind kind = AttachmentErrorKind::SessionClosed;
  IoFailureKind io = IoFailureKind::Other;          // Io
  std::optional<attachments::ImportFailure> reason;  // TargetRefused
};
nlohmann::ordered_json to_json(const AttachmentError& e);

struct ResealResult {
  std::string target_id;
  bool deduplicated = false;
};
asio::awaitable<Result<ResealResult, AttachmentError>> import_source_reseal_attachment(ImportContext& ctx,
                                                                                       std::string source_id,
                                                                                       std::string attachment_id);

}  // namespace zuvo::importer
