// Creation of a vault held by the person identity unlocked on this device:
// how `begin` reads the identity, the "ZUV8" record `commit` writes, that
// the vault unlocks with its password and carries a roster signed by the
// person, and the binding claim that follows a person-held creation only.
#include "lifecycle_fixture.h"

#include "protocol/account_number.h"
#include "protocol/group_records.h"
#include "protocol/hex.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::lifecycle_test {
namespace {

using namespace vault_creation;

// Creates vaults while a person identity is unlocked and follows its key material from `begin`
// through `commit` to the file, the unlocked slot and the binding claim. The fixture keeps two
// things in agreement, the record on disk and the session in memory, and the refusal tests break
// one of them at a time. The claim is normally caught by a hook that stores what it was given, so
// tests can compare the group key in the claim with the one that unlock yields. Two tests let the
// real claim run instead.
constexpr const char* kPassword = "person vault password";

// Makes a repeatable id that depends on the first byte: 0x51 gives 0x51, 0x54, 0x57 and so on,
// wrapping past 0xff.
PersonId person_id_of(uint8_t first) {
  PersonId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(first + 3 * i);
  return id;
}

// What the hook received in one claim, plus whether the auth permit could be taken at that moment.
struct Claimed {
  Path root;
  VaultId id;
  device_binding::CreatedPersonVault material;
  bool permit_free = false;
};

// Starts each test with an identity that `begin` accepts, so a test has to change something to get
// a refusal.
class CreationPerson : public LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    person_id_ = person_id_of(0x51);
    reset_identity();
  }

  // The person identity recorded here and unlocked.
  void reset_identity() {
    // The generation is read at the time of the call, so the identity can be installed again after
    // a case has locked the session.
    ASSERT_TRUE(state_.person.install(state_.person.generation(), std::nullopt,
                                              unlock_test::test_keypair(3), person_id_, std::nullopt));
    // The record has to name the same person as the session; a mismatch is one of the refused
    // cases further down.
    write_auth(hex_lower(ByteView(person_id_)));
    // Removes what an earlier case may have written, so that each case starts from the same files.
    fs::remove(base_ / "person_keypair.sealed");
  }

  // The text goes into the JSON as given, which lets a case write an id that is too short.
  void write_auth(const std::string& person_id_hex) {
    unlock_test::write_file(base_ / "person-auth.json", R"({"person_id_hex":")" + person_id_hex +
                                                            R"(","device_id_hex":"00112233445566778899aabbccddeeff","token_hex":""})");
  }

  // The hook replaces the claim and keeps the material in `claims_`, moved in because the test
  // needs it after the commit has returned.
  CreationContext person_ctx() {
    CreationContext c = creation_ctx();
    c.services.claim_binding = [this](Path root, VaultId id,
                                      device_binding::CreatedPersonVault m) -> asio::awaitable<void> {
      // The probe's permit is a temporary and is released at the end of this statement, so testing
      // for it does not block later operations.
      bool free = state_.auth_permits.try_take().has_value();
      claims_.push_back(Claimed{std::move(root), id, std::move(m), free});
      co_return;
    };
    return c;
  }

  // begin + commit; the ticket is kept for its checks. Unhooked, the
  // claim is the device-binding feature's own.
  CreatedVault create_person(CreationTicket* ticket_out = nullptr, bool hooked = true) {
    auto c = hooked ? person_ctx() : creation_ctx();
    auto ticket = run(begin(c, SecretBytes(std::string_view(kPassword))));
    EXPECT_TRUE(ticket);
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // and an empty vault returned; callers can test `id_text`.
    if (!ticket) return {};
    auto id_text = run(commit(c, ticket->session_token, std::nullopt));
    EXPECT_TRUE(id_text);
    if (!id_text) return {};
    CreatedVault v;
    v.id = *parse_vault_id(std::string_view(*id_text));
    v.id_text = *id_text;
    // Copied before the ticket is moved out below. The phrase of the result stays empty, since a
    // person-held creation has none.
    v.account_number = ticket->account_number;
    v.root = base_ / "vaults" / *id_text;
    if (ticket_out) *ticket_out = std::move(*ticket);
    return v;
  }

  PersonId person_id_{};
  std::vector<Claimed> claims_;
};

TEST_F(CreationPerson, TicketHasNoPhraseAndThePersonsAccountNumber) {
  CreationTicket ticket;
  CreatedVault v = create_person(&ticket);
  ASSERT_FALSE(v.id_text.empty());
  EXPECT_FALSE(ticket.phrase);
  // The number shown comes from the person id, so it is the same for each vault this person
  // creates.
  EXPECT_EQ(ticket.account_number, account_number_from_hash(person_id_).display);
  EXPECT_TRUE(ticket_json(ticket).dump().starts_with(R"({"phrase":null,"account_number":")"));
}

TEST_F(CreationPerson, FirstRecordIsZuv8) {
  CreatedVault v = create_person(nullptr, false);
  Bytes meta = read_bytes(v.root / "vault.meta");
  // Stops the test here on a short file, because the checks below index up to byte 444 directly.
  ASSERT_GT(meta.size(), 445u);
  EXPECT_EQ(std::string(meta.begin(), meta.begin() + 4), "ZUV8");
  EXPECT_EQ(meta[4], 2);
  EXPECT_EQ(meta[5], 0);
  EXPECT_EQ(meta[22], 1);
  // Both ends are included, hence the + 1: zero(49, 64) looks at 16 bytes and zero(153, 240) at
  // 88.
  auto zero = [&](size_t from, size_t to) {
    return std::all_of(meta.begin() + from, meta.begin() + to + 1, [](uint8_t b) { return b == 0; });
  };
  EXPECT_TRUE(zero(49, 64));    // recovery salt
  EXPECT_TRUE(zero(153, 240));  // recovery nonce and wrap
  EXPECT_FALSE(zero(33, 48));   // the password salt is drawn
  // The epoch is eight bytes, big-endian, at 433 to 440; a first epoch of 1 therefore has its only
  // set bit in byte 440.
  const uint8_t epoch_one[] = {0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(std::equal(std::begin(epoch_one), std::end(epoch_one), meta.begin() + 433));
  // The four bytes at 441 to 444 give the roster's length, and the roster follows at 445 and runs
  // to the end of the file. A roster of 500 bytes would make a file of 945.
  uint32_t roster_len = detail::read_u32be(meta.data() + 441);
  EXPECT_GE(roster_len, 56u);
  EXPECT_LE(roster_len, 65536u);
  EXPECT_EQ(meta.size(), 445u + roster_len);
  auto ext = parse_vault_meta_ext(meta);
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->group_key_epoch, 1u);
  EXPECT_EQ(ext->base.kdf, small_kdf());
  // The account hash is random, not the hash of the person's account number.
  auto number = parse_account_number(v.account_number);
  ASSERT_TRUE(number);
  // An ordinary vault stores the hash of its own account number here. A person's number is shared
  // by several vaults, so the same rule would give them all one id.
  EXPECT_NE(ext->base.vault_id, number->hash);
}

TEST_F(CreationPerson, UnlocksWithThePasswordThroughTheGroupKey) {
  CreatedVault v = create_person();
  EXPECT_FALSE(unlock(v, "not the password!"));
  ASSERT_TRUE(unlock(v, kPassword));
  EXPECT_EQ(state_.slots.active_id(), v.id);
  auto active = state_.slots.active_vault();
  // A null active vault becomes an empty optional and fails the assertion below, rather than being
  // dereferenced.
  auto tier = active ? std::optional<KeyTier>(active->tier.copy()) : std::nullopt;
  ASSERT_TRUE(tier);
  // The password leads to the group key, and that key is the tier the open vault works with.
  EXPECT_EQ(tier->kind, KeyTier::Kind::Group);
  auto items = state_.slots.active_vault();
  ASSERT_TRUE(items);
  auto ext = parse_vault_meta_ext(read_bytes(v.root / "vault.meta"));
  ASSERT_TRUE(ext);
  // The slot identifies its items key by the id stored in the file's base part.
  EXPECT_EQ(items->meta_vault_id.bytes, ext->base.items_key_id.bytes);
}

TEST_F(CreationPerson, RosterOpensUnderTheGroupKeyAndIsSignedByThePerson) {
  CreatedVault v = create_person();
  ASSERT_EQ(claims_.size(), 1u);
  // A reference into `claims_`, valid as long as no further vault is created in this test, since a
  // push could move the elements.
  const Key32& group = claims_[0].material.group_key;
  auto ext = parse_vault_meta_ext(read_bytes(v.root / "vault.meta"));
  ASSERT_TRUE(ext);
  auto id = ext->base.vault_id.span();
  auto record = open_group_roster(group.span(), id, ext->group_key_epoch, ext->roster_extension);
  ASSERT_TRUE(record);
  // The epoch is bound into the sealing: with the same key and bytes, asking for epoch 2 instead
  // of 1 must fail.
  EXPECT_FALSE(open_group_roster(group.span(), id, ext->group_key_epoch + 1, ext->roster_extension));
  // test_keypair(3) is the pair installed by the fixture, so its public keys are the ones that
  // signed.
  PersonKeypair kp = unlock_test::test_keypair(3);
  // Opening showed that the roster belongs to the group key; this step checks the signature
  // against the owner's keys, for this vault's id.
  auto roster = verify_group_roster(RosterOwnerTrust{kp.public_keys(), {}}, *record, id);
  ASSERT_TRUE(roster);
  EXPECT_EQ(roster->group_key_epoch, 1u);
  EXPECT_EQ(roster->account_number_hash_hex, hex_lower(id));
  // The creator is the only member. The checks below fix that row: a live owner with no display
  // name, no wrapped key and no trace of an earlier key.
  ASSERT_EQ(roster->members.size(), 1u);
  const GroupRosterMember& owner = roster->members[0];
  EXPECT_EQ(owner.fingerprint_hex, hex_lower(kp.fingerprint()));
  EXPECT_EQ(owner.person_id_hex, hex_lower(ByteView(person_id_)));
  EXPECT_EQ(owner.display_name, "");
  EXPECT_EQ(owner.role, GroupRosterRole::Owner);
  EXPECT_EQ(owner.state, RosterMemberState::Live);
  EXPECT_FALSE(owner.wrapped_group_key_hex);
  EXPECT_FALSE(owner.previous_fingerprint_hex);
  EXPECT_EQ(owner.continuity, RosterContinuity::Current);
  EXPECT_FALSE(owner.transition_hex);
  // The same group key is what unlock opens.
  ASSERT_TRUE(unlock(v, kPassword));
  auto active = state_.slots.active_vault();
  auto tier = active ? std::optional<KeyTier>(active->tier.copy()) : std::nullopt;
  ASSERT_TRUE(tier);
  // Ties the three together: the key handed to the claim, the one that opened the roster and the
  // one obtained from the password are equal.
  EXPECT_TRUE(tier->key == group);
}

TEST_F(CreationPerson, ClaimGetsThePersonMaterialAfterThePermit) {
  CreatedVault v = create_person();
  ASSERT_EQ(claims_.size(), 1u);
  const Claimed& claim = claims_[0];
  // Commit must have let go of the permit before it starts the claim; otherwise the probe in the
  // hook would have come back empty.
  EXPECT_TRUE(claim.permit_free);
  EXPECT_EQ(claim.root, v.root);
  EXPECT_EQ(claim.id, v.id);
  EXPECT_EQ(claim.material.person_id, person_id_);
  EXPECT_EQ(claim.material.group_key_epoch, 1u);
  EXPECT_TRUE(std::equal(claim.material.keypair.fingerprint().begin(), claim.material.keypair.fingerprint().end(),
                         unlock_test::test_keypair(3).fingerprint().begin()));
  Bytes meta = read_bytes(v.root / "vault.meta");
  // The claim carries the account hash from bytes 6 to 21 of the file, the vault's own random one
  // and not the hash of the person's number.
  EXPECT_TRUE(std::equal(claim.material.account_hash.bytes.begin(), claim.material.account_hash.bytes.end(),
                         meta.begin() + 6));

  // An ordinary vault makes no claim.
  state_.person.lock();
  // Both steps are needed: a locked session with its record still present gives PersonLocked, not
  // an ordinary vault.
  fs::remove(base_ / "person-auth.json");
  auto c = person_ctx();
  auto ticket = run(begin(c, SecretBytes(std::string_view(kPassword))));
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(ticket->phrase);
  ASSERT_TRUE(run(commit(c, ticket->session_token, std::nullopt)));
  // The hook was installed for this commit too, so an unchanged count means it was not called.
  EXPECT_EQ(claims_.size(), 1u);
}

// Unhooked, the device-binding feature claims this device's row in the new
// vault: the row is written and the event names the creation site.
TEST_F(CreationPerson, CreationWritesThisDevicesBindingRow) {
  unlock_test::write_file(base_ / "person-auth.json",
                          R"({"person_id_hex":")" + hex_lower(ByteView(person_id_)) +
                              R"(","device_id_hex":"00112233445566778899aabbccddeeff","token_hex":""})");
  LogCapture logs;
  // Without the hook, the context keeps the claim it came with, whose effects are visible only as
  // a file and a log event.
  CreatedVault v = create_person(nullptr, /*hooked=*/false);
  ASSERT_FALSE(v.id_text.empty());
  EXPECT_TRUE(fs::exists(v.root / "vault.device-bindings"));
  auto done = logs.with("event", "claim_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("site"), "creation");
  EXPECT_EQ(done[0].field("outcome"), "written");
}

TEST_F(CreationPerson, EagerStoresAreSealedUnderTheGroupTier) {
  // Optional, so that a sealer that was not called is told apart from one that got a key; it is
  // checked before it is dereferenced below.
  std::optional<Key32> prefs_key;
  AccountHash seen_hash;
  sealers_.seal_prefs = [&](const Key32& k, const AccountHash& h, const std::optional<std::string>&) -> Result<Bytes, std::string> {
    prefs_key = k.copy();
    seen_hash = h;
    return Bytes{'P'};
  };
  CreatedVault v = create_person();
  ASSERT_TRUE(prefs_key);
  ASSERT_TRUE(unlock(v, kPassword));
  auto active = state_.slots.active_vault();
  auto tier = active ? std::optional<KeyTier>(active->tier.copy()) : std::nullopt;
  ASSERT_TRUE(tier);
  // Derives the preferences subkey again from the tier obtained by unlocking. If creation had used
  // another tier, the store it wrote could not be opened later.
  EXPECT_TRUE(singleton_subkey(*tier, true, subkey_label::kPreferences) == *prefs_key);
  Bytes meta = read_bytes(v.root / "vault.meta");
  EXPECT_TRUE(std::equal(seen_hash.bytes.begin(), seen_hash.bytes.end(), meta.begin() + 6));
}

// Each case changes the device's records or session from the fixture's
// unlocked identity; `begin` must refuse whatever the password.
TEST_F(CreationPerson, IdentityNotUnlockedRefuses) {
  // A name for failure messages and the one change that breaks the accepted identity.
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"session locked", [&] { state_.person.lock(); }},
      {"record names another person", [&] { write_auth(hex_lower(ByteView(person_id_of(0x01)))); }},
      {"record without a usable person id", [&] { write_auth("51"); }},
      {"record unreadable", [&] { unlock_test::write_file(base_ / "person-auth.json", "{not json"); }},
      {"record without its device id",
       [&] {
         unlock_test::write_file(base_ / "person-auth.json",
                                 R"({"person_id_hex":")" + hex_lower(ByteView(person_id_)) + R"(","token_hex":""})");
       }},
      {"only a sealed key pair, no record",
       [&] {
         fs::remove(base_ / "person-auth.json");
         // 211 bytes that are not zero count as a key pair being present; the next test writes 211
         // zero bytes, which count as nothing.
         unlock_test::write_file(base_ / "person_keypair.sealed", std::string(211, '\x01'));
       }},
  };
  for (const auto& c : cases) {
    // Undoes the previous case first, so that a refusal is due to this case's change alone.
    reset_identity();
    c.change();
    auto ctx = person_ctx();
    // "short" would be refused as a weak password, so PersonLocked shows that the identity is
    // examined first.
    auto r = run(begin(ctx, SecretBytes(std::string_view("short"))));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, AppError::Kind::PersonLocked) << c.name;
    EXPECT_EQ(to_json(r.error()).dump(), R"({"kind":"PersonLocked"})");
    // A refused begin must not keep one of the limited session places.
    EXPECT_EQ(creation_.pending(), 0u) << c.name;
  }
}

TEST_F(CreationPerson, NoRecordsMakeAnOrdinaryVault) {
  // A session with nothing recorded on the device (a cleared key pair file
  // counts as nothing): an ordinary vault, unless the marker says otherwise.
  fs::remove(base_ / "person-auth.json");
  unlock_test::write_file(base_ / "person_keypair.sealed", std::string(211, '\0'));
  auto c = person_ctx();
  auto ticket = run(begin(c, SecretBytes(std::string_view(kPassword))));
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(ticket->phrase);
  EXPECT_EQ(ticket->phrase->words().size(), 24u);
  // The file is empty: its presence alone turns the same call from an ordinary ticket into a
  // refusal.
  unlock_test::write_file(base_ / "person-identity-created", "");
  EXPECT_EQ(run(begin(c, SecretBytes(std::string_view(kPassword)))).error().kind, AppError::Kind::PersonLocked);
}

TEST_F(CreationPerson, UnsignableRosterWritesNothingAndHandsTheSessionBack) {
  // A key pair record whose fingerprint does not match its keys makes an
  // invalid roster: the record cannot be built.
  PersonMaterial broken{account_number_from_hash(person_id_), PersonKeypair(), person_id_};
  // Calls the derivation below `begin`, so an empty password is accepted here and the identity
  // checks do not run.
  auto p = derive_person_creation_keys(*new_uuid_v7(), ByteView(), small_kdf(), std::move(broken));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->phrase);
  EXPECT_FALSE(p->recovery_key);
  // No recovery key exists for such a vault, and its salt stays all zero, which is what the file
  // layout test finds at bytes 49 to 64.
  EXPECT_TRUE(std::all_of(p->recovery_salt.begin(), p->recovery_salt.end(), [](uint8_t b) { return b == 0; }));
  fs::path root = base_ / "broken";
  auto r = create_vault_blocking(std::move(*p), root / "vault.meta", std::nullopt, sealers_);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_json(r.error().error).dump(), R"({"kind":"Protocol","detail":{"kind":"AeadFailure"}})");
  // The session comes back inside the error with the person's material still in it, so a caller
  // can keep it for another attempt.
  EXPECT_TRUE(r.error().session.person.has_value());
  EXPECT_FALSE(fs::exists(root / "vault.meta"));
}

TEST_F(CreationPerson, EveryVaultGetsItsOwnAccountHashAndKeys) {
  CreatedVault a = create_person();
  CreatedVault b = create_person();
  ASSERT_EQ(claims_.size(), 2u);
  // Same person, same number; the differences checked below are therefore not caused by the
  // identity.
  EXPECT_EQ(a.account_number, b.account_number);
  Bytes ma = read_bytes(a.root / "vault.meta");
  Bytes mb = read_bytes(b.root / "vault.meta");
  // Cuts `n` bytes from offset `at`: field(m, 6, 16) is bytes 6 to 21.
  auto field = [](const Bytes& m, size_t at, size_t n) { return Bytes(m.begin() + at, m.begin() + at + n); };
  EXPECT_NE(field(ma, 6, 16), field(mb, 6, 16));    // account hash
  EXPECT_NE(field(ma, 33, 16), field(mb, 33, 16));  // password salt
  EXPECT_NE(field(ma, 241, 16), field(mb, 241, 16)); // meta id
  // Each vault draws its own group key, so holding the key of one does not open the other.
  EXPECT_FALSE(claims_[0].material.group_key == claims_[1].material.group_key);
}

}  // namespace
}  // namespace zuvo::lifecycle_test
