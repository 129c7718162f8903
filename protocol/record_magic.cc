// Compares and writes the four-byte magics of stored records.
#include "protocol/record_magic.h"

#include <cstring>

namespace zuvo {

bool record_opens_with(ByteView record, std::string_view magic) {
  return record.size() >= magic.size() && std::memcmp(record.data(), magic.data(), magic.size()) == 0;
}

void append_magic(Bytes& out, std::string_view magic) {
  const size_t at = out.size();
  out.resize(at + magic.size());
  std::memcpy(out.data() + at, magic.data(), magic.size());
}

}  // namespace zuvo
