// Device list and approval requests.
#include "core/plugins/sync/enrolment/devices.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "protocol/json_members.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

using R = Result<void, JsonReadError>;

// Borrows the bytes without copying, so the answer's body must outlive the view and any reader
// built on it.
std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

DeviceRequestError failure(DeviceRequestError::Kind k) { return DeviceRequestError{k}; }

// A count the server may send as null, which reads as 0.
MemberRead u64_or_null_into(uint64_t& out) {
  // The reader function holds a reference to the target, so it must not be used after the struct
  // that owns the field is gone.
  return [&out](JsonReader& r) -> R {
    // The null has to be consumed as well as noticed, or the reader would still stand on it when
    // the next member is due.
    if (r.next_is_null()) {
      TRY_VOID(r.read_null());
      out = 0;
      return {};
    }
    out = TRY(r.read_u64());
    return {};
  };
}

// Shared by approve and revoke, which differ only in path. The answer's body is never looked at:
// the status alone decides, and any code other than 200, 401 and 404 counts as BadResponse.
Result<void, DeviceRequestError> device_post(SyncTransport& t, std::string_view path, std::string_view bearer,
                                             std::span<const uint8_t, 16> device_id) {
  // Hex digits need no JSON escaping, so the body can be joined by hand; 16 bytes give 32
  // characters.
  std::string body = "{\"device_id_hex\":\"" + hex_lower(device_id) + "\"}";
  auto answer = t.request(HttpMethod::Post, path, ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
                          bearer);
  // Only this kind carries a real transport cause. Errors made by failure() leave that field at
  // its default, Network, so read it only after checking the kind.
  if (!answer) return std::unexpected(DeviceRequestError{DeviceRequestError::Kind::Transport, answer.error()});
  if (answer->status == 200) return {};
  if (answer->status == 401) return std::unexpected(failure(DeviceRequestError::Kind::Unauthenticated));
  if (answer->status == 404) return std::unexpected(failure(DeviceRequestError::Kind::NotFound));
  return std::unexpected(failure(DeviceRequestError::Kind::BadResponse));
}

}  // namespace

nlohmann::ordered_json device_entry_json(const DeviceEntry& e) {
  nlohmann::ordered_json j;
  j["device_id_hex"] = e.device_id_hex;
  j["approved"] = e.approved;
  j["retired"] = e.retired;
  j["is_current"] = e.is_current;
  return j;
}

nlohmann::ordered_json account_status_json(const AccountStatusView& s) {
  nlohmann::ordered_json j;
  j["stored_bytes"] = s.stored_bytes;
  j["device_count"] = s.device_count;
  j["frozen"] = s.frozen;
  j["quota_bytes"] = s.quota_bytes;
  j["max_devices"] = s.max_devices;
  j["person"] = s.person;
  j["vault_count"] = s.vault_count;
  return j;
}

// All or nothing: one malformed entry makes the whole list none, and the entries already gathered
// are dropped.
std::optional<std::vector<DeviceEntry>> parse_devices_resp(std::string_view body) {
  std::vector<DeviceEntry> out;
  JsonReader r(body);
  auto devices = [&out](JsonReader& r) -> R {
    TRY_VOID(r.begin_array());
    while (TRY(r.has_next_element())) {
      // A new entry for each element, so an is_current that is not sent reads as false and not as
      // the previous device's value.
      DeviceEntry e;
      Member slots[] = {{"device_id_hex", true, text_into(e.device_id_hex)},
                      {"approved", true, bool_into(e.approved)},
                      {"retired", true, bool_into(e.retired)},
                      {"is_current", false, bool_into(e.is_current)}};
      TRY_VOID(read_members(r, slots));
      out.push_back(std::move(e));
    }
    return {};
  };
  Member top[] = {{"devices", false, devices}};
  // at_end() refuses a body with anything more after the closing brace, even when the object
  // itself was read well.
  if (!read_members(r, top) || !r.at_end()) return std::nullopt;
  // Sorting makes the list independent of the server's order; entries with equal ids keep the
  // order they arrived in.
  std::stable_sort(out.begin(), out.end(),
                   [](const DeviceEntry& a, const DeviceEntry& b) { return a.device_id_hex < b.device_id_hex; });
  return out;
}

// Unlike device_post, a 404 here is a BadResponse, since no single device was asked for. A 200
// whose body does not parse is reported the same way.
Result<std::vector<DeviceEntry>, DeviceRequestError> list_devices(SyncTransport& t, std::string_view bearer) {
  auto answer = t.request(HttpMethod::Get, "/auth/devices", {}, bearer);
  if (!answer) return std::unexpected(DeviceRequestError{DeviceRequestError::Kind::Transport, answer.error()});
  if (answer->status == 401) return std::unexpected(failure(DeviceRequestError::Kind::Unauthenticated));
  if (answer->status != 200) return std::unexpected(failure(DeviceRequestError::Kind::BadResponse));
  auto devices = parse_devices_resp(text_of(answer->body));
  if (!devices) return std::unexpected(failure(DeviceRequestError::Kind::BadResponse));
  return std::move(*devices);
}

Result<void, DeviceRequestError> approve_device(SyncTransport& t, std::string_view bearer,
                                                std::span<const uint8_t, 16> device_id) {
  return device_post(t, "/auth/devices/approve", bearer, device_id);
}

Result<void, DeviceRequestError> revoke_device(SyncTransport& t, std::string_view bearer,
                                               std::span<const uint8_t, 16> device_id) {
  return device_post(t, "/auth/devices/revoke", bearer, device_id);
}

// The cause of a failure is lost here, a 401 included, so a caller that must tell an expired token
// from a broken connection cannot learn it from this result.
std::optional<AccountStatusView> fetch_account_status(SyncTransport& t, std::string_view bearer) {
  auto answer = t.request(HttpMethod::Get, "/account/status", {}, bearer);
  if (!answer || answer->status != 200) return std::nullopt;
  AccountStatusView s;
  JsonReader r(text_of(answer->body));
  Member slots[] = {{"stored_bytes", true, u64_into(s.stored_bytes)}, {"device_count", true, u64_into(s.device_count)},
                  {"frozen", true, bool_into(s.frozen)},            {"quota_bytes", true, u64_into(s.quota_bytes)},
                  {"max_devices", true, u64_into(s.max_devices)},   {"person", false, bool_into(s.person)},
                  {"vault_count", false, u64_or_null_into(s.vault_count)}};
  // A failed read may already have filled some fields, so the partly filled view is dropped, not
  // returned.
  if (!read_members(r, slots) || !r.at_end()) return std::nullopt;
  return s;
}

}  // namespace zuvo::sync
