// Small model files for the model choice checks: a GGUF v3 file with the
// given architecture key (none when empty) and, optionally, one one-value
// F32 tensor of the given name, and the companion files beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zuvo::test_support {

inline std::string gguf_header_bytes(std::string_view architecture, std::string_view tensor = {}) {
  std::string b = "GGUF";
  auto u32 = [&](uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [&](uint64_t v) { b.append(reinterpret_cast<const char*>(&v), 8); };
  auto str = [&](std::string_view s) {
    u64(s.size());
    b.append(s);
  };
  u32(3);
  u64(tensor.empty() ? 0 : 1);
  u64(architecture.empty() ? 0 : 1);
  if (!architecture.empty()) {
    str("general.architecture");
    u32(8);  // string
    str(architecture);
  }
  if (!tensor.empty()) {
    str(tensor);
    u32(1);  // one dimension
    u64(1);
    u32(0);  // F32
    u64(0);
  }
  b.resize((b.size() + 31) / 32 * 32, '\0');
  if (!tensor.empty()) b.append(4, '\0');
  return b;
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

// `file` as a GGUF of `architecture`, with each of `companions` ("{}") beside it.
inline void write_model_file(const std::filesystem::path& file, std::string_view architecture,
                             std::initializer_list<std::string_view> companions = {}, std::string_view tensor = {}) {
  write_file(file, gguf_header_bytes(architecture, tensor));
  for (std::string_view c : companions) write_file(file.parent_path() / c, "{}");
}

}  // namespace zuvo::test_support
