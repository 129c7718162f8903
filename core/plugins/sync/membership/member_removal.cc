#include "core/plugins/sync/membership/member_removal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/co_try.h"
#include "core/log.h"
#include "core/plugins/device_binding/device_key.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/rekey_locks.h"
#include "core/plugins/sync/membership/retired_keys.h"
#include "core/plugins/sync/membership/rotation_outbox.h"
#include "core/plugins/sync/person/person_invites.h"
#include "core/plugins/sync/planes/head_authority.h"
#include "core/plugins/sync/planes/note_files.h"
#include "core/plugins/sync/planes/roster_trust.h"
#include "core/plugins/sync/state/cycle_utils.h"
#include "core/plugins/sync/state/markers.h"
#include "core/plugins/sync/state/quarantine.h"
#include "core/plugins/sync/state/sync_files.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/vault_migrate/reseal.h"
#include "core/singleton_quiesce.h"
#include "core/snapshot_store.h"
#include "core/task.h"
#include "core/test_kill_switch.h"
#include "format/vault_io.h"
#include "protocol/aead.h"
#include "protocol/base64.h"
#include "protocol/group_package.h"
#include "protocol/hex.h"
#include "protocol/member_names_blob.h"
#include "protocol/note_record_format.h"
#include "protocol/person_rekey.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {

namespace {

using RE = RemovalError;
using CE = SyncCommandError;
template <typename T>
using Step = Result<T, RemovalError>;

constexpr size_t kItemHeadSize = 112;
constexpr size_t kLargestZu01Record = kNoteRecordHeaderBytes + kNoteMaxPlaintextBytes + kAeadCommitmentBytes;
constexpr size_t kCopyChunk = size_t(1) << 20;
constexpr std::string_view kJournalFile = ".rekey-journal";
// The eight singleton stores, in the order they are re-sealed.
constexpr std::string_view kSingletons[] = {"vault.prefs",      "vault.search",  "vault.attachments", "vault.workspace",
                                            "vault.dictionary", "vault.indices", "vault.themes",      "vault.graph"};

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

Step<Nonce24> draw_nonce(RE on_failure) {
  Nonce24 n{};
  if (!secure_random(n)) return std::unexpected(on_failure);
  return n;
}

Step<Key32> random_key_32() {
  Key32 k;
  if (!secure_random(k.span())) return std::unexpected(RE::Io);
  return k;
}

// The head of one item under the new key; none when it is there already.
template <typename Rekey>
Step<std::optional<Bytes>> rekey_head(Rekey rekey) {
  auto first = draw_nonce(RE::Io);
  if (!first) return std::unexpected(first.error());
  if (auto r = rekey(false, *first)) return std::optional<Bytes>(std::move(*r));
  auto second = draw_nonce(RE::RekeyFailed);
  if (!second) return std::unexpected(second.error());
  if (rekey(true, *second)) return std::optional<Bytes>();
  return std::unexpected(RE::RekeyFailed);
}

Step<std::optional<Bytes>> rekey_note_file(ByteView head, std::span<const uint8_t, 16> note_id,
                                           std::span<const uint8_t, 16> items_key_id, const Key32& old_key,
                                           const Key32& new_key) {
  return rekey_head([&](bool already, const Nonce24& nonce) -> std::optional<Bytes> {
    // The record's wrap is bound to the items key id, then the note id.
    auto r = rekey_note_blob(head, note_id, items_key_id, already ? new_key.span() : old_key.span(), new_key.span(),
                             nonce);
    if (!r) return std::nullopt;
    return std::move(r->bytes);
  });
}

Step<std::optional<Bytes>> rekey_attachment_file(ByteView head, std::span<const uint8_t, 32> blob_id,
                                                 std::span<const uint8_t, 16> items_key_id, const Key32& old_key,
                                                 const Key32& new_key) {
  return rekey_head([&](bool already, const Nonce24& nonce) -> std::optional<Bytes> {
    auto r = rekey_attachment_blob(head, blob_id, items_key_id, already ? new_key.span() : old_key.span(),
                                   new_key.span(), nonce);
    if (!r) return std::nullopt;
    return std::move(*r);
  });
}

std::optional<std::array<uint8_t, 16>> note_stem_id(std::string_view name) {
  if (!ends_with(name, ".zuv")) return std::nullopt;
  return parse_uuid_text(name.substr(0, name.size() - 4));
}

// "<32 lowercase hex>.meta": the server's version and nonce, in plain text,
// kept beside the conflict copy of that note.
bool conflict_record_name(std::string_view name) {
  constexpr std::string_view kRecord = ".meta";
  if (!ends_with(name, kRecord)) return false;
  const std::string_view stem = name.substr(0, name.size() - kRecord.size());
  return stem.size() == 32 && is_lower_hex(stem);
}

// The note id a conflict or quarantine copy is named for.
std::optional<std::array<uint8_t, 16>> copy_note_id(std::string_view name) {
  if (auto id = note_id_from_file_name(name)) return id;
  return note_stem_id(name);
}

asio::awaitable<Step<std::vector<DirEntryInfo>>> list_dir_or_empty(VaultIo& io, const Path& dir) {
  auto listed = co_await io.list_dir(dir);
  if (!listed) {
    if (listed.error() == IoFailureKind::NotFound) co_return std::vector<DirEntryInfo>{};
    co_return std::unexpected(RE::Io);
  }
  co_return std::move(*listed);
}

// The new content of a head-only entry: its head, then the original file
// from the head's end on, in pieces.
ContentFill head_then_rest(Bytes head, Path source) {
  return [head = std::move(head), source = std::move(source)](const ChunkWriter& write) -> Result<void, IoError> {
    TRY_VOID(write(head));
#ifdef ZUVO_TEST_HOOKS
    // Half-way through one staged file, named for its folder.
    test_kill_point("staging." + source.parent_path().filename().string());
#endif
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error_from_errno(errno, "open failed"));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    if (::lseek(fd, static_cast<off_t>(head.size()), SEEK_SET) < 0)
      return std::unexpected(io_error_from_errno(errno, "seek failed"));
    std::vector<uint8_t> buffer(kCopyChunk);
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error_from_errno(errno, "read failed"));
      }
      if (n == 0) return {};
      TRY_VOID(write(ByteView(buffer.data(), size_t(n))));
    }
  };
}

// The active vault's slot, copied for one removal.
struct SlotCopy {
  VaultId id{};
  Key32 owner_key;
  Key32 group_key;
  Key32 items_key;
  MetaVaultId meta_vault_id{};
  Digest32 meta_digest{};
};

// The account the server knows the vault by: the enrolled account, else the
// person namespace it was published under.
std::optional<std::string> account_reference(const SyncState& s) {
  if (s.account_hash_hex && !s.account_hash_hex->empty()) return *s.account_hash_hex;
  if (s.namespace_hex && !s.namespace_hex->empty()) return *s.namespace_hex;
  return std::nullopt;
}

struct MetaRecord {
  uint8_t generation = 0;
  VaultMetaExt ext;
  std::optional<PersonWrap> person_wrap;
};

Step<MetaRecord> decode_meta(const Bytes& bytes) {
  MetaRecord m;
  m.generation = vault_meta_generation(bytes);
  if (m.generation > kMetaGeneration8) return std::unexpected(RE::Invalid);
  if (m.generation == kMetaGeneration7) {
    auto gen7 = decode_meta_gen7(bytes);
    if (!gen7) return std::unexpected(RE::Invalid);
    m.person_wrap = std::move(gen7->person_wrap);
    m.ext = std::move(gen7->ext);
  } else {
    auto ext = parse_vault_meta_ext(bytes);
    if (!ext) return std::unexpected(RE::Invalid);
    m.ext = std::move(*ext);
  }
  return m;
}

// The vault's roster at the record's epoch, opened under `group_key` and
// verified against the owner and its devices; the error names the step
// that refused it ("roster_open", "roster_verify").
asio::awaitable<Result<GroupRosterPayload, std::string_view>> read_verified_roster(
    VaultIo& io, const Path& root, const SyncState& sync_state, const PersonPublicKeys& owner_keys,
    const Key32& group_key, const MetaRecord& meta) {
  const AccountHash meta_id = meta.ext.base.vault_id;
  const uint64_t epoch = meta.ext.group_key_epoch;
  auto sealed = open_group_roster(group_key.span(), meta_id.span(), epoch, meta.ext.roster_extension);
  if (!sealed) co_return std::unexpected(std::string_view("roster_open"));
  std::optional<zuvo::OwnerDeviceAttestation> pinned;
  if (sync_state.owner_device)
    if (auto read = read_optional_owner_attestation(sync_state.owner_device->json)) pinned = std::move(*read);
  std::vector<DeviceVerifyingKey> device_keys = co_await load_roster_trust(
      owner_keys, pinned, BindingStoreRef(io, root, device_binding_context(group_key.span(), meta_id, epoch)));
  auto verified = verify_group_roster(RosterOwnerTrust{owner_keys, std::move(device_keys)}, *sealed, meta_id.span());
  if (!verified) co_return std::unexpected(std::string_view("roster_verify"));
  co_return std::move(*verified);
}

Step<Sealed32> wrap_key(const Key32& wrap_key, const Nonce24& nonce, const Key32& key, ByteView aad) {
  auto sealed = aead_seal(wrap_key.span(), nonce, key.view(), aad);
  if (!sealed || sealed->size() != Sealed32{}.size()) return std::unexpected(RE::Invalid);
  Sealed32 out{};
  std::copy(sealed->begin(), sealed->end(), out.begin());
  return out;
}

// The member's entry of the signed roster: its person id, when it has one.
std::optional<std::string> roster_person_id(const GroupRosterPayload& roster, std::string_view fingerprint_hex) {
  for (const auto& m : roster.members)
    if (m.fingerprint_hex == fingerprint_hex) return m.person_id_hex;
  return std::nullopt;
}

Step<std::vector<std::pair<std::string, SignedRecord>>> package_deliveries(const std::vector<SignedRecord>& packages,
                                                                           const GroupRosterPayload& roster) {
  std::vector<std::pair<std::string, SignedRecord>> out;
  for (const auto& package : packages) {
    std::string_view text(reinterpret_cast<const char*>(package.payload.data()), package.payload.size());
    auto payload = read_group_package_payload(text);
    if (!payload) return std::unexpected(RE::Invalid);
    auto person = roster_person_id(roster, payload->recipient_fingerprint_hex);
    if (person) out.emplace_back(*person, package);
  }
  return out;
}

void warn(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  log_event(LogLevel::Warn, kMemberRemovalTarget, fields);
}

std::string_view removal_error_text(RemovalError e);

// A re-keyed note keeps its content nonce and document heads; with neither
// recorded, the next cycle takes it for changed here (not merely sealed
// again) and pushes it on its recorded version. True when a record changed.
bool forget_recorded_seals(SyncState& state, const std::vector<std::string>& notes) {
  bool changed = false;
  for (const std::string& id : notes) {
    auto it = state.blobs.find(id);
    if (it == state.blobs.end()) continue;
    if (it->second.content_nonce_hex.empty() && it->second.doc_heads_hex.empty()) continue;
    it->second.content_nonce_hex.clear();
    it->second.doc_heads_hex.clear();
    changed = true;
  }
  return changed;
}

// A removal that ends early says where; nothing secret is in the fields.
std::unexpected<RemovalError> refused(RemovalError e, std::string_view step) {
  warn({{"message", "the member removal did not complete"},
        {"stage", "group_rotation"},
        {"step", step},
        {"error", removal_error_text(e)}});
  return std::unexpected(e);
}

}  // namespace

namespace {
std::string_view removal_error_text(RemovalError e) { return removal_error_name(e); }
}  // namespace

std::string_view removal_error_name(RemovalError e) {
  switch (e) {
    case RE::Unavailable: return "RemovalUnavailable";
    case RE::VaultNotUnlocked: return "VaultNotUnlocked";
    case RE::NotEnrolled: return "NotEnrolled";
    case RE::DeviceNotFound: return "DeviceNotFound";
    case RE::RekeyFailed: return "RekeyFailed";
    case RE::Invalid: return "Invalid";
    case RE::Io: return "Io";
    case RE::Busy: return "Busy";
  }
  return "Invalid";
}

SyncCommandError removal_command_error(RemovalError e) {
  switch (e) {
    case RE::Unavailable: return CE::RemovalUnavailable;
    case RE::VaultNotUnlocked:
    case RE::NotEnrolled: return CE::NotEnrolled;
    case RE::DeviceNotFound: return CE::DeviceNotFound;
    case RE::RekeyFailed:
    case RE::Invalid:
    case RE::Io: return CE::BadRequest;
    case RE::Busy: return CE::Transport;
  }
  return CE::BadRequest;
}

Path rekey_tmp_path(const Path& path) {
  Path out = path;
  out += ".rekeytmp";
  return out;
}

asio::awaitable<Step<std::vector<StagedFile>>> rekey_vault_items(VaultIo& io, const Path& root,
                                                                 std::span<const uint8_t, 16> items_key_id,
                                                                 const Key32& old_items_key,
                                                                 const Key32& new_items_key) {
  enum class Kind { Notes, Attachments, Snapshots, Copies };
  static constexpr std::pair<std::string_view, Kind> kDirs[] = {{"notes", Kind::Notes},
                                                                {"attachments", Kind::Attachments},
                                                                {"snapshots", Kind::Snapshots},
                                                                {"conflicts", Kind::Copies},
                                                                {"quarantine", Kind::Copies}};
  std::vector<StagedFile> out;
  for (const auto& [dir_name, kind] : kDirs) {
    const Path dir = root / std::string(dir_name);
    auto awaited = co_await list_dir_or_empty(io, dir);
    auto listed = CO_TRY(std::move(awaited));
    for (const auto& entry : listed) {
      if (entry.is_dir) continue;
      // What a write cut by a kill leaves (its temporary, or a file an
      // earlier re-key staged) is no item; a removal made again meets it.
      if (is_atomic_tmp_name(entry.name) || ends_with(entry.name, ".rekeytmp")) continue;
      std::optional<std::array<uint8_t, 16>> note_id;
      std::optional<std::array<uint8_t, 32>> blob_id;
      switch (kind) {
        case Kind::Notes:
          if (!ends_with(entry.name, ".zuv")) continue;
          note_id = note_stem_id(entry.name);
          if (!note_id) co_return std::unexpected(RE::Invalid);
          break;
        case Kind::Attachments:
          blob_id = parse_lower_hex_32(entry.name);
          if (!blob_id) continue;
          break;
        case Kind::Snapshots: {
          auto parts = parse_snapshot_file_name(entry.name);
          if (!parts) continue;
          note_id = parse_uuid_text(parts->note_id);
          if (!note_id) continue;
          break;
        }
        case Kind::Copies:
          // The version and nonce text beside a conflict copy is not sealed.
          if (dir_name == "conflicts" && conflict_record_name(entry.name)) continue;
          note_id = copy_note_id(entry.name);
          // A file kept aside that names no note is no copy this removal
          // can re-key; refusing would stop every later removal for good.
          if (!note_id) {
            warn({{"message", "a file kept aside names no note; left as it is"},
                  {"stage", "item_rekey"},
                  {"folder", dir_name},
                  {"file", entry.name}});
            continue;
          }
          break;
      }
      const Path path = dir / entry.name;
      auto head = co_await io.read_prefix(path, kItemHeadSize);
      if (!head) co_return std::unexpected(RE::Io);
      // An older note record is re-keyed only once the whole of it opens;
      // what is staged is still its head, the rest copied as it is.
      if (!blob_id && read_note_record_form(*head) == NoteRecordForm::Zu01) {
        auto whole = co_await io.read_prefix(path, kLargestZu01Record + 1);
        if (!whole) co_return std::unexpected(RE::Io);
        head = std::move(whole);
      }
      auto rekeyed = blob_id ? rekey_attachment_file(*head, *blob_id, items_key_id, old_items_key, new_items_key)
                             : rekey_note_file(*head, *note_id, items_key_id, old_items_key, new_items_key);
      if (!rekeyed) {
        // A conflict or quarantined copy keeps another side's sealed bytes,
        // which may be sealed under a key this device never held (a server
        // copy sealed under a retired key); so may an attachment blob. No
        // re-key makes such a file open, and stopping here would stop every
        // later rotation, a removal or the take of another device's with
        // it, for good. It stays as it is, unavailable as it already was,
        // and the rest moves to the new key.
        const bool kept_aside =
            (kind == Kind::Copies || kind == Kind::Attachments) && rekeyed.error() == RE::RekeyFailed;
        std::string_view said = "an item opens under neither the vault's items key nor the new one";
        if (kept_aside)
          said = kind == Kind::Copies ? "a copy kept aside opens under no key this device holds; left as it is"
                                      : "an attachment blob opens under no key this device holds; left as it is";
        warn({{"message", said},
              {"stage", "item_rekey"},
              {"folder", dir_name},
              {"file", entry.name}});
        if (kept_aside) continue;
        co_return std::unexpected(rekeyed.error());
      }
      if (*rekeyed) {
        if ((*rekeyed)->size() > kItemHeadSize) (*rekeyed)->resize(kItemHeadSize);
        out.push_back(StagedFile{path, std::move(**rekeyed), true});
      }
    }
  }
  co_return out;
}

asio::awaitable<Step<void>> rekey_attachments_written_since(VaultIo& io, const Path& root,
                                                            std::span<const uint8_t, 16> items_key_id,
                                                            const Key32& old_items_key, const Key32& new_items_key,
                                                            std::vector<StagedFile>& staged) {
  const Path dir = root / "attachments";
  std::set<Path> named;
  for (const StagedFile& f : staged)
    if (f.path.parent_path() == dir) named.insert(f.path);
  auto awaited = co_await list_dir_or_empty(io, dir);
  auto listed = CO_TRY(std::move(awaited));
  for (const auto& entry : listed) {
    if (entry.is_dir) continue;
    auto blob_id = parse_lower_hex_32(entry.name);
    if (!blob_id) continue;
    const Path path = dir / entry.name;
    if (named.count(path)) continue;
    auto head = co_await io.read_prefix(path, kItemHeadSize);
    if (!head) co_return std::unexpected(RE::Io);
    auto rekeyed = rekey_attachment_file(*head, *blob_id, items_key_id, old_items_key, new_items_key);
    // One that opens under neither key was set aside by the walk already.
    if (!rekeyed && rekeyed.error() == RE::RekeyFailed) continue;
    if (!rekeyed) co_return std::unexpected(rekeyed.error());
    if (!*rekeyed) continue;
    if ((*rekeyed)->size() > kItemHeadSize) (*rekeyed)->resize(kItemHeadSize);
    staged.push_back(StagedFile{path, std::move(**rekeyed), true});
  }
  co_return Step<void>{};
}

asio::awaitable<Step<void>> stage_rekeyed_files(VaultIo& io, const std::vector<StagedFile>& staged) {
  auto undo = [&](size_t through) -> asio::awaitable<void> {
    for (size_t i = 0; i <= through && i < staged.size(); ++i) (void)co_await io.remove_file(rekey_tmp_path(staged[i].path));
  };
  std::set<Path> folders;
  for (size_t i = 0; i < staged.size(); ++i) {
    const StagedFile& s = staged[i];
    const Path tmp = rekey_tmp_path(s.path);
    IoResult<void> written = s.head_only ? co_await io.write_streamed(tmp, head_then_rest(s.bytes, s.path),
                                                                      WriteOptions::replace())
                                         : co_await io.write(tmp, s.bytes, WriteOptions::replace());
    if (!written) {
      co_await undo(i);
      co_return std::unexpected(RE::Io);
    }
    folders.insert(s.path.parent_path());
  }
  // Every sibling's name must be durable before the journal says so.
  for (const Path& folder : folders)
    if (!co_await io.sync_dir(folder)) {
      co_await undo(staged.size());
      co_return std::unexpected(RE::Io);
    }
  co_return Step<void>{};
}

asio::awaitable<Step<void>> promote_rekeytmp_files(VaultIo& io, const std::vector<StagedFile>& staged) {
  bool complete = true;
  for (const StagedFile& s : staged) {
    test_kill_point("promotion");
    if (!co_await io.rename(rekey_tmp_path(s.path), s.path)) complete = false;
  }
  if (!complete) co_return std::unexpected(RE::Io);
  co_return Step<void>{};
}

asio::awaitable<Result<void, RekeyCommitError>> commit_rekeyed_files(VaultIo& io, const Path& root,
                                                                     const std::vector<StagedFile>& staged,
                                                                     const Bytes& new_meta, uint64_t epoch,
                                                                     const StagedFileMoves& stage,
                                                                     const StagedFileMoves& promote) {
  using R = Result<void, RekeyCommitError>;
  auto stop = [](RE e, std::string_view at) { return R(std::unexpected(RekeyCommitError{e, at})); };
  const Path journal = root / std::string(kJournalFile);
  if (!staged.empty()) {
    Result<void, RE> s;
    if (stage) s = co_await stage(io, staged);
    else s = co_await stage_rekeyed_files(io, staged);
    if (!s) co_return stop(s.error(), "staging");
    test_kill_point("staging");
    if (!co_await io.write(journal, new_meta, WriteOptions::replace())) co_return stop(RE::Io, "journal");
    test_kill_point("journal");
    Result<void, RE> p;
    if (promote) p = co_await promote(io, staged);
    else p = co_await promote_rekeytmp_files(io, staged);
    if (!p) co_return stop(p.error(), "promotion");
  }
  if (!co_await io.write(root / "vault.meta", new_meta, WriteOptions::replace()))
    co_return stop(RE::Io, "vault_meta_write");
  test_kill_point("vault.meta");
  co_await test_hold_point("vault.meta");
  if (!co_await write_content_epoch(io, root, epoch)) co_return R{};
  if (!staged.empty()) (void)co_await io.remove_file(journal);
  co_return R{};
}

std::vector<std::string> group_sync_ids(const Key32& group_key) {
  const KeyTier tier{KeyTier::Kind::Group, group_key.copy()};
  std::vector<std::string> ids;
  for (SubkeyLabel role :
       {SubkeyLabel::AttachmentsCatalogSyncId, SubkeyLabel::PrefsSyncId, SubkeyLabel::ThemesSyncId,
        SubkeyLabel::PersonalDictionarySyncId})
    ids.push_back(hex_lower(shared_singleton_sync_id(tier, role)));
  ids.push_back(hex_lower(*member_names_sync_id(tier)));
  ids.push_back(hex_lower(*device_bindings_sync_id(tier)));
  ids.push_back(hex_lower(*retired_keys_sync_id(tier)));
  return ids;
}

Result<size_t, RemovalError> tombstone_member_devices(DeviceBindingMap& bindings, const PersonKeypair& signer,
                                                      std::string_view member_fingerprint_hex) {
  std::vector<std::string> devices;
  for (const auto& [id, row] : bindings)
    if (!row.tombstone && row.person_fingerprint == member_fingerprint_hex) devices.push_back(id);
  if (devices.empty()) return size_t(0);
  auto fingerprint = decode_hex_vec(member_fingerprint_hex);
  if (!fingerprint || fingerprint->size() != 32 || member_fingerprint_hex.size() != 64)
    return std::unexpected(RE::Invalid);
  const std::span<const uint8_t, 32> fp(fingerprint->data(), 32);
  for (const std::string& id : devices) {
    auto raw = decode_hex_vec(id);
    if (!raw || raw->size() != 16 || id.size() != 32) return std::unexpected(RE::Invalid);
    DeviceId device{};
    std::copy(raw->begin(), raw->end(), device.begin());
    const uint64_t current = bindings[id].version;
    const uint64_t version = current == UINT64_MAX ? current : current + 1;
    auto row = sign_device_binding_v1(signer, device, fp, version, true);
    if (!row) return std::unexpected(RE::Invalid);
    bindings[id] = std::move(*row);
  }
  return devices.size();
}

// One signed map store of the vault root moved from `from` to `to`: opened
// under the old epoch's context (one that already opens under the new was
// moved by an interrupted re-key and is left out; one that opens under
// neither is RekeyFailed), changed by `edit` when given and the store
// existed, and sealed under the new. A missing store stays missing unless
// `seal_missing` asks for an empty one.
template <class Map, class Context, class Open, class Seal>
asio::awaitable<Step<std::optional<StagedFile>>> reseal_map_store(
    VaultIo& io, const Path path, const AccountHash& meta_id, const GroupTierKey& from, const GroupTierKey& to,
    bool seal_missing, Context context, Open open, Seal seal,
    const std::function<Result<void, RemovalError>(Map&)>& edit) {
  const auto old_ctx = context(from.group_key.span(), meta_id, from.epoch);
  const auto new_ctx = context(to.group_key.span(), meta_id, to.epoch);
  std::optional<Map> map;
  auto bytes = co_await io.read(path);
  if (bytes) {
    auto opened = open(old_ctx.key.span(), meta_id, from.epoch, *bytes);
    if (!opened) {
      if (open(new_ctx.key.span(), meta_id, to.epoch, *bytes)) co_return std::optional<StagedFile>{};
      co_return std::unexpected(RE::RekeyFailed);
    }
    map = std::move(*opened);
  } else if (bytes.error() != IoFailureKind::NotFound) {
    co_return std::unexpected(RE::Io);
  } else if (seal_missing) {
    map.emplace();
  }
  if (!map) co_return std::optional<StagedFile>{};
  if (bytes && edit)
    CO_TRY_VOID(edit(*map));
  auto sealed = seal(new_ctx.key.span(), meta_id, to.epoch, *map);
  if (!sealed) co_return std::unexpected(RE::RekeyFailed);
  co_return std::optional<StagedFile>(StagedFile{path, std::move(*sealed), false});
}

asio::awaitable<Step<std::vector<StagedFile>>> reseal_vault_root_stores(VaultIo& io, const Path& root,
                                                                       const AccountHash& meta_id, GroupTierKey from,
                                                                       GroupTierKey to, const VaultRootReseal& how) {
  std::vector<StagedFile> out;
  // The eight singleton stores.
  for (std::string_view name : kSingletons) {
    const Path path = root / std::string(name);
    auto bytes = co_await io.read(path);
    if (!bytes) {
      if (bytes.error() == IoFailureKind::NotFound) continue;
      co_return std::unexpected(RE::Io);
    }
    auto resealed = vault_migrate::reseal_singletons_b2b(name, *bytes, true, from.group_key.span(),
                                                         to.group_key.span(), meta_id);
    if (!resealed) {
      // A store an earlier, interrupted re-key already moved stays as it is.
      if (vault_migrate::reseal_singletons_b2b(name, *bytes, true, to.group_key.span(), to.group_key.span(), meta_id))
        continue;
      co_return std::unexpected(RE::RekeyFailed);
    }
    out.push_back(StagedFile{path, std::move(*resealed), false});
  }

  // Member names, unchanged.
  auto names = co_await reseal_map_store<MemberNameMap>(
      io, root / std::string(kMemberNamesFile), meta_id, from, to, how.seal_missing_maps,
      [](const auto&... a) { return member_names_context(a...); },
      [](const auto&... a) { return open_member_names_blob(a...); },
      [](const auto&... a) { return seal_member_names_blob(a...); }, nullptr);
  if (!names) co_return std::unexpected(names.error());
  if (*names) out.push_back(std::move(**names));

  // Device bindings, edited by the caller when it asks.
  auto bindings = co_await reseal_map_store<DeviceBindingMap>(
      io, root / std::string(kDeviceBindingsFile), meta_id, from, to, how.seal_missing_maps,
      [](const auto&... a) { return device_binding_context(a...); },
      [](const auto&... a) { return open_device_binding_blob(a...); },
      [](const auto&... a) { return seal_device_binding_blob(a...); }, how.edit_bindings);
  if (!bindings) co_return std::unexpected(bindings.error());
  if (*bindings) out.push_back(std::move(**bindings));
  co_return out;
}

asio::awaitable<Result<RotationOutcome, RemovalError>> remove_member_and_rotate(const VaultPathProvider& paths,
                                                                               VaultIo& io, VaultRuntimeState& state,
                                                                               std::string member_fingerprint_hex,
                                                                               const PersonKeypair& owner,
                                                                               std::map<std::array<uint8_t, 16>, Bytes> served_deletions) {
  using R = RotationOutcome;
  // 1. Nothing else that re-keys or unlocks runs meanwhile.
  auto permit = state.auth_permits.try_take();
  if (!permit) co_return std::unexpected(RE::Busy);

  // 2. The active vault, read once.
  SlotCopy slot;
  {
    auto active = state.slots.active_vault();
    if (!active || !active->owner_key) co_return std::unexpected(RE::VaultNotUnlocked);
    if (!active->group_key) co_return std::unexpected(RE::Invalid);
    slot.id = active->id;
    slot.owner_key = active->owner_key->copy();
    slot.group_key = active->group_key->copy();
    slot.items_key = active->items_key.copy();
    slot.meta_vault_id = active->meta_vault_id;
    slot.meta_digest = active->meta_digest;
  }

  // 3. vault.meta of that vault, in one of the shared generations.
  auto base = paths.base_dir();
  if (!base) co_return refused(RE::Io, "vault_root");
  const Path root = vault_root_for_id(*base, slot.id);
  auto meta_bytes = co_await io.read(root / "vault.meta");
  if (!meta_bytes) co_return refused(RE::Io, "vault_meta_read");
  auto decoded = decode_meta(*meta_bytes);
  if (!decoded) co_return refused(decoded.error(), "vault_meta_decode");
  MetaRecord meta = std::move(*decoded);
  const AccountHash meta_id = meta.ext.base.vault_id;
  const uint64_t epoch = meta.ext.group_key_epoch;
  if (meta.ext.base.items_key_id.bytes != slot.meta_vault_id.bytes) co_return refused(RE::Invalid, "vault_meta_decode");

  // Where the rotation will be delivered: without an account the outbox
  // could not be written, and committing would lock every member out.
  auto sync_state = co_await load_sync_state(io, root);
  if (!sync_state) co_return refused(RE::Io, "sync_state");
  const std::optional<std::string> account = account_reference(*sync_state);
  if (!account) co_return refused(RE::NotEnrolled, "account");

  // 4-5. The current roster, verified against the owner and its devices.
  const PersonPublicKeys owner_keys = owner.public_keys();
  auto verified = co_await read_verified_roster(io, root, *sync_state, owner_keys, slot.group_key, meta);
  if (!verified) co_return refused(RE::Invalid, verified.error());
  GroupRosterPayload roster = std::move(*verified);

  // 6-7.
  const std::string owner_fingerprint = hex_lower(owner.fingerprint());
  if (auto person = state.person.status()) fill_owner_person_id(roster, owner_fingerprint, *person);
  const std::optional<std::string> removed_person = roster_person_id(roster, member_fingerprint_hex);

  // 8. The new keys and the wrap nonces.
  auto new_group_key = random_key_32();
  if (!new_group_key) co_return refused(new_group_key.error(), "keys");
  auto new_items_key = random_key_32();
  if (!new_items_key) co_return refused(new_items_key.error(), "keys");
  auto group_wrap_nonce = draw_nonce(RE::Io);
  auto items_wrap_nonce = draw_nonce(RE::Io);
  if (!group_wrap_nonce || !items_wrap_nonce) co_return refused(RE::Io, "keys");

  // 9-10. No note changes under the re-key.
  notes::RekeyLocks locks = co_await notes::RekeyLocks::take();
  auto items = co_await rekey_vault_items(io, root, slot.meta_vault_id.span(), slot.items_key, *new_items_key);
  if (!items) co_return refused(items.error(), "item_rekey");
  std::vector<StagedFile> staged = std::move(*items);
  // A deletion on record whose note this device no longer holds stays on
  // the server sealed under the retired key, where no remaining device can
  // open it: its served copy, re-keyed, becomes the deleted note here and
  // goes out again as the deletion.
  std::vector<std::string> deletions_again;
  for (auto& [id, bytes] : served_deletions) {
    const Path file = notes::note_path(root / "notes", id);
    auto present = co_await io.exists(file);
    if (!present) co_return refused(RE::Io, "item_rekey");
    if (*present) continue;
    auto rekeyed = rekey_note_file(bytes, id, slot.meta_vault_id.span(), slot.items_key, *new_items_key);
    if (!rekeyed || !*rekeyed) continue;
    staged.push_back(StagedFile{file, std::move(**rekeyed), false});
    deletions_again.push_back(hex_lower(id));
  }
  // The notes sealed again here: the server still holds them under the
  // retired key, so each goes out again under the new one.
  std::vector<std::string> rekeyed_notes;
  for (const auto& f : staged)
    if (f.path.parent_path() == root / "notes")
      if (auto id = note_stem_id(f.path.filename().string())) rekeyed_notes.push_back(hex_lower(*id));

  // 11-12. No store writes from here on (the stores are re-sealed below).
  co_await locks.take_stores();
  // An import holds off the line above until its blob is written, under the
  // keys it took before: one the walk missed is re-keyed with the rest.
  if (auto added = co_await rekey_attachments_written_since(io, root, slot.meta_vault_id.span(), slot.items_key,
                                                            *new_items_key, staged);
      !added)
    co_return refused(added.error(), "item_rekey");

  // 13-15. The new roster, packages and retirements.
  auto attestation = co_await pin_owner_device_attestation(paths, io, root, owner_keys, slot.group_key.span(), meta_id,
                                                           epoch);
  std::optional<device_binding::DeviceKeyAtRest> device_key;
  std::optional<DeviceSigningSeeds> seeds;
  if (attestation) {
    device_key = device_key_status("member_removal_roster_sign");
    if (device_key->kind == device_binding::DeviceKeyAtRest::Kind::Present && device_key->key)
      seeds = DeviceSigningSeeds{device_key->key->ed25519_seed.span(), device_key->key->ml_dsa_seed.span()};
    else
      attestation.reset();
  }
  auto records = build_rotation_records(owner, seeds, attestation, roster, member_fingerprint_hex,
                                        new_group_key->span(), meta_id.span(), slot.meta_vault_id.span());
  seeds.reset();
  device_key.reset();
  if (!records) co_return refused(RE::Invalid, "rotation_records");
  const uint64_t new_epoch = records->new_epoch;
  auto new_roster = parse_canonical_group_roster(records->roster.payload);
  if (!new_roster) co_return refused(RE::Invalid, "rotation_records");
  auto deliveries = package_deliveries(records->packages, *new_roster);
  if (!deliveries) co_return refused(deliveries.error(), "deliveries");

  // 17-19. The vault-root stores under the new key, the member's binding
  // rows tombstoned by the owner.
  {
    VaultRootReseal reseal;
    reseal.seal_missing_maps = true;
    reseal.edit_bindings = [&](DeviceBindingMap& rows) -> Result<void, RemovalError> {
      auto tombstoned = tombstone_member_devices(rows, owner, member_fingerprint_hex);
      if (!tombstoned) return std::unexpected(tombstoned.error());
      return {};
    };
    auto stores = co_await reseal_vault_root_stores(io, root, meta_id, GroupTierKey{slot.group_key, epoch},
                                                    GroupTierKey{*new_group_key, new_epoch}, reseal);
    if (!stores) co_return refused(stores.error(), "store_reseal");
    for (auto& f : *stores) staged.push_back(std::move(f));
  }
  // The retired key stays held, sealed under the new one, so a copy a member
  // pushes under it before taking this rotation still opens here after a
  // restart.
  {
    auto retired = co_await staged_retired_items_keys(io, root, slot.meta_vault_id.span(), slot.items_key,
                                                      *new_items_key);
    if (!retired) co_return refused(RE::Io, "retired_keys");
    if (*retired) staged.push_back(std::move(**retired));
  }

  // 20. The new vault.meta.
  MetaRecord next = meta;
  {
    const Key32 items_wrap_key = derive_subkey_v2(new_group_key->span(), SubkeyLabel::ItemsKeyWrap);
    auto items_wrap = wrap_key(items_wrap_key, *items_wrap_nonce, *new_items_key,
                               items_key_wrap_aad(BlobForm::V2, meta.ext.base.items_key_id));
    const Key32 group_wrap_key = derive_wrap_subkey(slot.owner_key.span(), WrapSubkeyLabel::GroupKeyWrap);
    auto group_wrap =
        wrap_key(group_wrap_key, *group_wrap_nonce, *new_group_key, group_key_wrap_aad(new_epoch, meta_id.span()));
    if (!items_wrap || !group_wrap) co_return refused(RE::Invalid, "vault_meta_encode");
    auto roster_nonce = draw_nonce(RE::Io);
    if (!roster_nonce) co_return refused(RE::Io, "vault_meta_encode");
    auto sealed = seal_group_roster_blob(new_group_key->span(), meta_id.span(), new_epoch, *roster_nonce,
                                         records->roster);
    if (!sealed) co_return refused(RE::Invalid, "vault_meta_encode");
    next.ext.base.items_key_wrap_nonce = *items_wrap_nonce;
    next.ext.base.items_key_wrap = *items_wrap;
    next.ext.group_key_wrap_nonce = *group_wrap_nonce;
    next.ext.group_key_wrap = *group_wrap;
    next.ext.group_key_epoch = new_epoch;
    next.ext.roster_extension = std::move(*sealed);
  }
  auto new_meta = encode_vault_meta_ext(next.generation, next.ext, next.person_wrap);
  if (!new_meta) co_return refused(RE::Invalid, "vault_meta_encode");
  const std::vector<std::string> retired_ids = group_sync_ids(slot.group_key);

  // 21. The outbox, before anything else is written.
  if (!deliveries->empty() || removed_person) {
    RotationOutbox outbox;
    outbox.account_hash_hex = *account;
    outbox.retired_epoch = epoch;
    outbox.replacement_epoch = new_epoch;
    outbox.reclaim_sync_ids_hex = retired_ids;
    outbox.removed_person_id_hex = removed_person;
    for (const auto& [person, package] : *deliveries) {
      auto envelope = encode_signed_envelope(package);
      if (!envelope) co_return refused(RE::Io, "outbox");
      outbox.pending.push_back(PendingRotationPackage{person, base64_encode(*envelope)});
    }
    auto existing = co_await read_rotation_outbox(io, root);
    if (!existing) co_return refused(RE::Io, "outbox");
    if (!*existing || (*existing)->replacement_epoch <= new_epoch) {
      if (*existing) inherit_rotation_outbox(outbox, **existing);
      if (!co_await write_rotation_outbox(io, root, outbox)) co_return refused(RE::Io, "outbox");
    }
  }
  test_kill_point("outbox");

  // Each re-keyed note goes out again under the new key: that is on record
  // before the journal, since a stop after it leaves the unlock's replay to
  // finish the files, which would leave the server holding these notes under
  // the retired key, where the devices that take the new epoch cannot open
  // them. Should the rotation not commit, a note is merely pushed once more
  // as it is.
  if (!rekeyed_notes.empty()) {
    auto held = co_await sync_state_lock().lock();
    auto current = co_await load_sync_state(io, root);
    if (!current) co_return refused(RE::Io, "sync_state");
    if (forget_recorded_seals(*current, rekeyed_notes) && !co_await write_sync_state(io, root, *current))
      co_return refused(RE::Io, "sync_state");
  }

  // 22-26. Staged, committed by the journal, promoted, the new vault.meta
  // written, the journal removed.
  if (auto c = co_await commit_rekeyed_files(io, root, staged, *new_meta, new_epoch); !c)
    co_return refused(c.error().error, c.error().stage);

  // 27. The slot takes the new keys: only the vault that was re-keyed. Still
  // under the note lock, so no note writer seals with the retired key.
  if (state.slots.active_id() != slot.id) co_return refused(RE::VaultNotUnlocked, "slot");
  co_await state.slots.replace_items_key(slot.id, new_items_key->copy());
  co_await state.slots.set_group_key(slot.id, new_group_key->copy());
  locks.release_notes();
  for (const std::string& hex : deletions_again) (void)co_await add_note_tombstone(io, root, hex);

  // 28-29.
  if (auto first = co_await mark_meta_dirty(io, root); !first) {
    if (auto second = co_await mark_meta_dirty(io, root); !second) {
      const std::string first_error = sync_state_error_name(first.error());
      const std::string error = sync_state_error_name(second.error());
      warn({{"message", "meta-dirty marker write failed twice"},
            {"stage", "group_rotation"},
            {"first_error", first_error},
            {"error", error}});
    }
  }
  co_await state.slots.swap_meta_snapshot(slot.id, slot.meta_digest, sha256_digest(*new_meta));

  // 30. The retired ids leave the sync baseline as orphan tombstones.
  {
    auto held = co_await sync_state_lock().lock();
    auto current = co_await load_sync_state(io, root);
    if (!current) {
      const std::string error = sync_state_error_name(current.error());
      warn({{"message", "sync-plane rebase state write failed; the next cycle may strand the retired ids"},
            {"stage", "group_rotation"},
            {"error", error}});
    } else if (current->device_id_hex) {
      bool moved = false;
      for (const std::string& id : retired_ids) {
        auto it = current->blobs.find(id);
        if (it == current->blobs.end()) continue;
        Nonce24 nonce{};
        if (!secure_random(nonce)) {
          warn({{"message", "could not mint a reclaim nonce; leaving the baseline for the next attempt"},
                {"stage", "group_rotation"}});
          continue;
        }
        current->pending_orphan_tombstones.push_back(OrphanTombstone{id, hex_lower(nonce), it->second.version});
        current->blobs.erase(it);
        moved = true;
      }
      // Until this device's first head after the removal lands, the server
      // may still serve a head the removed member's device signed, which no
      // device can check once that binding is gone: as after a re-key, the
      // next cycles take it as the base of this device's own head.
      if (!current->rekey_rebase_pending) {
        current->rekey_rebase_pending = true;
        current->rekey_rebase_head_landed = false;
        current->rekey_rebase_cycles = 0;
        moved = true;
      }
      if (moved) {
        if (auto written = co_await write_sync_state(io, root, *current); !written) {
          const std::string error = sync_state_error_name(written.error());
          warn({{"message", "sync-plane rebase state write failed; the next cycle may strand the retired ids"},
                {"stage", "group_rotation"},
                {"error", error}});
        }
      }
    }
  }
  locks.release();

  R out;
  out.deliveries = std::move(*deliveries);
  out.retirements = std::move(records->retirements);
  out.retired_sync_ids = retired_ids;
  out.epoch = new_epoch;
  out.account_hash_hex = *account;
  out.removed_person_id_hex = removed_person;
  co_return out;
}

namespace {

// The active vault's roster as verified against the owner, with where the
// vault is and the account it syncs to.
struct ActiveRoster {
  Path root;
  std::string account;
  uint64_t epoch = 0;
  GroupRosterPayload roster;
};
asio::awaitable<Result<ActiveRoster, CE>> read_active_roster(PersonContext& ctx, const PersonKeypair& owner) {
  auto fail = [](CE e) { return Result<ActiveRoster, CE>(std::unexpected(e)); };
  auto active = ctx.state.slots.active_vault();
  if (!active) co_return fail(CE::NotEnrolled);
  if (!active->owner_key) co_return fail(CE::NotOwner);
  if (!active->group_key) co_return fail(CE::BadRequest);
  const Key32 group_key = active->group_key->copy();
  // A folder or vault.meta that cannot be had is a refused removal, as a
  // record that does not open is.
  auto base = ctx.paths.base_dir();
  if (!base) co_return fail(CE::BadRequest);
  ActiveRoster out;
  out.root = vault_root_in(*base, active->id);
  auto meta_bytes = co_await ctx.io.read(out.root / "vault.meta");
  if (!meta_bytes) co_return fail(CE::BadRequest);
  auto meta = decode_meta(*meta_bytes);
  if (!meta) co_return fail(CE::BadRequest);
  out.epoch = meta->ext.group_key_epoch;
  auto sync_state = co_await load_sync_state(ctx.io, out.root);
  if (!sync_state) co_return fail(CE::Internal);
  const std::optional<std::string> account = account_reference(*sync_state);
  if (!account) co_return fail(CE::NotEnrolled);
  out.account = *account;
  auto verified = co_await read_verified_roster(ctx.io, out.root, *sync_state, owner.public_keys(), group_key, *meta);
  if (!verified) co_return fail(CE::BadRequest);
  out.roster = std::move(*verified);
  co_return out;
}

// A member entry an earlier rotation of this vault tombstoned.
bool removed_earlier(const GroupRosterPayload& roster, std::string_view member_fingerprint_hex) {
  for (const auto& m : roster.members)
    if (m.fingerprint_hex == member_fingerprint_hex && m.role == GroupRosterRole::Member &&
        m.state == RosterMemberState::Tombstone)
      return true;
  return false;
}

// The group-key epoch of the vault.meta the server holds for the owner's
// session (the record the rotation's own upload replaces); nothing when it
// holds none this device can parse.
Result<std::optional<uint64_t>, CE> served_epoch(const std::string& endpoint, const std::string& token) {
  auto built = build_sync_transport(endpoint);
  if (!built) return std::unexpected(CE::Transport);
  auto answer = (*built)->request(HttpMethod::Get, "/vault.meta", {}, token);
  if (!answer) return std::unexpected(CE::Transport);
  if (answer->status == 404) return std::optional<uint64_t>();
  if (answer->status == 401 || answer->status == 403) return std::unexpected(CE::Unauthenticated);
  if (answer->status != 200) return std::unexpected(CE::Transport);
  auto ext = parse_vault_meta_ext(answer->body);
  if (!ext) return std::optional<uint64_t>();
  return std::optional<uint64_t>(ext->group_key_epoch);
}

// Records that `fingerprint`'s removal has begun (or, with `begun` false,
// that it is done with), for the status to say while it stands unfinished.
asio::awaitable<bool> mark_unfinished_removal(VaultIo& io, const Path& root, const std::string& fingerprint,
                                              bool begun) {
  auto held = co_await sync_state_lock().lock();
  auto state = co_await load_sync_state(io, root);
  if (!state) co_return false;
  auto& list = state->unfinished_removals;
  const bool listed = std::find(list.begin(), list.end(), fingerprint) != list.end();
  if (listed == begun) co_return true;
  if (begun) list.push_back(fingerprint);
  else std::erase(list, fingerprint);
  co_return bool(co_await write_sync_state(io, root, *state));
}

// The answer when the vault's retired keys cannot be read: the person can
// see to the file, which nothing here can mend.
CE retired_keys_unreadable() {
  warn({{"message",
         "the group keys were not changed: the vault's retired keys (vault.retired-keys in the vault folder) cannot "
         "be read; once that file reads again, removing the member again finishes it"},
        {"stage", "member_removal"},
        {"event", "retired_keys_unreadable"}});
  return CE::RetiredKeysUnreadable;
}

}  // namespace

asio::awaitable<Result<void, CE>> stop_member_writes(PersonContext& ctx, std::string member_fingerprint_hex) {
  using R = void;
  auto fail = [](CE e) { return Result<R, CE>(std::unexpected(e)); };
  // The person before the group key: an unshared vault is refused only
  // once there is a person to share it.
  {
    auto active = ctx.state.slots.active_vault();
    if (!active) co_return fail(CE::NotEnrolled);
    if (!active->owner_key) co_return fail(CE::NotOwner);
  }
  const std::optional<PersonId> person = ctx.state.person.status();
  auto owner = ctx.state.person.snapshot();
  if (!person || !owner) co_return fail(CE::NotEnrolled);
  auto read = co_await read_active_roster(ctx, *owner);
  if (!read) co_return fail(read.error());
  // Only a live member's: the owner and anyone else are refused by the
  // removal itself, with nothing sent.
  std::optional<std::string> removed;
  const std::string owner_fingerprint = hex_lower(owner->fingerprint());
  for (const auto& m : read->roster.members)
    if (m.fingerprint_hex == member_fingerprint_hex && m.fingerprint_hex != owner_fingerprint &&
        m.role == GroupRosterRole::Member && m.state == RosterMemberState::Live)
      removed = m.person_id_hex;
  if (!removed) co_return Result<R, CE>{};
  // A re-key that would be refused must not cut the member off first.
  if (!co_await retired_items_keys_readable(ctx.io, read->root)) co_return fail(retired_keys_unreadable());
  // From here the member is off the server while the roster still lists
  // it, until a rotation commits.
  if (!co_await mark_unfinished_removal(ctx.io, read->root, member_fingerprint_hex, true)) co_return fail(CE::Internal);
  auto token = co_await owner_server_session(ctx.paths, ctx.io, hex_lower(*person), ctx.state);
  if (!token) co_return fail(token.error());
  auto endpoint = co_await load_sync_endpoint(ctx.paths, ctx.io);
  if (!endpoint) co_return fail(endpoint.error());
  auto job = [url = *endpoint, bearer = *token, acct = read->account, who = *removed]() -> Result<void, CE> {
    auto built = build_sync_transport(url);
    if (!built) return std::unexpected(CE::Transport);
    return member_request(**built, bearer, acct, who);
  };
  auto sent = co_await run_blocking(std::move(job));
  if (!sent) co_return fail(CE::Internal);
  co_return std::move(*sent);
}

asio::awaitable<Result<void, CE>> remove_member_command(PersonContext& ctx, std::shared_ptr<Hooks> hooks,
                                                        std::string member_fingerprint_hex,
                                                        std::map<std::array<uint8_t, 16>, Bytes> served_deletions) {
  using R = void;
  auto fail = [](CE e) { return Result<R, CE>(std::unexpected(e)); };
  // 1. This device holds the active vault as its owner (whether it is
  // shared is looked at after the person).
  {
    auto active = ctx.state.slots.active_vault();
    if (!active) co_return fail(CE::NotEnrolled);
    if (!active->owner_key) co_return fail(CE::NotOwner);
  }
  // 2. The owner's person identity.
  auto owner = ctx.state.person.snapshot();
  if (!owner) co_return fail(CE::NotEnrolled);

  // The removal made again after one that committed (a kill cut it after
  // its journal, or its answer never came): the member is out already, and
  // what the server is still owed goes out now. A second rotation would
  // hand the remaining members new keys for nothing.
  auto current = co_await read_active_roster(ctx, *owner);
  if (!current) co_return fail(current.error());
  if (removed_earlier(current->roster, member_fingerprint_hex)) {
    (void)co_await mark_unfinished_removal(ctx.io, current->root, member_fingerprint_hex, false);
    auto drained = co_await drain_rotation_outbox(ctx.paths, ctx.io, ctx.state);
    if (!drained) co_return fail(drained.error());
    co_return Result<R, CE>{};
  }
  // A rotation starts from the newest epoch: one made from an epoch the
  // server has left behind would seal the vault under keys that the devices
  // which took the newer rotation never receive.
  {
    const std::optional<PersonId> person = ctx.state.person.status();
    if (!person) co_return fail(CE::NotEnrolled);
    auto token = co_await owner_server_session(ctx.paths, ctx.io, hex_lower(*person), ctx.state);
    if (!token) co_return fail(token.error());
    auto endpoint = co_await load_sync_endpoint(ctx.paths, ctx.io);
    if (!endpoint) co_return fail(endpoint.error());
    auto job = [url = *endpoint, bearer = *token]() { return served_epoch(url, bearer); };
    auto served = co_await run_blocking(std::move(job));
    if (!served) co_return fail(CE::Internal);
    if (!*served) co_return fail(served->error());
    if (**served && ***served > current->epoch) {
      const std::string local = std::to_string(current->epoch), newer = std::to_string(***served);
      warn({{"message",
             "the group keys were not changed: the server holds a newer rotation this device has not taken; a sync "
             "takes it, and removing the member again then finishes it"},
            {"stage", "member_removal"},
            {"local_epoch", local},
            {"served_epoch", newer}});
      co_return fail(CE::Transport);
    }
  }
  // No cycle runs beside the removal: one prepared under the retired keys
  // would seal what it writes and pushes with them once the re-key is done.
  auto cycle_lock = co_await take_cycle_lock(std::nullopt);
  // 3-4. The removal (its own checks of the slot, vault.meta and roster).
  auto rotated = co_await remove_member_and_rotate(ctx.paths, ctx.io, ctx.state, member_fingerprint_hex, *owner,
                                                   std::move(served_deletions));
  if (!rotated) {
    if (rotated.error() == RE::Io && !co_await retired_items_keys_readable(ctx.io, current->root))
      co_return fail(retired_keys_unreadable());
    co_return fail(removal_command_error(rotated.error()));
  }
  // Committed: whatever is not delivered yet, the outbox owes.
  (void)co_await mark_unfinished_removal(ctx.io, current->root, member_fingerprint_hex, false);

  // 5. The delivery, at once.
  const std::optional<PersonId> person = ctx.state.person.status();
  if (!person) co_return fail(CE::NotEnrolled);
  auto token = co_await owner_server_session(ctx.paths, ctx.io, hex_lower(*person), ctx.state);
  if (!token) co_return fail(token.error());
  auto base = ctx.paths.base_dir();
  if (!base) co_return fail(CE::Internal);
  const Path root = vault_root_in(*base, ctx.state.slots.active_id());
  auto meta = co_await ctx.io.read(root / "vault.meta");
  if (!meta) co_return fail(CE::Internal);
  auto endpoint = co_await load_sync_endpoint(ctx.paths, ctx.io);
  if (!endpoint) co_return fail(endpoint.error());
  RotationDelivery delivery;
  delivery.endpoint_url = *endpoint;
  delivery.bearer_token = *token;
  delivery.vault_meta = std::move(*meta);
  for (const auto& [recipient, package] : rotated->deliveries) {
    auto envelope = encode_signed_envelope(package);
    if (!envelope) co_return fail(CE::Internal);
    delivery.packages.emplace_back(recipient, std::move(*envelope));
  }
  delivery.account_hash_hex = rotated->account_hash_hex;
  delivery.reclaim_sync_ids_hex = rotated->retired_sync_ids;
  delivery.removed_person_id_hex = rotated->removed_person_id_hex;
  delivery.replacement_epoch = rotated->epoch;
  delivery.retired_epoch = rotated->epoch - 1;
  auto job = [d = std::move(delivery)]() mutable { return deliver_rotation_now(std::move(d)); };
  auto sent = co_await run_blocking(std::move(job));
  if (!sent) co_return fail(CE::Internal);
  if (!*sent) co_return fail(sent->error());

  // 6. The outbox of this rotation is done with, but for what earlier
  // rotations still owe through it (their retirements and removals), which
  // the delivery above does not send: that stays for the drain.
  if (auto outbox = co_await read_rotation_outbox(ctx.io, root);
      outbox && *outbox && (**outbox).replacement_epoch == rotated->epoch) {
    if (auto left = outbox_left_by_delivery(**outbox)) (void)co_await write_rotation_outbox(ctx.io, root, *left);
    else (void)co_await remove_rotation_outbox(ctx.io, root);
  }

  // 7. The sync loop runs a cycle for the change.
  if (hooks) hooks->bump_change_counter();
  co_return Result<R, CE>{};
}

}  // namespace zuvo::sync
