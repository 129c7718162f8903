// fuzz-deps: zuvo_desktop_lib
// Release signatures and keys as a hostile manifest could carry them: the
// parsers refuse or accept, never crash, and a parsed signature verifies
// (or not) against a parsed key without reading out of bounds.
#include <cstdint>
#include <string_view>

#include "desktop/services/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zuvo::desktop;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto split = text.find('\x00');
  std::string_view first = text.substr(0, split);
  std::string_view second = split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);
  auto key = parse_minisign_public_key(first);
  auto sig = parse_minisign_signature(second);
  if (auto decoded = minisign_base64_decode(second)) (void)parse_minisign_signature(*decoded);
  (void)trusted_comment_field(first, "version");
  if (key && sig) (void)minisign_verify(*key, *sig, zuvo::ByteView(data, size));
  return 0;
}
