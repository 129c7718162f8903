// The live presence takes its selection as two numbers, or none.
#include "desktop/synccycle/sync_steps.h"

namespace zuvo::syncsteps_test {
namespace {

class PresenceSteps : public AccountSteps {};

TEST_F(PresenceSteps, ThePresenceSelectionIsTwoNumbersOrNone) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Note\n\ntext\n");
  struct Case {
    const char* name;
    json selection;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"two ends", json::array({1, 3}), true},
      {"null", nullptr, true},
      {"one end", json::array({1}), false},
      {"three ends", json::array({1, 2, 3}), false},
      {"an object", json{{"anchor", 1}, {"head", 3}}, false},
      {"a number", 4, false},
      {"a negative end", json::array({-1, 3}), false},
      {"a fractional end", json::array({1.5, 3}), false},
      {"an end past 32 bits", json::array({1, 4294967296ull}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json a = a_->call("live|live_session_set_presence",
                      {{"noteId", note}, {"cursor", 3}, {"selection", c.selection}, {"label", nullptr}});
    if (c.taken) {
      EXPECT_TRUE(a.contains("ok")) << a.dump();
    } else {
      EXPECT_EQ(a.value("error", json()), (json{{"kind", "InvalidArgs"}, {"detail", {{"key", "selection"}}}}))
          << a.dump();
    }
  }
  json absent = a_->call("live|live_session_set_presence", {{"noteId", note}, {"cursor", 3}, {"label", nullptr}});
  EXPECT_TRUE(absent.contains("ok")) << absent.dump();
}

}  // namespace
}  // namespace zuvo::syncsteps_test
