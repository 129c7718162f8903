// Readers of a vault's preferences document.
#include "core/plugins/prefs/load.h"

#include <stdexcept>

#include "core/co_try.h"
#include "core/log.h"
#include "core/session/state.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::prefs {
namespace {

// Loads the preferences in two stages: "vault.meta" gives the generation family and the vault id,
// which together with the key tier are needed to derive the subkey and open "vault.prefs".
// Awaiting callers go through read_with_tier and the VaultIo object, while
// read_prefs_for_vault_now reads the files directly on its own thread. Both routes meet in
// probe_meta_bytes and open_prefs_copies, so a change to either function reaches both. A fault in
// the first stage ends the read with an error; one in the second only lowers the load status.
PrefsReadError read_error(PrefsReadErrorKind kind, std::optional<IoFailureKind> io = std::nullopt) {
  return PrefsReadError{kind, io};
}

// `tier` is held by reference across the awaits, so the caller must keep its owner alive until
// this finishes. The subkey likewise stays in this frame, because the load below receives only a
// view of it.
asio::awaitable<Result<LoadedPrefs, PrefsReadError>> read_with_tier(Path root, const KeyTier& tier, VaultIo& io) {
  auto probed = co_await probe_vault_generation(io, root / std::string(kVaultMetaFileName));
  auto probe = CO_TRY(std::move(probed));
  Key32 subkey = singleton_subkey(tier, probe.zuv_family, subkey_label::kPreferences);
  co_return co_await load_prefs_or_defaults(io, root / std::string(kPrefsFileName), subkey.span(), probe.vault_id);
}

}  // namespace

const char* name(PrefsReadErrorKind kind) {
  switch (kind) {
    case PrefsReadErrorKind::SlotNotUnlocked: return "SlotNotUnlocked";
    case PrefsReadErrorKind::Io: return "Io";
    case PrefsReadErrorKind::InvalidVaultMeta: return "InvalidVaultMeta";
  }
  return "Io";
}

nlohmann::ordered_json serialize_prefs_read_error(const PrefsReadError& error) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // `detail` is inserted before `kind` because ordered_json writes members in insertion order. An
  // Io error without a stored cause is reported as Other.
  if (error.kind == PrefsReadErrorKind::Io)
    j["detail"] = {{"io_error_kind", std::string(io_failure_kind_name(error.io.value_or(IoFailureKind::Other)))}};
  j["kind"] = name(error.kind);
  return j;
}

// Either a failed generation read or a failed parse gives InvalidVaultMeta, so the caller cannot
// tell which check refused the bytes.
static Result<VaultMetaProbe, PrefsReadError> probe_meta_bytes(ByteView bytes) {
  const auto generation = read_vault_meta_generation(bytes);
  if (!generation) return std::unexpected(read_error(PrefsReadErrorKind::InvalidVaultMeta));
  auto meta = parse_vault_meta(bytes);
  if (!meta) return std::unexpected(read_error(PrefsReadErrorKind::InvalidVaultMeta));
  return VaultMetaProbe{is_v2_family(*generation), meta->vault_id};
}

// Missing and Degraded both carry the default document, so the status is the only sign that stored
// preferences exist but could not be read.
static LoadedPrefs open_prefs_copies(const IoResult<std::vector<Bytes>>& copies, PrefsKeyView subkey,
                                     const AccountHash& vault_id) {
  if (!copies) {
    log_event(LogLevel::Warn, kPrefsLogTarget,
              {{"message", "vault.prefs read failed; falling back to defaults"},
               {"event", "prefs_io_failed"},
               {"stage", "read"},
               {"io_kind", io_failure_kind_name(copies.error())}});
    return LoadedPrefs{default_prefs(), PrefsLoadStatus::Degraded};
  }
  if (copies->empty()) return LoadedPrefs{default_prefs(), PrefsLoadStatus::Missing};
  std::optional<PrefsBlobError> first_failure;
  // Copies are tried in the order given and the first that opens wins. If the first fails and the
  // second opens, the result is Loaded and the failure is not logged.
  for (const Bytes& copy : *copies) {
    auto opened = open_prefs_blob(subkey, vault_id, copy);
    if (opened) return LoadedPrefs{std::move(*opened), PrefsLoadStatus::Loaded};
    if (!first_failure) first_failure = opened.error();
  }
  // The list is not empty here and each failed copy leaves an error, so this only protects the
  // dereference below.
  if (!first_failure) throw std::logic_error("non-empty candidates with no success has an error");
  log_event(LogLevel::Warn, kPrefsLogTarget,
            {{"message", "vault.prefs decode failed; falling back to defaults"},
             {"event", "prefs_decrypt_failed"},
             {"reason", prefs_blob_error_label(*first_failure)}});
  return LoadedPrefs{default_prefs(), PrefsLoadStatus::Degraded};
}

asio::awaitable<Result<VaultMetaProbe, PrefsReadError>> probe_vault_generation(VaultIo& io, Path meta_path) {
  auto bytes = co_await io.read(std::move(meta_path));
  if (!bytes) co_return std::unexpected(read_error(PrefsReadErrorKind::Io, bytes.error()));
  co_return probe_meta_bytes(*bytes);
}

asio::awaitable<LoadedPrefs> load_prefs_or_defaults(VaultIo& io, Path prefs_path, PrefsKeyView subkey,
                                                    AccountHash vault_id) {
  auto copies = co_await io.candidates(std::move(prefs_path));
  co_return open_prefs_copies(copies, subkey, vault_id);
}

Result<LoadedPrefs, PrefsReadError> read_prefs_for_vault_now(const Path& root, const VaultRuntimeState& state) {
  auto active = state.slots.active_vault();
  if (!active) return std::unexpected(read_error(PrefsReadErrorKind::SlotNotUnlocked));
  auto meta = fs_sync::read_file(root / std::string(kVaultMetaFileName));
  if (!meta) return std::unexpected(read_error(PrefsReadErrorKind::Io, classify_io_error(meta.error())));
  auto probe = probe_meta_bytes(*meta);
  if (!probe) return std::unexpected(probe.error());
  Key32 subkey = singleton_subkey(active->tier, probe->zuv_family, subkey_label::kPreferences);
  // Starts as an empty list, which open_prefs_copies reads as Missing. A file that is not found
  // leaves it so; any other failure replaces it with an error and ends as Degraded.
  IoResult<std::vector<Bytes>> copies = std::vector<Bytes>{};
  auto file = fs_sync::read_file(root / std::string(kPrefsFileName));
  if (file) {
    copies->push_back(std::move(*file));
  } else if (classify_io_error(file.error()) != IoFailureKind::NotFound) {
    copies = std::unexpected(classify_io_error(file.error()));
  }
  return open_prefs_copies(copies, subkey.span(), probe->vault_id);
}

std::optional<Prefs> read_prefs_if_readable(const Path& root, const VaultRuntimeState& state) {
  auto loaded = read_prefs_for_vault_now(root, state);
  // Missing passes on purpose: with no file stored, the defaults are the true document.
  if (!loaded || loaded->load_status == PrefsLoadStatus::Degraded) return std::nullopt;
  return std::move(loaded->document);
}

asio::awaitable<Result<LoadedPrefs, PrefsReadError>> read_prefs_for_vault(Path root, const VaultRuntimeState& state,
                                                                          VaultIo& io) {
  auto active = state.slots.active_vault();
  if (!active) co_return std::unexpected(read_error(PrefsReadErrorKind::SlotNotUnlocked));
  // `active` has to stay in this frame until the read is done, since read_with_tier refers to its
  // tier; returning the awaitable without awaiting it would leave that reference dangling.
  co_return co_await read_with_tier(std::move(root), active->tier, io);
}

asio::awaitable<Result<Prefs, PrefsReadError>> read_prefs(Path root, const VaultRuntimeState& state, VaultIo& io) {
  auto fetched = co_await read_prefs_for_vault(std::move(root), state, io);
  auto loaded = CO_TRY(std::move(fetched));
  // The load status is dropped here, so defaults from a missing file and from an unreadable one
  // look the same. A caller that must tell them apart needs read_prefs_for_vault.
  co_return std::move(loaded.document);
}

asio::awaitable<Result<Prefs, PrefsReadError>> read_active_prefs(const VaultPathProvider& provider,
                                                                 const VaultRuntimeState& state, VaultIo& io) {
  auto keys = state.slots.active_vault();
  auto root = resolve_vault_root_io(provider, keys ? std::optional<VaultId>(keys->id) : std::nullopt);
  // The root is checked before the keys, so when both fail the caller sees Io rather than
  // SlotNotUnlocked.
  if (!root) co_return std::unexpected(read_error(PrefsReadErrorKind::Io, classify_io_error(root.error())));
  if (!keys) co_return std::unexpected(read_error(PrefsReadErrorKind::SlotNotUnlocked));
  auto fetched = co_await read_with_tier(std::move(*root), keys->tier, io);
  auto loaded = CO_TRY(std::move(fetched));
  co_return std::move(loaded.document);
}

}  // namespace zuvo::prefs
