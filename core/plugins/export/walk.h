// The vault export as two blocking jobs. vault_export checks the destination,
// creates "<destination>.staging-<pid>" beside it and writes every note into
// it as Markdown (named by title, placed by "folder:", embeds rewritten);
// export_attachment copies the embedded attachments into its "attachments"
// folder and moves it onto the destination, which so appears complete or not
// at all. Every failure removes the staging folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/session/slots.h"
#include "format/vault_io.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::exporting {

enum class VaultExportErrorKind : uint8_t {
  VaultNotUnlocked,
  AuthOperationInProgress,
  VaultNotFound,
  InvalidDestination,
  DestinationNotAllowed,
  DestinationAlreadyExists,
  CannotDecrypt,
  InvalidPlaintextEncoding,
  InvalidVaultMeta,
  AttachmentMissing,
  AttachmentCorrupt,
  Cancelled,
  Io,
  JoinFailure,
};
std::string_view vault_export_error_name(VaultExportErrorKind kind);

struct VaultExportError {
  VaultExportErrorKind kind = VaultExportErrorKind::Io;
  IoFailureKind io = IoFailureKind::Other;  // for Io only
};

// {done, total, phase}; phase is "notes", "snapshots" or "attachments".
struct ExportProgress {
  uint32_t done = 0;
  uint32_t total = 0;
  std::string_view phase;
};

// What both jobs see of the command: thinned progress and the shared
// cancel flag. Copies share both.
class ExportProgressSink {
 public:
  using Sender = std::function<void(const ExportProgress&)>;
  ExportProgressSink() = default;
  ExportProgressSink(Sender sender, std::shared_ptr<std::atomic<bool>> cancel)
      : sender_(std::move(sender)), cancel_(std::move(cancel)) {}
  // Sends only the first item, every 25th and the last; never blocks.
  void report(uint32_t done, uint32_t total, std::string_view phase) const;
  Result<void, VaultExportError> check_cancelled() const;
  void reset() const;
  void release() {
    sender_ = nullptr;
    cancel_.reset();
  }

 private:
  Sender sender_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

struct ExportRequest {
  std::filesystem::path vault_root;
  std::vector<std::optional<std::filesystem::path>> protected_roots;
  std::filesystem::path destination;
  std::optional<std::vector<std::string>> scope;
  Key32 items_key;
  MetaVaultId items_key_id{};  // opens the note records
  KeyTier tier;                // derives the preferences and catalog keys
  bool v2_labels = false;      // "vault.meta" is of the ZUV5..ZUV8 family
  bool include_trashed = false;
  bool preserve_undecodable = false;
  bool include_snapshots = false;
};

struct AttachmentCopy {
  std::string id_text;    // 64 lowercase hex
  std::string file_name;  // unique in "attachments"
  std::string content_type;
};

struct ExportCounts {
  uint32_t notes = 0, folders = 0, excluded_trashed = 0, excluded_snapshots = 0, failed = 0, trashed = 0,
           snapshots = 0;
};

struct ExportOutcome {
  std::filesystem::path staging;
  std::filesystem::path destination;
  std::vector<AttachmentCopy> copies;
  ExportCounts counts;
};

struct ExportSummary {
  uint32_t notes = 0, attachments = 0, folders = 0, excluded_trashed = 0, excluded_snapshots = 0, failed = 0,
           trashed = 0, snapshots = 0;
};

// "<parent>/<name>.staging-<pid>"; none without a parent or a UTF-8 name.
std::optional<std::filesystem::path> export_staging_path(const std::filesystem::path& destination);

// Names joined with "/"; each prefix is recorded in `folders`.
std::string join_export_path(std::unordered_set<std::string>& folders, const std::vector<std::string>& names);

// Phase one (see the file comment). No staging folder is left on error.
Result<ExportOutcome, VaultExportError> vault_export(const ExportRequest& request, const ExportProgressSink& sink);

// Phase two: the attachments, then the move onto the destination.
Result<ExportSummary, VaultExportError> export_attachment(ExportOutcome outcome, const std::filesystem::path& vault_root,
                                                          const Key32& items_key, const MetaVaultId& items_key_id,
                                                          const ExportProgressSink& sink);

}  // namespace zuvo::exporting
