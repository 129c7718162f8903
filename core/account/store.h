// The account store: groups this device's vaults into local accounts in
// one sealed file, "account.json" in the account folder.
//
//   offset 0   4   magic "ZUAC"
//   offset 4   1   version 1
//   offset 5   24  nonce (fresh on every write)
//   offset 29  n+32 aead_seal(record) under the account-record key,
//                   associated data = the 24-byte account-record label
//
// The record is compact JSON with sorted keys:
//   {"accounts":[{"account_id":"<32 hex>","vaults":["<uuid>",...]}],"version":1}
// Every use reconciles the record with the vault folders on disk, so a
// missing or unreadable record still yields a usable grouping. A record
// that does not open is never overwritten.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/account/key.h"
#include "core/paths.h"
#include "core/vault_io.h"
#include "protocol/account_record_format.h"

namespace zuvo {

inline constexpr std::string_view kAccountFileName = "account.json";
inline constexpr size_t kAccountHeaderBytes = 29;
inline constexpr size_t kAccountMinFileBytes = 61;

using AccountId = std::array<uint8_t, 16>;

struct AccountEntry {
  std::vector<VaultId> vaults;  // in the order they were added, no repeats
  AccountId account_id{};
  bool operator==(const AccountEntry&) const = default;
};

enum class LoadMode { Loaded, Fresh, RebuiltFromCorrupt };

struct LoadedAccounts {
  std::vector<AccountEntry> accounts;
  LoadMode mode = LoadMode::Fresh;
};

Path account_json_path(const Path& account_dir);

Result<Bytes, AccountStoreError> seal_account_record(const Key32& key, const std::vector<AccountEntry>& accounts,
                                                     std::span<const uint8_t, 24> nonce);
// nullopt: "does not open" (no further detail).
std::optional<std::vector<AccountEntry>> open_account_record(const Key32& key, ByteView file);

// The vault folders that hold a vault meta, in ascending id order.
asio::awaitable<IoResult<std::vector<VaultId>>> list_vault_folders_with_meta(VaultIo& storage, Path base);

Result<std::vector<AccountEntry>, AccountStoreError> rebuild_accounts(const std::vector<VaultId>& folders);
Result<std::vector<AccountEntry>, AccountStoreError> merge_accounts(std::vector<AccountEntry> record,
                                                                    const std::vector<VaultId>& folders);

asio::awaitable<Result<LoadedAccounts, AccountStoreError>> load_accounts(VaultIo& storage, Path account_dir,
                                                                         Path app_dir, HostKeychain& keychain);
asio::awaitable<Result<void, AccountStoreError>> write_account_file(VaultIo& storage, Path account_dir,
                                                                    HostKeychain& keychain,
                                                                    const std::vector<AccountEntry>& accounts);
// Links `vault` to an account and answers that account's id.
asio::awaitable<Result<AccountId, AccountStoreError>> write_account_record(VaultIo& storage, Path account_dir,
                                                                           Path app_dir, HostKeychain& keychain,
                                                                           VaultId vault);

// The hide flag kept with "vault-names.json" (member "hidden"); a read or
// decode failure answers an error.
asio::awaitable<Result<bool, AccountStoreError>> vault_names_hidden(VaultIo& storage, Path account_dir);

// Error of the command `account_list`:
//   {"kind":"Io","detail":{"io_error_kind":"..."}}, {"kind":"KeychainUnavailable"}, {"kind":"Backend"}
struct AccountCommandError {
  enum class Kind : uint8_t { Io, KeychainUnavailable, Backend } kind = Kind::Backend;
  IoFailureKind io_kind = IoFailureKind::Other;
  bool operator==(const AccountCommandError&) const = default;
};
void to_json(nlohmann::json& j, const AccountCommandError& e);
AccountCommandError account_command_error(AccountStoreError e) noexcept;

// Command `account_list` (plug-in "account"): a JSON array of
// {"id": "<32 hex>", "vaults": ["<uuid>", ...]}. Writes nothing.
asio::awaitable<Result<nlohmann::json, AccountCommandError>> account_list(const VaultPathProvider& provider,
                                                                          VaultIo& storage,
                                                                          HostKeychain& keychain);

}  // namespace zuvo
