// The stack discard on a frame that is not on the thread's own stack (a
// coroutine's, the sanitizers' fake stack): the thread's stack and the
// other one keep every byte. (What it does on the thread's own stack is
// shown with the pool's workers.)
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/thread_stack.h"

namespace zuvo {
namespace {

constexpr std::size_t kHalf = std::size_t{1} << 20;
constexpr unsigned char kFill = 0xa5;

// One mapping: the thread's stack in its lower half, the other stack in
// its upper half, so a discard that reaches past the thread's stack stays
// inside it.
struct TwoStacks {
  unsigned char* base = nullptr;
  ucontext_t thread_context{}, other_context{};

  unsigned char* other() const { return base + kHalf; }
};

TwoStacks* g_stacks = nullptr;

void on_the_other_stack() {
  discard_stack_below_caller();
  ::swapcontext(&g_stacks->other_context, &g_stacks->thread_context);
}

void* switch_and_discard(void*) {
  TwoStacks& s = *g_stacks;
  ::getcontext(&s.other_context);
  s.other_context.uc_stack.ss_sp = s.other();
  s.other_context.uc_stack.ss_size = kHalf;
  s.other_context.uc_link = nullptr;
  ::makecontext(&s.other_context, on_the_other_stack, 0);
  ::swapcontext(&s.thread_context, &s.other_context);
  return nullptr;
}

// Exits 0 when both stacks kept their bytes. A discard that reached past
// the frame's stack empties the thread's frames too, so it may end here by
// a crash instead.
[[noreturn]] void discard_on_a_stack_of_anothers_making() {
  void* mapped = ::mmap(nullptr, 2 * kHalf, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED) std::_Exit(2);
  TwoStacks stacks;
  stacks.base = static_cast<unsigned char*>(mapped);
  std::memset(stacks.base, kFill, 2 * kHalf);
  g_stacks = &stacks;
  pthread_attr_t attr;
  pthread_t thread;
  if (::pthread_attr_init(&attr) != 0 || ::pthread_attr_setstack(&attr, stacks.base, kHalf) != 0 ||
      ::pthread_create(&thread, &attr, switch_and_discard, nullptr) != 0)
    std::_Exit(2);
  ::pthread_join(thread, nullptr);
  // The other stack's frames used its top, the thread's the top of its own:
  // the lower half of each is as it was filled.
  const auto filled = [](const unsigned char* from) {
    return std::all_of(from, from + kHalf / 2, [](unsigned char c) { return c == kFill; });
  };
  std::_Exit(filled(stacks.other()) && filled(stacks.base) ? 0 : 1);
}

TEST(ThreadStackDiscard, AFrameOnAStackOfAnothersMakingDiscardsNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer follows a switch of stacks by swapcontext only in part";
#endif
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(discard_on_a_stack_of_anothers_making(), ::testing::ExitedWithCode(0), "")
      << "the discard emptied memory outside the stack its frame is on";
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace zuvo
