// Reads and writes the sealed account store "account.json".
#include "core/account/store.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/co_try.h"
#include "core/log.h"
#include "core/singleton.h"
#include "core/vault_registry.h"
#include "protocol/aead.h"
#include "protocol/context_labels.h"
#include "protocol/hide_flag.h"
#include "protocol/hex.h"

namespace zuvo {
namespace {

// Bound into both sealing and opening, so the two must use the same label; text sealed under
// another label does not open as an account record.
ByteView account_aad() {
  return ByteView(reinterpret_cast<const uint8_t*>(labels::kAadAccountRecord.data()),
                  labels::kAadAccountRecord.size());
}

Result<AccountId, AccountStoreError> random_account_id() {
  AccountId id{};
  if (!secure_random(id)) return std::unexpected(AccountStoreError::Backend);
  return id;
}

bool contains(const std::vector<VaultId>& list, const VaultId& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

enum class NamesDecodeError { Malformed };

// The vault labels' own reader of the flag: a repeated "hidden" is refused.
Result<bool, NamesDecodeError> decode_vault_names_hidden(ByteView bytes) {
  auto hidden = decode_hide_flag(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Comes out of vault_names_hidden as Corrupt, which its callers handle as if the names were
  // hidden.
  if (!hidden) return std::unexpected(NamesDecodeError::Malformed);
  return *hidden;
}

}  // namespace

Path account_json_path(const Path& account_dir) { return account_dir / kAccountFileName; }

// The nonce comes from the caller and must not repeat under the same key; write_account_file draws
// a new one for each write. The sealed text has the form
// {"accounts":[{"account_id":"...","vaults":["..."]}],"version":1}.
Result<Bytes, AccountStoreError> seal_account_record(const Key32& key, const std::vector<AccountEntry>& accounts,
                                                     std::span<const uint8_t, 24> nonce) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : accounts) {
    nlohmann::json vaults = nlohmann::json::array();
    for (const auto& v : a.vaults) vaults.push_back(vault_id_to_string(v));
    list.push_back({{"account_id", hex_lower(a.account_id)}, {"vaults", std::move(vaults)}});
  }
  nlohmann::json doc = {{"accounts", std::move(list)}, {"version", 1}};
  std::string text = doc.dump();
  SecretBytes plain{std::string_view(text)};
  // The string would otherwise leave the plain text behind in freed memory; from here on the
  // sealing works from the SecretBytes copy.
  secure_wipe(text.data(), text.size());
  auto sealed = aead_seal(key.span(), nonce, plain.view(), account_aad());
  if (!sealed) return std::unexpected(AccountStoreError::Backend);
  Bytes out;
  out.reserve(kAccountHeaderBytes + sealed->size());
  append_magic(out, kAccountMagic);
  // Format version, at offset 4 behind the four magic bytes. open_account_record refuses other
  // values, and the nonce follows at offsets 5 to 28.
  out.push_back(1);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

// The result is the full list or nullopt. A wrong key, a damaged file and an unexpected JSON shape
// look the same to the caller, and load_accounts treats them all as corrupt.
std::optional<std::vector<AccountEntry>> open_account_record(const Key32& key, ByteView file) {
  // Comes first because the version byte and the nonce are then read at fixed offsets.
  if (file.size() < kAccountMinFileBytes) return std::nullopt;
  if (!is_account_record(file) || file[4] != 1) return std::nullopt;
  auto plain = aead_open(key.span(), std::span<const uint8_t, 24>(file.data() + 5, 24),
                         file.subspan(kAccountHeaderBytes), account_aad());
  if (!plain) return std::nullopt;
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value, tested
  // below.
  auto doc = nlohmann::json::parse(plain->view().begin(), plain->view().end(), nullptr, false);
  plain->clear();
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto version = doc.find("version");
  // The integer test also refuses 1.0, which the parser holds as a floating-point number and which
  // would otherwise compare equal to 1.
  if (version == doc.end() || !version->is_number_integer() || *version != 1) return std::nullopt;
  auto accounts = doc.find("accounts");
  if (accounts == doc.end() || !accounts->is_array()) return std::nullopt;
  std::vector<AccountEntry> out;
  // One bad element rejects the whole record; skipping it would silently drop an account or a
  // vault. Empty vault lists and repeated ids do pass, and merge_accounts sorts them out.
  for (const auto& el : *accounts) {
    if (!el.is_object()) return std::nullopt;
    auto id = el.find("account_id");
    if (id == el.end() || !id->is_string()) return std::nullopt;
    auto parsed_id = parse_lower_hex_16(id->get_ref<const std::string&>());
    if (!parsed_id) return std::nullopt;
    auto vaults = el.find("vaults");
    if (vaults == el.end() || !vaults->is_array()) return std::nullopt;
    AccountEntry entry;
    entry.account_id = *parsed_id;
    for (const auto& v : *vaults) {
      if (!v.is_string()) return std::nullopt;
      auto vid = parse_vault_folder_name(v.get_ref<const std::string&>());
      if (!vid) return std::nullopt;
      entry.vaults.push_back(*vid);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Gives the vaults that exist on disk, against which the account record is checked. A folder
// counts when its name parses as a vault id and it holds the meta file.
asio::awaitable<IoResult<std::vector<VaultId>>> list_vault_folders_with_meta(VaultIo& storage, Path base) {
  const Path vaults_dir = base / kVaultsDirName;
  auto listing = co_await storage.list_dir(vaults_dir);
  std::vector<VaultId> out;
  if (!listing) {
    // No vaults folder yet means no vaults. Other failures must not look like an empty list, since
    // load_accounts would then answer with no accounts.
    if (listing.error() == IoFailureKind::NotFound) co_return out;
    co_return std::unexpected(listing.error());
  }
  for (const auto& e : *listing) {
    if (!e.is_dir) continue;
    auto id = parse_vault_folder_name(e.name);
    if (!id) continue;
    auto has_meta = co_await storage.exists(vaults_dir / e.name / kVaultMetaFileName);
    if (has_meta && *has_meta) out.push_back(*id);
  }
  // Makes the result independent of the order in which the file system lists entries, and with it
  // the vault order in a rebuilt account.
  std::sort(out.begin(), out.end());
  co_return out;
}

// Without a usable record the former grouping is unknown, so all folders go into one account under
// a new random id; two calls give two different ids. No folders give no account, not an empty one.
Result<std::vector<AccountEntry>, AccountStoreError> rebuild_accounts(const std::vector<VaultId>& folders) {
  if (folders.empty()) return std::vector<AccountEntry>{};
  AccountEntry entry;
  entry.vaults = folders;
  entry.account_id = TRY(random_account_id());
  return std::vector<AccountEntry>{std::move(entry)};
}

// Brings the record in line with the disk. With A = [v1, v2, v2], B = [v3] and folders v2 and v4,
// A shrinks to [v2], B is dropped, and v4, held by no account, joins the first one: A = [v2, v4].
Result<std::vector<AccountEntry>, AccountStoreError> merge_accounts(std::vector<AccountEntry> record,
                                                                    const std::vector<VaultId>& folders) {
  std::vector<AccountEntry> kept;
  for (auto& a : record) {
    std::vector<VaultId> present;
    for (const auto& v : a.vaults) {
      // Drops vaults whose folder is gone and repeats within one account; the order of the others
      // stays.
      if (contains(folders, v) && !contains(present, v)) present.push_back(v);
    }
    if (!present.empty()) kept.push_back({std::move(present), a.account_id});
  }
  std::vector<VaultId> orphans;
  // Tested against the kept accounts, after the filtering above.
  for (const auto& f : folders) {
    bool held = std::any_of(kept.begin(), kept.end(), [&](const AccountEntry& a) { return contains(a.vaults, f); });
    if (!held) orphans.push_back(f);
  }
  if (orphans.empty()) return kept;
  // Folders exist but no recorded account holds one of them, so there is no first account to
  // extend and a new id is made. This has to precede the call to front(), which needs a non-empty
  // list.
  if (kept.empty()) return rebuild_accounts(folders);
  kept.front().vaults.insert(kept.front().vaults.end(), orphans.begin(), orphans.end());
  return kept;
}

// Combines three sources: vault folders, sealed file and keychain key. Nothing is written here, so
// an id made by rebuild_accounts lasts only if the caller saves it; the mode tells the caller
// which case it has.
asio::awaitable<Result<LoadedAccounts, AccountStoreError>> load_accounts(VaultIo& storage, Path account_dir,
                                                                         Path app_dir, HostKeychain& keychain) {
  auto folders = co_await list_vault_folders_with_meta(storage, app_dir);
  if (!folders) co_return std::unexpected(account_io_error(folders.error()));
  // With no vaults, neither the file nor the keychain is touched.
  if (folders->empty()) co_return LoadedAccounts{{}, LoadMode::Fresh};

  auto bytes = co_await storage.read(account_json_path(account_dir));
  enum class FileState { Absent, Corrupt, Loaded } state = FileState::Absent;
  std::vector<AccountEntry> record;
  if (!bytes) {
    // Only a missing file may lead to a rebuild; a file that exists but cannot be read now is an
    // error, so that it is not taken for absent and replaced.
    if (bytes.error() != IoFailureKind::NotFound) co_return std::unexpected(account_io_error(bytes.error()));
  } else {
    auto key = load_account_key(keychain);
    if (!key) {
      if (key.error() == AccountStoreError::KeyMissing) {
        // A sealed file without its key can no longer be opened, which comes to the same as a
        // damaged one.
        state = FileState::Corrupt;
      } else if (key.error() == AccountStoreError::KeychainUnavailable) {
        // A locked or missing key store says nothing about the file, so the record is not called
        // corrupt; the caller gets an empty list.
        co_return LoadedAccounts{{}, LoadMode::Fresh};
      } else {
        co_return std::unexpected(key.error());
      }
    } else if (auto opened = open_account_record(*key, *bytes)) {
      record = std::move(*opened);
      state = FileState::Loaded;
    } else {
      state = FileState::Corrupt;
    }
  }

  if (state == FileState::Loaded) {
    auto merged = CO_TRY(merge_accounts(std::move(record), *folders));
    co_return LoadedAccounts{std::move(merged), LoadMode::Loaded};
  }
  // An absent file has not led to a keychain lookup yet, so the key store is tried here before an
  // id is made up. KeyMissing is accepted: write_account_file creates the key when it first needs
  // it.
  auto key = load_account_key(keychain);
  if (!key && key.error() == AccountStoreError::KeychainUnavailable) co_return LoadedAccounts{{}, LoadMode::Fresh};
  auto rebuilt = CO_TRY(rebuild_accounts(*folders));
  // Absent and corrupt rebuild the same list, but write_account_record saves the first and refuses
  // to save over the second.
  co_return LoadedAccounts{std::move(rebuilt),
                           state == FileState::Absent ? LoadMode::Fresh : LoadMode::RebuiltFromCorrupt};
}

asio::awaitable<Result<void, AccountStoreError>> write_account_file(VaultIo& storage, Path account_dir,
                                                                    HostKeychain& keychain,
                                                                    const std::vector<AccountEntry>& accounts) {
  // Unlike load_account_key this may create the key, so a first write works on a device that has
  // none.
  auto key = CO_TRY(account_key_get_or_create(keychain));
  // The key stays the same from write to write, so each write needs its own nonce.
  std::array<uint8_t, 24> nonce{};
  if (!secure_random(nonce)) co_return std::unexpected(AccountStoreError::Backend);
  auto sealed = seal_account_record(key, accounts, nonce);
  secure_wipe(nonce.data(), nonce.size());
  if (!sealed) co_return std::unexpected(sealed.error());
  auto written = co_await storage.write(account_json_path(account_dir), std::move(*sealed), WriteOptions::replace());
  if (!written) co_return std::unexpected(account_io_error(written.error()));
  log_event(LogLevel::Info, "zuvo_core::account::store", {{"event", "account_record_written"}});
  co_return Result<void, AccountStoreError>{};
}

// A missing file means not hidden; a file that cannot be read or decoded is an error and not
// false, so callers can stay on the hidden side.
asio::awaitable<Result<bool, AccountStoreError>> vault_names_hidden(VaultIo& storage, Path account_dir) {
  auto load = co_await load_singleton(storage, account_dir / "vault-names.json", decode_vault_names_hidden);
  if (auto* v = load.value()) co_return *v;
  if (load.is_absent()) co_return false;
  if (auto* f = std::get_if<decltype(load)::IoFailed>(&load.outcome)) co_return std::unexpected(account_io_error(f->kind));
  co_return std::unexpected(AccountStoreError::Corrupt);
}

// Finds the account that holds the vault, or puts the vault into one and saves the record. Returns
// that account's id.
asio::awaitable<Result<AccountId, AccountStoreError>> write_account_record(VaultIo& storage, Path account_dir,
                                                                           Path app_dir, HostKeychain& keychain,
                                                                           VaultId vault) {
  auto hidden = co_await vault_names_hidden(storage, account_dir);
  // An unreadable flag counts as hidden: vault ids are written into the record only when the flag
  // is known to be off.
  if (!hidden || *hidden) co_return std::unexpected(AccountStoreError::NamesHidden);

  auto awaited = co_await load_accounts(storage, account_dir, app_dir, keychain);
  auto loaded = CO_TRY(std::move(awaited));
  auto& accounts = loaded.accounts;

  for (const auto& a : accounts) {
    if (!contains(a.vaults, vault)) continue;
    // The list was made up from the folders while an unreadable file is still there; saving would
    // overwrite that file and swap its account ids for a random one.
    if (loaded.mode == LoadMode::RebuiltFromCorrupt) co_return std::unexpected(AccountStoreError::Corrupt);
    // The id was made during this load, so it is saved before it is returned; otherwise the next
    // load would make another.
    if (loaded.mode == LoadMode::Fresh) {
      CO_TRY_VOID(co_await write_account_file(storage, account_dir, keychain, accounts));

    }
    co_return a.account_id;
  }
  // The same refusal for a vault the rebuilt list does not hold, ahead of the write at the end.
  if (loaded.mode == LoadMode::RebuiltFromCorrupt) co_return std::unexpected(AccountStoreError::Corrupt);

  // Hint: the most recently unlocked vault of the registry (later entry wins a tie).
  std::optional<VaultId> hint;
  {
    auto folders = co_await list_vault_folders_with_meta(storage, app_dir);
    std::optional<uint64_t> best;
    // A failed listing just leaves no hint and does not fail the call.
    if (folders) {
      for (const auto& e : load_vault_registry(app_dir, *folders)) {
        // Entries without an unlock time are skipped. With times 5, 9 and 9 the third entry ends
        // up as the hint, because >= lets an equal time replace the earlier one.
        if (e.last_unlock && (!best || *e.last_unlock >= *best)) {
          best = e.last_unlock;
          hint = e.id;
        }
      }
    }
  }
  AccountId chosen{};
  // A single account takes the vault whatever the hint says. With several, the one holding the
  // hint vault is chosen; with none, or without a match, a new id starts a new account.
  if (accounts.size() == 1) {
    chosen = accounts[0].account_id;
  } else {
    auto with_hint = hint ? std::find_if(accounts.begin(), accounts.end(),
                                         [&](const AccountEntry& a) { return contains(a.vaults, *hint); })
                          : accounts.end();
    if (with_hint != accounts.end()) {
      chosen = with_hint->account_id;
    } else {
      chosen = CO_TRY(random_account_id());
    }
  }
  // Finds nothing when the id was just drawn at random, and then the vault opens an account of its
  // own.
  auto target = std::find_if(accounts.begin(), accounts.end(),
                             [&](const AccountEntry& a) { return a.account_id == chosen; });
  if (target != accounts.end()) {
    target->vaults.push_back(vault);
  } else {
    accounts.push_back({{vault}, chosen});
  }
  CO_TRY_VOID(co_await write_account_file(storage, account_dir, keychain, accounts));
  // Reached only after the write has succeeded, so the returned id is one the stored record holds.
  co_return chosen;
}

// Found by nlohmann::json through the argument's namespace. Only Io carries a "detail" object; the
// other two kinds are a bare {"kind": ...}.
void to_json(nlohmann::json& j, const AccountCommandError& e) {
  switch (e.kind) {
    case AccountCommandError::Kind::Io:
      j = {{"kind", "Io"}, {"detail", {{"io_error_kind", e.io_kind}}}};
      return;
    case AccountCommandError::Kind::KeychainUnavailable: j = {{"kind", "KeychainUnavailable"}}; return;
    case AccountCommandError::Kind::Backend: j = {{"kind", "Backend"}}; return;
  }
}

// Narrows the store codes to three kinds. Codes that are neither Io nor KeychainUnavailable, such
// as KeyMissing, Corrupt and NamesHidden, all become Backend.
AccountCommandError account_command_error(AccountStoreError e) noexcept {
  if (auto io = account_error_io_kind(e)) return {AccountCommandError::Kind::Io, *io};
  if (e == AccountStoreError::KeychainUnavailable) return {AccountCommandError::Kind::KeychainUnavailable};
  return {AccountCommandError::Kind::Backend};
}

// Does not write, and does not look at the load mode: accounts rebuilt after a corrupt file are
// listed like loaded ones.
asio::awaitable<Result<nlohmann::json, AccountCommandError>> account_list(const VaultPathProvider& provider,
                                                                          VaultIo& storage,
                                                                          HostKeychain& keychain) {
  auto app_dir = provider.base_dir();
  auto account_dir = provider.account_dir();
  if (!app_dir || !account_dir) {
    co_return std::unexpected(AccountCommandError{AccountCommandError::Kind::Io, IoFailureKind::Other});
  }
  nlohmann::json out = nlohmann::json::array();
  auto hidden = co_await vault_names_hidden(storage, *account_dir);
  // Hidden names, or a flag that cannot be read, give an empty list without an error, so the
  // caller cannot tell this from having no accounts.
  if (!hidden || *hidden) co_return out;
  auto loaded = co_await load_accounts(storage, *account_dir, *app_dir, keychain);
  if (!loaded) co_return std::unexpected(account_command_error(loaded.error()));
  for (const auto& a : loaded->accounts) {
    nlohmann::json vaults = nlohmann::json::array();
    for (const auto& v : a.vaults) vaults.push_back(vault_id_to_string(v));
    // The key is "id" here but "account_id" in the sealed file; the two JSON forms are separate
    // and must not be mixed up.
    out.push_back({{"id", hex_lower(a.account_id)}, {"vaults", std::move(vaults)}});
  }
  co_return out;
}

}  // namespace zuvo
