// fuzz-deps: zuvo_core
// The attachment store's readers on arbitrary bytes: the catalog parser (a
// catalog that parses writes a form that parses back to the same form), the
// sealed catalog, blob and text-cache openers under a fixed key, the text
// record decoder (round trip), the embed reader and the content sniffer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/plugins/attachments/blob.h"
#include "core/plugins/attachments/catalog.h"
#include "core/plugins/attachments/commands.h"
#include "core/plugins/attachments/ref_scan.h"
#include "core/plugins/attachments/sniff.h"
#include "core/plugins/attachments/text_cache.h"
#include "protocol/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zuvo;
  using namespace zuvo::attachments;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ByteView bytes(data, size);

  if (auto c = parse_attachments_catalog(text)) {
    const std::string first = write_attachments_catalog_canonical_json(*c);
    auto back = parse_attachments_catalog(first);
    if (!back || write_attachments_catalog_canonical_json(*back) != first) std::abort();
  }
  static const std::array<uint8_t, 32> key{};
  static const std::array<uint8_t, 16> id16{};
  static const AttachmentId id32{};
  (void)decode_attachments_catalog(key, id16, bytes);
  (void)decode_attachment_blob(bytes, id32, text_bytes("image/png"), key, id16);
  (void)open_attachment_text_blob(key, id16, id32, bytes);
  if (auto r = decode_extracted_text_record(bytes)) {
    SecretBytes enc = encode_extracted_text_record(*r);
    auto again = decode_extracted_text_record(enc.view());
    if (!again || !(*again == *r)) std::abort();
  }
  for (const auto& found : scan_attachment_embeds(text))
    if (found.empty()) std::abort();
  (void)sniff_content_type(bytes);
  (void)base64_decode_strict(text);
  (void)normalize_attachment_folder(text);
  return 0;
}
