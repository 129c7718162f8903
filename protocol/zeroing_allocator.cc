// Every block a program of ours frees is zeroed before the allocator takes it
// back, so whatever a block held (a note's text, a search term, a request
// line, an ICU or libxml2 buffer) is gone from the process once its owner
// lets it go. Linked into each program (never into a library), it replaces
// the C++ global allocation functions, every form, and interposes the C
// library's free and realloc, which the C libraries we use (ICU, libxml2,
// libstemmer, GLib, poppler, zlib's default) free through; a realloc that
// moves a block zeroes the block it leaves.
//
// A block glibc mapped on its own goes back to the system whole (munmap), so
// its pages leave the process and are not zeroed first. The live buffers a
// lock must empty are their owners' business (protocol/wipe.h, secure.h).
//
// Not under the sanitizers: their allocator owns malloc and free, keeps freed
// blocks in quarantine and checks every release itself.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <errno.h>
#include <malloc.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

// glibc keeps a chunk's size word just before the block; its second bit
// marks a chunk mapped on its own.
constexpr std::size_t kMmappedBit = 0x2;

bool mapped_on_its_own(void* block) noexcept {
  return (static_cast<const std::size_t*>(block)[-1] & kMmappedBit) != 0;
}

// Most blocks freed are a few words: zeroed here, not through two calls.
constexpr std::size_t kSmallBlock = 64;

__attribute__((optimize("no-tree-loop-distribute-patterns"))) void zero_small(void* block,
                                                                               std::size_t bytes) noexcept {
  auto* word = static_cast<std::uint64_t*>(block);
  for (std::size_t i = 0; i < bytes / sizeof(std::uint64_t); ++i) word[i] = 0;
}

void zero_and_release(void* block) noexcept {
  if (block == nullptr) return;
  const std::size_t head = static_cast<const std::size_t*>(block)[-1];
  if ((head & kMmappedBit) == 0) {
    // What malloc_usable_size answers for a block in use: its chunk's size
    // (the low three bits are flags) less the size word, a multiple of 8.
    const std::size_t usable = (head & ~std::size_t{7}) - sizeof(std::size_t);
    if (usable <= kSmallBlock)
      zero_small(block, usable);
    else
      memset(block, 0, usable);
    // The zeros must land before the allocator takes the block back.
    asm volatile("" : : "r"(block) : "memory");
  }
  __libc_free(block);
}

void* take(std::size_t size) noexcept { return __libc_malloc(size == 0 ? 1 : size); }

void* take_aligned(std::size_t size, std::align_val_t alignment) noexcept {
  return __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}

// The standard's loop: ask the new-handler until it gives up.
template <typename Take>
void* take_or_throw(Take take_once) {
  for (;;) {
    if (void* block = take_once()) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

template <typename Take>
void* take_or_null(Take take_once) noexcept {
  try {
    return take_or_throw(take_once);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

extern "C" {

void free(void* block) { zero_and_release(block); }

void* realloc(void* block, std::size_t size) {
  if (block == nullptr) return __libc_malloc(size);
  if (size == 0) {
    zero_and_release(block);
    return nullptr;
  }
  // A mapped block is moved by the kernel (mremap): nothing stays behind.
  if (mapped_on_its_own(block)) return __libc_realloc(block, size);
  const std::size_t held = malloc_usable_size(block);
  if (size <= held) {
    // Shrinks in place; the tail it gives up is zeroed first.
    explicit_bzero(static_cast<char*>(block) + size, held - size);
    return __libc_realloc(block, size);
  }
  void* moved = __libc_malloc(size);
  if (moved == nullptr) return nullptr;
  memcpy(moved, block, held);
  zero_and_release(block);
  return moved;
}

void* reallocarray(void* block, std::size_t count, std::size_t size) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, bytes);
}

}  // extern "C"

void* operator new(std::size_t size) { return take_or_throw([=] { return take(size); }); }
void* operator new[](std::size_t size) { return take_or_throw([=] { return take(size); }); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return take_or_null([=] { return take(size); });
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return take_or_null([=] { return take(size); });
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return take_or_throw([=] { return take_aligned(size, alignment); });
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return take_or_throw([=] { return take_aligned(size, alignment); });
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return take_or_null([=] { return take_aligned(size, alignment); });
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return take_or_null([=] { return take_aligned(size, alignment); });
}

void operator delete(void* block) noexcept { zero_and_release(block); }
void operator delete[](void* block) noexcept { zero_and_release(block); }
void operator delete(void* block, std::size_t) noexcept { zero_and_release(block); }
void operator delete[](void* block, std::size_t) noexcept { zero_and_release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { zero_and_release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { zero_and_release(block); }
void operator delete(void* block, std::align_val_t) noexcept { zero_and_release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { zero_and_release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { zero_and_release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { zero_and_release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { zero_and_release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  zero_and_release(block);
}

#endif
