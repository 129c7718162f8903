// The "/vault.meta" exchange of a publication: what the server already
// holds decides between uploading, leaving it, and refusing.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/plugins/sync/state/publish.h"

namespace zuvo::sync {
namespace {

// Answers with the scripted statuses and bodies, and keeps what was asked.
class Scripted final : public SyncTransport {
 public:
  struct Reply {
    uint16_t status;
    std::string body;
  };
  // The replies are used up in order, one for each call of request_with_headers, so the length of
  // the script limits how many requests get an answer.
  explicit Scripted(std::deque<Reply> replies) : replies_(std::move(replies)) {}
  Result<AnswerWithHeaders, TransportError> request_with_headers(HttpMethod method, std::string_view path,
                                                                 const HeaderList&, ByteView body,
                                                                 Bearer bearer) override {
    // Recorded before the script is checked for a reply, so a request that then fails still shows
    // up in asked; the "no answer" case relies on that. A missing bearer is kept as "" and looks
    // the same as an empty one.
    asked.push_back({method, std::string(path), std::string(body.begin(), body.end()), std::string(bearer.value_or(""))});
    // An empty script stands for a dead network, which is how the "no answer" case is made.
    if (replies_.empty()) return std::unexpected(TransportError::Network);
    Reply r = replies_.front();
    replies_.pop_front();
    return AnswerWithHeaders{r.status, {}, Bytes(r.body.begin(), r.body.end())};
  }
  Result<EventStream, FetchError> open_event_stream(std::string_view, Bearer, std::chrono::milliseconds) override {
    return std::unexpected(FetchError::TransportNetwork);
  }
  // Neither this call nor open_event_stream records anything, so a request made through them would
  // not count in asked.
  Result<Answer, TransportError> request_with_channel_binding(HttpMethod, std::string_view, Bearer, std::string_view,
                                                              size_t, const BodyMaker&) override {
    return std::unexpected(TransportError::Network);
  }
  struct Asked {
    HttpMethod method;
    std::string path, body, bearer;
  };
  std::vector<Asked> asked;

 private:
  std::deque<Reply> replies_;
};

const std::string kNs = "0123456789abcdef0123456789abcdef";

ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(PublishExchange, WhatTheServerHoldsDecides) {
  const std::string local = "ZUV7 local bytes";
  struct Case {
    const char* what;
    std::deque<Scripted::Reply> replies;
    // A row sets either status or error. The checks at the end of the loop read *c.status without
    // testing it, so a row with neither would dereference an empty optional.
    std::optional<uint16_t> status;  // none: an error
    std::optional<SyncCommandError> error;
    bool uploaded;
    bool server_hash;
  };
  // The first reply answers the Get and the second the Put. A 403 therefore means two things: on
  // the Get it lets the upload go ahead, on the Put it comes back as a value with status 403 and
  // not as an error. For a held file the fourth byte decides against the local "ZUV7": 7 and 5 are
  // left alone, 8 is refused.
  const std::vector<Case> cases = {
      {"nothing held: uploaded", {{404, ""}, {200, ""}}, 200, {}, true, false},
      {"not this account's yet: uploaded", {{403, ""}, {200, ""}}, 200, {}, true, false},
      {"upload refused: its status is judged", {{404, ""}, {403, ""}}, 403, {}, true, false},
      {"same generation held: left", {{200, "ZUV7 server bytes"}}, 200, {}, false, true},
      {"older generation held: left", {{200, "ZUV5 server bytes"}}, 200, {}, false, true},
      {"newer generation held: refused", {{200, "ZUV8 server bytes"}}, {}, SyncCommandError::NotOwner, false, false},
      {"bad token", {{401, ""}}, {}, SyncCommandError::Unauthenticated, false, false},
      {"server failure", {{500, ""}}, {}, SyncCommandError::Transport, false, false},
      {"no answer", {}, {}, SyncCommandError::Transport, false, false},
  };
  for (const auto& c : cases) {
    // A fresh transport for each row, so no reply or recorded request carries over to the next.
    Scripted t(c.replies);
    auto r = upload_vault_meta(t, kNs, "beef", view(local));
    ASSERT_FALSE(t.asked.empty()) << c.what;
    EXPECT_EQ(t.asked[0].method, HttpMethod::Get) << c.what;
    EXPECT_EQ(t.asked[0].path, "/vault.meta?account=" + kNs) << c.what;
    EXPECT_EQ(t.asked[0].bearer, "beef") << c.what;
    // An exact count, so a row that must not upload fails on a stray Put even when its result is
    // right.
    EXPECT_EQ(t.asked.size(), c.uploaded ? 2u : 1u) << c.what;
    if (c.uploaded) {
      EXPECT_EQ(t.asked[1].method, HttpMethod::Put) << c.what;
      EXPECT_EQ(t.asked[1].path, t.asked[0].path) << c.what;
      EXPECT_EQ(t.asked[1].body, local) << c.what;
    }
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
      // An error row ends here, because r holds no value for the checks below to read.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(r->status, *c.status) << c.what;
    // The hash is there only when the server's copy was left in place; after an upload the result
    // carries none, whatever status the Put had.
    EXPECT_EQ(r->server_hash.has_value(), c.server_hash) << c.what;
  }
}

}  // namespace
}  // namespace zuvo::sync
