// Tests of the unlocked session: pipeline, listing, labels, lock, auto-lock.
#include <gtest/gtest.h>

#include "core/plugins/vault_unlock/auto_lock.h"
#include "core/session/events.h"
#include "core/unlock/unlock_fixtures.h"
#include "core/unlock/unlock_harness.h"
#include "protocol/aead.h"
#include "core/task.h"
#include "core/vault_label/blob.h"

namespace zuvo::unlock_test {
namespace {

using vault_unlock::EventCapture;

// ------------------------------------------------------------------ lock

class UnlockLock : public SessionFixture {};

// The first half fills the slots, the person state, the label caches and the device key; the
// second half checks that one lock empties them. A store left unfilled would pass its check
// without any wiping, so each check needs its matching setup line.
TEST_F(UnlockLock, LockWipesEverySecretTheSessionHolds) {
  auto slot = make_unlocked(1, true, true);
  block_on(state.install_unlocked_slot(vault_id, std::move(slot)));
  state.labels.cache_label(vault_id, "Work");
  state.labels.cache_icon(vault_id, "star");
  // This is an ASSERT because a refused install would leave the person state empty and make the
  // person checks after the lock meaningless.
  ASSERT_TRUE(state.person.install(state.person.generation(), std::string("pending"), test_keypair(),
                                           PersonId{7}, ProfileKeys{key_of(3), {}}));
  Key32 join = key_of(4);
  state.person.stash_join_secret(join);
  state.person.set_auxiliary_record_for_testing(AuxiliaryRecord{{}, Bytes(2008), key_of(5)});
  // A second slot under another id shows that the lock also drops import sources, not just the
  // active vault. A recovery of another vault is treated differently, see
  // LockLeavesAnotherVaultsRecovery.
  block_on(state.slots.insert(vid(9), ImportSourceSlot{"", 0, key_of(6), key_of(7), {}, 0}));
  // This key is reached through free functions and not through state, so clearing state alone
  // would leave it cached.
  cache_device_signing_key(DeviceSigningSeed{});
  bool keys_at_persist = false;
  // The hook runs in the middle of the lock and samples the owner key at that moment. The flag
  // starts out false, so the test also fails if the hook is never called.
  hooks->on_persist = [&](VaultRuntimeState& s) {
    auto a = s.slots.active_vault();
    keys_at_persist = a && a->owner_key.has_value();
  };

  EventCapture cap;
  auto c = ctx();
  run(lock(c));

  EXPECT_TRUE(keys_at_persist);  // the index is persisted while the keys are still there
  EXPECT_EQ(state.slots.kind(vault_id), SlotKind::Empty);
  EXPECT_EQ(state.slots.kind(vid(9)), SlotKind::Empty);
  EXPECT_TRUE(state.slots.kinds().empty());
  EXPECT_FALSE(state.slots.active_id());
  EXPECT_FALSE(state.slots.active_vault());
  EXPECT_FALSE(state.slots.recovering_key());
  EXPECT_FALSE(state.person.status());
  EXPECT_FALSE(state.person.snapshot());
  EXPECT_FALSE(state.person.profile_keys());
  EXPECT_FALSE(state.person.join_secret());
  EXPECT_FALSE(state.person.has_auxiliary_record());
  EXPECT_FALSE(cached_device_signing_key());
  EXPECT_FALSE(state.labels.label(vault_id));
  EXPECT_FALSE(state.labels.icon(vault_id));
  // Two slots are removed but one event is expected, and it names the kind of the active vault's
  // slot rather than the import source.
  auto ev = cap.find("vault_locked");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].text("from_slot_kind"), "unlocked");
  EXPECT_TRUE(hooks->called("clear_agent_runs"));
  EXPECT_TRUE(hooks->called("close_live_sessions"));
  ASSERT_FALSE(hooks->capture.empty());
  // Looks at the last recorded change: whatever was applied earlier, a lock must end with capture
  // protection on.
  EXPECT_EQ(hooks->capture.back(), std::make_pair(true, std::string("lock_reset")));
  // The search persist has to be the first hook call, ahead of clearing the agent runs and closing
  // the live sessions.
  EXPECT_EQ(hooks->calls.front(), "start_search_persist");
}

// A lock with nothing open is not skipped: it still runs the hooks and emits its event, with
// "empty" as the kind.
TEST_F(UnlockLock, LockNamesTheRemovedSlotKind) {
  struct Case {
    std::function<void(VaultRuntimeState&)> setup;
    const char* kind;
  };
  std::vector<Case> cases = {
      {[](VaultRuntimeState&) {}, "empty"},
      {[&](VaultRuntimeState& s) { block_on(s.slots.insert(vid(1), RecoveringSlot{key_of(1), key_of(2), {}, 0})); }, "recovering"},
  };
  for (auto& c : cases) {
    // State, capture and hooks are new for each case, so the event count and the list of causes
    // come from a single lock.
    VaultRuntimeState s;
    c.setup(s);
    EventCapture cap;
    auto h = std::make_shared<RecordingHooks>();
    run(vault_lock(s, h, LockCause::Asked));
    auto ev = cap.find("vault_locked");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text("from_slot_kind"), c.kind);
    EXPECT_TRUE(h->called("start_search_persist"));
    EXPECT_TRUE(h->called("apply_capture_protection"));
    EXPECT_EQ(h->locks, std::vector<LockCause>{LockCause::Asked});
    EXPECT_FALSE(s.slots.focused_id());
  }
}

// One lock takes only the focused vault, here the unlocked one. The recovering slot of the other
// id survives it and gets the focus, so a second lock is needed to empty the table.
TEST_F(UnlockLock, LockLeavesAnotherVaultsRecovery) {
  block_on(state.install_unlocked_slot(vault_id, make_unlocked(1)));
  block_on(state.slots.insert(vid(0xEE), RecoveringSlot{key_of(1), key_of(2), {}, 0}));
  auto c = ctx();
  run(lock(c));
  EXPECT_EQ(state.slots.kind(vault_id), SlotKind::Empty);
  EXPECT_EQ(state.slots.kind(vid(0xEE)), SlotKind::Recovering);
  run(lock(c));  // the recovery is now the focused vault
  EXPECT_TRUE(state.slots.kinds().empty());
}

// ------------------------------------------------------------------ replays

class UnlockReplay : public SessionFixture {
 protected:
  fs::path notes() { return root / "notes"; }
};

// With the journal present the re-key counts as committed: staged files replace their targets, the
// journal's content becomes vault.meta and is also handed back in out.meta, and the journal is
// removed.
TEST_F(UnlockReplay, RekeyJournalPromotesEveryFolderThenMeta) {
  write_file(root / "vault.meta", "old-meta");
  write_file(root / "notes" / "n1.zuv.rekeytmp", "n1-new");
  write_file(root / "attachments" / "att1.rekeytmp", "att1-new");
  // A folder whose name happens to end in the staging suffix is not a staged file and must stay as
  // it is.
  fs::create_directories(root / "attachments" / "dir.rekeytmp");
  write_file(root / "quarantine" / "q.rekeytmp", "q-new");
  write_file(root / ".rekey-journal", "new-meta");
  auto c = ctx();
  auto out = run(replay_rekey_journal(c, root));
  ASSERT_EQ(out.kind, RekeyReplayOutcome::Kind::Replayed);
  EXPECT_EQ(std::string(out.meta.begin(), out.meta.end()), "new-meta");
  EXPECT_EQ(read_file(root / "notes" / "n1.zuv"), "n1-new");
  EXPECT_EQ(read_file(root / "attachments" / "att1"), "att1-new");
  EXPECT_TRUE(fs::is_directory(root / "attachments" / "dir.rekeytmp"));
  EXPECT_EQ(read_file(root / "quarantine" / "q"), "q-new");
  EXPECT_EQ(read_file(root / "vault.meta"), "new-meta");
  EXPECT_FALSE(fs::exists(root / ".rekey-journal"));
}

// While one note still has its old content, vault.meta must not switch to the new one. Keeping the
// journal and the staged note lets a later replay try again.
TEST_F(UnlockReplay, RekeyPromotionFailureKeepsJournalAndMeta) {
  write_file(root / "vault.meta", "old-meta");
  write_file(root / "notes" / "n1.zuv.rekeytmp", "n1-new");
  write_file(root / "snapshots" / "s1.rekeytmp", "s1-new");
  write_file(root / ".rekey-journal", "new-meta");
  // The injected failure is matched against the destination path, not the staged name, and hits
  // this one note only. The snapshot can therefore still be promoted.
  io.fail_write = [&](const Path& p) -> std::optional<IoFailureKind> {
    if (p == root / "notes" / "n1.zuv") return IoFailureKind::Other;
    return std::nullopt;
  };
  auto c = ctx();
  auto out = run(replay_rekey_journal(c, root));
  EXPECT_EQ(out.kind, RekeyReplayOutcome::Kind::Failed);
  EXPECT_EQ(read_file(root / "snapshots" / "s1"), "s1-new");  // the walk goes on
  EXPECT_TRUE(fs::exists(root / "notes" / "n1.zuv.rekeytmp"));
  EXPECT_EQ(read_file(root / "vault.meta"), "old-meta");
  EXPECT_TRUE(fs::exists(root / ".rekey-journal"));
}

// Without a journal the staged files belong to a re-key that never committed. They are deleted,
// and the live note beside them keeps its content.
TEST_F(UnlockReplay, RekeyWithoutJournalDeletesTemporaries) {
  write_file(root / "notes" / "n1.zuv", "n1");
  write_file(root / "notes" / "n1.zuv.rekeytmp", "stale");
  write_file(root / "conflicts" / "c.rekeytmp", "stale");
  auto c = ctx();
  EXPECT_EQ(run(replay_rekey_journal(c, root)).kind, RekeyReplayOutcome::Kind::NoJournal);
  EXPECT_FALSE(fs::exists(root / "notes" / "n1.zuv.rekeytmp"));
  EXPECT_FALSE(fs::exists(root / "conflicts" / "c.rekeytmp"));
  EXPECT_EQ(read_file(root / "notes" / "n1.zuv"), "n1");
  fs::create_directories(root / "snapshots");
  // A folder that cannot be listed might still hold staged files, so the result has to be Failed
  // and not NoJournal, although no journal exists.
  io.fail_list = [&](const Path& p) -> std::optional<IoFailureKind> {
    if (p == root / "snapshots") return IoFailureKind::PermissionDenied;
    return std::nullopt;
  };
  EXPECT_EQ(run(replay_rekey_journal(c, root)).kind, RekeyReplayOutcome::Kind::Failed);
  // A file where a folder would be holds nothing staged.
  fs::remove(root / "snapshots");
  write_file(root / "snapshots", "not a folder");
  // The injected error is lifted first, so the result below depends only on the plain file
  // standing at the folder's path.
  io.fail_list = nullptr;
  EXPECT_EQ(run(replay_rekey_journal(c, root)).kind, RekeyReplayOutcome::Kind::NoJournal);
}

// ------------------------------------------------------------------ post-unlock pipeline

class RecordingServices final : public UnlockPrefsRole, public VaultLabelRole, public PairingRole {
 public:
  // Resetting this makes read_prefs fail with the value in error; leaving it set makes the read
  // succeed.
  std::optional<UnlockPrefs> prefs = UnlockPrefs{};
  PrefsReadError error = PrefsReadError::SlotNotUnlocked;
  // Empty both before a call and after a call that passes no label, so only a set value proves
  // that a label was written back.
  std::optional<std::string> written_label;
  bool pairings_loaded = false;
  // The error is filled in only on failure; on success *e keeps what the caller had there.
  std::optional<UnlockPrefs> read_prefs(const fs::path&, const VaultRuntimeState&, PrefsReadError* e) override {
    if (!prefs) *e = error;
    return prefs;
  }
  void write_back_vault_label(const fs::path&, const VaultId&, const std::optional<std::string>& label) override {
    written_label = label;
  }
  void load_pairing_registry(const nlohmann::json&) override { pairings_loaded = true; }
};

class UnlockPipeline : public SessionFixture {
 protected:
  // One object serves the three roles, so a test can set the prefs and read back the label and
  // pairing calls in one place. Call it before the pipeline runs.
  void use_recording(const std::shared_ptr<RecordingServices>& svc) {
    services->prefs = svc;
    services->label = svc;
    services->pairing = svc;
  }
  // A staged note record as a committed batch leaves it: a whole record
  // (its 140-byte header's length field matches the payload).
  static std::string record(const std::string& payload) {
    // The length goes big-endian into bytes 136 to 139, by shifts of 24, 16, 8 and 0. For the
    // payload "new" they become 0, 0, 0, 3, and the record is 143 bytes long.
    std::string r(140, '\0');
    const uint32_t n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) r[136 + i] = static_cast<char>(n >> (24 - 8 * i));
    return r + payload;
  }
  const std::string note_ = "018f3a2b-1c4d-7e5f-8a9b-0c1d2e3f4a5c";
};

// Follows the order an unlock needs: journals are finished while no slot is installed, then the
// slot goes in, then post_unlock applies the prefs.
TEST_F(UnlockPipeline, FinishesInterruptedJournalsBeforeTheSlotAndAppliesPrefs) {
  auto svc = std::make_shared<RecordingServices>();
  // Below the lower limit on purpose: 10 must come out as 30, and neither as 10 nor as the default
  // of 300.
  svc->prefs->auto_lock_seconds = 10;
  svc->prefs->label = "Work";
  svc->prefs->icon = "star";
  svc->prefs->screen_capture_protection = false;
  use_recording(svc);
  // As a crash would leave them: a committed note batch and an uncommitted re-key.
  write_file(root / "notes" / (note_ + ".zuv"), record("old"));
  write_file(root / "notes" / (note_ + ".zuv.tmp"), record("new"));
  // The journal is empty, so its presence alone commits the batch and the .tmp copy replaces the
  // note. The attachment has no re-key journal beside it, so it is dropped instead.
  write_file(root / "notes" / ".rename-journal", "");
  write_file(root / "attachments" / "x.rekeytmp", "stale");
  write_file(root / "vault.meta", "meta");

  EventCapture cap;
  auto c = ctx();
  // The replay must succeed before a slot exists, so this stands ahead of install_unlocked_slot.
  ASSERT_TRUE(run(finish_unlock_journals(c, root)));
  EXPECT_EQ(read_file(root / "notes" / (note_ + ".zuv")), record("new"));
  EXPECT_FALSE(fs::exists(root / "notes" / ".rename-journal"));
  EXPECT_FALSE(fs::exists(root / "attachments" / "x.rekeytmp"));
  EXPECT_TRUE(cap.find("rename_recovery_failed").empty());

  block_on(state.install_unlocked_slot(vault_id, make_unlocked(1)));
  run(post_unlock(c));
  EXPECT_EQ(state.activity.auto_lock_seconds(), 30u);  // clamped
  EXPECT_EQ(state.labels.label(vault_id), "Work");
  EXPECT_EQ(state.labels.icon(vault_id), "star");
  EXPECT_EQ(svc->written_label, "Work");
  EXPECT_TRUE(svc->pairings_loaded);
  ASSERT_FALSE(hooks->capture.empty());
  // The first capture change already carries the pref's false, so protection is not switched on
  // and then off again.
  EXPECT_EQ(hooks->capture.front(), std::make_pair(false, std::string("runtime_apply")));
  std::vector<std::string> want = {"start_stray_blob_sweep", "apply_capture_protection", "start_reference_rebuild",
                                   "start_search_hydration", "start_dictionary_hydration"};
  // The whole list is compared, so an extra, missing or reordered hook call fails the test. A new
  // start-up step has to be added at its place in want.
  EXPECT_EQ(hooks->calls, want);
  // The registry entry was stamped with the wall clock.
  auto reg = read_file(base / "vaults" / "registry.json");
  EXPECT_NE(reg.find("1700000000000"), std::string::npos) << reg;
}

// A journal left by a stop is never finished once the vault is open: the
// sync cycle and the person's edits may already have written newer copies
// of the staged notes.
TEST_F(UnlockPipeline, PostUnlockLeavesJournalsAlone) {
  write_file(root / "notes" / (note_ + ".zuv"), record("edited since"));
  // The staged record is complete and its journal exists, so finish_unlock_journals would promote
  // it. If post_unlock did the same, the later edit would be lost.
  write_file(root / "notes" / (note_ + ".zuv.tmp"), record("staged"));
  write_file(root / "notes" / ".rename-journal", "");
  block_on(state.install_unlocked_slot(vault_id, make_unlocked(1)));
  auto c = ctx();
  run(post_unlock(c));
  EXPECT_EQ(read_file(root / "notes" / (note_ + ".zuv")), record("edited since"));
}

// Each case breaks one write while both journals are pending. The failure must emit its own event
// and keep its journal; the retry must then finish both.
TEST_F(UnlockPipeline, FailedReplayIsAnIoErrorAndRetriedNextUnlock) {
  struct Case {
    const char* name;
    fs::path failing;
    const char* event;
    fs::path journal;
  };
  const std::vector<Case> cases = {
      {"note batch", root / "notes" / (note_ + ".zuv"), "rename_recovery_failed", root / "notes" / ".rename-journal"},
      {"re-key", root / "vault.meta", "rekey_recovery_failed", root / ".rekey-journal"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Staged again in each round, because the successful retry of the round before used these
    // files up.
    write_file(root / "notes" / (note_ + ".zuv.tmp"), record("new"));
    write_file(root / "notes" / ".rename-journal", "");
    write_file(root / ".rekey-journal", "new-meta");
    io.fail_write = [&](const Path& p) -> std::optional<IoFailureKind> {
      if (p == k.failing) return IoFailureKind::NoSpace;
      return std::nullopt;
    };
    EventCapture cap;
    auto c = ctx();
    auto first = run(finish_unlock_journals(c, root));
    ASSERT_FALSE(first);
    EXPECT_EQ(cap.find(k.event).size(), 1u);
    EXPECT_TRUE(fs::exists(k.journal));
    // Only the injected failure is removed; nothing is staged anew. What the failed run left on
    // disk must be enough for the retry.
    io.fail_write = nullptr;
    ASSERT_TRUE(run(finish_unlock_journals(c, root)));
    EXPECT_EQ(read_file(root / "notes" / (note_ + ".zuv")), record("new"));
    EXPECT_EQ(read_file(root / "vault.meta"), "new-meta");
    EXPECT_FALSE(fs::exists(root / "notes" / ".rename-journal"));
    EXPECT_FALSE(fs::exists(root / ".rekey-journal"));
  }
}

// A failed prefs read must not leave values from before the unlock in force: the interval goes to
// 300, the cached label is dropped and capture protection is on.
TEST_F(UnlockPipeline, UnreadablePrefsFallBackToDefaults) {
  auto svc = std::make_shared<RecordingServices>();
  svc->prefs.reset();
  use_recording(svc);
  // A value other than the default, so that 300 below proves a reset and not an untouched setting.
  state.activity.store_auto_lock_seconds(999);
  block_on(state.install_unlocked_slot(vault_id, make_unlocked(1)));
  state.labels.cache_label(vault_id, "stale");
  EventCapture cap;
  auto c = ctx();
  run(post_unlock(c));
  auto ev = cap.find("prefs_post_unlock_skipped");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].text("error_kind"), "slot_not_unlocked");
  EXPECT_EQ(state.activity.auto_lock_seconds(), 300u);
  EXPECT_FALSE(state.labels.label(vault_id));
  EXPECT_EQ(hooks->capture.front(), std::make_pair(true, std::string("runtime_apply")));
}

// Ends in the same defaults as unreadable prefs, but the event explains itself through "reason"
// instead of "error_kind".
TEST_F(UnlockPipeline, NoBaseFolderSkipsAndProtects) {
  paths->has_base = false;
  EventCapture cap;
  auto c = ctx();
  run(post_unlock(c));
  EXPECT_EQ(cap.find("prefs_post_unlock_skipped").at(0).text("reason"), "vault_dir_resolution_failed");
  EXPECT_EQ(hooks->capture.front(), std::make_pair(true, std::string("runtime_apply")));
  EXPECT_EQ(state.activity.auto_lock_seconds(), 300u);
}

// ------------------------------------------------------------------ status and listing

class UnlockListing : public SessionFixture {};

TEST_F(UnlockListing, ListsOnlyVersion7FoldersInIdOrder) {
  write_file(root / "vault.meta", "x");
  auto second = *parse_vault_id("018f3a2b-0000-7000-8000-000000000001");
  fs::create_directories(base / "vaults" / fmt_vault_id(second));  // no artefacts: Corrupted
  // The next three entries must be skipped: an id in upper case, an id whose third group starts
  // with 4 instead of 7, and a plain file with a well-formed name.
  fs::create_directories(base / "vaults" / "018F3A2B-1C4D-7E5F-8A9B-0C1D2E3F4A5C");
  fs::create_directories(base / "vaults" / "018f3a2b-1c4d-4e5f-8a9b-0c1d2e3f4a5c");
  write_file(base / "vaults" / "018f3a2b-1c4d-7e5f-8a9b-0c1d2e3f4a5d", "file");
  state.labels.cache_label(vault_id, "Work");
  state.labels.cache_icon(vault_id, "star");
  auto c = ctx();
  auto list = run(vault_list(c));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // This folder was made after the first one yet is listed before it, so the order comes from the
  // id and not from creation.
  EXPECT_EQ((*list)[0]["id"], fmt_vault_id(second));
  // Comparing the full text pins the key order and the explicit nulls: a vault without label, icon
  // or last unlock still carries those keys.
  EXPECT_EQ((*list)[0].dump(),
            R"({"id":"018f3a2b-0000-7000-8000-000000000001","status":{"kind":"Corrupted"},"label":null,"icon":null,"last_unlock":null,"published":false})");
  EXPECT_EQ((*list)[1]["status"]["kind"], "Exists");
  EXPECT_EQ((*list)[1]["label"], "Work");
  EXPECT_EQ((*list)[1]["icon"], "star");
  record_last_unlock(base, vault_id, 42);
  // Listing again must pick up the new stamp, so the last unlock cannot be held over from the
  // first list.
  list = run(vault_list(c));
  EXPECT_EQ((*list)[1]["last_unlock"], 42);
  record_last_unlock(base, *parse_vault_id("018f3a2b-0000-7000-8000-0000000000ff"), 7);  // no folder: nothing
  // Without a base folder the list is an error, not an empty list, so the caller can tell "no
  // vaults" from "could not look".
  paths->has_base = false;
  auto err = run(vault_list(c));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().io_error_kind, IoFailureKind::Other);
}

// Text that is no valid id behaves like a missing id and falls back to the recovering slot. A
// valid id without a slot does not fall back and gives Empty.
TEST_F(UnlockListing, SlotKindAndPersonWrappedFallbacks) {
  block_on(state.slots.insert(vault_id, RecoveringSlot{key_of(1), key_of(2), {}, 0}));
  EXPECT_EQ(vault_slot_kind(state, std::string("not-an-id")), SlotKind::Recovering);
  EXPECT_EQ(vault_slot_kind(state, fmt_vault_id(vid(3))), SlotKind::Empty);
  EXPECT_EQ(vault_slot_kind(state, std::nullopt), SlotKind::Recovering);
  // A recovering slot counts neither as unlocked nor as active, although the slot table is not
  // empty.
  EXPECT_FALSE(vault_is_unlocked(state));
  EXPECT_FALSE(vault_active_id(state));
  auto c = ctx();
  struct Case {
    std::string content;
    // There are three answers: ZUV7 is person-wrapped, ZUV5 and a file too short to tell are not,
    // and ZUV8 gives an unset value, meaning that the question cannot be answered.
    std::optional<bool> want;
  } cases[] = {{"ZUV7....", true}, {"ZUV8....", std::nullopt}, {"ZUV5....", false}, {"ZU", false}};
  for (const auto& cs : cases) {
    write_file(root / "vault.meta", cs.content);
    auto r = run(vault_is_person_wrapped(c, fmt_vault_id(vault_id)));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, cs.want) << cs.content;
  }
  // A missing meta file is a plain "no", while a missing base folder below is an error.
  fs::remove(root / "vault.meta");
  EXPECT_EQ(*run(vault_is_person_wrapped(c, fmt_vault_id(vault_id))), std::optional<bool>(false));
  paths->has_base = false;
  EXPECT_FALSE(run(vault_is_person_wrapped(c, std::nullopt)));
}

// ------------------------------------------------------------------ sealed label

class LabelServices final : public VaultLabelRole {
 public:
  LabelKeyLookup lookup;
  // Builds a new lookup with a copied key on each call, so the key set once in the test serves
  // repeated reads.
  LabelKeyLookup vault_label_key(const std::string&) override {
    LabelKeyLookup l;
    l.outcome = lookup.outcome;
    l.key = lookup.key.copy();
    l.error_kind = lookup.error_kind;
    return l;
  }
};

class UnlockLabel : public SessionFixture {
 protected:
  // Writes a label file by hand: 4 tag bytes, a 1, the 16-byte id, the 24-byte nonce and a 4-byte
  // big-endian length make a 49-byte header, with the ciphertext after it. The id is also bound in
  // as associated data. Tests that patch the length rely on it sitting at bytes 45 to 48.
  Bytes seal(const VaultId& id, std::string_view text, const Key32& key) {
    Nonce24 nonce{};
    nonce[0] = 9;
    auto ct = aead_seal(key.span(), nonce, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                        vault_label::vault_label_blob_aad(id));
    Bytes out = {'Z', 'U', 'L', '1', 1};
    out.insert(out.end(), id.bytes.begin(), id.bytes.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    uint32_t n = uint32_t(ct->size());
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), ct->begin(), ct->end());
    return out;
  }
  void put(const Bytes& b) { write_file(root / "vault.label", std::string(b.begin(), b.end())); }
};

TEST_F(UnlockLabel, ReadOutcomesAndRemovalRules) {
  auto svc = std::make_shared<LabelServices>();
  services->label = svc;
  Key32 key = key_of(0x42);
  svc->lookup.outcome = LabelKeyLookup::Outcome::Key;
  svc->lookup.key = SecretBytes(key.view());
  auto c = ctx();
  // Read before any file is written, so a key being available does not change Absent.
  EXPECT_EQ(run(read_sealed_vault_label(c, root, vault_id)).kind, SealedLabelRead::Kind::Absent);
  put(seal(vault_id, "Work notes", key));
  auto r = run(read_sealed_vault_label(c, root, vault_id));
  ASSERT_EQ(r.kind, SealedLabelRead::Kind::Label);
  EXPECT_EQ(r.label, "Work notes");

  EventCapture cap;
  struct Case {
    Bytes file;
    const char* reason;
  };
  // The files below are mostly this good one with one thing changed, so each reason points to one
  // check in the reader.
  Bytes good = seal(vault_id, "x", key);
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes truncated(good.begin(), good.end() - 1);
  // Sealed correctly for another vault. The mismatch is found from the id in the header and not
  // reported as a decryption failure.
  Bytes foreign = seal(vid(5), "x", key);
  Bytes big = good;
  // The file is far shorter than this length claims, yet the expected reason is overflow and not
  // truncation, so the limit has to be checked first.
  big[45] = 0, big[46] = 0, big[47] = 0x10, big[48] = 0x21;  // 4,129
  Bytes zero(good.begin(), good.begin() + 49);
  // A header with length 0 and nothing after it agrees with the file's size, so it passes the
  // length checks and fails only at decryption.
  zero[45] = zero[46] = zero[47] = zero[48] = 0;
  // 48 bytes are one short of the header. The tag is wrong too, but the size has to be reported
  // first.
  Case cases[] = {{Bytes(48, 0), "header_too_short"}, {foreign, "vault_id_mismatch"},   {trailing, "trailing_bytes"},
                  {truncated, "ciphertext_truncated"}, {big, "ciphertext_len_overflow"}, {zero, "aead_fail"},
                  {seal(vault_id, "\xff\xfe", key), "not_utf8"}};
  for (const auto& cs : cases) {
    // Dropping the earlier events makes the count of one below apply to this file alone.
    cap.clear();
    put(cs.file);
    auto out = run(read_sealed_vault_label(c, root, vault_id));
    EXPECT_EQ(out.kind, SealedLabelRead::Kind::Unreadable) << cs.reason;
    ASSERT_EQ(cap.events().size(), 1u) << cs.reason;
    EXPECT_EQ(cap.events()[0].text("kind"), cs.reason);
  }
  // The list removes an unreadable label file ...
  put(foreign);
  run(vault_list(c));
  EXPECT_FALSE(fs::exists(root / "vault.label"));
  // ... but never one it merely could not read: no keychain keeps the file.
  put(good);
  // The file is good again and only the key lookup fails. That gives ReadFailed instead of
  // Unreadable, and this difference decides whether the list deletes the file.
  svc->lookup.outcome = LabelKeyLookup::Outcome::Failed;
  EXPECT_EQ(run(read_sealed_vault_label(c, root, vault_id)).kind, SealedLabelRead::Kind::ReadFailed);
  run(vault_list(c));
  EXPECT_TRUE(fs::exists(root / "vault.label"));
  svc->lookup.outcome = LabelKeyLookup::Outcome::Key;
  svc->lookup.key = SecretBytes(Bytes(31, 1));  // a key of the wrong length counts as none
  EXPECT_EQ(run(read_sealed_vault_label(c, root, vault_id)).kind, SealedLabelRead::Kind::Unreadable);
}

// ------------------------------------------------------------------ auto-lock

class UnlockAutoLockPass : public SessionFixture {
 protected:
  // The callbacks point back into the fixture, so a test can change the clock, the idle time or
  // the input flag after building the environment.
  AutoLockEnv env() {
    AutoLockEnv e;
    e.monotonic_ms = [this] { return paths->monotonic_ms(); };
    e.system_idle_ms = [this]() -> std::optional<uint64_t> { return system_idle; };
    e.emit_lock_imminent = [this] { ++warnings; };
    // Does not wait: it moves the fake clock on by the grace time and returns. With
    // input_during_grace set it also plays a person touching the machine, so the idle time is 0
    // when the pass looks again.
    e.sleep = [this](uint64_t ms) -> asio::awaitable<void> {
      paths->mono += ms;
      if (input_during_grace) system_idle = 0;
      co_return;
    };
    e.hide_windows = [this] { ++hides; };
    return e;
  }
  // Empty means that the system reports no idle time; it is not the same as 0, which means input
  // just now.
  std::optional<uint64_t> system_idle;
  bool input_during_grace = false;
  int warnings = 0, hides = 0;
};

TEST_F(UnlockAutoLockPass, IdleLockWipesLikeTheLockCommand) {
  block_on(state.install_unlocked_slot(vault_id, make_unlocked(1)));
  state.activity.store_auto_lock_seconds(30);
  ASSERT_TRUE(state.person.install(state.person.generation(), std::nullopt, test_keypair(),
                                           PersonId{1}, ProfileKeys{key_of(2), {}}));
  state.person.set_auxiliary_record_for_testing(AuxiliaryRecord{});
  cache_device_signing_key(DeviceSigningSeed{});
  // One millisecond short of the 30-second limit nothing happens, not even a warning. At exactly
  // 30,000 the vault locks, so the limit is inclusive.
  system_idle = 29'999;
  auto e = env();
  EXPECT_EQ(run(auto_lock_pass(state, hooks, nullptr, e)), AutoLockPassResult::Nothing);
  system_idle = 30'000;
  EventCapture cap;
  EXPECT_EQ(run(auto_lock_pass(state, hooks, nullptr, e)), AutoLockPassResult::Locked);
  // Counted over both passes: one warning and one hiding of the windows, both from the second
  // pass.
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(hides, 1);
  EXPECT_EQ(hooks->locks, std::vector<LockCause>{LockCause::Idle});
  EXPECT_TRUE(state.slots.kinds().empty());
  EXPECT_FALSE(state.person.status());
  EXPECT_FALSE(state.person.profile_keys());
  EXPECT_FALSE(state.person.has_auxiliary_record());
  EXPECT_FALSE(cached_device_signing_key());
  EXPECT_TRUE(hooks->called("clear_agent_runs"));
  EXPECT_TRUE(hooks->called("start_search_persist"));
  EXPECT_EQ(cap.find("vault_locked").at(0).text("reason"), "idle_timeout");
}

TEST_F(UnlockAutoLockPass, InputDuringGraceOrHoldKeepsTheVault) {
  block_on(state.install_unlocked_slot(vault_id, make_unlocked(1)));
  state.activity.store_auto_lock_seconds(30);
  system_idle = 40'000;
  // 40,000 ms is past the limit, so the warning goes out. The input during the grace time then
  // sets the idle time to 0, and the pass ends as Warned with the windows still shown.
  input_during_grace = true;
  auto e = env();
  EXPECT_EQ(run(auto_lock_pass(state, hooks, nullptr, e)), AutoLockPassResult::Warned);
  EXPECT_EQ(state.slots.kind(vault_id), SlotKind::Unlocked);
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(hides, 0);
  AutoLockHold hold;
  // While the hold is active, 100,000 ms of idle time causes neither a lock nor a warning; the
  // counter stays at the 1 from the pass before.
  hold.set(true, paths->monotonic_ms());
  system_idle = 100'000;
  EXPECT_EQ(run(auto_lock_pass(state, hooks, &hold, e)), AutoLockPassResult::Nothing);
  EXPECT_EQ(warnings, 1);
  // Without a system idle time the activity stamp decides (the unlock counts).
  e.system_idle_ms = [] { return std::optional<uint64_t>(); };
  input_during_grace = false;
  hold.set(false, 0);
  EXPECT_EQ(run(auto_lock_pass(state, hooks, nullptr, e)), AutoLockPassResult::Nothing);
  // Moves the clock past the 30-second limit with no new activity. With the system idle time
  // unset, the pass has only the activity stamp to go by, and it locks.
  paths->mono += 31'000;
  EXPECT_EQ(run(auto_lock_pass(state, hooks, nullptr, e)), AutoLockPassResult::Locked);
}

TEST_F(UnlockAutoLockPass, RecoverySessionExpiresEvenWithAnotherVaultUnlocked) {
  block_on(state.install_unlocked_slot(vault_id, make_unlocked(1)));
  block_on(state.slots.insert(vid(1), RecoveringSlot{key_of(1), key_of(2), {}, paths->monotonic_ms()}));
  // The slot was stamped with the clock's value just above, so its age is now exactly the limit,
  // which already counts as expired.
  paths->mono += kRecoveryTtlMs;
  // Zero idle time rules out an idle lock, so the result can only come from the age of the
  // recovery. The unlocked vault must stay open.
  system_idle = 0;
  auto e = env();
  EXPECT_EQ(run(auto_lock_pass(state, hooks, nullptr, e)), AutoLockPassResult::RecoveryExpired);
  EXPECT_FALSE(state.slots.recovering_key());
  EXPECT_EQ(state.slots.kind(vault_id), SlotKind::Unlocked);
}

}  // namespace
}  // namespace zuvo::unlock_test
