// Pairing payload and its QR rendering.
#include "core/plugins/sync/enrolment/join_qr.h"

#include <qrencode.h>

#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/account_number.h"

namespace zuvo::sync {
namespace {

// Turns a pairing request into one line of text and a QR picture, and reads such text back.
// render_join_qr takes the payload from build_join_qr, encodes it with libqrencode and hands the
// module grid to join_qr_svg. parse_join_qr maps the field layouts of the known versions onto one
// JoinQr. Writer and reader share the hex and account-number checks, so a rule changed there
// changes both. Parsing does not look at the age of a code; a caller tests that with
// join_qr_is_fresh.
constexpr char kSep = '|';
constexpr std::string_view kPrefix = "ZUQR";

using DK = QrJoinDecodeError::Kind;
std::unexpected<QrJoinDecodeError> decode_fail(DK k) { return std::unexpected(QrJoinDecodeError{k, 0}); }

bool is_lower_hex_64(std::string_view t) {
  if (t.size() != 64) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An optional "+", then one or more digits (leading zeros accepted).
template <typename T>
std::optional<T> unsigned_decimal(std::string_view t) {
  // One sign at most is dropped, so "+7" reads as 7 while "+" and "++7" are refused.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  T v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    T d = static_cast<T>(c - '0');
    // Tested before multiplying, so v cannot wrap. For 64 bits, at v = 1844674407370955161 a next
    // digit 5 gives that same number as the limit and passes; a 6 lowers the limit by one and is
    // refused.
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = static_cast<T>(v * 10 + d);
  }
  return v;
}

struct SharedFields {
  std::string endpoint;
  std::optional<std::string> pin;
  uint64_t issued_at = 0;
};
Result<SharedFields, QrJoinDecodeError> parse_join_qr_fields(std::string_view endpoint, std::string_view pin,
                                                             std::string_view issued) {
  if (endpoint.empty()) return decode_fail(DK::Malformed);
  SharedFields f;
  f.endpoint = std::string(endpoint);
  // A lone "-" stands for no pin; an empty field is not the same and fails as InvalidCertPin.
  if (pin != "-") {
    if (!is_lower_hex_64(pin)) return decode_fail(DK::InvalidCertPin);
    f.pin = std::string(pin);
  }
  auto at = unsigned_decimal<uint64_t>(issued);
  if (!at) return decode_fail(DK::Malformed);
  f.issued_at = *at;
  return f;
}

std::string_view kind_name(DK k) {
  switch (k) {
    case DK::NotAQrJoinPayload: return "NotAQrJoinPayload";
    case DK::UnsupportedVersion: return "UnsupportedVersion";
    case DK::Malformed: return "Malformed";
    case DK::InvalidAccountNumber: return "InvalidAccountNumber";
    case DK::InvalidAccountHash: return "InvalidAccountHash";
    case DK::InvalidCertPin: return "InvalidCertPin";
  }
  return "Malformed";
}

std::string shortest_fixed(double v) {
  char buf[64];
  // to_chars ignores the locale, so the SVG number has a decimal point everywhere, and without a
  // precision it writes the shortest digits that read back equal, such as 0.21875.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

constexpr std::string_view kLight = "#fbfbfa";
constexpr std::string_view kDark = "#1a1a17";
// The slash of the "Z", corner to corner of the tile. A glyph that leaves
// long dark runs through the tile's centre makes it look like a finder
// pattern to readers, which then miss the symbol.
constexpr std::string_view kMonogram = "M26 6L6 26";

}  // namespace

nlohmann::ordered_json serialize_join_qr_error(const QrJoinDecodeError& e) {
  nlohmann::ordered_json j;
  j["kind"] = std::string(kind_name(e.kind));
  if (e.kind == DK::UnsupportedVersion) j["detail"] = e.version;
  return j;
}

bool is_lower_hex_32(std::string_view t) {
  if (t.size() != 32) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> canonical_account_text(std::string_view text) {
  auto n = parse_account_number(text);
  if (!n) return std::nullopt;
  return std::string(n->canonical.begin(), n->canonical.end());
}

Result<JoinQr, JoinQrBuildError> new_join_qr(std::string endpoint_url, JoinQrKind kind, std::string value,
                                             std::optional<std::string> cert_pin_hex, uint64_t issued_at) {
  // Only the pin is checked here; value and endpoint are checked when build_join_qr writes them.
  if (cert_pin_hex && !is_lower_hex_64(*cert_pin_hex)) return std::unexpected(JoinQrBuildError::InvalidCertPin);
  return JoinQr{kind, std::move(value), std::move(endpoint_url), std::move(cert_pin_hex), issued_at};
}

Result<std::string, JoinQrBuildError> build_join_qr(const JoinQr& qr) {
  std::string value;
  char letter = 'a';
  switch (qr.kind) {
    case JoinQrKind::Account: {
      auto canonical = canonical_account_text(qr.value);
      if (!canonical) return std::unexpected(JoinQrBuildError::InvalidAccountNumber);
      value = *canonical;
      break;
    }
    case JoinQrKind::Member:
      if (!is_lower_hex_32(qr.value)) return std::unexpected(JoinQrBuildError::InvalidAccountHash);
      value = qr.value;
      letter = 'm';
      break;
    case JoinQrKind::Person:
      if (!is_lower_hex_32(qr.value)) return std::unexpected(JoinQrBuildError::InvalidPersonId);
      value = qr.value;
      letter = 'p';
      break;
  }
  // The reader splits at every separator and knows no escape, so one inside the endpoint would
  // shift the fields after it.
  if (qr.endpoint_url.find(kSep) != std::string::npos) return std::unexpected(JoinQrBuildError::EndpointHasSeparator);
  std::string pin = "-";
  if (qr.cert_pin_hex) {
    if (!is_lower_hex_64(*qr.cert_pin_hex)) return std::unexpected(JoinQrBuildError::InvalidCertPin);
    pin = *qr.cert_pin_hex;
  }
  std::string out = "ZUQR3";
  // Each field follows a separator: a member code with endpoint E, value V, no pin and time 1700
  // becomes ZUQR3|m|E|V|-|1700.
  for (const std::string& field : {std::string(1, letter), qr.endpoint_url, value, pin, std::to_string(qr.issued_at)}) {
    out.push_back(kSep);
    out += field;
  }
  return out;
}

Result<JoinQr, QrJoinDecodeError> parse_join_qr(ByteView bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.size() < 4 || text.substr(0, 4) != kPrefix) return decode_fail(DK::NotAQrJoinPayload);
  // Searching from offset 4 leaves the version between prefix and separator: "ZUQR3|" gives "3",
  // while "ZUQR|" gives empty text and ends as Malformed.
  auto first = text.find(kSep, 4);
  if (first == std::string_view::npos) return decode_fail(DK::Malformed);
  // Any version past the known ones is named as read, however large.
  auto version = unsigned_decimal<uint64_t>(text.substr(4, first - 4));
  if (!version) return decode_fail(DK::Malformed);
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(first + 1);
  while (true) {
    auto at = rest.find(kSep);
    // At the last field the position is npos and substr takes the remainder. Empty fields count:
    // "a||b" yields three.
    fields.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  JoinQr out;
  // Version 1 has no kind letter: its fields are endpoint, account number, pin and time.
  if (*version == 1) {
    if (fields.size() != 4) return decode_fail(DK::Malformed);
    auto shared = TRY(parse_join_qr_fields(fields[0], fields[2], fields[3]));
    auto canonical = canonical_account_text(fields[1]);
    if (!canonical) return decode_fail(DK::InvalidAccountNumber);
    return JoinQr{JoinQrKind::Account, *canonical, shared.endpoint, shared.pin, shared.issued_at};
  }
  if (*version == 2 || *version == 3) {
    if (fields.size() != 5) return decode_fail(DK::Malformed);
    // The shared fields are checked first, so a bad pin is reported ahead of a bad kind or value.
    auto shared = TRY(parse_join_qr_fields(fields[1], fields[3], fields[4]));
    if (fields[0].size() != 1) return decode_fail(DK::Malformed);
    JoinQr qr{JoinQrKind::Account, "", shared.endpoint, shared.pin, shared.issued_at};
    switch (fields[0][0]) {
      case 'a': {
        auto canonical = canonical_account_text(fields[2]);
        if (!canonical) return decode_fail(DK::InvalidAccountNumber);
        qr.value = *canonical;
        return qr;
      }
      case 'm':
        if (!is_lower_hex_32(fields[2])) return decode_fail(DK::InvalidAccountHash);
        qr.kind = JoinQrKind::Member;
        qr.value = std::string(fields[2]);
        return qr;
      case 'p':
        // Version 2 has no person codes, and a bad person id has no decode error of its own, so
        // both cases are Malformed.
        if (*version != 3 || !is_lower_hex_32(fields[2])) return decode_fail(DK::Malformed);
        qr.kind = JoinQrKind::Person;
        qr.value = std::string(fields[2]);
        return qr;
      default:
        return decode_fail(DK::Malformed);
    }
  }
  return std::unexpected(QrJoinDecodeError{DK::UnsupportedVersion, *version});
}

// Each subtraction runs only after the comparison before it has ruled out unsigned wrap-around. At
// now = 1000 the accepted issue times run from 820 to 1060.
bool join_qr_is_fresh(uint64_t issued_at, uint64_t now) {
  bool not_too_new = issued_at <= now || issued_at - now <= kJoinQrFutureSkewSecs;
  bool not_too_old = now <= issued_at || now - issued_at <= kJoinQrTtlSecs;
  return not_too_new && not_too_old;
}

nlohmann::ordered_json serialize_join_qr_view(const JoinQrView& v) {
  nlohmann::ordered_json j;
  j["svg"] = v.svg;
  j["payload"] = v.payload;
  j["ttl_secs"] = v.ttl_secs;
  return j;
}

std::string join_qr_svg(int w, const std::vector<bool>& dark) {
  long rounded = std::lround(w * 0.22);
  // Setting the lowest bit makes the hole's width odd like that of a QR symbol, so w - f is even
  // and the hole sits exactly in the centre. For w = 37, 8.14 rounds to 8 and becomes 9, and g is
  // 14.
  int f = static_cast<int>(rounded < 0 ? 0 : rounded) | 1;
  int g = (w - f) / 2;
  // The 8 is the quiet zone, four light modules on each side, which shifts drawn coordinates by 4.
  // d lies one module further in, leaving a light rim around the tile: w = 37 gives n = 45, c =
  // 18, d = 19.
  int n = w + 8, c = g + 4, d = g + 5;
  // The tile is drawn in a 32-unit box and spans f - 2 modules: f = 9 gives 7 / 32 = 0.21875.
  double s = static_cast<double>(f - 2) / 32.0;
  auto in_hole = [&](int i) { return i >= g && i <= g + f - 1; };
  std::string path;
  path.reserve(static_cast<size_t>(w) * static_cast<size_t>(w) * 8);
  for (int row = 0; row < w; ++row)
    for (int col = 0; col < w; ++col) {
      // Dark modules under the hole are dropped; a scanner recovers them through error correction,
      // hence level H in render_join_qr.
      if (!dark[static_cast<size_t>(row * w + col)] || (in_hole(row) && in_hole(col))) continue;
      path += "M" + std::to_string(col + 4) + " " + std::to_string(row + 4) + "h1v1h-1z";
    }
  auto q = [](auto v) {
    if constexpr (std::is_arithmetic_v<decltype(v)>) return "\"" + std::to_string(v) + "\"";
    else return "\"" + std::string(v) + "\"";
  };
  std::string svg = "<?xml version=\"1.0\" standalone=\"yes\"?>";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(n) + " " + std::to_string(n) +
         "\" shape-rendering=\"crispEdges\">";
  svg += "<rect width=" + q(n) + " height=" + q(n) + " fill=" + q(kLight) + "/>";
  svg += "<path fill=" + q(kDark) + " d=\"" + path + "\"/>";
  svg += "<rect x=" + q(c) + " y=" + q(c) + " width=" + q(f) + " height=" + q(f) + " rx=\"1.5\" fill=" + q(kLight) +
         "/>";
  svg += "<g transform=\"translate(" + std::to_string(d) + " " + std::to_string(d) + ") scale(" + shortest_fixed(s) +
         ")\" shape-rendering=\"geometricPrecision\">";
  svg += "<rect width=\"32\" height=\"32\" rx=\"6\" fill=" + q(kDark) + "/>";
  svg += "<path d=" + q(kMonogram) + " fill=\"none\" stroke=" + q(kLight) +
         " stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>";
  svg += "</g></svg>";
  return svg;
}

std::optional<JoinQrView> render_join_qr(const JoinQr& qr) {
  auto payload = build_join_qr(qr);
  if (!payload) return std::nullopt;
  // Version 0 lets the library pick the smallest symbol that fits, and the final 1 keeps letter
  // case, which the lowercase hex fields need. A payload too long for level H comes back as null.
  QRcode* code = QRcode_encodeString(payload->c_str(), 0, QR_ECLEVEL_H, QR_MODE_8, 1);
  if (!code) return std::nullopt;
  int w = code->width;
  std::vector<bool> dark(static_cast<size_t>(w) * static_cast<size_t>(w));
  // The lowest bit of a module byte says dark; the other bits describe the module's role and must
  // be masked off.
  for (size_t i = 0; i < dark.size(); ++i) dark[i] = (code->data[i] & 1) != 0;
  QRcode_free(code);
  return JoinQrView{join_qr_svg(w, dark), std::move(*payload), kJoinQrTtlSecs};
}

}  // namespace zuvo::sync
