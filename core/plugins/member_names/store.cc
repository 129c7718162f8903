// The member-names store "vault.member-names".
#include "core/plugins/member_names/store.h"

#include "core/log.h"
#include "core/plugins/group_tier/group_tier.h"
#include "core/session/state.h"
#include "core/singleton.h"
#include "protocol/subkey.h"

namespace zuvo::member_names {

// Loads, seals and writes the encrypted name map of a shared vault. A MemberNamesContext, built
// from the active vault's group key and its vault.meta, carries the key, vault id and epoch that
// both opening and sealing use. Callers build it first and hand it to load_member_names and
// write_member_names. Neither of these takes the mutex, so a caller that changes the map must hold
// it from the load to the end of the write.
const char* member_names_error_name(MemberNamesError::Kind kind) {
  using K = MemberNamesError::Kind;
  switch (kind) {
    case K::Io: return "Io";
    case K::StoreUnreadable: return "StoreUnreadable";
    case K::NameEmpty: return "NameEmpty";
    case K::NameTooLong: return "NameTooLong";
    case K::Codec: return "Codec";
    case K::SlotNotUnlocked: return "SlotNotUnlocked";
    case K::NotASharedVault: return "NotASharedVault";
  }
  // Reached just for a value outside the enumeration.
  return "Io";
}

std::string member_names_error_debug(const MemberNamesError& e) {
  std::string out = member_names_error_name(e.kind);
  if (e.kind == MemberNamesError::Kind::Io) {
    out += " { io: ";
    out += io_failure_kind_name(e.io);
    out += " }";
  }
  if (e.kind == MemberNamesError::Kind::StoreUnreadable) out += std::string("(") + group_blob_error_name(e.blob) + ")";
  return out;
}

AsyncMutex& member_names_store_singleton() {
  // Never deleted, so a coroutine that still runs during static destruction cannot meet a
  // destroyed mutex. The one mutex covers all vaults, so writers to different vaults also wait for
  // each other.
  static AsyncMutex* lock = new AsyncMutex();  // lives for the whole process
  return *lock;
}

asio::awaitable<NamesResult<MemberNamesContext>> load_member_names_group_tier(VaultIo& io, Path root,
                                                                              const Key32& group_key) {
  auto tier = co_await group_tier::read_group_tier(io, std::move(root), group_key, group_subkey::kMemberNames);
  if (!tier) {
    // An I/O failure keeps its kind; whatever else the error variant holds is reported as
    // NotASharedVault.
    if (const auto* kind = std::get_if<IoFailureKind>(&tier.error()))
      co_return std::unexpected(MemberNamesError{MemberNamesError::Kind::Io, *kind});
    co_return std::unexpected(MemberNamesError::of(MemberNamesError::Kind::NotASharedVault));
  }
  co_return MemberNamesContext{std::move(tier->first.subkey), tier->first.vault_id, tier->first.epoch};
}

asio::awaitable<NamesResult<MemberNamesContext>> member_names_store_context(const VaultRuntimeState& state,
                                                                            VaultIo& io, Path root) {
  auto active = state.slots.active_vault();
  if (!active) co_return std::unexpected(MemberNamesError::of(MemberNamesError::Kind::SlotNotUnlocked));
  if (active->tier.kind != KeyTier::Kind::Group)
    co_return std::unexpected(MemberNamesError::of(MemberNamesError::Kind::NotASharedVault));
  // The key goes in by reference; `active` stays in this coroutine's frame until the awaited call
  // is done.
  co_return co_await load_member_names_group_tier(io, std::move(root), active->tier.key);
}

asio::awaitable<NamesResult<MemberNameMap>> load_member_names(VaultIo& io, Path root,
                                                              const MemberNamesContext& context) {
  // Holds the context by reference, so the caller must keep it alive until the load has finished.
  auto decode = [&context](ByteView bytes) {
    return open_member_names_blob(context.key.span(), context.vault_id, context.epoch, bytes);
  };
  auto load = co_await load_double_buffered_singleton(io, root / kMemberNamesFileName, std::move(decode));
  using Load = decltype(load);
  if (auto* failed = std::get_if<typename Load::IoFailed>(&load.outcome))
    co_return std::unexpected(MemberNamesError{MemberNamesError::Kind::Io, failed->kind});
  if (load.is_absent()) co_return MemberNameMap{};
  // Answering an empty map here would let the next write replace every member's row with the
  // writer's alone. With the error, write_mine stops before it writes.
  if (auto* bad = std::get_if<typename Load::Undecodable>(&load.outcome)) {
    log_event(LogLevel::Warn, kStoreLogTarget,
              {{"message", "vault.member-names exists but no copy could be decrypted; refusing to treat it as empty"},
               {"event", "member_names_undecryptable"}});
    co_return std::unexpected(
        MemberNamesError{MemberNamesError::Kind::StoreUnreadable, IoFailureKind::Other, bad->error});
  }
  co_return std::move(*load.value());
}

asio::awaitable<NamesResult<void>> write_member_names(VaultIo& io, Path root, const MemberNamesContext& context,
                                                      const MemberNameMap& map) {
  // Sealing comes before the write, so a codec failure leaves the file as it was. The file is
  // replaced as a whole: `map` must hold all rows, not just the changed one.
  auto sealed = seal_member_names_blob(context.key.span(), context.vault_id, context.epoch, map);
  if (!sealed) co_return std::unexpected(MemberNamesError::of(MemberNamesError::Kind::Codec));
  auto written = co_await io.write(root / kMemberNamesFileName, std::move(*sealed), WriteOptions::replace());
  if (!written) co_return std::unexpected(MemberNamesError{MemberNamesError::Kind::Io, written.error()});
  co_return NamesResult<void>{};
}

}  // namespace zuvo::member_names
