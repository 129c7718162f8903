// The read-modify-write of the preferences document: locks, target check,
// refusals that leave "vault.prefs" as it was, clocks, shedding and the
// change notice.
#include <gtest/gtest.h>

#include <thread>

#include "core/plugins/prefs/guards.h"
#include "core/plugins/prefs/pipeline.h"
#include "core/plugins/prefs/set_mutation.h"
#include "core/plugins/prefs/view.h"
#include "prefs_fixture.h"

namespace zuvo::prefs::test {
namespace {

// Exercises prefs_read_modify_write, which loads the document, runs a change on it, stamps clocks
// for what changed, and seals it back into the file. set_with wraps a plain change as a PrefsWrite
// that accepts the result, and write runs it against one of the vault's roots. The tests then look
// at the stored bytes or document, the logged events and hooks->bumps, which counts change
// notices. Whenever a write fails, the file on disk must stay as it was and no notice may go out.
PrefsWrite set_with(std::string field, std::function<void(Prefs&)> change) {
  return PrefsWrite{std::move(field),
                    [change = std::move(change)](Prefs& p, PrefsLoadStatus) {
                      change(p);
                      return MutationDecision{};
                    },
                    nullptr};
}

// The field name passed on is "label" whatever the change touches. Tests that alter icon or
// developer_mode through this helper thus show that clocks follow the members that changed and not
// the name given. Target 0 is the vault that is active from the start.
Result<PrefsWriteOutcome, PrefsWriteError> write(PrefsVault& v, std::function<void(Prefs&)> change,
                                                 size_t target = 0) {
  return run(prefs_read_modify_write(v.ctx, v.root(target), set_with("label", std::move(change))));
}

std::string error_text(const PrefsWriteError& e) { return serialize_prefs_write_error(e).dump(); }

TEST(PrefsPipeline, FirstWriteCreatesTheFileFromDefaultsAndStampsTheClock) {
  PrefsVault v;
  LogCapture logs;
  auto r = write(v, [](Prefs& p) { p.label = "Work"; });
  ASSERT_TRUE(r);
  auto stored = v.stored();
  ASSERT_TRUE(stored);
  Prefs expected;
  expected.label = "Work";
  // The stamp is the fixture clock's time in milliseconds. Comparing the whole document also shows
  // that label received the only clock.
  expected.field_clocks["label"] = 1'700'000'000'000;
  EXPECT_TRUE(prefs_eq(*stored, expected));
  EXPECT_EQ(v.hooks->bumps.load(), 1);
  auto written = logs.with_event("prefs_written");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].field("field"), "label");
  EXPECT_EQ(written[0].level, LogLevel::Info);
  EXPECT_EQ(written[0].target, kPrefsLogTarget);
}

// Applying the change to defaults and saving would destroy whatever the unreadable file still
// holds, so the write has to be refused. One variant uses a foreign key, the other a file cut
// short by three bytes.
TEST(PrefsPipeline, UndecodableStoreIsNeverReplacedByDefaults) {
  for (int variant = 0; variant < 2; ++variant) {
    PrefsVault v;
    Bytes stored;
    if (variant == 0) {
      Key32 other = key_from(77);
      stored = *seal_prefs_blob(true, other.span(), v.hash(), default_prefs());
    } else {
      Prefs p;
      p.label = "keep me";
      v.store(p);
      stored = v.file_bytes();
      stored.resize(stored.size() - 3);
    }
    v.put_bytes(stored);
    LogCapture logs;
    auto r = write(v, [](Prefs& p) { p.icon = "x"; });
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), R"({"kind":"PrefsUnreadable"})");
    EXPECT_EQ(v.file_bytes(), stored);
    // Two events are expected: one from the failed read, and one for the refusal it led to.
    EXPECT_EQ(logs.with_event("prefs_decrypt_failed").size(), 1u);
    auto refusal = logs.with_event("prefs_write_refused");
    ASSERT_EQ(refusal.size(), 1u);
    EXPECT_EQ(refusal[0].field("reason"), "prefs_unreadable");
    EXPECT_EQ(refusal[0].level, LogLevel::Warn);
    EXPECT_EQ(v.hooks->bumps.load(), 0);
  }
}

TEST(PrefsPipeline, RefusesAnotherVaultsRootAndAnyRootWhenLocked) {
  PrefsVault v;
  // Adds a second vault without making it active, so its root is real but does not match the
  // unlocked one.
  const size_t other = v.add_vault(true, 5);
  LogCapture logs;
  auto r = write(v, [](Prefs& p) { p.label = "x"; }, other);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), R"({"kind":"VaultTargetMismatch"})");
  ASSERT_EQ(logs.with_event("prefs_write_refused").size(), 1u);
  EXPECT_EQ(logs.with_event("prefs_write_refused")[0].field("reason"), "vault_target_mismatch");
  // The refusal must come before anything is created under the other root.
  EXPECT_FALSE(fs::exists(v.prefs_file(other)));

  v.lock();
  // Taken after locking, so the comparison at the end shows that a locked vault is turned away
  // without a file being read. Unlike a mismatched root, this case logs no refusal.
  const int reads = v.io.reads.load();
  LogCapture quiet;
  auto locked = write(v, [](Prefs& p) { p.label = "x"; });
  ASSERT_FALSE(locked);
  EXPECT_EQ(error_text(locked.error()), R"({"kind":"SlotNotUnlocked"})");
  EXPECT_TRUE(quiet.with_event("prefs_write_refused").empty());
  EXPECT_EQ(v.io.reads.load(), reads);
}

TEST(PrefsPipeline, MetaAndWriteFailuresLeaveTheFile) {
  PrefsVault v;
  Prefs p;
  p.label = "before";
  v.store(p);
  const Bytes stored = v.file_bytes();
  // Lets reading and the change succeed and fails only the final write, so the old file must
  // survive an error at the last step.
  v.io.fail_write = [](const Path&) -> std::optional<IoFailureKind> { return IoFailureKind::NoSpace; };
  auto full = write(v, [](Prefs& d) { d.label = "after"; });
  ASSERT_FALSE(full);
  EXPECT_EQ(error_text(full.error()), R"({"detail":{"io_error_kind":"NoSpace"},"kind":"Io"})");
  EXPECT_EQ(v.file_bytes(), stored);
  EXPECT_EQ(v.hooks->bumps.load(), 0);

  v.io.fail_write = nullptr;
  // With the write hook cleared, the missing vault.meta is the only cause of the next failure, and
  // the write stops even though the preferences file is intact.
  fs::remove(v.root() / "vault.meta");
  auto no_meta = write(v, [](Prefs& d) { d.label = "after"; });
  ASSERT_FALSE(no_meta);
  EXPECT_EQ(error_text(no_meta.error()), R"({"detail":{"io_error_kind":"NotFound"},"kind":"Io"})");
  EXPECT_EQ(v.file_bytes(), stored);
}

TEST(PrefsPipeline, DeviceLocalChangesGetNoClockAndNoNotice) {
  PrefsVault v;
  // developer_mode stays on this device. The value is stored, but no clock is stamped and no
  // notice is raised, although the field name given was that of a shared key.
  ASSERT_TRUE(write(v, [](Prefs& p) { p.developer_mode = true; }));
  auto stored = v.stored();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->developer_mode);
  EXPECT_TRUE(stored->field_clocks.empty());
  EXPECT_EQ(v.hooks->bumps.load(), 0);
}

TEST(PrefsPipeline, UnchangedDocumentIsStillRewritten) {
  PrefsVault v;
  v.store(default_prefs());
  const Bytes before = v.file_bytes();
  LogCapture logs;
  ASSERT_TRUE(write(v, [](Prefs&) {}));
  EXPECT_NE(v.file_bytes(), before);  // fresh nonce
  EXPECT_TRUE(prefs_eq(*v.stored(), default_prefs()));
  // The write is logged even when nothing changed, while the notice below depends on a shared
  // change and stays at zero.
  EXPECT_EQ(logs.with_event("prefs_written").size(), 1u);
  EXPECT_EQ(v.hooks->bumps.load(), 0);
}

TEST(PrefsPipeline, ClockBeforeTheEpochStampsZero) {
  PrefsVault v;
  v.clock.now_ms = 0;
  ASSERT_TRUE(write(v, [](Prefs& p) { p.icon = "i"; }));
  // Zero is stored as a real stamp: at() would throw if the entry had been left out.
  EXPECT_EQ(v.stored()->field_clocks.at("icon"), 0u);
}

// A document over the cap only because of retained removal clocks.
Prefs bloated_with_removal_clocks(size_t count) {
  Prefs p;
  // No folder is in the set itself, so these clocks only record removals. Each has its own time,
  // from 1000 for entry 0 to 1799 for entry 799, which makes the order of shedding predictable.
  for (size_t i = 0; i < count; ++i)
    p.field_clocks["deliberate_folders/" + std::string(40, 'f') + std::to_string(i) + "/"] = 1000 + i;
  return p;
}

TEST(PrefsPipeline, ShedsOldestRemovalClocksToStayWritable) {
  PrefsVault v;
  Prefs p = bloated_with_removal_clocks(800);
  // The starting document must fit, or the later overflow could not be put down to the longer
  // label.
  ASSERT_LE(encoded_prefs_len(p), kPrefsPlaintextCap);
  v.store(p);
  LogCapture logs;
  // Growing the label past the cap makes room only by shedding.
  auto r = write(v, [](Prefs& d) { d.label = std::string(12000, 'L'); });
  ASSERT_TRUE(r);
  auto shed = logs.with_event("retained_clocks_shed");
  ASSERT_EQ(shed.size(), 1u);
  EXPECT_EQ(shed[0].level, LogLevel::Warn);
  auto stored = v.stored();
  ASSERT_TRUE(stored);
  EXPECT_LE(encoded_prefs_len(*stored), kPrefsPlaintextCap);
  const uint64_t removed = std::stoull(std::string(shed[0].field("count")));
  EXPECT_GT(removed, 0u);
  // Starting from 800 clocks and adding one for label, shedding 100, say, would leave 701. The
  // logged count has to match what is really gone.
  EXPECT_EQ(stored->field_clocks.size(), 800 + 1 - removed);  // plus the label clock
  // The oldest went first.
  EXPECT_FALSE(stored->field_clocks.contains("deliberate_folders/" + std::string(40, 'f') + "0/"));
  // Entry 799 has the latest time, so it must still be there as long as older ones were enough to
  // make room.
  EXPECT_TRUE(stored->field_clocks.contains("deliberate_folders/" + std::string(40, 'f') + "799/"));
}

TEST(PrefsPipeline, OverTheCapWithNothingToShedFailsAndKeepsTheFile) {
  PrefsVault v;
  v.store(default_prefs());
  const Bytes stored = v.file_bytes();
  // The long theme is too big by itself and there are no removal clocks to give up. The small
  // developer_mode change in the same call is lost with it, as a write is stored whole or not at
  // all.
  auto r = write(v, [](Prefs& d) { d.developer_mode = true; d.custom_theme = std::string(70'000, 'c'); });
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), R"({"kind":"PrefsEncodeFailed"})");
  EXPECT_EQ(v.file_bytes(), stored);
}

TEST(PrefsPipeline, SheddingAloneCountsAsASyncedChange) {
  PrefsVault v;
  v.store(bloated_with_removal_clocks(800));
  ASSERT_TRUE(write(v, [](Prefs& d) { d.custom_theme = std::string(12000, 'c'); }));  // device-local
  // The theme is device-local and would raise no notice, so the single one counted here comes from
  // the clocks that were shed to make room.
  EXPECT_EQ(v.hooks->bumps.load(), 1);
}

// Twelve threads write five entries each under names of their own. If two writers could read the
// same old document, the later one would overwrite the earlier entry and fewer than 60 would
// remain.
TEST(PrefsPipeline, ConcurrentWritersNeverLoseAnUpdate) {
  PrefsVault v;
  constexpr int kThreads = 12;
  constexpr int kWritesEach = 5;
  std::vector<std::thread> threads;
  // Counted atomically and checked on the main thread after the joins, so the workers themselves
  // make no test assertions.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable moves on while the thread runs; the rest is
    // shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWritesEach; ++i) {
        const std::string key = "writer-" + std::to_string(t) + "-" + std::to_string(i);
        auto r = run(prefs_read_modify_write(v.ctx, v.root(),
                                             set_with("item_colors", [key](Prefs& p) { p.item_colors[key] = "red"; })));
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto stored = v.stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->item_colors.size(), size_t(kThreads * kWritesEach));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kWritesEach; ++i) {
      const std::string key = "writer-" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(stored->item_colors.count(key), 1u) << key;
      // Each entry needs its own member clock as well, so a lost clock update is caught even if
      // the colour itself was kept.
      EXPECT_TRUE(stored->field_clocks.contains("item_colors/" + key)) << key;
    }
}

TEST(PrefsPipeline, SerialisedErrorRecords) {
  // Only Io carries a detail object, and it is printed ahead of kind. The other kinds shrink to
  // the kind alone, with no empty detail.
  const std::vector<std::pair<PrefsWriteError, std::string>> cases = {
      {write_error(PrefsWriteErrorKind::SlotNotUnlocked), R"({"kind":"SlotNotUnlocked"})"},
      {write_error(PrefsWriteErrorKind::Io, IoFailureKind::PermissionDenied),
       R"({"detail":{"io_error_kind":"PermissionDenied"},"kind":"Io"})"},
      {write_error(PrefsWriteErrorKind::InvalidVaultMeta), R"({"kind":"InvalidVaultMeta"})"},
      {write_error(PrefsWriteErrorKind::VaultTargetMismatch), R"({"kind":"VaultTargetMismatch"})"},
      {write_error(PrefsWriteErrorKind::PrefsEncodeFailed), R"({"kind":"PrefsEncodeFailed"})"},
      {write_error(PrefsWriteErrorKind::InvalidValue), R"({"kind":"InvalidValue"})"},
      {write_error(PrefsWriteErrorKind::PrefsUnreadable), R"({"kind":"PrefsUnreadable"})"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(error_text(e), text);
}

}  // namespace
}  // namespace zuvo::prefs::test
