// What the unlock settles of a move into shared form: the purge of the
// earlier tier's stores, the migration role's outcomes, and a journal left
// by a stopped migration, completed (or refused) by the real unlock, which
// also arms sync's re-base as the stopped move would have.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/plugins/sync/cycle/state_role.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/vault_migrate/adopt.h"
#include "core/plugins/vault_migrate/journal.h"
#include "core/unlock/unlock_harness.h"
#include "core/unlock/vault_writer.h"
#include "protocol/hex.h"

namespace zuvo::unlock_test {
namespace {

using vault_migrate::B2bJournal;
using vault_migrate::B2bJournalEntry;
using vault_migrate::JournalMigrationRole;

// Plants files in a vault folder, runs the purge, the migration role or a complete unlock over
// them, and checks what each file holds afterwards. A journal carries digests, not content, so a
// test decides through the .b2btmp file it writes whether an entry can be completed. The role
// tests call the decode and finish steps directly. The unlock tests start from a ZUV5 meta with a
// journal beside it; a store that cannot be completed leaves both vault.meta and the journal as
// they were, which is what lets a later unlock resume.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Hashes each content into its entry and drops the bytes; the caller has to put the matching
// .b2btmp file on disk itself. The result is dereferenced unchecked, so names must stay within the
// 255 bytes the encoder accepts.
Bytes journal_bytes(const Bytes& meta, const std::vector<std::pair<std::string, Bytes>>& staged) {
  B2bJournal j;
  j.new_meta = meta;
  for (const auto& [name, content] : staged) j.entries.push_back(B2bJournalEntry{name, sha256_digest(content)});
  return *vault_migrate::encode_b2b_journal(j);
}

// Turning both outcomes into text lets one EXPECT_EQ cover success and failure, and a failing
// check prints the whole error.
std::string error_json(const Result<void, VaultUnlockError>& r) { return r ? "ok" : to_json(r.error()).dump(); }

class AdoptPurge : public SessionFixture {};

TEST_F(AdoptPurge, RemovesTheEarlierTiersStoresAndNothingElse) {
  const std::vector<std::string> purged_files = {
      "vault.prefs",      "vault.attachments", "vault.themes",     "vault.chats",
      "vault.agent-memory", "vault.personality", "vault.search",     "vault.workspace",
      "vault.indices",    "vault.graph",       "vault.embeddings", "vault.quickunlock",
      "vault.quickunlock.attempts", "vault.head-state", "vault.dictionary"};
  // The match has to be by exact name: "attachments-text" goes while "attachments/ab/blob" stays,
  // and the file "vault.attachments" goes too.
  const std::vector<std::string> purged_folders = {"attachments-text", "chats", "memories"};
  // Sealed under the items key or not a store at all: they stay.
  const std::vector<std::string> kept = {"vault.meta", "vault.meta.incoming", "vault.member-names", "vault.label",
                                         "notes/n1.zuv", "attachments/ab/blob", "sync-state.json"};
  for (const auto& n : purged_files) write_file(root / n, "old tier");
  // The file sits two levels down, so a purge that removed just empty or flat folders would fail
  // here.
  for (const auto& d : purged_folders) write_file(root / d / "inner" / "x", "old tier");
  for (const auto& n : kept) write_file(root / n, "kept");

  run(vault_migrate::purge_prior_generation_stores(io, root));
  for (const auto& n : purged_files) EXPECT_FALSE(fs::exists(root / n)) << n;
  for (const auto& d : purged_folders) EXPECT_FALSE(fs::exists(root / d)) << d;
  for (const auto& n : kept) EXPECT_EQ(read_file(root / n), "kept") << n;

  // Nothing left to remove: every refusal is ignored and the rest stays.
  run(vault_migrate::purge_prior_generation_stores(io, root));
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(root / n)) << n;
}

class AdoptRole : public SessionFixture {};

TEST_F(AdoptRole, DecodesCompletesAndMapsEveryFailure) {
  JournalMigrationRole role;
  const Bytes meta = write_vault(Gen::ZUV6, "pw").meta;
  const Bytes prefs = bytes_of("new prefs"), graph = bytes_of("new graph");
  const Bytes journal = journal_bytes(meta, {{"vault.prefs", prefs}, {"vault.graph", graph}});

  Bytes staged_meta;
  // The text has the right magic and is longer than the 11-byte header, so the refusal must come
  // from what follows: the fifth byte is a space where the version byte 1 belongs.
  EXPECT_EQ(role.stage_meta_b2b(bytes_of("B2BJ garbage"), &staged_meta), MigrationStepResult::OtherFailure);
  // Well formed apart from its meta, which is ZUV5; a journal has to carry the ZUV6 meta it moves
  // to.
  EXPECT_EQ(role.stage_meta_b2b(journal_bytes(write_vault(Gen::ZUV5, "pw").meta, {}), &staged_meta),
            MigrationStepResult::OtherFailure);
  ASSERT_EQ(role.stage_meta_b2b(journal, &staged_meta), MigrationStepResult::Ok);
  EXPECT_EQ(staged_meta, meta);

  write_file(root / "vault.prefs", "old prefs");
  write_file(root / "vault.prefs.b2btmp", "new prefs");
  write_file(root / "vault.graph", "old graph");
  write_file(root / "vault.graph.b2btmp", "tampered");
  // Entries run in journal order, so vault.prefs is already moved when the digest of vault.graph
  // fails. The failure does not roll the first move back.
  EXPECT_EQ(run(role.finish_b2b_journal(io, journal, root)), MigrationStepResult::OtherFailure);
  EXPECT_EQ(read_file(root / "vault.prefs"), "new prefs");
  EXPECT_EQ(read_file(root / "vault.graph"), "old graph") << "a staged file whose digest differs is never moved";

  // With the staged content repaired, the injected read fault is the one obstacle left. It must
  // map to IoFailure and not to OtherFailure, which stands for bad content.
  write_file(root / "vault.graph.b2btmp", "new graph");
  io.fail_read = test_support::fail_file_names({"vault.graph.b2btmp"}, IoFailureKind::NoSpace);
  EXPECT_EQ(run(role.finish_b2b_journal(io, journal, root)), MigrationStepResult::IoFailure);
  io.fail_read = nullptr;
  EXPECT_EQ(run(role.finish_b2b_journal(io, bytes_of("garbage"), root)), MigrationStepResult::OtherFailure);
  // By now vault.prefs has no staging file; its entry passes because the final file already has
  // the recorded digest.
  EXPECT_EQ(run(role.finish_b2b_journal(io, journal, root)), MigrationStepResult::Ok);
  EXPECT_EQ(read_file(root / "vault.graph"), "new graph");
  EXPECT_FALSE(fs::exists(root / "vault.graph.b2btmp"));
}

class AdoptJournalAtUnlock : public SessionFixture {
 protected:
  // The ZUV5 meta is put in place after both write_vault calls, so it is the one an unlock finds
  // whatever those calls left at that path.
  void SetUp() override {
    SessionFixture::SetUp();
    local_ = write_vault(Gen::ZUV5, "pw");
    shared_ = write_vault(Gen::ZUV6, "pw");  // the same keys, moved to the group tier
    put_bytes(root / "vault.meta", local_.meta);
  }
  void put_bytes(const fs::path& p, const Bytes& b) { write_file(p, std::string(b.begin(), b.end())); }
  Bytes bytes_at(const fs::path& p) { return bytes_of(read_file(p)); }
  // Takes a new context for each attempt, so a test can call it repeatedly and see just what the
  // disk and the session state carry over.
  Result<void, VaultUnlockError> unlock_pw() {
    auto c = ctx();
    return run(unlock(c, fmt_vault_id(vault_id), SecretBytes(std::string_view("pw"))));
  }
  fs::path journal() const { return root / ".b2b-migration-journal"; }

  // local_ is the vault before the move; shared_ supplies the ZUV6 meta that the journals carry as
  // their new meta.
  WrittenVault local_, shared_;
};

TEST_F(AdoptJournalAtUnlock, AnEmptyJournalWritesItsMetaAndGoes) {
  put_bytes(journal(), journal_bytes(shared_.meta, {}));
  ASSERT_EQ(error_json(unlock_pw()), "ok");
  EXPECT_EQ(bytes_at(root / "vault.meta"), shared_.meta);
  EXPECT_FALSE(fs::exists(journal()));
  auto active = state.slots.active_vault();
  ASSERT_TRUE(active);
  // The session opens on the new tier within the same unlock that finished the journal, so no
  // second unlock is needed.
  EXPECT_EQ(active->tier.kind, KeyTier::Kind::Group);
}

TEST_F(AdoptJournalAtUnlock, AMismatchStopsTheUnlockAndALaterUnlockResumes) {
  // Three entries put the bad one in the middle: prefs is good and comes first, search is half
  // written, and themes is good but comes last. This shows what happens before, at and after the
  // failing entry.
  const Bytes prefs = bytes_of("prefs, group tier"), search = bytes_of("search, group tier"),
              themes = bytes_of("themes, group tier");
  put_bytes(journal(), journal_bytes(shared_.meta, {{"vault.prefs", prefs}, {"vault.search", search},
                                                     {"vault.themes", themes}}));
  write_file(root / "vault.prefs", "prefs, owner tier");
  put_bytes(root / "vault.prefs.b2btmp", prefs);
  write_file(root / "vault.search", "search, owner tier");
  write_file(root / "vault.search.b2btmp", "half written");
  write_file(root / "vault.themes", "themes, owner tier");
  put_bytes(root / "vault.themes.b2btmp", themes);

  EXPECT_EQ(error_json(unlock_pw()), R"({"kind":"InvalidVaultMeta"})");
  EXPECT_FALSE(state.slots.active_vault());
  EXPECT_TRUE(fs::exists(journal()));
  EXPECT_EQ(bytes_at(root / "vault.meta"), local_.meta);
  EXPECT_EQ(bytes_at(root / "vault.prefs"), prefs) << "entries before the failing one stay completed";
  EXPECT_FALSE(fs::exists(root / "vault.prefs.b2btmp"));
  EXPECT_EQ(read_file(root / "vault.search"), "search, owner tier");
  EXPECT_EQ(read_file(root / "vault.search.b2btmp"), "half written");
  // The staged themes file is intact, yet it is not moved: processing stops at the first entry
  // that fails.
  EXPECT_EQ(read_file(root / "vault.themes"), "themes, owner tier");

  // A write that fails: the unlock answers an I/O failure, the journal stays.
  put_bytes(root / "vault.search.b2btmp", search);
  // The fault names the final file, not its .b2btmp, so it strikes while the store is being put in
  // place, after the staged digest has matched.
  io.fail_write = test_support::fail_file_names({"vault.search"}, IoFailureKind::NoSpace);
  // The injected kind is NoSpace but the answer says "Other", so callers cannot tell a full disk
  // from this error.
  EXPECT_EQ(error_json(unlock_pw()), R"({"detail":{"io_error_kind":"Other"},"kind":"IoError"})");
  EXPECT_TRUE(fs::exists(journal()));
  io.fail_write = nullptr;

  ASSERT_EQ(error_json(unlock_pw()), "ok");
  EXPECT_EQ(bytes_at(root / "vault.meta"), shared_.meta);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(bytes_at(root / "vault.search"), search);
  EXPECT_EQ(bytes_at(root / "vault.themes"), themes);
  for (std::string_view name : kMigratedStores) EXPECT_FALSE(fs::exists(root / (std::string(name) + ".b2btmp")));
  EXPECT_EQ(state.slots.active_vault()->tier.kind, KeyTier::Kind::Group);
}

// The stopped move may have been cut before it armed the re-base; a journal
// left after a re-base that landed (its removal failed) must not arm it
// again.
TEST_F(AdoptJournalAtUnlock, AFinishedJournalArmsTheRebaseUnlessASharedHeadWasAcceptedHere) {
  // The re-base flag lives in the sync state file, so the unlock needs a sync role that works on
  // the same io to arm it.
  services->sync = std::make_shared<sync::SyncStateFileRole>(io);
  struct Case {
    const char* name;
    // Becomes the sixth byte of vault.head-state, right after "ZUH1" and the byte 1.
    std::optional<char> head_kind;  // of vault.head-state; none: no head accepted yet
    bool armed_before;
    uint64_t cycles_before;
    bool armed_after;
    uint64_t cycles_after;
  };
  // No head or kind 1 arms the re-base; kinds 2 and 3 mean a shared head was already accepted here
  // and leave it unarmed. In the last case the flag is already set with 3 cycles, and the count
  // must stay 3 and not restart at 0.
  const Case cases[] = {
      {"no head accepted yet", std::nullopt, false, 0, true, 0},
      {"the owner-tier head of before the move", '\x01', false, 0, true, 0},
      {"a device-signed head", '\x03', false, 0, false, 0},
      {"a person-signed head", '\x02', false, 0, false, 0},
      {"armed already, with cycles counted", '\x01', true, 3, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_bytes(root / "vault.meta", local_.meta);
    put_bytes(journal(), journal_bytes(shared_.meta, {}));
    // Clears the head file of the previous case; the meta and the journal are rewritten for the
    // same reason, since the last unlock replaced one and removed the other.
    fs::remove(root / "vault.head-state");
    if (c.head_kind) write_file(root / "vault.head-state", std::string("ZUH1\x01", 5) + *c.head_kind + std::string(40, 'h'));
    sync::SyncState before;
    before.rekey_rebase_pending = c.armed_before;
    before.rekey_rebase_cycles = c.cycles_before;
    ASSERT_TRUE(run(sync::write_sync_state(io, root, before)));

    ASSERT_EQ(error_json(unlock_pw()), "ok");
    EXPECT_EQ(bytes_at(root / "vault.meta"), shared_.meta);
    EXPECT_FALSE(fs::exists(journal()));
    auto after = run(sync::load_sync_state(io, root));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->rekey_rebase_pending, c.armed_after);
    EXPECT_EQ(after->rekey_rebase_cycles, c.cycles_after);
    // Ends the session so that the next case starts with a real unlock and not with a vault
    // already active.
    auto locking = ctx();
    run(lock(locking));
  }
}

TEST_F(AdoptJournalAtUnlock, AJournalNamingAnotherFileIsRefused) {
  write_file(root / "vault.chats", "chats");
  write_file(root / "vault.chats.b2btmp", "staged chats");
  // The digest matches the staged file, so the name alone causes the refusal: vault.chats is not
  // among the migrated stores.
  put_bytes(journal(), journal_bytes(shared_.meta, {{"vault.chats", bytes_of("staged chats")}}));
  EXPECT_EQ(error_json(unlock_pw()), R"({"kind":"InvalidVaultMeta"})");
  EXPECT_EQ(read_file(root / "vault.chats"), "chats");
  EXPECT_TRUE(fs::exists(root / "vault.chats.b2btmp"));
  EXPECT_TRUE(fs::exists(journal()));
  EXPECT_EQ(bytes_at(root / "vault.meta"), local_.meta);
}

}  // namespace
}  // namespace zuvo::unlock_test
