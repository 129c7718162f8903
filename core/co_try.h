// CO_TRY: TRY for coroutines. Returns the error of a failed expected from the
// enclosing coroutine with co_return, otherwise yields its value.
//
// GCC 12 accepts co_return inside a statement expression, but not a
// co_await in the same expression (the compiler stops with an internal
// error): await into a local first, then CO_TRY the local.
//   auto read = co_await io.read(path);
//   Bytes bytes = CO_TRY(std::move(read));
#pragma once

#include <expected>
#include <utility>

#define CO_TRY(expr)                                                  \
  ({                                                                  \
    auto _zuvo_co_try_result = (expr);                                \
    if (!_zuvo_co_try_result)                                         \
      co_return std::unexpected(std::move(_zuvo_co_try_result).error()); \
    std::move(_zuvo_co_try_result).value();                           \
  })

// CO_TRY_VOID(expr): as CO_TRY for expected<void, E>.
#define CO_TRY_VOID(expr)                                             \
  do {                                                                \
    auto _zuvo_co_try_result = (expr);                                \
    if (!_zuvo_co_try_result)                                         \
      co_return std::unexpected(std::move(_zuvo_co_try_result).error()); \
  } while (0)
