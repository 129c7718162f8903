// fuzz-deps: zuvo_protocol
// The lenient readers of filter trees and saved views on arbitrary JSON: a
// value that reads, once written in the interface form, reads back equal,
// and its canonical form reads back strictly.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/saved_view_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  if (auto node = zuvo::deserialize_filter_node(value)) {
    auto back = zuvo::deserialize_filter_node(nlohmann::json::parse(zuvo::filter_node_interface_json(*node)));
    if (!back || !(*back == *node)) std::abort();
    if (zuvo::filter_node_value(*node) != zuvo::filter_node_value(*back)) std::abort();
  }
  if (auto view = zuvo::deserialize_saved_view_interface(value)) {
    auto back = zuvo::deserialize_saved_view_interface(nlohmann::json::parse(zuvo::saved_view_interface_json(*view)));
    if (!back || !(*back == *view)) std::abort();
    const zuvo::JsonBuffer canonical = zuvo::saved_view_canonical_json(*view);
    zuvo::StrictJsonReader reader{canonical};
    auto strict = zuvo::parse_strict_json_value(reader);
    // Within the strict reader's depth the canonical form reads back.
    if (strict && !zuvo::deserialize_saved_view(*strict)) std::abort();
  }
  return 0;
}
