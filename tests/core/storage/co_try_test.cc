// CO_TRY in a coroutine: a value passes through, the first error returns at
// once (later steps never run), and the void form stops the same way. The
// awaited steps are awaited into a local first, as GCC 12 requires.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "core/co_try.h"
#include "protocol/result.h"
#include "tests/core/support/test_support.h"

namespace zuvo {
namespace {

using test_support::run;

Result<int, std::string> half(int v) {
  if (v % 2) return std::unexpected("odd " + std::to_string(v));
  return v / 2;
}
Result<void, std::string> positive(int v) {
  if (v <= 0) return std::unexpected(std::string("not positive"));
  return {};
}
asio::awaitable<Result<int, std::string>> half_later(int v) { co_return half(v); }

// Halves twice (the second time after a suspension), then checks the sign;
// `steps` counts the steps that ran.
asio::awaitable<Result<int, std::string>> quarter(int v, int& steps) {
  int once = CO_TRY(half(v));
  ++steps;
  auto later = co_await half_later(once);
  int twice = CO_TRY(std::move(later));
  ++steps;
  CO_TRY_VOID(positive(twice));
  ++steps;
  co_return twice;
}

// A move-only value comes out whole.
asio::awaitable<Result<std::unique_ptr<int>, std::string>> boxed(bool fail) {
  auto make = [&]() -> Result<std::unique_ptr<int>, std::string> {
    if (fail) return std::unexpected(std::string("no box"));
    return std::make_unique<int>(7);
  };
  std::unique_ptr<int> box = CO_TRY(make());
  co_return std::move(box);
}

TEST(CoTry, PassesValuesAndReturnsTheFirstError) {
  struct Case {
    int input;
    Result<int, std::string> want;
    int steps;
  };
  const Case cases[] = {
      {12, 3, 3},
      {7, std::unexpected(std::string("odd 7")), 0},
      {6, std::unexpected(std::string("odd 3")), 1},
      {0, std::unexpected(std::string("not positive")), 2},
  };
  for (const auto& c : cases) {
    int steps = 0;
    EXPECT_EQ(run(quarter(c.input, steps)), c.want) << c.input;
    EXPECT_EQ(steps, c.steps) << c.input;
  }
}

TEST(CoTry, MovesAMoveOnlyValueOut) {
  auto ok = run(boxed(false));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, 7);
  EXPECT_EQ(run(boxed(true)).error(), "no box");
}

}  // namespace
}  // namespace zuvo
