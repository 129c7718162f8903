// Names of the protocol library's error kinds.
#include "protocol/protocol_error.h"

namespace zuvo {

// Maps each error kind to a string literal spelled like its enumerator, which the caller must not
// free; a value outside the eight, such as 8 cast from a raw byte, yields "Unknown".
const char* protocol_error_name(ProtocolError e) {
  switch (e) {
    case ProtocolError::InvalidPassword: return "InvalidPassword";
    case ProtocolError::PasswordTooShort: return "PasswordTooShort";
    case ProtocolError::KdfFailure: return "KdfFailure";
    case ProtocolError::AeadFailure: return "AeadFailure";
    case ProtocolError::InvalidVaultMeta: return "InvalidVaultMeta";
    case ProtocolError::AccountNumberInvalid: return "AccountNumberInvalid";
    case ProtocolError::Csprng: return "Csprng";
    case ProtocolError::PlaintextTooLarge: return "PlaintextTooLarge";
  }
  return "Unknown";
}

}  // namespace zuvo
