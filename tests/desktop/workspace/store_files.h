// Small file and answer helpers of the workspace, graph, theme and view
// host tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace zuvo::store_test {

namespace fs = std::filesystem;

// Lets the tests probe for programs, read and write whole files as raw bytes, search a folder tree
// for text, and build the JSON answers they compare with.
inline bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Whether any file below `dir` holds `needle`.
inline bool found_on_disk(const fs::path& dir, const std::string& needle) {
  // A missing folder counts as holding nothing; recursive_directory_iterator would throw on it.
  if (!fs::exists(dir)) return false;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && read_bytes(e.path()).find(needle) != std::string::npos) return true;
  return false;
}

// A command without a result answers ok with null, so this also equals a read that found nothing
// stored.
inline const nlohmann::ordered_json kOk = nlohmann::ordered_json{{"ok", nullptr}};
inline nlohmann::ordered_json error_kind(const std::string& kind) {
  return nlohmann::ordered_json{{"error", {{"kind", kind}}}};
}

}  // namespace zuvo::store_test
