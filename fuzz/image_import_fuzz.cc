// fuzz-deps: zuvo_core
// Attachment inputs from outside: raster images handed to the recompressor
// (the first byte picks the declared type), the interface's import source
// object and its strict Base64.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/plugins/attachments/commands.h"
#include "protocol/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const zuvo::ByteView in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  static constexpr std::string_view kTypes[] = {"image/png", "image/jpeg", "image/webp", "image/gif", "image/bmp"};
  switch (data[0] % 7) {
    case 5: {
      auto j = nlohmann::json::parse(text, nullptr, false);
      if (!j.is_discarded()) (void)zuvo::attachments::parse_import_source(j);
      break;
    }
    case 6: {
      auto bytes = zuvo::base64_decode_strict(text);
      if (bytes && bytes->size() > text.size()) std::abort();
      break;
    }
    default: {
      auto r = zuvo::attachments::decode_image_attachment(in, kTypes[data[0] % 7 % 5]);
      if (r && r->content.empty()) std::abort();
      break;
    }
  }
  return 0;
}
