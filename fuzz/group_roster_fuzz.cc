// fuzz-deps: zuvo_protocol
// The group roster readers on arbitrary bytes: the signed-envelope parser
// (a parsed record envelopes back to the same bytes), the payload reader (a
// payload that reads and is valid writes canonical text that is accepted
// and reads back equal), and the sealed-roster opener under a fixed key.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/group_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zuvo;
  const ByteView bytes(data, size);
  if (auto record = parse_group_roster_record(bytes)) {
    auto again = encode_signed_envelope(*record);
    if (!again || *again != Bytes(bytes.begin(), bytes.end())) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto payload = read_group_roster_payload(text); payload && validate_roster_member(*payload)) {
    std::string canonical = write_group_roster_canonical_json(*payload);
    auto back = parse_canonical_group_roster(ByteView(reinterpret_cast<const uint8_t*>(canonical.data()), canonical.size()));
    if (!back || *back != *payload) std::abort();
  }
  parse_canonical_group_roster(bytes);
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> id{};
  open_group_roster(key, id, 1, bytes);
  return 0;
}
