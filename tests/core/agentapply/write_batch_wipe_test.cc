// The agent's write batch (and the request head that carries a provider's
// key) leaves none of its copies readable in freed memory: every block released while the batch runs is
// searched for a marker that only the batch's copies carry.
#include <gtest/gtest.h>

#include <cstring>

#include "core/http/codec.h"
#include "core/plugins/agent/vault/note_writes.h"
#include "protocol/secure.h"
#include "core/plugins/live/session/commands.h"
#include "tests/core/notes/notes_fixture.h"
#include "tests/freed_memory_watch.h"

namespace {

constexpr char kMarker[] = "QX7-agent-wipe-marker-9Z";
constexpr std::string_view kMarkerText(kMarker, sizeof kMarker - 1);

}  // namespace

// The one replacement of the allocation functions in this test program.
ZUVO_WATCH_FREED_MEMORY()

namespace zuvo::agent {
namespace {

using notes::test::NotesVault;

// The marker is only in the texts as the agent read them: the plain note's
// batch never uses its copy, the open note's is its document's text.
TEST(AgentWriteBatchWipe, TheTextsItIsHandedAreZeroedBeforeTheyAreFreed) {
  if (!zuvo::test::kFreesWatched) GTEST_SKIP() << "the sanitizers' allocator is in place";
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

  zuvo::test::FreedMemoryWatch watch(kMarkerText);
  auto done = notes::test::run(agent_write_batch(v.ctx, registry, std::move(items)));
  const int found = watch.stop();
  ASSERT_TRUE(done);
  EXPECT_EQ(found, 0) << "a freed block still held the text as read";
  EXPECT_EQ(registry->session_text(open), live_new);
  EXPECT_EQ(*v.call("note_read", {{"noteId", plain}}), plain_new);

  // A refused batch zeroes them too.
  std::vector<AgentWriteItem> refused = {{plain, plain_new, plain_read}};
  zuvo::test::FreedMemoryWatch refused_watch(kMarkerText);
  auto none = notes::test::run(agent_write_batch(v.ctx, nullptr, std::move(refused)));
  const int refused_found = refused_watch.stop();
  EXPECT_FALSE(none);
  EXPECT_EQ(refused_found, 0);
}

// The provider's key goes into the request head; no copy of it outlives the
// call but the bytes handed back, which the caller wipes.
TEST(AgentWriteBatchWipe, TheRequestHeadLeavesNoCopyOfTheKey) {
  if (!zuvo::test::kFreesWatched) GTEST_SKIP() << "the sanitizers' allocator is in place";
  const std::string key = std::string("sk-or-v1-") + kMarker + "-0123456789abcdef0123456789abcdef";
  const std::string body(3000, 'b');
  http::HeaderList headers = {{"content-type", "application/json"}, {"x-opencode-session", std::string(200, 's')},
                              {"user-agent", "zuvo"}};
  zuvo::test::FreedMemoryWatch watch(kMarkerText);
  std::vector<uint8_t> request =
      http::encode_request(http::HttpMethod::Post, "/api/v1/chat/completions", "openrouter.ai", headers,
                           std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), key);
  EXPECT_EQ(watch.stop(), 0) << "a freed block still held the key";
  const std::string text(request.begin(), request.end());
  EXPECT_NE(text.find("Authorization: Bearer " + key + "\r\n"), std::string::npos);
  secure_wipe(request.data(), request.size());
}

}  // namespace
}  // namespace zuvo::agent
