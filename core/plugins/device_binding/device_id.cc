// This device's durable id for one vault.
#include "core/plugins/device_binding/device_id.h"

#include <functional>
#include <map>
#include <mutex>
#include <span>

#include "core/singleton.h"
#include "protocol/hex.h"
#include "protocol/json_reader.h"
#include "protocol/person_auth_record.h"

namespace zuvo::device_binding {
namespace {

using ReadResult = Result<void, JsonReadError>;
using Reader = std::function<ReadResult(JsonReader&)>;

// Finds this device's id for a vault, asking the sync state first and the account's person-auth
// record second, and can keep the answer in a process-wide map. The upper part builds a strict
// JSON check out of small readers: each consumes one value, and read_record runs them against a
// table of fields whose seen flags change as it reads, so a table serves one object. The lower
// part loads the files and marks whether the answer is settled; only settled answers are kept.
struct Field {
  std::string_view name;
  bool required;
  Reader read;
  bool seen = false;
};

// An object whose known members may come in any order, each at most once;
// unknown members are skipped.
ReadResult read_record(JsonReader& r, std::span<Field> fields) {
  TRY_VOID(r.begin_object());
  while (auto key = TRY(r.next_member())) {
    Field* field = nullptr;
    for (auto& f : fields)
      if (f.name == *key) field = &f;
    if (!field) {
      // The value has to be consumed although it is not wanted, or the reader would not stand at
      // the next member.
      TRY_VOID(r.skip_value());
      continue;
    }
    if (field->seen) return std::unexpected(r.error(JsonReadErrorKind::DuplicateField, "duplicate field"));
    // Set before the value is read, so a null counts too:
    // {"device_id_hex":null,"device_id_hex":"ab"} is refused as a duplicate.
    field->seen = true;
    TRY_VOID(field->read(r));
  }
  // Members may come in any order, so a missing one shows only after the object has ended. A
  // vv_entry of {"counter":3} gets here with device_id_hex unseen and fails.
  for (const auto& f : fields)
    if (f.required && !f.seen) return std::unexpected(r.error(JsonReadErrorKind::InvalidType, "missing field"));
  return {};
}

ReadResult text(JsonReader& r) {
  TRY_VOID(r.read_string());
  return {};
}
ReadResult u64(JsonReader& r) {
  TRY_VOID(r.read_u64());
  return {};
}
ReadResult boolean(JsonReader& r) {
  TRY_VOID(r.read_bool());
  return {};
}

// The returned closure owns the inner reader, so a temporary can be passed in. A null is consumed
// here and inner does not see it.
Reader nullable(Reader inner) {
  return [inner = std::move(inner)](JsonReader& r) -> ReadResult {
    if (r.next_is_null()) return r.read_null();
    return inner(r);
  };
}

// An empty array passes without a call to the element reader; the first element that fails ends
// the list with its error.
Reader list_of(Reader element) {
  return [element = std::move(element)](JsonReader& r) -> ReadResult {
    TRY_VOID(r.begin_array());
    while (TRY(r.has_next_element())) TRY_VOID(element(r));
    return {};
  };
}

ReadResult vv_entry(JsonReader& r) {
  Field fields[] = {{"device_id_hex", true, text}, {"counter", true, u64}};
  return read_record(r, fields);
}

ReadResult vv_observation(JsonReader& r) {
  Field fields[] = {{"head_id_hex", true, text}, {"version_vector", true, list_of(vv_entry)}};
  return read_record(r, fields);
}

ReadResult blob_state(JsonReader& r) {
  Field fields[] = {{"content_nonce_hex", true, text}, {"doc_heads_hex", false, list_of(text)}, {"version", true, u64}};
  return read_record(r, fields);
}

// The member names are data here, not a fixed set, so read_record does not fit: each value is
// checked as a blob_state and its name is ignored.
ReadResult blob_map(JsonReader& r) {
  TRY_VOID(r.begin_object());
  while (TRY(r.next_member())) TRY_VOID(blob_state(r));
  return {};
}

ReadResult orphan_tombstone(JsonReader& r) {
  Field fields[] = {{"blob_id_hex", true, text}, {"content_nonce_hex", true, text}, {"base_version", true, u64}};
  return read_record(r, fields);
}

ReadResult binding_entry(JsonReader& r) {
  TRY_VOID(read_device_binding_entry(r));
  return {};
}

// The pinned owner-device attestation: an object of both members, or the
// array of its two values.
ReadResult attestation(JsonReader& r) {
  if (r.peek() == '[') {
    TRY_VOID(r.begin_array());
    // The position decides the reader: a string first, then a binding entry. A single element
    // fails as short, a third one as long.
    for (Reader step : {Reader(text), Reader(binding_entry)}) {
      if (!TRY(r.has_next_element())) return std::unexpected(r.error(JsonReadErrorKind::InvalidLength, "short"));
      TRY_VOID(step(r));
    }
    if (TRY(r.has_next_element())) return std::unexpected(r.error(JsonReadErrorKind::InvalidLength, "long"));
    return {};
  }
  Field fields[] = {{"device_id_hex", true, text}, {"entry", true, binding_entry}};
  return read_record(r, fields);
}

// The body argument is evaluated before this function starts, so at_end sees the position after
// the record. An error in the body wins over trailing text.
ReadResult whole_text(JsonReader& r, ReadResult body) {
  TRY_VOID(std::move(body));
  if (!r.at_end()) return std::unexpected(r.error(JsonReadErrorKind::Syntax, "trailing characters"));
  return {};
}

std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace

// No listed member is required, so {} decodes to none. The others are still type-checked:
// {"device_id_hex":"ab","rekey_rebase_cycles":"x"} is undecodable although the id itself could be
// read.
Result<std::optional<std::string>, RecordUndecodable> sync_state_device_id_hex(ByteView bytes) {
  std::optional<std::string> device_id;
  Reader capture = [&device_id](JsonReader& r) -> ReadResult {
    if (r.next_is_null()) return r.read_null();
    device_id = TRY(r.read_string());
    return {};
  };
  Reader opt_text = nullable(text), opt_u64 = nullable(u64);
  Field fields[] = {
      {"cursor", false, u64},
      {"vv_log", false, list_of(vv_observation)},
      {"blobs", false, blob_map},
      {"last_success_at_ms", false, opt_u64},
      {"last_upload_at_ms", false, opt_u64},
      {"device_id_hex", false, capture},
      {"account_hash_hex", false, opt_text},
      {"owner_identity_code", false, opt_text},
      {"own_identity_code", false, opt_text},
      {"namespace_hex", false, opt_text},
      {"owner_device", false, nullable(attestation)},
      {"published_at_ms", false, opt_u64},
      {"last_bindings_check_ms", false, opt_u64},
      {"corpus_complete", false, boolean},
      {"meta_baseline_hex", false, opt_text},
      {"rekey_rebase_pending", false, boolean},
      {"rekey_rebase_head_landed", false, boolean},
      {"rekey_rebase_cycles", false, u64},
      {"pending_orphan_tombstones", false, list_of(orphan_tombstone)},
      {"owner_member_token_hex", false, opt_text},
      {"owner_member_person_id_hex", false, opt_text},
  };
  JsonReader r(as_text(bytes));
  if (!whole_text(r, read_record(r, fields))) return std::unexpected(RecordUndecodable{});
  return device_id;
}

Result<PersonAuthIds, RecordUndecodable> person_auth_ids(ByteView bytes) {
  auto auth = decode_person_auth(bytes);
  if (!auth) return std::unexpected(RecordUndecodable{});
  return PersonAuthIds{std::move(auth->person_id_hex), std::move(auth->device_id_hex)};
}

Result<std::string, RecordUndecodable> person_auth_device_id_hex(ByteView bytes) {
  auto ids = TRY(person_auth_ids(bytes));
  return std::move(ids.device_id_hex);
}

std::optional<Path> person_auth_path(const VaultPathProvider& paths) {
  auto account = paths.account_dir();
  if (!account) return std::nullopt;
  return *account / kPersonAuthFileName;
}

asio::awaitable<Result<std::optional<PersonAuth>, IoFailureKind>> load_person_auth(VaultIo& io, Path path) {
  auto load = co_await load_singleton(io, std::move(path), [](ByteView bytes) -> Result<PersonAuth, RecordUndecodable> {
    auto decoded = decode_person_auth(bytes);
    if (!decoded) return std::unexpected(RecordUndecodable{});
    return std::move(*decoded);
  });
  if (auto* record = load.value()) co_return std::optional<PersonAuth>(std::move(*record));
  if (load.is_absent()) co_return std::optional<PersonAuth>{};
  // A missing file can also arrive as an I/O failure of kind NotFound; it is folded into the same
  // empty answer as is_absent.
  if (auto* failed = std::get_if<decltype(load)::IoFailed>(&load.outcome)) {
    if (failed->kind == IoFailureKind::NotFound) co_return std::optional<PersonAuth>{};
    co_return std::unexpected(failed->kind);
  }
  co_return std::unexpected(IoFailureKind::Other);
}

namespace {

// The id as read, and whether the files said so (false when one could not be
// read or decoded: the next read may answer otherwise).
struct ActorRead {
  std::optional<DeviceId> id;
  bool settled = true;
};

asio::awaitable<ActorRead> read_auth_actor(const VaultPathProvider& paths, VaultIo& io) {
  auto path = person_auth_path(paths);
  if (!path) co_return ActorRead{};
  auto load = co_await load_singleton(io, *path, person_auth_device_id_hex);
  if (auto* text = load.value()) co_return ActorRead{parse_hex_16(*text), true};
  // No record was decoded: an absent file settles the answer as none, while any other outcome may
  // differ at the next read.
  co_return ActorRead{std::nullopt, load.is_absent()};
}

asio::awaitable<ActorRead> read_device_actor(const VaultPathProvider& paths, VaultIo& io, const Path& root) {
  auto load = co_await load_singleton(io, root / kSyncStateFileName, sync_state_device_id_hex);
  using Load = decltype(load);
  if (auto* failed = std::get_if<typename Load::IoFailed>(&load.outcome)) {
    // Only a missing file may fall back. After a failed read the account's id could be given
    // although the vault's own file names another; an undecodable file stops below for the same
    // reason.
    if (failed->kind != IoFailureKind::NotFound) co_return ActorRead{std::nullopt, false};
    co_return co_await read_auth_actor(paths, io);
  }
  if (load.is_undecodable()) co_return ActorRead{std::nullopt, false};
  // Tests for a decoded file and then for an id in it. A present id ends the search even if
  // parse_hex_16 yields none; an absent or null one leads on to the person-auth record.
  if (auto* text = load.value(); text && *text) co_return ActorRead{parse_hex_16(**text), true};
  co_return co_await read_auth_actor(paths, io);
}

// The kept actors by vault root and account folder. A forget moves the
// generation on, so a read that began before it keeps nothing.
struct KeptActors {
  std::mutex mu;
  uint64_t generation = 0;
  // An entry with an empty value is a settled none and counts as a hit; only a missing entry sends
  // the caller to the files.
  std::map<std::string, std::optional<DeviceId>> by_vault;
};
KeptActors& kept_actors() {
  static auto* k = new KeptActors();  // lives for the whole process
  return *k;
}
std::string kept_key(const VaultPathProvider& paths, const Path& root) {
  std::string key = root.lexically_normal().native();
  // A zero byte cannot occur in a path, so it keeps the parts apart: without it "/v" with "/x/acc"
  // and "/v/x" with "/acc" would share one key.
  key.push_back('\0');
  if (auto account = paths.account_dir()) key += account->lexically_normal().native();
  return key;
}

}  // namespace

asio::awaitable<std::optional<DeviceId>> read_auth_device_id(const VaultPathProvider& paths, VaultIo& io) {
  co_return (co_await read_auth_actor(paths, io)).id;
}

asio::awaitable<std::optional<DeviceId>> device_actor_id(const VaultPathProvider& paths, VaultIo& io, Path root) {
  co_return (co_await read_device_actor(paths, io, root)).id;
}

asio::awaitable<std::optional<DeviceId>> kept_device_actor_id(const VaultPathProvider& paths, VaultIo& io,
                                                              Path root) {
  KeptActors& kept = kept_actors();
  const std::string key = kept_key(paths, root);
  uint64_t generation = 0;
  {
    // Covers just the lookup and the generation. It must not be held across the co_await below,
    // since a std::mutex has to be unlocked by the thread that locked it.
    std::lock_guard l(kept.mu);
    if (auto it = kept.by_vault.find(key); it != kept.by_vault.end()) co_return it->second;
    generation = kept.generation;
  }
  ActorRead read = co_await read_device_actor(paths, io, root);
  if (read.settled) {
    std::lock_guard l(kept.mu);
    // If the generation was 5 at the lookup and a forget made it 6 during the read, the id is
    // returned but not kept. When two reads of one vault overlap, emplace leaves the entry stored
    // first.
    if (kept.generation == generation) kept.by_vault.emplace(key, read.id);
  }
  co_return read.id;
}

void forget_device_actors() {
  KeptActors& kept = kept_actors();
  std::lock_guard l(kept.mu);
  // Clearing alone would not do: a read already under way could put its old answer back
  // afterwards.
  ++kept.generation;
  kept.by_vault.clear();
}

}  // namespace zuvo::device_binding
