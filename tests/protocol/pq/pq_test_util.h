// Small helpers shared by the post-quantum tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::pqtest {

// Takes digits of either case and throws std::invalid_argument on an odd length or any other
// character, so a typing error in a test constant stops the test.
inline std::vector<uint8_t> unhex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex");
  };
  if (text.size() % 2 != 0) throw std::invalid_argument("odd hex");
  std::vector<uint8_t> out(text.size() / 2);
  // The first digit is the high half: "4f" gives 4 << 4 | 15 = 79.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  return out;
}

// Accepts any range whose elements convert to a byte, so arrays, spans and text labels all work.
// Output is lower case, high half first.
template <typename Range>
std::string tohex(const Range& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Binary mode keeps line endings as they are on disk. A file that can't be opened throws instead
// of giving empty text.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Deterministic filler for inputs whose value does not matter.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  // Adding 1 makes seed 0 start from state 1; the shift steps below would never leave state 0.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each byte is the low end of the running state, so a shorter pattern is a prefix of a longer
    // one with the same seed.
    b = static_cast<uint8_t>(x);
  }
  return out;
}

}  // namespace zuvo::pqtest

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace zuvo::pqtest {

// The known-answer files to run: the project's fixture, and the file named
// by ZUVO_PQ_VECTORS when set (same shape).
inline std::vector<std::string> vector_files() {
  std::vector<std::string> files{std::string(ZUVO_FIXTURES_DIR) + "/pq/ml-kem-768_ml-dsa-65.json"};
  // A variable that is set but empty counts as unset, so no empty path is added.
  if (const char* extra = std::getenv("ZUVO_PQ_VECTORS"); extra && *extra) files.emplace_back(extra);
  return files;
}

// Throws if the file can't be opened or isn't valid JSON.
inline nlohmann::json load_json(const std::string& path) { return nlohmann::json::parse(read_file(path)); }

}  // namespace zuvo::pqtest
