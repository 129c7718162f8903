// Errors are values: every fallible operation returns std::expected.
#pragma once

#include <expected>
#include <utility>

namespace zuvo {

template <typename T, typename E>
using Result = std::expected<T, E>;

// TRY(expr): returns the error of a failed expected from the enclosing
// function, otherwise yields its value. Needs GNU statement expressions.
#define TRY(expr)                                              \
  ({                                                           \
    auto _zuvo_try_result = (expr);                            \
    if (!_zuvo_try_result)                                     \
      return std::unexpected(std::move(_zuvo_try_result).error()); \
    std::move(_zuvo_try_result).value();                       \
  })

// TRY_VOID(expr): as TRY for expected<void, E>.
#define TRY_VOID(expr)                                         \
  do {                                                         \
    auto _zuvo_try_result = (expr);                            \
    if (!_zuvo_try_result)                                     \
      return std::unexpected(std::move(_zuvo_try_result).error()); \
  } while (0)

}  // namespace zuvo
