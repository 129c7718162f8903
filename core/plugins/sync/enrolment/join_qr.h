// The pairing payload a second device scans to join: "ZUQR3|kind|endpoint|
// value|pin|issued_at", its reader (versions 1 to 3), and its rendering as
// an SVG QR code at level H with a light centre hole carrying the monogram.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::sync {

enum class JoinQrKind : uint8_t { Account, Member, Person };

struct JoinQr {
  JoinQrKind kind = JoinQrKind::Account;
  std::string value;  // canonical account number, account hash or person id
  std::string endpoint_url;
  std::optional<std::string> cert_pin_hex;
  uint64_t issued_at = 0;
  bool operator==(const JoinQr&) const = default;
};

struct QrJoinDecodeError {
  enum class Kind : uint8_t {
    NotAQrJoinPayload,
    UnsupportedVersion,
    Malformed,
    InvalidAccountNumber,
    InvalidAccountHash,
    InvalidCertPin,
  };
  Kind kind = Kind::Malformed;
  uint64_t version = 0;  // UnsupportedVersion only
  bool operator==(const QrJoinDecodeError&) const = default;
};
// {"kind": name} and, for UnsupportedVersion, "detail": the version.
nlohmann::ordered_json serialize_join_qr_error(const QrJoinDecodeError& e);

enum class JoinQrBuildError : uint8_t {
  InvalidAccountNumber,
  InvalidAccountHash,
  InvalidPersonId,
  EndpointHasSeparator,
  InvalidCertPin,
};

bool is_lower_hex_32(std::string_view text);
std::optional<std::string> canonical_account_text(std::string_view text);

Result<JoinQr, JoinQrBuildError> new_join_qr(std::string endpoint_url, JoinQrKind kind, std::string value,
                                             std::optional<std::string> cert_pin_hex, uint64_t issued_at);
Result<std::string, JoinQrBuildError> build_join_qr(const JoinQr& qr);
Result<JoinQr, QrJoinDecodeError> parse_join_qr(ByteView payload);

// Fresh when issued at most 60 s ahead of `now` and at most 180 s behind it.
inline constexpr uint64_t kJoinQrTtlSecs = 180;
inline constexpr uint64_t kJoinQrFutureSkewSecs = 60;
bool join_qr_is_fresh(uint64_t issued_at, uint64_t now_secs);

struct JoinQrView {
  std::string svg;
  std::string payload;
  uint64_t ttl_secs = kJoinQrTtlSecs;
};
nlohmann::ordered_json serialize_join_qr_view(const JoinQrView& v);

// None when the payload cannot be written or does not fit a level-H symbol.
std::optional<JoinQrView> render_join_qr(const JoinQr& qr);
// The SVG document of a symbol of width `w` (row-major, true = dark).
std::string join_qr_svg(int width, const std::vector<bool>& dark);

}  // namespace zuvo::sync
