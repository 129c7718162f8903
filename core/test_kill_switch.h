// A test-only stop at named points of long multi-file work, so that crash
// tests can end the real program there (SIGKILL, nothing flushed).
//
//   ZUVO_TEST_REMOVAL_STOP=kill:<point>        the first time <point> is met
//   ZUVO_TEST_REMOVAL_STOP=kill:<point>:<n>    the n-th time
//   ZUVO_TEST_REMOVAL_STOP=hold:<point>:<gate>  the first time <point> is
//       met, writes <gate>.held and waits, without holding its thread, until
//       the file <gate> exists (where a point awaits `test_hold_point`;
//       a blocking job's point, `test_hold_point_blocking`, sleeps its thread)
//   Several entries, for several points, are separated by commas.
//
// Only test builds read the variable; everywhere else this does nothing.
#pragma once

#include <asio/awaitable.hpp>

#include <string_view>

namespace zuvo {

#ifdef ZUVO_TEST_HOOKS
void test_kill_point(std::string_view point);
asio::awaitable<void> test_hold_point(std::string_view point);
void test_hold_point_blocking(std::string_view point);
#else
inline void test_kill_point(std::string_view) {}
inline asio::awaitable<void> test_hold_point(std::string_view) { co_return; }
inline void test_hold_point_blocking(std::string_view) {}
#endif

}  // namespace zuvo
