// fuzz-deps: zuvo_desktop_lib
// The view manifest parser on arbitrary bytes: a manifest that parses,
// written canonically again, parses to the same view (texts in NFC then),
// and its canonical bytes are stable.
#include <cstdint>
#include <cstdlib>

#include "desktop/plugins/prefs/import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zuvo::desktop::prefs_manifest;
  auto view = parse_view_manifest(zuvo::ByteView(data, size));
  if (!view) {
    if (view_manifest_error_json(view.error()).is_discarded()) std::abort();
    return 0;
  }
  const zuvo::JsonBuffer first = zuvo::saved_view_canonical_json(*view);
  if (first.size() > kManifestMaxBytes * 4) return 0;
  auto back = parse_view_manifest(zuvo::ByteView(reinterpret_cast<const uint8_t*>(first.data()), first.size()));
  if (first.size() <= kManifestMaxBytes && !back) std::abort();
  if (back && zuvo::saved_view_canonical_json(*back) != first) std::abort();
  return 0;
}
