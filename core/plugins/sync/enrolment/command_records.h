// Result records and the credential argument of the sync commands: each
// record is one JSON object with its members always present, in this
// order; absent texts are null.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/plugins/sync/enrolment/enrol.h"

namespace zuvo::sync {

struct JoinAccountResult {
  std::string vault_id;
  bool pending = false;
  std::optional<std::string> fingerprint;
  std::string device_id_hex;
  bool needs_password_reset = false;
};
nlohmann::ordered_json join_account_result_json(const JoinAccountResult& r);

// "password" or "recovery", or an object of exactly one of those names
// with the value null; anything else is none.
std::optional<CredentialKind> read_enroll_credential(const nlohmann::ordered_json& value);
// The refusal's text, naming the accepted values.
inline constexpr std::string_view kEnrollCredentialValues = "expected \"password\" or \"recovery\"";

}  // namespace zuvo::sync
