// No block this program frees holds a note's text: the document wipes what
// it holds, on growth and when it goes, and callers keep what it hands out
// in self-wiping types. The test program's allocation functions look into
// every block freed while a watch runs.
#include <gtest/gtest.h>

#include <string>

#include "crdt/document.h"
#include "crdt/saved_text.h"
#include "freed_memory_watch.h"
#include "protocol/secure.h"

namespace {

// A marker in UTF-8 and in the code points the text diff works on.
constexpr char kMarker[] = "Qz7-freed-probe-marker-Xv";
constexpr char32_t kMarker32[] = U"Qz7-freed-probe-marker-Xv";

// Counts the freed blocks that held the marker while `body` ran.
template <typename F>
size_t freed_with_marker(F&& body) {
  const std::string_view also(reinterpret_cast<const char*>(kMarker32), sizeof kMarker32 - sizeof(char32_t));
  zuvo::test::FreedMemoryWatch watch(std::string_view(kMarker, sizeof kMarker - 1), also);
  body();
  return static_cast<size_t>(watch.stop());
}

}  // namespace

ZUVO_WATCH_FREED_MEMORY()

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
  if (!zuvo::test::kFreesWatched) GTEST_SKIP() << "the sanitizers' allocator keeps its own checks";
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
  if (!zuvo::test::kFreesWatched) GTEST_SKIP() << "the sanitizers' allocator keeps its own checks";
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
