// Attachment probe, chunked upload and ranged download.
#include "core/plugins/sync/planes/attachment_transfer.h"

#include <algorithm>

#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 may hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Only the header's own name is lowered, so callers must pass a lower-case name. The first match
// wins, and the pointer looks into the given list, so it lives no longer than that answer.
const std::string* header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (lower(k) == name) return &v;
  return nullptr;
}

// A body that does not parse as an error counts as not revoked, so a 401 without details becomes
// Unauthenticated.
bool revoked_by_body(ByteView body) {
  auto e = parse_err_body_wire(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  return e && e->error_code == "device_revoked";
}

PushError unauthorised(ByteView body) {
  return revoked_by_body(body) ? PushError::DeviceRevoked : PushError::Unauthenticated;
}

// The offset to go on from, as a probe gives it.
uint64_t resume_offset(const AttachmentHeld& held, uint64_t total) { return std::min(held.uploaded_length, total); }

// Sends the blob from the offset the server already holds and follows the server's count after
// each chunk. An interrupted upload therefore goes on where it stopped when this runs again, as
// nothing about progress is kept on this side.
Result<void, PushError> upload_once(SyncTransport& t, std::string_view token, const AttachmentId& id, ByteView blob) {
  const uint64_t total = blob.size();
  auto probe = head_attachment_blob(t, token, id);
  if (!probe) return std::unexpected(probe.error());
  // A complete blob is left as it is: no byte is sent or compared, and the upload counts as done.
  if (*probe && (*probe)->complete) return {};
  uint64_t offset = *probe ? resume_offset(**probe, total) : 0;
  // The budget covers the whole pass and is not refilled by a chunk that succeeds. Were it 2, the
  // third 409 would end the upload.
  int conflicts = kUploadConflictProbes;
  int stalled = 0;
  const std::string path = attachment_blob_path(id);
  const HeaderList headers{{"Content-Type", "application/octet-stream"}};
  // A blob of total 0 goes round once, with offset 0.
  for (bool first = true; offset < total || (total == 0 && first); first = false) {
    // The end is exclusive and capped at the total: with chunks of 4 and a total of 10, the pieces
    // are 0 to 4, 4 to 8 and 8 to 10.
    const uint64_t end = std::min(total, offset + kAttachmentChunk);
    ByteView chunk = blob.subspan(offset, end - offset);
    const std::string target = path + "?offset=" + std::to_string(offset) + "&total=" + std::to_string(total);
    auto answer = t.request_with_headers(HttpMethod::Put, target, headers, chunk, token);
    if (!answer) return std::unexpected(push_transport(answer.error()));
    switch (answer->status) {
      case 200: {
        // With no bytes to send the offset cannot advance, so a single accepted request is the
        // whole upload.
        if (total == 0) return {};
        // The end of the chunk is only the fallback, for an answer whose length header is absent
        // or unreadable. Otherwise the server's count decides, and it may lie before the end of
        // what was just sent, which is then sent again.
        uint64_t next = end;
        if (const auto* v = header(answer->headers, "x-uploaded-length"))
          if (auto n = parse_uploaded_length(*v)) next = *n;
        // A server whose count stops moving would keep this loop going.
        stalled = next > offset ? 0 : stalled + 1;
        if (stalled >= kUploadStalledAnswers) return std::unexpected(PushError::BadResponse);
        offset = next;
        break;
      }
      case 401: return std::unexpected(unauthorised(answer->body));
      // On a conflict the server's state is asked for anew: the blob may have been completed
      // meanwhile, and if not, the upload goes on from the offset the server reports now, or from
      // 0 if it holds nothing.
      case 409: {
        if (conflicts == 0) return std::unexpected(PushError::BadResponse);
        auto again = head_attachment_blob(t, token, id);
        if (!again) return std::unexpected(again.error());
        if (*again && (*again)->complete) return {};
        offset = *again ? resume_offset(**again, total) : 0;
        --conflicts;
        break;
      }
      case 413: return std::unexpected(PushError::PayloadTooLarge);
      case 429: return std::unexpected(PushError::RateLimited);
      case 507: return std::unexpected(PushError::QuotaExceeded);
      default: return std::unexpected(PushError::BadResponse);
    }
  }
  return {};
}

// Covers only the statuses both download calls treat alike. No value means the caller must still
// judge the status itself, including 404 and the successes.
std::optional<FetchError> fetch_status(uint16_t status, ByteView body) {
  if (status == 401) return revoked_by_body(body) ? FetchError::DeviceRevoked : FetchError::Unauthenticated;
  if (status == 429) return FetchError::RateLimited;
  return std::nullopt;
}

// A probe's failure as the download's: the kinds a caller acts on keep
// their names, the rest say only that the server's answer was wrong.
FetchError probe_failure(PushError e) {
  switch (e) {
    case PushError::TransportNotConfigured: return FetchError::TransportNotConfigured;
    case PushError::TransportNetwork: return FetchError::TransportNetwork;
    case PushError::TransportTls: return FetchError::TransportTls;
    case PushError::TransportBadRequest: return FetchError::TransportBadRequest;
    case PushError::Unauthenticated: return FetchError::Unauthenticated;
    case PushError::DeviceRevoked: return FetchError::DeviceRevoked;
    case PushError::RateLimited: return FetchError::RateLimited;
    default: return FetchError::BadResponse;
  }
}

// Errors a later attempt may get past. The others, such as BadResponse or DeviceRevoked, end the
// download at once.
bool retried_download_error(FetchError e) {
  return e == FetchError::RateLimited || e == FetchError::TransportNetwork || e == FetchError::TransportTls ||
         e == FetchError::TransportBadRequest || e == FetchError::TransportNotConfigured;
}

}  // namespace

std::string attachment_blob_path(const AttachmentId& id) { return "/attachments/" + hex_lower(ByteView(id)); }

// Takes decimal digits with at most one leading plus. Empty text, a lone plus, spaces and signs
// give no value, as does a number beyond 64 bits.
std::optional<uint64_t> parse_uploaded_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. At v = 1844674407370955161 a final digit 5 still
    // fits, being exactly UINT64_MAX, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// An empty probe means the server has no such blob, which is not an error. A 200 without a
// readable length is one, since no offset could be taken from it.
Result<AttachmentProbe, PushError> head_attachment_blob(SyncTransport& t, std::string_view token,
                                                        const AttachmentId& id) {
  auto answer = t.request_with_headers(HttpMethod::Head, attachment_blob_path(id), {}, {}, token);
  if (!answer) return std::unexpected(push_transport(answer.error()));
  switch (answer->status) {
    case 200: {
      const auto* length = header(answer->headers, "x-uploaded-length");
      auto n = length ? parse_uploaded_length(*length) : std::nullopt;
      if (!n) return std::unexpected(PushError::BadResponse);
      // The mere presence of x-complete marks the blob whole; its value is not read.
      return AttachmentProbe(AttachmentHeld{*n, header(answer->headers, "x-complete") != nullptr});
    }
    case 401: {
      // An answer to HEAD carries no body, so the revoked code is looked for in a header first.
      const auto* code = header(answer->headers, "x-error-code");
      if (code && *code == "device_revoked") return std::unexpected(PushError::DeviceRevoked);
      return std::unexpected(unauthorised(answer->body));
    }
    case 404: return AttachmentProbe();
    case 429: return std::unexpected(PushError::RateLimited);
    default: return std::unexpected(PushError::BadResponse);
  }
}

// Makes one pass over the whole blob, not a single chunk, and hands RateLimited back to the
// caller.
Result<void, PushError> put_attachment_chunk(SyncTransport& t, std::string_view token, const AttachmentId& id,
                                             ByteView blob) {
  return upload_once(t, token, id, blob);
}

Result<void, PushError> upload_attachment_blob(SyncTransport& t, std::string_view token, const AttachmentId& id,
                                               ByteView blob) {
  // Each run begins with a new probe, so a repeat after RateLimited does not resend what the
  // server has counted.
  return with_rate_limit_retry<void, PushError>(PushError::RateLimited,
                                                [&] { return put_attachment_chunk(t, token, id, blob); });
}

// Gives true once received holds the whole blob, false if the server has none or only an
// unfinished one. On an error received keeps its valid beginning, so the caller can pass it in
// again to continue.
Result<bool, FetchError> fetch_attachment_range(SyncTransport& t, std::string_view token, const AttachmentId& id,
                                                Bytes& received) {
  auto probe = head_attachment_blob(t, token, id);
  if (!probe) return std::unexpected(probe_failure(probe.error()));
  if (!*probe || !(*probe)->complete) return false;
  const uint64_t total = (*probe)->uploaded_length;
  // What came before belongs to this blob only while it is shorter.
  if (received.size() >= total) received.clear();
  // The length is the server's word: room is made for what one reply can
  // carry at most, the rest as it comes.
  received.reserve(std::min<uint64_t>(total, kMaxResponseBody));
  const std::string path = attachment_blob_path(id);
  uint64_t offset = received.size();
  while (offset < total) {
    // Range ends are inclusive, hence the minus one: offset 8 of a total of 10 asks for bytes 8-9.
    const uint64_t last = std::min<uint64_t>(offset + kAttachmentChunk, total) - 1;
    HeaderList headers{{"Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(last)}};
    auto got = t.request_with_headers(HttpMethod::Get, path, headers, {}, token);
    if (!got) return std::unexpected(fetch_transport(got.error()));
    if (auto e = fetch_status(got->status, got->body)) return std::unexpected(*e);
    if (got->status == 404) return false;
    // A 200 means the range was ignored and the body is the entire blob, so it replaces what was
    // gathered instead of being appended.
    if (got->status == 200) {
      if (got->body.size() != total) return std::unexpected(FetchError::BadResponse);
      received = std::move(got->body);
      return true;
    }
    // An empty 206 would leave the offset where it is and repeat the same request without end.
    if (got->status != 206 || got->body.empty()) return std::unexpected(FetchError::BadResponse);
    // Only the bytes asked for, from the offset asked for.
    if (got->body.size() > last - offset + 1) return std::unexpected(FetchError::BadResponse);
    std::optional<uint64_t> range_start;
    if (const auto* range = header(got->headers, "content-range")) {
      std::string_view value = *range;
      if (value.starts_with("bytes ")) {
        value.remove_prefix(6);
        // For "bytes 8-9/10" this parses the 8. Without a dash the whole rest is parsed and must
        // be a plain number.
        range_start = parse_uploaded_length(value.substr(0, value.find('-')));
      }
    }
    if (!range_start || *range_start != offset) return std::unexpected(FetchError::BadResponse);
    // Appending only after all checks keeps received an unbroken run from byte 0, which resuming
    // relies on.
    received.insert(received.end(), got->body.begin(), got->body.end());
    offset += got->body.size();
  }
  return true;
}

Result<std::optional<Bytes>, FetchError> fetch_attachment_prefix(SyncTransport& t, std::string_view token,
                                                                 const AttachmentId& id, size_t n) {
  // Returns before the range is built, since n - 1 would wrap around for 0.
  if (n == 0) return std::optional<Bytes>(Bytes());
  HeaderList headers{{"Range", "bytes=0-" + std::to_string(n - 1)}};
  auto got = t.request_with_headers(HttpMethod::Get, attachment_blob_path(id), headers, {}, token);
  if (!got) return std::unexpected(fetch_transport(got.error()));
  if (auto e = fetch_status(got->status, got->body)) return std::unexpected(*e);
  if (got->status == 404) return std::optional<Bytes>();
  if (got->status != 200 && got->status != 206) return std::unexpected(FetchError::BadResponse);
  // A server that ignores the range sends the whole blob, which is cut here. A blob shorter than n
  // gives fewer bytes, so callers must check the size.
  if (got->body.size() > n) got->body.resize(n);
  return std::optional<Bytes>(std::move(got->body));
}

Result<std::optional<Bytes>, FetchError> download_attachment_blob(SyncTransport& t, std::string_view token,
                                                                 const AttachmentId& id) {
  // Lives outside the loop so that each attempt continues from the bytes of the one before.
  Bytes received;
  std::chrono::milliseconds wait(250);
  for (int attempt = 1;; ++attempt) {
    auto got = fetch_attachment_range(t, token, id, received);
    if (got) {
      if (!*got) return std::optional<Bytes>();
      return std::optional<Bytes>(std::move(received));
    }
    if (!retried_download_error(got.error())) return std::unexpected(got.error());
    retry_sleep(wait);
    if (attempt == kDownloadAttempts) return std::unexpected(got.error());
    // The waits double up to a ceiling: 250, 500, 1000, then 2000 milliseconds each time.
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::milliseconds(2000));
  }
}

}  // namespace zuvo::sync
