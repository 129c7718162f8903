// The gate baselines: one entry per vault folder, the last value set wins,
// and nothing is there before a first set.
#include <gtest/gtest.h>

#include "core/plugins/sync/planes/plane_gates.h"

namespace zuvo::sync {
namespace {

TEST(PlaneGates, OneBaselinePerVaultFolderLastSetWins) {
  const Path one = "/vaults/gate-test-one", two = "/vaults/gate-test-two", other_spelling = "/vaults//gate-test-one";
  EXPECT_FALSE(prefs_gate_baseline(one));
  EXPECT_FALSE(dictionary_gate_baseline(one));
  set_prefs_gate_baseline(one, Bytes{1, 2});
  set_prefs_gate_baseline(one, Bytes{3});
  set_dictionary_gate_baseline(two, "abc");
  EXPECT_EQ(prefs_gate_baseline(one), Bytes{3});
  EXPECT_FALSE(prefs_gate_baseline(two));
  EXPECT_EQ(dictionary_gate_baseline(two), "abc");
  EXPECT_FALSE(dictionary_gate_baseline(one));
  // A vault reached through another spelling of its folder has its own entry.
  EXPECT_FALSE(prefs_gate_baseline(other_spelling));
}

}  // namespace
}  // namespace zuvo::sync
