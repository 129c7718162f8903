// "person-auth.json", the machine-wide record of the person identity this
// device holds: which person and which of its devices, whether the identity
// is registered, the server's bearer token, the person's three public keys
// and the device credential. Every reader of the file goes through
// decode_person_auth, every writer through encode_person_auth.
//
// Reading: one JSON object; `person_id_hex`, `device_id_hex` and `token_hex`
// are required; `registered` reads as false and the three key members as
// empty text when absent; the credential members (`device_secret_hex`,
// `device_salt_hex`, `device_iterations`, at most 2^32 - 1) read a null as
// absent. A member given twice or a value of the wrong type refuses the
// record; other members are skipped (and gone after the next write). The
// texts are taken as they are: each user checks the content it needs.
//
// Writing: two-space indentation, the members in the order of the struct,
// the credential members only when present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/secure.h"

namespace zuvo {

struct PersonAuth {
  std::string person_id_hex;
  std::string device_id_hex;
  bool registered = false;
  std::string token_hex;
  std::string kem_ek_hex;
  std::string ed_pk_hex;
  std::string mldsa_vk_hex;
  std::optional<std::string> device_secret_hex;
  std::optional<std::string> device_salt_hex;
  std::optional<uint32_t> device_iterations;
  bool operator==(const PersonAuth&) const = default;
};

std::string encode_person_auth(const PersonAuth& auth);
// None when the text is not a record by the reading rules above.
std::optional<PersonAuth> decode_person_auth(ByteView bytes);

}  // namespace zuvo
