// The gate baselines: one entry per vault folder, the last value set wins,
// nothing is there before a first set, and a value holds only for the store
// it was set for.
#include <gtest/gtest.h>

#include "core/plugins/sync/planes/plane_gates.h"

namespace zuvo::sync {
namespace {

TEST(PlaneGates, OneBaselinePerVaultFolderLastSetWins) {
  const Path one = "/vaults/gate-test-one", two = "/vaults/gate-test-two", other_spelling = "/vaults//gate-test-one";
  const SyncId prefs{1}, dictionary{2};
  EXPECT_FALSE(prefs_gate_baseline(one, prefs));
  EXPECT_FALSE(dictionary_gate_baseline(one, dictionary));
  set_prefs_gate_baseline(one, prefs, "d12");
  set_prefs_gate_baseline(one, prefs, "d3");
  set_dictionary_gate_baseline(two, dictionary, "abc");
  EXPECT_EQ(prefs_gate_baseline(one, prefs), "d3");
  EXPECT_FALSE(prefs_gate_baseline(two, prefs));
  EXPECT_EQ(dictionary_gate_baseline(two, dictionary), "abc");
  EXPECT_FALSE(dictionary_gate_baseline(one, dictionary));
  // A vault reached through another spelling of its folder has its own entry.
  EXPECT_FALSE(prefs_gate_baseline(other_spelling, prefs));
}

// After a rotation the store has another sync id: what the server held of
// the last epoch's store is no baseline for the new one, and a value set
// for the new one replaces the old.
TEST(PlaneGates, ABaselineHoldsOnlyForTheStoreItWasSetFor) {
  const Path root = "/vaults/gate-test-rotated";
  const SyncId before{7}, after{8};
  set_prefs_gate_baseline(root, before, "d1");
  set_dictionary_gate_baseline(root, before, "old");
  EXPECT_FALSE(prefs_gate_baseline(root, after));
  EXPECT_FALSE(dictionary_gate_baseline(root, after));
  set_prefs_gate_baseline(root, after, "d2");
  EXPECT_EQ(prefs_gate_baseline(root, after), "d2");
  EXPECT_FALSE(prefs_gate_baseline(root, before));
  EXPECT_EQ(dictionary_gate_baseline(root, before), "old");
}

}  // namespace
}  // namespace zuvo::sync
