// Reading the server's answer to "/account/status": the optional members
// take their defaults, a null count reads as 0, and a missing required
// member or a failed request gives no status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/plugins/sync/enrolment/devices.h"

namespace zuvo::sync {
namespace {

// Answers every request with one status and body.
class OneAnswer final : public SyncTransport {
 public:
  OneAnswer(uint16_t status, std::string body) : status_(status), body_(std::move(body)) {}
  // Notes the path and hands back the fixed answer as a completed request, even for status 500. A
  // refusal in the test therefore comes from fetch_account_status judging the status, not from a
  // transport error.
  Result<AnswerWithHeaders, TransportError> request_with_headers(HttpMethod, std::string_view path, const HeaderList&,
                                                                 ByteView, Bearer) override {
    asked = std::string(path);
    return AnswerWithHeaders{status_, {}, Bytes(body_.begin(), body_.end())};
  }
  // The other two routes fail, so a status read that took one of them would get no answer.
  Result<EventStream, FetchError> open_event_stream(std::string_view, Bearer, std::chrono::milliseconds) override {
    return std::unexpected(FetchError::TransportNetwork);
  }
  Result<Answer, TransportError> request_with_channel_binding(HttpMethod, std::string_view, Bearer, std::string_view,
                                                              size_t, const BodyMaker&) override {
    return std::unexpected(TransportError::Network);
  }
  // Holds an owned copy of the last path, since the view passed in need not outlive the call.
  std::string asked;

 private:
  uint16_t status_;
  std::string body_;
};

TEST(AccountStatus, OptionalMembersTakeTheirDefaultsAndARequiredOneMissingGivesNone) {
  // The required members without their braces, so that each case can append optional ones and
  // close the object itself.
  const std::string counts = R"("stored_bytes":7,"device_count":2,"frozen":false,"quota_bytes":100,"max_devices":16)";
  struct Case {
    const char* what;
    uint16_t status;
    std::string body;
    bool read;
    bool person;
    uint64_t vaults;
  };
  // A null vault_count reads as 0, but the text "3" is not converted and makes the whole read
  // fail. The status 500 case has a sound body, so only its status can be the reason for refusal.
  const std::vector<Case> cases = {
      {"every member", 200, "{" + counts + R"(,"person":true,"vault_count":3})", true, true, 3},
      {"no person, a null vault count", 200, "{" + counts + R"(,"vault_count":null})", true, false, 0},
      {"neither optional member", 200, "{" + counts + "}", true, false, 0},
      {"no quota", 200, R"({"stored_bytes":7,"device_count":2,"frozen":false,"max_devices":16})", false, false, 0},
      {"a count of another type", 200, "{" + counts + R"(,"vault_count":"3"})", false, false, 0},
      {"another status", 500, "{" + counts + "}", false, false, 0},
  };
  for (const auto& c : cases) {
    OneAnswer t(c.status, c.body);
    auto status = fetch_account_status(t, "token");
    // Checked before the result, so refused cases must have asked for the right path too.
    EXPECT_EQ(t.asked, "/account/status") << c.what;
    ASSERT_EQ(status.has_value(), c.read) << c.what;
    // Cases expected to fail end here, as there is no status to look into.
    if (!status) continue;
    EXPECT_EQ(status->stored_bytes, 7u) << c.what;
    EXPECT_EQ(status->quota_bytes, 100u) << c.what;
    EXPECT_EQ(status->max_devices, 16u) << c.what;
    EXPECT_EQ(status->person, c.person) << c.what;
    EXPECT_EQ(status->vault_count, c.vaults) << c.what;
  }
}

}  // namespace
}  // namespace zuvo::sync
