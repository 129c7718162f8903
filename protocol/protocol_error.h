// The protocol library's error kinds. Callers translate the numeric code into
// their own errors through tables indexed by it: the order is fixed.
#pragma once

#include <cstdint>

namespace zuvo {

enum class ProtocolError : uint8_t {
  InvalidPassword = 0,
  PasswordTooShort = 1,
  KdfFailure = 2,
  AeadFailure = 3,
  InvalidVaultMeta = 4,
  AccountNumberInvalid = 5,
  Csprng = 6,
  PlaintextTooLarge = 7,
};

constexpr uint8_t code(ProtocolError e) { return static_cast<uint8_t>(e); }
const char* protocol_error_name(ProtocolError e);

}  // namespace zuvo
