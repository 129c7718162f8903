// The pages below the caller go with madvise: a private anonymous mapping
// reads as zeros after MADV_DONTNEED, and untouched pages cost nothing, so
// the whole depth the thread ever reached goes at the price of one call.
#include "core/thread_stack.h"

#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace zuvo {
namespace {

struct StackBounds {
  uintptr_t low = 0, high = 0;  // both 0 when they cannot be read
};

// This thread's stack as the C library made it; read once.
thread_local StackBounds t_stack;
thread_local bool t_stack_looked = false;

StackBounds stack_bounds() {
  if (!t_stack_looked) {
    t_stack_looked = true;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (::pthread_attr_getstack(&attr, &addr, &size) == 0 && size != 0) {
        t_stack.low = reinterpret_cast<uintptr_t>(addr);
        t_stack.high = t_stack.low + size;
      }
      ::pthread_attr_destroy(&attr);
    }
  }
  return t_stack;
}

// Kept back from madvise: the bytes below the discarding frame where the
// madvise call itself returns to; zero_frames writes over them instead.
constexpr uintptr_t kKeptBytes = 8 * 1024;

[[gnu::noinline]] void zero_frames(size_t bytes) noexcept {
  auto* pad = static_cast<unsigned char*>(__builtin_alloca(bytes));
  ::explicit_bzero(pad, bytes);
  asm volatile("" : : "r"(pad) : "memory");
}

}  // namespace

[[gnu::noinline]] void discard_stack_below_caller() noexcept {
  const StackBounds bounds = stack_bounds();
  const uintptr_t low = bounds.low;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (low == 0 || page_size <= 0) return;
  const uintptr_t page = static_cast<uintptr_t>(page_size);
  // A stack of the program's own making need not start on a page.
  const uintptr_t first = (low + page - 1) & ~(page - 1);
  unsigned char here = 0;
  asm volatile("" : : "r"(&here) : "memory");
  const uintptr_t frame = reinterpret_cast<uintptr_t>(&here);
  // A frame on a stack of another's making (a coroutine's, the sanitizers'
  // fake stack) leaves this thread's alone: what lies below it is not ours.
  if (frame >= bounds.high || frame <= first + kKeptBytes + page) return;
  const uintptr_t kept = (frame - kKeptBytes) & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(first), kept - first, MADV_DONTNEED);
  // A frame spanning the kept bytes, with room for its own call.
  zero_frames(static_cast<size_t>(frame - kept) + 1024);
}

}  // namespace zuvo
