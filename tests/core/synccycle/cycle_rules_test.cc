// The pure rules of a cycle: push batches, the loop's back-off and
// triggers, retries of rate-limited requests, and the head fingerprint.
#include <gtest/gtest.h>

#include <vector>

#include "core/plugins/sync/cycle/sync_loop.h"
#include "core/plugins/sync/state/engine.h"

namespace zuvo::sync {
namespace {

std::vector<PushBlob> blobs_of(std::vector<size_t> sizes) {
  std::vector<PushBlob> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    PushBlob b;
    b.blob_id[0] = static_cast<uint8_t>(i);
    b.ciphertext.assign(sizes[i], 0);
    out.push_back(std::move(b));
  }
  return out;
}

TEST(PushBatches, SplitByCountAndBytes) {
  constexpr size_t MiB = 1048576;
  struct Case {
    std::vector<size_t> sizes;
    std::vector<size_t> batch_lengths;
  };
  std::vector<Case> cases = {
      {std::vector<size_t>(300, 1024), {256, 44}},
      {std::vector<size_t>(600, 10), {256, 256, 88}},
      {{5 * MiB, 5 * MiB, 5 * MiB}, {1, 1, 1}},
      {{5 * MiB, 3 * MiB}, {2}},  // exactly 8 MiB still fits
      {{5 * MiB, 4 * MiB}, {1, 1}},
      {{20 * MiB}, {1}},
      {{}, {0}},  // one empty batch, so a head still goes out
  };
  for (const auto& c : cases) {
    auto blobs = blobs_of(c.sizes);
    std::vector<size_t> got;
    size_t total = 0;
    for (auto b : split_push_batches(blobs)) {
      got.push_back(b.size());
      total += b.size();
    }
    EXPECT_EQ(got, c.batch_lengths);
    EXPECT_EQ(total, c.sizes.size());
  }
  std::vector<uint64_t> first_big = {9 * MiB, 1, 1};
  EXPECT_EQ(next_batch_len(first_big), 1u);
  std::vector<uint64_t> small(300, 1024);
  EXPECT_EQ(next_batch_len(small), 256u);
}

TEST(LoopBackoff, RateLimitedScheduleDoublesToFiveMinutes) {
  LoopControl c;
  uint64_t now = 100000;
  std::vector<uint64_t> waits;
  for (int i = 0; i < 5; ++i) {
    record_cycle_outcome(c, 1, 0, now);
    waits.push_back(c.backoff_until - now);
    now = c.backoff_until;
  }
  EXPECT_EQ(waits, (std::vector<uint64_t>{60000, 120000, 240000, 300000, 300000}));
  record_cycle_outcome(c, 1, kOutcomeCompleted, now);
  EXPECT_FALSE(c.backoff);
  EXPECT_EQ(c.failures, 0u);
}

TEST(LoopBackoff, FailureClassesShareOneCount) {
  LoopControl c;
  for (int i = 0; i < 3; ++i) record_cycle_outcome(c, 1, 11, 0);
  EXPECT_EQ(c.backoff_until, 4000u);
  record_cycle_outcome(c, 1, 0, 10);  // fourth failure: 60 s << 3, capped
  EXPECT_EQ(c.backoff_until, 10u + 300000u);
  record_cycle_outcome(c, 1, 1, 20);  // auth: fixed
  EXPECT_EQ(c.backoff_until, 20u + 900000u);
  record_cycle_outcome(c, 1, kOutcomeNotRun, 30);
  EXPECT_EQ(c.failures, 5u);
}

TEST(LoopBackoff, FailedLocalChangeIsRetriedWhenTheBackoffEnds) {
  LoopControl c;
  LoopDecider d;
  LoopSignals s;
  s.vault_available = true;
  EXPECT_EQ(d.tick(c, s, 0), 1);  // the vault became available
  s.local_change = true;
  EXPECT_EQ(d.tick(c, s, 100000) & 2, 0);
  s.local_change = false;
  EXPECT_EQ(d.tick(c, s, 104999) & 2, 0);
  EXPECT_EQ(d.tick(c, s, 105000) & 2, 2);
  record_cycle_outcome(c, 2, 3, 200000);
  EXPECT_TRUE(c.pending);
  EXPECT_EQ(c.pending_since, 195000u);
  EXPECT_EQ(d.tick(c, s, 200999) & 2, 0);
  EXPECT_EQ(d.tick(c, s, 201000) & 2, 2);
}

TEST(LoopBackoff, PokesRunDuringBackoffAndNothingRunsWithoutAVault) {
  LoopControl c;
  LoopDecider d;
  LoopSignals s;
  s.poke = true;
  EXPECT_EQ(d.tick(c, s, 50000), 0);
  s.vault_available = true;
  s.poke = false;
  EXPECT_EQ(d.tick(c, s, 50001), 1);
  record_cycle_outcome(c, 1, 1, 50001);
  EXPECT_EQ(d.tick(c, s, 200000), 0);  // periodic run held back
  s.poke = true;
  EXPECT_EQ(d.tick(c, s, 200001), 1);
  s.poke = false;
  s.hold_active = true;
  s.local_change = true;
  c.backoff = false;
  EXPECT_EQ(d.tick(c, s, 300000) & 2, 0);
  s.local_change = false;
  EXPECT_EQ(d.tick(c, s, 400000) & 2, 0);  // the hold keeps the change waiting
  s.hold_active = false;
  EXPECT_EQ(d.tick(c, s, 400001) & 2, 2);
}

// A loop whose vault is open, past the run that forces at its first tick.
struct OpenLoop {
  LoopControl control;
  LoopDecider d;
  LoopSignals s;
  OpenLoop() {
    s.vault_available = true;
    EXPECT_EQ(d.tick(control, s, 0), 1);
  }
};

// Changes found waiting at a run that would only pull count as a local
// change past its debounce: the run pushes them unless back-off or a hold
// keeps a debounced run back, and then the first tick past that one does.
TEST(LoopWaitingChanges, PushNowOrOnceNothingHoldsADebouncedRunBack) {
  struct Case {
    const char* what;
    bool backoff, hold;
    uint8_t trigger_now;
    uint64_t runs_at;  // the tick whose run pushes them
  };
  const Case cases[] = {
      {"nothing holds it back", false, false, 3, 100000},
      {"a verify hold, ended at 101,000", false, true, 1, 101000},
      {"back-off until 160,000, a poke running at 100,000", true, false, 1, 160000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenLoop loop;
    auto& [control, d, s] = loop;
    control.backoff = c.backoff;
    control.backoff_until = c.backoff ? 160000 : 0;
    s.hold_active = c.hold;
    s.poke = c.backoff;  // the period alone does not run during back-off
    const uint8_t trigger = d.tick(control, s, 100000);
    ASSERT_EQ(trigger, 1);
    EXPECT_EQ(push_waiting_changes(control, trigger, c.hold, 100000), c.trigger_now);
    EXPECT_EQ(control.pending, c.trigger_now == 1);
    s.poke = false;
    for (uint64_t now = 100500; now < c.runs_at; now += 500) {
      EXPECT_EQ(d.tick(control, s, now) & 2, 0) << now;
    }
    s.hold_active = false;
    if (c.runs_at > 100000) {
      EXPECT_EQ(d.tick(control, s, c.runs_at) & 2, 2);
    }
  }
  // A run that pushes anyway changes nothing; a local change seen just
  // before goes out with the waiting ones, not a debounce later.
  LoopControl control;
  EXPECT_EQ(push_waiting_changes(control, 3, false, 50000), 3);
  EXPECT_FALSE(control.pending);
  control.pending = true;
  control.pending_since = 49000;
  EXPECT_EQ(push_waiting_changes(control, 1, false, 50000), 3);
  EXPECT_FALSE(control.pending);
}

// A hold begun between a tick and its run starting keeps the debounced part
// back; the first tick once the hold is gone runs it, with no new debounce.
TEST(LoopWaitingChanges, AHoldBegunJustBeforeARunKeepsItsPushBack) {
  struct Case {
    const char* what;
    uint8_t trigger;
    bool hold;
    uint8_t runs;
  };
  const Case cases[] = {
      {"a debounced run, a hold", 2, true, 0},
      {"a periodic and a debounced run, a hold", 3, true, 1},
      {"a periodic run, a hold", 1, true, 1},
      {"a debounced run, no hold", 2, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenLoop loop;
    auto& [control, d, s] = loop;
    EXPECT_EQ(keep_back_held_push(control, c.trigger, c.hold, 50000), c.runs);
    const bool kept = (c.trigger & 2) && c.hold;
    EXPECT_EQ(control.pending, kept);
    s.hold_active = true;
    EXPECT_EQ(d.tick(control, s, 51000) & 2, 0);
    s.hold_active = false;
    EXPECT_EQ(d.tick(control, s, 52000) & 2, kept ? 2 : 0);
  }
}

// A cycle of the loop under way reads as syncing, whatever a manual cycle
// ending meanwhile sets; once it ends, the last value set is what reads.
TEST(ReportedStatus, ALoopRunUnderWayReadsAsSyncingUntilItEnds) {
  using K = ReportedSyncStatus::Kind;
  ReportedSyncStatus status;
  EXPECT_EQ(status.snapshot().kind, K::Idle);
  {
    ReportedSyncStatus::Running loop_run(&status);
    EXPECT_EQ(status.snapshot().kind, K::Syncing);
    status.set_idle();  // a manual cycle that held the lock first ends
    EXPECT_EQ(status.snapshot().kind, K::Syncing);
    {
      ReportedSyncStatus::Running another(&status);
    }
    EXPECT_EQ(status.snapshot().kind, K::Syncing);
    status.set_error("rate_limited");  // the loop's own outcome
  }
  EXPECT_EQ(status.snapshot().kind, K::Error);
  EXPECT_EQ(status.snapshot().detail, "rate_limited");
  ReportedSyncStatus::Running unregistered(nullptr);  // no record: nothing to mark
}

TEST(RateLimitRetry, WaitsTheScheduleAndReturnsTheLastAnswer) {
  std::vector<std::chrono::milliseconds> slept;
  set_retry_sleeper([&](std::chrono::milliseconds d) { slept.push_back(d); });
  int calls = 0;
  auto twice = with_rate_limit_retry<int, FetchError>(FetchError::RateLimited, [&]() -> Result<int, FetchError> {
    return ++calls < 3 ? Result<int, FetchError>(std::unexpected(FetchError::RateLimited)) : Result<int, FetchError>(7);
  });
  EXPECT_EQ(twice, 7);
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250), std::chrono::milliseconds(500)}));
  slept.clear();
  calls = 0;
  auto always = with_rate_limit_retry<int, FetchError>(FetchError::RateLimited, [&]() -> Result<int, FetchError> {
    ++calls;
    return std::unexpected(FetchError::RateLimited);
  });
  EXPECT_EQ(always.error(), FetchError::RateLimited);
  EXPECT_EQ(calls, 7);
  std::chrono::milliseconds total{0};
  for (auto d : slept) total += d;
  EXPECT_EQ(total, std::chrono::milliseconds(7750));
  calls = 0;
  auto other = with_rate_limit_retry<int, FetchError>(FetchError::RateLimited, [&]() -> Result<int, FetchError> {
    ++calls;
    return std::unexpected(FetchError::BlobNotFound);
  });
  EXPECT_EQ(calls, 1);
  set_retry_sleeper(nullptr);
}

TEST(HeadFingerprint, NineCharactersFromTheHeadAlone) {
  const std::string lower(64, 'a');
  std::string upper(64, 'A');
  auto f = format_head_fingerprint(lower);
  ASSERT_TRUE(f);
  EXPECT_EQ(f, format_head_fingerprint(upper));
  EXPECT_EQ(f->size(), 9u);
  EXPECT_EQ((*f)[4], '-');
  for (char ch : *f) EXPECT_EQ(std::string("ILOU").find(ch), std::string::npos);
  EXPECT_NE(f, format_head_fingerprint(std::string(63, 'a') + "b"));
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"})
    EXPECT_FALSE(format_head_fingerprint(bad)) << bad;
}

TEST(AccountScope, OnlySyncPathsCarryTheAccount) {
  EXPECT_EQ(account_scoped_path("/sync/pull?cursor=0", "ab"), "/sync/pull?cursor=0&account=ab");
  EXPECT_EQ(account_scoped_path("/attachments/ff", "ab"), "/attachments/ff?account=ab");
  EXPECT_EQ(account_scoped_path("/vault.meta", "ab"), "/vault.meta?account=ab");
  EXPECT_EQ(account_scoped_path("/auth/devices", "ab"), "/auth/devices");
  EXPECT_EQ(account_scoped_path("/vault.metadata", "ab"), "/vault.metadata");
}

}  // namespace
}  // namespace zuvo::sync
