// The tag model's use record and idle release, and which folders are
// excluded from tagging.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/inference/state.h"
#include "core/plugins/local_inference/tag_commands.h"

namespace zuvo::inference {
namespace {

// Counts the tag model's releases; generation is never asked for.
struct CountingEngine final : InferenceEngine {
  InferResult<GenerateReply> generate(const GenerateRequest&) override {
    return std::unexpected(InferenceErrorCode::NotReady);
  }
  void release_tag_model() override { ++tag_releases; }
  std::atomic<int> tag_releases{0};
};

// Two slots with separate engines, so a test can tell whether a release reaches only the default
// slot or both.
struct Engines {
  std::shared_ptr<CountingEngine> a = std::make_shared<CountingEngine>(), b = std::make_shared<CountingEngine>();
  InferenceState state{{{"onboard", a, BackendClass::InProcessLocal, 1}, {"remote", b, BackendClass::Remote, 0}},
                       "onboard"};
};

TEST(TagUsage, ReleaseWaitsForTheThresholdAndForEverySuggestionToEnd) {
  Engines e;
  // Without a recorded use there is nothing to release, however late the clock is.
  EXPECT_FALSE(e.state.release_idle_tag_model(10'000'000, 600'000)) << "never used";

  auto first = begin_tag_use(e.state, 1000);
  auto second = begin_tag_use(e.state, 2000);
  end_tag_use(first, 3000);
  EXPECT_FALSE(e.state.release_idle_tag_model(10'000'000, 600'000)) << "one still in flight";
  end_tag_use(second, 4000);
  // The idle time runs from the last end, at 4000. At 603,999 it is 599,999 ms, one short; at
  // 604,000 it equals the threshold, which is enough.
  EXPECT_FALSE(e.state.release_idle_tag_model(603'999, 600'000));
  EXPECT_TRUE(e.state.release_idle_tag_model(604'000, 600'000));
  EXPECT_EQ(e.a->tag_releases, 1);
  EXPECT_EQ(e.b->tag_releases, 1) << "every slot's engine";
  // The time 100 lies before the last use at 4000. A plain unsigned difference would wrap to a
  // huge idle time and release the model.
  EXPECT_FALSE(e.state.release_idle_tag_model(100, 600'000)) << "a clock behind the last use counts as no time";

  // Dropped half-way: the count goes down, the time stays.
  { auto abandoned = begin_tag_use(e.state, 700'000); }
  EXPECT_EQ(e.state.tag_usage().in_flight, 0u);
  // Beginning a use already records its time, so an abandoned one still postpones the release.
  EXPECT_EQ(e.state.tag_usage().last_use_ms, 700'000u);
  auto ended = begin_tag_use(e.state, 800'000);
  end_tag_use(ended, 900'000);
  // Counting this end again would take the in-flight count below zero and move the last use to
  // 950,000.
  end_tag_use(ended, 950'000);  // a second end changes nothing
  EXPECT_EQ(e.state.tag_usage().in_flight, 0u);
  EXPECT_EQ(e.state.tag_usage().last_use_ms, 900'000u);
}

TEST(TagUsage, ExcludedFolders) {
  using local_inference::folder_in_excluded;
  struct Case {
    std::string folder;
    std::vector<std::string> excluded;
    bool expected;
  };
  // Folders match by whole path segments, without regard to case or a trailing slash: "a/b" covers
  // "a/b/c" but not "a/bc". The empty folder is the root, which only an entry for the root itself
  // covers.
  const std::vector<Case> cases = {
      {"Private/Journal", {"Private"}, true},
      {"private/journal/", {"PRIVATE/"}, true},
      {"Private", {"Private"}, true},
      {"Private/Journal", {"Priv"}, false},
      {"a/bc", {"a/b"}, false},
      {"a/b/c", {"a/b"}, true},
      {"", {"Private"}, false},
      // The root excluded, however written, covers every folder.
      {"Work", {"//"}, true},
      {"", {""}, true},
      {"a/b", {"/"}, true},
      {"Work", {"Private", "Work"}, true},
  };
  // One matching entry in the list is enough.
  for (const auto& c : cases) EXPECT_EQ(folder_in_excluded(c.folder, c.excluded), c.expected) << c.folder;
}

}  // namespace
}  // namespace zuvo::inference
