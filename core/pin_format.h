// The PIN rule of the quick-unlock and member PIN set-ups: at least 6
// characters (Unicode scalar values of the UTF-8 text), then every byte an
// ASCII digit; there is no upper limit.
#pragma once

#include <cstdint>

#include "protocol/secure.h"

namespace zuvo {

enum class PinFormat : uint8_t { TooShort, NotDigits, Ok };

inline PinFormat check_pin_format(ByteView pin) {
  size_t scalars = 0;
  for (uint8_t b : pin) scalars += (b & 0xC0) != 0x80;
  if (scalars < 6) return PinFormat::TooShort;
  for (uint8_t b : pin)
    if (b < '0' || b > '9') return PinFormat::NotDigits;
  return PinFormat::Ok;
}

}  // namespace zuvo
