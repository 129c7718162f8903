// What the plane tests that run a real cycle body share: one account on a
// zuvo_test_server of its own, its written vault, and one cycle of a vault
// folder with the planes given.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/plugins/sync/planes/orchestrator.h"
#include "core/plugins/sync/state/sync_records.h"
#include "core/support/faulty_io.h"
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

// Slot copies ".a" and ".b" (generations 1 and 2) of the double-buffered
// file at `path` stand behind its `bytes`; `cycle` runs one cycle on a store
// that offers two copies of the file. When the first copy opens the surplus
// slot copy goes, when a later one opens both stay, and the file keeps its
// bytes either way.
inline void expect_slot_copies_tidied(const std::filesystem::path& path, const Bytes& bytes,
                                      const std::function<bool(test_support::FaultyIo&)>& cycle) {
  auto slot = [&](const char* suffix, uint8_t generation) {
    Bytes b(8, 0);
    b[7] = generation;
    b.insert(b.end(), bytes.begin(), bytes.end());
    std::ofstream(path.string() + suffix, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  struct Case {
    const char* what;
    bool first_opens;
    bool a_stays, b_stays;
  };
  const std::vector<Case> cases = {
      {"first copy opens", true, false, true},
      {"a later copy opens", false, true, true},
  };
  for (const auto& c : cases) {
    slot(".a", 1);
    slot(".b", 2);
    test_support::FaultyIo io;
    io.copies = [&](const Path& p) -> std::optional<std::vector<Bytes>> {
      if (p != path) return std::nullopt;
      Bytes other(bytes.size(), 0x33);
      return c.first_opens ? std::vector<Bytes>{bytes, other} : std::vector<Bytes>{other, bytes};
    };
    ASSERT_TRUE(cycle(io)) << c.what;
    EXPECT_EQ(std::filesystem::exists(path.string() + ".a"), c.a_stays) << c.what;
    EXPECT_EQ(std::filesystem::exists(path.string() + ".b"), c.b_stays) << c.what;
    std::ifstream f(path, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(f), {}), bytes) << c.what;
  }
}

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
