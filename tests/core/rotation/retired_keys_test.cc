// The retired items keys a vault's rotations leave sealed in
// "vault.retired-keys": each re-key stages the file with the key it retires
// added, sealed under the key it brings, and the cycle reads them back after
// a restart.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/faulty_io.h"
#include "../support/test_support.h"
#include "core/plugins/sync/membership/retired_keys.h"
#include "protocol/retired_keys_format.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;
using test_support::FaultyIo;
using test_support::run;

Key32 key_of(uint8_t b) {
  std::array<uint8_t, 32> k;
  k.fill(b);
  return Key32(std::span<const uint8_t, 32>(k));
}

class RetiredKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zuvo-retired-keys-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    root = tmpl;
    id.fill(0x42);
  }
  void TearDown() override { fs::remove_all(root); }

  // One re-key's staging, then its promotion as the commit does it.
  void rotate(const Key32& from, const Key32& to) {
    auto staged = run(staged_retired_items_keys(io, root, id, from, to));
    ASSERT_TRUE(staged);
    if (!*staged) return;  // the file holds all of it already
    ASSERT_EQ((*staged)->path, root / "vault.retired-keys");
    ASSERT_TRUE(run(io.write((*staged)->path, (*staged)->bytes, WriteOptions::replace())));
  }
  std::vector<Key32> held(const Key32& current) { return run(load_retired_items_keys(io, root, current, id)); }

  fs::path root;
  std::array<uint8_t, 16> id{};
  FaultyIo io;
};

bool same(const std::vector<Key32>& a, std::initializer_list<uint8_t> b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  for (uint8_t k : b)
    if (!(a[i++] == key_of(k))) return false;
  return true;
}

TEST_F(RetiredKeys, EachRotationAddsTheKeyItRetiresUnderTheKeyItBrings) {
  EXPECT_TRUE(held(key_of(1)).empty()) << "no file yet";
  rotate(key_of(1), key_of(2));
  EXPECT_TRUE(same(held(key_of(2)), {1}));
  rotate(key_of(2), key_of(3));
  EXPECT_TRUE(same(held(key_of(3)), {1, 2}));
  EXPECT_TRUE(held(key_of(2)).empty()) << "opens under the current key only";
  // A re-key run again after a stop that had promoted the file already: it
  // opens under the new key and nothing is staged again.
  auto again = run(staged_retired_items_keys(io, root, id, key_of(2), key_of(3)));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(same(held(key_of(3)), {1, 2}));
  // The same key on both sides (a slot already behind its files) adds nothing.
  rotate(key_of(3), key_of(3));
  EXPECT_TRUE(same(held(key_of(3)), {1, 2}));
}

TEST_F(RetiredKeys, AFileNoHeldKeyOpensStartsAfreshAndAnUnreadableOneRefusesTheReKey) {
  ASSERT_TRUE(run(io.write(root / "vault.retired-keys", *seal_retired_items_keys(key_of(9).span(), id, {}),
                           WriteOptions::replace())));
  EXPECT_TRUE(held(key_of(1)).empty());
  rotate(key_of(1), key_of(2));
  EXPECT_TRUE(same(held(key_of(2)), {1}));

  io.fail_read = [&](const Path& p) -> std::optional<IoFailureKind> {
    if (p == root / "vault.retired-keys") return IoFailureKind::Other;
    return std::nullopt;
  };
  EXPECT_FALSE(run(staged_retired_items_keys(io, root, id, key_of(2), key_of(3))))
      << "a commit that could not read the keys would forget them";
  EXPECT_TRUE(held(key_of(2)).empty());
}

TEST(RetiredKeysFormat, OpensOnlyUnderItsKeyAndIdAndRefusesAlteredBytes) {
  std::array<uint8_t, 16> id{}, other{};
  id.fill(1);
  other.fill(2);
  std::vector<Key32> keys;
  keys.push_back(key_of(5));
  keys.push_back(key_of(6));
  auto sealed = seal_retired_items_keys(key_of(7).span(), id, keys);
  ASSERT_TRUE(sealed);
  auto opened = open_retired_items_keys(key_of(7).span(), id, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(same(*opened, {5, 6}));
  EXPECT_FALSE(open_retired_items_keys(key_of(8).span(), id, *sealed));
  EXPECT_FALSE(open_retired_items_keys(key_of(7).span(), other, *sealed));
  Bytes altered = *sealed;
  altered.back() ^= 1;
  EXPECT_FALSE(open_retired_items_keys(key_of(7).span(), id, altered));
  Bytes longer = *sealed;
  longer.push_back(0);
  EXPECT_FALSE(open_retired_items_keys(key_of(7).span(), id, longer));
  std::vector<Key32> too_many;
  for (size_t i = 0; i <= kRetiredItemsKeysMax; ++i) too_many.push_back(key_of(1));
  EXPECT_FALSE(seal_retired_items_keys(key_of(7).span(), id, too_many));
}

}  // namespace
}  // namespace zuvo::sync
