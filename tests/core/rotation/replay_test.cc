// The unlock's journal replay and the vault-root stores a re-key stages
// beside themselves (the eight singletons, the member names, the device
// bindings): promoted with the journal, removed without it, and a store
// that cannot be promoted keeps the journal and the old vault.meta.
#include <gtest/gtest.h>

#include "core/unlock/unlock_harness.h"

namespace zuvo::unlock_test {
namespace {

// Each test lays out a vault directory by hand, runs replay_rekey_journal over it and judges the
// result by the files left behind as well as by the returned kind.
class RootStoreReplay : public SessionFixture {};

TEST_F(RootStoreReplay, TheJournalPromotesTheRootStoresBeforeVaultMeta) {
  write_file(root / "vault.meta", "old-meta");
  // Every text carries its store's name, so bytes promoted into the wrong store would show:
  // vault.graph has to end as "new vault.graph".
  for (const char* name : {"vault.prefs", "vault.graph", "vault.member-names", "vault.device-bindings", "vault.retired-keys"}) {
    write_file(root / name, std::string("old ") + name);
    write_file(root / (std::string(name) + ".rekeytmp"), std::string("new ") + name);
  }
  // There is no n.zuv beforehand, so the promotion has to create a target as well as replace one.
  write_file(root / "notes" / "n.zuv.rekeytmp", "new note");
  // The journal's content is the new vault.meta itself, which is why the same text is expected
  // there after the replay.
  write_file(root / ".rekey-journal", "new-meta");
  auto c = ctx();
  auto out = run(replay_rekey_journal(c, root));
  ASSERT_EQ(out.kind, RekeyReplayOutcome::Kind::Replayed);
  for (const char* name : {"vault.prefs", "vault.graph", "vault.member-names", "vault.device-bindings", "vault.retired-keys"}) {
    EXPECT_EQ(read_file(root / name), std::string("new ") + name);
    EXPECT_FALSE(fs::exists(root / (std::string(name) + ".rekeytmp")));
  }
  EXPECT_EQ(read_file(root / "notes" / "n.zuv"), "new note");
  EXPECT_EQ(read_file(root / "vault.meta"), "new-meta");
  EXPECT_FALSE(fs::exists(root / ".rekey-journal"));
}

TEST_F(RootStoreReplay, WithoutAJournalTheStagedStoresGoAndAFailedPromotionKeepsTheJournal) {
  write_file(root / "vault.themes", "old themes");
  write_file(root / "vault.themes.rekeytmp", "staged");
  // Staged with no vault.device-bindings beside it: the clean-up must not depend on the target
  // being there.
  write_file(root / "vault.device-bindings.rekeytmp", "staged");
  auto c = ctx();
  EXPECT_EQ(run(replay_rekey_journal(c, root)).kind, RekeyReplayOutcome::Kind::NoJournal);
  EXPECT_EQ(read_file(root / "vault.themes"), "old themes");
  EXPECT_FALSE(fs::exists(root / "vault.themes.rekeytmp"));
  EXPECT_FALSE(fs::exists(root / "vault.device-bindings.rekeytmp"));

  write_file(root / "vault.meta", "old-meta");
  write_file(root / "vault.search.rekeytmp", "new search");
  write_file(root / "vault.indices.rekeytmp", "new indices");
  write_file(root / ".rekey-journal", "new-meta");
  // Only the target's path matches, not its .rekeytmp sibling, so the failure hits the promotion's
  // own write.
  io.fail_write = [&](const Path& p) -> std::optional<IoFailureKind> {
    if (p == root / "vault.search") return IoFailureKind::Other;
    return std::nullopt;
  };
  EXPECT_EQ(run(replay_rekey_journal(c, root)).kind, RekeyReplayOutcome::Kind::Failed);
  EXPECT_EQ(read_file(root / "vault.indices"), "new indices");  // the others go on
  // Sibling and journal have to survive together. With the journal gone, the next replay would
  // delete the sibling as in the first half, and the new search store would be lost.
  EXPECT_TRUE(fs::exists(root / "vault.search.rekeytmp"));
  EXPECT_EQ(read_file(root / "vault.meta"), "old-meta");
  EXPECT_TRUE(fs::exists(root / ".rekey-journal"));
}

}  // namespace
}  // namespace zuvo::unlock_test
