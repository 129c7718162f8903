// Claimed invite packages, member vault installation, acceptance and join.
#include "core/plugins/sync/membership/member_vault.h"

#include <algorithm>
#include <mutex>

#include "core/lifecycle.h"
#include "core/log.h"
#include "core/plugins/device_binding/claim.h"
#include "core/plugins/person_ai/state.h"
#include "core/plugins/sync/membership/member_rotation.h"
#include "core/plugins/sync/membership/member_unlock.h"
#include "core/plugins/sync/person/person_invites.h"
#include "core/plugins/sync/planes/roster_trust.h"
#include "core/plugins/sync/state/engine.h"
#include "core/plugins/sync/state/sync_files.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "core/task.h"
#include "core/vault_registry.h"
#include "protocol/aead.h"
#include "protocol/base64.h"
#include "protocol/group_package.h"
#include "protocol/hex.h"
#include "protocol/person_profile_blob.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta.h"

namespace zuvo::sync {
namespace {

using E = SyncCommandError;
using P = InvitePackageError;

// T cannot be deduced from the error, so callers name it; coroutines with several failure exits
// alias it as R and write fail<R>(...).
template <typename T>
Result<T, E> fail(E e) {
  return std::unexpected(e);
}

// Ids, fingerprints and hashes are compared as text in many places below, so both sides have to be
// in this one lowercase form: the bytes 0x0a 0xff give "0aff", and 16 bytes give 32 characters.
std::string hex_of(std::span<const uint8_t> bytes) { return hex_lower(ByteView(bytes.data(), bytes.size())); }

// The optional pair is logged only when field is non-empty, and field itself becomes the key, so a
// call with "error", "RetiredEpoch" adds error=RetiredEpoch beside message and stage.
void warn(std::string_view message, std::string_view stage, std::string_view field = {},
          std::string_view value = {}) {
  if (field.empty())
    log_event(LogLevel::Warn, kPersonAccountTarget, {{"message", message}, {"stage", stage}});
  else
    log_event(LogLevel::Warn, kPersonAccountTarget, {{"message", message}, {"stage", stage}, {field, value}});
}

// Guards the store held by password_store_slot(); that function hands out a bare reference, so its
// callers take this lock before reading or replacing the value.
std::mutex g_roles_mu;
MemberPasswordStore& password_store_slot() {
  // Allocated once and not deleted, so no static destructor can run on it while another thread
  // still reads it at process exit.
  static auto* slot = new MemberPasswordStore();
  return *slot;
}

// The returned names are log values and differ from the enumerators: EmptyPhrase is logged as
// "BadPhrase" and Crypto as "CannotDecrypt". With no default case a compiler can warn about a new
// enumerator; the final return covers a value outside the enumeration.
std::string_view identity_error_name(PersonIdentityError e) {
  switch (e) {
    case PersonIdentityError::EmptyPhrase: return "BadPhrase";
    case PersonIdentityError::Crypto: return "CannotDecrypt";
    case PersonIdentityError::Io: return "Io";
    case PersonIdentityError::Backend: return "Csprng";
  }
  return "Io";
}

// The member unlock store's password credential for a new vault.
asio::awaitable<bool> store_member_password(const MemberPasswordRequest& r) {
  // Two different ids travel side by side here: r.vault_id names the local folder, while
  // r.meta.vault_id holds the account hash that read_meta compares with the account. The fields
  // are positional, so swapping neighbours can compile and still write a wrong credential.
  MemberPasswordFields f{r.root,    r.vault_id,  r.meta.vault_id.bytes, r.meta.items_key_id, r.person_id,
                         r.meta.kdf, r.password, r.group_key,           r.items_key,         r.keypair,
                         r.group_key_epoch};
  auto key = co_await set_member_unlock_password(r.io, f);
  if (!key) co_return false;
  // The sealing is produced only for a caller that passed somewhere to put it. It consumes the key
  // that was just set, so nothing after this line may use key.
  if (r.kept) *r.kept = co_await kept_password_sealing(r.io, r.root, std::move(*key));
  co_return true;
}

std::optional<std::string> transition_text(const std::optional<Bytes>& transition) {
  if (!transition) return std::nullopt;
  return hex_lower(*transition);
}

}  // namespace

// ---------------------------------------------------------------- packages

std::string_view invite_package_error_name(InvitePackageError e) {
  switch (e) {
    case P::VaultLocked: return "VaultLocked";
    case P::SignatureVerify: return "SignatureVerify";
    case P::CannotDecrypt: return "CannotDecrypt";
    case P::BadFraming: return "BadFraming";
    case P::Csprng: return "Csprng";
  }
  return "BadFraming";
}

// Opens the envelope under the owner's keys first, then checks what the signed payload says it is
// for, and only then decrypts the wrapped group key with this person's keypair. A failed step
// returns at once, so no key comes out of a package that passed only some of the checks.
Result<Key32, P> check_claimed_invite(const PersonPublicKeys& owner, const PersonKeypair& own,
                                      const SignedRecord& package, std::span<const uint8_t, 16> account_hash,
                                      uint64_t expected_epoch) {
  auto payload = open_group_package(owner, package);
  if (!payload) {
    switch (payload.error()) {
      case PersonKeyError::BadSignature: return std::unexpected(P::SignatureVerify);
      case PersonKeyError::MalformedRecord: return std::unexpected(P::CannotDecrypt);
      // Leaves the switch for the BadFraming return below, which also serves an error value that
      // no case names.
      case PersonKeyError::InvalidPublicKey: break;
    }
    return std::unexpected(P::BadFraming);
  }
  // A valid signature only shows that the owner made some package. These comparisons tie it to
  // this epoch, this account and this recipient, so a genuine package issued for another vault or
  // another person is refused even though its signature verifies.
  if (payload->group_key_epoch != expected_epoch || payload->account_number_hash_hex != hex_of(account_hash) ||
      payload->recipient_fingerprint_hex != hex_of(own.fingerprint()))
    return std::unexpected(P::CannotDecrypt);
  auto wrap = decode_person_wrap_hex(payload->wrapped_group_key_hex);
  if (!wrap) return std::unexpected(P::CannotDecrypt);
  // The recipient's fingerprint and the account hash go in as associated data, so a wrap lifted
  // from a package for a different account fails authentication here instead of yielding a key for
  // the wrong vault.
  auto opened = open_from_person(own, *wrap, person_wrap_items_key_aad(own.fingerprint(), AccountHash::from(account_hash)));
  if (!opened) return std::unexpected(opened.error() == PersonCryptoError::EnvelopeFailed ? P::CannotDecrypt
                                                                                          : P::BadFraming);
  // Has to come before the copy, which reads exactly 32 bytes: a 16-byte plaintext would otherwise
  // be read past its end, and a longer one would be cut without notice.
  if (opened->size() != 32) return std::unexpected(P::CannotDecrypt);
  Key32 key;
  std::copy_n(opened->view().data(), 32, key.data());
  return key;
}

Result<InvitePackage, P> open_invite_group_package(const PersonPublicKeys& owner, const PersonKeypair& own,
                                                   const SignedRecord& package,
                                                   std::span<const uint8_t, 16> account_hash) {
  // Opened here only to learn the epoch; check_claimed_invite then opens the package again and
  // does the remaining checks.
  auto payload = open_group_package(owner, package);
  if (!payload) return std::unexpected(payload.error() == PersonKeyError::BadSignature ? P::SignatureVerify
                                       : payload.error() == PersonKeyError::MalformedRecord ? P::CannotDecrypt
                                                                                            : P::BadFraming);
  // The package's own epoch is passed as the expected one, so the epoch comparison cannot fail on
  // this path. Whether that epoch is current is decided later, in open_package, against the
  // vault.meta.
  auto key = check_claimed_invite(owner, own, package, account_hash, payload->group_key_epoch);
  if (!key) return std::unexpected(key.error());
  return InvitePackage{std::move(*key), payload->group_key_epoch, hex_of(owner.fingerprint)};
}

std::optional<SignedRecord> parse_group_roster_record_opt(ByteView bytes) { return parse_group_roster_record(bytes); }

// The group key is not used on the ciphertext directly: a subkey for the ItemsKeyWrap label is
// derived from it, and the items key id is authenticated along with the wrap. A group key from
// another epoch, or a meta whose id was changed, ends in AeadFailure.
Result<Key32, ProtocolError> unwrap_items_key(const VaultMetaExt& meta, const Key32& group_key) {
  Key32 wrap_key = derive_subkey_v2(group_key.span(), SubkeyLabel::ItemsKeyWrap);
  auto items = aead_open(wrap_key.span(), meta.base.items_key_wrap_nonce, meta.base.items_key_wrap,
                         items_key_wrap_aad(BlobForm::V2, meta.base.items_key_id));
  // A plaintext of the wrong length is reported like a failed authentication, and the check keeps
  // the 32-byte copy below within bounds.
  if (!items || items->size() != 32) return std::unexpected(ProtocolError::AeadFailure);
  Key32 key;
  std::copy_n(items->view().data(), 32, key.data());
  return key;
}

// ---------------------------------------------------------------- installation

nlohmann::ordered_json serialize_joined_vault(const JoinedVault& v) {
  // ordered_json keeps the keys in the order written here, so reordering these entries changes the
  // serialized text.
  return {{"vault_id", v.vault_id},
          {"vault_account_hash_hex", v.vault_account_hash_hex},
          {"owner_fingerprint_hex", v.owner_fingerprint_hex},
          {"group_key_epoch", v.group_key_epoch}};
}

// Replaces the store for later installations; one that has already taken its copy keeps using it.
// Installing an empty store brings back store_member_password, which install_member_vault picks
// when the slot is empty.
void install_member_password_store(MemberPasswordStore store) {
  std::lock_guard l(g_roles_mu);
  password_store_slot() = std::move(store);
}

namespace {

// A closed folder holding the account's vault.meta and no sync token: what
// the person's vault listing brought onto the device for a vault the
// person could not open yet, or an installation cut short. The member
// vault goes into it rather than beside it.
asio::awaitable<std::optional<VaultId>> unopened_folder_of(PersonContext& ctx, const Path& base,
                                                           std::span<const uint8_t, 16> account) {
  auto listed = co_await ctx.io.list_dir(base / "vaults");
  // A directory that cannot be listed counts as having no reusable folder, so the caller goes on
  // to mint a new one.
  if (!listed) co_return std::nullopt;
  std::vector<VaultId> found;
  for (const auto& e : *listed) {
    if (!e.is_dir) continue;
    auto id = parse_vault_id(std::optional<std::string_view>(e.name));
    // The id must print back to exactly the folder's name, because the path below is rebuilt from
    // the id and another spelling would lead elsewhere. A folder whose slot is not Empty is in use
    // by this process and is left alone.
    if (!id || vault_id_to_string(*id) != e.name || ctx.state.slots.kind(*id) != SlotKind::Empty) continue;
    const Path root = vault_root_for_id(base, *id);
    auto meta = co_await ctx.io.read(root / "vault.meta");
    // The account hash is compared in place, without parsing the file: it is the 16 bytes that
    // start at offset 6, so the file needs at least 6 + 16 = 22 bytes before the comparison may
    // read them.
    if (!meta || meta->size() < 22 || !std::equal(account.begin(), account.end(), meta->begin() + 6)) continue;
    auto token = co_await load_sync_token(ctx.io, root);
    // Skips a folder whose token could not be read as well as one that has a token; only a
    // successful read that found none marks the folder as unopened.
    if (!token || *token) continue;
    found.push_back(*id);
  }
  if (found.empty()) co_return std::nullopt;
  // Several folders can match one account. Taking the smallest id makes the choice independent of
  // the listing order, so a repeated attempt lands in the same folder.
  co_return *std::min_element(found.begin(), found.end());
}

}  // namespace

// Writes vault.meta, then the password credential, the sync state and the token, and opens the
// vault in memory last. The order matters for an interrupted run: a folder with vault.meta but no
// token is what unopened_folder_of looks for, so the next attempt for this account can continue in
// it.
asio::awaitable<Result<VaultId, E>> install_member_vault(PersonContext& ctx, InstallRequest req) {
  using R = VaultId;
  auto base = ctx.paths.base_dir();
  if (!base) co_return fail<R>(E::Internal);
  std::optional<VaultId> folder = co_await unopened_folder_of(ctx, *base, req.account_hash);
  // Remembers who made the folder. The removals below depend on it, since a reused folder was on
  // the device before this call and must survive its failure.
  const bool fresh = !folder;
  if (fresh) {
    auto minted = mint_vault_dir(*base);
    if (!minted) co_return fail<R>(E::Internal);
    folder = *minted;
  }
  const VaultId id = *folder;
  auto root_made = co_await existing_vault_root(ctx.paths, ctx.io, std::optional<VaultId>(id));
  if (!root_made) co_return fail<R>(E::Internal);
  const Path root = *root_made;

  if (!co_await ctx.io.write(root / "vault.meta", req.meta_bytes, WriteOptions::replace())) {
    warn("member vault refused", "member_vault_bootstrap_meta");
    if (fresh) (void)co_await ctx.io.remove_dir_all(root);  // only a folder made here goes again
    co_return fail<R>(E::Internal);
  }
  MemberPasswordStore store;
  {
    // The store is copied out under the lock and awaited after the block ends. Holding a
    // std::mutex across co_await could block other threads for the whole write, and the coroutine
    // might resume on a thread that does not own the lock.
    std::lock_guard l(g_roles_mu);
    store = password_store_slot();
  }
  if (!store) store = store_member_password;
  std::shared_ptr<const MemberSealing> kept;
  {
    // Has to run while req still holds the keypair, which is moved into the identity further down.
    // The last field points at kept, where the default store leaves the sealing that the slot
    // receives later.
    MemberPasswordRequest credential{ctx.io,        root,          req.password,  req.group_key_epoch,
                                     id,            req.meta.base, req.person_id, req.group_key,
                                     req.items_key, req.keypair,   &kept};
    const bool stored = co_await store(credential);
    if (!stored) {
      warn("b2b accept failed: the fast credential could not be written; removing the half-materialized vault",
           "accept_member_unlock_store");
      if (fresh) (void)co_await ctx.io.remove_dir_all(root);
      co_return fail<R>(E::Internal);
    }
  }
  // Taken over the same bytes that were written to vault.meta, not over a re-serialized form, so
  // the slot's digest matches the file on disk.
  const Digest32 digest = sha256_digest(req.meta_bytes);

  std::array<uint8_t, 16> device_id{};
  if (!secure_random(device_id)) co_return fail<R>(E::Internal);
  // Captures by reference, which holds because the update is awaited in this same coroutine: req
  // and device_id stay alive in its frame until the call finishes. Handing the function to
  // something that outlives the await would leave the references dangling.
  std::function<bool(SyncState&)> name = [&](SyncState& s) {
    s.account_hash_hex = req.account_hash_text;
    s.owner_identity_code = req.owner_identity_code;
    s.device_id_hex = hex_of(device_id);
    return true;
  };
  // From here on the folder stays, with vault.meta and the unlock store:
  // the claim stands on the server, the person's login can recover the
  // token and the password opens the vault. A refused slot keeps it too.
  if (!co_await update_sync_state(ctx.io, root, std::move(name))) co_return fail<R>(E::Internal);
  // Written after the state and not before: the token's presence is what stops unopened_folder_of
  // from offering this folder again, so it must not appear while the account hash and device id
  // are still unsaved.
  if (!co_await save_sync_token(ctx.io, root, req.device_token)) co_return fail<R>(E::Internal);

  std::optional<ProfileKeys> profile;
  {
    const auto profile_id = person_profile_id(req.person_id, req.account_hash);
    // The key derivation goes to run_blocking so that it does not hold up the coroutine's
    // executor. The closure owns its copy of the phrase and the parameters and borrows nothing
    // from req.
    auto derive = [p = req.phrase.copy(), profile_id, kdf = req.meta.base.kdf] {
      return derive_person_vault_profile_key(p.view(), profile_id, kdf);
    };
    auto key = co_await run_blocking(std::move(derive));
    // The first test asks whether the blocking job ran, the second whether the derivation
    // succeeded. Neither failure stops the installation; the identity is then installed without
    // profile keys.
    if (key && *key) profile = ProfileKeys{std::move(**key), profile_id};
  }
  // This was the last use of the phrase here, so the copy in the request is wiped before the
  // remaining awaits instead of living until the coroutine ends.
  req.phrase.clear();

  UnlockedSlot slot;
  slot.items_key = req.items_key.copy();
  slot.group_key = req.group_key.copy();
  slot.meta_digest = digest;
  slot.meta_vault_id = req.meta.base.items_key_id;
  slot.unlocked_at_ms = ctx.paths.monotonic_ms();
  slot.member_sealing = std::move(kept);
  MemberPersonIdentity identity{req.person_id, std::move(req.keypair), std::move(profile), std::move(req.transition)};
  // The generation was read in admit_person, before the network requests. Passing it on lets the
  // slot owner refuse an installation that began under a person session which has changed since
  // then.
  auto installed = co_await ctx.state.install_member_unlocked_slot(id, std::move(slot), std::move(identity),
                                                                   req.session_generation);
  if (!installed) {
    warn("member vault refused: slot busy or session changed", "member_vault_slot_install");
    co_return fail<R>(E::Transport);
  }
  // Comes after the slot is installed because it works on ctx.state, and so runs only for a vault
  // that has been opened. No result is checked, so it cannot turn the installation into a failure.
  co_await device_binding::claim_device_binding(ctx.paths, ctx.io, root, ctx.state);
  co_return id;
}

// Stores the owner device named in the package in the vault's sync state. It returns nothing: a
// package without such a device is passed over silently, and a failed check or write is only
// logged, since the vault is already installed by then.
asio::awaitable<void> pin_package_owner_device(VaultIo& io, Path root, const PersonPublicKeys& owner,
                                               const SignedRecord& package) {
  auto payload = open_group_package(owner, package);
  if (!payload || !payload->owner_device) co_return;
  // Checked against the owner's keys before anything is stored, so an attestation that does not
  // belong to this owner never reaches the sync state.
  if (!member_device_binding_valid(*payload->owner_device, owner)) {
    warn("the package's owner-device attestation does not verify; not pinned", "accept_owner_device");
    co_return;
  }
  std::string text;
  write_owner_attestation_canonical_json(*payload->owner_device, text);
  const sync::OwnerDeviceAttestation attestation{std::move(text)};
  std::function<bool(SyncState&)> pin = [&](SyncState& s) {
    s.owner_device = attestation;
    return true;
  };
  if (!co_await update_sync_state(io, root, std::move(pin)))
    warn("the owner-device attestation could not be pinned", "accept_owner_device");
}

// ---------------------------------------------------------------- admission

namespace {

// What both admissions check on the device before the server is asked.
struct Admitted {
  SecretBytes phrase;  // normalised
  PersonId person_id{};
  // Person session generation at the start of the admission, carried unchanged to the slot
  // installation.
  uint64_t generation = 0;
  // Empty after admit_person; check_person_record fills it, so that call must succeed before the
  // token in here is used.
  PersonAuth auth;
};

// Steps common to both: floor, phrase, generation, person-auth.
asio::awaitable<Result<Admitted, E>> admit_person(PersonContext& ctx, SecretBytes phrase, const SecretBytes& password,
                                                  std::string_view prefix, std::string_view floor_stage) {
  using R = Admitted;
  // The cheapest check comes first, so a password that is too short is refused before the phrase
  // is processed and long before an invite is claimed.
  if (!lifecycle::meets_password_floor(password.view())) {
    warn(std::string(prefix) + " refused: the password is below the project floor", floor_stage);
    co_return fail<R>(E::BadRequest);
  }
  Admitted a;
  // The person id is derived from the normalised text, and later derivations use this same copy.
  // Using the raw input in one place and the normalised one in another would give ids and keys
  // that do not match.
  a.phrase = normalize_person_phrase(phrase.view());
  phrase.clear();
  a.person_id = derive_person_id(a.phrase.view());
  a.generation = ctx.state.person.generation();
  co_return a;
}

asio::awaitable<Result<void, E>> check_person_record(PersonContext& ctx, Admitted& a, std::string_view prefix,
                                                     std::string_view mismatch_stage) {
  auto person = co_await load_registered_person(ctx.paths, ctx.io);
  if (!person) co_return fail<void>(person.error());
  // Compares the id derived from the entered phrase with the one registered on this device.
  // Without it the requests would carry this device's token while the keys came from another
  // person's phrase.
  if (person->person_id_hex != hex_of(a.person_id)) {
    warn(std::string(prefix) + " failed: the entered phrase is not this device's identity", mismatch_stage);
    co_return fail<void>(E::NotEnrolled);
  }
  a.auth = std::move(*person);
  co_return Result<void, E>{};
}

// The server's copy of the vault's device-binding store, fetched with the
// device token the claim gave; none when the server holds none or it does
// not open. A fetch that fails is Transport, as the claim's own requests
// are: the claim is spent by then, and the server answers it again.
asio::awaitable<Result<std::optional<DeviceBindingMap>, E>> served_device_bindings(PersonContext& ctx,
                                                                                   const VaultMetaExt& meta,
                                                                                   const Key32& group_key,
                                                                                   const ClaimedInvite& claim) {
  using R = std::optional<DeviceBindingMap>;
  auto endpoint = co_await load_sync_endpoint(ctx.paths, ctx.io);
  if (!endpoint) co_return fail<R>(endpoint.error());
  // The blob's id is derived from the group key, so the caller needs the opened package first. If
  // no id can be derived the answer is an empty result, not an error.
  auto id = device_bindings_sync_id(KeyTier{KeyTier::Kind::Group, group_key.copy()});
  if (!id) co_return R{};
  // The closure owns all it needs, as it runs through run_blocking apart from this coroutine; the
  // transport is built inside it for the same reason.
  auto job = [url = *endpoint, token = claim.token_hex, account = hex_of(meta.base.vault_id.span()),
              id = *id]() -> Result<std::optional<Bytes>, E> {
    auto built = build_sync_transport(url);
    if (!built) return std::unexpected(E::Transport);
    AccountScopedTransport scoped(**built, account);
    auto blob = fetch_blob_with_retry(scoped, token, id);
    if (blob) return std::optional<Bytes>(std::move(*blob));
    // A blob that is missing or has been reclaimed is a normal answer meaning that no bindings are
    // served. Other fetch errors become Transport, which keeps "the server has none" apart from
    // "could not ask".
    if (blob.error() == FetchError::BlobNotFound || blob.error() == FetchError::BlobReclaimed)
      return std::optional<Bytes>();
    return std::unexpected(E::Transport);
  };
  auto fetched = co_await run_blocking(std::move(job));
  // Three layers are peeled off in turn: whether the blocking job ran, whether the fetch
  // succeeded, and whether there is a blob. The first two give errors and the third gives an empty
  // result.
  if (!fetched) co_return fail<R>(E::Internal);
  if (!*fetched) co_return fail<R>(fetched->error());
  if (!**fetched) co_return R{};
  DeviceBindingContext context = device_binding_context(group_key.span(), meta.base.vault_id, meta.group_key_epoch);
  auto rows = open_device_binding_blob(context.key.span(), context.vault_id, context.epoch, ***fetched);
  if (!rows) co_return R{};
  co_return R(std::move(*rows));
}

// The held roster of the fetched vault.meta must be the owner's: sealed
// under the group key the package gave and signed by the owner, one of the
// owner's devices attested in the package, or, when another owner device
// has signed it since the invite, one the owner attests in the server's
// device-binding store. False when it is not; the store's fetch failing is
// its own error.
asio::awaitable<Result<bool, E>> roster_is_owners(PersonContext& ctx, const VaultMetaExt& meta, const Key32& group_key,
                                                  const PersonPublicKeys& owner, const SignedRecord& package,
                                                  const ClaimedInvite& claim) {
  // The roster opens only under the group key, vault id and epoch it was sealed for, so
  // open_package must already have brought the invite's key up to the epoch of this meta.
  auto sealed = open_group_roster(group_key.span(), meta.base.vault_id.span(), meta.group_key_epoch,
                                  meta.roster_extension);
  if (!sealed) co_return false;
  std::optional<zuvo::OwnerDeviceAttestation> attestation;
  if (auto payload = open_group_package(owner, package)) attestation = payload->owner_device;
  // A roster passes only if a trusted key signed it and the owner it names inside is this owner.
  // It is a lambda because the same test runs twice with different device lists.
  auto verified = [&](std::vector<DeviceVerifyingKey> devices) {
    RosterOwnerTrust trust{owner, std::move(devices)};
    auto roster = verify_group_roster(trust, *sealed, meta.base.vault_id.span());
    return roster && roster->owner_fingerprint_hex == hex_of(owner.fingerprint);
  };
  // Tried first with what the package itself proves, so the usual case needs no request. Only if
  // that fails is the server's binding store fetched and the test repeated with the wider device
  // list.
  if (verified(co_await load_roster_trust(owner, attestation, std::nullopt))) co_return true;
  auto served = co_await served_device_bindings(ctx, meta, group_key, claim);
  if (!served) co_return fail<bool>(served.error());
  if (!*served) co_return false;
  co_return verified(co_await load_roster_trust(owner, attestation, std::nullopt, &**served));
}

// The shared tail: the opened package and meta, then the installation and
// the owner-device pin.
struct Opened {
  SignedRecord package;
  VaultMetaExt meta;
  // The raw bytes are kept beside the parsed form because the installation writes and hashes
  // exactly these.
  Bytes meta_bytes;
  InvitePackage invite;
  Key32 items_key;
  Bytes token;
  std::array<uint8_t, 16> account{};
};

asio::awaitable<Result<JoinedVault, E>> install_and_pin(PersonContext& ctx, Admitted& a, Opened& o,
                                                        std::string account_text, std::string owner_code,
                                                        const PersonPublicKeys& owner, PersonKeypair keypair,
                                                        std::optional<Bytes> transition, SecretBytes password) {
  using R = JoinedVault;
  // Filled by position, so the order must follow InstallRequest's declaration. account_text is
  // copied here because the returned JoinedVault still needs it, whereas the token, password and
  // keypair are moved and are gone from this function afterwards.
  InstallRequest req{std::move(o.token),
                     transition_text(transition),
                     account_text,
                     o.meta_bytes,
                     o.meta,
                     std::move(owner_code),
                     a.phrase.copy(),
                     std::move(password),
                     a.generation,
                     o.account,
                     o.invite.group_key_epoch,
                     o.invite.group_key.copy(),
                     o.items_key.copy(),
                     a.person_id,
                     std::move(keypair)};
  auto installed = co_await install_member_vault(ctx, std::move(req));
  if (!installed) co_return fail<R>(installed.error());
  auto root = vault_root_for(ctx.paths, *installed);
  if (!root) co_return fail<R>(E::Internal);
  // The pin updates the sync state inside the vault's folder, so it can only follow a successful
  // installation. o.package is by now the package whose epoch matches the meta.
  co_await pin_package_owner_device(ctx.io, *root, owner, o.package);
  co_return JoinedVault{vault_id_to_string(*installed), std::move(account_text), o.invite.owner_fingerprint_hex,
                        o.invite.group_key_epoch};
}

// The claim's package: Base64, then the signed envelope.
Result<void, E> decode_package(const ClaimedInvite& claim, std::string_view prefix, std::string_view stage_prefix,
                               Opened& o) {
  const std::string failed = std::string(prefix) + " failed";
  // Strict decoding refuses malformed Base64 outright; only the reason for the refusal is logged,
  // not the payload.
  auto decoded = base64_decode_strict(claim.payload_b64);
  if (!decoded) {
    warn(failed, std::string(stage_prefix) + "_claim_payload_b64", "error", base64_strict_refusal(claim.payload_b64));
    return std::unexpected(E::BadRequest);
  }
  auto package = parse_group_roster_record(*decoded);
  if (!package) {
    warn(failed, std::string(stage_prefix) + "_decode_package");
    return std::unexpected(E::BadRequest);
  }
  o.package = std::move(*package);
  return {};
}

// The package against the owner's keys, then the items key of the meta.
// A package of an epoch the served vault.meta has left behind (the invite
// was made before a rotation, or by an owner device that had not taken it
// yet) holds the retired group key: the rotation left every member that
// stays a package of the new epoch, and that one opens the vault. Its
// owner-device attestation names the device that signed the new roster.
asio::awaitable<Result<void, E>> open_package(PersonContext& ctx, const Admitted& a, const PersonPublicKeys& owner,
                                              const PersonKeypair& keypair, std::string_view prefix,
                                              std::string_view stage_prefix, Opened& o) {
  const std::string failed = std::string(prefix) + " failed";
  auto opened = open_invite_group_package(owner, keypair, o.package, o.account);
  if (!opened) {
    warn(failed, std::string(stage_prefix) + "_group_package", "error", invite_package_error_name(opened.error()));
    co_return std::unexpected(E::BadRequest);
  }
  o.invite = std::move(*opened);
  // For example, an invite made at epoch 3 against a vault.meta at epoch 5 enters this branch and
  // fetches the epoch 5 package. With equal epochs the branch is skipped and the invite's own key
  // is used.
  if (o.invite.group_key_epoch < o.meta.group_key_epoch) {
    auto endpoint = co_await load_sync_endpoint(ctx.paths, ctx.io);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    // Authenticated with the person's token rather than the claim's device token, since the
    // package is looked up by account and person id.
    auto job = [url = *endpoint, token = a.auth.token_hex, account = hex_of(o.account),
                person = hex_of(a.person_id)] { return group_package_task(url, token, account, person); };
    auto fetched = co_await run_blocking(std::move(job));
    if (!fetched) co_return std::unexpected(E::Internal);
    if (!*fetched) co_return std::unexpected(fetched->error());
    std::optional<AdoptedRotation> newer;
    std::optional<SignedRecord> package;
    if (**fetched) {
      // The replacement is held to the same owner and has to match the meta's epoch, so the server
      // cannot stand in a key of its own.
      auto checked = open_member_rotation_package(owner, o.meta.group_key_epoch, o.meta, keypair, ***fetched);
      if (!checked) co_return std::unexpected(checked.error());
      newer = std::move(*checked);
      package = parse_group_roster_record_opt((***fetched).package);
    }
    // Reached when the server holds no package for this person or its record does not parse. The
    // old key could not unwrap the new meta's items key, so the admission ends here with a reason
    // that names the cause.
    if (!newer || !package) {
      warn(failed, std::string(stage_prefix) + "_group_package", "error", "RetiredEpoch");
      co_return std::unexpected(E::BadRequest);
    }
    // Key, epoch and package are replaced together. The roster check and the owner-device pin read
    // o.package later, and keeping the old one would pair the new roster with an attestation from
    // before the rotation.
    o.invite.group_key = std::move(newer->group_key);
    o.invite.group_key_epoch = o.meta.group_key_epoch;
    o.package = std::move(*package);
  }
  auto items = unwrap_items_key(o.meta, o.invite.group_key);
  if (!items) {
    warn(failed, std::string(stage_prefix) + "_unlock_items_key", "protocol_error_kind",
         protocol_error_name(items.error()));
    co_return std::unexpected(E::BadRequest);
  }
  o.items_key = std::move(*items);
  co_return Result<void, E>{};
}

Result<void, E> read_meta(std::string_view prefix, std::string_view stage_prefix, Opened& o) {
  auto parsed = parse_vault_meta_ext(o.meta_bytes);
  if (!parsed) {
    warn(std::string(prefix) + " failed", std::string(stage_prefix) + "_parse_b2b_tail", "protocol_error_kind",
         protocol_error_name(parsed.error()));
    return std::unexpected(E::BadRequest);
  }
  o.meta = std::move(*parsed);
  // The meta's own vault id must equal the account in o, so o.account has to be set before this
  // call. It stops a well-formed vault.meta of another account from being installed under this
  // one.
  if (o.meta.base.vault_id.bytes != o.account) {
    warn(std::string(prefix) + " failed", std::string(stage_prefix) + "_account_hash_mismatch");
    return std::unexpected(E::BadRequest);
  }
  return {};
}

// The owner's keys of a person code given or pinned.
Result<PersonCode, E> owner_of_code(std::string_view code, std::string_view prefix, std::string_view stage_prefix) {
  auto owner = parse_person_code(code);
  if (!owner) {
    warn(std::string(prefix) + " failed", std::string(stage_prefix) + "_owner_code", "error", "BadFraming");
    return std::unexpected(E::BadRequest);
  }
  return std::move(*owner);
}

// The checks both admissions end with: the package against the owner, the
// roster against the owner, the device token; then the installation.
asio::awaitable<Result<JoinedVault, E>> verify_and_install(PersonContext& ctx, Admitted& a, Opened& o,
                                                           const ClaimedInvite& claim, std::string account_text,
                                                           std::string owner_code, const PersonPublicKeys& owner,
                                                           PersonKeypair keypair, std::optional<Bytes> transition,
                                                           SecretBytes password, std::string_view prefix,
                                                           std::string_view stage_prefix) {
  using R = JoinedVault;
  // The order is forced by the data: open_package supplies the group key that the roster check
  // needs, and both finish before install_and_pin touches the disk. A refusal up to that point
  // leaves no vault folder behind.
  if (auto opened = co_await open_package(ctx, a, owner, keypair, prefix, stage_prefix, o); !opened)
    co_return fail<R>(opened.error());
  auto owners = co_await roster_is_owners(ctx, o.meta, o.invite.group_key, owner, o.package, claim);
  if (!owners) co_return fail<R>(owners.error());
  if (!*owners) {
    warn(std::string(prefix) + " failed", std::string(stage_prefix) + "_group_roster");
    co_return fail<R>(E::BadRequest);
  }
  auto token = decode_hex_vec(claim.token_hex);
  if (!token) co_return fail<R>(E::BadRequest);
  o.token = std::move(*token);
  co_return co_await install_and_pin(ctx, a, o, std::move(account_text), std::move(owner_code), owner,
                                     std::move(keypair), std::move(transition), std::move(password));
}

E keypair_failure(PersonIdentityError e) {
  // Separates failures of the device from failures of the input: Io and Backend become Transport,
  // while an empty phrase or a failed decryption becomes BadRequest.
  return e == PersonIdentityError::Io || e == PersonIdentityError::Backend ? E::Transport : E::BadRequest;
}

}  // namespace

// All that can be checked on the device (password, owner code, phrase, keypair, pending
// transition, endpoint) is done before the claim, so a mistyped phrase does not use up the invite.
// Packages and meta are verified after it, as they arrive with the claim.
asio::awaitable<Result<JoinedVault, E>> accept_invite(PersonContext& ctx, AcceptInviteArgs args) {
  using R = JoinedVault;
  auto admitted =
      co_await admit_person(ctx, std::move(args.phrase), args.password, "b2b accept", "accept_password_floor");
  if (!admitted) co_return fail<R>(admitted.error());
  Admitted& a = *admitted;
  auto owner = owner_of_code(args.owner_code, "b2b accept", "accept");
  if (!owner) co_return fail<R>(owner.error());
  auto checked = co_await check_person_record(ctx, a, "b2b accept", "accept_phrase_mismatch");
  if (!checked) co_return fail<R>(checked.error());
  auto keypair = co_await unseal_person_keypair(ctx.paths, ctx.io, a.phrase.copy());
  if (!keypair) {
    warn("b2b accept failed", "accept_open_identity", "error", identity_error_name(keypair.error()));
    co_return fail<R>(keypair_failure(keypair.error()));
  }
  auto transition = co_await person_key_transition_pending(ctx.paths, ctx.io);
  if (!transition) co_return fail<R>(E::Transport);
  auto endpoint = co_await load_sync_endpoint(ctx.paths, ctx.io);
  if (!endpoint) co_return fail<R>(endpoint.error());

  auto job = [url = *endpoint, token = a.auth.token_hex, invite = args.invite_id_hex] {
    return claim_invite_with_meta(url, token, invite);
  };
  auto claimed = co_await run_blocking(std::move(job));
  if (!claimed) co_return fail<R>(E::Internal);
  if (!*claimed) co_return fail<R>(claimed->error());
  ClaimWithMeta& got = **claimed;

  Opened o;
  auto account = parse_hex_16(got.claim.vault_account_hash_hex);
  // The claim must carry both a well-formed 16-byte account hash and the vault.meta; the
  // dereferences below rely on this test.
  if (!account || !got.meta) {
    warn("b2b accept failed", "accept_claim_account_hash");
    co_return fail<R>(E::BadRequest);
  }
  o.account = *account;
  o.meta_bytes = std::move(*got.meta);
  if (auto d = decode_package(got.claim, "b2b accept", "accept", o); !d) co_return fail<R>(d.error());
  if (auto m = read_meta("b2b accept", "accept", o); !m) co_return fail<R>(m.error());
  co_return co_await verify_and_install(ctx, a, o, got.claim, got.claim.vault_account_hash_hex, args.owner_code,
                                        owner->keys, std::move(*keypair), std::move(*transition),
                                        std::move(args.password), "b2b accept", "accept");
}

Result<std::string, E> pinned_owner_code(std::string_view plaintext) {
  auto state = person_ai::decode_person_ai_state(plaintext);
  if (!state) {
    warn("refusing to join: the person profile plaintext is not a person AI state", "member_owner_pin_plaintext");
    return std::unexpected(E::BadRequest);
  }
  // An empty code is treated like an absent one. Joining depends on knowing the owner beforehand,
  // so there is no fallback to a code the server might offer.
  if (!state->owner_identity_code || state->owner_identity_code->empty()) {
    warn("refusing to join: the person profile carries no pinned owner identity code", "member_owner_pin_absent");
    return std::unexpected(E::BadRequest);
  }
  return std::move(*state->owner_identity_code);
}

// Finds the owner's code in the person's own encrypted profile for this account: the phrase and
// the vault's KDF parameters give the key, the server gives the blob, and pinned_owner_code reads
// the opened state. This makes the phrase, and not the server's answer, the root of the trust in
// the owner.
asio::awaitable<Result<std::string, E>> load_member_owner_pin(PersonContext& ctx, const SecretBytes& phrase,
                                                              std::span<const uint8_t, 16> account_hash,
                                                              const KdfParams& kdf) {
  using R = std::string;
  const PersonId person_id = derive_person_id(phrase.view());
  auto person = co_await load_registered_person(ctx.paths, ctx.io);
  if (!person) co_return fail<R>(person.error());
  if (person->person_id_hex != hex_of(person_id)) {
    warn("refusing to join: the entered phrase is not this device's person", "member_owner_pin_phrase_mismatch");
    co_return fail<R>(E::NotEnrolled);
  }
  // Derived from person and account together, so one person has a separate profile id, and with it
  // a separate key, for each vault.
  const auto profile_id = person_profile_id(person_id, account_hash);
  auto derive = [p = phrase.copy(), profile_id, kdf] { return derive_person_vault_profile_key(p.view(), profile_id, kdf); };
  auto key = co_await run_blocking(std::move(derive));
  if (!key || !*key) {
    warn("refusing to join: the person profile key does not derive", "member_owner_pin_key");
    co_return fail<R>(E::BadRequest);
  }
  auto endpoint = co_await load_sync_endpoint(ctx.paths, ctx.io);
  if (!endpoint) co_return fail<R>(endpoint.error());
  auto job = [url = *endpoint, token = person->token_hex, account = hex_of(account_hash),
              profile = hex_of(profile_id)] { return fetch_person_profile(url, token, account, profile); };
  auto fetched = co_await run_blocking(std::move(job));
  if (!fetched) co_return fail<R>(E::Internal);
  if (!*fetched) co_return fail<R>(fetched->error());
  if (!**fetched) {
    warn("refusing to join: this vault has no person profile on this account", "member_owner_pin_absent");
    co_return fail<R>(E::BadRequest);
  }
  // The profile id and account hash take part in opening the blob along with the key, so the
  // fetched bytes are checked against the profile that was asked for.
  auto opened = open_person_profile_blob((**key).span(), profile_id, account_hash, ***fetched);
  if (!opened) {
    warn("refusing to join: the person profile does not open under the phrase-derived key", "member_owner_pin_decode");
    co_return fail<R>(E::BadRequest);
  }
  co_return pinned_owner_code(
      std::string_view(reinterpret_cast<const char*>(opened->view().data()), opened->view().size()));
}

// Unlike accept_invite, no owner code is passed in. The vault.meta is fetched first for its KDF
// parameters, these open the profile with the pinned owner, and only then is the invite claimed.
// From the claim on, both admissions share the same verification and installation.
asio::awaitable<Result<JoinedVault, E>> member_join_vault(PersonContext& ctx, MemberJoinArgs args) {
  using R = JoinedVault;
  auto admitted =
      co_await admit_person(ctx, std::move(args.phrase), args.password, "b2b join", "join_password_floor");
  if (!admitted) co_return fail<R>(admitted.error());
  Admitted& a = *admitted;
  auto checked = co_await check_person_record(ctx, a, "b2b join", "join_phrase_mismatch");
  if (!checked) co_return fail<R>(checked.error());
  auto account = parse_hex_16(args.vault_account_hash_hex);
  if (!account) {
    warn("b2b join failed", "join_account_hash");
    co_return fail<R>(E::BadRequest);
  }
  auto base = ctx.paths.base_dir();
  if (!base) co_return fail<R>(E::Internal);
  const std::string account_lower = hex_of(*account);
  {
    auto listed = co_await ctx.io.list_dir(*base / "vaults");
    // A failed listing is taken as holding no vaults, so the join goes on.
    if (listed) {
      for (const auto& e : *listed) {
        if (!e.is_dir) continue;
        auto id = parse_vault_id(std::optional<std::string_view>(e.name));
        if (!id || vault_id_to_string(*id) != e.name) continue;
        auto state = co_await load_sync_state(ctx.io, vault_root_for_id(*base, *id));
        // An unreadable state stops the join, because that folder might be the one that already
        // holds this account and skipping it could create a second vault for it.
        if (!state) co_return fail<R>(E::Internal);
        if (state->account_hash_hex && *state->account_hash_hex == account_lower) {
          warn("b2b join refused: this device already holds a vault for that account", "join_already_held");
          co_return fail<R>(E::VaultAlreadyHeld);
        }
      }
    }
  }
  auto endpoint = co_await load_sync_endpoint(ctx.paths, ctx.io);
  if (!endpoint) co_return fail<R>(endpoint.error());
  Opened o;
  o.account = *account;
  {
    auto job = [url = *endpoint, acct = args.vault_account_hash_hex] { return fetch_account_vault_meta(url, acct); };
    auto fetched = co_await run_blocking(std::move(job));
    if (!fetched) co_return fail<R>(E::Internal);
    if (!*fetched) co_return fail<R>(fetched->error());
    o.meta_bytes = std::move(**fetched);
  }
  // Must precede the pin lookup, which takes its KDF parameters from o.meta; it also confirms that
  // the served meta belongs to the requested account.
  if (auto m = read_meta("b2b join", "join", o); !m) co_return fail<R>(m.error());
  auto pinned = co_await load_member_owner_pin(ctx, a.phrase, o.account, o.meta.base.kdf);
  if (!pinned) co_return fail<R>(pinned.error());
  auto owner = owner_of_code(*pinned, "b2b join", "join");
  if (!owner) co_return fail<R>(owner.error());
  auto keypair = co_await unseal_person_keypair(ctx.paths, ctx.io, a.phrase.copy());
  if (!keypair) {
    warn("b2b join failed", "join_open_identity", "error", identity_error_name(keypair.error()));
    co_return fail<R>(keypair_failure(keypair.error()));
  }
  auto transition = co_await person_key_transition_pending(ctx.paths, ctx.io);
  if (!transition) co_return fail<R>(E::Transport);
  auto job = [url = *endpoint, token = a.auth.token_hex, invite = args.invite_id_hex] {
    return claim_invite(url, token, invite);
  };
  auto claimed = co_await run_blocking(std::move(job));
  if (!claimed) co_return fail<R>(E::Internal);
  if (!*claimed) co_return fail<R>(claimed->error());
  const ClaimedInvite claim = std::move(**claimed);
  // The meta was fetched for the requested account before the claim was made. An invite for a
  // different account would pair its package with the wrong vault.meta, so the two have to agree
  // before the package is decoded.
  if (claim.vault_account_hash_hex != args.vault_account_hash_hex) {
    warn("b2b join failed", "join_claim_account_mismatch");
    co_return fail<R>(E::BadRequest);
  }
  if (auto d = decode_package(claim, "b2b join", "join", o); !d) co_return fail<R>(d.error());
  // Stores the pinned code as the vault's owner code, where accept_invite stores the code the user
  // entered.
  co_return co_await verify_and_install(ctx, a, o, claim, args.vault_account_hash_hex, *pinned, owner->keys,
                                        std::move(*keypair), std::move(*transition), std::move(args.password),
                                        "b2b join", "join");
}

}  // namespace zuvo::sync
