// The "vault-creation" plug-in: begin, commit, cancel and the sweeper.
#include "core/plugins/vault_creation/commands.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/account/key.h"
#include "core/command_table.h"
#include "core/platform.h"
#include "core/vault_artifacts.h"
#include "core/vault_label/blob.h"
#include "core/account/person_identity.h"
#include "core/account/store.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "core/plugins/device_binding/device_id.h"
#include "core/session/ids.h"
#include "core/task.h"
#include "core/vault_registry.h"
#include "format/vault_io.h"
#include "protocol/account_number.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"

namespace zuvo::vault_creation {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

namespace {

void log(LogLevel level, std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  log_event(level, kLogTarget, fields);
}

// An absent text and one that does not parse both give an empty result, so a caller cannot tell
// them apart; resolve_person_creation_context treats either as a locked person.
std::optional<std::array<uint8_t, 16>> optional_id(const std::optional<std::string>& hex) {
  if (!hex) return std::nullopt;
  return parse_hex_16(*hex);
}

// One eager store: seal, then write without replacing; only logged.
void write_eager_store(const Path& path, const StoreSealer& sealer, const Key32& subkey, const AccountHash& hash,
                       const char* written, const char* write_failed, const char* encode_failed,
                       const char* written_msg, const char* write_failed_msg, const char* encode_failed_msg) {
  // Starts as an error, so a sealer that was not supplied takes the same path as one that failed:
  // a warning under the encode_failed event, and no file. No outcome reaches the caller, since the
  // vault can be used without these stores.
  Result<Bytes, std::string> sealed = std::unexpected(std::string("not available"));
  if (sealer) sealed = sealer(subkey, hash);
  if (!sealed) {
    log(LogLevel::Warn, {{"message", encode_failed_msg}, {"event", encode_failed}});
    return;
  }
  // The last argument forbids replacing: a file that already exists is kept, and the write fails
  // instead.
  auto w = write_file_atomic(path, *sealed, false);
  if (!w) {
    log(LogLevel::Warn, {{"message", write_failed_msg},
                         {"event", write_failed},
                         {"io_failure_kind", io_failure_kind_name(classify_io_error(w.error()))}});
    return;
  }
  log(LogLevel::Info, {{"message", written_msg}, {"event", written}});
}

}  // namespace

// The strings are looked up by the enum's value, so they must stay in the order of AppError::Kind,
// and a new kind needs its string at the same position.
const char* name(AppError::Kind kind) {
  static constexpr const char* kNames[] = {"Protocol",      "SessionNotFound",       "SessionExpired",
                                           "TooManyConcurrentSessions", "JoinFailure", "Io",
                                           "VaultArtifactsPresent", "WeakNewPassword", "VaultBusyAuth",
                                           "PersonLocked"};
  return kNames[static_cast<size_t>(kind)];
}

// The creation errors carry their I/O class as {"kind": ...} in "detail",
// unlike the {"io_error_kind": ...} of the other plug-ins' records: that is
// the creation record's own encoding of the class, and the interface reads
// only the record's "kind" for its sentence.
J to_json(const AppError& e) {
  J j{{"kind", name(e.kind)}};
  if (e.kind == AppError::Kind::Protocol) j["detail"] = J{{"kind", protocol_error_name(e.protocol)}};
  if (e.kind == AppError::Kind::Io) j["detail"] = J{{"kind", std::string(io_failure_kind_name(e.io))}};
  return j;
}

// The "phrase" key is present in either case: an array of words, or null when the ticket has none.
// A reader can therefore rely on the key and test its value.
J ticket_json(const CreationTicket& t) {
  J j = J::object();
  if (t.phrase) {
    J words = J::array();
    for (const auto& w : t.phrase->words()) words.push_back(w);
    j["phrase"] = std::move(words);
  } else {
    j["phrase"] = nullptr;
  }
  j["account_number"] = t.account_number;
  j["session_token"] = t.session_token;
  return j;
}

// Turns a pending session into files. Up to and including the write of vault.meta, a failure hands
// the session back inside CreateFailure, so commit can restore it and the same keys can be tried
// again. After that write nothing below reports an error. The result is empty for a vault without
// a person; otherwise it carries the key pair, account hash and group key that commit needs for
// the device binding.
Result<std::optional<CreatedPerson>, CreateFailure> create_vault_blocking(
    PendingCreation session, const Path& meta_path, const std::optional<MembershipWrap>& membership,
    const CreationSealers& sealers, const std::optional<std::string>& label) {
  auto initial = write_initial_vault_meta(session, membership);
  if (!initial) return std::unexpected(CreateFailure{AppError::from(initial.error()), std::move(session)});
  const Bytes* bytes = &initial->bytes;
  // commit builds the path as a folder plus "vault.meta", so a missing parent is a broken
  // invariant and not an error to report.
  if (!meta_path.has_parent_path()) invariant_failure("vault_path has a parent (vault dir)");
  fs::path dir = meta_path.parent_path();
  if (auto made = fs_sync::create_dir_all(dir); !made)
    return std::unexpected(CreateFailure{AppError::from(classify_io_error(made.error())), std::move(session)});
  // Writing without replacing covers the gap between commit's look at the folder and this point: a
  // vault.meta that appeared in the meantime makes the write fail and is not overwritten.
  if (auto w = write_file_atomic(meta_path, *bytes, false); !w)
    return std::unexpected(CreateFailure{AppError::from(classify_io_error(w.error())), std::move(session)});
  // The vault exists from here on. The eager stores are sealed under the
  // tier that unlock opens them with: the group key of a person-held vault,
  // else the root key.
  KeyTier tier = initial->group_key ? KeyTier{KeyTier::Kind::Group, initial->group_key->copy()}
                                    : KeyTier{KeyTier::Kind::Owner, session.root_key.copy()};
  // Each of the two stores gets its own subkey, chosen by label, from the same tier. A reader must
  // derive with the same tier and label, or the store will not open.
  Key32 prefs_key = singleton_subkey(tier, true, subkey_label::kPreferences);
  // A StoreSealer takes no vault label, so the lambda adds it. The variable stays empty when no
  // sealer was supplied; a wrapper around an empty function would look usable to write_eager_store
  // and then fail when called. The lambda borrows the sealers and the label, which both outlive
  // the calls made here.
  StoreSealer seal_prefs;
  if (sealers.seal_prefs)
    seal_prefs = [&](const Key32& k, const AccountHash& h) { return sealers.seal_prefs(k, h, label); };
  write_eager_store(dir / "vault.prefs", seal_prefs, prefs_key, session.account_hash,
                    "vault_prefs_eager_written", "vault_prefs_eager_write_failed", "vault_prefs_eager_encode_failed",
                    "vault.prefs eager-write succeeded with PrefsView::default()",
                    "vault.meta written but vault.prefs eager-write failed; vault remains usable via the "
                    "vault.prefs absence-fallback",
                    "vault.prefs encode failed during eager-write; vault remains usable via the "
                    "vault.prefs absence-fallback");
  Key32 catalog_key = singleton_subkey(tier, true, subkey_label::kAttachmentCatalog);
  write_eager_store(dir / "vault.attachments", sealers.seal_attachments_catalog, catalog_key, session.account_hash,
                    "vault_attachments_eager_written", "vault_attachments_eager_write_failed",
                    "vault_attachments_eager_encode_failed",
                    "vault.attachments eager-write succeeded with empty catalog",
                    "vault.meta written but vault.attachments eager-write failed; vault remains usable via the "
                    "vault.attachments absence-fallback",
                    "vault.attachments encode failed during eager-write; vault remains usable via the "
                    "vault.attachments absence-fallback");
  // The group key can be moved out at this point because the tier above took its own copy. A
  // person session counts on write_initial_vault_meta having made one.
  if (!session.person) return std::optional<CreatedPerson>();
  return std::optional<CreatedPerson>(
      CreatedPerson{std::move(*session.person), session.account_hash, std::move(*initial->group_key)});
}

// Reads what the device has recorded about a person and compares it with the session in memory. An
// empty answer means that the auth record could not be loaded. The caller must take that as locked
// and not as absent, or a failed read would start a vault without a person beside an existing
// identity.
asio::awaitable<std::optional<PersonIdentityStatus>> read_person_identity_status(const VaultPathProvider& provider,
                                                                                VaultIo& io,
                                                                                const VaultRuntimeState& runtime) {
  PersonIdentityStatus status;
  auto account = provider.account_dir();
  if (!account) co_return status;  // nothing can be recorded without an account folder
  std::optional<std::array<uint8_t, 16>> record_id;
  auto auth = co_await device_binding::load_person_auth(io, *account / device_binding::kPersonAuthFileName);
  // There are two levels here: the outer error is a record that could not be loaded, the inner
  // empty value is a record that does not exist. Just the first ends the reading.
  if (!auth) co_return std::nullopt;
  if (*auth) record_id = parse_hex_16((*auth)->person_id_hex);
  bool sealed_present = true;  // a key pair file that cannot be read counts as recorded
  auto sealed = co_await io.read(*account / kPersonKeypairFileName);
  // From the cautious start above, two findings count as no key pair: a file that was cleared and
  // a file that is not found. If the read is denied, for example, sealed_present stays true and
  // nothing_recorded comes out false.
  if (sealed) {
    sealed_present = !is_cleared_person_keypair(*sealed);
  } else if (sealed.error() == IoFailureKind::NotFound) {
    sealed_present = false;
  }
  status.nothing_recorded = !*auth && !sealed_present;
  auto session_id = runtime.person.status();
  // The session must belong to the recorded person, not merely exist. A recorded id that does not
  // parse leaves record_id empty, so the identity then counts as recorded but not unlocked.
  status.identity_unlocked = session_id && record_id && *session_id == *record_id;
  if (status.identity_unlocked)
    status.person_id_hex = hex_lower(ByteView(*session_id));
  else if (record_id)
    status.person_id_hex = hex_lower(ByteView(*record_id));
  co_return status;
}

// Has three answers. Locked makes begin refuse. Unlocked carries the account number, key pair and
// id that the new vault is built with. A default context carries no material and makes begin
// derive keys without a person. An unreadable status, or a session that does not match the record,
// is answered as Locked.
asio::awaitable<PersonCreationContext> resolve_person_creation_context(CreationContext& ctx) {
  // Read before the status is fetched, so that the comparison at the end spans the whole reading,
  // including its suspension points.
  const uint64_t generation = ctx.runtime.person.generation();
  std::optional<PersonIdentityStatus> status;
  if (ctx.services.person_identity_status)
    status = ctx.services.person_identity_status();
  else
    status = co_await read_person_identity_status(ctx.provider, ctx.io, ctx.runtime);
  auto locked = [] { return PersonCreationContext{PersonContext::Locked, std::nullopt}; };
  if (!status) co_return locked();
  if (status->nothing_recorded) {
    auto account = ctx.provider.account_dir();
    if (!account) co_return PersonCreationContext{};
    // An empty record is not enough to go on without a person. If this marker is there, an
    // identity was made earlier and its records are gone or cleared, so the answer is Locked and
    // creation does not continue as on a fresh device.
    auto marker = co_await ctx.io.exists(*account / "person-identity-created");
    if (marker && *marker) co_return locked();
    co_return PersonCreationContext{};
  }
  if (!status->identity_unlocked) co_return locked();
  auto keypair = ctx.runtime.person.snapshot();
  auto session_id = ctx.runtime.person.status();
  auto id = optional_id(status->person_id_hex);
  // Key pair and id must come from one session: a session swapped while
  // they were read (the generation moved) is not used.
  if (!keypair || !id || !session_id || *session_id != *id || ctx.runtime.person.generation() != generation)
    co_return locked();
  PersonMaterial material{account_number_from_hash(*id), std::move(*keypair), *id};
  co_return PersonCreationContext{PersonContext::Unlocked, std::move(material)};
}

// Derives the keys of a new vault and parks them in memory under a session token; vault.meta is
// not written until commit presents that token. The refusals for a locked person, a weak password
// and too many sessions all come before the key derivation, which is the costly part.
asio::awaitable<Result<CreationTicket, AppError>> begin(CreationContext& ctx, SecretBytes password) {
  PersonCreationContext person = co_await resolve_person_creation_context(ctx);
  auto base = ctx.provider.base_dir();
  if (!base) co_return std::unexpected(AppError::from(IoFailureKind::Other));
  auto minted = mint_vault_dir(*base);
  if (!minted) co_return std::unexpected(AppError::from(minted.error()));
  VaultId vault_id = *minted;
  if (person.kind == PersonContext::Locked) {
    log(LogLevel::Error, {{"message", "vault creation refused: a person identity is sealed but its session is locked"},
                          {"stage", "begin_person"},
                          {"error_kind", "PersonLocked"}});
    co_return std::unexpected(AppError::of(AppError::Kind::PersonLocked));
  }
  // A count of 11 is refused and 12 passes. The test stands before the reservation, so a weak
  // password takes up no session place.
  if (lifecycle::scalar_count(password.view()) < 12) {
    log(LogLevel::Error, {{"message", "vault_creation::begin rejected: new password below MIN_PASSWORD_LEN"},
                          {"stage", "weak_new_password"},
                          {"error_kind", "WeakNewPassword"}});
    co_return std::unexpected(AppError::of(AppError::Kind::WeakNewPassword));
  }
  // The place is reserved before the derivation and held through it. Several begins running
  // together thus count against the limit while their keys are still being derived, not just once
  // they are stored.
  auto reservation = ctx.creation.reserve_session_slot();
  if (!reservation) co_return std::unexpected(AppError::of(AppError::Kind::TooManyConcurrentSessions));
  // The password and the person's material move into the job, and the password is cleared there
  // after the derivation, whether that succeeded or not. The presence of material picks the
  // derivation: with it the keys are made for that person, without it derive_creation_keys is
  // used.
  auto job = [vault_id, pw = std::move(password), kdf = ctx.services.kdf,
              material = std::move(person.person)]() mutable {
    auto r = material ? derive_person_creation_keys(vault_id, pw.view(), kdf, std::move(*material))
                      : derive_creation_keys(vault_id, pw.view(), kdf);
    pw.clear();
    return r;
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return std::unexpected(AppError::of(AppError::Kind::JoinFailure));
  if (!*joined) co_return std::unexpected(AppError::from(joined->error()));
  auto token = new_session_token();
  if (!token) co_return std::unexpected(AppError::from(ProtocolError::Csprng));
  PendingCreation record = std::move(**joined);
  // The ticket is filled before the record moves into the session table, as the record must not be
  // read after that. The phrase is copied, so the stored session still has its own.
  CreationTicket ticket;
  if (record.phrase) ticket.phrase.emplace(std::vector<std::string>(record.phrase->words()));
  ticket.account_number = record.account.display;
  ticket.session_token = format_session_token(*token);
  ctx.creation.insert_session(std::move(*reservation), *token, std::move(record), ctx.provider.monotonic_ms());
  co_return ticket;
}

// Takes the session that begin stored and turns it into a vault. The order keeps the session
// usable after a refusal: the id and permit checks come before it is taken, and a failed folder
// check or a failed create puts it back under the same token. Once the files are written, the
// label and the device binding follow, and their outcome no longer changes the answer.
asio::awaitable<Result<std::string, AppError>> commit(CreationContext& ctx, std::string session_token,
                                                      std::optional<std::string> vault_id_text,
                                                      std::optional<std::string> label) {
  // An empty label is treated as no label, so neither the sealed preferences nor "vault.label"
  // receives an empty name.
  if (label && label->empty()) label.reset();
  auto token = parse_session_token(session_token);
  if (!token) co_return std::unexpected(AppError::of(AppError::Kind::SessionNotFound));
  // This looks up the id without taking the session, so the mismatch refusal below leaves it
  // stored.
  std::optional<VaultId> session_id = ctx.creation.session_vault_id(*token);
  std::optional<VaultId> given = vault_id_text ? parse_vault_id(std::string_view(*vault_id_text)) : std::nullopt;
  // A vault id other than the one `begin` minted would write this session's
  // keys into another folder: refused, nothing touched.
  if (given && session_id && *given != *session_id) {
    log(LogLevel::Error, {{"message", "commit refused: vaultId differs from the session's minted vault id"},
                          {"stage", "vault_id_check"},
                          {"error_kind", "SessionNotFound"}});
    co_return std::unexpected(AppError::of(AppError::Kind::SessionNotFound));
  }
  // With no id given, the folder is the one of the session. A token without a live session is not
  // caught here; take_session below gives that answer.
  std::optional<VaultId> target = given ? given : session_id;
  auto base = ctx.provider.base_dir();
  if (!base) co_return std::unexpected(AppError::from(IoFailureKind::Other));
  fs::path meta_path = vault_root_in(*base, target) / "vault.meta";

  // Taken before the session is, so a busy refusal leaves the session stored and the same token
  // can be tried again.
  std::optional<AuthPermit> permit = ctx.runtime.auth_permits.try_take();
  if (!permit) {
    log(LogLevel::Debug, {{"message", "vault_create commit rejected: another vault.meta-lifecycle op in flight"},
                          {"stage", "auth_permits"},
                          {"error_kind", "VaultBusyAuth"}});
    co_return std::unexpected(AppError::of(AppError::Kind::VaultBusyAuth));
  }
  // From here the session belongs to this call. A return that neither restores it nor passes it on
  // loses the derived keys, so a new check added below must call restore_session when it fails.
  auto taken = ctx.creation.take_session(*token);
  if (!taken)
    co_return std::unexpected(AppError::of(taken.error() == TakeError::SessionExpired
                                               ? AppError::Kind::SessionExpired
                                               : AppError::Kind::SessionNotFound));
  PendingCreation session = std::move(*taken);

  auto check_job = [dir = meta_path.parent_path()] { return vault_artifacts_present(dir); };
  auto checked = co_await run_blocking(std::move(check_job));
  // Folds three outcomes into one result: the job did not complete (the initial Other stands), the
  // folder could not be listed (the classified error), or the yes or no itself. An error must stay
  // apart from "no", since taking it for an empty folder could put a new vault beside the remains
  // of an old one.
  Result<bool, IoFailureKind> present = std::unexpected(IoFailureKind::Other);
  if (checked && *checked) present = **checked;
  else if (checked) present = std::unexpected(classify_io_error(io_error_from_errno(checked->error().value(), "list")));
  if (!present) {
    log(LogLevel::Error, {{"message",
                           "commit could not read the vault directory to check for existing artefacts; refusing rather "
                           "than writing over an unreadable path"},
                          {"stage", "commit_artifacts_check"},
                          {"error_kind", "Io"}});
    ctx.creation.restore_session(*token, std::move(session));
    co_return std::unexpected(AppError::from(present.error()));
  }
  if (*present) {
    log(LogLevel::Error, {{"message",
                           "commit attempted on path with existing vault artefacts — frontend routing bypass or unclean "
                           "partial-delete"},
                          {"stage", "commit_artifacts_check"},
                          {"error_kind", "VaultArtifactsPresent"}});
    ctx.creation.restore_session(*token, std::move(session));
    co_return std::unexpected(AppError::of(AppError::Kind::VaultArtifactsPresent));
  }

  // The account record and the membership wrap: only now that the session
  // and the folder have passed their checks.
  std::optional<MembershipWrap> membership;
  // The wrap is optional. Without an account record, a random nonce or a successful wrap,
  // membership stays empty and the creation goes on without it. The nonce is used only when the
  // random source has filled it.
  if (target) {
    std::optional<std::array<uint8_t, 16>> account_id;
    if (ctx.services.write_account_record) {
      account_id = ctx.services.write_account_record(*target);
    } else if (auto account_dir = ctx.provider.account_dir()) {
      auto r = co_await write_account_record(ctx.io, *account_dir, *base, platform_keychain(), *target);
      if (r) account_id = *r;
    }
    Nonce24 nonce{};
    if (account_id && secure_random(nonce)) {
      auto w = wrap_membership_key(session.root_key.span(), *account_id, session.account_hash.span(), nonce);
      if (w) membership = *w;
    }
  }

  // The session moves into the job, while the label is copied because it is needed again
  // afterwards for "vault.label".
  auto job = [s = std::move(session), meta_path, membership, sealers = ctx.services.sealers, label]() mutable {
    return create_vault_blocking(std::move(s), meta_path, membership, sealers, label);
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return std::unexpected(AppError::of(AppError::Kind::JoinFailure));
  if (!*joined) {
    // The error is copied out and the session goes back under its old token. After a full disk,
    // for example, space can be freed and commit called again without a new begin.
    AppError error = joined->error().error;
    ctx.creation.restore_session(*token, std::move(joined->error().session));
    co_return std::unexpected(error);
  }
  // The permit goes back once the vault files are written, so another operation that needs it does
  // not have to wait for the label and the binding.
  permit.reset();
  VaultId created_id = target ? *target : vault_id_for_root(meta_path.parent_path());
  // The name lives in the sealed document, which only an unlock opens: the
  // picker reads it from "vault.label" until then.
  if (label)
    co_await vault_label::write_back_vault_label(ctx.provider, ctx.io, platform_keychain(),
                                                 meta_path.parent_path(), created_id, label);
  // Holds a value for a person-held vault alone. The key pair and the group key move on into the
  // binding material, and the emptied holder is dropped before the next suspension point. The
  // result of the claim is not looked at: the vault is already on disk, so commit still returns
  // its id.
  if (std::optional<CreatedPerson> person = std::move(**joined)) {
    device_binding::CreatedPersonVault material{person->person.person_id, std::move(person->person.keypair),
                                                person->account_hash, std::move(person->group_key), 1};
    person.reset();
    Path vault_root = meta_path.parent_path();
    if (ctx.services.claim_binding)
      co_await ctx.services.claim_binding(std::move(vault_root), created_id, std::move(material));
    else
      co_await device_binding::claim_binding_after_creation(ctx.provider, ctx.io, ctx.runtime, std::move(vault_root),
                                                            created_id, std::move(material));
  }
  co_return fmt_vault_id(created_id);
}

namespace {

asio::awaitable<CommandReply> begin_command(CreationContext& ctx, nlohmann::json& args) {
  auto password = take_secret(args, "password");
  if (!password) co_return std::unexpected(invalid_arg("password"));
  auto r = co_await begin(ctx, std::move(*password));
  if (!r) co_return std::unexpected(to_json(r.error()));
  co_return ticket_json(*r);
}

// vaultId and label may be absent, but sessionToken may not: the added test on token turns its
// absence into the same invalid-argument answer as a text that cannot be read.
asio::awaitable<CommandReply> commit_command(CreationContext& ctx, nlohmann::json& args) {
  std::optional<std::string> vault_id, token, label;
  if (!optional_text(args, "vaultId", &vault_id)) co_return std::unexpected(invalid_arg("vaultId"));
  if (!optional_text(args, "sessionToken", &token) || !token) co_return std::unexpected(invalid_arg("sessionToken"));
  if (!optional_text(args, "label", &label)) co_return std::unexpected(invalid_arg("label"));
  auto r = co_await commit(ctx, *token, vault_id, std::move(label));
  if (!r) co_return std::unexpected(to_json(r.error()));
  co_return J(*r);
}

// Answers null whether or not the token named a session, so cancelling twice is not reported as an
// error.
asio::awaitable<CommandReply> cancel_command(CreationContext& ctx, nlohmann::json& args) {
  std::optional<std::string> token;
  if (!optional_text(args, "sessionToken", &token) || !token) co_return std::unexpected(invalid_arg("sessionToken"));
  cancel_session(ctx.creation, *token);
  co_return J(nullptr);
}

// The plug-in's commands, each with its handler.
constexpr lifecycle::CommandSet<CreationContext>::Entry kCommands[] = {
    {"begin", begin_command},
    {"commit", commit_command},
    {"cancel", cancel_command},
};

}  // namespace

// Hands out one constant set with static storage, so callers can keep the reference.
const lifecycle::CommandSet<CreationContext>& vault_creation_commands() {
  static constexpr lifecycle::CommandSet<CreationContext> kSet{kCommands};
  return kSet;
}

// Sweeps once at the start and again after each period, until the state is gone. The state is held
// weakly, so this loop does not keep pending sessions, and the keys in them, alive after their
// owner has let go.
asio::awaitable<void> run_creation_sweeper(std::weak_ptr<VaultCreationState> weak,
                                           std::function<uint64_t()> now_ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      // The strong reference lives in this inner block alone. Held across the wait below, it would
      // keep the state alive, and the lock would never come back empty to end the loop.
      auto state = weak.lock();
      if (!state) co_return;
      state->sweep_expired_sessions(now_ms());
    }
    timer.expires_after(std::chrono::milliseconds(kSweepPeriodMs));
    std::error_code ec;
    // A timer error lands in ec and is ignored, so a cancelled timer leads to an early sweep and
    // not to an exception out of the loop.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace zuvo::vault_creation
