// A setter run that stores, reads back and replaces the provider key leaves
// no copy of it in freed memory: the request's copy, the clock stamp's value
// copies, the size measures and the sealed document's encoding are wiped.
#include <gtest/gtest.h>

#include "../prefs/prefs_fixture.h"
#include "core/plugins/prefs/setters.h"
#include "freed_memory_watch.h"

namespace zuvo::prefs::test {
namespace {

TEST(SetterProviderKeyWipe, NoCopyOfTheKeyIsFreedUnwiped) {
  if (!zuvo::test::kFreesWatched) GTEST_SKIP() << "the sanitizers' allocator keeps its own checks";
  PrefsVault v;
  const SetterRow* row = find_setter("set_ai_provider_key");
  ASSERT_NE(row, nullptr);
  // Long enough that no text holds it in its own small buffer.
  const std::string key = "sk-or-v1-7f3a9c2e5b8d4a1f0e6c3b9a8d7e5f4c";
  const std::string other = "sk-or-v1-0c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f";
  zuvo::test::FreedMemoryWatch watch(key);
  ASSERT_TRUE(run(run_setter(v.ctx, *row, nlohmann::json{{"key", key}})));
  // Replaced: the stored document with the first key is read and dropped.
  ASSERT_TRUE(run(run_setter(v.ctx, *row, nlohmann::json{{"key", other}})));
  EXPECT_EQ(watch.stop(), 0);
}

}  // namespace
}  // namespace zuvo::prefs::test
