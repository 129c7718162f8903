// The live presence takes its selection as two numbers, or none.
#include "desktop/synccycle/sync_steps.h"

namespace zuvo::syncsteps_test {
namespace {

class PresenceSteps : public AccountSteps {};

TEST_F(PresenceSteps, ThePresenceSelectionIsTwoNumbersOrNone) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Note\n\ntext\n");
  // A refusal says why: a selection that is no pair, a pair of the wrong
  // length, or an end that is no unsigned 32-bit number.
  struct Case {
    const char* name;
    json selection;
    const char* refusal;  // none: taken
  };
  const std::vector<Case> cases = {
      {"two ends", json::array({1, 3}), nullptr},
      {"null", nullptr, nullptr},
      {"one end", json::array({1}), "invalid length 1, expected a tuple of size 2"},
      {"three ends", json::array({1, 2, 3}), "invalid length 3, expected a tuple of size 2"},
      {"an object", json{{"anchor", 1}, {"head", 3}}, "invalid type: expected a tuple of size 2"},
      {"a number", 4, "invalid type: expected a tuple of size 2"},
      {"a negative end", json::array({-1, 3}), "invalid value: out of range"},
      {"a fractional end", json::array({1.5, 3}), "invalid type: expected an unsigned 32-bit number"},
      {"an end past 32 bits", json::array({1, 4294967296ull}), "invalid value: out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json a = a_->call("live|live_session_set_presence",
                      {{"noteId", note}, {"cursor", 3}, {"selection", c.selection}, {"label", nullptr}});
    if (!c.refusal) {
      EXPECT_TRUE(a.contains("ok")) << a.dump();
    } else {
      EXPECT_EQ(a.value("error", json()),
                (json{{"kind", "InvalidArgs"}, {"detail", {{"key", "selection"}, {"message", c.refusal}}}}))
          << a.dump();
    }
  }
  json absent = a_->call("live|live_session_set_presence", {{"noteId", note}, {"cursor", 3}, {"label", nullptr}});
  EXPECT_TRUE(absent.contains("ok")) << absent.dump();
}

}  // namespace
}  // namespace zuvo::syncsteps_test
