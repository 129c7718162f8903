// Recovery by phrase and its completion, the phrase normalisation, and the
// account-number lookup, on vaults made by the creation commands.
#include "lifecycle_fixture.h"

#include "core/plugins/vault_recover/commands.h"
#include "core/unlock/vault_writer.h"
#include "core/task.h"

namespace zuvo::lifecycle_test {
namespace {

using namespace vault_recover;
using K = VaultRecoveryErrorKind;

// Drives recovery through the fixture's shared state_, where a vault's slot goes from Empty to
// Recovering when a phrase is accepted and to Unlocked when a new password completes it. The two
// helpers run one step each under a fresh context, so only the slots and the vault's files carry
// over between calls. Completion needs a Recovering slot, and a phrase is refused while the slot
// is Recovering or Unlocked, so tests that try a phrase again lock first. The later tests call the
// completion task and the account scan directly, without a slot.
class LifecycleRecovery : public LifecycleFixture {
 protected:
  // Without an explicit id the vault's own is used; a test passes another id to ask for a vault
  // that does not exist.
  Result<void, VaultRecoveryError> recover(const CreatedVault& v, const std::string& phrase,
                                           std::optional<std::string> id = std::nullopt) {
    auto c = ctx();
    return run(recover_with_phrase(c, id ? id : std::optional(v.id_text), SecretBytes(std::string_view(phrase))));
  }
  Result<void, VaultRecoveryError> complete(std::optional<std::string> id, const std::string& pw) {
    auto c = ctx();
    return run(complete_recovery(c, id, SecretBytes(std::string_view(pw))));
  }
};

TEST_F(LifecycleRecovery, PhraseThenNewPasswordUnlocks) {
  CreatedVault v = create("original password");
  Bytes before = read_bytes(v.root / "vault.meta");
  // One word too many is refused before any slot is taken, so the right phrase can follow at once.
  EXPECT_EQ(recover(v, join(v.phrase) + " extra").error().kind, K::InvalidCredentialOrVault);
  EXPECT_EQ(state_.slots.kind(v.id), SlotKind::Empty);
  ASSERT_TRUE(recover(v, join(v.phrase)));
  EXPECT_EQ(state_.slots.kind(v.id), SlotKind::Recovering);
  EXPECT_FALSE(state_.slots.active_id());  // not an unlocked vault
  // The phrase is right, but the slot is still Recovering from the call above.
  EXPECT_EQ(recover(v, join(v.phrase)).error().kind, K::RecoveryAlreadyInProgress);
  EXPECT_EQ(complete(v.id_text, "too short").error().kind, K::WeakNewPassword);
  // A refused password keeps the recovery open, so the next completion needs no second phrase.
  EXPECT_EQ(state_.slots.kind(v.id), SlotKind::Recovering);
  // With no id given, the completion finds the recovering vault by itself.
  ASSERT_TRUE(complete(std::nullopt, "brand new password"));
  EXPECT_EQ(state_.slots.kind(v.id), SlotKind::Unlocked);
  Bytes after = read_bytes(v.root / "vault.meta");
  // The ranges below compare equal offsets, which means something only while the size stays the
  // same.
  ASSERT_EQ(after.size(), before.size());
  // Completion rewrites parts of the file in place: bytes 0 to 32 and everything from 153 on stay,
  // while 33 to 48 and 65 to 152 must change.
  EXPECT_EQ(Bytes(before.begin(), before.begin() + 33), Bytes(after.begin(), after.begin() + 33));
  EXPECT_NE(Bytes(before.begin() + 33, before.begin() + 49), Bytes(after.begin() + 33, after.begin() + 49));
  EXPECT_NE(Bytes(before.begin() + 65, before.begin() + 153), Bytes(after.begin() + 65, after.begin() + 153));
  EXPECT_EQ(Bytes(before.begin() + 153, before.end()), Bytes(after.begin() + 153, after.end()));
  lock();
  EXPECT_FALSE(unlock(v, "original password"));
  EXPECT_TRUE(unlock(v, "brand new password"));
  lock();
  // The same phrase still opens it.
  EXPECT_TRUE(recover(v, join(v.phrase)));
}

TEST_F(LifecycleRecovery, TypedPhraseIsNormalised) {
  CreatedVault v = create();
  std::string shouty;
  for (size_t i = 0; i < v.phrase.size(); ++i) {
    std::string w = v.phrase[i];
    for (auto& c : w) c = char(std::toupper(c));
    // Three words "one two three" would become space, tab, ONE, no-break space, TWO, three spaces,
    // THREE, and then a line feed.
    shouty += (i == 0 ? " \t" : (i % 2 ? "\xC2\xA0" : "   ")) + w;  // tabs, no-break spaces, runs
  }
  shouty += "\n";
  EXPECT_TRUE(recover(v, shouty));
  EXPECT_EQ(std::string(lifecycle::normalize_phrase(ByteView(reinterpret_cast<const uint8_t*>(shouty.data()),
                                                             shouty.size()))
                            .text()),
            join(v.phrase));
  // The right words in another order do not open it.
  lock();
  auto shuffled = v.phrase;
  std::swap(shuffled[0], shuffled[1]);
  // If the first two words are equal, the swap changes nothing and the phrase would still open the
  // vault, so the check is skipped.
  if (shuffled != v.phrase) {
    EXPECT_EQ(recover(v, join(shuffled)).error().kind, K::InvalidCredentialOrVault);
  }
}

TEST_F(LifecycleRecovery, SlotAndPermitRefusals) {
  CreatedVault v = create();
  ASSERT_TRUE(unlock(v, "correct horse battery"));
  EXPECT_EQ(recover(v, join(v.phrase)).error().kind, K::VaultAlreadyUnlocked);
  EXPECT_EQ(state_.slots.kind(v.id), SlotKind::Unlocked);
  // An Unlocked slot is no recovery session either, so completion cannot replace the password
  // here.
  EXPECT_EQ(complete(v.id_text, "brand new password").error().kind, K::VaultRecoveryRequiresActiveSession);
  lock();
  {
    // The permit lives until the end of this block. Holding it gives RecoveryInProgress, a
    // different refusal from the RecoveryAlreadyInProgress of a Recovering slot.
    auto permit = state_.auth_permits.try_take();
    EXPECT_EQ(recover(v, join(v.phrase)).error().kind, K::RecoveryInProgress);
  }
  std::string missing = fmt_vault_id(*new_uuid_v7());
  EXPECT_EQ(recover(v, join(v.phrase), missing).error().kind, K::VaultNotFound);
  // This destroys the vault's metadata, so it has to be the last case.
  write_bytes(v.root / "vault.meta", Bytes(10, 1));
  EXPECT_EQ(recover(v, join(v.phrase)).error().kind, K::InvalidVaultMeta);
}

TEST_F(LifecycleRecovery, LockedBeforeCompletionWritesNothing) {
  CreatedVault v = create();
  ASSERT_TRUE(recover(v, join(v.phrase)));
  // Read after the phrase was accepted, so the comparison covers the completion alone.
  Bytes before = read_bytes(v.root / "vault.meta");
  // Locked again before the completion: nothing is written.
  Slot dropped = block_on(state_.slots.remove(v.id));
  EXPECT_EQ(complete(v.id_text, "brand new password").error().kind, K::VaultRecoveryRequiresActiveSession);
  EXPECT_EQ(read_bytes(v.root / "vault.meta"), before);
}

TEST_F(LifecycleRecovery, CompletionTaskKeepsTheGeneration) {
  for (auto gen : {unlock_test::Gen::ZUV1, unlock_test::Gen::ZUV5, unlock_test::Gen::ZUV6, unlock_test::Gen::ZUV8}) {
    auto w = unlock_test::write_vault(gen, "old password");
    // Two runs on the same input must differ, so each completion brings in fresh random values.
    auto a = complete_recovery_task(w.meta, SecretBytes(std::string_view("new password!")), w.root_key.copy());
    auto b = complete_recovery_task(w.meta, SecretBytes(std::string_view("new password!")), w.root_key.copy());
    ASSERT_TRUE(a) << unlock_test::gen_name(gen);
    ASSERT_TRUE(b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->size(), w.meta.size());
    EXPECT_EQ(std::string(a->begin(), a->begin() + 4), unlock_test::gen_name(gen));
    // The first two generations derive their keys through one task and the other two through the
    // extended one; either must accept the new password.
    auto keys = gen == unlock_test::Gen::ZUV1 || gen == unlock_test::Gen::ZUV5
                    ? unlock_kdf_task(*a, SecretBytes(std::string_view("new password!")))
                    : unlock_kdf_task_ext(*a, SecretBytes(std::string_view("new password!")));
    EXPECT_TRUE(keys) << unlock_test::gen_name(gen);
  }
  // The capture starts after the loop, so the one expected entry belongs to the truncated file
  // below.
  LogCapture logs;
  auto w = unlock_test::write_vault(unlock_test::Gen::ZUV5, "old password");
  Bytes cut(w.meta.begin(), w.meta.begin() + 100);
  EXPECT_EQ(complete_recovery_task(cut, SecretBytes(std::string_view("new password!")), w.root_key.copy()).error().kind,
            K::InvalidVaultMeta);
  EXPECT_EQ(logs.with("stage", "parse_meta").size(), 1u);
}

TEST_F(LifecycleRecovery, AccountNumberLookup) {
  // Two vaults exist, so the scan has to pick the matching one and not just the first it meets.
  CreatedVault a = create();
  CreatedVault b = create();
  EXPECT_EQ(resolve_vault_by_account_scan(base_, a.account_number), a.id_text);
  std::string loose = b.account_number.substr(3);  // without "ZU-", lower case
  for (auto& c : loose) c = char(std::tolower(c));
  EXPECT_EQ(resolve_vault_by_account_scan(base_, loose), b.id_text);
  EXPECT_FALSE(resolve_vault_by_account_scan(base_, "not an account number"));
  // The number resolves only while the vault's folder is on disk.
  fs::remove_all(a.root);
  EXPECT_FALSE(resolve_vault_by_account_scan(base_, a.account_number));
  EXPECT_EQ(to_json(VaultRecoveryError::io_error(IoFailureKind::NoSpace)).dump(),
            R"({"kind":"IoError","detail":{"io_error_kind":"NoSpace"}})");
}

}  // namespace
}  // namespace zuvo::lifecycle_test
