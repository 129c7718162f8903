// "sync-state.json": record, reading rules, written form and the locked
// operations on the file.
#include "core/plugins/sync/state/sync_state.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/co_try.h"
#include "core/platform.h"
#include "core/plugins/device_binding/device_id.h"
#include "protocol/json_members.h"
#include "core/recent_by_path.h"
#include "protocol/canonical_json.h"
#include "protocol/hex.h"
#include "protocol/json_reader.h"
#include "protocol/utf8.h"

namespace zuvo::sync {
namespace {

using ReadResult = Result<void, JsonReadError>;
using OrderedJson = nlohmann::ordered_json;

MemberRead list_of(std::function<ReadResult(JsonReader&)> element) {
  return [element = std::move(element)](JsonReader& r) -> ReadResult {
    TRY_VOID(r.begin_array());
    while (TRY(r.has_next_element())) TRY_VOID(element(r));
    return {};
  };
}

template <typename T>
MemberRead optional_with(std::optional<T>& out, std::function<Result<T, JsonReadError>(JsonReader&)> read) {
  return [&out, read = std::move(read)](JsonReader& r) -> ReadResult {
    if (r.next_is_null()) {
      out.reset();
      return r.read_null();
    }
    out = TRY(read(r));
    return {};
  };
}

MemberRead optional_text(std::optional<std::string>& out) {
  return optional_with<std::string>(out, [](JsonReader& r) { return r.read_string(); });
}
MemberRead optional_u64(std::optional<uint64_t>& out) {
  return optional_with<uint64_t>(out, [](JsonReader& r) { return r.read_u64(); });
}

ReadResult read_vv_entry(JsonReader& r, VvEntryDto& out) {
  Member m[] = {{"device_id_hex", true, text_into(out.device_id_hex)}, {"counter", true, u64_into(out.counter)}};
  return read_members(r, m);
}

ReadResult read_observation(JsonReader& r, VvObservation& out) {
  Member m[] = {{"head_id_hex", true, text_into(out.head_id_hex)},
                {"version_vector", true, list_of([&out](JsonReader& rr) -> ReadResult {
                   TRY_VOID(read_vv_entry(rr, out.version_vector.emplace_back()));
                   return {};
                 })}};
  return read_members(r, m);
}

// The members of one blob, read straight (a vault holds thousands, and the
// member table's callbacks cost allocations each): the rules are
// read_members' (unknown members skipped, a repeated one refused).
ReadResult read_blob(JsonReader& r, BlobSyncState& out) {
  bool nonce = false, heads = false, version = false;
  TRY_VOID(r.begin_object());
  while (auto key = TRY(r.next_member())) {
    bool* seen = *key == "content_nonce_hex" ? &nonce : *key == "doc_heads_hex" ? &heads
                 : *key == "version"          ? &version
                                              : nullptr;
    if (!seen) {
      TRY_VOID(r.skip_value());
      continue;
    }
    if (*seen) return std::unexpected(r.error(JsonReadErrorKind::DuplicateField, "duplicate member"));
    *seen = true;
    if (seen == &nonce) {
      out.content_nonce_hex = TRY(r.read_string());
    } else if (seen == &version) {
      out.version = TRY(r.read_u64());
    } else {
      TRY_VOID(r.begin_array());
      while (TRY(r.has_next_element())) out.doc_heads_hex.push_back(TRY(r.read_string()));
    }
  }
  if (!nonce || !version) return std::unexpected(r.error(JsonReadErrorKind::InvalidType, "missing member"));
  return {};
}

ReadResult read_tombstone(JsonReader& r, OrphanTombstone& out) {
  Member m[] = {{"blob_id_hex", true, text_into(out.blob_id_hex)},
                {"content_nonce_hex", true, text_into(out.content_nonce_hex)},
                {"base_version", true, u64_into(out.base_version)}};
  return read_members(r, m);
}

ReadResult read_blob_map(JsonReader& r, BlobMap& blobs) {
  // Built apart and handed over whole, so the decoded map can be shared.
  BlobMap::Map out;
  TRY_VOID(r.begin_object());
  while (auto key = TRY(r.next_member())) {
    BlobSyncState blob;
    TRY_VOID(read_blob(r, blob));
    // Written in order, so the end is nearly always the place; a repeated
    // id takes the later value.
    out.insert_or_assign(out.end(), std::move(*key), std::move(blob));
  }
  blobs = BlobMap(std::move(out));
  return {};
}

// The attestation is kept as the text of its object, re-read by the
// written form; it must be an object.
Result<OwnerDeviceAttestation, JsonReadError> read_attestation(JsonReader& r, std::string_view text) {
  if (r.peek() != '{') return std::unexpected(r.invalid_type("an object"));
  size_t start = r.offset();
  // The reader's offset may sit before white space: find the brace.
  while (start < text.size() && text[start] != '{') ++start;
  TRY_VOID(r.skip_value());
  auto parsed = OrderedJson::parse(text.substr(start, r.offset() - start), nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(r.error(JsonReadErrorKind::Syntax, "attestation"));
  return OwnerDeviceAttestation{parsed.dump()};
}

// A string as the JSON library writes it; text that is not UTF-8 goes to the
// library, which refuses it.
void append_json_string(std::string& out, const std::string& v) {
  if (!is_valid_utf8(v)) out += OrderedJson(v).dump();
  else write_json_string(out, v);
}

OrderedJson opt_json(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }
OrderedJson opt_json(const std::optional<uint64_t>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// Undoes the protection of the loaded token: a marked value opens, or stays
// sealed while the key store is unreachable, or is dropped when it does not
// open; an unmarked value is the token text itself.
void open_member_token(SyncState& state) {
  if (!state.owner_member_token_hex || !state.owner_member_token_hex->starts_with(kProtectedTokenMarker)) return;
  std::string stored = std::move(*state.owner_member_token_hex);
  state.owner_member_token_hex.reset();
  auto sealed = decode_hex_vec(std::string_view(stored).substr(kProtectedTokenMarker.size()));
  if (!sealed) return;
  auto opened = platform_token_protector().unprotect(*sealed);
  if (opened) {
    state.owner_member_token_hex = std::string(opened->view().begin(), opened->view().end());
  } else if (opened.error() == TokenProtector::Failure::Unavailable) {
    state.owner_member_token_sealed = std::move(stored);
  }
}

// The blobs member as it stands in the written form, from its line break to
// its closing brace: the library's text for an empty map, else written here.
constexpr std::string_view kEmptyBlobs = "\n  \"blobs\": {}";

std::string encode_blobs(const BlobMap& blobs) {
  if (blobs.empty()) return std::string(kEmptyBlobs);
  std::string out;
  out.reserve(blobs.size() * 160);
  out += "\n  \"blobs\": {";
  bool first = true;
  for (const auto& [id, b] : blobs) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    append_json_string(out, id);
    out += ": {\n      \"version\": ";
    out += std::to_string(b.version);
    out += ",\n      \"content_nonce_hex\": ";
    append_json_string(out, b.content_nonce_hex);
    if (!b.doc_heads_hex.empty()) {
      out += ",\n      \"doc_heads_hex\": [";
      for (size_t i = 0; i < b.doc_heads_hex.size(); ++i) {
        out += i == 0 ? "\n        " : ",\n        ";
        append_json_string(out, b.doc_heads_hex[i]);
      }
      out += "\n      ]";
    }
    out += "\n    }";
  }
  out += "\n  }";
  return out;
}

// The written form with `blobs_text` (encode_blobs of the state's map) as
// its blobs member; `blobs_at` is where that member begins in the result.
std::string encode_with_blobs(const SyncState& s, std::string_view blobs_text, size_t* blobs_at) {
  OrderedJson j = OrderedJson::object();
  j["cursor"] = s.cursor;
  OrderedJson vv = OrderedJson::array();
  for (const auto& o : s.vv_log) {
    OrderedJson entries = OrderedJson::array();
    for (const auto& e : o.version_vector) entries.push_back(OrderedJson{{"device_id_hex", e.device_id_hex}, {"counter", e.counter}});
    vv.push_back(OrderedJson{{"head_id_hex", o.head_id_hex}, {"version_vector", std::move(entries)}});
  }
  j["vv_log"] = std::move(vv);
  // The blobs are nearly all of a vault's state: they are written as text
  // here, and the rest through the JSON library.
  j["blobs"] = OrderedJson::object();
  j["last_success_at_ms"] = opt_json(s.last_success_at_ms);
  j["last_upload_at_ms"] = opt_json(s.last_upload_at_ms);
  j["device_id_hex"] = opt_json(s.device_id_hex);
  j["account_hash_hex"] = opt_json(s.account_hash_hex);
  j["owner_identity_code"] = opt_json(s.owner_identity_code);
  if (s.own_identity_code) j["own_identity_code"] = *s.own_identity_code;
  j["namespace_hex"] = opt_json(s.namespace_hex);
  if (s.owner_device) j["owner_device"] = OrderedJson::parse(s.owner_device->json, nullptr, false);
  j["published_at_ms"] = opt_json(s.published_at_ms);
  if (s.last_bindings_check_ms) j["last_bindings_check_ms"] = *s.last_bindings_check_ms;
  j["corpus_complete"] = s.corpus_complete;
  j["meta_baseline_hex"] = opt_json(s.meta_baseline_hex);
  j["rekey_rebase_pending"] = s.rekey_rebase_pending;
  if (s.rekey_rebase_head_landed) j["rekey_rebase_head_landed"] = true;
  if (s.rekey_rebase_cycles != 0) j["rekey_rebase_cycles"] = s.rekey_rebase_cycles;
  if (!s.pending_orphan_tombstones.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& t : s.pending_orphan_tombstones)
      list.push_back(OrderedJson{{"blob_id_hex", t.blob_id_hex},
                                 {"base_version", t.base_version},
                                 {"content_nonce_hex", t.content_nonce_hex}});
    j["pending_orphan_tombstones"] = std::move(list);
  }
  if (!s.unfinished_removals.empty()) j["unfinished_removals"] = s.unfinished_removals;
  if (s.owner_member_token_hex)
    j["owner_member_token_hex"] = *s.owner_member_token_hex;
  else if (s.owner_member_token_sealed)
    j["owner_member_token_hex"] = *s.owner_member_token_sealed;
  if (s.owner_member_person_id_hex) j["owner_member_person_id_hex"] = *s.owner_member_person_id_hex;
  std::string text = j.dump(2);
  // Found as the top object's member: nested members are indented further,
  // and no string holds a raw line break.
  const size_t at = text.find(kEmptyBlobs);
  if (blobs_at) *blobs_at = at;
  if (blobs_text == kEmptyBlobs) return text;
  std::string out;
  out.reserve(text.size() - kEmptyBlobs.size() + blobs_text.size());
  out.append(text, 0, at);
  out += blobs_text;
  out.append(text, at + kEmptyBlobs.size());
  return out;
}

}  // namespace

std::string encode_sync_state(const SyncState& s) { return encode_with_blobs(s, encode_blobs(s.blobs), nullptr); }

std::optional<SyncState> decode_sync_state(std::string_view text) {
  SyncState s;
  Member m[] = {
      {"cursor", false, u64_into(s.cursor)},
      {"vv_log", false, list_of([&s](JsonReader& r) { return read_observation(r, s.vv_log.emplace_back()); })},
      {"blobs", false, [&s](JsonReader& r) { return read_blob_map(r, s.blobs); }},
      {"last_success_at_ms", false, optional_u64(s.last_success_at_ms)},
      {"last_upload_at_ms", false, optional_u64(s.last_upload_at_ms)},
      {"device_id_hex", false, optional_text(s.device_id_hex)},
      {"account_hash_hex", false, optional_text(s.account_hash_hex)},
      {"owner_identity_code", false, optional_text(s.owner_identity_code)},
      {"own_identity_code", false, optional_text(s.own_identity_code)},
      {"namespace_hex", false, optional_text(s.namespace_hex)},
      {"owner_device", false,
       optional_with<OwnerDeviceAttestation>(s.owner_device,
                                             [text](JsonReader& r) { return read_attestation(r, text); })},
      {"published_at_ms", false, optional_u64(s.published_at_ms)},
      {"last_bindings_check_ms", false, optional_u64(s.last_bindings_check_ms)},
      {"corpus_complete", false, bool_into(s.corpus_complete)},
      {"meta_baseline_hex", false, optional_text(s.meta_baseline_hex)},
      {"rekey_rebase_pending", false, bool_into(s.rekey_rebase_pending)},
      {"rekey_rebase_head_landed", false, bool_into(s.rekey_rebase_head_landed)},
      {"rekey_rebase_cycles", false, u64_into(s.rekey_rebase_cycles)},
      {"pending_orphan_tombstones", false,
       list_of([&s](JsonReader& r) { return read_tombstone(r, s.pending_orphan_tombstones.emplace_back()); })},
      {"unfinished_removals", false, list_of([&s](JsonReader& r) -> ReadResult {
         s.unfinished_removals.push_back(TRY(r.read_string()));
         return {};
       })},
      {"owner_member_token_hex", false, optional_text(s.owner_member_token_hex)},
      {"owner_member_person_id_hex", false, optional_text(s.owner_member_person_id_hex)},
  };
  JsonReader r(text);
  if (!read_members(r, m) || !r.at_end()) return std::nullopt;
  return s;
}

namespace {

// Both maps walked together in id order: a blob the cycle changed or added
// is carried, one it dropped is dropped.
void merge_blobs(BlobMap& current, const BlobMap& base, const BlobMap& result) {
  auto was = base.begin();
  for (const auto& [id, blob] : result) {
    for (; was != base.end() && was->first < id; ++was) current.erase(was->first);
    if (was != base.end() && was->first == id) {
      const bool same = was->second == blob;
      ++was;
      if (same) continue;
    }
    current.insert_or_assign(id, blob);
  }
  for (; was != base.end(); ++was) current.erase(was->first);
}

}  // namespace

void merge_sync_state_delta(SyncState& current, const SyncState& base, const SyncState& result) {
  if (result.cursor != base.cursor) current.cursor = result.cursor;
  if (result.last_success_at_ms != base.last_success_at_ms) current.last_success_at_ms = result.last_success_at_ms;
  if (result.last_upload_at_ms != base.last_upload_at_ms) current.last_upload_at_ms = result.last_upload_at_ms;
  if (result.vv_log != base.vv_log) current.vv_log = result.vv_log;
  // A map the cycle shares with its baseline is one it did not change.
  if (!result.blobs.shares_with(base.blobs)) merge_blobs(current.blobs, base.blobs, result.blobs);
  if (result.corpus_complete != base.corpus_complete) current.corpus_complete = result.corpus_complete;
  if (result.meta_baseline_hex != base.meta_baseline_hex) current.meta_baseline_hex = result.meta_baseline_hex;

  std::set<std::string_view> in_base, in_result;
  for (const auto& t : base.pending_orphan_tombstones) in_base.insert(t.blob_id_hex);
  for (const auto& t : result.pending_orphan_tombstones) in_result.insert(t.blob_id_hex);
  std::erase_if(current.pending_orphan_tombstones, [&](const OrphanTombstone& t) {
    return in_base.contains(t.blob_id_hex) && !in_result.contains(t.blob_id_hex);
  });
  for (const auto& t : result.pending_orphan_tombstones) {
    if (in_base.contains(t.blob_id_hex)) continue;
    bool held = false;
    for (const auto& c : current.pending_orphan_tombstones) held = held || c.blob_id_hex == t.blob_id_hex;
    if (!held) current.pending_orphan_tombstones.push_back(t);
  }
  if (result.rekey_rebase_pending != base.rekey_rebase_pending)
    current.rekey_rebase_pending = result.rekey_rebase_pending;
  if (result.rekey_rebase_head_landed != base.rekey_rebase_head_landed)
    current.rekey_rebase_head_landed = result.rekey_rebase_head_landed;
  if (result.rekey_rebase_cycles != base.rekey_rebase_cycles)
    current.rekey_rebase_cycles = result.rekey_rebase_cycles;
}

std::string sync_state_error_name(const SyncStateError& e) {
  if (e.kind == SyncStateError::Kind::Json) return "Json";
  return "Io(" + std::string(io_failure_kind_name(e.io)) + ")";
}

AsyncMutex& sync_state_lock() {
  static auto* lock = new AsyncMutex();
  return *lock;
}

namespace {
std::atomic<uint64_t>& write_count() {
  static std::atomic<uint64_t> count{0};
  return count;
}
}  // namespace

uint64_t sync_state_write_count() { return write_count().load(); }

namespace {

// The last file decoded of a few vaults, with the identity it showed before
// it was read (its member token still sealed): while the file keeps that
// identity a load answers a copy instead of decoding it again.
struct DecodedState {
  FileIdentity identity;
  SyncState state;
};
RecentByPath<std::shared_ptr<const DecodedState>, 4>& decoded_states() {
  static auto* states = new RecentByPath<std::shared_ptr<const DecodedState>, 4>();
  return *states;
}

// The last record written to a few vaults' files, with the text written
// (its member token sealed): right after a write the file's identity cannot
// vouch for it yet, but a file that reads back as exactly that text is that
// record, without decoding it again.
struct WrittenState {
  std::string text;
  SyncState state;
  // The file as the write left it: the write made it anew (a fresh inode),
  // so while it shows exactly this identity it holds `text`, tick or not.
  std::optional<FileIdentity> identity;
  // Where the blobs member stands in `text`: a later write of the same
  // shared map copies it instead of writing every record again.
  size_t blobs_at = 0;
  size_t blobs_size = 0;
};
RecentByPath<std::shared_ptr<const WrittenState>, 4>& written_states() {
  static auto* states = new RecentByPath<std::shared_ptr<const WrittenState>, 4>();
  return *states;
}

}  // namespace

asio::awaitable<Result<SyncState, SyncStateError>> load_sync_state(VaultIo& io, Path root) {
  const Path path = root / kSyncStateFile;
  const Path key = path.lexically_normal();
  auto identity = co_await io.identify(path);
  const FileIdentity* now = identity && *identity ? &**identity : nullptr;
  if (now)
    if (auto kept = decoded_states().find(key.string()); kept && (*kept)->identity.same_state(*now)) {
      SyncState state = (*kept)->state;
      open_member_token(state);
      co_return state;
    }
  if (now)
    if (auto written = written_states().find(key.string());
        written && (*written)->identity && (*written)->identity->same_state(*now)) {
      SyncState state = (*written)->state;
      open_member_token(state);
      co_return state;
    }
  auto copies = co_await io.candidates(path);
  if (!copies) co_return std::unexpected(SyncStateError::io_error(copies.error()));
  if (copies->empty()) co_return SyncState{};
  if (copies->size() == 1)
    if (auto written = written_states().find(key.string());
        written && std::string_view(reinterpret_cast<const char*>(copies->front().data()), copies->front().size()) ==
                       (*written)->text) {
      SyncState state = (*written)->state;
      if (now && now->settled()) decoded_states().put(key.string(), std::make_shared<const DecodedState>(DecodedState{*now, state}));
      open_member_token(state);
      co_return state;
    }
  for (const auto& copy : *copies) {
    auto state = decode_sync_state(std::string_view(reinterpret_cast<const char*>(copy.data()), copy.size()));
    if (!state) continue;
    // Only the file itself, read after an identity that vouches for it.
    if (now && now->settled() && copies->size() == 1) decoded_states().put(key.string(), std::make_shared<const DecodedState>(DecodedState{*now, *state}));
    open_member_token(*state);
    co_return std::move(*state);
  }
  co_return std::unexpected(SyncStateError::json());
}

asio::awaitable<Result<void, SyncStateError>> write_sync_state(VaultIo& io, Path root, const SyncState& state) {
  // A copy only when the token must be sealed first: the state of a large
  // vault is costly to copy.
  std::optional<SyncState> sealed_copy;
  if (state.owner_member_token_hex) {
    // Never in the clear: without the key store the write fails and the
    // file keeps what it held.
    const auto& token = *state.owner_member_token_hex;
    auto sealed =
        platform_token_protector().protect(ByteView(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
    if (!sealed) co_return std::unexpected(SyncStateError::io_error(IoFailureKind::Other));
    sealed_copy = state;
    sealed_copy->owner_member_token_hex = std::string(kProtectedTokenMarker) + hex_lower(*sealed);
  }
  const SyncState& encoded = sealed_copy ? *sealed_copy : state;
  const Path path = root / kSyncStateFile;
  const std::string key = path.lexically_normal().string();
  std::string fresh_blobs;
  std::string_view blobs_text;
  auto last = written_states().find(key);
  if (last && (*last)->state.blobs.shares_with(encoded.blobs)) {
    blobs_text = std::string_view((*last)->text).substr((*last)->blobs_at, (*last)->blobs_size);
  } else {
    fresh_blobs = encode_blobs(encoded.blobs);
    blobs_text = fresh_blobs;
  }
  size_t blobs_at = 0;
  std::string text = encode_with_blobs(encoded, blobs_text, &blobs_at);
  const size_t blobs_size = blobs_text.size();
  last.reset();
  // Copied as bytes of the same type: a copy across the char types goes a
  // byte at a time, which for a large vault is milliseconds.
  const auto* text_bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto written = co_await io.write(path, Bytes(text_bytes, text_bytes + text.size()),
                                   WriteOptions{.overwrite = true, .durable = true, .export_destination = false});
  write_count().fetch_add(1);
  // The device id may have changed (an enrolment, a leave): the note saves'
  // kept actor is read again.
  device_binding::forget_device_actors();
  if (!written) co_return std::unexpected(SyncStateError::io_error(written.error()));
  // Kept as a decode of the text would read it: the token in its stored
  // form. An attestation is kept as it was read, so a record with one is
  // decoded again.
  if (!state.owner_device) {
    SyncState as_read = sealed_copy ? std::move(*sealed_copy) : state;
    if (!as_read.owner_member_token_hex) as_read.owner_member_token_hex = std::move(as_read.owner_member_token_sealed);
    as_read.owner_member_token_sealed.reset();
    std::optional<FileIdentity> identity;
    if (auto seen = co_await io.identify(path); seen && *seen) identity = **seen;
    written_states().put(key, std::make_shared<const WrittenState>(WrittenState{
                                  std::move(text), std::move(as_read), std::move(identity), blobs_at, blobs_size}));
  }
  co_return Result<void, SyncStateError>{};
}

asio::awaitable<Result<void, SyncStateError>> apply_sync_state_update(VaultIo& io, Path root, SyncState& base,
                                                                      const SyncState& next) {
  // No change of its own: the file stays as it is, unread.
  if (base == next) co_return Result<void, SyncStateError>{};
  auto guard = co_await sync_state_lock().lock();
  auto loaded = co_await load_sync_state(io, root);
  SyncState fresh = CO_TRY(std::move(loaded));
  merge_sync_state_delta(fresh, base, next);
  auto written = co_await write_sync_state(io, root, fresh);
  CO_TRY_VOID(std::move(written));
  base = next;
  co_return Result<void, SyncStateError>{};
}

bool sync_timestamp_fresh(std::optional<uint64_t> value, uint64_t now_ms) {
  return value && (*value > now_ms || now_ms - *value < kTimestampRefreshMs);
}

asio::awaitable<Result<SyncState, SyncStateError>> update_sync_state(VaultIo& io, Path root,
                                                                     std::function<bool(SyncState&)> change) {
  auto guard = co_await sync_state_lock().lock();
  auto loaded = co_await load_sync_state(io, root);
  SyncState state = CO_TRY(std::move(loaded));
  if (change(state)) {
    auto written = co_await write_sync_state(io, root, state);
    CO_TRY_VOID(std::move(written));
  }
  co_return state;
}

}  // namespace zuvo::sync
