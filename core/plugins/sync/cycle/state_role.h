// The sync feature's answers to the unlock paths (`SyncStateRole`): the
// vault.meta baseline and the content epoch written after unlock, the
// published flag of the vault list, this device's key status, and the
// re-base flag of a move into shared form that the unlock finished.
#pragma once

#include "core/session/roles.h"
#include "core/vault_io.h"

namespace zuvo::sync {

class SyncStateFileRole final : public SyncStateRole {
 public:
  explicit SyncStateFileRole(VaultIo& io) : io_(io) {}
  asio::awaitable<void> set_meta_baseline(const std::filesystem::path& root, const std::string& digest_hex) override;
  asio::awaitable<bool> published(const std::filesystem::path& vault_dir) override;
  DeviceKeyStatus device_key_status(const std::string& site) override;
  asio::awaitable<void> write_content_epoch(const std::filesystem::path& root, uint64_t epoch) override;
  asio::awaitable<void> arm_rebase_after_move(const std::filesystem::path& root) override;

 private:
  VaultIo& io_;
};

}  // namespace zuvo::sync
