// Which model file serves each role, kept as role markers in the models
// folder ("<local data>/models"): "generation.path", "transcription.path",
// "tag.path", each the recorded file's path as text, and for transcription
// "transcription.hash", the digest record (digest, size, modification time)
// that spares hashing the file again while it keeps its size and time.
//
// A role's model is its recorded file; with no record, for transcription,
// the shipped "models/whisper/model.gguf" below the resource folder. No file
// below the vaults folder may be recorded (a lexical test). Markers and the
// digest record are replaced atomically, so a crash leaves the old or the
// new choice, never a torn path. Removing a role deletes its recorded file
// only when it lies in the models folder, and takes the file's folder with
// it only when that folder is an install folder ("<id>-<12 hex>").
//
// Every call is plain blocking file work with no state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "format/vault_io.h"
#include "protocol/result.h"

namespace zuvo::inference {

enum class ModelRole : uint8_t { Generation = 0, Transcription = 1, Tag = 2 };
std::string_view model_role_id(ModelRole role);

// Why a chosen file cannot serve its role (set_model_path only).
enum class UnusableReason : uint8_t { NotGguf, OtherArchitecture, CompanionMissing };

struct ModelStoreError {
  enum class Kind : uint8_t {
    InsideVaultTree = 0, InvalidRole = 1, RecordedModelMissing = 2, Io = 3, DigestMismatch = 4, UnusableModel = 5
  };
  Kind kind = Kind::Io;
  IoFailureKind io = IoFailureKind::Other;  // Io only
  UnusableReason reason = UnusableReason::NotGguf;  // UnusableModel only
  // UnusableModel: the architecture found (OtherArchitecture), or the
  // missing file's name (CompanionMissing).
  std::string detail;
  bool operator==(const ModelStoreError&) const = default;
  static ModelStoreError io_error(IoFailureKind k) { return {Kind::Io, k, UnusableReason::NotGguf, {}}; }
  static ModelStoreError of(Kind k) { return {k, IoFailureKind::Other, UnusableReason::NotGguf, {}}; }
  static ModelStoreError unusable(UnusableReason r, std::string detail = {}) {
    return {Kind::UnusableModel, IoFailureKind::Other, r, std::move(detail)};
  }
};
// "InsideVaultTree" ... as a JSON string, {"Io":{"kind":"..."}}, or
// {"UnusableModel":{"reason":"NotGguf"}}, with "found" (the architecture
// key, "" when absent) for OtherArchitecture and "file" for CompanionMissing.
std::string serialize_model_store_error(const ModelStoreError& e);
// "inside_vault_tree", "invalid_role", ...
std::string_view model_store_error_log_text(const ModelStoreError& e);

using Digest = std::array<uint8_t, 32>;
// SHA-256 of a regular file; links and folders are refused (class Other).
using FileDigest = std::function<Result<Digest, IoFailureKind>(const std::filesystem::path&)>;

struct ModelFingerprint {
  uint64_t size_bytes = 0;
  __int128 modified_unix_nanos = 0;
  bool operator==(const ModelFingerprint&) const = default;
};

inline constexpr std::string_view kModelsFolder = "models";
inline constexpr std::string_view kDigestRecordName = "transcription.hash";

// The folders the store works in: the models folder below `local_data`, the
// vault tree below `app_data`.
struct ModelStore {
  std::filesystem::path local_data;
  std::filesystem::path app_data;
  FileDigest digest;

  std::filesystem::path models_dir() const { return local_data / kModelsFolder; }
  std::filesystem::path marker_path(ModelRole role) const;

  Result<std::filesystem::path, IoFailureKind> ensure_models_dir() const;
  Result<std::optional<std::filesystem::path>, IoFailureKind> read_recorded_model_path(ModelRole role) const;
  Result<std::optional<std::filesystem::path>, ModelStoreError> recorded_model_path_checked(ModelRole role) const;
  Result<std::filesystem::path, ModelStoreError> record_model_path(ModelRole role,
                                                                    const std::filesystem::path& candidate) const;
  // The refusals of record_model_path that come before any write (a path in
  // the vault tree, no regular file there); the normalised path otherwise.
  Result<std::filesystem::path, ModelStoreError> vet_candidate(const std::filesystem::path& candidate) const;
  Result<std::optional<Digest>, ModelStoreError> transcription_model_digest(
      const std::optional<std::filesystem::path>& shipped) const;
  Result<void, ModelStoreError> remove_model_files(ModelRole role) const;
};

Result<ModelRole, ModelStoreError> parse_model_role(std::string_view id);
// Whether a file a person chose can serve the role, from its GGUF header
// and metadata and the files beside it: generation and tag need a "qwen2"
// GGUF with "tokenizer.json" beside it; transcription a Whisper GGUF
// ("whisper", or no architecture key but the Transformers encoder tensors)
// with "config.json" and "tokenizer.json" beside it. No weight is read.
Result<void, ModelStoreError> check_model_for_role(ModelRole role, const std::filesystem::path& file);
std::optional<std::filesystem::path> existing_model_path(const std::filesystem::path& base, std::string_view a,
                                                         std::string_view b, std::string_view c);
// The shipped transcription model below the resource folder, when present.
std::optional<std::filesystem::path> shipped_transcription_model(const std::optional<std::filesystem::path>& resources);
Result<ModelFingerprint, IoFailureKind> model_file_fingerprint(const std::filesystem::path& path);
std::string format_digest_record(const Digest& digest, uint64_t size, __int128 modified_nanos);
// The stored record, or none when it is missing a line or a line does not parse.
std::optional<std::pair<Digest, ModelFingerprint>> parse_digest_record(std::string_view text);
std::filesystem::path lexical_normalize_path(const std::filesystem::path& path);
bool path_is_within(const std::filesystem::path& child, const std::filesystem::path& base);
bool is_plain_file_name(std::string_view text);
std::optional<std::filesystem::path> find_entry_with_prefix(const std::filesystem::path& folder, std::string_view prefix);
// "<id>-" and 12 lowercase hex digits, for a row of the downloadable models.
bool is_install_folder_name(std::string_view name);
// Replaces the file atomically (0600).
Result<void, IoError> write_digest_file(const std::filesystem::path& path, std::string_view bytes);
// Success when nothing was there to remove.
Result<void, IoFailureKind> classify_remove_error(const std::error_code& ec);
// Lossy UTF-8 text of a platform path (invalid bytes become U+FFFD).
std::string path_text_lossy(const std::filesystem::path& path);

}  // namespace zuvo::inference
