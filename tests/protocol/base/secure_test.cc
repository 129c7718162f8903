// Tests of the secret buffers and constant-time compare.
#include "protocol/secure.h"

#include <gtest/gtest.h>

#include "protocol/result.h"

namespace zuvo {
namespace {

// Small fixed inputs pin comparison, random filling, wiping and early return on error; the random
// test replaces a shared source for a moment.
TEST(SecureBase, CtEqualComparesContentAndLength) {
  const Bytes a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
  EXPECT_TRUE(ct_equal(a, b));
  EXPECT_FALSE(ct_equal(a, c));
  EXPECT_FALSE(ct_equal(a, d));
  EXPECT_TRUE(ct_equal(Bytes{}, Bytes{}));
}

TEST(SecureBase, RandomFillsAndReportsFailure) {
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(secure_random(a));
  ASSERT_TRUE(secure_random(b));
  EXPECT_NE(a, b);
  set_random_source_for_testing([](std::span<uint8_t>) { return false; });
  // Filled with nines, so the zeros expected below can only come from the failed call.
  std::array<uint8_t, 8> c{9, 9, 9, 9, 9, 9, 9, 9};
  auto r = secure_random(c);
  // Restored before the assertions, because a failing ASSERT leaves the test at once and later
  // tests would keep the failing source.
  set_random_source_for_testing(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RandomError::Unavailable);
  EXPECT_EQ(c, (std::array<uint8_t, 8>{}));  // never left half-filled
}

TEST(SecureBase, SecretsWipeOnMoveAndClear) {
  Key32 k;
  k.data()[0] = 7;
  Key32 moved = std::move(k);
  EXPECT_EQ(moved.data()[0], 7);
  EXPECT_EQ(k.data()[0], 0);  // NOLINT(bugprone-use-after-move): checking the wipe

  SecretBytes s(std::string_view("hunter2"));
  const uint8_t* p = s.data();
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(p[0], 0);  // capacity kept, bytes wiped
}

std::expected<int, int> half(int v) {
  if (v % 2) return std::unexpected(v);
  return v / 2;
}
std::expected<int, int> quarter(int v) {
  int h = TRY(half(v));
  return TRY(half(h));
}

TEST(SecureBase, TryPropagatesErrors) {
  EXPECT_EQ(quarter(8).value(), 2);
  // half(6) gives 3, then half(3) fails with 3, and the second TRY returns that error from
  // quarter.
  EXPECT_EQ(quarter(6).error(), 3);
}

}  // namespace
}  // namespace zuvo
