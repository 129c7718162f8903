// The time line of the crash record: the first line that begins with
// "# at_epoch_seconds: " (its space included) gives the time; the rest of the
// line is a plain unsigned decimal or the time is 0.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/runtime/logging.h"

namespace fs = std::filesystem;

namespace zuvo::desktop {
namespace {

TEST(CrashRecordTimeLine, ReadsTheFirstLineWithTheWholePrefix) {
  char tmpl[] = "/tmp/zuvo-crash-time-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  struct Case {
    const char* text;
    std::uint64_t want;
  } cases[] = {
      {"# zuvo crash record\n# at_epoch_seconds: 42\n", 42},
      {"# at_epoch_seconds: +17\r\n", 17},
      {"# at_epoch_seconds: 42   \n", 42},
      {"# at_epoch_seconds: 42\r", 42},
      {"# at_epoch_seconds: 18446744073709551615\n", 18446744073709551615ull},
      // No space after the colon: not the time line.
      {"# at_epoch_seconds:42\n", 0},
      {"# at_epoch_seconds:\t42\n", 0},
      {"# at_epoch_seconds:42\n# at_epoch_seconds: 7\n", 7},
      // The first matching line decides, even when its number is bad.
      {"# at_epoch_seconds: 7\n# at_epoch_seconds: 9\n", 7},
      {"# at_epoch_seconds: x\n# at_epoch_seconds: 9\n", 0},
      {" # at_epoch_seconds: 42\n", 0},
      {"# at_epoch_seconds: \n", 0},
      {"# at_epoch_seconds: +\n", 0},
      {"# at_epoch_seconds: -5\n", 0},
      {"# at_epoch_seconds: 4 2\n", 0},
      {"# at_epoch_seconds: 1e3\n", 0},
      {"# at_epoch_seconds: 18446744073709551616\n", 0},
      {"# zuvo crash record\n", 0},
      {"\xff\xfe# at_epoch_seconds: 42\n", 0},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "crash.log", std::ios::trunc | std::ios::binary) << c.text;
    EXPECT_EQ(read_crash_record_time(dir), c.want) << c.text;
  }
  EXPECT_FALSE(remove_crash_record(dir).has_value());
  EXPECT_FALSE(read_crash_record_time(dir).has_value()) << "no record: no time at all";
  EXPECT_FALSE(remove_crash_record(dir).has_value()) << "a missing record counts as removed";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zuvo::desktop
