// Screen-capture protection cannot be applied on X11 or under GTK 3: the
// status says so and the log never claims the protection was applied.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::headless_test {
namespace {

TEST(CaptureStatusHost, StatusAndLogSayTheProtectionIsNotSupported) {
  const fs::path root = make_root("capture-status");
  auto answers = answers_of(run_lines(root, {call("screen-capture|screen_capture_override_get").dump()}, "ZUVO_LOG=info"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["ok"]["supported"], false) << answers[0].dump();
  const std::string log = read_log(root);
  EXPECT_NE(log.find("screen_capture_protection_unsupported"), std::string::npos) << log;
  EXPECT_EQ(log.find("screen_capture_protection_applied"), std::string::npos) << log;
  fs::remove_all(root);
}

}  // namespace
}  // namespace zuvo::headless_test
