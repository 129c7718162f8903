// The member unlock store, its attempts file and the member credential
// commands.
#include "core/plugins/sync/membership/member_unlock.h"
#include "core/plugins/sync/state/sync_files.h"

#include <algorithm>
#include <functional>

#include "core/account/person_identity.h"
#include "core/log.h"
#include "core/pin_format.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/sync/membership/member_rotation.h"
#include "core/plugins/sync/membership/retired_key_blobs.h"
#include "core/plugins/sync/state/markers.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/vault_unlock/commands.h"
#include "protocol/json_members.h"
#include "core/task.h"
#include "protocol/aead.h"
#include "protocol/context_labels.h"
#include "protocol/hex.h"
#include "protocol/quick_unlock_format.h"
#include "protocol/subkey.h"

namespace zuvo::sync {
namespace {

using E = SyncCommandError;

// The success type has to be named at each call, as in fail<void>(E::Internal), because nothing in
// the argument tells it.
template <typename T>
Result<T, E> fail(E e) {
  return std::unexpected(e);
}

void warn(std::string_view message, std::string_view stage) {
  log_event(LogLevel::Warn, kPersonAccountTarget, {{"message", message}, {"stage", stage}});
}

Bytes bytes_of(std::string_view t) { return Bytes(t.begin(), t.end()); }

std::string hex_of(std::span<const uint8_t> bytes) { return hex_lower(ByteView(bytes.data(), bytes.size())); }

// True for empty text, so a caller that needs a certain length has to check it itself, as
// lower_hex_16 does.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Exactly 32 lowercase hex digits.
std::optional<std::array<uint8_t, 16>> lower_hex_16(std::string_view text) {
  // The length is checked as well as the alphabet: 31 digits, 33 digits or one upper-case letter
  // all give none.
  if (text.size() != 32 || !is_lower_hex(text)) return std::nullopt;
  return decode_hex_16(text);
}

// N counts bytes, not digits: exact_hex<24> reads a nonce written as 48 hex digits. Any other
// length gives none, so the copy below has exactly N bytes to read.
template <size_t N>
std::optional<std::array<uint8_t, N>> exact_hex(std::string_view text) {
  auto bytes = decode_hex_exact(text, N);
  if (!bytes) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::copy_n(bytes->begin(), N, out.begin());
  return out;
}

// Writes the low byte first whatever the host's own byte order: 0x0102 becomes 02 01 followed by
// six zero bytes. The sealed record depends on this form, so it has to stay the inverse of
// get_u64le.
void put_u64le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_u64le(const uint8_t* p) {
  uint64_t v = 0;
  // Starts at the highest byte, p[7], and shifts it up as the lower ones come in, which undoes
  // put_u64le.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

Path unlock_file(const Path& root) { return root / std::string(kMemberUnlockFileName); }
Path attempts_file(const Path& root) { return root / std::string(kMemberUnlockAttemptsFileName); }

// The eight values of the array form, in key order.
std::optional<MemberUnlockEnvelope> decode_array_form(std::string_view text) {
  JsonReader r(text);
  MemberUnlockEnvelope e;
  auto read = [&]() -> Result<void, JsonReadError> {
    TRY_VOID(r.begin_array());
    size_t index = 0;
    while (TRY(r.has_next_element())) {
      // The index is raised as it is tested, so after the loop it equals the number of values
      // read.
      switch (index++) {
        case 0: e.version = TRY(r.read_u64()); break;
        case 1: e.vault_id_hex = TRY(r.read_string()); break;
        case 2: e.account_hash_hex = TRY(r.read_string()); break;
        case 3: e.method = TRY(r.read_string()); break;
        case 4:
          // The array form has no names, so an absent epoch needs a null to hold its place; the
          // field then stays unset, just as when the object form leaves the member out.
          if (r.next_is_null()) {
            TRY_VOID(r.read_null());
          } else {
            e.group_key_epoch = TRY(r.read_u64());
          }
          break;
        case 5: e.salt_hex = TRY(r.read_string()); break;
        case 6: e.nonce_hex = TRY(r.read_string()); break;
        case 7: e.sealed_hex = TRY(r.read_string()); break;
        // A ninth value arrives with index 8 and lands here, so a longer array is refused rather
        // than cut to the first eight values.
        default: return std::unexpected(r.error(JsonReadErrorKind::InvalidLength, "too many values"));
      }
    }
    // An array that ends early would leave the later fields at their defaults; it is an error
    // instead.
    if (index != 8) return std::unexpected(r.error(JsonReadErrorKind::InvalidLength, "too few values"));
    return {};
  };
  // Text after the closing bracket makes the whole record unreadable, not just the rest of it.
  if (!read() || !r.at_end()) return std::nullopt;
  return e;
}

// The PIN key of a salt; the domain salt is made of the account hash and the
// salt, as for the quick-unlock PIN.
Result<Key32, ProtocolError> member_pin_key(ByteView pin, std::span<const uint8_t, 16> account_hash,
                                            std::span<const uint8_t, 16> salt, const KdfParams& kdf) {
  // The costs come from a vault.meta read from disk, so they are checked before the derivation
  // spends time and memory on them.
  if (auto range = kdf_params_in_range(kdf); !range) return std::unexpected(range.error());
  return derive_quick_unlock_pin_key(pin, account_hash, salt, kdf);
}

// Everything storing a credential needs of the active vault.
struct CredentialContext {
  // The keys are copies taken from the open slot, so storing the credential does not depend on the
  // slot staying open through the slow key derivation.
  Path root;
  VaultId vault_id{};
  // The id inside vault.meta, not the local vault id above. It goes into the key derivation, and
  // both ids go into the associated data of the record, so the two must not be swapped.
  std::array<uint8_t, 16> account_hash{};
  uint64_t group_key_epoch = 0;
  KdfParams kdf;
  Key32 group_key;
  Key32 items_key;
  // The slot's meta_vault_id. It is sealed into the record, put back into the slot by an unlock,
  // and serves as the items key id when the local files are re-keyed.
  MetaVaultId slot_value{};
  PersonKeypair keypair;
  PersonId person_id{};
};

asio::awaitable<Result<CredentialContext, E>> member_credential_context(PersonContext& ctx) {
  using R = CredentialContext;
  // No open vault is NotEnrolled. An open vault that cannot take the credential, or whose person
  // or vault.meta is not at hand, is BadRequest; only an unresolved folder is Internal.
  auto active = ctx.state.slots.active_vault();
  if (!active) co_return fail<R>(E::NotEnrolled);
  // An owner's shared vault holds the group key beside the owner key: only
  // a member's vault takes a member credential.
  if (!active->group_only()) co_return fail<R>(E::BadRequest);
  // The record carries the person's whole keypair, so it can only be stored while that keypair is
  // held in memory.
  auto keypair = ctx.state.person.snapshot();
  if (!keypair) co_return fail<R>(E::BadRequest);
  auto person_id = ctx.state.person.status();
  if (!person_id) co_return fail<R>(E::BadRequest);
  // The open vault's folder is there; one deleted meanwhile is not made again.
  auto root = vault_root_for(ctx.paths, active->id);
  if (!root) co_return fail<R>(E::Internal);
  auto bytes = co_await ctx.io.read(*root / "vault.meta");
  if (!bytes) co_return fail<R>(E::BadRequest);
  auto meta = parse_vault_meta_ext(*bytes);
  if (!meta) co_return fail<R>(E::BadRequest);
  // The values are given by position, so their order must follow the fields of CredentialContext.
  // Several neighbours have similar types, and a swap of the group key and the items key would
  // still compile.
  R c{*root,
      active->id,
      meta->base.vault_id.bytes,
      meta->group_key_epoch,
      meta->base.kdf,
      active->group_key->copy(),
      active->items_key.copy(),
      active->meta_vault_id,
      std::move(*keypair),
      *person_id};
  co_return c;
}

// The vault id argument: strictly a version-7 id in its 36-character form.
std::optional<VaultId> strict_vault_id(std::string_view text) {
  return parse_vault_id(std::optional<std::string_view>(text));
}

}  // namespace

// ---------------------------------------------------------------- the record

std::string encode_member_unlock_envelope(const MemberUnlockEnvelope& e) {
  // The ordered form keeps the members in the order they are added here; the plain JSON type of
  // this library would sort them by name.
  nlohmann::ordered_json j;
  j["version"] = e.version;
  j["vault_id_hex"] = e.vault_id_hex;
  j["account_hash_hex"] = e.account_hash_hex;
  j["method"] = e.method;
  // An envelope without an epoch is written without the member, never as 0, so that decoding gives
  // back an unset field.
  if (e.group_key_epoch) j["group_key_epoch"] = *e.group_key_epoch;
  j["salt_hex"] = e.salt_hex;
  j["nonce_hex"] = e.nonce_hex;
  j["sealed_hex"] = e.sealed_hex;
  return j.dump(2);
}

// Takes both written forms, told apart by the first character: an array goes to decode_array_form,
// anything else is read as an object with named members. Only the form is checked here; version,
// method and hex contents are left to the callers.
std::optional<MemberUnlockEnvelope> decode_member_unlock_envelope(ByteView bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  JsonReader probe(text);
  if (probe.peek() == '[') return decode_array_form(text);
  MemberUnlockEnvelope e;
  // The reader fills a plain number, so the epoch is collected here and moved to the optional
  // field only if the member was there.
  uint64_t epoch = 0;
  Member members[] = {
      {"version", true, u64_into(e.version)},
      {"vault_id_hex", true, text_into(e.vault_id_hex)},
      {"account_hash_hex", true, text_into(e.account_hash_hex)},
      {"method", true, text_into(e.method)},
      {"group_key_epoch", false, u64_into(epoch)},
      {"salt_hex", true, text_into(e.salt_hex)},
      {"nonce_hex", true, text_into(e.nonce_hex)},
      {"sealed_hex", true, text_into(e.sealed_hex)},
  };
  if (!read_object_text(text, members)) return std::nullopt;
  // The 4 is the place of "group_key_epoch" in the table above and has to follow it if a row is
  // added or moved. Testing `seen` keeps a stored epoch of 0 apart from a missing one.
  if (members[4].seen) e.group_key_epoch = epoch;
  return e;
}

// The data the seal is bound to: a fixed prefix, two bytes, the length of the label, the label,
// then 16 bytes of vault id and 16 of account hash. Sealing and opening both build it here, so a
// record moved to another vault or account does not open, and a change of layout makes every
// stored record unreadable.
std::array<uint8_t, kMemberUnlockAadSize> member_unlock_store_aad(const VaultId& vault_id,
                                                                  std::span<const uint8_t, 16> account_hash) {
  std::array<uint8_t, kMemberUnlockAadSize> aad{};
  // The copies run on one iterator without a bounds check, so kMemberUnlockAadSize must be the sum
  // of all the parts; a longer label needs a larger size.
  auto it = std::copy(labels::kAadPrefixV2.begin(), labels::kAadPrefixV2.end(), aad.begin());
  *it++ = 2;
  *it++ = 0;
  *it++ = static_cast<uint8_t>(labels::kAadMemberUnlockStore.size());
  it = std::copy(labels::kAadMemberUnlockStore.begin(), labels::kAadMemberUnlockStore.end(), it);
  it = std::copy(vault_id.span().begin(), vault_id.span().end(), it);
  std::copy(account_hash.begin(), account_hash.end(), it);
  return aad;
}

// ---------------------------------------------------------------- the store

std::optional<Bytes> seal_member_unlock_record(const MemberUnlockWrite& w) {
  // A new nonce for each sealing is essential, because a PIN record is sealed again under the same
  // key after a rotation, and a key and nonce pair must not be used twice.
  std::array<uint8_t, 24> nonce{};
  if (!secure_random(nonce)) return std::nullopt;
  SecretBytes plain(kMemberUnlockPlaintextSize);
  // The parts lie end to end: group key at 0, items key at 32, slot value at 64, epoch at 80,
  // person id at 88, then the three key seeds at 104, 168 and 200. The last one ends at 232.
  // open_member_unlock_envelope reads the same offsets, so both must change together.
  uint8_t* p = plain.data();
  std::copy_n(w.group_key.data(), 32, p);
  std::copy_n(w.items_key.data(), 32, p + 32);
  std::copy_n(w.slot_value.bytes.begin(), 16, p + 64);
  put_u64le(p + 80, w.group_key_epoch);
  std::copy_n(w.person_id.begin(), 16, p + 88);
  std::copy_n(w.keypair.ml_kem_seed().begin(), 64, p + 104);
  std::copy_n(w.keypair.ed25519_seed().begin(), 32, p + 168);
  std::copy_n(w.keypair.ml_dsa_seed().begin(), 32, p + 200);
  const auto aad = member_unlock_store_aad(w.vault_id, w.account_hash);
  auto sealed = aead_seal(w.key.span(), nonce, plain.view(), aad);
  // Cleared before the result is looked at, so the keys leave this buffer on the failure path too.
  plain.clear();
  if (!sealed || sealed->size() != kMemberUnlockSealedSize) return std::nullopt;
  MemberUnlockEnvelope e;
  e.vault_id_hex = hex_of(w.vault_id.span());
  e.account_hash_hex = hex_of(w.account_hash);
  e.method = w.method;
  // The epoch is written twice, here in the clear and inside the sealed part. An unlock compares
  // the sealed one with vault.meta.
  e.group_key_epoch = w.group_key_epoch;
  e.salt_hex = hex_of(w.salt);
  e.nonce_hex = hex_of(nonce);
  e.sealed_hex = hex_lower(*sealed);
  return bytes_of(encode_member_unlock_envelope(e));
}

// Replaces any record already there, so a vault has one member credential at a time: setting a PIN
// ends the password and the other way round. False covers both a failed sealing and a failed
// write.
asio::awaitable<bool> write_member_unlock(VaultIo& io, const MemberUnlockWrite& w) {
  auto record = seal_member_unlock_record(w);
  if (!record) co_return false;
  co_return static_cast<bool>(co_await io.write(unlock_file(w.root), std::move(*record), WriteOptions::replace()));
}

// A missing file, a failed read and a malformed record all come back as none; a caller cannot tell
// them apart.
asio::awaitable<std::optional<MemberUnlockEnvelope>> read_member_unlock(VaultIo& io, Path root) {
  auto bytes = co_await io.read(unlock_file(root));
  if (!bytes) co_return std::nullopt;
  co_return decode_member_unlock_envelope(*bytes);
}

// Names the stored method without opening the record, so an answer does not prove that the record
// still opens. Another version or an unknown method counts as no credential.
asio::awaitable<std::optional<std::string>> member_unlock_status(VaultIo& io, Path root) {
  auto e = co_await read_member_unlock(io, std::move(root));
  if (!e || e->version != 1) co_return std::nullopt;
  if (e->method != "password" && e->method != "pin" && e->method != "biometric") co_return std::nullopt;
  co_return e->method;
}

// The label goes into the salt together with the account hash and the random salt, so the same
// password gives unrelated keys for another purpose, account or record.
Result<Key32, ProtocolError> derive_member_unlock_key(ByteView password, std::span<const uint8_t, 16> salt,
                                                      std::span<const uint8_t, 16> account_hash, const KdfParams& p) {
  const Salt16 domain = argon2_domain_salt(labels::kArgonPersonVaultMemberUnlock, account_hash, salt);
  return argon2id_derive(password, domain, p);
}

namespace {

// The two belong together: the salt is stored in the clear and leads back to this key only with
// the same password, account hash and costs.
struct PasswordSealing {
  Salt16 salt{};
  Key32 key;
};

// A fresh salt and the key the password derives with it.
asio::awaitable<std::optional<PasswordSealing>> fresh_password_sealing(const SecretBytes& password,
                                                                       std::span<const uint8_t, 16> account_hash,
                                                                       const KdfParams& kdf) {
  Salt16 salt{};
  if (!secure_random(salt)) co_return std::nullopt;
  // The span only views the caller's memory, so the hash is copied into an array that the work
  // below can own.
  std::array<uint8_t, 16> account{};
  std::copy(account_hash.begin(), account_hash.end(), account.begin());
  // Everything is captured by value, the password included, so the derivation reads nothing of the
  // caller's while it runs apart from this coroutine.
  auto derive = [pw = SecretBytes(password.view()), salt, account, kdf] {
    return derive_member_unlock_key(pw.view(), salt, account, kdf);
  };
  auto key = co_await run_blocking(std::move(derive));
  // Two results lie inside each other: the outer one says whether the work ran at all, the inner
  // one whether the derivation succeeded. Here either failure is none.
  if (!key || !*key) co_return std::nullopt;
  co_return PasswordSealing{salt, std::move(**key)};
}

}  // namespace

// Draws a salt, derives the key, seals and writes the record. The key is handed back so that the
// caller can keep it in the slot without a second slow derivation; none means no new record was
// stored.
asio::awaitable<std::optional<Key32>> set_member_unlock_password(VaultIo& io, const MemberPasswordFields& f) {
  auto fresh = co_await fresh_password_sealing(f.password, f.account_hash, f.kdf);
  if (!fresh) co_return std::nullopt;
  Key32 sealing = std::move(fresh->key);
  MemberUnlockWrite w{f.root,        f.vault_id,  f.account_hash, "password",  fresh->salt, sealing,
                      f.slot_value,  f.person_id, f.group_key,    f.items_key, f.keypair,   f.group_key_epoch};
  // The key is moved out only after this, since the record is sealed with it.
  if (!co_await write_member_unlock(io, w)) co_return std::nullopt;
  co_return std::optional<Key32>(std::move(sealing));
}

// The key and salt in `w` must already be derived from the PIN; set_member_pin does that before it
// calls this.
asio::awaitable<bool> set_member_unlock_pin(VaultIo& io, const MemberUnlockWrite& w) {
  co_return co_await write_member_unlock(io, w);
}

// Reads the record and opens it with a key that is already derived. None stands alike for a
// missing record, another version or vault, malformed hex and a wrong key.
asio::awaitable<std::optional<MemberUnlockMaterial>> open_member_unlock_envelope(VaultIo& io, Path root,
                                                                                  const VaultId& vault_id,
                                                                                  const Key32& key) {
  auto e = co_await read_member_unlock(io, std::move(root));
  if (!e || e->version != 1) co_return std::nullopt;
  // Compared in the clear first, which spares the opening for a record of another vault. The
  // associated data below binds the same id under the seal.
  if (e->vault_id_hex != hex_of(vault_id.span())) co_return std::nullopt;
  auto account = lower_hex_16(e->account_hash_hex);
  if (!account) co_return std::nullopt;
  auto nonce = exact_hex<24>(e->nonce_hex);
  auto sealed = decode_hex_exact(e->sealed_hex, kMemberUnlockSealedSize);
  if (!nonce || !sealed) co_return std::nullopt;
  // The account hash is taken from the record itself, yet a changed one is still noticed: it
  // alters the associated data and the opening fails.
  const auto aad = member_unlock_store_aad(vault_id, *account);
  auto plain = aead_open(key.span(), *nonce, *sealed, aad);
  secure_wipe(sealed->data(), sealed->size());
  if (!plain || plain->size() != kMemberUnlockPlaintextSize) co_return std::nullopt;
  const uint8_t* p = plain->view().data();
  // The offsets are those of seal_member_unlock_record. The values are given by position, and the
  // empty ones hold the places of the gate key, the person id and the profile id, which are filled
  // in below.
  MemberUnlockMaterial m{person_keypair_from_seed(std::span<const uint8_t, kMlKemSeedSize>(p + 104, 64),
                                                  std::span<const uint8_t, kEd25519SeedSize>(p + 168, 32),
                                                  std::span<const uint8_t, kMlDsaSeedSize>(p + 200, 32)),
                         Key32(std::span<const uint8_t, 32>(p, 32)),
                         Key32(std::span<const uint8_t, 32>(p + 32, 32)),
                         Key32(),
                         MetaVaultId::from(std::span<const uint8_t, 16>(p + 64, 16)),
                         *account,
                         {},
                         {},
                         get_u64le(p + 80)};
  // The order of these three steps matters: the profile id is made from the person id, and the
  // gate key from the profile id and the unlock key.
  std::copy_n(p + 88, 16, m.person_id.begin());
  m.profile_id = person_profile_id(m.person_id, m.account_hash);
  m.profile_gate_key = derive_vault_profile_gate(key.span(), m.profile_id);
  co_return std::optional<MemberUnlockMaterial>(std::move(m));
}

// Pairs a password key with the salt in the file, for use right after set_member_unlock_password,
// which returns the key alone. Null when the record is not a password record or its salt does not
// read, and the slot then keeps no sealing.
asio::awaitable<std::shared_ptr<const MemberSealing>> kept_password_sealing(VaultIo& io, const Path& root, Key32 key) {
  auto e = co_await read_member_unlock(io, root);
  if (!e || e->method != "password") co_return nullptr;
  auto salt = exact_hex<16>(e->salt_hex);
  if (!salt) co_return nullptr;
  co_return std::make_shared<const MemberSealing>(MemberSealing{"password", *salt, std::move(key)});
}

// Opens the record with the key a slot has kept, without asking for the password or PIN again.
asio::awaitable<std::optional<MemberUnlockMaterial>> open_with_member_sealing(VaultIo& io, const Path& root,
                                                                              const VaultId& vault_id,
                                                                              const MemberSealing& sealing) {
  auto e = co_await read_member_unlock(io, root);
  if (!e || e->method != sealing.method) co_return std::nullopt;
  // The key fits only the salt it was derived with. If the record was replaced since, say by a new
  // password with its own salt, the kept key is out of date and is not tried.
  if (auto salt = exact_hex<16>(e->salt_hex); !salt || *salt != sealing.salt) co_return std::nullopt;
  co_return co_await open_member_unlock_envelope(io, root, vault_id, sealing.key);
}

// Carries the record over to a new epoch while the vault is open: the person, the slot value, the
// salt and the sealing key stay, and the group key, items key and epoch are replaced. The result
// is staged, not written, so it can be committed with the re-keyed files through `also_staged` of
// rekey_local_items.
asio::awaitable<std::optional<StagedFile>> resealed_member_unlock(VaultIo& io, const Path& root,
                                                                   const VaultId& vault_id,
                                                                   const MemberSealing& sealing,
                                                                   const Key32& group_key, const Key32& items_key,
                                                                   uint64_t epoch) {
  // Opened first because the person's keypair and id have to be sealed in again, and the sealing
  // itself does not hold them.
  auto held = co_await open_with_member_sealing(io, root, vault_id, sealing);
  if (!held) co_return std::nullopt;
  MemberUnlockWrite w{root,           vault_id,        held->account_hash, sealing.method, sealing.salt,
                      sealing.key,    held->slot_value, held->person_id,   group_key,      items_key,
                      held->person_keypair, epoch};
  auto record = seal_member_unlock_record(w);
  if (!record) co_return std::nullopt;
  co_return StagedFile{unlock_file(root), std::move(*record), false};
}

// ---------------------------------------------------------------- attempts

std::array<uint8_t, 2> encode_unlock_attempts(uint8_t count) {
  // Two bytes, a tag and the count. The count stops at the limit, so a larger one is never stored.
  return {kQuickUnlockAttemptsTag, std::min<uint8_t>(count, kMemberUnlockAttemptLimit)};
}

// None means the content is no attempts record, which is not the same as a count of 0; the PIN
// unlock treats it as the limit reached.
std::optional<uint8_t> decode_unlock_attempts(ByteView file) {
  auto count = read_quick_unlock_attempts_record(file);
  if (!count) return std::nullopt;
  return std::min<uint8_t>(*count, kMemberUnlockAttemptLimit);
}

asio::awaitable<void> write_member_unlock_attempts(VaultIo& io, Path file, uint8_t count) {
  const auto bytes = encode_unlock_attempts(count);
  (void)co_await io.write(std::move(file), Bytes(bytes.begin(), bytes.end()), WriteOptions::replace());
}

asio::awaitable<void> drop_stale_member_device_secret(VaultIo&, Path) {
  // The keychain of this platform holds no per-vault device-local secret,
  // so nothing is ever removed and the warning of an outlived secret never
  // applies.
  co_return;
}

// The record goes before its count. The other way round, a stop between the two would leave a PIN
// record with no attempts file, and a missing file counts as zero failures.
asio::awaitable<void> wipe_member_unlock(VaultIo& io, Path root) {
  (void)co_await io.remove_file(unlock_file(root));
  (void)co_await io.remove_file(attempts_file(root));
  co_await drop_stale_member_device_secret(io, root);
}

// ---------------------------------------------------------------- the adoption

namespace {

// The record is of an older epoch than the vault.meta: take the new keys
// from this person's package, bring the local files to the new items key
// (unless an earlier adoption already did; the blobs still under the
// retired key on the server come down first) with the record re-sealed at
// the new epoch in the same commit, and hand the new keys on in `material`
// and the record's new sealing in `sealing`.
asio::awaitable<Result<void, E>> adopt_rotation_on_unlock(PersonContext& ctx, const MemberCredential& credential,
                                                          MemberUnlockMaterial& material, MemberSealing& sealing,
                                                          const Bytes& meta_bytes, const VaultMetaExt& meta,
                                                          const Path& root, const VaultId& id) {
  const uint64_t epoch = meta.group_key_epoch;
  auto state = co_await load_sync_state(ctx.io, root);
  if (!state) co_return fail<void>(E::Internal);
  // The package is verified against the owner code pinned on this device, so without one there is
  // nothing to check it with and no request is made.
  if (!state->owner_identity_code || state->owner_identity_code->empty()) co_return fail<void>(E::NotEnrolled);
  auto adopted = co_await adopt_member_rotation(ctx.paths, ctx.io, *state->owner_identity_code, epoch, meta,
                                                material.person_keypair);
  if (!adopted) co_return fail<void>(adopted.error());
  // No error but no keys either: the server holds no package for this epoch. The unlock fails as
  // for a transport fault, and nothing on disk has changed.
  if (!*adopted) co_return fail<void>(E::Transport);
  AdoptedRotation keys = std::move(**adopted);
  // A password record takes a fresh salt; a PIN record keeps its own.
  MemberSealing next;
  // Only a password credential still holds the secret itself, so only here can a new key be
  // derived. A PIN credential carries just the derived key, which fits no other salt.
  if (const auto* password = std::get_if<MemberPasswordCredential>(&credential)) {
    auto fresh = co_await fresh_password_sealing(password->password, material.account_hash, meta.base.kdf);
    if (!fresh) co_return fail<void>(E::Internal);
    next = MemberSealing{"password", fresh->salt, std::move(fresh->key)};
  } else {
    next = MemberSealing{sealing.method, sealing.salt, sealing.key.copy()};
  }
  // Sealed before any file is touched, so a failure here leaves the vault wholly at the old epoch.
  MemberUnlockWrite w{root,           id,                  material.account_hash, next.method,    next.salt,
                      next.key,       material.slot_value, material.person_id,    keys.group_key, keys.items_key,
                      material.person_keypair, epoch};
  auto record = seal_member_unlock_record(w);
  if (!record) co_return fail<void>(E::Internal);
  // The record's epoch does not tell whether the local files were re-keyed, since a rotation can
  // be finished without the record; the content epoch does.
  auto content = co_await read_content_epoch(ctx.io, root);
  if (!content) co_return fail<void>(E::Internal);
  // With a record of epoch 3, a vault.meta of epoch 4 and no content epoch, 3 < 4 and the files
  // are re-keyed. With a content epoch of 4 they already are, and only the record is written;
  // re-keying again would try to open them with the retired key.
  if (content->value_or(material.group_key_epoch) < epoch) {
    // What was uploaded under the retired items key comes down while the
    // record's keys still open it, and is re-keyed with the rest.
    if (!co_await fetch_vault_blobs_under_retired_key(ctx.paths, ctx.io, root,
                                                      notes::NoteKeys{material.items_key.copy(),
                                                                      material.slot_value.bytes}))
      co_return fail<void>(E::Transport);
    std::vector<StagedFile> resealed;
    // Committed with the files, so a stop half way cannot leave files under the new items key
    // beside a record that holds only the old one.
    resealed.push_back(StagedFile{unlock_file(root), std::move(*record), false});
    // The old group key travels with the epoch it belonged to, the new one with `epoch`. The empty
    // argument means that nothing extra runs under the note write lock.
    auto rekeyed = co_await rekey_local_items(ctx.io, root, material.slot_value.bytes, material.items_key,
                                              keys.items_key, meta.base.vault_id,
                                              GroupTierKey{material.group_key, material.group_key_epoch},
                                              keys.group_key, epoch, meta_bytes, {}, std::move(resealed));
    if (!rekeyed) co_return fail<void>(E::Internal);
  } else if (!co_await ctx.io.write(unlock_file(root), std::move(*record), WriteOptions::replace())) {
    co_return fail<void>(E::Internal);
  }
  // Replaced only now, because the download and the re-key above still read the retired keys from
  // `material`.
  material.group_key = std::move(keys.group_key);
  material.items_key = std::move(keys.items_key);
  material.group_key_epoch = epoch;
  sealing = std::move(next);
  co_return Result<void, E>{};
}

}  // namespace

// The common end of both unlocks: `material` is already opened, and this brings it to the epoch of
// vault.meta if it lags, then installs the open slot together with the person's identity.
asio::awaitable<Result<void, E>> adopt_group_rekey_on_member(PersonContext& ctx, MemberCredential credential,
                                                             MemberUnlockMaterial material, const Bytes& meta_bytes,
                                                             const VaultMetaExt& meta, const Path& root,
                                                             const VaultId& id) {
  // Starts as the sealing the credential was opened with. The key is copied rather than moved,
  // since the credential is still needed by the adoption, which may also replace this sealing.
  auto sealing = std::make_shared<MemberSealing>();
  if (auto* password = std::get_if<MemberPasswordCredential>(&credential)) {
    *sealing = MemberSealing{"password", password->salt, password->key.copy()};
  } else {
    const auto& pin = std::get<MemberPinCredential>(credential);
    *sealing = MemberSealing{pin.method, pin.salt, pin.key.copy()};
  }
  // With equal epochs the keys of the record are current and no package is asked for, so an
  // ordinary unlock skips the adoption.
  if (meta.group_key_epoch != material.group_key_epoch) {
    auto adopted =
        co_await adopt_rotation_on_unlock(ctx, credential, material, *sealing, meta_bytes, meta, root, id);
    if (!adopted) co_return fail<void>(adopted.error());
  }
  // Remembered before the waits that follow and handed to the install, which refuses the slot if
  // the person's session has changed in between.
  const uint64_t generation = ctx.state.person.generation();
  // Taken over the exact bytes read from disk. It also holds after an adoption, because the re-key
  // writes these same bytes as vault.meta.
  const Digest32 digest = sha256_digest(meta_bytes);
  // An error means the question could not be answered, and the unlock stops; an empty answer means
  // no transition is pending and leaves `transition` unset.
  auto pending = co_await person_key_transition_pending(ctx.paths, ctx.io);
  if (!pending) co_return fail<void>(E::Transport);
  std::optional<std::string> transition;
  if (*pending) transition = hex_lower(**pending);
  (void)co_await ctx.io.remove_file(root / std::string(kMemberKeyFileName));

  UnlockedSlot slot;
  slot.items_key = std::move(material.items_key);
  slot.group_key = std::move(material.group_key);
  slot.meta_digest = digest;
  slot.meta_vault_id = material.slot_value;
  slot.unlocked_at_ms = ctx.paths.monotonic_ms();
  // Kept in the slot so that a later rotation can seal the record again while the vault is open,
  // without asking for the credential.
  slot.member_sealing = std::move(sealing);
  // The id and the keypair come out of the record itself, so the credential brings back the
  // person's identity along with the vault.
  MemberPersonIdentity identity{material.person_id, std::move(material.person_keypair),
                                ProfileKeys{std::move(material.profile_gate_key), material.profile_id},
                                std::move(transition)};
  auto installed =
      co_await ctx.state.install_member_unlocked_slot(id, std::move(slot), std::move(identity), generation);
  // A finished adoption is not undone by this: the record and files are already at the new epoch,
  // so the next try finds equal epochs and goes straight to the install.
  if (!installed) {
    warn("member vault refused: slot busy or session changed", "member_unlock_slot_install");
    co_return fail<void>(E::Transport);
  }
  co_return Result<void, E>{};
}

// ---------------------------------------------------------------- commands

bool check_password_floor(ByteView password) {
  size_t scalars = 0;
  // In UTF-8 every byte after the first of a character has the form 10xxxxxx and is skipped. "é"
  // is C3 A9: C3 counts, A9 does not, which makes one.
  for (uint8_t b : password) scalars += (b & 0xC0) != 0x80;
  return scalars >= kMemberPasswordMinChars;
}

// Checks the PIN, derives a key under a fresh salt, writes the record and only then updates the
// slot, so that the slot does not take a sealing whose record failed to be stored.
asio::awaitable<Result<void, E>> set_member_pin(PersonContext& ctx, SecretBytes pin) {
  if (check_pin_format(pin.view()) != PinFormat::Ok) co_return fail<void>(E::BadRequest);
  auto c = co_await member_credential_context(ctx);
  if (!c) co_return fail<void>(c.error());
  // Brings the salt back together with the key, because it is drawn inside the blocking work and
  // has to go into the record.
  struct Derived {
    Key32 key;
    Salt16 salt{};
  };
  auto derive = [p = pin.copy(), account = c->account_hash, kdf = c->kdf]() -> std::optional<Derived> {
    Derived d;
    if (!secure_random(d.salt)) return std::nullopt;
    auto key = member_pin_key(p.view(), account, d.salt, kdf);
    if (!key) return std::nullopt;
    d.key = std::move(*key);
    return d;
  };
  // The work holds its own copy by now, so this one need not outlive the derivation.
  pin.clear();
  auto derived = co_await run_blocking(std::move(derive));
  if (!derived || !*derived) co_return fail<void>(E::Internal);
  MemberUnlockWrite w{c->root,       c->vault_id,  c->account_hash, "pin",        (*derived)->salt, (*derived)->key,
                      c->slot_value, c->person_id, c->group_key,    c->items_key, c->keypair,       c->group_key_epoch};
  if (!co_await set_member_unlock_pin(ctx.io, w)) co_return fail<void>(E::Internal);
  // Named before the co_await: GCC 12 destroys a braced aggregate inside a
  // co_await expression twice, which left the slot a freed method string.
  auto sealing =
      std::make_shared<const MemberSealing>(MemberSealing{"pin", (*derived)->salt, (*derived)->key.copy()});
  // From here on a rotation seals the record with the PIN's key. Without this the slot would keep
  // the earlier sealing, whose salt no longer matches the file.
  co_await ctx.state.slots.set_member_sealing(c->vault_id, std::move(sealing));
  co_await drop_stale_member_device_secret(ctx.io, c->root);
  co_return Result<void, E>{};
}

// The same steps as for a PIN, with the key derived by set_member_unlock_password. A password that
// is too short is refused before the vault is looked at.
asio::awaitable<Result<void, E>> set_member_password(PersonContext& ctx, SecretBytes password) {
  if (!check_password_floor(password.view())) co_return fail<void>(E::BadRequest);
  auto c = co_await member_credential_context(ctx);
  if (!c) co_return fail<void>(c.error());
  MemberPasswordFields f{c->root,   c->vault_id,  c->account_hash, c->slot_value, c->person_id,
                         c->kdf,    password,     c->group_key,    c->items_key,  c->keypair,
                         c->group_key_epoch};
  auto key = co_await set_member_unlock_password(ctx.io, f);
  // The password is needed until the record is written and is cleared before the result is
  // checked, so both outcomes drop it.
  password.clear();
  if (!key) co_return fail<void>(E::Internal);
  // The slot takes the new sealing only after a successful write, as the salt is read back from
  // that file.
  co_await ctx.state.slots.set_member_sealing(c->vault_id,
                                              co_await kept_password_sealing(ctx.io, c->root, std::move(*key)));
  co_await drop_stale_member_device_secret(ctx.io, c->root);
  co_return Result<void, E>{};
}

asio::awaitable<Result<void, E>> clear_member_unlock(PersonContext& ctx) {
  auto id = ctx.state.slots.active_id();
  if (!id) co_return fail<void>(E::NotEnrolled);
  auto root = vault_root_for(ctx.paths, *id);
  if (!root) co_return fail<void>(E::Internal);
  (void)co_await ctx.io.remove_file(unlock_file(*root));
  (void)co_await ctx.io.remove_file(attempts_file(*root));
  // The slot must forget the sealing with the record it belonged to. The vault itself is not
  // locked by this.
  co_await ctx.state.slots.set_member_sealing(*id, nullptr);
  // The vault's keychain entry would go here; this platform's keychain
  // holds none.
  co_return Result<void, E>{};
}

namespace {

// The member vault an unlock names, with its meta and its member record of
// `method`: BadRequest when the id, the meta or the record does not read, or
// the record is of another method or another vault.
struct UnlockTarget {
  VaultId id;
  Path root;
  // Kept beside the parsed form because the exact bytes are needed later, for the slot's digest
  // and for writing vault.meta again after a re-key.
  Bytes meta_bytes;
  VaultMetaExt meta;
  MemberUnlockEnvelope envelope;
};

// The content epoch a finished re-key reached, written as the owner's
// unlock writes it: left behind, the next cycle would take this epoch's
// rotation for one still to re-key.
class ContentEpochWriter final : public SyncStateRole {
 public:
  explicit ContentEpochWriter(VaultIo& io) : io_(io) {}
  asio::awaitable<void> write_content_epoch(const std::filesystem::path& root, uint64_t epoch) override {
    // The qualifier is needed: inside the class the plain name finds this method, which hides the
    // free function. A failed write is only a warning and does not stop the unlock.
    if (auto written = co_await sync::write_content_epoch(io_, root, epoch); !written)
      warn("the content epoch of a finished re-key could not be written", "member_unlock_rekey_replay");
  }

 private:
  VaultIo& io_;
};

// A note batch or re-key stopped half way is finished before the record and
// vault.meta are read, so that both are of the epoch the journal commits
// (the record is staged with the files it re-keys).
asio::awaitable<Result<void, E>> finish_member_journals(PersonContext& ctx, const Path& root) {
  auto services = default_unlock_services();
  // Puts in the one role that records the epoch; the other services stay the defaults of the
  // unlock.
  services->sync = std::make_shared<ContentEpochWriter>(ctx.io);
  UnlockContext replay{ctx.state, nullptr, ctx.paths, ctx.io, services, {}};
  if (!co_await finish_unlock_journals(replay, root)) co_return fail<void>(E::Internal);
  co_return Result<void, E>{};
}

asio::awaitable<Result<UnlockTarget, E>> member_unlock_target(PersonContext& ctx, std::string_view vault_id_hex,
                                                              std::string_view method) {
  using R = UnlockTarget;
  auto id = strict_vault_id(vault_id_hex);
  if (!id) co_return fail<R>(E::BadRequest);
  // A vault with no folder here is no refused credential, and is given
  // none by asking.
  auto root = vault_root_for(ctx.paths, *id);
  if (!root) co_return fail<R>(E::Internal);
  if (auto there = co_await ctx.io.is_dir(*root); !there || !*there) co_return fail<R>(E::Internal);
  if (auto finished = co_await finish_member_journals(ctx, *root); !finished) co_return fail<R>(finished.error());
  auto meta_bytes = co_await ctx.io.read(*root / "vault.meta");
  if (!meta_bytes) co_return fail<R>(E::BadRequest);
  auto meta = parse_vault_meta_ext(*meta_bytes);
  if (!meta) co_return fail<R>(E::BadRequest);
  auto envelope = co_await read_member_unlock(ctx.io, *root);
  // Checked before any key is derived, so a record of another method or vault costs no slow
  // derivation and, for a PIN, no attempt.
  if (!envelope || envelope->method != method || envelope->vault_id_hex != hex_of(id->span()))
    co_return fail<R>(E::BadRequest);
  co_return UnlockTarget{*id, *root, std::move(*meta_bytes), std::move(*meta), std::move(*envelope)};
}

}  // namespace

// Reads the target, checks the attempts, derives the key, opens the record and hands over to
// adopt_group_rekey_on_member. Only a record that fails to open raises the count; the other
// failures leave it as it was.
asio::awaitable<Result<VaultId, E>> unlock_member_vault_with_pin(PersonContext& ctx, std::string_view vault_id_hex,
                                                                 SecretBytes pin) {
  using R = VaultId;
  auto target = co_await member_unlock_target(ctx, vault_id_hex, "pin");
  if (!target) co_return fail<R>(target.error());
  // These point into `target`, which lives in the coroutine's frame until the end, so they stay
  // valid over the waits below.
  const VaultId* id = &target->id;
  const Path root = target->root;
  const Bytes* meta_bytes = &target->meta_bytes;
  const VaultMetaExt* meta = &target->meta;
  const MemberUnlockEnvelope* envelope = &target->envelope;
  // Turned down before the attempts file is read, so a record that cannot be used here neither
  // counts a failure nor gets wiped.
  if (envelope->version != 1) co_return fail<R>(E::BadRequest);
  auto salt = decode_hex_16(envelope->salt_hex);
  if (envelope->salt_hex.size() != 32 || !salt) co_return fail<R>(E::BadRequest);

  // A missing file is no failure yet. Any other read failure leaves the
  // count unknown: that is answered as a failure of its own and wipes
  // nothing, so a passing fault of the disk never destroys the credential.
  uint8_t count = 0;
  auto stored = co_await ctx.io.read(attempts_file(root));
  if (stored) {
    // A file that is there but does not read as a record counts as the limit reached, so damaging
    // it does not win new tries.
    count = decode_unlock_attempts(*stored).value_or(kMemberUnlockAttemptLimit);
  } else if (stored.error() != IoFailureKind::NotFound) {
    warn("the member unlock attempts could not be read; nothing is wiped", "member_unlock_attempts_read");
    co_return fail<R>(E::Internal);
  }
  // Tested before the derivation, so even the right PIN is refused once the limit is stored, and
  // the record is removed.
  if (count >= kMemberUnlockAttemptLimit) {
    co_await wipe_member_unlock(ctx.io, root);
    co_return fail<R>(E::BadRequest);
  }

  // Must be the same inputs that set_member_pin used: the id inside vault.meta, the stored salt
  // and the costs of vault.meta. Any other value gives a key that does not open the record.
  auto derive = [p = pin.copy(), account = meta->base.vault_id.bytes, salt = *salt,
                 kdf = meta->base.kdf]() -> Result<Key32, ProtocolError> {
    return member_pin_key(p.view(), account, salt, kdf);
  };
  auto key = co_await run_blocking(std::move(derive));
  // The work did not run, which says nothing about the PIN and is Internal. A derivation that ran
  // and was refused is BadRequest on the next line; neither is counted.
  if (!key) co_return fail<R>(E::Internal);
  if (!*key) co_return fail<R>(E::BadRequest);

  auto material = co_await open_member_unlock_envelope(ctx.io, root, *id, **key);
  // If the stored count is one below the limit, this failure reaches it and the record is wiped at
  // once, not on the next try. Below that, the raised count is written.
  if (!material) {
    ++count;
    if (count < kMemberUnlockAttemptLimit)
      co_await write_member_unlock_attempts(ctx.io, attempts_file(root), count);
    else
      co_await wipe_member_unlock(ctx.io, root);
    co_return fail<R>(E::BadRequest);
  }
  MemberCredential credential = MemberPinCredential{envelope->method, *salt, std::move(**key)};
  auto adopted = co_await adopt_group_rekey_on_member(ctx, std::move(credential), std::move(*material), *meta_bytes,
                                                      *meta, root, *id);
  if (!adopted) co_return fail<R>(adopted.error());
  // Set back only after the slot is installed. A right PIN whose adoption or install fails leaves
  // the earlier count standing.
  co_await write_member_unlock_attempts(ctx.io, attempts_file(root), 0);
  co_return *id;
}

// Follows the path of the PIN unlock, but takes the account hash from the record, and leaves the
// version check to open_member_unlock_envelope.
asio::awaitable<Result<VaultId, E>> unlock_member_vault_with_password(PersonContext& ctx,
                                                                      std::string_view vault_id_hex,
                                                                      SecretBytes password) {
  using R = VaultId;
  auto target = co_await member_unlock_target(ctx, vault_id_hex, "password");
  if (!target) co_return fail<R>(target.error());
  const VaultId* id = &target->id;
  const Path root = target->root;
  const Bytes* meta_bytes = &target->meta_bytes;
  const VaultMetaExt* meta = &target->meta;
  const MemberUnlockEnvelope* envelope = &target->envelope;
  auto account = lower_hex_16(envelope->account_hash_hex);
  auto salt = exact_hex<16>(envelope->salt_hex);
  if (!account || !salt) co_return fail<R>(E::BadRequest);

  // Works on a copy, because the password itself is still needed: a rotation found below derives a
  // new key from it under a fresh salt.
  auto derive = [pw = password.copy(), salt = *salt, account = *account, kdf = meta->base.kdf] {
    return derive_member_unlock_key(pw.view(), salt, account, kdf);
  };
  auto key = co_await run_blocking(std::move(derive));
  if (!key) co_return fail<R>(E::Internal);
  if (!*key) co_return fail<R>(E::BadRequest);
  auto material = co_await open_member_unlock_envelope(ctx.io, root, *id, **key);
  if (!material) co_return fail<R>(E::BadRequest);
  // The password moves into the credential with its salt and key, which is what lets the adoption
  // seal the record under a new salt.
  MemberCredential credential = MemberPasswordCredential{std::move(password), *salt, std::move(**key)};
  auto adopted = co_await adopt_group_rekey_on_member(ctx, std::move(credential), std::move(*material), *meta_bytes,
                                                      *meta, root, *id);
  if (!adopted) co_return fail<R>(adopted.error());
  co_return *id;
}

// Needs no key and no open slot, so it can answer for a locked vault. An empty result means no
// usable credential is stored; an error means the id or its folder could not be resolved.
asio::awaitable<Result<std::optional<std::string>, E>> member_unlock_status_of(PersonContext& ctx,
                                                                              std::string_view vault_id_hex) {
  using R = std::optional<std::string>;
  auto id = strict_vault_id(vault_id_hex);
  if (!id) co_return fail<R>(E::BadRequest);
  auto root = vault_root_for(ctx.paths, *id);
  if (!root) co_return fail<R>(E::Internal);
  co_return co_await member_unlock_status(ctx.io, *root);
}

}  // namespace zuvo::sync
