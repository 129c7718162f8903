// The conversations plane inside the cycle body against zuvo_test_server: a
// conversation deleted while a cycle runs, after its merge and before its
// push, still reaches the server as a deletion in the next cycle; a pulled
// conversation that meets a full disk fails the cycle as a full disk; one
// that cannot be read fails alone and is neither overwritten nor pushed
// over; the catalog's surplus slot copies are tidied when its first copy
// opens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/plugins/chats/store.h"
#include "core/plugins/person_ai/tombstone_queue.h"
#include "core/plugins/sync/planes/ai_planes.h"
#include "core/support/faulty_io.h"
#include "core/support/test_support.h"
#include "core/syncplanes/plane_cycle.h"
#include "core/task.h"
#include "protocol/chats_catalog_blob.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kConv = std::string(31, '0') + "7";

void put(const fs::path& p, ByteView b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
ByteView bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Runs the chats plane, and `between` after its merge and before its push.
class Interposed : public CyclePlane {
 public:
  Interposed(CyclePlane& inner, std::function<void()> between) : inner_(inner), between_(std::move(between)) {}
  std::string_view name() const override { return inner_.name(); }
  asio::awaitable<void> scan(PlaneContext& ctx) override { co_await inner_.scan(ctx); }
  asio::awaitable<Result<void, SyncError>> apply(PlaneContext& ctx) override {
    auto r = co_await inner_.apply(ctx);
    if (between_) between_();
    co_return r;
  }
  asio::awaitable<Result<void, SyncError>> push_entries(PlaneContext& ctx, std::vector<PushBlob>& out) override {
    co_return co_await inner_.push_entries(ctx, out);
  }
  asio::awaitable<void> settle(PlaneContext& ctx) override { co_await inner_.settle(ctx); }

 private:
  CyclePlane& inner_;
  std::function<void()> between_;
};

class ChatsPlaneCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(acc_.open("chats-plane"));
    root_ = acc_.dir / "a";
    fs::create_directories(root_ / "notes");
    put(root_ / "vault.meta", acc_.written.meta);
    keys_.items_key = acc_.written.items_key.copy();
    keys_.items_key_id = acc_.written.items_key_id.bytes;
    tier_ = KeyTier{KeyTier::Kind::Owner, acc_.written.root_key.copy()};
  }
  Key32 subkey(SubkeyLabel l) const { return derive_subkey(true, tier_.key.span(), l); }
  void write_catalog(const json& catalog) {
    auto sealed = seal_chats_catalog(true, subkey(SubkeyLabel::ChatsCatalog).span(), Id16View(acc_.id),
                                     bytes_of(catalog.dump()));
    ASSERT_TRUE(sealed);
    put(chats_file_path(root_), *sealed);
  }
  void write_conversation(const std::string& hex, const json& doc) {
    auto sealed = chats::seal_conversation_blob(true, subkey(SubkeyLabel::Chats).span(), Id16View(acc_.id),
                                                Id16View(*parse_lower_hex_16(hex)), bytes_of(doc.dump()));
    ASSERT_TRUE(sealed);
    put(chats::chat_blob_path(root_, hex), *sealed);
  }
  // What a deleting writer leaves: the row marked, the blob gone, a queued
  // deletion.
  void delete_conversation(const std::string& hex) {
    write_catalog({{hex, {{"created_at", 1}, {"deleted_at", 40}, {"title", "Trip"}, {"updated_at", 40}, {"version", 2}}}});
    std::array<uint8_t, 24> marker{};
    marker.fill(0x5a);
    const std::string line = person_ai::format_tombstone_entry(*parse_lower_hex_16(hex), marker) + "\n";
    put(person_ai::tombstone_queue_path(person_ai::kChatsRecords, root_), bytes_of(line));
    fs::remove(chats::chat_blob_path(root_, hex));
  }
  Result<BodyOutcome, SyncError> cycle(std::function<void()> between = nullptr, VaultIo* io = nullptr) {
    auto planes = make_ai_planes();
    CyclePlane* chats = nullptr;
    for (auto& p : planes)
      if (p->name() == "chats") chats = p.get();
    Interposed plane(*chats, std::move(between));
    std::vector<CyclePlane*> list{&plane};
    return plane_test::run_cycle(acc_, root_, keys_, tier_, state_, list, &tier_.key, io);
  }
  json served() { return acc_.server->control(HttpMethod::Get, "/account/" + acc_.account_hex)["blobs"]; }
  std::vector<person_ai::RecordTombstone> queue() {
    return block_on(person_ai::load_tombstone_queue(person_ai::kChatsRecords, local_vault_io(), root_)).value();
  }

  plane_test::ServedAccount acc_;
  fs::path root_;
  notes::NoteKeys keys_;
  KeyTier tier_;
  SyncState state_;
};

TEST_F(ChatsPlaneCycle, ADeletionQueuedDuringTheCycleIsPushedByTheNext) {
  write_catalog({{kConv, {{"created_at", 1}, {"title", "Trip"}, {"updated_at", 10}, {"version", 1}}}});
  write_conversation(kConv, {{"turns", json::array({{{"id", "t1"}, {"role", "user"}, {"text", "hello"}}})}});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(cycle());
  ASSERT_TRUE(served().contains(kConv)) << served().dump();
  ASSERT_FALSE(served()[kConv].value("tombstone", false));

  // Deleted after this cycle merged its catalog, which still shows the
  // conversation live: the queued deletion must wait, not be dropped.
  ASSERT_TRUE(cycle([&] { delete_conversation(kConv); }));
  ASSERT_EQ(queue().size(), 1u);

  ASSERT_TRUE(cycle());
  EXPECT_TRUE(served()[kConv].value("tombstone", false)) << served().dump();
  EXPECT_TRUE(queue().empty());
}

TEST_F(ChatsPlaneCycle, APulledConversationThatMeetsAFullDiskFailsTheCycleAsAFullDisk) {
  write_catalog({{kConv, {{"created_at", 1}, {"title", "Trip"}, {"updated_at", 10}, {"version", 1}}}});
  write_conversation(kConv, {{"turns", json::array({{{"id", "t1"}, {"role", "user"}, {"text", "hello"}}})}});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(cycle());
  ASSERT_TRUE(served().contains(kConv)) << served().dump();

  // A device that has none of it yet pulls it onto a disk with no room for
  // the conversations.
  fs::remove(chats_file_path(root_));
  fs::remove(chats::chat_blob_path(root_, kConv));
  state_ = SyncState{};
  test_support::FaultyIo full;
  full.fail_write = [](const Path& p) -> std::optional<IoFailureKind> {
    const std::string name = p.filename().string(), folder = p.parent_path().filename().string();
    const bool chats = name.find("chat") != std::string::npos || folder.find("chat") != std::string::npos;
    return chats ? std::optional(IoFailureKind::NoSpace) : std::nullopt;
  };
  auto failed = cycle(nullptr, &full);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SyncErrorKind::StorageFull);

  ASSERT_TRUE(cycle());
  EXPECT_TRUE(fs::exists(chats::chat_blob_path(root_, kConv)));
}

Bytes read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), {});
}

json row(uint64_t version) {
  return {{"created_at", 1}, {"title", "Trip"}, {"updated_at", 10 * version}, {"version", version}};
}
json one_turn(json turn) { return {{"turns", json::array({std::move(turn)})}}; }

// A turn without a text id cannot be merged turn by turn, on either side:
// that conversation fails with the warning, keeps what each side holds, and
// the others are taken and counted.
TEST_F(ChatsPlaneCycle, OnlyAConversationThatCannotBeReadFails) {
  const std::string taken = std::string(31, '0') + "1", bare_remote = std::string(31, '0') + "2",
                    bare_local = std::string(31, '0') + "3", bare_both = std::string(31, '0') + "4";
  const json named = one_turn({{"id", "t1"}, {"role", "user"}, {"text", "ferry times"}});
  const json bare = one_turn({{"role", "user"}, {"text", "no id"}});
  const json numbered = one_turn({{"id", 7}, {"role", "user"}, {"text", "a number for an id"}});
  write_catalog({{taken, row(1)}, {bare_remote, row(1)}, {bare_local, row(1)}, {bare_both, row(1)}});
  write_conversation(taken, named);
  write_conversation(bare_remote, bare);
  write_conversation(bare_local, named);
  write_conversation(bare_both, numbered);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(cycle());
  const json before = served();
  for (const auto& c : {taken, bare_remote, bare_local, bare_both}) ASSERT_TRUE(before.contains(c)) << c;

  // Another device with no catalog yet: it holds its own copies of three of
  // them, one readable and two not.
  fs::remove(chats_file_path(root_));
  fs::remove_all(chats::chat_blob_path(root_, taken).parent_path());
  state_ = SyncState{};
  const json mine = one_turn({{"id", "t2"}, {"role", "user"}, {"text", "mine"}});
  write_conversation(bare_remote, mine);
  write_conversation(bare_local, one_turn({{"role", "user"}, {"text", "mine, no id"}}));
  write_conversation(bare_both, bare);
  ASSERT_FALSE(HasFatalFailure());
  std::map<std::string, Bytes> held;
  for (const auto& c : {bare_remote, bare_local, bare_both}) held[c] = read_bytes(chats::chat_blob_path(root_, c));

  test_support::LogCapture logs;
  auto r = cycle();
  ASSERT_TRUE(r) << sync_error_name(r.error());
  EXPECT_EQ(r->applied_count, 1u);
  EXPECT_TRUE(fs::exists(chats::chat_blob_path(root_, taken)));
  for (const auto& [c, bytes] : held) EXPECT_EQ(read_bytes(chats::chat_blob_path(root_, c)), bytes) << c;
  const json after = served();
  for (const auto& c : {bare_remote, bare_local, bare_both})
    EXPECT_EQ(after[c]["nonce_hex"], before[c]["nonce_hex"]) << c << ": not pushed over the server's copy";
  int failed = 0;
  for (const auto& e : logs.all())
    if (e.field("stage") == "chats-conversation") {
      EXPECT_EQ(e.field("message"), "a conversation failed to reconcile; skipping it for this cycle");
      EXPECT_EQ(e.field("error"), "Io");
      ++failed;
    }
  EXPECT_EQ(failed, 3);
}

// Slot copies of the catalog stand behind the file on a store that keeps
// them: when the first copy opens, the surplus one goes.
TEST_F(ChatsPlaneCycle, TheFirstOfTwoCatalogCopiesOpeningTidiesTheSlotCopies) {
  write_catalog({{kConv, row(1)}});
  ASSERT_FALSE(HasFatalFailure());
  const fs::path catalog = chats_file_path(root_);
  const Bytes bytes = read_bytes(catalog);
  plane_test::expect_slot_copies_tidied(catalog, bytes,
                                        [&](test_support::FaultyIo& io) { return bool(cycle(nullptr, &io)); });
}

}  // namespace
}  // namespace zuvo::sync
