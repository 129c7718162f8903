// Looks at every block the program frees for a marker that only the copies
// under test carry, so a test can show that secret text is zeroed before its
// memory goes back. One source file of each test program replaces the global
// allocation functions with ZUVO_WATCH_FREED_MEMORY(); the others include
// this header and use FreedMemoryWatch. Not under the sanitizers: their
// allocator keeps its own checks of new and delete.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace zuvo::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kFreesWatched = false;
#else
inline constexpr bool kFreesWatched = true;
#endif

inline std::atomic<const char*> g_freed_marker{nullptr};
inline std::atomic<size_t> g_freed_marker_size{0};
// A second form of the same marker (its UTF-32 code points, say); none when
// the size is 0.
inline std::atomic<const char*> g_freed_marker_also{nullptr};
inline std::atomic<size_t> g_freed_marker_also_size{0};
inline std::atomic<int> g_freed_found{0};

inline void check_freed_block(void* p) {
  const char* marker = g_freed_marker.load(std::memory_order_relaxed);
  if (!p || !marker) return;
  const size_t n = malloc_usable_size(p);
  const size_t also_size = g_freed_marker_also_size.load(std::memory_order_relaxed);
  if (memmem(p, n, marker, g_freed_marker_size.load(std::memory_order_relaxed)) ||
      (also_size != 0 && memmem(p, n, g_freed_marker_also.load(std::memory_order_relaxed), also_size)))
    g_freed_found.fetch_add(1, std::memory_order_relaxed);
}

// Out of line, so the compiler does not pair an inlined delete with this
// free and warn of a mismatch. While a watch runs, blocks start zeroed, so a
// marker found in one was written by its owner, not left over from an
// earlier owner of the same memory.
[[gnu::noinline]] inline void* take_block(size_t n) noexcept {
  void* p = std::malloc(n ? n : 1);
  if (p && g_freed_marker.load(std::memory_order_relaxed)) std::memset(p, 0, malloc_usable_size(p));
  return p;
}
[[gnu::noinline]] inline void give_back_block(void* p) noexcept {
  check_freed_block(p);
  std::free(p);
}

// While alive, counts the freed blocks that hold `marker` or `also` (which
// must outlive the watch).
class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(std::string_view marker, std::string_view also = {}) {
    g_freed_found = 0;
    g_freed_marker_also_size = also.size();
    g_freed_marker_also = also.data();
    g_freed_marker_size = marker.size();
    g_freed_marker = marker.data();
  }
  ~FreedMemoryWatch() { stop(); }
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;
  // Stops looking; the blocks found so far.
  int stop() {
    g_freed_marker = nullptr;
    g_freed_marker_also_size = 0;
    return g_freed_found.load();
  }
};

}  // namespace zuvo::test

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZUVO_WATCH_FREED_MEMORY()
#else
// Every allocation goes through malloc, so that every release can be looked
// at before it is handed back.
#define ZUVO_WATCH_FREED_MEMORY()                                                                          \
  void* operator new(size_t n) {                                                                           \
    if (void* p = zuvo::test::take_block(n)) return p;                                                     \
    throw std::bad_alloc();                                                                                \
  }                                                                                                        \
  void* operator new[](size_t n) { return operator new(n); }                                               \
  void* operator new(size_t n, const std::nothrow_t&) noexcept { return zuvo::test::take_block(n); }       \
  void* operator new[](size_t n, const std::nothrow_t&) noexcept { return zuvo::test::take_block(n); }     \
  void operator delete(void* p) noexcept { zuvo::test::give_back_block(p); }                               \
  void operator delete[](void* p) noexcept { zuvo::test::give_back_block(p); }                             \
  void operator delete(void* p, size_t) noexcept { zuvo::test::give_back_block(p); }                       \
  void operator delete[](void* p, size_t) noexcept { zuvo::test::give_back_block(p); }                     \
  void operator delete(void* p, const std::nothrow_t&) noexcept { zuvo::test::give_back_block(p); }        \
  void operator delete[](void* p, const std::nothrow_t&) noexcept { zuvo::test::give_back_block(p); }
#endif
