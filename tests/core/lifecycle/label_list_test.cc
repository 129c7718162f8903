// The vault list reading sealed labels through the installed vault-label key
// store: what each answer of the store does to the label and its file.
#include "lifecycle_fixture.h"

#include <map>

#include "core/platform.h"
#include "core/vault_label/blob.h"

namespace zuvo::lifecycle_test {
namespace {

using namespace vault_label;

// Drives the vault list against a keychain whose answers the tests choose, and checks both the
// label shown and whether its file survives. The fixture lays out one vault folder and installs
// the keychain as the platform's store, which the list then consults by itself. Labels are written
// with the same keychain object passed in directly, so writing does not depend on what is
// installed. A failing store must leave the record in place, while a store that answers without a
// usable key causes its removal.
class ScriptedKeychain final : public HostKeychain {
 public:
  std::optional<KeychainFailure> failure;
  std::map<std::string, Bytes> entries;
  Result<std::optional<SecretBytes>, KeychainFailure> get(std::string_view e) override {
    if (failure) return std::unexpected(*failure);
    auto it = entries.find(std::string(e));
    if (it == entries.end()) return std::optional<SecretBytes>{};
    return std::optional<SecretBytes>(SecretBytes(ByteView(it->second)));
  }
  Result<void, KeychainFailure> set(std::string_view e, ByteView v) override {
    if (failure) return std::unexpected(*failure);
    entries[std::string(e)] = Bytes(v.begin(), v.end());
    return {};
  }
  Result<void, KeychainFailure> remove(std::string_view e) override {
    if (failure) return std::unexpected(*failure);
    entries.erase(std::string(e));
    return {};
  }
};

class LifecycleLabelList : public LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    id_ = *parse_vault_id("018f3a2b-1c4d-7e5f-8a9b-0c1d2e3f4a5b");
    dir_ = base_ / "vaults" / fmt_vault_id(id_);
    fs::create_directories(dir_);
    // Placeholder content is enough here: the list still returns the vault with its label.
    unlock_test::write_file(dir_ / "vault.meta", "meta");
    replace_platform({.keychain = keychain_});
  }
  void TearDown() override {
    // The installed platform outlives a single test, so it is reset before the folder goes;
    // otherwise the next test would start with this keychain.
    replace_platform({});
    LifecycleFixture::TearDown();
  }
  // The label of the one listed vault, through the default unlock services.
  nlohmann::ordered_json listed_label() {
    auto c = ctx();
    auto u = c.unlock_context();
    auto list = run(vault_list(u));
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(list.has_value());
    if (!list || list->size() != 1) return "<no entry>";
    return (*list)[0]["label"];
  }
  void write_label(const std::string& text) {
    // The keychain goes in as an argument, so this works even while none is installed.
    run(write_back_vault_label(*paths_, io_, *keychain_, dir_, id_, text));
  }

  std::shared_ptr<ScriptedKeychain> keychain_ = std::make_shared<ScriptedKeychain>();
  VaultId id_;
  fs::path dir_;
};

TEST_F(LifecycleLabelList, StoreAnswersDecideBetweenLabelKeptFileAndRemoval) {
  write_label("Field notes");
  const std::string account = fmt_vault_id(id_);
  // Record and key are saved so that later steps can compare against them and put them back.
  const Bytes record = read_bytes(dir_ / "vault.label");
  const Bytes key = keychain_->entries.at(account);
  ASSERT_EQ(key.size(), 32u);

  // A store that fails, however it fails, only hides the label.
  for (auto failure : {KeychainFailure::unavailable(), KeychainFailure::other(),
                       KeychainFailure::io(IoFailureKind::PermissionDenied)}) {
    // The good key is still in the store at this point; only the answer changes, so a null label
    // here comes from the failure and not from a missing key.
    keychain_->failure = failure;
    EXPECT_EQ(listed_label(), nullptr);
    EXPECT_EQ(read_bytes(dir_ / "vault.label"), record) << int(failure.cls);
  }
  keychain_->failure.reset();
  replace_platform({});  // none installed: the stand-by store refuses
  EXPECT_EQ(listed_label(), nullptr);
  EXPECT_EQ(read_bytes(dir_ / "vault.label"), record);
  replace_platform({.keychain = keychain_});

  // Once the store answers again, the untouched record opens with the old key: hiding the label
  // had lost nothing.
  EXPECT_EQ(listed_label(), "Field notes");
  EXPECT_EQ(read_bytes(dir_ / "vault.label"), record);

  // No usable key: the record can never open again and goes.
  struct Case {
    const char* name;
    // nullopt stands for no entry at all. The other two cases are the real key cut by one byte and
    // the real key with a zero added, so neither padding nor cutting to 32 bytes may rescue it.
    std::optional<Bytes> entry;
  } lost[] = {{"no entry", std::nullopt}, {"31-byte entry", Bytes(key.begin(), key.end() - 1)},
              {"33-byte entry", [&] {
                 Bytes b = key;
                 b.push_back(0);
                 return b;
               }()}};
  for (const auto& cs : lost) {
    // The previous pass removed the file, so each pass puts the saved record back first.
    write_bytes(dir_ / "vault.label", record);
    keychain_->entries.erase(account);
    if (cs.entry) keychain_->entries[account] = *cs.entry;
    EXPECT_EQ(listed_label(), nullptr) << cs.name;
    // Unlike a failing store, a definite answer without a 32-byte key deletes the file.
    EXPECT_FALSE(fs::exists(dir_ / "vault.label")) << cs.name;
  }
}

TEST_F(LifecycleLabelList, LookupAnswersTheKeyOrWhyNot) {
  const std::string account = fmt_vault_id(id_);
  auto none = fetch_vault_label_key(*keychain_, account);
  // An empty answer from a working store is NoKey, kept apart from Failed because the list deletes
  // the record for the first and keeps it for the second.
  EXPECT_EQ(none.outcome, LabelKeyLookup::Outcome::NoKey);
  EXPECT_EQ(none.error_kind, "key_missing");
  keychain_->entries[account] = Bytes(32, 7);
  auto found = fetch_vault_label_key(*keychain_, account);
  ASSERT_EQ(found.outcome, LabelKeyLookup::Outcome::Key);
  EXPECT_EQ(Bytes(found.key.data(), found.key.data() + found.key.size()), Bytes(32, 7));
  struct Case {
    KeychainFailure failure;
    const char* kind;
  } cases[] = {{KeychainFailure::unavailable(), "keychain_unavailable"},
               {KeychainFailure::other(), "backend"},
               {KeychainFailure::io(IoFailureKind::NoSpace), "io"}};
  // The valid entry set above stays in the store, so the loop also shows that a failed lookup
  // hands out no key bytes.
  for (const auto& cs : cases) {
    keychain_->failure = cs.failure;
    auto failed = fetch_vault_label_key(*keychain_, account);
    EXPECT_EQ(failed.outcome, LabelKeyLookup::Outcome::Failed) << cs.kind;
    EXPECT_EQ(failed.error_kind, cs.kind);
    EXPECT_TRUE(failed.key.empty());
  }
}

}  // namespace
}  // namespace zuvo::lifecycle_test
