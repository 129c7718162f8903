// A moment as UTC text (ISO 8601, the zone always "Z"):
//   utc_stamp(s)        "2025-12-19T04:00:00Z"          a note's "deleted" mark
//   utc_stamp_micros(u) "2025-12-19T04:00:00.123456Z"   a log line
#pragma once

#include <cstdint>
#include <string>

namespace zuvo {

std::string utc_stamp(std::int64_t unix_seconds);
std::string utc_stamp_micros(std::int64_t unix_micros);
// The present moment to the second.
std::string utc_stamp_now();

}  // namespace zuvo
