// fuzz-deps: zuvo_core
// The device-binding readers on arbitrary bytes: the bindings plaintext (what
// parses writes back to exactly the input), the sealed-file opener under a
// fixed key, the row reader, and the device-id readers of "sync-state.json"
// and "person-auth.json".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/plugins/device_binding/device_id.h"
#include "protocol/device_binding_blob.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ByteView bytes(data, size);

  if (auto map = parse_device_binding_rows(text)) {
    auto encoded = encode_device_binding_rows(*map);
    if (!encoded || *encoded != text) std::abort();
  }
  JsonReader reader(text);
  if (auto row = read_device_binding_entry(reader)) {
    std::string out;
    write_device_binding_entry_canonical_json(*row, out);
    JsonReader again(out);
    auto back = read_device_binding_entry(again);
    if (!back || !(*back == *row)) std::abort();
  }

  std::array<uint8_t, 32> key{};
  AccountHash vault;
  (void)open_device_binding_blob(key, vault, 1, bytes);
  (void)device_binding::sync_state_device_id_hex(bytes);
  (void)device_binding::person_auth_device_id_hex(bytes);
  return 0;
}
