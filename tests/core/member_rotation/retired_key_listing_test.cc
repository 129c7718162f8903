// The listing a device reads before it takes a new group-key epoch, against
// a server that has reclaimed deletions: a cursor it no longer knows, and a
// plain listing from the start that meets the reclaim floor after its first
// page, both end in a reconciling listing from 0 instead of a refusal that
// would hold the epoch back on every cycle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/plugins/sync/membership/retired_key_blobs.h"

namespace zuvo::sync {
namespace {

// Lists in pages of one change up to `newest`; a plain listing is refused
// (410) at any cursor below `floor` other than the start, as a server is
// once the deletions below it are reclaimed.
class ReclaimedServer final : public SyncTransport {
 public:
  ReclaimedServer(uint64_t floor, uint64_t newest) : floor_(floor), newest_(newest) {}
  Result<AnswerWithHeaders, TransportError> request_with_headers(HttpMethod, std::string_view target, const HeaderList&,
                                                                 ByteView, Bearer) override {
    const std::string t(target);
    asked.push_back(t);
    const bool reconcile = t.find("reconcile=1") != std::string::npos;
    const uint64_t cursor = std::stoull(t.substr(t.find("cursor=") + 7));
    if (!reconcile && cursor != 0 && cursor < floor_) return answer(410, R"({"error_code":"cursor_expired"})");
    const uint64_t next = cursor < newest_ ? cursor + 1 : newest_;
    return answer(200, R"({"metas":[],"next_cursor":)" + std::to_string(next) + "}");
  }
  Result<EventStream, FetchError> open_event_stream(std::string_view, Bearer, std::chrono::milliseconds) override {
    return std::unexpected(FetchError::TransportNetwork);
  }
  Result<Answer, TransportError> request_with_channel_binding(HttpMethod, std::string_view, Bearer, std::string_view,
                                                              size_t, const BodyMaker&) override {
    return std::unexpected(TransportError::Network);
  }
  std::vector<std::string> asked;

 private:
  static AnswerWithHeaders answer(uint16_t status, const std::string& body) {
    return AnswerWithHeaders{status, {}, Bytes(body.begin(), body.end())};
  }
  uint64_t floor_, newest_;
};

TEST(RetiredKeyListing, EndsReconcilingFromTheStartWhenTheServerRefusesItsCursor) {
  struct Case {
    const char* name;
    uint64_t cursor;
  };
  for (const Case c : {Case{"from the start", 0}, Case{"from a cursor below the floor", 2}}) {
    SCOPED_TRACE(c.name);
    ReclaimedServer server(/*floor=*/4, /*newest=*/6);
    auto listed = retired_key_listing(server, "00", c.cursor);
    ASSERT_TRUE(listed.has_value()) << fetch_error_name(listed.error());
    EXPECT_EQ(listed->next_cursor, 6u);
    ASSERT_FALSE(server.asked.empty());
    EXPECT_NE(server.asked.back().find("reconcile=1"), std::string::npos) << server.asked.back();
  }
}

TEST(RetiredKeyListing, ListsPlainlyFromACursorTheServerStillKnows) {
  ReclaimedServer server(/*floor=*/4, /*newest=*/6);
  auto listed = retired_key_listing(server, "00", 5);
  ASSERT_TRUE(listed.has_value()) << fetch_error_name(listed.error());
  EXPECT_EQ(listed->next_cursor, 6u);
  for (const auto& t : server.asked) EXPECT_EQ(t.find("reconcile"), std::string::npos) << t;
}

}  // namespace
}  // namespace zuvo::sync
