// The bounds that end a cycle against a misbehaving server: the pull stops
// after its page cap, and a server that trickles its answers is cut once
// nothing has moved for the idle limit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/enrol/server_peer.h"
#include "core/plugins/sync/state/engine.h"

namespace zuvo::sync {
namespace {

// Answers every pull with an empty page whose cursor is one further on.
class EndlessPages final : public SyncTransport {
 public:
  Result<AnswerWithHeaders, TransportError> request_with_headers(HttpMethod, std::string_view, const HeaderList&,
                                                                 ByteView, Bearer) override {
    ++requests;
    std::string body = R"({"metas":[],"next_cursor":)" + std::to_string(requests) + "}";
    return AnswerWithHeaders{200, {}, Bytes(body.begin(), body.end())};
  }
  Result<EventStream, FetchError> open_event_stream(std::string_view, Bearer, std::chrono::milliseconds) override {
    return std::unexpected(FetchError::TransportNetwork);
  }
  Result<Answer, TransportError> request_with_channel_binding(HttpMethod, std::string_view, Bearer, std::string_view,
                                                              size_t, const BodyMaker&) override {
    return std::unexpected(TransportError::Network);
  }
  size_t requests = 0;
};

TEST(PullPages, AServerThatNeverStopsPagingEndsThePullAtTheCap) {
  EndlessPages t;
  PullInputs in;
  in.max_pages = 40;
  auto r = pull_all_pages(t, in, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FetchError::BadResponse);
  EXPECT_EQ(t.requests, 40u);
}

class IdleBound : public enrol_test::ServerSuite<IdleBound> {
 protected:
  static void SetUpTestSuite() { start("idle-bound"); }
};

TEST_F(IdleBound, ATricklingAnswerIsCutAndNothingLaterIsSent) {
  using namespace std::chrono_literals;
  auto built = build_sync_transport(server_->plain_url());
  ASSERT_TRUE(built.has_value());
  IdleBoundTransport t(**built, 1500ms);
  // Answers that come back in time keep the cycle going past the limit.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(t.request(HttpMethod::Get, "/sync/pull?cursor=0", {}, "00").has_value());
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_FALSE(t.expired());
  // One byte every 200 ms: each read succeeds, the whole answer takes
  // far longer than the limit.
  server_->fault({{"method", "GET"}, {"path", "/sync/pull"}, {"trickle", {{"bytes", 1}, {"interval_ms", 200}}},
                  {"count", -1}});
  const auto start = std::chrono::steady_clock::now();
  auto cut = t.request(HttpMethod::Get, "/sync/pull?cursor=0", {}, "00");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), TransportError::Network);
  EXPECT_TRUE(t.expired());
  EXPECT_LT(took, 15s) << "the trickle alone would take about 30 s";
  server_->clear_faults();
  server_->clear_log();
  EXPECT_FALSE(t.request(HttpMethod::Get, "/sync/pull?cursor=0", {}, "00").has_value());
  // Only the cut answer may still be logged (its write fails late).
  auto log = server_->control(HttpMethod::Get, "/log?since=0");
  ASSERT_TRUE(log.is_object());
  for (const auto& r : log["requests"]) EXPECT_NE(r.value("outcome", ""), "answered") << r.dump();
}

}  // namespace
}  // namespace zuvo::sync
