// Pull, blob fetch, push and their retry and batching rules.
#include "core/plugins/sync/state/engine.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/log.h"

namespace zuvo::sync {
namespace {

constexpr std::string_view kTarget = "zuvo_core::plugins::sync::engine";

ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::mutex& sleeper_mutex() {
  static std::mutex m;
  return m;
}
Sleeper& sleeper() {
  static auto* s = new Sleeper();  // lives for the whole process, as its lock does
  return *s;
}

}  // namespace

void set_retry_sleeper(Sleeper s) {
  std::lock_guard lock(sleeper_mutex());
  sleeper() = std::move(s);
}

void retry_sleep(std::chrono::milliseconds d) {
  Sleeper s;
  {
    // The sleeper is copied under the lock and called outside it, so a long pause does not block
    // set_retry_sleeper, and a sleeper may itself call it.
    std::lock_guard lock(sleeper_mutex());
    s = sleeper();
  }
  if (s) s(d);
  else std::this_thread::sleep_for(d);
}

// ---- pull

Result<PullPage, FetchError> pull_changes(SyncTransport& t, const PullInputs& in, uint64_t cursor) {
  auto answer = t.request(HttpMethod::Get, pull_target(cursor, in.reconcile), {}, in.token);
  if (!answer) return std::unexpected(fetch_transport(answer.error()));
  auto reply = pull_reply(answer->status, answer->body);
  if (!reply) return std::unexpected(reply.error());
  PullPage page;
  page.next_cursor = reply->next_cursor;
  if (reply->head) {
    Bytes& record = reply->head->record;
    // Without a checker the head counts as unverified, with AuthorUnknown as the cause.
    auto verified = in.check_head ? in.check_head(record) : std::unexpected(VaultHeadError::AuthorUnknown);
    HeadId computed = sha256_digest(record);
    // The digest check comes before the verification result is looked at, so a record that does
    // not match its stated id fails even when unverified heads are tolerated.
    if (computed != reply->head->head_id) return std::unexpected(FetchError::HeadIdMismatch);
    if (!verified) {
      if (in.tolerate_unverified_head) {
        // A tolerated head is reported by its id alone: page.head stays empty and the rollback
        // check below is not reached.
        page.head_unverified = true;
        page.unverified_head_id = computed;
      } else {
        // The size test guards both the read at index 3400 and the 16 bytes from 3373 that the log
        // line takes.
        bool device_signed = record.size() >= 3401 && record[3400] == 3;
        VaultHeadError e = verified.error();
        // These two causes get an error of their own, so the caller can tell an unresolved signer
        // from a head that is plainly invalid.
        if (device_signed && (e == VaultHeadError::SignatureMismatch || e == VaultHeadError::AuthorUnknown)) {
          log_event(LogLevel::Warn, kTarget,
                    {{"message", "the head names a device this vault context cannot verify; fetching the "
                                 "device-binding store"},
                     {"stage", "sync_pull"},
                     {"event", "head_signer_unresolved"},
                     {"cause", e == VaultHeadError::SignatureMismatch ? "signature_mismatch" : "author_unknown"},
                     {"format", std::to_string(record[3400])},
                     {"signer", hex_lower(ByteView(record.data() + 3373, 16))}});
          return std::unexpected(FetchError::HeadSignerUnknown);
        }
        return std::unexpected(FetchError::HeadInvalid);
      }
    } else {
      VersionOrder order = compare_version_vectors(verified->version_vector, in.local_vector);
      // Behind: the local vector is ahead for some device and the head for none.
      if (order == VersionOrder::NotAhead && !in.local_vector.empty() &&
          compare_version_vectors(in.local_vector, verified->version_vector) == VersionOrder::Ahead)
        return std::unexpected(FetchError::RollbackRejected);
      // The record is moved out only now, after its digest and the signer bytes have been read
      // from it.
      page.head = ServedHead{std::move(*verified), std::move(record), computed, order};
    }
  }
  // A note is new here when its id is unknown or is held at another nonce; the same id at the same
  // nonce is only listed.
  auto changed_here = [&in](const auto& m) {
    if (!in.known_nonces) return true;
    auto held = in.known_nonces->find(m.blob_id);
    return held == in.known_nonces->end() || held->second != m.content_nonce;
  };
  for (auto& m : reply->metas) {
    // The copy into changed has to come before the move into listed, which empties the meta.
    if (changed_here(m)) page.changed.push_back(m);
    page.listed.push_back(std::move(m));
  }
  return page;
}

Result<PullPage, FetchError> pull_all_pages(SyncTransport& t, const PullInputs& in, uint64_t cursor) {
  // Keyed by id, so a note that appears on several pages is returned once, with the meta from the
  // latest page, and the results come out in id order.
  std::map<BlobId, PulledMeta> changed, listed;
  PullPage out;
  uint64_t c = cursor;
  for (size_t pages = 0;; ++pages) {
    if (pages >= in.max_pages) return std::unexpected(FetchError::BadResponse);
    auto page = pull_changes(t, in, c);
    // One failed page fails the whole pull; what the earlier pages brought is dropped.
    if (!page) return std::unexpected(page.error());
    for (auto& m : page->changed) changed[m.blob_id] = m;
    for (auto& m : page->listed) listed[m.blob_id] = m;
    // The head from the latest page that carries one wins.
    if (page->head) out.head = std::move(page->head);
    if (page->head_unverified) {
      out.head_unverified = true;
      out.unverified_head_id = page->unverified_head_id;
    }
    out.next_cursor = page->next_cursor;
    // The end is a cursor that did not advance. Starting at 10 with answers 25, 40 and 40, the
    // third request ends the loop and 40 is handed on.
    if (page->next_cursor <= c) break;
    c = page->next_cursor;
  }
  for (auto& [id, m] : changed) out.changed.push_back(std::move(m));
  for (auto& [id, m] : listed) out.listed.push_back(std::move(m));
  return out;
}

// ---- blob fetches

Result<Bytes, FetchError> fetch_blob(SyncTransport& t, std::string_view token, const BlobId& id) {
  auto answer = t.request(HttpMethod::Get, blob_target(id), {}, token);
  if (!answer) return std::unexpected(fetch_transport(answer.error()));
  return blob_reply(answer->status, answer->body);
}

// Seven attempts have 7.75 seconds of pauses between them at most. Any error other than
// RateLimited is returned at once.
Result<Bytes, FetchError> fetch_blob_with_retry(SyncTransport& t, std::string_view token, const BlobId& id) {
  return with_rate_limit_retry<Bytes, FetchError>(FetchError::RateLimited, [&] { return fetch_blob(t, token, id); });
}

Result<std::variant<BlobBatch, NoBatchEndpoint>, FetchError> fetch_blob_batch(SyncTransport& t, std::string_view token,
                                                                             const std::vector<BlobId>& ids) {
  std::string body = encode_blob_batch_req_wire(ids);
  auto answer = t.request(HttpMethod::Post, kBlobBatchTarget, bytes_of(body), token);
  if (!answer) return std::unexpected(fetch_transport(answer.error()));
  return blob_batch_reply(answer->status, answer->body);
}

// The pointer refers into the batch and is valid only while the batch lives unchanged. An id both
// delivered and omitted counts as delivered.
std::variant<std::monostate, const Bytes*, BatchOmission::Reason> find_in_batch(const BlobBatch& batch,
                                                                                const BlobId& id) {
  for (const auto& b : batch.blobs)
    if (b.blob_id == id) return &b.ciphertext;
  for (const auto& o : batch.omitted)
    if (o.blob_id == id) return o.reason;
  return std::monostate{};
}

// ---- attachments

// ---- push

Result<PushOutcome, PushError> send_push_body(SyncTransport& t, std::string_view token, std::string_view body) {
  // One exchange with no retry of its own; a rate-limited push goes straight back to the caller.
  auto answer = t.request(HttpMethod::Post, kPushTarget, bytes_of(body), token);
  if (!answer) return std::unexpected(push_transport(answer.error()));
  return push_reply(answer->status, answer->body);
}

Result<PushOutcome, PushError> push_changes(SyncTransport& t, std::string_view token, std::span<const PushBlob> blobs,
                                            const NewHead* head) {
  return send_push_body(t, token, encode_push_req_wire(blobs, head));
}

// The batches are views into the caller's blobs, not copies, so the blobs must outlive them.
std::vector<std::span<const PushBlob>> split_push_batches(std::span<const PushBlob> blobs) {
  std::vector<std::span<const PushBlob>> out;
  size_t start = 0, count = 0;
  uint64_t total = 0;
  for (size_t i = 0; i < blobs.size(); ++i) {
    uint64_t len = blobs[i].ciphertext.size();
    // The count test lets an oversized blob enter an empty batch instead of closing batches
    // forever. With 5, 2 and 4 MiB, the first two make 7 MiB and the third would make 11, so it
    // opens a new batch. Exactly 8 MiB still fits.
    if (count > 0 && (count >= kBatchMaxEntries || total + len > kBatchMaxBytes)) {
      out.push_back(blobs.subspan(start, count));
      start = i;
      count = 0;
      total = 0;
    }
    ++count;
    total += len;
  }
  // The last batch is still open when the loop ends. The count is 0 here only for an empty list.
  if (count > 0 || out.empty()) out.push_back(blobs.subspan(start, count));
  return out;
}

size_t next_batch_len(std::span<const uint64_t> sizes) {
  // An empty list gives 0, so a caller that advances by the result must stop once no sizes are
  // left.
  if (sizes.size() < 2) return sizes.size();
  size_t taken = 1;
  // The first size is taken without a check, so 9 MiB followed by 1 MiB gives 1 and the large
  // entry travels alone.
  uint64_t total = sizes[0];
  while (taken < sizes.size() && taken < kBatchMaxEntries && total + sizes[taken] <= kBatchMaxBytes) {
    total += sizes[taken];
    ++taken;
  }
  return taken;
}

}  // namespace zuvo::sync

namespace zuvo::sync {

std::string account_scoped_path(std::string_view path, std::string_view account) {
  // The query is cut off only for the exact match on "/vault.meta"; the other two rules test
  // prefixes.
  std::string_view bare = path.substr(0, path.find('?'));
  if (!path.starts_with("/sync/") && !path.starts_with("/attachments/") && bare != "/vault.meta")
    return std::string(path);
  std::string out(path);
  // "/sync/poke" gains "?account=", while a path that already has a query gains "&account=". The
  // value is appended as it stands.
  out += path.find('?') == std::string_view::npos ? '?' : '&';
  out += "account=";
  out += account;
  return out;
}

// ---- idle bound

IdleBoundTransport::IdleBoundTransport(SyncTransport& inner, std::chrono::milliseconds idle_limit)
    : inner_(inner), limit_(idle_limit), last_moved_(std::chrono::steady_clock::now()) {
  // Started in the body, once every member the watcher reads has been initialised.
  watcher_ = std::thread([this] { watch(); });
}

IdleBoundTransport::~IdleBoundTransport() {
  {
    // Setting the flag under the mutex keeps the watcher from missing it between its test and its
    // wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The thread uses this object's members and the inner transport, so both must live until it has
  // ended.
  watcher_.join();
}

void IdleBoundTransport::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_ && !expired_) {
    // Worked out afresh each round, because moved() does not wake the watcher. With a limit of 300
    // s and an answer at 200 s, it wakes at 300, finds the due time is now 500 and sleeps again.
    const auto due = last_moved_ + limit_;
    if (std::chrono::steady_clock::now() >= due) {
      expired_ = true;
      // Released before the cut, because a request that the cut ends may need this mutex in
      // expired(). The flag is already set, so later requests are refused.
      lock.unlock();
      inner_.cut();
      return;
    }
    wake_.wait_until(lock, due);
  }
}

void IdleBoundTransport::moved() {
  std::lock_guard lock(mutex_);
  // Only the time moves; an answer that arrives after the limit ran out does not clear expired_.
  last_moved_ = std::chrono::steady_clock::now();
}

bool IdleBoundTransport::expired() const {
  std::lock_guard lock(mutex_);
  return expired_;
}

void IdleBoundTransport::cut() {
  {
    std::lock_guard lock(mutex_);
    // A cut from outside uses the same flag, so expired() answers true after it as well, and the
    // watcher ends without cutting again.
    expired_ = true;
  }
  wake_.notify_all();
  inner_.cut();
}

Result<AnswerWithHeaders, TransportError> IdleBoundTransport::request_with_headers(HttpMethod method,
                                                                                   std::string_view path,
                                                                                   const HeaderList& headers,
                                                                                   ByteView body, Bearer bearer) {
  if (expired()) return std::unexpected(TransportError::Network);
  auto r = inner_.request_with_headers(method, path, headers, body, bearer);
  // Any answer counts as movement, whatever its status; a transport failure does not.
  if (r) moved();
  return r;
}

Result<EventStream, FetchError> IdleBoundTransport::open_event_stream(std::string_view path, Bearer bearer,
                                                                      std::chrono::milliseconds read_timeout) {
  if (expired()) return std::unexpected(FetchError::TransportNetwork);
  // Opening a stream does not count as movement, so the limit keeps running from the last answered
  // request.
  return inner_.open_event_stream(path, bearer, read_timeout);
}

Result<Answer, TransportError> IdleBoundTransport::request_with_channel_binding(HttpMethod method,
                                                                                std::string_view path, Bearer bearer,
                                                                                std::string_view label, size_t length,
                                                                                const BodyMaker& make_body) {
  if (expired()) return std::unexpected(TransportError::Network);
  auto r = inner_.request_with_channel_binding(method, path, bearer, label, length, make_body);
  if (r) moved();
  return r;
}

}  // namespace zuvo::sync
