// UTC stamps from the C library's broken-down time.
#include "core/utc_stamp.h"

#include <cstdio>
#include <ctime>

namespace zuvo {
namespace {

// gmtime_r fills the caller's own struct, so concurrent callers share no buffer as they would with
// gmtime.
std::tm utc_of(std::int64_t unix_seconds) {
  const auto secs = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string utc_stamp(std::int64_t unix_seconds) {
  const std::tm tm = utc_of(unix_seconds);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the + 1900 and + 1.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string utc_stamp_micros(std::int64_t unix_micros) {
  // Quotient and remainder split the moment: 1766116800123456 gives 1766116800 for the date and
  // 123456 for the fraction, and %06lld keeps leading zeros, so 42 prints as 000042.
  const std::tm tm = utc_of(unix_micros / 1000000);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(unix_micros % 1000000));
  return text;
}

std::string utc_stamp_now() { return utc_stamp(static_cast<std::int64_t>(std::time(nullptr))); }

}  // namespace zuvo
