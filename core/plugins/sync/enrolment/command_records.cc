// The sync commands' result records.
#include "core/plugins/sync/enrolment/command_records.h"

namespace zuvo::sync {
namespace {

using J = nlohmann::ordered_json;

// Only an absent text becomes null; a present but empty one stays an empty string.
J text_or_null(const std::optional<std::string>& t) { return t ? J(*t) : J(nullptr); }

// The match is exact, case included, so "Password" names no kind.
std::optional<CredentialKind> kind_named(std::string_view name) {
  if (name == "password") return CredentialKind::Password;
  if (name == "recovery") return CredentialKind::Recovery;
  return std::nullopt;
}

}  // namespace

J join_account_result_json(const JoinAccountResult& r) {
  J j = J::object();
  j["vault_id"] = r.vault_id;
  j["pending"] = r.pending;
  j["fingerprint"] = text_or_null(r.fingerprint);
  j["device_id_hex"] = r.device_id_hex;
  j["needs_password_reset"] = r.needs_password_reset;
  return j;
}

std::optional<CredentialKind> read_enroll_credential(const J& value) {
  if (value.is_string()) return kind_named(value.get_ref<const std::string&>());
  // The size test comes before begin() is read, so an empty object is refused without touching a
  // member. {"password": null} is accepted, while {"password": 1} and an object with two members
  // are not.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return kind_named(value.begin().key());
  return std::nullopt;
}

}  // namespace zuvo::sync
