// What the plane tests that run a real cycle body share: one account on a
// zuvo_test_server of its own, its written vault, and one cycle of a vault
// folder with the planes given.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/plugins/sync/planes/orchestrator.h"
#include "core/plugins/sync/state/sync_records.h"
#include "core/synctransport/sync_server_peer.h"
#include "core/task.h"
#include "core/unlock/vault_writer.h"
#include "protocol/hex.h"

namespace zuvo::sync::plane_test {

struct ServedAccount {
  // False (with the failure recorded) when the server or the account could
  // not be made.
  bool open(const std::string& name) {
    dir = sync_test::make_temp_dir(name);
    server = std::make_unique<sync_test::SyncServerPeer>(dir);
    if (!server->ready()) return false;
    transport = std::move(*build_sync_transport(server->http_url()));
    auto account = sync_test::register_and_login(*transport);
    if (!account) return false;
    token = account->token_hex;
    account_hex = account->account_hash_hex;
    device = *parse_hex_16(account->device_id_hex);
    id = *parse_hex_16(account->account_hash_hex);
    written = unlock_test::write_vault(unlock_test::Gen::ZUV5, "pw", unlock_test::smallest_kdf(), 4, id);
    return true;
  }
  ~ServedAccount() {
    server.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  std::unique_ptr<sync_test::SyncServerPeer> server;
  std::unique_ptr<SyncTransport> transport;
  std::string token, account_hex;
  std::array<uint8_t, 16> device{}, id{};
  unlock_test::WrittenVault written;
};

// One cycle body over the vault folder `root` (notes in root/notes), on the
// local file system or on `io`.
inline Result<BodyOutcome, SyncError> run_cycle(ServedAccount& a, const std::filesystem::path& root,
                                                const notes::NoteKeys& keys, const KeyTier& tier, SyncState& state,
                                                std::span<CyclePlane* const> planes,
                                                const Key32* owner_root_key = nullptr, VaultIo* io = nullptr) {
  SyncState base = state;
  CycleBodyInput in{io ? *io : local_vault_io(),
                    *a.transport,
                    a.token,
                    root / "notes",
                    root,
                    keys,
                    a.id,
                    a.device,
                    false,
                    [&](ByteView r) { return verify_vault_head_mac(tier.key.span(), r); },
                    HeadMacMaterial{tier.key.span()},
                    kVaultHeadMacKind,
                    state,
                    base,
                    {},
                    std::nullopt,
                    state.cursor,
                    planes};
  in.key_material = &tier;
  in.owner_root_key = owner_root_key;
  return block_on(orchestrate_cycle(in));
}

}  // namespace zuvo::sync::plane_test
