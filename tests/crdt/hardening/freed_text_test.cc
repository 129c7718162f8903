// No block this program frees holds a note's text: the document wipes what
// it holds, on growth and when it goes, and callers keep what it hands out
// in self-wiping types. The test program's own allocation functions look
// into every block freed while a probe is armed.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "crdt/document.h"
#include "crdt/saved_text.h"
#include "protocol/secure.h"

namespace {

// A marker in UTF-8 and in the code points the text diff works on.
constexpr char kMarker[] = "Qz7-freed-probe-marker-Xv";
constexpr char32_t kMarker32[] = U"Qz7-freed-probe-marker-Xv";

std::atomic<bool> g_armed{false};
std::atomic<size_t> g_found{0};

void inspect(void* p) noexcept {
  if (p == nullptr || !g_armed.load(std::memory_order_relaxed)) return;
  const size_t n = malloc_usable_size(p);
  if (memmem(p, n, kMarker, sizeof kMarker - 1) != nullptr ||
      memmem(p, n, kMarker32, sizeof kMarker32 - sizeof(char32_t)) != nullptr)
    g_found.fetch_add(1, std::memory_order_relaxed);
}

// Counts the freed blocks that held the marker while `body` ran.
template <typename F>
size_t freed_with_marker(F&& body) {
  g_found = 0;
  g_armed = true;
  body();
  g_armed = false;
  return g_found.load();
}

}  // namespace

// Blocks start zeroed, so a marker found in one was written by its owner,
// not left over from an earlier owner of the same memory.
// Kept out of line: inlined, the compiler pairs free() with the new above.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    std::memset(p, 0, malloc_usable_size(p));
    return p;
  }
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  inspect(p);
  std::free(p);
}

namespace zuvo::crdt {
namespace {

// A note of many lines, well over the size from which saved columns are
// deflated, with the marker on each of them.
SecretText note_text(std::string_view tail) {
  WipedString text = "---\ntitle: probe\n---\n# Probe\n";
  for (int i = 0; i < 60; ++i) {
    text += "line ";
    text += static_cast<char>('a' + i % 26);
    text += ' ';
    text += kMarker;
    text += " \xc3\xa9\n";
  }
  text += tail;
  return SecretText(std::string_view(text.data(), text.size()));
}

TEST(FreedText, TheProbeSeesPlainBuffersAndNotWipingOnes) {
  const SecretText text = note_text("");
  EXPECT_GT(freed_with_marker([&] { std::string copy(text.str()); }), 0u);
  EXPECT_EQ(freed_with_marker([&] {
              WipedBytes bytes;
              for (char c : text.str()) bytes.push_back(static_cast<uint8_t>(c));  // grows many times
              WipedString grown;
              for (int i = 0; i < 8; ++i) grown += text.str();
            }),
            0u);
}

TEST(FreedText, DocumentsLeaveNoTextBehind) {
  ActorId here{}, there{};
  here.fill(1);
  there.fill(2);
  const SecretText base = note_text(""), mine = note_text("mine\n"), theirs = note_text("theirs\n");
  SecretBytes seeded = SecretBytes::adopt(save_new_text_document(here, base, 1).value());
  size_t text_size = 0;
  const size_t found = freed_with_marker([&] {
    auto a = Document::load(seeded.view()).value();
    auto b = Document::load(seeded.view()).value();
    a.set_actor(here);
    b.set_actor(there);
    ASSERT_TRUE(a.update_text(mine));
    const auto change = a.commit(2);
    ASSERT_TRUE(b.update_text(theirs));
    b.commit(3);
    ASSERT_TRUE(a.merge(b));
    const SecretText merged(std::move(a.text().value()));
    text_size = merged.size();
    const SecretText past(std::move(a.text_at(b.heads()).value()));
    EXPECT_EQ(past.str(), theirs.str());

    // Saved whole, and as the seeded bytes with a change appended.
    const SecretBytes saved = SecretBytes::adopt(a.save());
    const SecretBytes chunk = SecretBytes::adopt(a.change_bytes(*change).value());
    SecretBytes appended = seeded.copy();
    appended.resize(seeded.size() + chunk.size());
    std::memcpy(appended.data() + seeded.size(), chunk.data(), chunk.size());
    const SecretText read(std::move(saved_document_text(saved.view()).value()));
    EXPECT_EQ(read.str(), merged.str());
    const SecretText read_appended(std::move(saved_document_text(appended.view()).value()));
    EXPECT_EQ(read_appended.str(), mine.str());
    auto reloaded = Document::load(saved.view()).value();
    EXPECT_EQ(reloaded.heads(), a.heads());
  });
  EXPECT_GT(text_size, base.size());
  EXPECT_EQ(found, 0u);
}

}  // namespace
}  // namespace zuvo::crdt
