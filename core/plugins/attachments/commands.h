// The "attachments" plug-in: its command table and the command bodies.
//
//   AttachmentsContext ctx{state, hooks, io, provider};
//   AttachmentsReply r = co_await invoke_attachments(ctx, "catalog_list", args);
//   // r: the JSON answer, or the error record {"kind": ..., ["detail": ...]}
//
// Catalog mutations take, in this order: the vault slot read guard, the
// process-wide catalog write lock, one shared quiesce permit; they release
// in the reverse order and call the change counter afterwards.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hooks.h"
#include "core/paths.h"
#include "core/plugins/attachments/catalog.h"
#include "core/plugins/attachments/text_cache.h"
#include "core/session/state.h"
#include "core/vault_io.h"
#include "protocol/prefs.h"

namespace zuvo::attachments {

using AttachmentsReply = Result<nlohmann::ordered_json, nlohmann::ordered_json>;

// (content type, file name, content) -> record to cache, or none.
using TextExtractor =
    std::function<std::optional<ExtractedTextRecord>(std::string_view, std::string_view, ByteView)>;

// What the sync state says about the vault's corpus.
enum class CorpusState : uint8_t { NotEnrolled, Complete, NotProven };

// A failed read of the stored chat conversations, in its debug form.
struct ChatsReadError {
  std::string debug;
};
using ChatRefs = Result<std::set<std::string>, ChatsReadError>;

struct AttachmentsContext {
  VaultRuntimeState& state;
  std::shared_ptr<Hooks> hooks;
  VaultIo& io;
  const VaultPathProvider& provider;
  // The vault's preferences document; none when it cannot be read.
  std::function<std::optional<Prefs>(const Path& vault_root)> read_prefs;
  // The sync corpus gate; unset: the vault is not enrolled in sync.
  std::function<asio::awaitable<CorpusState>(VaultIo&, Path vault_root)> corpus_complete;
  // Attachment ids named by stored chats; unset: the vault stores no chats.
  std::function<asio::awaitable<ChatRefs>(VaultIo&, Path vault_root)> scan_chats;
  // Text extraction at import; unset: the two entries of the extractor, by
  // the vault's OCR preference.
  TextExtractor extract_text;
};

// True for the command names of this table (exact, case-sensitive).
bool attachments_handles(std::string_view command);
// The names of its commands, in its table's order (for the catalogue).
std::vector<std::string_view> attachments_command_names();
// Runs one command with its JSON arguments. A missing or mistyped argument
// answers {"kind":"InvalidArgs","detail":{"key":...}}.
asio::awaitable<AttachmentsReply> invoke_attachments(AttachmentsContext& ctx, std::string_view command,
                                                     const nlohmann::json& args);

// ---- import (also used by recordings and the vault import's re-seal)

struct ImportSource {
  enum class Kind { Bytes, BytesB64, Path } kind = Kind::Bytes;
  Bytes bytes;
  std::string b64;
  std::string path;
  std::optional<std::string> filename;
};
// Decodes the interface's record: {"kind": "bytes" | "bytes_b64" | "path",
// ...} or the array form [kind, values...]; the refusal names the missing
// or unknown key or value. The content is not looked at here.
Result<ImportSource, std::string> decode_import_source(const nlohmann::json& j);
// The composer's record: the "bytes" variant alone, in either form.
Result<ImportSource, std::string> decode_ephemeral_source(const nlohmann::json& j);
// The same, none on a refusal.
std::optional<ImportSource> parse_import_source(const nlohmann::json& j);

struct AttachmentImportRequest {
  ImportSource source;
  std::optional<uint64_t> created_at;
  bool preserve_bytes = false;
  bool chat_scope = false;
  Path vault_root;
  TextExtractor extract_text;  // may be empty
};

struct AttachmentImportResult {
  std::string id;
  std::string content_type;
  std::string filename;
  uint64_t size = 0;
  uint64_t created_at = 0;
  bool deduplicated = false;
  std::optional<uint64_t> original_size;
  bool container_changed = false;
};
nlohmann::ordered_json to_json(const AttachmentImportResult& r);

enum class AttachmentImportError : uint8_t {
  Locked, NotOwner, Oversize, UnsupportedType, Io, InvalidVaultMeta, EncodeFailed, JoinFailure, CatalogUndecodable
};
struct ImportFailure {
  AttachmentImportError kind;
  std::optional<IoFailureKind> io;
};
nlohmann::ordered_json error_record(const ImportFailure& f);

asio::awaitable<Result<AttachmentImportResult, ImportFailure>> attachment_import(AttachmentsContext& ctx,
                                                                                 AttachmentImportRequest request);

// The attachment library's folder form: components joined by "/" with one
// trailing "/", in NFC; "" for the top. None for a refused text.
std::optional<std::string> normalize_attachment_folder(std::string_view text);

// ---- recompression of raster images (blocking; runs on the blocking pool)

struct Recompressed {
  Bytes content;
  std::string content_type;
};
std::optional<Recompressed> decode_image_attachment(ByteView content, std::string_view content_type);

// ---- the stray-blob sweep run after every unlock
asio::awaitable<void> sweep_stray_blobs(AttachmentsContext& ctx);

}  // namespace zuvo::attachments
