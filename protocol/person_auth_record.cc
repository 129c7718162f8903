// The one reader and the one writer of "person-auth.json".
#include "protocol/person_auth_record.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/json_members.h"
#include "protocol/json_reader.h"

namespace zuvo {
namespace {

// A credential member: a null leaves it absent.
MemberRead optional_text_into(std::optional<std::string>& out) {
  // The returned function holds a reference to out and runs later, inside read_members, so out
  // must outlive it.
  return [&out](JsonReader& r) -> Result<void, JsonReadError> {
    if (r.next_is_null()) return r.read_null();
    out = TRY(r.read_string());
    return {};
  };
}
MemberRead optional_u32_into(std::optional<uint32_t>& out) {
  return [&out](JsonReader& r) -> Result<void, JsonReadError> {
    if (r.next_is_null()) return r.read_null();
    // Read as 64 bits and then checked, so 4294967296 is refused rather than cut down to 0.
    const uint64_t v = TRY(r.read_u64());
    if (v > UINT32_MAX) return std::unexpected(r.error(JsonReadErrorKind::InvalidType, "beyond 32 bits"));
    out = static_cast<uint32_t>(v);
    return {};
  };
}

}  // namespace

std::string encode_person_auth(const PersonAuth& a) {
  // ordered_json keeps the members as inserted; the plain json type would sort them by name.
  nlohmann::ordered_json j;
  j["person_id_hex"] = a.person_id_hex;
  j["device_id_hex"] = a.device_id_hex;
  j["registered"] = a.registered;
  j["token_hex"] = a.token_hex;
  j["kem_ek_hex"] = a.kem_ek_hex;
  j["ed_pk_hex"] = a.ed_pk_hex;
  j["mldsa_vk_hex"] = a.mldsa_vk_hex;
  // An absent value writes no member at all, which decode_person_auth reads back as absent.
  if (a.device_secret_hex) j["device_secret_hex"] = *a.device_secret_hex;
  if (a.device_salt_hex) j["device_salt_hex"] = *a.device_salt_hex;
  if (a.device_iterations) j["device_iterations"] = *a.device_iterations;
  // dump throws when a text is not valid UTF-8.
  return j.dump(2);
}

std::optional<PersonAuth> decode_person_auth(ByteView bytes) {
  PersonAuth a;
  // The flag marks a required member. The readers write straight into a, so a failed read can
  // leave it half filled.
  Member members[] = {
      {"person_id_hex", true, text_into(a.person_id_hex)},
      {"device_id_hex", true, text_into(a.device_id_hex)},
      {"registered", false, bool_into(a.registered)},
      {"token_hex", true, text_into(a.token_hex)},
      {"kem_ek_hex", false, text_into(a.kem_ek_hex)},
      {"ed_pk_hex", false, text_into(a.ed_pk_hex)},
      {"mldsa_vk_hex", false, text_into(a.mldsa_vk_hex)},
      {"device_secret_hex", false, optional_text_into(a.device_secret_hex)},
      {"device_salt_hex", false, optional_text_into(a.device_salt_hex)},
      {"device_iterations", false, optional_u32_into(a.device_iterations)},
  };
  JsonReader r(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Text after the object is refused too, and a is handed out only when both tests pass.
  if (!read_members(r, members) || !r.at_end()) return std::nullopt;
  return a;
}

}  // namespace zuvo
