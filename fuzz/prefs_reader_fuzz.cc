// fuzz-deps: zuvo_protocol
// The preferences document reader and its embedded-record readers on
// arbitrary bytes. A document that reads, once written, must read back and
// write the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto prefs = zuvo::parse_prefs_canonical_json(text)) {
    const zuvo::JsonBuffer first = zuvo::write_prefs_canonical_json(*prefs);
    auto back = zuvo::parse_prefs_canonical_json(first);
    if (!back || zuvo::write_prefs_canonical_json(*back) != first) std::abort();
  }

  if (auto views = zuvo::parse_saved_views(text)) {
    zuvo::JsonBuffer out;
    zuvo::write_saved_views_canonical_json(out, views->value.views, views->value.unknown_views);
    auto back = zuvo::parse_saved_views(out);
    if (!back || back->consumed != out.size()) std::abort();
    zuvo::JsonBuffer again;
    zuvo::write_saved_views_canonical_json(again, back->value.views, back->value.unknown_views);
    if (again != out) std::abort();
  }

  (void)zuvo::read_home_cards(text);
  (void)zuvo::read_color_groups(text);
  (void)zuvo::read_paired_extensions(text);
  (void)zuvo::read_mcp_grant(text);
  (void)zuvo::read_mcp_request(text);
  (void)zuvo::parse_editor_layout(text);
  (void)zuvo::parse_prefs_string_list(text);
  (void)zuvo::parse_prefs_counter_map(text);
  return 0;
}
