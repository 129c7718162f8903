// The wire side of a sync cycle: the pull of the server's listing, blob
// fetches (single and batched), the push, and the retry and batching rules
// around them. Every call blocks its thread; cycles run them on a worker.
//
// The records and status maps of each request are
// core/plugins/sync/transport/wire.h's. Two transport wrappers live here:
// IdleBoundTransport ends a cycle once no request has been answered for
// kCycleIdleLimit, AccountScopedTransport sends a person-held vault's
// requests under the person's account.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/plugins/sync/state/sync_files.h"
#include "core/plugins/sync/transport/transport.h"
#include "core/plugins/sync/transport/wire.h"
#include "protocol/hex.h"
#include "protocol/result.h"
#include "protocol/secure.h"
#include "protocol/vault_head.h"

namespace zuvo::sync {

using BlobId = std::array<uint8_t, 16>;
using AttachmentId = std::array<uint8_t, 32>;
using HeadId = std::array<uint8_t, 32>;
using PushBlob = PushBlobWire;
using NewHead = NewHeadWire;
using PushOutcome = PushAccepted;

// A served head that verified, with its order against the local vector.
struct ServedHead {
  VaultHead head;
  Bytes record;
  HeadId head_id{};
  VersionOrder order = VersionOrder::FirstEmpty;
};

struct PullPage {
  std::vector<PulledMeta> changed;
  std::vector<PulledMeta> listed;
  std::optional<ServedHead> head;
  uint64_t next_cursor = 0;
  bool head_unverified = false;
  HeadId unverified_head_id{};
};

// Checks a served head record; the cycle supplies it from the vault's key tier.
using HeadCheck = std::function<Result<VaultHead, VaultHeadError>(ByteView record)>;

struct PullInputs {
  std::string_view token;
  HeadCheck check_head;
  std::vector<VersionEntry> local_vector;
  // The notes this device holds, by the nonce it holds them at (not owned;
  // none: every listed note is new here).
  const std::map<BlobId, ContentNonce>* known_nonces = nullptr;
  bool reconcile = false;
  bool tolerate_unverified_head = false;
  // Pages beyond this many end the pull with BadResponse: a server that
  // keeps answering a growing cursor cannot hold a cycle forever.
  size_t max_pages = 100000;
};

Result<PullPage, FetchError> pull_changes(SyncTransport& t, const PullInputs& in, uint64_t cursor);
Result<PullPage, FetchError> pull_all_pages(SyncTransport& t, const PullInputs& in, uint64_t cursor);

Result<Bytes, FetchError> fetch_blob(SyncTransport& t, std::string_view token, const BlobId& id);
// NoBatchEndpoint: the server answered 404 or 405.
Result<std::variant<BlobBatch, NoBatchEndpoint>, FetchError> fetch_blob_batch(SyncTransport& t, std::string_view token,
                                                                             const std::vector<BlobId>& ids);
// The delivered bytes, the omission, or neither when the reply is silent.
std::variant<std::monostate, const Bytes*, BatchOmission::Reason> find_in_batch(const BlobBatch& batch,
                                                                                const BlobId& id);

Result<PushOutcome, PushError> push_changes(SyncTransport& t, std::string_view token, std::span<const PushBlob> blobs,
                                            const NewHead* head);
// The exchange of push_changes, for a body encode_push_req_wire made.
Result<PushOutcome, PushError> send_push_body(SyncTransport& t, std::string_view token, std::string_view body);

// Consecutive runs of at most 256 entries and 8 MiB of ciphertext (a larger
// entry alone); an empty list is one empty batch.
inline constexpr size_t kBatchMaxEntries = 256;
inline constexpr uint64_t kBatchMaxBytes = 8388608;
std::vector<std::span<const PushBlob>> split_push_batches(std::span<const PushBlob> blobs);
// How many leading sizes form the next request (at least one).
size_t next_batch_len(std::span<const uint64_t> sizes);

// The pauses before attempts 2 to 7 of a rate-limited request. Tests swap
// the sleeper for a recording one.
inline constexpr std::array<std::chrono::milliseconds, 6> kRetryPauses = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000), std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)};
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void set_retry_sleeper(Sleeper s);  // none restores the real sleep
void retry_sleep(std::chrono::milliseconds d);

// Repeats `attempt` while it fails with RateLimited, at most seven times.
template <typename T, typename E, typename F>
Result<T, E> with_rate_limit_retry(E rate_limited, F attempt) {
  auto r = attempt();
  for (auto pause : kRetryPauses) {
    if (r || r.error() != rate_limited) break;
    retry_sleep(pause);
    r = attempt();
  }
  return r;
}

Result<Bytes, FetchError> fetch_blob_with_retry(SyncTransport& t, std::string_view token, const BlobId& id);


}  // namespace zuvo::sync

namespace zuvo::sync {

// Adds "account=<value>" to the query of every path under "/sync/" or
// "/attachments/" and to "/vault.meta"; other paths pass unchanged.
std::string account_scoped_path(std::string_view path, std::string_view account);

class AccountScopedTransport final : public SyncTransport {
 public:
  AccountScopedTransport(SyncTransport& inner, std::string account) : inner_(inner), account_(std::move(account)) {}
  Result<AnswerWithHeaders, TransportError> request_with_headers(HttpMethod method, std::string_view path,
                                                                 const HeaderList& headers, ByteView body,
                                                                 Bearer bearer) override {
    return inner_.request_with_headers(method, account_scoped_path(path, account_), headers, body, bearer);
  }
  Result<EventStream, FetchError> open_event_stream(std::string_view path, Bearer bearer,
                                                    std::chrono::milliseconds read_timeout) override {
    return inner_.open_event_stream(account_scoped_path(path, account_), bearer, read_timeout);
  }
  Result<Answer, TransportError> request_with_channel_binding(HttpMethod method, std::string_view path,
                                                              Bearer bearer, std::string_view label, size_t length,
                                                              const BodyMaker& make_body) override {
    return inner_.request_with_channel_binding(method, account_scoped_path(path, account_), bearer, label, length,
                                               make_body);
  }
  void cut() override { inner_.cut(); }

 private:
  SyncTransport& inner_;
  std::string account_;
};

// Bounds a whole cycle: every answered request counts as movement; once
// nothing has moved for `idle_limit`, the request in flight is cut and every
// later one fails with Network. A trickling server keeps each read alive,
// so the per-read time-out alone never ends such a cycle.
inline constexpr std::chrono::seconds kCycleIdleLimit{300};

class IdleBoundTransport final : public SyncTransport {
 public:
  IdleBoundTransport(SyncTransport& inner, std::chrono::milliseconds idle_limit);
  ~IdleBoundTransport() override;
  IdleBoundTransport(const IdleBoundTransport&) = delete;
  IdleBoundTransport& operator=(const IdleBoundTransport&) = delete;
  Result<AnswerWithHeaders, TransportError> request_with_headers(HttpMethod method, std::string_view path,
                                                                 const HeaderList& headers, ByteView body,
                                                                 Bearer bearer) override;
  Result<EventStream, FetchError> open_event_stream(std::string_view path, Bearer bearer,
                                                    std::chrono::milliseconds read_timeout) override;
  Result<Answer, TransportError> request_with_channel_binding(HttpMethod method, std::string_view path,
                                                              Bearer bearer, std::string_view label, size_t length,
                                                              const BodyMaker& make_body) override;
  void cut() override;
  // Whether the bound ended the cycle.
  bool expired() const;

 private:
  void moved();
  void watch();

  SyncTransport& inner_;
  const std::chrono::milliseconds limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::chrono::steady_clock::time_point last_moved_;
  bool expired_ = false;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace zuvo::sync
