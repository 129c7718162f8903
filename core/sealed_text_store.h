// One opaque UTF-8 text per vault, sealed into one vault file: the pattern
// of the workspace descriptor ("vault.workspace") and the graph layout
// ("vault.graph"). Each store names its constants in a SealedTextKind; the
// read, the locked write and the blob codec are shared.
//
// Every command looks the vault up once: its folder, slot key and (after
// reading "vault.meta") its recorded id come from one held slot guard, so a
// vault switched in meanwhile can never have its file sealed under another
// vault's key.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/session/state.h"
#include "core/singleton_quiesce.h"
#include "core/vault_io.h"
#include "protocol/aead.h"

namespace zuvo {

struct SealedTextKind {
  std::string_view file_name;   // in the vault folder
  std::string_view magic;       // 4 bytes, form-1 associated data
  uint8_t kind_byte;            // the only one accepted on open
  std::string_view aad_label;   // kind label of the associated data
  uint64_t cap;                 // plaintext cap on seal and open
  size_t subkey_label;          // owner-family purpose (subkey_label::...)
  std::string_view log_target;
  std::string_view io_event, decode_event, written_event;
  std::string_view read_failed_message, decode_failed_message, non_utf8_message;
  std::string_view encode_failed_kind;  // the fourth write error's name
};

extern const SealedTextKind kWorkspaceTextKind;
extern const SealedTextKind kGraphLayoutTextKind;

enum class SealedTextErrorKind : uint8_t { SlotNotUnlocked, Io, InvalidVaultMeta, EncodeFailed };
struct SealedTextError {
  SealedTextErrorKind kind = SealedTextErrorKind::Io;
  IoFailureKind io = IoFailureKind::Other;
  bool operator==(const SealedTextError&) const = default;
};
// {"kind": name} and, for Io, {"detail": {"io_error_kind": name}}.
nlohmann::ordered_json sealed_text_error_json(const SealedTextKind& kind, const SealedTextError& error);
// The exit path's reason names: "slot_not_unlocked", "io", "invalid_vault_meta", "encode_failed".
std::string_view sealed_text_skip_reason(SealedTextErrorKind kind);
// Log name of a blob error code ("header_too_short" ... "randomness_unavailable").
std::string_view sealed_text_blob_reason(BlobOpenError error);

Bytes sealed_text_aad(const SealedTextKind& kind, Id16View vault_id);
Result<SecretBytes, BlobOpenError> open_sealed_text_blob(const SealedTextKind& kind, KeyView subkey,
                                                         Id16View vault_id, ByteView blob);
Result<Bytes, BlobOpenError> seal_sealed_text_blob(const SealedTextKind& kind, KeyView subkey, Id16View vault_id,
                                                   ByteView text);

// What the first parsing copy of "vault.meta" gives a store.
struct StoreVaultMeta {
  bool v2_family = false;
  std::array<uint8_t, 16> vault_id{};
};
asio::awaitable<Result<StoreVaultMeta, SealedTextError>> load_store_vault_meta(VaultIo& io, Path root);

// The stored text of the active vault, or none (absent, unreadable or
// undecodable files fall back to none, with their warning).
asio::awaitable<Result<std::optional<std::string>, SealedTextError>> read_sealed_text(const SealedTextKind& kind,
                                                                                     VaultRuntimeState& state,
                                                                                     const VaultPathProvider& paths,
                                                                                     VaultIo& io);

// Which vault a write goes to: the active one, or one given vault, which
// must still be unlocked (the exit path's staged descriptor).
struct SealedTextTarget {
  std::optional<VaultId> vault;
};

// Takes `lock`, then one shared quiesce permit, then the vault guard; seals
// and writes replacing. `text` is wiped on every path.
asio::awaitable<Result<void, SealedTextError>> write_sealed_text(const SealedTextKind& kind, AsyncMutex& lock,
                                                                 VaultRuntimeState& state,
                                                                 const VaultPathProvider& paths, VaultIo& io,
                                                                 SecretBytes text, SealedTextTarget target = {});

}  // namespace zuvo
