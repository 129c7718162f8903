// Replays "vault.search.delta" and builds the records the persist writes.
#include "core/search/persist/search_log.h"

namespace zuvo::search {

// Rebuilds an index from its delta log and builds what gets appended to one. Replay ties the log
// to its snapshot by hashing the snapshot's header, then opens, decodes and applies one record at
// a time, so a bad record ends the replay but keeps the ones before it. The returned status
// carries the base, sequence and length that sealing and a new log work from.
ReplayResult replay_search_delta(KeyView key, const AccountHash& vault, ByteView snapshot_file,
                                 std::optional<ByteView> log, std::optional<std::uint64_t> reported_length,
                                 SearchIndex& index, Manifest& manifest, const LanguageDetector& detector) {
  ReplayResult result;
  const auto base = header_fingerprint(snapshot_file);
  if (!base || !log) return result;
  if (reported_length && *reported_length > kDeltaMaxFileLength) return result;
  auto cursor = check_search_delta_header(key, vault.span(), Id16View(*base), *log);
  if (!cursor) return result;
  std::uint64_t length = kDeltaHeaderLength;
  while (true) {
    auto record = read_search_delta_record(*cursor);
    // An error and an empty result both end the loop; neither undoes records already applied.
    if (!record || !*record) break;
    auto ops = decode_search_delta_ops((*record)->plaintext.view());
    if (!ops) break;
    apply_search_delta_ops(index, manifest, *ops, detector);
    // Moves only after the record is applied, so one that opens but does not decode stays outside
    // the reported length. With no record applied the length is 30, the header alone.
    length = (*record)->next_offset;
    ++result.records_applied;
  }
  result.status = DeltaStatus{*base, cursor->sequence, length};
  return result;
}

Result<Bytes, SearchDeltaError> seal_delta_payload(KeyView key, const AccountHash& vault, const Fingerprint& base,
                                                   std::uint64_t sequence, ByteView payload) {
  return seal_search_delta_record(key, vault.span(), Id16View(base), sequence, payload);
}

std::optional<Bytes> new_delta_log(const Fingerprint& base, std::uint64_t sequence, const Bytes* record) {
  const auto header = encode_search_delta_header(Id16View(base), sequence);
  if (!header) return std::nullopt;
  Bytes log(header->begin(), header->end());
  // A null record gives a log of just the header.
  if (record) log.insert(log.end(), record->begin(), record->end());
  return log;
}

}  // namespace zuvo::search
