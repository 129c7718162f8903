// The beta-terms version accepted on this device: "legal-consent.json" in
// the account folder, machine-wide and never sent anywhere.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/paths.h"
#include "core/vault_io.h"
#include "protocol/result.h"

namespace zuvo::sync {

inline constexpr std::string_view kLegalConsentFileName = "legal-consent.json";

struct LegalConsentError {
  enum class Kind : uint8_t { Io, Parse };
  Kind kind = Kind::Io;
  IoFailureKind io = IoFailureKind::Other;
};
// {"kind":"Io","detail":{"io_error_kind":...}} or {"kind":"Parse"}
nlohmann::ordered_json legal_consent_error_json(const LegalConsentError& e);

struct LegalConsent {
  std::optional<std::string> beta_terms_version;
};
// Other members are ignored; a repeated version, or one neither text nor
// null, does not decode.
std::optional<LegalConsent> decode_legal_consent(ByteView bytes);
std::string encode_legal_consent(const LegalConsent& c);

asio::awaitable<Result<Path, LegalConsentError>> legal_consent_path(const VaultPathProvider& paths, VaultIo& io);
asio::awaitable<Result<void, LegalConsentError>> accept_beta_terms(const VaultPathProvider& paths, VaultIo& io,
                                                                   std::string version);
// An unreadable or undecodable file answers false.
asio::awaitable<Result<bool, LegalConsentError>> beta_terms_accepted(const VaultPathProvider& paths, VaultIo& io,
                                                                     std::string version);

}  // namespace zuvo::sync
