// fuzz-deps: zuvo_desktop_lib
// Personal dictionary plaintexts (first byte: the record's kind byte) and
// reminder due times. A payload that decodes must encode, and its encoding
// must decode to its normal form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/plugins/dictionary/payload.h"
#include "desktop/services/reminders.h"

using namespace zuvo::desktop;
using namespace zuvo::dictionary;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)valid_reminder_instant(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size == 0) return 0;
  auto decoded = decode_dictionary_payload(data[0], zuvo::ByteView(data + 1, size - 1));
  if (!decoded) return 0;
  auto encoded = encode_dictionary_payload(*decoded);
  if (!encoded) std::abort();
  auto again = decode_dictionary_payload(kDictionaryPayloadV2, encoded->view());
  if (!again || !(*again == dictionary_normal_form(*decoded))) std::abort();
  return 0;
}
