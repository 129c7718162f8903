// The cycle lock and the cycle's small helpers.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "core/plugins/sync/state/cycle_utils.h"

namespace zuvo::sync {
namespace {

TEST(SyncCycleLock, SecondHolderWaitsForTheFirst) {
  asio::io_context io;
  std::vector<std::string> order;
  // The name is taken by value because the coroutine frame must keep it across suspensions, while
  // the lambda, io and order are used by reference and so have to outlive io.run().
  auto holder = [&](std::string name, int yields) -> asio::awaitable<void> {
    auto guard = co_await sync_cycle_lock().lock();
    order.push_back(name + "+");
    // Each post suspends the holder with the guard still held, so the other coroutine gets its
    // turn on the single thread; without a working lock, "reset+" would land between "cycle+" and
    // "cycle-".
    for (int i = 0; i < yields; ++i) co_await asio::post(io, asio::use_awaitable);
    order.push_back(name + "-");
  };
  asio::co_spawn(io, holder("cycle", 5), asio::detached);
  asio::co_spawn(io, holder("reset", 0), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"cycle+", "cycle-", "reset+", "reset-"}));
  // Callers exclude each other only if each call returns the same lock object.
  EXPECT_EQ(&sync_cycle_lock(), &sync_cycle_lock());
}

TEST(SyncCycleUtils, ListingAndTexts) {
  // With no id to look for, nothing counts as missing, even against an empty listing.
  EXPECT_FALSE(vault_missing_from_listing(std::nullopt, {}));
  EXPECT_TRUE(vault_missing_from_listing("anything", {}));
  // Ids match whatever their letter case, but only as whole strings: "abcd" is found in neither
  // "abcde" nor "abc".
  EXPECT_FALSE(vault_missing_from_listing("AbCd", {"x", "aBcD"}));
  EXPECT_TRUE(vault_missing_from_listing("abcd", {"abcde", "abc"}));
  EXPECT_TRUE(text_list_contains({"a", "bc"}, "bc"));
  EXPECT_FALSE(text_list_contains({"a", "bc"}, "BC"));
  EXPECT_FALSE(text_list_contains({}, ""));
  EXPECT_EQ(extra_cycle_events(true), (std::vector<std::string>{"zuvo://themes-changed"}));
  EXPECT_TRUE(extra_cycle_events(false).empty());
  // 119'999 ms is one whole minute and 59'999 ms, so it rounds down to 60'000.
  EXPECT_EQ(minute_floor_ms(119'999), 60'000u);
  EXPECT_EQ(now_minute_ms() % 60'000, 0u);
}

TEST(SyncCycleUtils, HexAndGenerations) {
  EXPECT_FALSE(decode_lower_hex("0A"));
  EXPECT_EQ(decode_lower_hex("0a"), (Bytes{0x0a}));
  EXPECT_FALSE(decode_lower_hex("abc"));
  // Empty text decodes to a present but empty value, unlike the failures for upper case or odd
  // length.
  EXPECT_EQ(decode_lower_hex(""), Bytes{});
  EXPECT_EQ(decode_hex_text("0A"), (Bytes{0x0a}));
  // The three-byte "ZUV" must give false although it is a prefix of the accepted values.
  for (auto [magic, signed_heads] : std::vector<std::pair<std::string, bool>>{
           {"ZUV6", true}, {"ZUV7", true}, {"ZUV8", true}, {"ZUV1", false}, {"ZUV5", false}, {"ZUV", false}}) {
    Bytes b(magic.begin(), magic.end());
    EXPECT_EQ(uses_signed_heads(b), signed_heads) << magic;
  }
}

TEST(SyncCycleUtils, CycleStatusValue) {
  // Without a detail the state is idle and the upload time 5 is left out.
  EXPECT_EQ(build_cycle_status(std::nullopt, 5).dump(), R"({"state":"idle"})");
  EXPECT_EQ(build_cycle_status("identity_locked", std::nullopt).dump(),
            R"({"state":"uploads_blocked","detail":"identity_locked"})");
  EXPECT_EQ(build_cycle_status("x", 7).dump(), R"({"state":"uploads_blocked","detail":"x","last_upload_at":7})");
}

TEST(SyncCycleUtils, RecordPublish) {
  SyncState s;
  EXPECT_TRUE(record_publish(s, "ns", std::nullopt, "base", 5));
  EXPECT_EQ(s.published_at_ms, 5u);
  EXPECT_EQ(s.meta_baseline_hex, "base");
  // False here means only that the namespace did not change; the time and baseline are still
  // stored, which is why 6 and "base2" are the values left at the end.
  EXPECT_FALSE(record_publish(s, "ns", std::nullopt, "base2", 6));  // same namespace
  EXPECT_EQ(s.published_at_ms, 6u);
  // With a marker: the namespace is set but never counts, nothing else moves.
  EXPECT_FALSE(record_publish(s, "other", "marker", "base3", 7));
  EXPECT_EQ(s.namespace_hex, "other");
  EXPECT_EQ(s.published_at_ms, 6u);
  EXPECT_EQ(s.meta_baseline_hex, "base2");
}

}  // namespace
}  // namespace zuvo::sync
