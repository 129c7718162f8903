// Tests of the sealed account store.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "core/account/store.h"
#include "core/platform.h"
#include "core/vault_registry.h"
#include "protocol/aead.h"
#include "protocol/context_labels.h"
#include "protocol/hex.h"
#include "storage_test_util.h"

namespace zuvo {
namespace {

using test::get_file;
using test::put_file;
using test::run;
using test::TempDir;

// Tests the sealed record that groups vaults into accounts, with an in-memory keychain in place of
// the platform's. Linking a vault goes through write_account_record, listing through account_list,
// and both combine the record with the vault folders found on disk. The fixture can also read the
// record directly or seal chosen plaintext, which separates what is stored from what is merged in
// while listing. Several tests set the file's time to a known value to detect a rewrite.
class MemoryKeychain : public HostKeychain {
 public:
  // Open to the tests, so that one of them can swap the stored key for one of the wrong length.
  std::map<std::string, Bytes> entries;
  Result<std::optional<SecretBytes>, KeychainFailure> get(std::string_view e) override {
    auto it = entries.find(std::string(e));
    // An absent entry is a success holding nothing, which the store can tell from a keychain that
    // failed.
    if (it == entries.end()) return std::optional<SecretBytes>{};
    return std::optional<SecretBytes>(SecretBytes(ByteView(it->second)));
  }
  Result<void, KeychainFailure> set(std::string_view e, ByteView v) override {
    entries[std::string(e)] = Bytes(v.begin(), v.end());
    return {};
  }
  Result<void, KeychainFailure> remove(std::string_view e) override {
    entries.erase(std::string(e));
    return {};
  }
};

const char* kV1 = "01890a5d-ac96-7000-8000-000000000001";
const char* kV2 = "01890a5d-ac96-7000-8000-000000000002";
const char* kV3 = "01890a5d-ac96-7000-8000-000000000003";
const char* kV4 = "01890a5d-ac96-7000-8000-000000000004";

VaultId vid(const char* s) { return *parse_vault_folder_name(s); }

class StorageAccountStore : public ::testing::Test {
 protected:
  TempDir dir;
  MemoryKeychain keychain;
  Path app() { return dir / "app"; }
  // The record and the vaults folder share one parent here, though the store takes the two paths
  // separately.
  Path acct() { return dir / "app"; }
  Path file() { return app() / "account.json"; }
  // The meta file is what makes a folder count as a vault; its content does not matter to these
  // tests.
  void make_vault(const char* id) { put_file(app() / "vaults" / id / "vault.meta", "meta"); }

  // The first call creates the key and later ones find it in the keychain, so records sealed by
  // hand open with the key the store uses.
  Key32 key() {
    auto k = account_key_get_or_create(keychain);
    EXPECT_TRUE(k);
    return std::move(*k);
  }
  // Seals any plaintext the way the store does, to build damaged records.
  void put_sealed_plaintext(const std::string& json) {
    Key32 k = key();
    std::array<uint8_t, 24> nonce{};
    nonce[0] = 9;
    // The same label must be bound when opening, or even an intact record would be refused; its
    // length is given as 24 bytes.
    ByteView aad(reinterpret_cast<const uint8_t*>(labels::kAadAccountRecord.data()), 24);
    auto sealed = aead_seal(k.span(), nonce, ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size()), aad);
    ASSERT_TRUE(sealed);
    // Layout: four magic bytes, a version byte, the 24-byte nonce, then the sealed text.
    std::string out = "ZUAC";
    out.push_back(1);
    out.append(nonce.begin(), nonce.end());
    out.append(sealed->begin(), sealed->end());
    put_file(file(), out);
  }
  // Opens the file without looking at the folders, so it shows exactly what was stored. The key
  // must already exist, as load_account_key does not create one.
  std::vector<AccountEntry> read_record() {
    auto k = load_account_key(keychain);
    EXPECT_TRUE(k);
    std::string bytes = get_file(file());
    auto r = open_account_record(*k, Bytes(bytes.begin(), bytes.end()));
    EXPECT_TRUE(r);
    return r ? *r : std::vector<AccountEntry>{};
  }
  nlohmann::json list() {
    struct P : VaultPathProvider {
      Path d;
      std::optional<Path> base_dir() const override { return d; }
      std::optional<Path> account_dir() const override { return d; }
      void emit_event(std::string_view, const nlohmann::json&) const override {}
    } p;
    p.d = app();
    auto r = run(account_list(p, local_vault_io(), keychain));
    EXPECT_TRUE(r);
    return r ? *r : nlohmann::json();
  }
  Result<AccountId, AccountStoreError> link(const char* id) {
    return run(write_account_record(local_vault_io(), acct(), app(), keychain, vid(id)));
  }
};

TEST_F(StorageAccountStore, RecordRoundTripAndLayout) {
  Key32 k = key();
  std::array<uint8_t, 24> nonce{};
  std::vector<AccountEntry> accounts{{{vid(kV1), vid(kV2)}, AccountId{1, 2, 3}}};
  auto sealed = seal_account_record(k, accounts, nonce);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(std::string(sealed->begin(), sealed->begin() + 4), "ZUAC");
  EXPECT_EQ((*sealed)[4], 1);
  // The plaintext is compact JSON with its keys in alphabetical order. The id is padded with zeros
  // to 16 bytes, which makes 32 hex digits.
  const std::string plain = R"({"accounts":[{"account_id":"01020300000000000000000000000000","vaults":[")" +
                            std::string(kV1) + R"(",")" + kV2 + R"("]}],"version":1})";
  // 29 is 4 for the magic, 1 for the version and 24 for the nonce; sealing adds 32 bytes to the
  // text.
  EXPECT_EQ(sealed->size(), 29 + plain.size() + 32);
  EXPECT_EQ(open_account_record(k, *sealed), accounts);
  Key32 other;
  EXPECT_FALSE(open_account_record(other, *sealed));
}

TEST_F(StorageAccountStore, NoVaultFoldersListsNothingAndFirstLinkWritesOneAccount) {
  put_file(file(), "garbage that is never read");
  EXPECT_EQ(list(), nlohmann::json::array());
  // Listing got past the garbage because there are no folders to group. Linking does read the
  // record and would answer Corrupt, so the file has to go first.
  std::filesystem::remove(file());
  auto id = link(kV1);
  ASSERT_TRUE(id);
  auto rec = read_record();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].vaults, std::vector<VaultId>{vid(kV1)});
  EXPECT_EQ(rec[0].account_id, *id);
}

TEST_F(StorageAccountStore, FirstLinkGroupsAllFoldersInIdOrder) {
  // Made out of order on purpose: the record must come out sorted by id, not in the order of
  // creation.
  make_vault(kV3);
  make_vault(kV1);
  make_vault(kV2);
  std::filesystem::create_directories(app() / "vaults" / kV4);  // no vault.meta: not listed
  auto id = link(kV2);
  ASSERT_TRUE(id);
  auto rec = read_record();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].vaults, (std::vector<VaultId>{vid(kV1), vid(kV2), vid(kV3)}));
  EXPECT_EQ(rec[0].account_id, *id);
  // Linking again finds it: nothing is written.
  std::filesystem::last_write_time(file(), std::filesystem::file_time_type{});
  // The file's time was just set to the clock's epoch, so any write, even of the same content,
  // would show in the next check.
  EXPECT_EQ(*link(kV3), *id);
  EXPECT_EQ(std::filesystem::last_write_time(file()), std::filesystem::file_time_type{});
}

TEST_F(StorageAccountStore, ReconcilesWithFolders) {
  make_vault(kV1);
  make_vault(kV2);
  Key32 k = key();
  std::array<uint8_t, 24> n{};
  AccountId a{0xaa}, b{0xbb};
  // Only kV1 and kV2 have folders. Account a loses kV3 and vanishes, b loses kV4 and keeps kV2,
  // and kV1, which no account lists, joins b behind it.
  auto sealed = seal_account_record(k, {{{vid(kV3)}, a}, {{vid(kV2), vid(kV4)}, b}}, n);
  put_file(file(), test::to_string(*sealed));
  auto listed = list();
  ASSERT_EQ(listed.size(), 1u);  // a had only a gone vault
  EXPECT_EQ(listed[0]["id"], hex_lower(b));
  EXPECT_EQ(listed[0]["vaults"], nlohmann::json({kV2, kV1}));  // orphan appended to the first account

  // A record listing none of the folders: a new random account per listing.
  sealed = seal_account_record(k, {{{vid(kV3)}, a}}, n);
  put_file(file(), test::to_string(*sealed));
  auto first = list(), second = list();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["vaults"], nlohmann::json({kV1, kV2}));
  // Listing does not save the account it makes up, so the second call draws another id.
  EXPECT_NE(first[0]["id"], second[0]["id"]);
}

TEST_F(StorageAccountStore, CorruptRecordsAreShownRebuiltAndNeverOverwritten) {
  make_vault(kV1);
  const std::string v1(kV1);
  // All of these decrypt properly and fail only on content: a version that is not an integer, no
  // accounts, an id in upper case, an id of 30 digits instead of 32, a version 4 vault id, and
  // text that is no JSON.
  const std::vector<std::string> bad = {
      R"({"accounts":[],"version":1.0})",
      R"({"version":1})",
      R"({"accounts":[{"account_id":"0102030000000000000000000000000A","vaults":[]}],"version":1})",
      R"({"accounts":[{"account_id":"010203000000000000000000000000","vaults":[]}],"version":1})",
      R"({"accounts":[{"account_id":"01020300000000000000000000000000","vaults":["01890a5d-ac96-4000-8000-000000000001"]}],"version":1})",
      "not json at all",
  };
  for (const auto& text : bad) {
    put_sealed_plaintext(text);
    const std::string before = get_file(file());
    auto listed = list();
    ASSERT_EQ(listed.size(), 1u) << text;
    // Listing falls back to grouping the folders, while linking refuses and must leave the damaged
    // file byte for byte as it was.
    EXPECT_EQ(listed[0]["vaults"], nlohmann::json({v1})) << text;
    auto r = link(kV1);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), AccountStoreError::Corrupt) << text;
    EXPECT_EQ(get_file(file()), before) << text;
  }
  // Short, wrong magic, wrong version byte: corrupt without decrypting.
  put_sealed_plaintext(R"({"accounts":[],"version":1})");
  std::string good = get_file(file());
  // Header and sealing alone take 29 + 32 = 61 bytes, so 60 is too short for even an empty text.
  for (std::string variant : {good.substr(0, 60), "ZUAX" + good.substr(4), good.substr(0, 4) + '\x02' + good.substr(5)}) {
    put_file(file(), variant);
    EXPECT_EQ(link(kV1).error(), AccountStoreError::Corrupt);
    EXPECT_EQ(get_file(file()), variant);
  }
}

TEST_F(StorageAccountStore, HiddenNamesListNothingAndLinkNothing) {
  make_vault(kV1);
  // Only a clear false counts as not hidden. A value of another type, unreadable JSON and a
  // repeated key are all treated as hidden, even when both copies say false.
  for (const char* names : {R"({"hidden":true})", R"({"hidden":"yes"})", "broken", R"({"hidden":false,"hidden":false})"}) {
    put_file(app() / "vault-names.json", names);
    EXPECT_EQ(list(), nlohmann::json::array()) << names;
    EXPECT_EQ(link(kV1).error(), AccountStoreError::NamesHidden) << names;
    // The refusal comes before anything is stored, so not even a first record appears.
    EXPECT_FALSE(std::filesystem::exists(file())) << names;
  }
  put_file(app() / "vault-names.json", R"({"hidden":false})");
  EXPECT_TRUE(link(kV1));
}

TEST_F(StorageAccountStore, NewVaultJoinsFirstAccountOrTheMostRecentlyUnlocked) {
  make_vault(kV1);
  make_vault(kV2);
  Key32 k = key();
  std::array<uint8_t, 24> n{};
  AccountId a{0xaa}, b{0xbb};
  put_file(file(), test::to_string(*seal_account_record(k, {{{vid(kV1)}, a}, {{vid(kV2)}, b}}, n)));
  // A folder that lists: merged into the first account, nothing written.
  make_vault(kV3);
  std::filesystem::last_write_time(file(), std::filesystem::file_time_type{});
  // kV3 has a folder but no entry in the record, so it joins a, the first account, in memory only.
  EXPECT_EQ(*link(kV3), a);
  EXPECT_EQ(std::filesystem::last_write_time(file()), std::filesystem::file_time_type{});
  // A vault whose folder does not list yet joins the account of the most
  // recently unlocked vault, and the file is rewritten.
  ASSERT_TRUE(save_vault_registry(app(), {{100, vid(kV1)}, {200, vid(kV2)}, {std::nullopt, vid(kV3)}}));
  // kV2 was unlocked at 200 and kV1 at 100, so kV4 goes to kV2's account b; kV3 has no time and
  // does not win.
  EXPECT_EQ(*link(kV4), b);
  auto rec = read_record();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1].vaults, (std::vector<VaultId>{vid(kV2), vid(kV4)}));
  // The rewrite stores the merged state, so kV3, until now added only while reading, is saved
  // under a as well.
  EXPECT_EQ(rec[0].vaults, (std::vector<VaultId>{vid(kV1), vid(kV3)}));
}

TEST_F(StorageAccountStore, WrongLengthKeyAndMissingKeychain) {
  make_vault(kV1);
  ASSERT_TRUE(link(kV1));
  // 16 bytes where the key needs 32.
  keychain.entries["account-record"] = Bytes(16, 7);
  EXPECT_EQ(load_account_key(keychain).error(), AccountStoreError::KeyMissing);
  // With no usable key the existing file cannot be read, and linking refuses rather than start a
  // new record over it.
  EXPECT_EQ(link(kV1).error(), AccountStoreError::Corrupt);  // the file no longer opens
  auto created = account_key_get_or_create(keychain);
  ASSERT_TRUE(created);
  // A key of the wrong length is replaced by a fresh one instead of being returned.
  EXPECT_EQ(keychain.entries["account-record"].size(), 32u);

  // No keychain installed: listing answers [], linking KeychainUnavailable.
  TempDir other;
  put_file(other / "vaults" / kV1 / "vault.meta", "m");
  HostKeychain& standby = platform_keychain();
  EXPECT_EQ(run(write_account_record(local_vault_io(), other.path(), other.path(), standby, vid(kV1))).error(),
            AccountStoreError::KeychainUnavailable);
  auto loaded = run(load_accounts(local_vault_io(), other.path(), other.path(), standby));
  ASSERT_TRUE(loaded);
  // Loading succeeds with no accounts although a vault folder exists, so a missing keychain does
  // not turn listing into an error.
  EXPECT_TRUE(loaded->accounts.empty());
  EXPECT_FALSE(std::filesystem::exists(other / "account.json"));
}

TEST_F(StorageAccountStore, CommandErrorRecords) {
  // Plain nlohmann::json sorts its keys, so "detail" comes before "kind" in the dump.
  EXPECT_EQ(nlohmann::json(account_command_error(AccountStoreError::IoNoSpace)).dump(),
            R"({"detail":{"io_error_kind":"NoSpace"},"kind":"Io"})");
  EXPECT_EQ(nlohmann::json(account_command_error(AccountStoreError::KeychainUnavailable)).dump(),
            R"({"kind":"KeychainUnavailable"})");
  // These four reasons reach the caller as one kind, so the reply does not tell a missing key from
  // a corrupt record or hidden names.
  for (auto e : {AccountStoreError::KeyMissing, AccountStoreError::Corrupt, AccountStoreError::Backend,
                 AccountStoreError::NamesHidden}) {
    EXPECT_EQ(nlohmann::json(account_command_error(e)).dump(), R"({"kind":"Backend"})");
  }
  // Pins the numeric values, so that inserting or reordering enumerators fails here.
  EXPECT_EQ(static_cast<int>(AccountStoreError::NamesHidden), 9);
  EXPECT_EQ(static_cast<int>(AccountStoreError::Corrupt), 7);
}

}  // namespace
}  // namespace zuvo
