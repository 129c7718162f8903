// UTC stamps: the second form matches the C library's "%Y-%m-%dT%H:%M:%SZ"
// (the note's "deleted" mark was written with it), the microsecond form the
// log line's.
#include "core/utc_stamp.h"

#include <gtest/gtest.h>

#include <ctime>

namespace zuvo {
namespace {

TEST(UtcStamp, SecondsAsTheLibraryWritesThem) {
  // Epoch, a leap day, the last second of a year, a 2038 rollover, the far future.
  for (std::int64_t s : {0LL, 951782400LL, 1766116800LL, 1767225599LL, 2147483648LL, 253402300799LL}) {
    char expected[32];
    const auto secs = static_cast<std::time_t>(s);
    std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&secs));
    EXPECT_EQ(utc_stamp(s), expected) << s;
  }
  EXPECT_EQ(utc_stamp(1766116800), "2025-12-19T04:00:00Z");
  EXPECT_EQ(utc_stamp_now().size(), 20u);
}

TEST(UtcStamp, MicrosecondsPadToSixDigits) {
  struct Case {
    std::int64_t micros;
    const char* text;
  };
  for (const auto& c : {Case{0, "1970-01-01T00:00:00.000000Z"}, Case{1766116800123456, "2025-12-19T04:00:00.123456Z"},
                        Case{1766116800000007, "2025-12-19T04:00:00.000007Z"},
                        Case{951782399999999, "2000-02-28T23:59:59.999999Z"}}) {
    EXPECT_EQ(utc_stamp_micros(c.micros), c.text) << c.micros;
  }
}

}  // namespace
}  // namespace zuvo
