// A program that links the zeroing allocator finds every block it gave back
// zeroed, whichever way it was allocated and freed: the C++ forms, the C
// library's, a realloc that moves or shrinks a block, and the C libraries
// that free through the C library (ICU, libxml2). The first bytes of a freed
// block hold the allocator's own list pointers, so the look starts past them.
#include <gtest/gtest.h>

#include <malloc.h>
#include <string.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include <libxml/xmlmemory.h>
#include <libxml/xmlstring.h>
#include <unicode/unistr.h>

namespace {

constexpr std::size_t kAllocatorWords = 32;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kZeroing = false;
#else
constexpr bool kZeroing = true;
#endif

// Reads a block after it was freed, out of the optimiser's sight.
[[gnu::noinline]] bool holds_pattern(const void* block, std::size_t size) {
  asm volatile("" ::: "memory");
  const auto* bytes = static_cast<const volatile unsigned char*>(block);
  for (std::size_t i = kAllocatorWords; i < size; ++i)
    if (bytes[i] == 0xA5) return true;
  return false;
}

void fill(void* block, std::size_t size) { memset(block, 0xA5, size); }

// A block's address kept past its release, hidden from the compiler's
// use-after-free tracking.
[[gnu::noinline]] char* address_of(void* block) {
  asm volatile("" : "+r"(block));
  return static_cast<char*>(block);
}

struct Case {
  const char* name;
  std::size_t size;
  // Allocates a block, fills it, frees it; answers the block's address.
  std::function<void*(std::size_t)> run;
};

TEST(FreedBlocks, EveryFormOfReleaseZeroesTheBlock) {
  if (!kZeroing) GTEST_SKIP() << "the sanitizers own the allocator";
  const Case cases[] = {
      {"new / delete", 300, [](std::size_t n) { auto* p = static_cast<char*>(::operator new(n)); fill(p, n); ::operator delete(p); return static_cast<void*>(p); }},
      {"new[] / sized delete[]", 300, [](std::size_t n) { auto* p = new char[n]; fill(p, n); ::operator delete[](p, n); return static_cast<void*>(p); }},
      {"aligned new / delete", 300, [](std::size_t n) { void* p = ::operator new(n, std::align_val_t{64}); fill(p, n); ::operator delete(p, std::align_val_t{64}); return p; }},
      {"nothrow new / delete", 300, [](std::size_t n) { void* p = ::operator new(n, std::nothrow); fill(p, n); ::operator delete(p, std::nothrow); return p; }},
      {"a large std::string", 5000, [](std::size_t n) { auto* s = new std::string(n, '\xA5'); void* p = s->data(); delete s; return p; }},
      {"malloc / free", 300, [](std::size_t n) { void* p = malloc(n); fill(p, n); free(p); return p; }},
      {"calloc / free", 5000, [](std::size_t n) { void* p = calloc(1, n); fill(p, n); free(p); return p; }},
      {"strdup / free", 300, [](std::size_t n) { std::string s(n, '\xA5'); char* p = strdup(s.c_str()); free(p); return static_cast<void*>(p); }},
      {"realloc to nothing", 300, [](std::size_t n) { void* p = malloc(n); fill(p, n); void* q = realloc(p, 0); free(q); return p; }},
      {"ICU's string", 600, [](std::size_t n) {
         auto* u = new icu::UnicodeString(static_cast<int32_t>(n / 2), static_cast<UChar32>(0xA5A5), static_cast<int32_t>(n / 2));
         void* p = const_cast<char16_t*>(u->getBuffer());
         delete u;
         return p;
       }},
      {"libxml2's string", 300, [](std::size_t n) {
         std::string s(n, '\xA5');
         xmlChar* p = xmlStrdup(reinterpret_cast<const xmlChar*>(s.c_str()));
         xmlFree(p);
         return static_cast<void*>(p);
       }},
  };
  for (const auto& c : cases) {
    void* block = c.run(c.size);
    EXPECT_FALSE(holds_pattern(block, c.size)) << c.name;
  }
}

TEST(FreedBlocks, AReallocZeroesTheBlockItLeavesAndTheTailItGivesUp) {
  if (!kZeroing) GTEST_SKIP() << "the sanitizers own the allocator";
  // Grown past what can stay in place: the old block is zeroed.
  char* first = address_of(malloc(300));
  fill(first, 300);
  void* guard = malloc(300);  // keeps the block from growing in place
  char* grown = static_cast<char*>(realloc(address_of(first), 100000));
  ASSERT_NE(grown, nullptr);
  EXPECT_NE(grown, first);
  EXPECT_FALSE(holds_pattern(first, 300));
  EXPECT_EQ(memcmp(grown, std::string(300, '\xA5').data(), 300), 0) << "the contents moved with it";
  free(grown);
  free(guard);

  // Shrunk in place: what it gives up is zeroed, what it keeps is kept.
  char* big = address_of(malloc(4000));
  fill(big, 4000);
  char* small = static_cast<char*>(realloc(address_of(big), 100));
  ASSERT_EQ(small, big);
  EXPECT_EQ(memcmp(small, std::string(100, '\xA5').data(), 100), 0);
  EXPECT_FALSE(holds_pattern(big + 100, 3900));
  free(small);
}

}  // namespace
