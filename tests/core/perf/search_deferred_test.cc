// A note's search document deferred after its write: whatever reads or
// changes the index first installs it, in order; a background worker
// installs it when nobody does; a lock drops it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/plugins/notes/search_sync_core/search_state.h"
#include "core/search/search_fixtures.h"
#include "core/task.h"

namespace zuvo::search {
namespace {

const testing::FixedDetector kNone;

std::vector<std::pair<std::string, std::uint64_t>> persisted_of(const PendingSnapshot& snap) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& e : snap.entries) out.emplace_back(e.note_id, e.revision);
  return out;
}

// A detector that answers only when the test lets it (asked of a text of
// five words or more).
class GatedDetector final : public LanguageDetector {
 public:
  std::optional<std::string> detect(std::string_view) const override {
    gate_.wait();
    ended = true;
    return std::nullopt;
  }
  void open() { open_.set_value(); }
  mutable std::atomic<bool> ended{false};

 private:
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
};

bool finds(SearchState& state, std::string_view query, std::string_view id) {
  for (const auto& hit : search_exact(state, query))
    if (hit.key == id) return true;
  return false;
}

// A document whose analysis is still running when the note's writer goes
// on: whatever reads or changes the index next waits for it and sees it
// first, and a change made after it wins.
TEST(SearchDeferredInstall, ADeferredDocumentComesBeforeWhatFollowsIt) {
  struct Case {
    const char* name;
    std::function<void(SearchState&)> then;
    bool alpha_found;
    bool beta_found;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"a search", [](SearchState& s) { (void)search_exact(s, "alpha"); }, true, false, false},
      {"a persist's snapshot", [](SearchState& s) { (void)snapshot_pending_changes(s); }, true, false, false},
      {"a removal", [](SearchState& s) { forget_note(s, "x"); }, false, false, true},
      {"a newer text", [](SearchState& s) { upsert_note_document(s, "x", "T", "beta words in the note", kNone); }, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatedDetector detector;  // outlives the state's installs
    SearchState state;
    defer_note_document(state, "x", "T", "alpha words in the note", detector);
    EXPECT_FALSE(search_index_is_persisted(state));
    std::atomic<bool> started{false}, returned{false}, analysed_first{false};
    std::thread follower([&] {
      started = true;
      c.then(state);
      analysed_first = detector.ended.load();
      returned = true;
    });
    while (!started) std::this_thread::yield();
    // However late the follower gets to its call, it cannot end it before
    // the analysis it must wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned);
    detector.open();
    follower.join();
    EXPECT_TRUE(analysed_first);
    EXPECT_EQ(finds(state, "alpha", "x"), c.alpha_found);
    EXPECT_EQ(finds(state, "beta", "x"), c.beta_found);
    const auto snap = snapshot_pending_changes(state);
    ASSERT_EQ(snap.entries.size(), 1u);
    EXPECT_EQ(snap.entries[0].removed, c.removed);
    EXPECT_EQ(snap.entries[0].body.has_value(), !c.removed);
  }
}

// With nobody reading, a background worker installs them, oldest first.
TEST(SearchDeferredInstall, DeferredDocumentsAreInstalledInTheBackgroundInOrder) {
  SearchState state;
  defer_note_document(state, "x", "T", "first words", kNone);
  defer_note_document(state, "y", "Other", "other words", kNone);
  defer_note_document(state, "x", "T", "second words", kNone);
  for (int i = 0; i < 10000 && !search_index_is_persisted(state) && state.deferred_count.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(state.deferred_count.load(), 0u);
  EXPECT_FALSE(search_index_is_persisted(state));  // the changes are pending
  EXPECT_TRUE(finds(state, "second", "x"));
  EXPECT_FALSE(finds(state, "first", "x"));
  EXPECT_TRUE(finds(state, "other", "y"));
  EXPECT_EQ(snapshot_search_index(state).docs.size(), 2u);
  auto snap = snapshot_pending_changes(state);
  ASSERT_EQ(snap.entries.size(), 2u);
  EXPECT_EQ(snap.entries[0].body, "second words");
  mark_search_persisted(state, snap.generation, persisted_of(snap));
  EXPECT_TRUE(search_index_is_persisted(state));
}

// A lock clears the index: a document deferred before it never appears
// after it, whether or not its install had started.
// A note changed by a blocking job (a note update runs on one) has its
// document installed in the background once the job has ended, with nobody
// reading; a job that defers a second document lets the install go at once.
TEST(SearchDeferredInstall, AJobsDocumentIsInstalledOnceTheJobEndsOrWhenItDefersAnother) {
  struct Job final : PoolJob {
    std::function<void()> fn;
    explicit Job(std::function<void()> f) : fn(std::move(f)) {}
    void run() noexcept override { fn(); }
    void cancel() noexcept override {}
  };
  const auto drained_within = [](SearchState& state, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (state.deferred_count.load() != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return state.deferred_count.load() == 0;
  };
  SearchState one;
  std::promise<bool> during_one;
  blocking_pool().submit(std::make_unique<Job>([&] {
    defer_note_document(one, "x", "T", "alpha words", kNone);
    during_one.set_value(drained_within(one, std::chrono::milliseconds(300)));
  }));
  EXPECT_FALSE(during_one.get_future().get());
  EXPECT_TRUE(drained_within(one, std::chrono::seconds(10)));
  EXPECT_TRUE(finds(one, "alpha", "x"));

  SearchState two;
  std::promise<bool> during_two;
  blocking_pool().submit(std::make_unique<Job>([&] {
    defer_note_document(two, "x", "T", "alpha words", kNone);
    defer_note_document(two, "y", "T", "beta words", kNone);
    during_two.set_value(drained_within(two, std::chrono::seconds(10)));
  }));
  EXPECT_TRUE(during_two.get_future().get());
  EXPECT_TRUE(finds(two, "beta", "y"));
}

TEST(SearchDeferredInstall, ClearingDropsDeferredDocuments) {
  for (int round = 0; round < 20; ++round) {
    GatedDetector detector;  // outlives the state's installs
    SearchState state;
    defer_note_document(state, "x", "T", "alpha words in the note", detector);
    defer_note_document(state, "y", "T", "alpha", kNone);
    std::thread locker([&] { clear_search_state(state); });
    if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    detector.open();
    locker.join();
    EXPECT_TRUE(snapshot_search_index(state).docs.empty()) << round;
    EXPECT_TRUE(snapshot_pending_changes(state).entries.empty()) << round;
    EXPECT_EQ(state.deferred_count.load(), 0u);
  }
}

}  // namespace
}  // namespace zuvo::search
