// Member credentials of a shared vault: the sealed record and how strictly
// it is read, the PIN and password commands on an unlocked member vault, the
// attempt count that wipes the PIN after five failures, and an attempts
// file that cannot be read, which answers a failure and wipes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../person/person_vault.h"
#include "../support/faulty_io.h"
#include "../support/test_support.h"
#include "../unlock/unlock_fixtures.h"
#include "core/plugins/sync/membership/member_unlock.h"
#include "core/plugins/sync/state/sync_files.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;
using test_support::FaultyIo;
using test_support::run;
using E = SyncCommandError;

// A version 7 UUID in lower case with hyphens, the one spelling of a vault id that the commands
// accept; the last test passes other spellings of it and expects BadRequest.
constexpr std::string_view kVaultText = "0190a1b2-c3d4-7e5f-8a6b-0c1d2e3f4a5b";
// Low costs, because nearly every unlock in these tests derives a key. The same value goes into
// vault.meta in SetUp and into the direct derivation in TheRecordIsReadStrictly; if the two
// differed, the key derived there would not open the record.
const KdfParams kCheap{kKdfMinMemoryKib, 1, 1, 0x13};

// A file that cannot be opened reads as an empty string, so a caller that must tell a missing file
// from an empty one checks for existence first, as attempts_bytes() does.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Writes by length, so NUL bytes inside the text reach the file. The stream is a temporary that
// closes at the end of the statement, so the bytes are on disk before a command reads them.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}
nlohmann::ordered_json json_of_file(const fs::path& p) { return nlohmann::ordered_json::parse(read_file(p)); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
SecretBytes secret(std::string_view text) { return SecretBytes(text); }

// Each test gets its own folder with a vault.meta at epoch 3 and a runtime state in which nothing
// is unlocked. A credential can be set only while the vault is unlocked, so most tests go through
// unlock_as_member(), set_pin() or set_password(), lock(), and then an unlock that has only the
// files to work from.
class MemberUnlock : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zuvo-member-unlock-XXXXXX";
    base_ = mkdtemp(tmpl);
    paths_ = std::make_unique<person_test::DirProvider>(base_);
    id_ = *parse_vault_id(std::optional<std::string_view>(kVaultText));
    root_ = *vault_root_for(*paths_, id_);
    fs::create_directories(root_);
    meta_.base.kdf = kCheap;
    // The two ids get different bytes so that a mix-up shows. This one enters the key derivation
    // as the account hash, while items_key_id is what an unlocked slot holds as its meta_vault_id.
    meta_.base.vault_id.bytes.fill(0x5a);
    meta_.base.items_key_id.bytes.fill(0x41);
    meta_.group_key_epoch = 3;
    meta_.roster_extension = Bytes(kRosterExtensionMinBytes, 0x01);
    auto bytes = encode_vault_meta_gen8(meta_);
    ASSERT_TRUE(bytes);
    meta_bytes_ = *bytes;
    write_file(root_ / "vault.meta", std::string(meta_bytes_.begin(), meta_bytes_.end()));
  }
  void TearDown() override { fs::remove_all(base_); }

  // The io argument lets a test put FaultyIo under a single command while the paths and the
  // runtime state stay those of the fixture.
  PersonContext ctx(VaultIo& io = local_vault_io()) { return PersonContext{*paths_, io, state_}; }
  // The member vault unlocked with the member's identity, as after an
  // accepted invite.
  void unlock_as_member() {
    // The 7 becomes the first byte of the items key, which expect_unlocked() looks for after the
    // slot has been rebuilt from the record.
    UnlockedSlot slot = unlock_test::make_unlocked(7, false, true);
    slot.meta_vault_id = meta_.base.items_key_id;
    PersonId person{};
    person.fill(0x33);
    MemberPersonIdentity identity{person, unlock_test::test_keypair(5), std::nullopt, std::nullopt};
    // The generation is read at the moment of the install, since the rotation test installs the
    // member slot four times on the same state. A failed assertion here leaves only this helper,
    // not the test that called it.
    ASSERT_TRUE(run(state_.install_member_unlocked_slot(id_, std::move(slot), std::move(identity),
                                                        state_.person.generation())));
  }
  void lock() { (void)run(state_.force_relock_slot(id_)); }
  // The id goes in as text because the command parses it itself. The answer is the parsed id on
  // success, and BadRequest for a wrong PIN.
  Result<VaultId, E> pin_unlock(std::string_view pin, VaultIo& io = local_vault_io()) {
    auto c = ctx(io);
    return run(unlock_member_vault_with_pin(c, kVaultText, secret(pin)));
  }
  Result<VaultId, E> password_unlock(std::string_view password) {
    auto c = ctx();
    return run(unlock_member_vault_with_password(c, kVaultText, secret(password)));
  }
  Result<void, E> set_pin(std::string_view pin) {
    auto c = ctx();
    return run(set_member_pin(c, secret(pin)));
  }
  Result<void, E> set_password(std::string_view password) {
    auto c = ctx();
    return run(set_member_password(c, secret(password)));
  }
  fs::path record() const { return root_ / std::string(kMemberUnlockFileName); }
  fs::path attempts() const { return root_ / std::string(kMemberUnlockAttemptsFileName); }
  // The word "absent" keeps a missing file apart from an empty one, which matters because an empty
  // attempts file wipes the credential and a missing one does not.
  std::string attempts_bytes() const { return fs::exists(attempts()) ? read_file(attempts()) : "absent"; }
  // Compares the slot with the values unlock_as_member() installed: items key 7, person 0x33 and
  // key pair 5. After a lock these can only have come out of the sealed record. The digest is
  // taken over the bytes SetUp wrote, so this helper fits only while vault.meta is unchanged.
  void expect_unlocked() {
    EXPECT_EQ(state_.slots.active_id(), std::optional<VaultId>(id_));
    auto active = state_.slots.active_vault();
    ASSERT_TRUE(active);
    EXPECT_TRUE(active->group_only());
    EXPECT_EQ(active->items_key.data()[0], 7);
    EXPECT_EQ(active->meta_vault_id, meta_.base.items_key_id);
    EXPECT_EQ(active->meta_digest, sha256_digest(meta_bytes_));
    auto person = state_.person.status();
    ASSERT_TRUE(person);
    EXPECT_EQ((*person)[0], 0x33);
    auto kp = state_.person.snapshot();
    ASSERT_TRUE(kp);
    EXPECT_EQ(kp->fingerprint()[0], unlock_test::test_keypair(5).fingerprint()[0]);
    EXPECT_TRUE(state_.person.profile_keys());
  }

  fs::path base_, root_;
  std::unique_ptr<person_test::DirProvider> paths_;
  VaultRuntimeState state_;
  VaultId id_{};
  VaultMetaExt meta_;
  // The encoded form of meta_ is kept so that a test that has moved vault.meta to a later epoch
  // can put the first one back byte for byte.
  Bytes meta_bytes_;
};

// Follows the count through its whole life: setting a PIN creates no attempts file, a successful
// unlock writes zero, each wrong PIN adds one, and the fifth in a row removes both files.
TEST_F(MemberUnlock, APinOpensTheVaultAndTheFifthWrongOneWipesIt) {
  unlock_as_member();
  ASSERT_TRUE(set_pin("123456"));
  auto envelope = json_of_file(record());
  EXPECT_EQ(envelope["method"], "pin");
  EXPECT_EQ(envelope["group_key_epoch"], 3);
  EXPECT_EQ(attempts_bytes(), "absent");

  lock();
  ASSERT_FALSE(state_.slots.active_id());
  ASSERT_EQ(pin_unlock("123456"), id_);
  expect_unlocked();
  // The file is the byte 0xA7 followed by the count. The explicit length of 2 is needed because
  // the literal would otherwise end at its NUL and the string would hold one byte.
  EXPECT_EQ(attempts_bytes(), std::string("\xA7\x00", 2));

  // Three wrong PINs, then the right one: the count goes back to zero. A
  // PIN set after failures leaves the count as it is.
  lock();
  // The second text has no digits and the third is one digit too long, yet both count like the
  // first. An unlock does not sort out malformed PINs ahead of the count, so three attempts give
  // 3.
  for (const char* wrong : {"000000", "abcdef", "1234567"}) EXPECT_EQ(pin_unlock(wrong).error(), E::BadRequest);
  EXPECT_EQ(attempts_bytes(), std::string("\xA7\x03", 2));
  ASSERT_EQ(pin_unlock("123456"), id_);
  EXPECT_EQ(attempts_bytes(), std::string("\xA7\x00", 2));
  // The vault is still unlocked here. Wrong PINs count all the same, and they do not lock the
  // slot, which is why set_pin() can succeed on the next line.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pin_unlock("999999").error(), E::BadRequest);
  ASSERT_TRUE(set_pin("24681357"));
  EXPECT_EQ(attempts_bytes(), std::string("\xA7\x03", 2));
  lock();
  EXPECT_EQ(pin_unlock("123456").error(), E::BadRequest);  // the old PIN no longer opens
  EXPECT_EQ(attempts_bytes(), std::string("\xA7\x04", 2));

  // The fifth consecutive failure wipes the record and the count; the right
  // PIN then finds nothing to open.
  EXPECT_EQ(pin_unlock("111111").error(), E::BadRequest);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(attempts()));
  // The right PIN gets the same BadRequest as a wrong one, so the error alone does not tell a
  // caller that the credential has been wiped. The status does: it answers null.
  EXPECT_EQ(pin_unlock("24681357").error(), E::BadRequest);
  EXPECT_FALSE(state_.slots.active_id());
  auto c = ctx();
  EXPECT_EQ(run(member_unlock_status_of(c, kVaultText)).value(), std::nullopt);
}

TEST_F(MemberUnlock, AnAttemptsFileThatIsNoCountWipesWithoutTryingButAnUnreadableOneWipesNothing) {
  unlock_as_member();
  ASSERT_TRUE(set_pin("123456"));
  // A copy of the record, because each round of the loop below wipes it and the next round needs
  // it back.
  const std::string sealed = read_file(record());
  lock();
  // One file too long, one with another first byte, one with a count of 9, past the limit of five,
  // and one empty. The lengths are spelled out so that the NUL bytes stay part of the text.
  for (std::string_view bad : {std::string_view("\xA7\x00\x00", 3), std::string_view("\xA6\x00", 2),
                               std::string_view("\xA7\x09", 2), std::string_view("", 0)}) {
    write_file(record(), sealed);
    write_file(attempts(), bad);
    // The PIN is the right one, so the refusal and the wipe can come only from the attempts file.
    EXPECT_EQ(pin_unlock("123456").error(), E::BadRequest) << hex_lower(bytes_of(bad));
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_FALSE(fs::exists(attempts()));
  }
  EXPECT_FALSE(state_.slots.active_id());

  // A read that fails for another reason than a missing file: the count is
  // unknown, so the answer is Internal and the credential stays.
  write_file(record(), sealed);
  write_file(attempts(), std::string_view("\xA7\x02", 2));
  for (IoFailureKind kind : {IoFailureKind::PermissionDenied, IoFailureKind::Other}) {
    FaultyIo io;
    // Only the attempts file fails to read. Answering nullopt for every other path leaves those
    // reads alone, so the result does not depend on the record or on vault.meta.
    io.fail_read = [&](const Path& p) -> std::optional<IoFailureKind> {
      if (p.filename() == kMemberUnlockAttemptsFileName) return kind;
      return std::nullopt;
    };
    EXPECT_EQ(pin_unlock("123456", io).error(), E::Internal);
    EXPECT_EQ(read_file(record()), sealed);
    // The count is still 2: an attempt that could not read it neither adds to it nor resets it.
    EXPECT_EQ(attempts_bytes(), std::string("\xA7\x02", 2));
  }
  // With the file readable again the same PIN opens the vault, which shows that the credential
  // came through both failures intact.
  ASSERT_EQ(pin_unlock("123456"), id_);
}

TEST_F(MemberUnlock, APasswordCredentialOpensTheVaultAndCountsNothing) {
  unlock_as_member();
  // Eleven characters, one below the minimum of twelve.
  EXPECT_EQ(set_password("eleven char").error(), E::BadRequest);
  ASSERT_TRUE(set_password("ünïcödé-twlv"));  // twelve characters, more bytes
  // Setting a password while a record exists replaces it, so from here on only this one opens the
  // vault.
  ASSERT_TRUE(set_password("member password 12"));
  auto envelope = json_of_file(record());
  EXPECT_EQ(envelope["method"], "password");
  const std::string first_salt = envelope["salt_hex"];
  lock();

  // Six wrong passwords are one more than the number that wipes a PIN, yet no attempts file
  // appears and the record still opens afterwards.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(password_unlock("member password 13").error(), E::BadRequest);
  EXPECT_EQ(attempts_bytes(), "absent");
  // The text is the right password, but the record's method is not "pin". The refusal leaves no
  // attempts file either, so the PIN command does not count against a password record.
  EXPECT_EQ(pin_unlock("member password 12").error(), E::BadRequest);  // not a PIN record
  EXPECT_EQ(attempts_bytes(), "absent");
  ASSERT_EQ(password_unlock("member password 12"), id_);
  expect_unlocked();

  // Setting it again draws a fresh salt and nonce; a PIN record is not
  // opened by the password command.
  ASSERT_TRUE(set_password("member password 12"));
  auto again = json_of_file(record());
  EXPECT_NE(again["salt_hex"], first_salt);
  EXPECT_NE(again["nonce_hex"], envelope["nonce_hex"]);
  EXPECT_NE(again["sealed_hex"], envelope["sealed_hex"]);
  ASSERT_TRUE(set_pin("123456"));
  lock();
  EXPECT_EQ(password_unlock("123456").error(), E::BadRequest);
}

// However the slot came by the credential (set while unlocked, or the
// unlock itself), it keeps what re-seals the record at a rotation, and the
// re-sealed record opens with that credential at the new epoch.
TEST_F(MemberUnlock, TheSlotKeepsEachCredentialSoARotationReSealsTheRecordUnderIt) {
  // Two methods times two origins of the slot make four rounds, each of which ends locked and with
  // the credential cleared.
  struct Case {
    const char* name;
    const char* method;
    bool relock;  // the slot is the one the credential's unlock installs
  };
  for (const Case& k : {Case{"pin set", "pin", false}, Case{"password set", "password", false},
                        Case{"pin unlock", "pin", true}, Case{"password unlock", "password", true}}) {
    SCOPED_TRACE(k.name);
    const bool pin = std::string_view(k.method) == "pin";
    auto open = [&] { return pin ? pin_unlock("123456") : password_unlock("member password 12"); };
    // The round before left vault.meta at epoch 4. The first one has to be back before a
    // credential is set, or the epoch 3 expected below would not hold.
    write_file(root_ / "vault.meta", std::string(meta_bytes_.begin(), meta_bytes_.end()));
    unlock_as_member();
    ASSERT_TRUE(pin ? set_pin("123456") : set_password("member password 12"));
    if (k.relock) {
      lock();
      ASSERT_EQ(open(), id_);
    }
    auto active = state_.slots.active_vault();
    ASSERT_TRUE(active && active->member_sealing);
    // A reference into what active holds. Its last use is the re-sealing, which comes before the
    // lock() further down.
    const MemberSealing& sealing = *active->member_sealing;
    EXPECT_EQ(sealing.method, k.method);
    // Opens the record from the sealing kept in the slot alone; neither the PIN nor the password
    // is passed in. This is what lets a rotation work without asking the member again.
    auto held = run(open_with_member_sealing(local_vault_io(), root_, id_, sealing));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->group_key_epoch, 3u);
    EXPECT_EQ(held->items_key, unlock_test::key_of(7));

    // The group key is made from 19 and the items key from 18, so a swap of the two would show in
    // the checks after the unlock. The call hands back a path and the new bytes, and the test
    // writes them itself.
    auto staged = run(resealed_member_unlock(local_vault_io(), root_, id_, sealing, unlock_test::key_of(19),
                                             unlock_test::key_of(18), 4));
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->path, record());
    lock();
    write_file(record(), std::string(staged->bytes.begin(), staged->bytes.end()));
    VaultMetaExt next = meta_;
    next.group_key_epoch = 4;
    auto next_bytes = encode_vault_meta_gen8(next);
    ASSERT_TRUE(next_bytes);
    // The record and vault.meta have to reach epoch 4 together. A record left at 3 under a vault
    // at 4 is answered with NotEnrolled, as the last test shows.
    write_file(root_ / "vault.meta", std::string(next_bytes->begin(), next_bytes->end()));
    ASSERT_EQ(open(), id_);
    auto rotated = state_.slots.active_vault();
    ASSERT_TRUE(rotated && rotated->group_key);
    EXPECT_EQ(rotated->items_key, unlock_test::key_of(18));
    EXPECT_EQ(*rotated->group_key, unlock_test::key_of(19));
    EXPECT_EQ(json_of_file(record())["group_key_epoch"], 4);

    // A cleared credential leaves nothing to re-seal under.
    auto c = ctx();
    ASSERT_TRUE(run(clear_member_unlock(c)));
    auto cleared = state_.slots.active_vault();
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->member_sealing);
    lock();
  }
}

// Changes one thing at a time in a good record and checks whether the envelope still opens. The
// reader is lenient about layout and unknown keys, and strict about the version, the ids and the
// sealed text.
TEST_F(MemberUnlock, TheRecordIsReadStrictly) {
  unlock_as_member();
  ASSERT_TRUE(set_password("member password 12"));
  const std::string good = read_file(record());
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(good);
  // The key is derived once, from the salt as first written, and serves all cases. A refusal is
  // therefore due to the text of the record and not to another key, and the cost of the derivation
  // is paid once.
  auto key = derive_member_unlock_key(bytes_of(std::string("member password 12")),
                                      *decode_hex_16(std::string(j["salt_hex"])), meta_.base.vault_id.span(), kCheap);
  ASSERT_TRUE(key);
  auto opens = [&](const std::string& text) {
    write_file(record(), text);
    return run(open_member_unlock_envelope(local_vault_io(), root_, id_, *key)).has_value();
  };
  // Sets one field on a copy of the good record. The ordered type keeps the keys in their written
  // order, and a key that was not there goes to the end.
  auto with = [&](const char* field, nlohmann::ordered_json value) {
    auto copy = j;
    copy[field] = std::move(value);
    return copy.dump(2);
  };
  auto upper = [](std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for a negative char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Replaces one hex digit by a different one: a '0' becomes '1' and anything else becomes '0'.
  // The text stays valid hex of the same length, so only its value can cause the refusal.
  auto flip = [](std::string s, size_t at) {
    s[at] = s[at] == '0' ? '1' : '0';
    return s;
  };
  const std::string sealed = j["sealed_hex"], nonce = j["nonce_hex"];
  const std::string vault_hex = j["vault_id_hex"], account_hex = j["account_hash_hex"];
  // Fixes the written form: two spaces of indentation, the version first, the vault id second, and
  // no newline at the end.
  EXPECT_TRUE(good.find("\n  \"version\": 1,\n  \"vault_id_hex\"") != std::string::npos);
  EXPECT_NE(good.back(), '\n');

  struct Case {
    const char* name;
    std::string text;
    bool opens;
  };
  auto without_epoch = j;
  without_epoch.erase("group_key_epoch");
  nlohmann::ordered_json as_array = nlohmann::ordered_json::array();
  // Collects the values without their names, in written order. The array form is read by position,
  // so this works only because j keeps that order.
  for (const auto& [k, v] : j.items()) as_array.push_back(v);
  // The sealed text is 528 hex digits, or 264 bytes, so cutting one digit gives 527 and adding one
  // gives 529. The two ids are refused in upper case although their bytes are the same, while
  // salt, nonce and sealed text may use either case. A digit at index n lies in byte n / 2: index
  // 100 of the sealed text is in byte 50.
  const Case cases[] = {
      {"as written", good, true},
      {"no epoch key", without_epoch.dump(2), true},
      {"an unknown key", with("later", "x"), true},
      {"the array form", as_array.dump(), true},
      {"version twice", "{\"version\":1," + good.substr(1), false},
      {"version 2", with("version", 2), false},
      {"vault id upper case", with("vault_id_hex", upper(vault_hex)), false},
      {"account hash upper case", with("account_hash_hex", upper(account_hex)), false},
      {"salt, nonce and sealed text upper case",
       [&] {
         auto c = j;
         c["salt_hex"] = upper(c["salt_hex"]);
         c["nonce_hex"] = upper(nonce);
         c["sealed_hex"] = upper(sealed);
         return c.dump(2);
       }(),
       true},
      {"sealed text of 527 digits", with("sealed_hex", sealed.substr(1)), false},
      {"sealed text of 529 digits", with("sealed_hex", sealed + "0"), false},
      {"sealed text not hex", with("sealed_hex", "g" + sealed.substr(1)), false},
      {"one byte of the sealed text", with("sealed_hex", flip(sealed, 100)), false},
      {"one byte of the nonce", with("nonce_hex", flip(nonce, 4)), false},
      {"one byte of the vault id", with("vault_id_hex", flip(vault_hex, 31)), false},
      {"one byte of the account hash", with("account_hash_hex", flip(account_hex, 0)), false},
      {"no sealed text", [&] { auto c = j; c.erase("sealed_hex"); return c.dump(2); }(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(opens(c.text), c.opens) << c.name;

  // The status looks at the version and the method only.
  struct Status {
    std::string text;
    std::optional<std::string> method;
  };
  // A method is passed on as it stands even if no command here uses it, as with "biometric", but
  // "Password" with a capital is none. A foreign vault id does not matter to the status, although
  // such a record would not open.
  const Status statuses[] = {{with("method", "biometric"), "biometric"},
                             {with("method", "pin"), "pin"},
                             {with("method", "Password"), std::nullopt},
                             {with("version", 2), std::nullopt},
                             {with("vault_id_hex", "someone else's"), "password"},
                             {"not json", std::nullopt}};
  for (const auto& s : statuses) {
    write_file(record(), s.text);
    auto c = ctx();
    // A record that cannot be parsed answers null and not an error, so value() holds in all six
    // cases.
    EXPECT_EQ(run(member_unlock_status_of(c, kVaultText)).value(), s.method) << s.text;
  }

  // The same password and salt for another account hash is another key.
  auto other = derive_member_unlock_key(bytes_of(std::string("member password 12")),
                                        *decode_hex_16(std::string(j["salt_hex"])), std::array<uint8_t, 16>{},
                                        kCheap);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other == *key);
}

// Separates the refusals: a malformed PIN is BadRequest even with nothing unlocked, a well-formed
// one without an unlocked vault is NotEnrolled, and a personal vault is BadRequest again.
// Full-width digits do not count as digits.
TEST_F(MemberUnlock, CredentialsNeedAnUnlockedMemberVaultAndAStrictVaultId) {
  // The PIN's form is checked before anything else.
  for (const char* pin : {"12345", "12345a", "１２３４５６", "123 456"})
    EXPECT_EQ(set_pin(pin).error(), E::BadRequest) << pin;
  EXPECT_EQ(set_pin(std::string(100, '7')).error(), E::NotEnrolled);  // no upper limit
  // Eleven two-byte letters make 22 bytes. A floor that counted bytes would let them pass, so the
  // refusal shows that characters are counted.
  EXPECT_FALSE(check_password_floor(bytes_of(std::string("ééééééééééé"))));  // 11
  EXPECT_TRUE(check_password_floor(bytes_of(std::string("éééééééééééé"))));  // 12
  EXPECT_EQ(set_pin("123456").error(), E::NotEnrolled);
  EXPECT_EQ(set_password("member password 12").error(), E::NotEnrolled);
  {
    auto c = ctx();
    EXPECT_EQ(run(clear_member_unlock(c)).error(), E::NotEnrolled);
  }

  // A personal vault (no group key in its slot) holds no member credential.
  (void)run(state_.install_unlocked_slot(id_, unlock_test::make_unlocked(7, true, false)));
  EXPECT_EQ(set_pin("123456").error(), E::BadRequest);
  EXPECT_EQ(set_password("member password 12").error(), E::BadRequest);
  lock();

  unlock_as_member();
  ASSERT_TRUE(set_pin("123456"));
  lock();
  for (std::string text : {std::string(kVaultText), std::string("0190A1B2-C3D4-7E5F-8A6B-0C1D2E3F4A5B"),
                           std::string("0190a1b2c3d47e5f8a6b0c1d2e3f4a5b"),
                           std::string("0190a1b2-c3d4-4e5f-8a6b-0c1d2e3f4a5b")}) {
    // The first entry is the accepted spelling and is skipped. The next two name the same 16
    // bytes, in upper case and without hyphens, and the last has version digit 4 in place of 7.
    if (text == kVaultText) continue;
    auto c = ctx();
    EXPECT_EQ(run(unlock_member_vault_with_pin(c, text, secret("123456"))).error(), E::BadRequest) << text;
    EXPECT_EQ(run(unlock_member_vault_with_password(c, text, secret("x"))).error(), E::BadRequest) << text;
    EXPECT_EQ(run(member_unlock_status_of(c, text)).error(), E::BadRequest) << text;
  }
  // The PIN was right in each round, but an id that is refused never gets as far as the count, so
  // no attempts file was created.
  EXPECT_EQ(attempts_bytes(), "absent");

  // A record sealed at an older epoch than the vault's is a rotation to
  // adopt; with no owner pinned in the sync state nothing changes and the
  // count stays.
  meta_.group_key_epoch = 4;
  auto newer = encode_vault_meta_gen8(meta_);
  ASSERT_TRUE(newer);
  write_file(root_ / "vault.meta", std::string(newer->begin(), newer->end()));
  const std::string sealed = read_file(record());
  // The record is at epoch 3 and the vault at 4. The PIN is right, so this is not reported as a
  // failed attempt: record and count stay as they were.
  EXPECT_EQ(pin_unlock("123456").error(), E::NotEnrolled);
  EXPECT_EQ(read_file(record()), sealed);
  EXPECT_EQ(attempts_bytes(), "absent");
  EXPECT_FALSE(state_.slots.active_id());
  // With the epoch 3 file back, the untouched record opens again, and the unlock gives the
  // clearing below an unlocked vault to work on.
  write_file(root_ / "vault.meta", std::string(meta_bytes_.begin(), meta_bytes_.end()));

  // Clearing answers null whether or not anything was there, also with no
  // vault.meta.
  ASSERT_EQ(pin_unlock("123456"), id_);
  auto c = ctx();
  EXPECT_TRUE(run(clear_member_unlock(c)));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(attempts()));
  fs::remove(root_ / "vault.meta");
  // The record is already gone as well, so this call finds neither a credential nor a vault.meta
  // and still succeeds.
  EXPECT_TRUE(run(clear_member_unlock(c)));
}

}  // namespace
}  // namespace zuvo::sync
