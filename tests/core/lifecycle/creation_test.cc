// Two-step vault creation: the session table and its limits, begin and
// commit through to a vault that unlocks, the first vault.meta's layout,
// and the refusals that must leave the folder untouched.
#include "lifecycle_fixture.h"

#include "core/plugins/attachments/catalog.h"
#include "protocol/account_number.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace zuvo::lifecycle_test {
namespace {

using namespace vault_creation;

// Tests two-step creation at three levels: the session table alone, the blocking functions that
// derive keys and write files, and the full begin and commit commands. `begin` reserves a place,
// derives the secrets and stores them under a token; `commit` takes that session, writes
// vault.meta and then the optional stores, and puts the session back if it refuses. Many checks
// therefore count pending sessions and compare folder contents after a failure. The last large
// test kills a child during this work and opens what it left behind.
PendingCreation dummy_session(uint8_t seed) {
  PendingCreation p;
  p.vault_id.bytes.fill(seed);
  p.created_ms = 0;
  return p;
}

// Tokens that are easy to tell apart; the table does not need them to have the form of generated
// ones.
SessionToken token_of(uint8_t b) {
  SessionToken t{};
  t.fill(b);
  return t;
}

TEST(LifecycleCreationState, FourPendingAtMostReservationsIncluded) {
  VaultCreationState s;
  // A reservation holds its place for as long as the object lives, so the vector decides how many
  // are taken.
  std::vector<SessionReservation> held;
  for (int i = 0; i < 4; ++i) {
    auto r = s.reserve_session_slot();
    ASSERT_TRUE(r);
    held.push_back(std::move(*r));
  }
  EXPECT_FALSE(s.reserve_session_slot());
  held.pop_back();  // a begin that failed gives its place back
  EXPECT_EQ(s.pending(), 3u);
  auto r = s.reserve_session_slot();
  ASSERT_TRUE(r);
  // Storing a session uses up its reservation: three held and one stored make 4, not 5.
  s.insert_session(std::move(*r), token_of(1), dummy_session(1), 100);
  EXPECT_EQ(s.pending(), 4u);
  // Handing a session back is subject to the same limit; when the table is full it is refused and
  // nothing already there is pushed out.
  EXPECT_FALSE(s.restore_session(token_of(2), dummy_session(2)));
  EXPECT_EQ(s.pending(), 4u);
  cancel_session(s, format_session_token(token_of(1)));
  EXPECT_EQ(s.pending(), 3u);
  cancel_session(s, format_session_token(token_of(1)));  // twice: still fine
  // Text that does not parse as a token is ignored just like an unknown one, so cancelling has no
  // error to report.
  cancel_session(s, "not a uuid");
  EXPECT_EQ(s.pending(), 3u);
}

TEST(LifecycleCreationState, SweepTombstonesThenForgets) {
  VaultCreationState s;
  auto r = s.reserve_session_slot();
  s.insert_session(std::move(*r), token_of(7), dummy_session(7), 1000);
  // The session was stored at 1000 ms and its limit is 630000 ms; this sweep runs at an age of
  // 570000.
  s.sweep_expired_sessions(1000 + 630'000 - 60'000);  // 9.5 minutes: kept
  EXPECT_EQ(s.stored(), 1u);
  s.sweep_expired_sessions(1000 + 630'000);  // 10.5 minutes: expired
  EXPECT_EQ(s.stored(), 0u);
  EXPECT_EQ(s.pending(), 0u);
  // The swept session leaves its token behind, so the user is told that it expired and not that it
  // was unknown.
  EXPECT_EQ(s.take_session(token_of(7)).error(), TakeError::SessionExpired);
  // One millisecond more than an hour after the sweep that expired it, the remembered token is
  // dropped too.
  s.sweep_expired_sessions(1000 + 630'000 + 3'600'001);
  EXPECT_EQ(s.take_session(token_of(7)).error(), TakeError::SessionNotFound);
}

TEST(LifecycleCreationState, TokenTextForms) {
  SessionToken t = *new_session_token();
  // The upper half of byte 6 is the version digit of a UUID, 4 for a random one.
  EXPECT_EQ(t[6] >> 4, 4);
  std::string text = format_session_token(t);
  EXPECT_EQ(parse_session_token(text), t);
  std::string upper = text;
  for (auto& c : upper) c = char(std::toupper(c));
  EXPECT_EQ(parse_session_token(upper), t);
  EXPECT_EQ(parse_session_token("{" + text + "}"), t);
  EXPECT_EQ(parse_session_token("urn:uuid:" + text), t);
  // The 32 hex digits without dashes are accepted as well.
  std::string plain;
  for (char c : text)
    if (c != '-') plain += c;
  EXPECT_EQ(parse_session_token(plain), t);
  // One digit short; a text of the wrong length is refused, not padded.
  EXPECT_FALSE(parse_session_token(text.substr(1)));
  // Has the right length and dashes, but its first eight characters are not hex digits.
  EXPECT_FALSE(parse_session_token("zzzzzzzz-" + text.substr(9)));
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class LifecycleCreation : public LifecycleFixture {};

TEST_F(LifecycleCreation, CreatedVaultUnlocksAndHasTheFirstLayout) {
  CreatedVault v = create("correct horse battery");
  ASSERT_FALSE(v.id_text.empty());
  ASSERT_EQ(v.phrase.size(), 24u);
  for (const auto& w : v.phrase) EXPECT_TRUE(bip39_index(w)) << w;
  // Known words alone do not make a valid phrase: part of the last word is a checksum, which this
  // call verifies.
  EXPECT_TRUE(bip39_entropy_from_mnemonic(join(v.phrase)));
  Bytes meta = read_bytes(v.root / "vault.meta");
  // Asserted, since the checks below read fixed offsets.
  ASSERT_EQ(meta.size(), 345u);
  EXPECT_EQ(std::string(meta.begin(), meta.begin() + 4), "ZUV5");
  EXPECT_EQ(meta[4], 2);
  EXPECT_EQ(meta[5], 0);
  EXPECT_EQ(meta[22], 1);
  // Bytes 6..21: the account hash of the account number shown to the user.
  auto number = parse_account_number(v.account_number);
  ASSERT_TRUE(number);
  EXPECT_TRUE(std::equal(number->hash.bytes.begin(), number->hash.bytes.end(), meta.begin() + 6));
  EXPECT_FALSE(unlock(v, "wrong password here"));
  EXPECT_TRUE(unlock(v, "correct horse battery"));
  EXPECT_EQ(state_.slots.active_id(), v.id);
}

TEST_F(LifecycleCreation, CreationParametersAreWrittenAsGiven) {
  CreationContext c = creation_ctx();
  c.services.kdf = KdfParams{262144, 3, 2, 0x13};
  // Derivation at the full cost is for the benchmark: build the record
  // from a session derived cheaply and check the bytes 22..32 only.
  auto p = derive_creation_keys(*new_uuid_v7(), ByteView(), small_kdf());
  ASSERT_TRUE(p);
  p->kdf = c.services.kdf;
  auto first = write_initial_vault_meta(*p, std::nullopt);
  ASSERT_TRUE(first);
  // Only a person-held vault gets a group key from the writer.
  EXPECT_FALSE(first->group_key);
  const Bytes& bytes = first->bytes;
  // Byte 22 is 1, then the costs follow in big-endian order: 262144 is 00 04 00 00, 3 is 00 00 00
  // 03, then the single bytes 2 and 0x13.
  const uint8_t expected[] = {0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x02, 0x13};
  EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), bytes.begin() + 22));
  auto again = write_initial_vault_meta(*p, std::nullopt);
  EXPECT_NE(bytes, again->bytes);  // fresh nonces, items key and meta id
  // Bytes 241 to 256 are the meta id, drawn anew for each record, even from the same session.
  EXPECT_NE(Bytes(bytes.begin() + 241, bytes.begin() + 257), Bytes(again->bytes.begin() + 241, again->bytes.begin() + 257));
}

TEST_F(LifecycleCreation, MembershipWrapMakesThe417ByteForm) {
  CreationContext c = creation_ctx();
  // Returning a value here is what makes commit write the longer form; the hook in the refusal
  // test returns an empty optional and so adds no wrap.
  c.services.write_account_record = [](const VaultId&) {
    std::array<uint8_t, 16> v{};
    v.fill(0x42);
    return std::optional(v);
  };
  auto ticket = run(begin(c, SecretBytes(std::string_view("twelve chars!"))));
  ASSERT_TRUE(ticket);
  auto id = run(commit(c, ticket->session_token, std::nullopt));
  ASSERT_TRUE(id);
  Bytes meta = read_bytes(base_ / "vaults" / *id / "vault.meta");
  // 72 bytes more than the plain 345, with the low two bits of byte 5 changed from 0 to 1.
  EXPECT_EQ(meta.size(), 417u);
  EXPECT_EQ(meta[5] & 0x03, 1);
  CreatedVault v{*parse_vault_id(std::string_view(*id)), *id, {}, {}, {}};
  // The added part does not get in the way of an ordinary password unlock.
  EXPECT_TRUE(unlock(v, "twelve chars!"));
}

TEST_F(LifecycleCreation, BeginRefusals) {
  CreationContext c = creation_ctx();
  // 11 characters, one below the minimum of 12.
  EXPECT_EQ(run(begin(c, SecretBytes(std::string_view("eleven char")))).error().kind, AppError::Kind::WeakNewPassword);
  // 12 characters of two bytes each pass.
  EXPECT_TRUE(run(begin(c, SecretBytes(std::string_view("ééééééééééé\xc3\xa9")))));
  // The marker of a person identity created here, with no records: locked,
  // whatever the password.
  unlock_test::write_file(base_ / "person-identity-created", "");
  EXPECT_EQ(run(begin(c, SecretBytes(std::string_view("short")))).error().kind, AppError::Kind::PersonLocked);
  // With the marker still there, the begins below would be refused as PersonLocked.
  fs::remove(base_ / "person-identity-created");
  // Three more sessions beside the one above fill the table, so the next begin is the fifth and is
  // refused; the refused calls earlier took no place.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(begin(c, SecretBytes(std::string_view("long enough pw")))));
  EXPECT_EQ(run(begin(c, SecretBytes(std::string_view("long enough pw")))).error().kind,
            AppError::Kind::TooManyConcurrentSessions);
  EXPECT_EQ(creation_.pending(), 4u);
  // Nothing is written by begin.
  EXPECT_FALSE(fs::exists(base_ / "vaults"));
}

// A global, because the lambda that reads it captures nothing.
size_t g_failing_draw = 0;  // the size of the draw the random source refuses

TEST_F(LifecycleCreation, FailingDerivationGivesItsPlaceBack) {
  CreationContext c = creation_ctx();
  // The vault id's draw (10 bytes) or the account number's (12) fails; the
  // other draws succeed.
  for (size_t failing : {10u, 12u}) {
    // The two draws are told apart by their size alone, which decides where in the derivation the
    // failure falls.
    g_failing_draw = failing;
    // Fills the buffer from a running counter, so successive draws differ, and reports failure for
    // the chosen size only.
    set_random_source_for_testing([](std::span<uint8_t> out) {
      static uint8_t n = 0;
      for (auto& b : out) b = ++n;
      return out.size() != g_failing_draw;
    });
    auto r = run(begin(c, SecretBytes(std::string_view("long enough pw"))));
    // The real source is put back before the first assertion, which could otherwise leave the test
    // with the fake one installed.
    set_random_source_for_testing(nullptr);
    ASSERT_FALSE(r) << failing;
    EXPECT_EQ(r.error().kind, AppError::Kind::Protocol);
    EXPECT_EQ(r.error().protocol, ProtocolError::Csprng);
    // The reservation made before the derivation must be released on failure; four such failures
    // would otherwise block creation altogether.
    EXPECT_EQ(creation_.pending(), 0u);
    EXPECT_EQ(to_json(r.error()).dump(), R"({"kind":"Protocol","detail":{"kind":"Csprng"}})");
  }
  EXPECT_TRUE(run(begin(c, SecretBytes(std::string_view("long enough pw")))));
}

TEST_F(LifecycleCreation, CommitRefusalsLeaveSessionAndFolder) {
  CreationContext c = creation_ctx();
  auto ticket = run(begin(c, SecretBytes(std::string_view("long enough pw"))));
  ASSERT_TRUE(ticket);
  EXPECT_EQ(run(commit(c, "not-a-token", std::nullopt)).error().kind, AppError::Kind::SessionNotFound);
  // Another valid vault id than the minted one: refused before anything.
  int account_writes = 0;
  // Counts the account writes, so that each refusal can be shown to come before this side effect.
  c.services.write_account_record = [&](const VaultId&) {
    ++account_writes;
    return std::optional<std::array<uint8_t, 16>>{};
  };
  std::string other = fmt_vault_id(*new_uuid_v7());
  EXPECT_EQ(run(commit(c, ticket->session_token, other)).error().kind, AppError::Kind::SessionNotFound);
  EXPECT_FALSE(fs::exists(base_ / "vaults" / other));
  EXPECT_EQ(account_writes, 0);
  // The token was right and only the vault id did not match, so the session has to remain for a
  // correct commit.
  EXPECT_EQ(creation_.stored(), 1u);
  // Permit taken elsewhere: busy, session kept.
  {
    // Held for this block only; commit answers busy instead of waiting for it.
    auto permit = state_.auth_permits.try_take();
    EXPECT_EQ(run(commit(c, ticket->session_token, std::nullopt)).error().kind, AppError::Kind::VaultBusyAuth);
  }
  EXPECT_EQ(account_writes, 0);
  // Artefacts in the target folder: refused, session restored, nothing written.
  auto id = creation_.session_vault_id(*parse_session_token(ticket->session_token));
  fs::path root = base_ / "vaults" / fmt_vault_id(*id);
  fs::create_directories(root / "notes");
  // A single note is enough for the folder to count as holding another vault's data.
  unlock_test::write_file(root / "notes" / "n.zuv", "x");
  EXPECT_EQ(run(commit(c, ticket->session_token, std::nullopt)).error().kind, AppError::Kind::VaultArtifactsPresent);
  EXPECT_FALSE(fs::exists(root / "vault.meta"));
  EXPECT_EQ(account_writes, 0);
  fs::remove_all(root / "notes");
  // The same token works once the folder is clean; a matching vaultId is fine.
  auto ok = run(commit(c, ticket->session_token, fmt_vault_id(*id)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, fmt_vault_id(*id));
  // One write after four refusals and one success.
  EXPECT_EQ(account_writes, 1);
  // A successful commit uses the session up, so its token cannot create a second vault.
  EXPECT_EQ(run(commit(c, ticket->session_token, std::nullopt)).error().kind, AppError::Kind::SessionNotFound);
}

TEST_F(LifecycleCreation, ExistingMetaIsNeverReplaced) {
  auto p = derive_creation_keys(*new_uuid_v7(), ByteView(), small_kdf());
  ASSERT_TRUE(p);
  fs::path root = base_ / "v";
  fs::create_directories(root);
  write_bytes(root / "vault.meta", Bytes{1, 2, 3});
  // Empty sealers: this test is about vault.meta, and no further store is to be written.
  auto r = create_vault_blocking(std::move(*p), root / "vault.meta", std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(to_json(r.error().error).dump(), R"({"kind":"Io","detail":{"kind":"Other"}})");
  // The derived secrets come back in the error, so the session can be restored without deriving
  // them again.
  EXPECT_TRUE(r.error().session.recovery_key.has_value());  // handed back with its secrets
  EXPECT_EQ(read_bytes(root / "vault.meta"), (Bytes{1, 2, 3}));
  // One entry in the folder means that the failed write left no temporary file beside the old one.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

TEST_F(LifecycleCreation, EagerStoresThroughTheSealers) {
  LogCapture logs;
  AccountHash seen_hash;
  Key32 seen_prefs_key;
  // Stands in for the real sealer: it records the key and hash it was given and returns one
  // recognisable byte.
  sealers_.seal_prefs = [&](const Key32& k, const AccountHash& h, const std::optional<std::string>&) -> Result<Bytes, std::string> {
    seen_prefs_key = k.copy();
    seen_hash = h;
    return Bytes{'P'};
  };
  // No catalog sealer: an encode failure, logged, the file skipped.
  CreatedVault v = create();
  EXPECT_EQ(read_bytes(v.root / "vault.prefs"), Bytes{'P'});
  // A store that cannot be encoded does not fail the creation; it is left out and logged.
  EXPECT_FALSE(fs::exists(v.root / "vault.attachments"));
  EXPECT_EQ(logs.with("event", "vault_prefs_eager_written").size(), 1u);
  EXPECT_EQ(logs.with("event", "vault_attachments_eager_encode_failed").size(), 1u);
  Bytes meta = read_bytes(v.root / "vault.meta");
  EXPECT_TRUE(std::equal(seen_hash.bytes.begin(), seen_hash.bytes.end(), meta.begin() + 6));
  // The subkey is the one the unlocked vault's stores are opened with.
  ASSERT_TRUE(unlock(v, "correct horse battery"));
  auto active = state_.slots.active_vault();
  auto tier = active ? std::optional<KeyTier>(active->tier.copy()) : std::nullopt;
  ASSERT_TRUE(tier);
  // Deriving the key again from the unlocked tier shows that a later session can open what
  // creation sealed.
  EXPECT_TRUE(singleton_subkey(*tier, true, subkey_label::kPreferences) == seen_prefs_key);
}

// The name typed at creation is the first document's label; a blank one
// is no label, and one that is not text is refused before anything is
// written, its session kept for a corrected commit.
TEST_F(LifecycleCreation, ANameGivenAtCommitIsTheFirstDocumentsLabel) {
  std::vector<std::optional<std::string>> sealed;
  sealers_.seal_prefs = [&](const Key32&, const AccountHash&,
                            const std::optional<std::string>& label) -> Result<Bytes, std::string> {
    sealed.push_back(label);
    return Bytes{'P'};
  };
  struct Case {
    // A JSON value and not a string, so that a case can hold null or the number 42, which a typed
    // call could not pass.
    nlohmann::json label;
    bool accepted;
    std::optional<std::string> document_label;
  };
  const Case cases[] = {{"Journal", true, "Journal"}, {"", true, std::nullopt}, {nullptr, true, std::nullopt},
                        {42, false, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label.dump());
    // The sealer appends to this list, so it is emptied to count one commit at a time.
    sealed.clear();
    auto ctx = creation_ctx();
    nlohmann::json begin_args{{"password", "correct horse battery"}};
    // Goes through the command table, because checking the type of the label happens where the
    // JSON arguments are read.
    auto ticket = run(vault_creation_commands().invoke(ctx, "begin", begin_args));
    ASSERT_TRUE(ticket) << ticket.error().dump();
    nlohmann::json args{{"sessionToken", (*ticket)["session_token"].get<std::string>()}, {"label", c.label}};
    auto made = run(vault_creation_commands().invoke(ctx, "commit", args));
    EXPECT_EQ(made.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(sealed.empty());
      // The same token without a label succeeds, which proves that the refused commit left its
      // session in the table.
      nlohmann::json again{{"sessionToken", (*ticket)["session_token"].get<std::string>()}};
      EXPECT_TRUE(run(vault_creation_commands().invoke(ctx, "commit", again)));
      continue;
    }
    // One sealing per accepted commit; an empty string and null both arrive as no label.
    ASSERT_EQ(sealed.size(), 1u);
    EXPECT_EQ(sealed[0], c.document_label);
  }
}

TEST_F(LifecycleCreation, EagerCatalogOpensAfterUnlock) {
  sealers_.seal_attachments_catalog = [](const Key32& k, const AccountHash& h) -> Result<Bytes, std::string> {
    // Seals an empty list with the real catalog code, so the result can be decoded below and not
    // just compared.
    auto sealed = attachments::seal_attachments_catalog(true, k.span(), h.span(), {});
    if (!sealed) return std::unexpected(std::string("seal"));
    return std::move(*sealed);
  };
  CreatedVault v = create();
  ASSERT_TRUE(unlock(v, "correct horse battery"));
  auto active = state_.slots.active_vault();
  auto tier = active ? std::optional<KeyTier>(active->tier.copy()) : std::nullopt;
  Key32 key = singleton_subkey(*tier, true, subkey_label::kAttachmentCatalog);
  Bytes meta = read_bytes(v.root / "vault.meta");
  // The account hash at bytes 6 to 21 is needed together with the key to open the catalog.
  AccountHash hash = AccountHash::from(std::span<const uint8_t, 16>(meta.data() + 6, 16));
  auto catalog = attachments::decode_attachments_catalog(key.span(), hash.span(), read_bytes(v.root / "vault.attachments"));
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(catalog->empty());
}

TEST_F(LifecycleCreation, PrefsAlreadyThereIsLeftAndLogged) {
  LogCapture logs;
  sealers_.seal_prefs = [](const Key32&, const AccountHash&, const std::optional<std::string>&) -> Result<Bytes, std::string> {
    return Bytes{'N'};
  };
  sealers_.seal_attachments_catalog = [](const Key32&, const AccountHash&) -> Result<Bytes, std::string> { return Bytes{'N'}; };
  auto p = derive_creation_keys(*new_uuid_v7(), ByteView(), small_kdf());
  fs::path root = base_ / "w";
  fs::create_directories(root);
  write_bytes(root / "vault.prefs", Bytes{'O'});
  // Creation succeeds although vault.prefs cannot be written: an eager store is optional once
  // vault.meta is in place.
  ASSERT_TRUE(create_vault_blocking(std::move(*p), root / "vault.meta", std::nullopt, sealers_));
  EXPECT_TRUE(fs::exists(root / "vault.meta"));
  // The old byte 'O' shows that an existing file is not replaced, while the attachments store,
  // which was absent, is still written.
  EXPECT_EQ(read_bytes(root / "vault.prefs"), Bytes{'O'});
  EXPECT_EQ(read_bytes(root / "vault.attachments"), Bytes{'N'});
  auto failed = logs.with("event", "vault_prefs_eager_write_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("io_failure_kind"), "Other");
}

// A child creates vaults in a loop and is killed with SIGKILL at a random
// moment: every folder then holds either no vault.meta or one that opens
// with the password.
TEST_F(LifecycleCreation, KillNineDuringCommitLeavesNoHalfVault) {
  std::mt19937 rng(77);
  for (int round = 0; round < 8; ++round) {
    // Carries one byte from the child for each vault it has committed.
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(done[0]);
      for (;;) {
        auto c = creation_ctx();
        auto t = run(begin(c, SecretBytes(std::string_view("password of the child"))));
        // Stops with a code of its own on failure, which the parent then sees as an exit and not
        // as a signal.
        if (!t || !run(commit(c, t->session_token, std::nullopt))) _exit(3);
        if (write(done[1], "v", 1) != 1) _exit(4);
      }
    }
    // With its own write end closed, the parent's read returns 0 if the child dies early, where it
    // would otherwise wait for ever.
    close(done[1]);
    // Kill only once the child has committed a vault, so a slow machine
    // still leaves vaults to check; the kill then lands inside later work.
    char c = 0;
    ASSERT_EQ(read(done[0], &c, 1), 1);
    // A delay of 0 to 119999 microseconds after the first commit.
    usleep(rng() % 120000);
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is gone, so that no folder changes while it is examined later.
    waitpid(pid, &status, 0);
    close(done[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
  }
  int vaults = 0;
  std::error_code ec;
  // The error code keeps a missing folder from throwing; the loop then runs zero times and the
  // count below fails the test.
  for (const auto& dir : fs::directory_iterator(base_ / "vaults", ec)) {
    auto id = parse_vault_id(dir.path().filename().string());
    // A folder without vault.meta is an allowed result of the kill and is passed over.
    if (!id || !fs::exists(dir.path() / "vault.meta")) continue;
    ++vaults;
    CreatedVault v{*id, dir.path().filename().string(), {}, {}, dir.path()};
    EXPECT_TRUE(unlock(v, "password of the child")) << v.id_text;
    // Closes this vault before the next one is tried.
    lock();
  }
  // Without this, a run that found nothing to open would pass.
  EXPECT_GT(vaults, 0);
}

TEST_F(LifecycleCreation, TicketAndErrorWireForms) {
  CreationTicket t;
  t.account_number = "ZU-0000-0000-0000-0000-0000";
  t.session_token = "s";
  // A ticket without a phrase still writes the key, with null, so readers can rely on the field
  // being there.
  EXPECT_EQ(ticket_json(t).dump(), R"({"phrase":null,"account_number":"ZU-0000-0000-0000-0000-0000","session_token":"s"})");
  EXPECT_EQ(to_json(AppError::of(AppError::Kind::SessionExpired)).dump(), R"({"kind":"SessionExpired"})");
}

}  // namespace
}  // namespace zuvo::lifecycle_test
