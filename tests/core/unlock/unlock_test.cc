// Tests of unlocking with a password across vault generations.
#include <gtest/gtest.h>

#include <thread>

#include "core/session/events.h"
#include "core/plugins/vault_unlock/routing.h"
#include "core/plugins/vault_unlock/storage_health.h"
#include "core/unlock/unlock_harness.h"
#include "core/unlock/vault_writer.h"
#include "protocol/hex.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_v0_2.h"
#include "core/task.h"

namespace zuvo::unlock_test {
namespace {

using vault_unlock::EventCapture;
using K = VaultUnlockErrorKind;

// Base for the tests below. Its helpers work on the single vault folder root and go through the
// same state that the assertions read, so an unlock in one step is seen by the next step of the
// same test.
class UnlockFixture : public SessionFixture {
 protected:
  void put_meta(const Bytes& b) { write_file(root / "vault.meta", std::string(b.begin(), b.end())); }
  Bytes meta_on_disk() {
    auto s = read_file(root / "vault.meta");
    return Bytes(s.begin(), s.end());
  }
  // A missing id is replaced by the fixture's own vault id, so this helper can't test the fallback
  // to a default vault. Tests of that call unlock directly with an empty optional.
  Result<void, VaultUnlockError> unlock_pw(std::string_view pw, std::optional<std::string> id = std::nullopt) {
    auto c = ctx();
    if (!id) id = fmt_vault_id(vault_id);
    return run(unlock(c, id, SecretBytes(pw)));
  }
  // Success becomes "ok" and failure the error's JSON, so a single string comparison checks both,
  // and a failing test prints the actual error kind with its detail.
  std::string error_json(const Result<void, VaultUnlockError>& r) { return r ? "ok" : to_json(r.error()).dump(); }
};

// Runs each test once per record generation. ZUV1 and ZUV5 records carry no group key while ZUV6,
// ZUV7 and ZUV8 do, so the expectations branch on the written keys or on GetParam().
class UnlockGenerations : public UnlockFixture, public ::testing::WithParamInterface<Gen> {};

TEST_P(UnlockGenerations, RightPasswordInstallsTheVaultKeys) {
  auto v = write_vault(GetParam(), "correct horse");
  put_meta(v.meta);
  EventCapture cap;
  ASSERT_EQ(error_json(unlock_pw("correct horse")), "ok");
  // Keep makes the returned value hold its guard, which the lookup below needs to reach the slot
  // itself. It is dropped again before the next unlock call.
  auto g = state.slots.active_vault(GuardHold::Keep);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->id, vault_id);
  EXPECT_EQ(g->items_key, v.items_key);
  EXPECT_EQ(g->meta_vault_id, v.items_key_id);
  const auto& slot = std::get<UnlockedSlot>(state.slots.lookup(*g->guard));
  EXPECT_EQ(slot.meta_digest, sha256_digest(v.meta));
  ASSERT_TRUE(slot.owner_key);
  EXPECT_EQ(*slot.owner_key, v.root_key);
  // The slot must mirror the writer: a group key is present for ZUV6 and later and absent before.
  // The tier follows from the same test, Group with the key and Owner without it.
  EXPECT_EQ(slot.group_key.has_value(), v.group_key.has_value());
  if (v.group_key) {
    EXPECT_EQ(*slot.group_key, *v.group_key);
  }
  EXPECT_EQ(g->tier.kind, v.group_key ? KeyTier::Kind::Group : KeyTier::Kind::Owner);
  g.reset();
  EXPECT_TRUE(state.activity.credential_unlock_seen());
  EXPECT_EQ(cap.find("vault_unlocked").size(), 1u);
  // An open vault is refused even with the right password. This is why tests that unlock in a loop
  // lock the vault at the end of a round.
  EXPECT_EQ(unlock_pw("correct horse").error(), VaultUnlockError::of(K::VaultAlreadyUnlocked));
}

TEST_P(UnlockGenerations, WrongPasswordIsRefusedAndInstallsNothing) {
  put_meta(write_vault(GetParam(), "correct horse").meta);
  EventCapture cap;
  auto r = unlock_pw("wrong horse");
  EXPECT_EQ(error_json(r), R"({"kind":"InvalidCredentialOrVault"})");
  EXPECT_TRUE(state.slots.kinds().empty());
  EXPECT_FALSE(state.activity.credential_unlock_seen());
  // The event is checked for ZUV1 alone. Its stage shows that opening the password wrap around the
  // root key is what failed, so no later key was tried.
  if (GetParam() == Gen::ZUV1) {
    auto ev = cap.find("AEAD-open failed");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text("stage"), "root_unwrap");
    EXPECT_EQ(ev[0].text("protocol_error_kind"), "AeadFailure");
  }
  // The permit was given back: the right password works next.
  EXPECT_EQ(error_json(unlock_pw("correct horse")), "ok");
}

// The password is right, so the root key opens and the failure comes one layer further in. The
// error kind must then blame the record, or a user with a damaged file would be told to retype the
// password.
TEST_P(UnlockGenerations, DamagedItemsKeyWrapIsInvalidMetaNotWrongPassword) {
  auto v = write_vault(GetParam(), "pw");
  // The items-key wrap lies at 281..344 in every layout.
  v.meta[300] ^= 0x01;
  // One flipped bit is enough, since authenticated encryption rejects the whole wrap. Byte 300 is
  // inside the quoted range, and the bytes that the password step needs stay untouched.
  put_meta(v.meta);
  EXPECT_EQ(error_json(unlock_pw("pw")), R"({"kind":"InvalidVaultMeta"})");
  EXPECT_TRUE(state.slots.kinds().empty());
}

TEST_P(UnlockGenerations, OutOfRangeKdfIsRefusedBeforeDerivation) {
  // Each row breaks one limit and keeps the other costs acceptable: memory one KiB under the 8192
  // floor, 17 passes, no pass at all, 17 lanes, and memory one KiB above 4 GiB (4194304 KiB). No
  // round unlocks the vault, so none has to lock it again.
  for (KdfParams kdf : {KdfParams{8191, 1, 1, 0x13}, KdfParams{8192, 17, 1, 0x13}, KdfParams{8192, 0, 1, 0x13},
                        KdfParams{8192, 1, 17, 0x13}, KdfParams{4194305, 1, 1, 0x13}}) {
    put_meta(write_vault(GetParam(), "pw", kdf).meta);
    EventCapture cap;
    EXPECT_EQ(error_json(unlock_pw("pw")), R"({"kind":"InvalidVaultMeta"})") << kdf.memory_kib << "/" << kdf.iterations;
    // A derivation that was started and then failed would leave this event. Its absence, together
    // with the InvalidVaultMeta kind, places the refusal at the range check.
    EXPECT_TRUE(cap.find("password wrap-key derivation failed").empty());
    if (GetParam() == Gen::ZUV1) {
      EXPECT_EQ(cap.find("kdf params outside accepted range").size(), 1u);
    }
  }
}

TEST_P(UnlockGenerations, PersonPhraseOnlyForZuv7) {
  put_meta(write_vault(GetParam(), "pw").meta);
  bool job_ran = false;
  auto c = ctx();
  c.person_phrase_job = [&](SecretBytes, const Bytes&) -> Result<PersonPhraseUnlock, VaultUnlockError> {
    job_ran = true;
    return std::unexpected(VaultUnlockError::of(K::InvalidCredentialOrVault));
  };
  auto r = run(unlock_with_person_phrase(c, fmt_vault_id(vault_id), SecretBytes(std::string_view("phrase"))));
  EXPECT_EQ(error_json(r), R"({"kind":"InvalidCredentialOrVault"})");
  EXPECT_EQ(job_ran, GetParam() == Gen::ZUV7);
}

// The generator names each instance after its generation, so a failure reads as ZUV6 and not as an
// index. GoogleTest needs these names to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(All, UnlockGenerations, ::testing::Values(Gen::ZUV1, Gen::ZUV5, Gen::ZUV6, Gen::ZUV7, Gen::ZUV8),
                         [](const auto& info) { return std::string(gen_name(info.param)); });

class UnlockCore : public UnlockFixture {};

// Goes from no file, through files that don't parse, to files that can't be read. Each gets its
// own error kind, and the failed unlock of a missing vault must not create vault.meta.
TEST_F(UnlockCore, UnreadableOrMissingMeta) {
  EventCapture cap;
  EXPECT_EQ(error_json(unlock_pw("pw")), R"({"kind":"VaultNotFound"})");
  EXPECT_FALSE(fs::exists(root / "vault.meta"));
  // The rows are two bytes, 345 bytes without a known magic, and two records with a good magic
  // followed by zeros (304 and 404 bytes). So neither the length nor the magic is enough to pass
  // the parser.
  struct Case {
    std::string bytes;
    std::string protocol_error;
  } cases[] = {{"ZU", "InvalidVaultMeta"}, {std::string(345, 'x'), "InvalidVaultMeta"},
               {"ZUV1" + std::string(300, '\0'), "InvalidVaultMeta"}, {"ZUV6" + std::string(400, '\0'), "InvalidVaultMeta"}};
  for (const auto& cs : cases) {
    write_file(root / "vault.meta", cs.bytes);
    // Events of the earlier rows are dropped, because the count below expects exactly one
    // rejection for this row.
    cap.clear();
    EXPECT_EQ(error_json(unlock_pw("pw")), R"({"kind":"InvalidVaultMeta"})");
    auto ev = cap.find("vault.meta parse rejected");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text("protocol_error_kind"), cs.protocol_error);
  }
  io.fail_read = [](const Path&) { return std::optional(IoFailureKind::PermissionDenied); };
  EXPECT_EQ(error_json(unlock_pw("pw")), R"({"detail":{"io_error_kind":"PermissionDenied"},"kind":"IoError"})");
  // The read failure is still installed here, yet the expected kind is Other and not
  // PermissionDenied. The base folder must therefore be looked up before vault.meta is read.
  paths->has_base = false;
  EXPECT_EQ(error_json(unlock_pw("pw")), R"({"detail":{"io_error_kind":"Other"},"kind":"IoError"})");
}

TEST_F(UnlockCore, SlotChecksComeBeforeThePermit) {
  put_meta(write_vault(Gen::ZUV5, "pw").meta);
  // The test holds the permit itself, which looks to unlock like another authentication still
  // running. It is kept through the slot checks below and released only before the last unlock.
  auto permit = state.auth_permits.try_take();
  EventCapture cap;
  EXPECT_EQ(error_json(unlock_pw("pw")), R"({"kind":"UnlockInProgress"})");
  EXPECT_EQ(cap.find("unlock attempt rejected: another auth op in flight").size(), 1u);
  // The permit is still taken, so an answer about recovery instead of UnlockInProgress proves that
  // the slot is looked at first. The import source slot below repeats the proof for the second
  // kind.
  block_on(state.slots.insert(vault_id, RecoveringSlot{key_of(1), key_of(2), {}, 0}));
  EXPECT_EQ(error_json(unlock_pw("pw")), R"({"kind":"VaultRecoveryInProgress"})");
  block_on(state.slots.remove(vault_id));
  block_on(state.slots.insert(vault_id, ImportSourceSlot{"", 0, key_of(1), key_of(2), {}, 0}));
  EXPECT_EQ(error_json(unlock_pw("pw")), R"({"kind":"VaultOpenAsImportSource"})");
  block_on(state.slots.remove(vault_id));
  // With the slot empty and the permit back, the same call succeeds, so none of the refusals above
  // left anything behind.
  permit.reset();
  EXPECT_EQ(error_json(unlock_pw("pw")), "ok");
}

TEST_F(UnlockCore, HostMemoryCeiling) {
  put_meta(write_vault(Gen::ZUV5, "pw").meta);
  // One KiB short of the 8192 that the record asks for. The available figure is rounded down, 8191
  // / 1024 giving 7, while 8192 / 1024 gives exactly 8. A ceiling equal to the need is accepted,
  // as the second half shows.
  paths->ceiling_kib = 8191;
  EXPECT_EQ(error_json(unlock_pw("pw")),
            R"({"detail":{"available_mib":7,"required_mib":8},"kind":"KdfMemoryExceedsHostCapability"})");
  paths->ceiling_kib = 8192;
  EXPECT_EQ(error_json(unlock_pw("pw")), "ok");
}

// Checks what a switch must clear, what it must leave alone, and that the old vault's keys are
// still in place when its data is persisted.
TEST_F(UnlockCore, UnlockingAnotherVaultLocksThePriorOne) {
  put_meta(write_vault(Gen::ZUV5, "pw").meta);
  auto other = *parse_vault_id("018f3a2b-1c4d-7e5f-8a9b-0c1d2e3f4aff");
  fs::path other_root = base / "vaults" / fmt_vault_id(other);
  // Seed 9 gives this vault other keys than the default seed 1. The id written inside the record
  // also differs from the folder's id, and the unlock still has to work.
  auto v2 = write_vault(Gen::ZUV1, "pw2", smallest_kdf(), 9);
  write_file(other_root / "vault.meta", std::string(v2.meta.begin(), v2.meta.end()));
  ASSERT_EQ(error_json(unlock_pw("pw")), "ok");
  state.labels.cache_label(vault_id, "A");
  // What the switch is no lock of: a device join waiting for its claim and a
  // third vault's recovery.
  Key32 join = key_of(4);
  state.person.stash_join_secret(join);
  block_on(state.slots.insert(vid(0xEE), RecoveringSlot{key_of(1), key_of(2), {}, 0}));
  // Unlike the recovery slot, an import source does not survive the switch. The last check of the
  // test expects this slot to be Empty.
  block_on(state.slots.insert(vid(0xEF), ImportSourceSlot{"", 0, key_of(6), key_of(7), {}, 0}));
  bool keys_at_persist = false;
  // Runs inside the switch and records whether the old vault is still active with its owner key.
  // If the slot were cleared before the persist step, there would be no keys left to seal the data
  // with and the flag would stay false.
  hooks->on_persist = [&](VaultRuntimeState& s) {
    auto a = s.slots.active_vault();
    keys_at_persist = a && a->owner_key.has_value() && s.slots.active_id() == vault_id;
  };
  // Forgets the hook calls made by the first unlock, so the two called() checks below can be met
  // by the switch alone.
  hooks->calls.clear();
  EventCapture cap;
  ASSERT_EQ(error_json(unlock_pw("pw2", fmt_vault_id(other))), "ok");
  EXPECT_EQ(state.slots.kind(vault_id), SlotKind::Empty);
  EXPECT_EQ(state.slots.active_id(), other);
  EXPECT_FALSE(state.labels.label(vault_id));
  auto ev = cap.find("lock-then-unlock locked the prior active vault before unlocking the new one");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].text("reason"), "vault_switch");
  EXPECT_EQ(cap.find("vault_locked").size(), 1u);
  EXPECT_TRUE(keys_at_persist);
  EXPECT_TRUE(hooks->called("clear_agent_runs"));
  EXPECT_TRUE(hooks->called("close_live_sessions"));
  EXPECT_EQ(vault_active_id(state), fmt_vault_id(other));
  EXPECT_TRUE(state.person.join_secret());
  EXPECT_EQ(state.slots.kind(vid(0xEE)), SlotKind::Recovering);
  EXPECT_EQ(state.slots.kind(vid(0xEF)), SlotKind::Empty);
}

TEST_F(UnlockCore, DefaultVaultWhenTheIdTextIsNotAVaultId) {
  put_meta(write_vault(Gen::ZUV5, "pw").meta);  // the only folder under "vaults"
  // No id, a text that is no id at all, and a well-formed UUID whose version digit is 4, where the
  // ids used as vault ids here have a 7. All three fall back to the one vault folder instead of
  // failing.
  for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>("UPPER"),
                                        std::optional<std::string>("018f3a2b-1c4d-4e5f-8a9b-0c1d2e3f4a5b")}) {
    auto c = ctx();
    ASSERT_EQ(error_json(run(unlock(c, id, SecretBytes(std::string_view("pw"))))), "ok");
    EXPECT_EQ(state.slots.active_id(), vault_id);
    // Without this the next round would end in VaultAlreadyUnlocked.
    run(lock(c));
  }
}

TEST_F(UnlockCore, PersonPhraseIsNormalisedToNfkd) {
  put_meta(write_vault(Gen::ZUV7, "pw").meta);
  std::vector<std::string> seen;
  auto c = ctx();
  // Records the phrase as the job receives it, after normalisation, and copies the text because
  // the secret ends with the call. The refusal keeps the vault locked, so three phrases can be
  // tried in a row.
  c.person_phrase_job = [&](SecretBytes phrase, const Bytes&) -> Result<PersonPhraseUnlock, VaultUnlockError> {
    seen.emplace_back(phrase.text());
    return std::unexpected(VaultUnlockError::of(K::InvalidCredentialOrVault));
  };
  run(unlock_with_person_phrase(c, std::nullopt, SecretBytes(std::string_view("caf\xc3\xa9"))));   // composed
  run(unlock_with_person_phrase(c, std::nullopt, SecretBytes(std::string_view("cafe\xcc\x81"))));  // decomposed
  run(unlock_with_person_phrase(c, std::nullopt, SecretBytes(std::string_view("\xef\xac\x81"))));  // ligature fi
  ASSERT_EQ(seen.size(), 3u);
  // Both spellings of the accented letter must reach the job as the same bytes, or one phrase
  // typed on two systems would derive different keys.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], "cafe\xcc\x81");
  // Canonical decomposition alone would leave the ligature as it is. Getting the two letters
  // proves that the compatibility form is used.
  EXPECT_EQ(seen[2], "fi");
  // The phrase path has a memory need of its own, 256 MiB or 262144 KiB, whatever the 8 MiB cost
  // in the record. One KiB less is reported as 255 after rounding down.
  paths->ceiling_kib = 262143;
  EXPECT_EQ(error_json(run(unlock_with_person_phrase(c, std::nullopt, SecretBytes(std::string_view("x"))))),
            R"({"detail":{"available_mib":255,"required_mib":256},"kind":"KdfMemoryExceedsHostCapability"})");
}

TEST_F(UnlockCore, PersonPhraseUnlockInstallsTheIdentity) {
  auto v = write_vault(Gen::ZUV7, "pw");
  put_meta(v.meta);
  // An identity is already installed, with 1 as its first byte. Finding 42 afterwards shows that
  // the unlock replaces it and does not keep the older one.
  ASSERT_TRUE(state.person.install(0, std::nullopt, test_keypair(), PersonId{1}, std::nullopt));
  auto c = ctx();
  // Hands back the writer's keys in place of opening the person wrap, which is filler in these
  // records. No owner key is set, since a phrase leads to the group key and not to the root key.
  c.person_phrase_job = [&](SecretBytes, const Bytes& meta) -> Result<PersonPhraseUnlock, VaultUnlockError> {
    PersonPhraseUnlock u;
    u.keys.items_key = v.items_key.copy();
    u.keys.group_key = v.group_key->copy();
    u.keys.meta_vault_id = v.items_key_id;
    u.keys.meta_digest = sha256_digest(meta);
    u.person_id[0] = 42;
    u.keypair.emplace(test_keypair(3));
    return u;
  };
  ASSERT_EQ(error_json(run(unlock_with_person_phrase(c, std::nullopt, SecretBytes(std::string_view("p"))))), "ok");
  EXPECT_EQ(state.person.status()->at(0), 42);
  EXPECT_EQ(state.slots.active_vault()->tier.kind, KeyTier::Kind::Group);
  EXPECT_FALSE(state.slots.active_vault()->owner_key);
}

// ------------------------------------------------------------------ staged vault.meta

class UnlockStagedMeta : public UnlockFixture {
 protected:
  void put_staged(const Bytes& b) { write_file(root / "vault.meta.incoming", std::string(b.begin(), b.end())); }
  // Writes plain text and not sealed data, so these tests can tell whether a store file stays or
  // goes, but not whether it opens.
  void put_stores() {
    for (const char* n : {"vault.prefs", "vault.chats", "vault.agent-memory", "vault.attachments", "vault.dictionary"})
      write_file(root / n, "store");
    write_file(root / "chats" / "c1", "chat");
    write_file(root / "memories" / "m1", "memory");
  }
  // True only if all seven files exist. A false result means that at least one is gone, not that
  // all are, so tests of a purge also check single files.
  bool stores_present() {
    return fs::exists(root / "vault.prefs") && fs::exists(root / "vault.chats") &&
           fs::exists(root / "vault.agent-memory") && fs::exists(root / "vault.attachments") &&
           fs::exists(root / "chats" / "c1") && fs::exists(root / "memories" / "m1") &&
           fs::exists(root / "vault.dictionary");
  }
};

class BaselineServices final : public SyncStateRole {
 public:
  std::optional<std::string> baseline;
  asio::awaitable<void> set_meta_baseline(const fs::path&, const std::string& hex) override {
    baseline = hex;
    co_return;
  }
};

// Both records use the default seed and so hold the same root and items keys; only the password
// wrap differs. The stores stay readable, and the typed password has to open the staged record,
// because it does not open the local one.
TEST_F(UnlockStagedMeta, PasswordChangedElsewhereKeepsEveryStore) {
  auto svc = std::make_shared<BaselineServices>();
  services->sync = svc;
  put_meta(write_vault(Gen::ZUV5, "old password").meta);
  // The same keys under a new password, staged by the sync cycle.
  auto staged = write_vault(Gen::ZUV5, "new password");
  put_staged(staged.meta);
  put_stores();
  ASSERT_EQ(error_json(unlock_pw("new password")), "ok");
  EXPECT_TRUE(stores_present());
  EXPECT_EQ(meta_on_disk(), staged.meta);
  EXPECT_FALSE(fs::exists(root / "vault.meta.incoming"));
  // The sync side must learn the digest of the record that is now on disk. With the old baseline,
  // the adopted file would look like a local change.
  EXPECT_EQ(svc->baseline, sha256_hex(staged.meta));
  EXPECT_EQ(state.slots.active_vault()->items_key, staged.items_key);
}

// The items key is the same in both records, so a comparison of items keys would miss this change.
// The added group key moves the vault from the Owner to the Group tier.
TEST_F(UnlockStagedMeta, StagedZuv6FromAMigrationIsAdopted) {
  put_meta(write_vault(Gen::ZUV5, "pw").meta);
  auto staged = write_vault(Gen::ZUV6, "pw");
  put_staged(staged.meta);
  put_stores();
  ASSERT_EQ(error_json(unlock_pw("pw")), "ok");
  EXPECT_EQ(meta_on_disk(), staged.meta);
  EXPECT_EQ(state.slots.active_vault()->tier.kind, KeyTier::Kind::Group);
  // The tier changed: the owner-tier stores can no longer be opened.
  EXPECT_FALSE(fs::exists(root / "vault.prefs"));
  EXPECT_FALSE(fs::exists(root / "chats"));
  EXPECT_FALSE(fs::exists(root / "vault.dictionary"));
}

// A later record staged over a first- or owner-generation vault leaves
// none of the stores its keys sealed; over a shared generation, or for a
// record of the vault's own generation, every store stays.
TEST_F(UnlockStagedMeta, StoresGoExactlyWhenTheStagedRecordNoLongerOpensThem) {
  struct Case {
    Gen local, staged;
    bool purged;
  };
  // ZUV1 to ZUV5 purges although both are of the Owner tier, so comparing tiers is not enough.
  // ZUV6 to ZUV7 crosses a generation too, yet both have a group key and the stores stay.
  for (const Case& c : {Case{Gen::ZUV1, Gen::ZUV5, true}, Case{Gen::ZUV1, Gen::ZUV6, true},
                        Case{Gen::ZUV5, Gen::ZUV7, true}, Case{Gen::ZUV1, Gen::ZUV1, false},
                        Case{Gen::ZUV6, Gen::ZUV7, false}}) {
    const std::string name = std::string(gen_name(c.staged)) + " over " + gen_name(c.local);
    put_meta(write_vault(c.local, "pw").meta);
    auto staged = write_vault(c.staged, "pw");
    put_staged(staged.meta);
    put_stores();
    ASSERT_EQ(error_json(unlock_pw("pw")), "ok") << name;
    // The record is adopted in every row. The purge is a separate decision that must not hold the
    // adoption back.
    EXPECT_EQ(meta_on_disk(), staged.meta) << name;
    EXPECT_EQ(stores_present(), !c.purged) << name;
    EXPECT_EQ(fs::exists(root / "vault.prefs"), !c.purged) << name;
    // Locks for the next row, which then writes a fresh local record, a staged one and the full
    // set of stores over whatever this row left.
    auto locking = ctx();
    run(lock(locking));
  }
}

// Adds ZUV8 over ZUV6 to the pairs above: both carry the same group key here, so nothing becomes
// unreadable.
TEST_F(UnlockStagedMeta, StagedOverExtendedLocalKeepsStores) {
  put_meta(write_vault(Gen::ZUV6, "pw").meta);
  auto staged = write_vault(Gen::ZUV8, "pw");
  put_staged(staged.meta);
  put_stores();
  ASSERT_EQ(error_json(unlock_pw("pw")), "ok");
  EXPECT_EQ(meta_on_disk(), staged.meta);
  EXPECT_TRUE(stores_present());
}

TEST_F(UnlockStagedMeta, UnopenableStagedFilesAreDiscarded) {
  auto local = write_vault(Gen::ZUV5, "pw");
  put_meta(local.meta);
  put_staged(Bytes(500, 0x5a));  // random bytes: removed silently
  EventCapture cap;
  ASSERT_EQ(error_json(unlock_pw("pw")), "ok");
  EXPECT_FALSE(fs::exists(root / "vault.meta.incoming"));
  EXPECT_TRUE(cap.find("not_opened").empty());
  auto c = ctx();
  run(lock(c));
  // A well-formed record that the typed password can't open. Unlike the random bytes it is
  // reported before it is removed, and the vault opens from its local record.
  put_staged(write_vault(Gen::ZUV6, "another password").meta);
  cap.clear();
  ASSERT_EQ(error_json(unlock_pw("pw")), "ok");
  EXPECT_EQ(cap.find("not_opened").size(), 1u);
  EXPECT_FALSE(fs::exists(root / "vault.meta.incoming"));
  EXPECT_EQ(meta_on_disk(), local.meta);
}

TEST_F(UnlockStagedMeta, AStagedRecordItsGenerationsDecoderRefusesIsDiscardedWithTheEvent) {
  auto local = write_vault(Gen::ZUV5, "pw");
  put_meta(local.meta);
  // A "ZUV7" record cut short: its base record still reads, its own
  // generation's layout does not.
  Bytes cut = write_vault(Gen::ZUV7, "pw").meta;
  cut.resize(400);
  // Pins the case under test. If the cut record failed the base parser as well, it would be
  // treated like random bytes and the event would not be due.
  ASSERT_TRUE(parse_vault_meta(cut));
  ASSERT_FALSE(decode_meta_gen7(cut));
  put_staged(cut);
  EventCapture cap;
  ASSERT_EQ(error_json(unlock_pw("pw")), "ok");
  EXPECT_EQ(cap.find("not_opened").size(), 1u);
  EXPECT_FALSE(fs::exists(root / "vault.meta.incoming"));
  EXPECT_EQ(meta_on_disk(), local.meta);
  EXPECT_EQ(state.slots.active_vault()->items_key, local.items_key);
}

TEST_F(UnlockStagedMeta, PersonPhraseLeavesTheStagedFile) {
  put_meta(write_vault(Gen::ZUV7, "pw").meta);
  put_staged(write_vault(Gen::ZUV8, "pw").meta);
  auto c = ctx();
  // The result is left unchecked on purpose: however the phrase unlock ends, the staged record has
  // to wait for an unlock with a password.
  run(unlock_with_person_phrase(c, std::nullopt, SecretBytes(std::string_view("p"))));
  EXPECT_TRUE(fs::exists(root / "vault.meta.incoming"));
}

// ------------------------------------------------------------------ migration journal

TEST_F(UnlockCore, StaleMigrationStagingIsSweptWithoutJournal) {
  put_meta(write_vault(Gen::ZUV5, "pw").meta);
  write_file(root / "vault.prefs", "p");
  write_file(root / "vault.prefs.b2btmp", "staged");
  write_file(root / "vault.graph.b2btmp", "staged");
  write_file(root / "vault.chats.b2btmp", "not ours");
  ASSERT_EQ(error_json(unlock_pw("pw")), "ok");
  EXPECT_FALSE(fs::exists(root / "vault.prefs.b2btmp"));
  EXPECT_FALSE(fs::exists(root / "vault.graph.b2btmp"));
  EXPECT_TRUE(fs::exists(root / "vault.chats.b2btmp"));
  EXPECT_EQ(read_file(root / "vault.prefs"), "p");
}

// While a journal exists, the staged files may be the only copy of migrated data. The unlock has
// to stop before the sweep and leave journal, staged files and vault.meta for a later attempt.
TEST_F(UnlockCore, UndecodableMigrationJournalChangesNothing) {
  auto v = write_vault(Gen::ZUV5, "pw");
  put_meta(v.meta);
  write_file(root / ".b2b-migration-journal", "garbage");
  write_file(root / "vault.prefs.b2btmp", "staged");
  EXPECT_EQ(error_json(unlock_pw("pw")), R"({"kind":"InvalidVaultMeta"})");
  EXPECT_TRUE(fs::exists(root / ".b2b-migration-journal"));
  EXPECT_TRUE(fs::exists(root / "vault.prefs.b2btmp"));
  EXPECT_EQ(meta_on_disk(), v.meta);
}

class JournalServices final : public MigrationRole {
 public:
  Bytes staged;
  bool fail_finish = false;
  MigrationStepResult stage_meta_b2b(const Bytes&, Bytes* out) override {
    *out = staged;
    return MigrationStepResult::Ok;
  }
  asio::awaitable<MigrationStepResult> finish_b2b_journal(VaultIo&, const Bytes&, const fs::path&) override {
    co_return fail_finish ? MigrationStepResult::IoFailure : MigrationStepResult::Ok;
  }
};

TEST_F(UnlockCore, MigrationJournalIsFinishedBeforeMetaIsRead) {
  auto svc = std::make_shared<JournalServices>();
  services->migration = svc;
  put_meta(write_vault(Gen::ZUV5, "pw").meta);
  svc->staged = write_vault(Gen::ZUV6, "pw").meta;
  write_file(root / ".b2b-migration-journal", "B2BJ...");
  // The first attempt fails in the finishing step and must keep the journal, since it is what lets
  // the second attempt take the migration up again.
  svc->fail_finish = true;
  EXPECT_EQ(error_json(unlock_pw("pw")), R"({"detail":{"io_error_kind":"Other"},"kind":"IoError"})");
  EXPECT_TRUE(fs::exists(root / ".b2b-migration-journal"));
  svc->fail_finish = false;
  ASSERT_EQ(error_json(unlock_pw("pw")), "ok");
  EXPECT_FALSE(fs::exists(root / ".b2b-migration-journal"));
  EXPECT_EQ(meta_on_disk(), svc->staged);
  // The Group tier can only come from the staged ZUV6 record, so vault.meta was read after the
  // journal was finished and not before.
  EXPECT_EQ(state.slots.active_vault()->tier.kind, KeyTier::Kind::Group);
}

// ------------------------------------------------------------------ post-unlock with real vaults

TEST_F(UnlockCore, InterruptedRekeyIsAdoptedAtUnlock) {
  auto v = write_vault(Gen::ZUV5, "pw");
  put_meta(v.meta);
  // A re-key that crashed after its commit point: the journal holds the new
  // vault.meta (same root key, new items key), one note is still staged.
  VaultMeta m = *parse_vault_meta(v.meta);
  Key32 new_items = key_of(0x99);
  Key32 wrap = derive_subkey_v2(v.root_key.span(), SubkeyLabel::ItemsKeyWrap);
  // The new items key is sealed under the same wrap key as the old one, so it needs a fresh nonce;
  // repeating one under the same key would break the cipher's guarantees. The items key id is
  // kept, as it is part of the authenticated data.
  m.items_key_wrap_nonce = nonce_of(0x31);
  m.items_key_wrap = sealed32(*aead_seal(wrap.span(), m.items_key_wrap_nonce, new_items.view(),
                                         items_key_wrap_aad(BlobForm::V2, m.items_key_id)));
  Bytes new_meta = encode_vault_meta_v2(m);
  write_file(root / ".rekey-journal", std::string(new_meta.begin(), new_meta.end()));
  write_file(root / "notes" / "n.zuv", "old");
  write_file(root / "notes" / "n.zuv.rekeytmp", "rekeyed");
  ASSERT_EQ(error_json(unlock_pw("pw")), "ok");
  EXPECT_EQ(read_file(root / "notes" / "n.zuv"), "rekeyed");
  EXPECT_EQ(meta_on_disk(), new_meta);
  EXPECT_FALSE(fs::exists(root / ".rekey-journal"));
  auto keys = state.slots.active_vault(GuardHold::Keep);
  // Finishing the files is not enough. The open slot must also move to the new items key and
  // digest, or it would go on working with a key that no longer matches the re-keyed notes.
  EXPECT_EQ(keys->items_key, new_items);
  EXPECT_EQ(std::get<UnlockedSlot>(state.slots.lookup(*keys->guard)).meta_digest, sha256_digest(new_meta));
}

class UpgradeServices final : public PersonAccountRole {
 public:
  int account_writes = 0;
  std::optional<std::string> person_hex;
  asio::awaitable<std::optional<std::array<uint8_t, 16>>> write_account_record(VaultIo&, const VaultId&) override {
    ++account_writes;
    std::array<uint8_t, 16> id;
    id.fill(0x12);
    co_return id;
  }
  asio::awaitable<std::optional<std::string>> person_auth_person_id(VaultIo&, const fs::path&) override {
    co_return person_hex;
  }
};

TEST_F(UnlockCore, MetaUpgradesRewriteAndMoveTheSnapshot) {
  auto svc = std::make_shared<UpgradeServices>();
  // Thirty-two lower-case hex digits, that is 16 bytes. The next test uses the same digits in
  // upper case, which are not accepted.
  svc->person_hex = "0123456789abcdef0123456789abcdef";
  services->person = svc;
  auto v = write_vault(Gen::ZUV5, "pw");
  put_meta(v.meta);
  ASSERT_EQ(error_json(unlock_pw("pw")), "ok");
  Bytes after = meta_on_disk();
  EXPECT_EQ(after.size(), 489u);  // membership wrap and person binding added
  EXPECT_EQ(svc->account_writes, 1);
  auto g = state.slots.active_vault(GuardHold::Keep);
  // The upgrade rewrites vault.meta after the slot was filled, so the slot's digest has to follow
  // the file. A digest of the old bytes would make the vault's own rewrite look like a foreign
  // change.
  EXPECT_EQ(g->meta_digest, sha256_digest(after));
  g.reset();
  // The upgraded record still unlocks.
  auto c = ctx();
  run(lock(c));
  ASSERT_EQ(error_json(unlock_pw("pw")), "ok");
  // The second unlock finds nothing left to add, so the upgrade can run at every unlock without
  // rewriting the file each time.
  EXPECT_EQ(meta_on_disk(), after);
  EXPECT_EQ(svc->account_writes, 1);  // the wrap is present now
}

TEST_F(UnlockCore, MetaUpgradesLeaveOtherGenerationsAlone) {
  auto svc = std::make_shared<UpgradeServices>();
  svc->person_hex = "0123456789ABCDEF0123456789ABCDEF";  // upper case: not a person id
  services->person = svc;
  auto v1 = write_vault(Gen::ZUV1, "pw");
  put_meta(v1.meta);
  ASSERT_EQ(error_json(unlock_pw("pw")), "ok");
  // A ZUV1 record stays byte for byte the same and causes no account write. The ZUV6 record below
  // is left alone as well, but its account record is still written once.
  EXPECT_EQ(meta_on_disk(), v1.meta);
  EXPECT_EQ(svc->account_writes, 0);
  auto c = ctx();
  run(lock(c));
  auto v6 = write_vault(Gen::ZUV6, "pw");
  put_meta(v6.meta);
  ASSERT_EQ(error_json(unlock_pw("pw")), "ok");
  EXPECT_EQ(meta_on_disk(), v6.meta);
  EXPECT_EQ(svc->account_writes, 1);  // the account record is brought up to date
}

TEST_F(UnlockCore, UpgradesSkipWhileThePermitIsHeld) {
  auto svc = std::make_shared<UpgradeServices>();
  services->person = svc;
  auto v = write_vault(Gen::ZUV5, "pw");
  put_meta(v.meta);
  // The slot is filled by hand and post_unlock called directly, because a full unlock would be
  // refused while the test holds the permit. The upgrade step must then skip its work and not
  // wait.
  block_on(state.install_unlocked_slot(vault_id, make_unlocked(1)));
  auto permit = state.auth_permits.try_take();
  auto c = ctx();
  run(post_unlock(c));
  EXPECT_EQ(svc->account_writes, 0);
  EXPECT_EQ(meta_on_disk(), v.meta);
}

// ------------------------------------------------------------------ status and health

TEST_F(UnlockCore, VaultStatusAndStorageHealth) {
  auto c = ctx();
  EXPECT_EQ(*run(vault_status(c)), VaultMetaStatus::Missing);
  write_file(root / "vault.meta", "ZUV");
  EXPECT_EQ(*run(vault_status(c)), VaultMetaStatus::Corrupted);
  // The status needs no password and leaves the vault locked. The last round leaves a ZUV8 record
  // on disk, which is the one unlocked below.
  for (Gen g : {Gen::ZUV1, Gen::ZUV5, Gen::ZUV6, Gen::ZUV7, Gen::ZUV8}) {
    put_meta(write_vault(g, "pw").meta);
    EXPECT_EQ(*run(vault_status(c)), VaultMetaStatus::Exists) << gen_name(g);
  }
  EXPECT_EQ(run(vault_storage_health(c)).dump(), R"({"state":"not_unlocked"})");
  ASSERT_EQ(error_json(unlock_pw("pw")), "ok");
  EXPECT_EQ(run(vault_storage_health(c)).dump(), R"({"state":"healthy"})");
  // The keys are still in memory, but health judges the file: a vault that is open now and could
  // not be opened again is unopenable.
  write_file(root / "vault.meta", "ZUV");
  EXPECT_EQ(run(vault_storage_health(c)).dump(), R"({"state":"unopenable"})");
  fs::remove(root / "vault.meta");
  EXPECT_EQ(run(vault_storage_health(c)).dump(), R"({"state":"unopenable"})");
  // A failed read says nothing about the file, so the state is unknown and carries the reason,
  // although vault.meta is in fact absent here. The hook is cleared before the last step, which
  // needs real reads.
  io.fail_read = [](const Path&) { return std::optional(IoFailureKind::PermissionDenied); };
  EXPECT_EQ(run(vault_storage_health(c)).dump(), R"({"state":"unknown","io_error_kind":"PermissionDenied"})");
  io.fail_read = nullptr;
  // A missing folder counts as evicted, while a folder without vault.meta was unopenable above.
  fs::remove_all(root);
  EXPECT_EQ(run(vault_storage_health(c)).dump(), R"({"state":"evicted"})");
}

TEST_F(UnlockCore, BaseJobRefusesNewerMagics) {
  EventCapture cap;
  // Three bytes, a ZUV6 record and a run without any known magic give the same error. This job
  // can't tell a damaged record from a newer one and derives nothing for either.
  for (Bytes b : {Bytes{'Z', 'U', 'V'}, write_vault(Gen::ZUV6, "pw").meta, Bytes(400, 'Q')}) {
    auto r = unlock_kdf_task(b, SecretBytes(std::string_view("pw")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), VaultUnlockError::of(K::VaultUpgradedUnsupported));
  }
  EXPECT_EQ(cap.find("vault.meta magic is a newer unsupported major version").size(), 3u);
  auto v = write_vault(Gen::ZUV1, "pw");
  auto a = unlock_kdf_task(v.meta, SecretBytes(std::string_view("pw")));
  auto b = unlock_kdf_task(v.meta, SecretBytes(std::string_view("pw")));
  ASSERT_TRUE(a && b);
  // The digest depends on the record's bytes alone, so two runs over the same record agree.
  EXPECT_EQ(a->meta_digest, b->meta_digest);
}

TEST_F(UnlockCore, ConcurrentUnlocksNeverBothDerive) {
  put_meta(write_vault(Gen::ZUV5, "pw").meta);
  asio::io_context io_ctx;
  auto c1 = ctx();
  auto c2 = ctx();
  auto f1 = asio::co_spawn(io_ctx, unlock(c1, fmt_vault_id(vault_id), SecretBytes(std::string_view("pw"))),
                           asio::use_future);
  auto f2 = asio::co_spawn(io_ctx, unlock(c2, fmt_vault_id(vault_id), SecretBytes(std::string_view("pw"))),
                           asio::use_future);
  // A second thread runs the same context, so the two coroutines can truly overlap. Both are
  // spawned before either run call, as a context without work would return at once.
  std::thread t([&] { io_ctx.run(); });
  io_ctx.run();
  t.join();
  auto r1 = f1.get(), r2 = f2.get();
  EXPECT_NE(r1.has_value(), r2.has_value());
  const auto& failed = r1 ? r2 : r1;
  ASSERT_FALSE(failed);
  // Which error the loser gets depends on timing: UnlockInProgress if it arrives while the other
  // derives, VaultAlreadyUnlocked if it arrives after the slot was filled.
  EXPECT_TRUE(failed.error() == VaultUnlockError::of(K::UnlockInProgress) ||
              failed.error() == VaultUnlockError::of(K::VaultAlreadyUnlocked));
  EXPECT_EQ(state.slots.active_id(), vault_id);
}

TEST_F(UnlockCore, CommandsByJsonArguments) {
  put_meta(write_vault(Gen::ZUV5, "pw").meta);
  auto c = ctx();
  // Takes the arguments by value, so what a command does to them is not visible to the caller. An
  // empty {} arrives here as JSON null, which the commands must accept as no arguments.
  auto call = [&](std::string_view name, nlohmann::json args) { return run(invoke_vault_unlock(c, name, args)); };
  EXPECT_EQ(call("vault_is_unlocked", {}).value().dump(), "false");
  EXPECT_EQ(call("unlock", {{"password", 7}}).error().dump(), R"({"kind":"InvalidArgs","detail":{"key":"password"}})");
  EXPECT_EQ(call("unlock", {{"vaultId", 3}, {"password", "pw"}}).error()["detail"]["key"], "vaultId");
  EXPECT_EQ(call("unlock", {{"password", "nope"}}).error().dump(), R"({"kind":"InvalidCredentialOrVault"})");
  // Passed as a named object and not through the helper, so that the wiping of the password can be
  // seen afterwards. The null id selects the default vault.
  nlohmann::json args = {{"vaultId", nullptr}, {"password", "pw"}};
  EXPECT_EQ(run(invoke_vault_unlock(c, "unlock", args)).value().dump(), "null");
  EXPECT_EQ(args["password"], "");  // the secret does not linger in the request
  EXPECT_EQ(call("vault_active_id", {}).value(), fmt_vault_id(vault_id));
  EXPECT_EQ(call("vault_slot_kind", {{"vaultId", fmt_vault_id(vault_id)}}).value(), "Unlocked");
  EXPECT_EQ(call("vault_status", {}).value().dump(), R"({"kind":"Exists"})");
  EXPECT_EQ(call("vault_storage_health", {}).value().dump(), R"({"state":"healthy"})");
  EXPECT_EQ(call("vault_is_person_wrapped", {}).value().dump(), "false");
  EXPECT_EQ(call("vault_list", {}).value().size(), 1u);
  EXPECT_EQ(call("lock", {}).value().dump(), "null");
  EXPECT_EQ(call("vault_slot_kind", {}).value(), "Empty");
}

}  // namespace
}  // namespace zuvo::unlock_test
