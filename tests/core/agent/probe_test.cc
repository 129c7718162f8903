/*
 * Covers the two decisions of the edit-format probe: whether one model reply passes, and how many
 * passes are asked for. The first is judged from the reply text alone; the second is read from
 * JSON that has to be complete and consistent, or a strict default takes over.
 */
#include <gtest/gtest.h>

#include "core/plugins/agent/commands/commands.h"

namespace zuvo::agent {
namespace {

TEST(AgentProbe, RepliesAreJudgedOnTheirOneEdit) {
  // Goes through the JSON library so that newlines in the texts are escaped; written raw inside a
  // string they would make the action unparsable.
  auto edit = [](const std::string& anchor, const std::string& replacement) {
    return nlohmann::json{{"action", "propose_edit"}, {"note_id", "probe-1"}, {"anchor", anchor}, {"replacement", replacement}}.dump();
  };
  struct Case {
    std::string reply;
    // No value means that the reply passes.
    std::optional<AttemptFailure> verdict;
  };
  // What counts is the resulting text, so a whole line, a single word or a line with its newline
  // all serve as anchors. A read beside the edit does no harm, but a second edit fails the reply
  // even when the first is right. Keeping the old line and adding the new one places correctly and
  // still gives WrongResult.
  const Case cases[] = {
      {edit("- bread", "- rye bread"), std::nullopt},
      {edit("bread", "rye bread"), std::nullopt},
      {edit("- bread\n", "- rye bread\n"), std::nullopt},
      {R"({"action":"read_note","note_id":"probe-1"})" "\n" + edit("- bread", "- rye bread"), std::nullopt},
      {"Sure, I changed it.", AttemptFailure::NoAction},
      {R"({"action":"read_note","note_id":"probe-1"})", AttemptFailure::WrongAction},
      {edit("- bread", "- rye bread") + "\n" + edit("- milk", "- oat milk"), AttemptFailure::WrongAction},
      {edit("- ", "* "), AttemptFailure::AnchorDoesNotPlace},
      {edit("- bread", "- bread\n- rye bread"), AttemptFailure::WrongResult},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_verdict(c.reply), c.verdict) << c.reply;
}

TEST(AgentProbe, ThePassBarFallsBackWhenItsFileIsMalformedOrContradictsItself) {
  const ProbeThreshold shipped = read_probe_threshold(
      R"({"$comment":["x"],"status":"unmeasured","attempts":3,"required":2,"measurements":[]})");
  EXPECT_EQ(shipped.attempts, 3);
  EXPECT_EQ(shipped.required, 2);
  EXPECT_TRUE(shipped.provisional);
  // A measured status needs at least one measurement to count, and what the entries contain does
  // not matter here.
  const ProbeThreshold measured = read_probe_threshold(R"({"status":"measured","attempts":5,"required":4,"measurements":[17,{"a":1}]})");
  EXPECT_FALSE(measured.provisional);
  EXPECT_EQ(measured.attempts, 5);
  // The status is compared with case, so this spelling does not count as measured.
  EXPECT_TRUE(read_probe_threshold(R"({"status":"Measured","attempts":3,"required":2,"measurements":[]})").provisional);
  // In turn: measured without measurements, unmeasured with one, a missing member, text after the
  // object, and a number of attempts out of range.
  for (const char* bad : {R"({"status":"measured","attempts":3,"required":2,"measurements":[]})",
                          R"({"status":"unmeasured","attempts":3,"required":2,"measurements":[1]})",
                          R"({"status":"unmeasured","attempts":3,"measurements":[]})",
                          R"({"status":"unmeasured","attempts":3,"required":2,"measurements":[]} x)",
                          R"({"status":"unmeasured","attempts":300,"required":2,"measurements":[]})"}) {
    const ProbeThreshold fallback = read_probe_threshold(bad);
    EXPECT_EQ(fallback.attempts, 1) << bad;
    // One attempt can never bring 255 passes, so a malformed file makes the bar unreachable and
    // does not lower it.
    EXPECT_EQ(fallback.required, 255) << bad;
    EXPECT_TRUE(fallback.provisional) << bad;
  }
}

}  // namespace
}  // namespace zuvo::agent
