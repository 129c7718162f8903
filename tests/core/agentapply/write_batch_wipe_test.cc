// The agent's write batch (and the request head that carries a provider's
// key) leaves none of its copies readable in freed memory: every block released while the batch runs is
// searched for a marker that only the batch's copies carry.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/http/codec.h"
#include "core/plugins/agent/vault/note_writes.h"
#include "protocol/secure.h"
#include "core/plugins/live/session/commands.h"
#include "tests/core/notes/notes_fixture.h"

namespace {

constexpr char kMarker[] = "QX7-agent-wipe-marker-9Z";
std::atomic<bool> g_watch{false};
std::atomic<int> g_found{0};

[[maybe_unused]] void check_freed(void* p) {
  if (!p || !g_watch.load(std::memory_order_relaxed)) return;
  const size_t n = malloc_usable_size(p);
  if (memmem(p, n, kMarker, sizeof kMarker - 1)) g_found.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Every allocation of this program goes through malloc, so that every
// release can be looked at before it is handed back. Not under the
// sanitizers: their allocator keeps its own checks of new and delete.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZUVO_WATCH_FREES 0
#else
#define ZUVO_WATCH_FREES 1
void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept {
  check_freed(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
#endif

namespace zuvo::agent {
namespace {

using notes::test::NotesVault;

// The marker is only in the texts as the agent read them: the plain note's
// batch never uses its copy, the open note's is its document's text.
TEST(AgentWriteBatchWipe, TheTextsItIsHandedAreZeroedBeforeTheyAreFreed) {
  if (!ZUVO_WATCH_FREES) GTEST_SKIP() << "the sanitizers' allocator is in place";
  NotesVault v{true, "agent-wipe"};
  v.ctx.hooks = std::make_shared<NoopHooks>();
  auto registry = std::make_shared<live::LiveRegistry>();
  const std::string plain_now = "# Plain\n\nthe plain note as it is now, long enough to be on the heap\n";
  const std::string live_now = "# Live\n\nthe open note as it is now, long enough to be on the heap\n";
  const std::string plain = v.call("note_create", {{"plaintext", plain_now}})->get<std::string>();
  const std::string open = v.call("note_create", {{"plaintext", live_now}})->get<std::string>();
  live::LiveContext lctx{v.ctx, registry, nullptr};
  ASSERT_TRUE(notes::test::run(live::live_session_open(lctx, open)));
  const std::string plain_new = "# Plain\n\nthe plain note as the agent wrote it, long enough for the heap\n";
  const std::string live_new = "# Live\n\nthe open note as the agent wrote it, long enough for the heap\n";
  const std::string plain_read = "# Plain\n\nthe plain note as the agent read it, " + std::string(kMarker) + "\n";
  std::vector<AgentWriteItem> items = {{plain, plain_new, plain_read}, {open, live_new, live_now}};

  g_found = 0;
  g_watch = true;
  auto done = notes::test::run(agent_write_batch(v.ctx, registry, std::move(items)));
  g_watch = false;
  ASSERT_TRUE(done);
  EXPECT_EQ(g_found.load(), 0) << "a freed block still held the text as read";
  EXPECT_EQ(registry->session_text(open), live_new);
  EXPECT_EQ(*v.call("note_read", {{"noteId", plain}}), plain_new);

  // A refused batch zeroes them too.
  std::vector<AgentWriteItem> refused = {{plain, plain_new, plain_read}};
  g_found = 0;
  g_watch = true;
  auto none = notes::test::run(agent_write_batch(v.ctx, nullptr, std::move(refused)));
  g_watch = false;
  EXPECT_FALSE(none);
  EXPECT_EQ(g_found.load(), 0);
}

// The provider's key goes into the request head; no copy of it outlives the
// call but the bytes handed back, which the caller wipes.
TEST(AgentWriteBatchWipe, TheRequestHeadLeavesNoCopyOfTheKey) {
  if (!ZUVO_WATCH_FREES) GTEST_SKIP() << "the sanitizers' allocator is in place";
  const std::string key = std::string("sk-or-v1-") + kMarker + "-0123456789abcdef0123456789abcdef";
  const std::string body(3000, 'b');
  http::HeaderList headers = {{"content-type", "application/json"}, {"x-opencode-session", std::string(200, 's')},
                              {"user-agent", "zuvo"}};
  g_found = 0;
  g_watch = true;
  std::vector<uint8_t> request =
      http::encode_request(http::HttpMethod::Post, "/api/v1/chat/completions", "openrouter.ai", headers,
                           std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), key);
  g_watch = false;
  const std::string text(request.begin(), request.end());
  EXPECT_NE(text.find("Authorization: Bearer " + key + "\r\n"), std::string::npos);
  EXPECT_EQ(g_found.load(), 0) << "a freed block still held the key";
  secure_wipe(request.data(), request.size());
}

}  // namespace
}  // namespace zuvo::agent
