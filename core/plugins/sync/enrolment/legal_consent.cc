// Beta-terms consent record.
#include "core/plugins/sync/enrolment/legal_consent.h"

#include <nlohmann/json.hpp>

#include "core/co_try.h"
#include "core/singleton.h"
#include "protocol/json_reader.h"

namespace zuvo::sync {

// Keeps a JSON record of the one terms version accepted here and answers whether a given version
// is that one. accept_beta_terms and beta_terms_accepted both start at legal_consent_path, which
// creates the account folder if needed, so even the question can fail with Io before the file is
// looked at. Accepting replaces the whole record; asking decodes it through load_singleton.
nlohmann::ordered_json legal_consent_error_json(const LegalConsentError& e) {
  if (e.kind == LegalConsentError::Kind::Parse) return nlohmann::ordered_json{{"kind", "Parse"}};
  return nlohmann::ordered_json{{"kind", "Io"}, {"detail", {{"io_error_kind", std::string(io_failure_kind_name(e.io))}}}};
}

std::optional<LegalConsent> decode_legal_consent(ByteView bytes) {
  JsonReader r(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  LegalConsent out;
  bool seen = false;
  // The lambda gives TRY a function to return from, so a read error at any point ends in the one
  // check below.
  auto body = [&]() -> Result<void, JsonReadError> {
    TRY_VOID(r.begin_object());
    while (auto key = TRY(r.next_member())) {
      if (*key != "beta_terms_version") {
        TRY_VOID(r.skip_value());
        continue;
      }
      if (seen) return std::unexpected(r.error(JsonReadErrorKind::DuplicateField, "duplicate"));
      // Set for null as well, so a null followed by a text version is refused as a duplicate.
      seen = true;
      if (r.next_is_null()) {
        TRY_VOID(r.read_null());
      } else {
        out.beta_terms_version = TRY(r.read_string());
      }
    }
    return {};
  }();
  // at_end also refuses text after the closing brace.
  if (!body || !r.at_end()) return std::nullopt;
  return out;
}

std::string encode_legal_consent(const LegalConsent& c) {
  // dump quotes and escapes the version; it throws on text that is not valid UTF-8.
  return "{\n  \"beta_terms_version\": " + nlohmann::json(c.beta_terms_version.value_or("")).dump() + "\n}";
}

asio::awaitable<Result<Path, LegalConsentError>> legal_consent_path(const VaultPathProvider& paths, VaultIo& io) {
  auto dir = paths.account_dir();
  if (!dir) co_return std::unexpected(LegalConsentError{});
  auto made = co_await io.create_dir_all(*dir);
  if (!made) co_return std::unexpected(LegalConsentError{LegalConsentError::Kind::Io, made.error()});
  co_return *dir / kLegalConsentFileName;
}

asio::awaitable<Result<void, LegalConsentError>> accept_beta_terms(const VaultPathProvider& paths, VaultIo& io,
                                                                   std::string version) {
  auto resolved = co_await legal_consent_path(paths, io);
  auto path = CO_TRY(std::move(resolved));
  std::string text = encode_legal_consent(LegalConsent{std::move(version)});
  auto written = co_await io.write(path, Bytes(text.begin(), text.end()), WriteOptions::replace());
  if (!written) co_return std::unexpected(LegalConsentError{LegalConsentError::Kind::Io, written.error()});
  co_return Result<void, LegalConsentError>{};
}

asio::awaitable<Result<bool, LegalConsentError>> beta_terms_accepted(const VaultPathProvider& paths, VaultIo& io,
                                                                     std::string version) {
  auto resolved = co_await legal_consent_path(paths, io);
  auto path = CO_TRY(std::move(resolved));
  auto decode = [](ByteView b) -> Result<LegalConsent, int> {
    auto c = decode_legal_consent(b);
    if (!c) return std::unexpected(0);
    return std::move(*c);
  };
  auto load = co_await load_singleton(io, path, decode);
  LegalConsent* consent = load.value();
  // An exact text match: with "2" recorded, asking for "3" is false, as is a missing record or a
  // null version.
  co_return consent && consent->beta_terms_version && *consent->beta_terms_version == version;
}

}  // namespace zuvo::sync
