// Sync server wire records.
#include "core/plugins/sync/transport/wire.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <span>

#include "protocol/json_members.h"
#include "protocol/base64.h"
#include "protocol/hex.h"
#include "protocol/json_reader.h"

namespace zuvo::sync {
namespace {

using ReadResult = Result<void, JsonReadError>;
using FieldRead = MemberRead;
using Field = Member;

// The returned reader keeps a reference to out, so it must run while the record is alive; here
// each field table is used up before its function returns. A JSON null clears the value, and a
// string replaces it.
FieldRead nullable_text(std::optional<std::string>& out) {
  return [&out](JsonReader& r) -> ReadResult {
    if (r.next_is_null()) {
      out.reset();
      return r.read_null();
    }
    out = TRY(r.read_string());
    return {};
  };
}
template <typename T>
FieldRead list(std::vector<T>& out, std::function<ReadResult(JsonReader&, T&)> element) {
  // Each element is appended first and then filled in place. If one fails, a half-filled element
  // stays in the list, which does no harm because read_whole discards the whole record on error.
  return [&out, element = std::move(element)](JsonReader& r) -> ReadResult {
    TRY_VOID(r.begin_array());
    while (TRY(r.has_next_element())) TRY_VOID(element(r, out.emplace_back()));
    return {};
  };
}

// The field table holds references into m, so it is built anew for each element and never outlives
// the call.
ReadResult read_meta(JsonReader& r, SyncMetaWire& m) {
  Field f[] = {{"uuid_hex", true, text_into(m.uuid_hex)},
               {"version", true, u64_into(m.version)},
               {"content_nonce_hex", true, text_into(m.content_nonce_hex)},
               {"size", false, u64_into(m.size)},
               {"attachment_id_hex", false, nullable_text(m.attachment_id_hex)}};
  return read_record(r, f);
}

ReadResult read_head(JsonReader& r, HeadWire& h) {
  Field f[] = {{"record_b64", true, text_into(h.record_b64)}, {"head_id_hex", true, text_into(h.head_id_hex)}};
  return read_record(r, f);
}

ReadResult read_push_result(JsonReader& r, PushResultWire& p) {
  Field f[] = {{"blob_id_hex", true, text_into(p.blob_id_hex)}, {"version", true, u64_into(p.version)}};
  return read_record(r, f);
}

ReadResult read_batch_entry(JsonReader& r, BlobBatchEntryWire& e) {
  Field f[] = {{"blob_id_hex", true, text_into(e.blob_id_hex)}, {"ciphertext_b64", true, text_into(e.ciphertext_b64)}};
  return read_record(r, f);
}

ReadResult read_batch_omitted(JsonReader& r, BlobBatchOmittedWire& e) {
  Field f[] = {{"blob_id_hex", true, text_into(e.blob_id_hex)}, {"error_code", false, text_into(e.error_code)}};
  return read_record(r, f);
}

// The whole body is one record; only white space may follow it.
template <typename T>
Result<T, WireReadError> read_whole(std::string_view body, std::function<ReadResult(JsonReader&, T&)> read) {
  // The record starts value-initialised, so members that no field reader touches keep their
  // defaults. Every kind of read failure becomes the same WireReadError, and a partly read record
  // is never returned.
  T out{};
  JsonReader r(body);
  if (!read(r, out) || !r.at_end()) return std::unexpected(WireReadError{});
  return out;
}

// Only a view of the body, which must stay alive while it is being parsed.
std::string_view as_text(ByteView body) { return {reinterpret_cast<const char*>(body.data()), body.size()}; }

// The text must decode to exactly N bytes, so hex_n<16> wants 32 digits; a shorter or longer id is
// refused, not padded or cut.
template <size_t N>
std::optional<std::array<uint8_t, N>> hex_n(std::string_view text) {
  auto bytes = decode_hex_exact(text, N);
  if (!bytes) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Gives nothing when the body is not a readable error record. Callers compare the result directly
// with a code, and an empty optional equals no string, so they drop to their default.
std::optional<std::string> error_code_of(ByteView body) {
  auto err = parse_err_body_wire(as_text(body));
  if (!err) return std::nullopt;
  return err->error_code;
}

// 401 to any sync call.
template <typename E>
E unauthorised(ByteView body) {
  // An unreadable body therefore counts as Unauthenticated. The template fits both error enums
  // because each has these two names.
  return error_code_of(body) == "device_revoked" ? E::DeviceRevoked : E::Unauthenticated;
}

}  // namespace

Result<PullRespWire, WireReadError> parse_pull_resp_wire(std::string_view body) {
  return read_whole<PullRespWire>(body, [](JsonReader& r, PullRespWire& p) {
    Field f[] = {{"metas", false, list<SyncMetaWire>(p.metas, read_meta)},
                 {"next_cursor", true, u64_into(p.next_cursor)},
                 {"head", false, [&p](JsonReader& rr) -> ReadResult {
                    // An explicit null means no head, just as a missing member leaves p.head
                    // empty; otherwise the head is built in place and then read.
                    if (rr.next_is_null()) {
                      p.head.reset();
                      return rr.read_null();
                    }
                    return read_head(rr, p.head.emplace());
                  }}};
    return read_record(r, f);
  });
}

Result<PushRespWire, WireReadError> parse_push_resp_wire(std::string_view body) {
  return read_whole<PushRespWire>(body, [](JsonReader& r, PushRespWire& p) {
    Field f[] = {{"results", false, list<PushResultWire>(p.results, read_push_result)},
                 {"head_id_hex", false, text_into(p.head_id_hex)}};
    return read_record(r, f);
  });
}

Result<BlobBatchWire, WireReadError> parse_blob_batch_wire(std::string_view body) {
  return read_whole<BlobBatchWire>(body, [](JsonReader& r, BlobBatchWire& b) {
    Field f[] = {{"blobs", false, list<BlobBatchEntryWire>(b.blobs, read_batch_entry)},
                 {"omitted", false, list<BlobBatchOmittedWire>(b.omitted, read_batch_omitted)}};
    return read_record(r, f);
  });
}

Result<BlobWire, WireReadError> parse_blob_wire(std::string_view body) {
  return read_whole<BlobWire>(body, [](JsonReader& r, BlobWire& b) {
    Field f[] = {{"ciphertext_b64", true, text_into(b.ciphertext_b64)}};
    return read_record(r, f);
  });
}

Result<ErrBodyWire, WireReadError> parse_err_body_wire(std::string_view body) {
  return read_whole<ErrBodyWire>(body, [](JsonReader& r, ErrBodyWire& e) {
    Field f[] = {{"error_code", false, text_into(e.error_code)}};
    return read_record(r, f);
  });
}

Result<SyncMetaWire, WireReadError> parse_sync_meta_wire(std::string_view body) {
  return read_whole<SyncMetaWire>(body, read_meta);
}

// Written field by field: hex and base64 need no escapes, and a batch's
// ciphertext is copied once, into the body, instead of through a JSON tree.
std::string encode_push_req_wire(std::span<const PushBlobWire> blobs, const NewHeadWire* new_head) {
  // An estimate to avoid repeated growth, not a limit. Base64 turns every 3 bytes, rounded up,
  // into 4 characters: 1,000 bytes of ciphertext need 334 groups, or 1,336 characters, plus 200
  // for the other members.
  size_t size = 32;
  for (const auto& b : blobs) size += 200 + (b.ciphertext.size() + 2) / 3 * 4;
  if (new_head) size += 160 + (new_head->record.size() + 2) / 3 * 4;
  std::string out;
  out.reserve(size);
  // Nothing is escaped here, so keys and values must not contain quotes, backslashes or control
  // characters. Hex, base64 and the fixed keys meet that.
  auto text = [&out](std::string_view key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":\"";
    out += value;
    out += '"';
  };
  out += "{\"blobs\":[";
  for (size_t i = 0; i < blobs.size(); ++i) {
    const PushBlobWire& b = blobs[i];
    // The comma goes before every blob except the first, so an empty batch gives a plain empty
    // array.
    out += i == 0 ? "{" : ",{";
    text("blob_id_hex", hex_lower(b.blob_id));
    out += ",\"base_version\":";
    out += std::to_string(b.base_version);
    out += ',';
    text("content_nonce_hex", hex_lower(b.content_nonce));
    out += ',';
    text("ciphertext_b64", base64_encode(b.ciphertext));
    // Optional members are left out instead of being written as false or null: tombstone appears
    // only when set, and the attachment id only when there is one.
    if (b.tombstone) out += ",\"tombstone\":true";
    if (b.attachment_id) {
      out += ',';
      text("attachment_id_hex", hex_lower(*b.attachment_id));
    }
    out += '}';
  }
  out += ']';
  // A null new_head leaves the member out entirely, so with no blobs either the body is just
  // {"blobs":[]}.
  if (new_head) {
    out += ",\"new_head\":{";
    text("prev_head_hash_hex", hex_lower(new_head->prev_head_hash));
    out += ',';
    text("record_b64", base64_encode(new_head->record));
    out += '}';
  }
  out += '}';
  return out;
}

// Passes a pointer into req, or null when no new head is set; it is used only during the call.
std::string encode_push_req_wire(const PushReqWire& req) {
  return encode_push_req_wire(req.blobs, req.new_head ? &*req.new_head : nullptr);
}

std::string encode_blob_batch_req_wire(const std::vector<std::array<uint8_t, 16>>& blob_ids) {
  // Starting from an explicit array makes an empty id list encode as [] and not as null.
  nlohmann::ordered_json ids = nlohmann::ordered_json::array();
  for (const auto& id : blob_ids) ids.push_back(hex_lower(id));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["blob_ids_hex"] = std::move(ids);
  return j.dump();
}

// Cursor 42 with reconcile gives "/sync/pull?cursor=42&reconcile=1"; without it the parameter is
// absent, not 0.
std::string pull_target(uint64_t cursor, bool reconcile) {
  std::string t = "/sync/pull?cursor=" + std::to_string(cursor);
  if (reconcile) t += "&reconcile=1";
  return t;
}

// The 16 bytes become 32 lowercase hex digits, which need no URL escaping.
std::string blob_target(std::span<const uint8_t, 16> blob_id) {
  return "/sync/blob?id=" + hex_lower(ByteView(blob_id.data(), blob_id.size()));
}

// A 200 is accepted whole or not at all. One malformed id, nonce or head makes it BadResponse, so
// the caller never gets a next_cursor that moves past an entry it could not read.
Result<PulledChanges, FetchError> pull_reply(uint16_t status, ByteView body) {
  switch (status) {
    case 200: {
      auto wire = parse_pull_resp_wire(as_text(body));
      if (!wire) return std::unexpected(FetchError::BadResponse);
      PulledChanges out;
      out.next_cursor = wire->next_cursor;
      for (const auto& m : wire->metas) {
        PulledMeta p;
        auto id = hex_n<16>(m.uuid_hex);
        auto nonce = hex_n<24>(m.content_nonce_hex);
        if (!id || !nonce) return std::unexpected(FetchError::BadResponse);
        p.blob_id = *id;
        p.content_nonce = *nonce;
        p.version = m.version;
        p.size = m.size;
        // An absent or null attachment id is fine and leaves p.attachment_id unset, but one that
        // is present must be 64 hex digits.
        if (m.attachment_id_hex) {
          auto att = hex_n<32>(*m.attachment_id_hex);
          if (!att) return std::unexpected(FetchError::BadResponse);
          p.attachment_id = *att;
        }
        out.metas.push_back(p);
      }
      if (wire->head) {
        // The head is refused unless both parts decode: the record as strict base64 and the id as
        // exactly 32 bytes.
        auto record = base64_decode_strict(wire->head->record_b64);
        auto head_id = hex_n<32>(wire->head->head_id_hex);
        if (!record || !head_id) return std::unexpected(FetchError::BadResponse);
        out.head = PulledHead{std::move(*record), *head_id};
      }
      return out;
    }
    case 401:
      return std::unexpected(unauthorised<FetchError>(body));
    case 410:
      return std::unexpected(FetchError::CursorExpired);
    case 429:
      return std::unexpected(FetchError::RateLimited);
    // For other statuses the error code in the body decides, so a 400 carrying "cursor_expired"
    // still ends as CursorExpired. An unknown or missing code gives BadResponse.
    default: {
      auto code = error_code_of(body);
      if (code == "cursor_expired") return std::unexpected(FetchError::CursorExpired);
      if (code == "device_revoked") return std::unexpected(FetchError::DeviceRevoked);
      if (code == "unauthenticated") return std::unexpected(FetchError::Unauthenticated);
      return std::unexpected(FetchError::BadResponse);
    }
  }
}

// Status 410 means something else here than in pull_reply: the blob is gone, not the cursor. Apart
// from 401, failures are judged by status alone.
Result<Bytes, FetchError> blob_reply(uint16_t status, ByteView body) {
  switch (status) {
    case 200: {
      auto wire = parse_blob_wire(as_text(body));
      if (!wire) return std::unexpected(FetchError::BadResponse);
      auto bytes = base64_decode_strict(wire->ciphertext_b64);
      if (!bytes) return std::unexpected(FetchError::BadResponse);
      return std::move(*bytes);
    }
    case 401:
      return std::unexpected(unauthorised<FetchError>(body));
    case 404:
      return std::unexpected(FetchError::BlobNotFound);
    case 410:
      return std::unexpected(FetchError::BlobReclaimed);
    case 429:
      return std::unexpected(FetchError::RateLimited);
    default:
      return std::unexpected(FetchError::BadResponse);
  }
}

Result<std::variant<BlobBatch, NoBatchEndpoint>, FetchError> blob_batch_reply(uint16_t status, ByteView body) {
  switch (status) {
    case 200: {
      auto wire = parse_blob_batch_wire(as_text(body));
      if (!wire) return std::unexpected(FetchError::BadResponse);
      BlobBatch out;
      for (const auto& b : wire->blobs) {
        auto id = hex_n<16>(b.blob_id_hex);
        auto bytes = base64_decode_strict(b.ciphertext_b64);
        // One undecodable blob rejects the whole batch, including those already collected in out.
        if (!id || !bytes) return std::unexpected(FetchError::BadResponse);
        out.blobs.push_back(BatchedBlob{*id, std::move(*bytes)});
      }
      for (const auto& o : wire->omitted) {
        auto id = hex_n<16>(o.blob_id_hex);
        if (!id) return std::unexpected(FetchError::BadResponse);
        // An unknown or empty code becomes Other and does not fail the batch, so a new server
        // reason costs only that entry. The id still has to be valid.
        auto reason = o.error_code == "not_found"        ? BatchOmission::Reason::NotFound
                      : o.error_code == "blob_reclaimed" ? BatchOmission::Reason::Reclaimed
                                                         : BatchOmission::Reason::Other;
        out.omitted.push_back(BatchOmission{*id, reason});
      }
      return out;
    }
    case 401:
      return std::unexpected(unauthorised<FetchError>(body));
    case 404:
    case 405:
      // Returned as a value, not an error, so the caller can tell a server without this endpoint
      // from a request that failed.
      return NoBatchEndpoint{};
    case 429:
      return std::unexpected(FetchError::RateLimited);
    default:
      return std::unexpected(FetchError::BadResponse);
  }
}

// As with a pull, one bad id in a 200 reply makes all of it BadResponse, even though the server
// has answered with success. Results keep the order the server sent.
Result<PushAccepted, PushError> push_reply(uint16_t status, ByteView body) {
  switch (status) {
    case 200: {
      auto wire = parse_push_resp_wire(as_text(body));
      if (!wire) return std::unexpected(PushError::BadResponse);
      PushAccepted out;
      for (const auto& r : wire->results) {
        auto id = hex_n<16>(r.blob_id_hex);
        if (!id) return std::unexpected(PushError::BadResponse);
        out.results.emplace_back(*id, r.version);
      }
      // An empty id means the reply named no head and leaves out.head_id unset; anything else must
      // be 64 hex digits.
      if (!wire->head_id_hex.empty()) {
        auto head = hex_n<32>(wire->head_id_hex);
        if (!head) return std::unexpected(PushError::BadResponse);
        out.head_id = *head;
      }
      return out;
    }
    case 401:
      return std::unexpected(unauthorised<PushError>(body));
    case 403:
      return std::unexpected(PushError::Frozen);
    case 409:
      // Only "head_stale" selects HeadStale. A 409 with another code or an unreadable body counts
      // as BlobStale.
      return std::unexpected(error_code_of(body) == "head_stale" ? PushError::HeadStale : PushError::BlobStale);
    case 413:
      return std::unexpected(PushError::PayloadTooLarge);
    case 429:
      return std::unexpected(PushError::RateLimited);
    case 507:
      return std::unexpected(PushError::QuotaExceeded);
    default:
      return std::unexpected(PushError::BadResponse);
  }
}

// Sees the status only, so a 401 is always Unauthenticated here and never DeviceRevoked, and codes
// such as 429 or 507 end as BadResponse.
Result<void, PushError> vault_meta_upload_reply(uint16_t status) {
  if (status == 200) return {};
  if (status == 401) return std::unexpected(PushError::Unauthenticated);
  return std::unexpected(PushError::BadResponse);
}

Result<void, PushError> put_vault_meta(SyncTransport& transport, ByteView vault_meta, std::string_view bearer) {
  auto answer = transport.request(HttpMethod::Put, kVaultMetaTarget, vault_meta, bearer);
  // Transport failures keep their number across the enums: Tls is 2 and becomes TransportTls, also
  // 2.
  if (!answer) return std::unexpected(push_transport(answer.error()));
  return vault_meta_upload_reply(answer->status);
}

}  // namespace zuvo::sync
