// What crosses the sync endpoints: the reply records read from the server
// (strict readers over the whole body), the request bodies written to it
// (compact JSON, keys in their fixed order), the request targets, and the
// way each HTTP status becomes a FetchError or PushError.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/plugins/sync/transport/transport.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::sync {

// ------------------------------------------------------------ replies

struct SyncMetaWire {
  std::string uuid_hex;
  uint64_t version = 0;
  std::string content_nonce_hex;
  uint64_t size = 0;
  std::optional<std::string> attachment_id_hex;
  bool operator==(const SyncMetaWire&) const = default;
};

struct HeadWire {
  std::string record_b64;
  std::string head_id_hex;
  bool operator==(const HeadWire&) const = default;
};

struct PullRespWire {
  std::vector<SyncMetaWire> metas;
  uint64_t next_cursor = 0;
  std::optional<HeadWire> head;
  bool operator==(const PullRespWire&) const = default;
};

struct PushResultWire {
  std::string blob_id_hex;
  uint64_t version = 0;
  bool operator==(const PushResultWire&) const = default;
};

struct PushRespWire {
  std::vector<PushResultWire> results;
  std::string head_id_hex;
  bool operator==(const PushRespWire&) const = default;
};

struct BlobBatchEntryWire {
  std::string blob_id_hex;
  std::string ciphertext_b64;
  bool operator==(const BlobBatchEntryWire&) const = default;
};

struct BlobBatchOmittedWire {
  std::string blob_id_hex;
  std::string error_code;
  bool operator==(const BlobBatchOmittedWire&) const = default;
};

struct BlobBatchWire {
  std::vector<BlobBatchEntryWire> blobs;
  std::vector<BlobBatchOmittedWire> omitted;
  bool operator==(const BlobBatchWire&) const = default;
};

struct BlobWire {
  std::string ciphertext_b64;
};

struct ErrBodyWire {
  std::string error_code;
};

// A reading failure carries nothing: callers make it BadResponse.
struct WireReadError {};

// Each reader takes the whole body: an object (keys in any order, unknown
// ones skipped, none twice) or an array of the fields in table order.
Result<PullRespWire, WireReadError> parse_pull_resp_wire(std::string_view body);
Result<PushRespWire, WireReadError> parse_push_resp_wire(std::string_view body);
Result<BlobBatchWire, WireReadError> parse_blob_batch_wire(std::string_view body);
Result<BlobWire, WireReadError> parse_blob_wire(std::string_view body);
Result<ErrBodyWire, WireReadError> parse_err_body_wire(std::string_view body);
Result<SyncMetaWire, WireReadError> parse_sync_meta_wire(std::string_view body);

// ------------------------------------------------------------ requests

struct PushBlobWire {
  std::array<uint8_t, 16> blob_id{};
  uint64_t base_version = 0;
  std::array<uint8_t, 24> content_nonce{};
  Bytes ciphertext;
  bool tombstone = false;
  std::optional<std::array<uint8_t, 32>> attachment_id;
};

struct NewHeadWire {
  std::array<uint8_t, 32> prev_head_hash{};  // all zero when there is none
  Bytes record;
};

struct PushReqWire {
  std::vector<PushBlobWire> blobs;
  std::optional<NewHeadWire> new_head;
};

std::string encode_push_req_wire(const PushReqWire& req);
std::string encode_push_req_wire(std::span<const PushBlobWire> blobs, const NewHeadWire* new_head);
std::string encode_blob_batch_req_wire(const std::vector<std::array<uint8_t, 16>>& blob_ids);

// "/sync/pull?cursor=N" (+ "&reconcile=1"), "/sync/blob?id=<32 lowercase hex>".
std::string pull_target(uint64_t cursor, bool reconcile);
std::string blob_target(std::span<const uint8_t, 16> blob_id);
inline constexpr std::string_view kBlobBatchTarget = "/sync/blobs";
inline constexpr std::string_view kPushTarget = "/sync/push";
inline constexpr std::string_view kVaultMetaTarget = "/vault.meta";

// ------------------------------------------------------------ statuses

// A decoded pull reply: every hex field at its length (head id checked
// against the record's digest by the pull, not here).
struct PulledMeta {
  std::array<uint8_t, 16> blob_id{};
  uint64_t version = 0;
  std::array<uint8_t, 24> content_nonce{};
  uint64_t size = 0;
  std::optional<std::array<uint8_t, 32>> attachment_id;
};
struct PulledHead {
  Bytes record;
  std::array<uint8_t, 32> head_id{};
};
struct PulledChanges {
  std::vector<PulledMeta> metas;
  uint64_t next_cursor = 0;
  std::optional<PulledHead> head;
};
struct BatchedBlob {
  std::array<uint8_t, 16> blob_id{};
  Bytes ciphertext;
};
struct BatchOmission {
  std::array<uint8_t, 16> blob_id{};
  enum class Reason : uint8_t { NotFound, Reclaimed, Other } reason = Reason::Other;
};
struct BlobBatch {
  std::vector<BatchedBlob> blobs;
  std::vector<BatchOmission> omitted;
};
// 404 / 405 to a batch: the server has no batch endpoint.
struct NoBatchEndpoint {};
struct PushAccepted {
  std::vector<std::pair<std::array<uint8_t, 16>, uint64_t>> results;
  std::optional<std::array<uint8_t, 32>> head_id;  // none for an empty text
};

Result<PulledChanges, FetchError> pull_reply(uint16_t status, ByteView body);
Result<Bytes, FetchError> blob_reply(uint16_t status, ByteView body);
Result<std::variant<BlobBatch, NoBatchEndpoint>, FetchError> blob_batch_reply(uint16_t status, ByteView body);
Result<PushAccepted, PushError> push_reply(uint16_t status, ByteView body);
Result<void, PushError> vault_meta_upload_reply(uint16_t status);

// Blocking: PUT "/vault.meta" with the file's bytes unchanged.
Result<void, PushError> put_vault_meta(SyncTransport& transport, ByteView vault_meta, std::string_view bearer);

}  // namespace zuvo::sync
