// Quick unlock by PIN on a created vault: set-up, unlock, the attempt
// counter (wrong PINs, lock-out, a deleted or unwritable counter), disable,
// the record codec and the status command.
#include "lifecycle_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "core/pin_format.h"
#include "core/plugins/quick_unlock/commands.h"
#include "protocol/hex.h"

namespace zuvo::lifecycle_test {
namespace {

using namespace quick_unlock;
using K = QuickUnlockErrorKind;

// Sets up a PIN on a real vault and follows it through unlocking, miscounted guesses, lock-out and
// removal, then checks the record and counter files on their own. The fixture's helpers build a
// new context for each command over the same session state, which is how a full password unlock
// stays known after the vault is locked. Guesses are counted in a small file beside the sealed
// record, and most tests read that file or the record's presence to see what an attempt really
// did.
class LifecycleQuickUnlock : public LifecycleFixture {
 protected:
  Result<void, QuickUnlockError> setup(const std::string& pin) {
    auto c = ctx();
    return run(quick_unlock_setup_pin(c, SecretBytes(std::string_view(pin))));
  }
  Result<void, QuickUnlockError> with_pin(const std::string& pin, std::optional<std::string> id) {
    auto c = ctx();
    return run(quick_unlock_with_pin(c, SecretBytes(std::string_view(pin)), id));
  }
  QuickUnlockStatus status(std::optional<std::string> id) {
    auto c = ctx();
    // Dereferences without a check, so it is meant for calls where the status command is expected
    // to succeed.
    return *run(quick_unlock_status(c, id));
  }
  // The order matters: a PIN can be set only while the vault is unlocked, and that password unlock
  // is also what permits PIN unlocks later in the same session. The vault is returned locked, with
  // PIN 123456 and no wrong guesses counted.
  CreatedVault ready() {
    CreatedVault v = create("correct horse battery");
    EXPECT_TRUE(unlock(v, "correct horse battery"));
    EXPECT_TRUE(setup("123456"));
    lock();
    return v;
  }
};

// Characters are Unicode scalar values: five of them are too short however
// many bytes they take, and only ASCII digits pass.
TEST(PinFormat, CountsScalarValuesThenChecksEveryByte) {
  // Length is judged before content, so "12a" is too short and not a digit error, while "12345a"
  // has six characters and fails on the letter. Forty digits still pass.
  const struct {
    const char* pin;
    PinFormat expected;
  } cases[] = {
      {"", PinFormat::TooShort},
      {"12345", PinFormat::TooShort},
      {"12a", PinFormat::TooShort},
      {"1234\xC3\xA9", PinFormat::TooShort},  // five characters in six bytes
      {"12345a", PinFormat::NotDigits},
      {"12345\xC3\xA9", PinFormat::NotDigits},
      {"\xD9\xA0\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5", PinFormat::NotDigits},  // Arabic-Indic digits
      {"123 456", PinFormat::NotDigits},
      {"123456", PinFormat::Ok},
      {"0000000000000000000000000000000000000000", PinFormat::Ok},
  };
  for (const auto& c : cases) {
    const std::string pin = c.pin;
    EXPECT_EQ(check_pin_format(ByteView(reinterpret_cast<const uint8_t*>(pin.data()), pin.size())),
              c.expected)
        << pin;
  }
}

TEST_F(LifecycleQuickUnlock, SetUpThenUnlockWithPin) {
  CreatedVault v = create("correct horse battery");
  // The PIN itself is valid here, so the refusal comes from the vault not having been unlocked
  // yet.
  EXPECT_EQ(setup("123456").error().kind, K::NotUnlocked);
  ASSERT_TRUE(unlock(v, "correct horse battery"));
  EXPECT_EQ(setup("12345").error().kind, K::PinTooShort);
  EXPECT_EQ(setup("12a").error().kind, K::PinTooShort);
  EXPECT_EQ(setup("12345a").error().kind, K::PinNotDigits);
  // Six characters of three bytes each: they pass the length check and fail because only ASCII
  // digits count.
  EXPECT_EQ(setup("\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96").error().kind,
            K::PinNotDigits);  // full-width digits
  ASSERT_TRUE(setup("123456"));
  EXPECT_EQ(fs::file_size(v.root / "vault.quickunlock"), 114u);
  // The counter file is two bytes, the marker 0xA7 and the number of counted guesses, and set-up
  // starts it at 0.
  EXPECT_EQ(read_bytes(v.root / "vault.quickunlock.attempts"), (Bytes{0xA7, 0}));
  lock();
  EXPECT_EQ(to_json(status(v.id_text)).dump(), R"({"configured":true,"method":"pin","available":true})");
  ASSERT_TRUE(with_pin("123456", v.id_text));
  EXPECT_EQ(state_.slots.active_id(), v.id);
  EXPECT_TRUE(hooks_->called("start_search_hydration"));  // the post-unlock pipeline ran
}

TEST_F(LifecycleQuickUnlock, NeedsAFullCredentialUnlockFirst) {
  CreatedVault v = ready();
  VaultRuntimeState fresh;  // a new process
  // Same files on disk but an empty session state, as after a restart. The PIN stays configured
  // yet is not available until a password unlock has happened in this state.
  lifecycle::LifecycleContext c{fresh, hooks_, *paths_, io_, core_unlock_services()};
  EXPECT_EQ(run(quick_unlock_with_pin(c, SecretBytes(std::string_view("123456")), v.id_text)).error().kind,
            K::RequiresFullPassword);
  EXPECT_EQ(to_json(*run(quick_unlock_status(c, v.id_text))).dump(),
            R"({"configured":true,"method":"pin","available":false})");
  // The refusal came before any guess was tried, so it costs no attempt.
  EXPECT_EQ(read_quick_unlock_attempts(v.root), 0u);
  // The session state used next has seen a password unlock, so it is the incoming metadata file
  // alone that now demands the password again.
  unlock_test::write_file(v.root / "vault.meta.incoming", "x");
  EXPECT_EQ(with_pin("123456", v.id_text).error().kind, K::RequiresFullPassword);
}

TEST_F(LifecycleQuickUnlock, WrongPinsCountThenLockOut) {
  CreatedVault v = ready();
  // Five guesses are allowed. The first wrong one leaves 5 - 1 = 4, and the fourth leaves 1.
  for (uint32_t remaining : {4u, 3u, 2u, 1u}) {
    auto r = with_pin("000000", v.id_text);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_json(r.error()).dump(),
              R"({"kind":"WrongCredential","detail":{"remaining":)" + std::to_string(remaining) + "}}");
  }
  // An empty PIN is not turned away as malformed: it counts as a guess, and being the fifth it
  // removes the record and the counter.
  EXPECT_EQ(with_pin("", v.id_text).error().kind, K::AttemptsExhausted);  // the fifth, an empty PIN
  EXPECT_FALSE(fs::exists(v.root / "vault.quickunlock"));
  EXPECT_FALSE(fs::exists(v.root / "vault.quickunlock.attempts"));
  // Even the right PIN no longer helps, because the record it would open is gone.
  EXPECT_EQ(with_pin("123456", v.id_text).error().kind, K::NotConfigured);
}

TEST_F(LifecycleQuickUnlock, RightPinResetsTheCount) {
  CreatedVault v = ready();
  ASSERT_FALSE(with_pin("111111", v.id_text));
  ASSERT_FALSE(with_pin("222222", v.id_text));
  EXPECT_EQ(read_quick_unlock_attempts(v.root), 2u);
  ASSERT_TRUE(with_pin("123456", v.id_text));
  EXPECT_EQ(read_quick_unlock_attempts(v.root), 0u);
}

TEST_F(LifecycleQuickUnlock, DeletedOrDamagedCounter) {
  CreatedVault v = ready();
  ASSERT_FALSE(with_pin("111111", v.id_text));
  fs::remove(v.root / "vault.quickunlock.attempts");  // missing reads 0: counting starts over
  // One guess was counted before the file was removed, so 4 remaining and not 3 shows that the
  // count began again.
  EXPECT_EQ(with_pin("111111", v.id_text).error().remaining, 4u);
  // A wrong marker byte reads as 5, the limit. The right PIN is then refused before it is tried,
  // and the record is deleted.
  write_bytes(v.root / "vault.quickunlock.attempts", Bytes{0xA6, 0});  // damaged reads 5
  EXPECT_EQ(with_pin("123456", v.id_text).error().kind, K::AttemptsExhausted);
  EXPECT_FALSE(fs::exists(v.root / "vault.quickunlock"));
}

// A counter that cannot be written fails the attempt, right PIN or wrong:
// a guess is only ever tried once it is counted. Run as an unprivileged
// user, for whom the vault folder is read-only.
//
// The child is forked first, while this process has one thread, and makes
// the vault itself: a fork taken once the pool's threads run can inherit a
// lock one of them held (the sanitizer's allocator takes no care of fork)
// that nothing in the child ever releases.
TEST_F(LifecycleQuickUnlock, UnwritableCounterFailsTheAttempt) {
  // Linux lists one entry per thread in this folder, so a distance of 1 means that no pool thread
  // has started.
  ASSERT_EQ(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}), 1)
      << "the fork below needs a process of one thread";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Failed EXPECTs in the child do not reach the parent's test result, so the child reports
    // through exit codes: 3 for set-up, 2 for no privilege change, 1 for a wrong answer, 0 for
    // success.
    CreatedVault v = ready();
    // The first wrong PIN must be refused and counted while the folder is still writable; it
    // leaves the count at 1, which the parent checks at the end.
    if (v.id_text.empty() || with_pin("111111", v.id_text)) _exit(3);
    // mkdtemp makes the folder accessible to its owner only. These modes let another user enter
    // and read but not write, so the later failure comes from writing the counter and not from
    // reading the vault.
    for (const auto& p : {base_, base_ / "vaults", v.root}) fs::permissions(p, fs::perms(0755));
    for (const auto& e : fs::directory_iterator(v.root)) fs::permissions(e.path(), fs::perms(0644));
    // The group goes first, because once the user id is dropped the process may no longer change
    // its group. Setting the real, effective and saved ids together leaves no way back.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    // The wrong and the right PIN must get the same answer, which shows that neither was tried
    // before its count was stored.
    for (const char* pin : {"999999", "123456"}) {
      auto r = with_pin(pin, v.id_text);
      if (r || r.error().kind != K::Io || r.error().io != IoFailureKind::PermissionDenied) _exit(1);
    }
    // _exit ends the child without running TearDown, so the folder is still there for the parent
    // to examine.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this is settled before the codes are read.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot run as an unprivileged user here";
  ASSERT_NE(WEXITSTATUS(status), 3) << "the vault or its first wrong PIN failed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a refused attempt answered something other than PermissionDenied";
  // The vault's folder: vaults/ holds other files beside it, in no order.
  fs::path root;
  for (const auto& e : fs::directory_iterator(base_ / "vaults"))
    if (fs::exists(e.path() / "vault.meta")) root = e.path();
  ASSERT_FALSE(root.empty());
  // Only the guess made before the privilege change is counted, and the record was not removed.
  EXPECT_EQ(read_quick_unlock_attempts(root), 1u);  // unchanged by the refused attempts
  EXPECT_TRUE(fs::exists(root / "vault.quickunlock"));
}

TEST_F(LifecycleQuickUnlock, DisableRemovesBothFiles) {
  CreatedVault v = create("correct horse battery");
  ASSERT_TRUE(unlock(v, "correct horse battery"));
  {
    auto c = ctx();
    EXPECT_EQ(run(quick_unlock_disable(c)).error().kind, K::NotConfigured);
  }
  ASSERT_TRUE(setup("123456"));
  {
    // Holding the permit imitates another authentication in progress, and disable is refused as
    // busy. The permit lasts until the end of this block, so the call after it goes through.
    auto permit = state_.auth_permits.try_take();
    auto c = ctx();
    EXPECT_EQ(run(quick_unlock_disable(c)).error().kind, K::VaultBusyAuth);
  }
  auto c = ctx();
  EXPECT_TRUE(run(quick_unlock_disable(c)));
  EXPECT_FALSE(fs::exists(v.root / "vault.quickunlock"));
  EXPECT_FALSE(fs::exists(v.root / "vault.quickunlock.attempts"));
  EXPECT_FALSE(status(v.id_text).configured);
}

TEST_F(LifecycleQuickUnlock, BiometricIsUnavailable) {
  auto c = ctx();
  nlohmann::json args = nlohmann::json::object();
  auto r = run(quick_unlock_commands().invoke(c, "quick_unlock_setup_biometric", args));
  EXPECT_EQ(r.error().dump(), R"({"kind":"HardwareUnavailable"})");
  // Not a well-formed vault id, yet the answer is still the hardware error and no complaint about
  // the argument.
  args = {{"vaultId", "whatever"}};
  EXPECT_EQ(run(quick_unlock_commands().invoke(c, "quick_unlock_with_biometric", args)).error().dump(),
            R"({"kind":"HardwareUnavailable"})");
}

TEST(LifecycleQuickUnlockRecord, CodecChecks) {
  Key32 key = unlock_test::key_of(1), secret = unlock_test::key_of(2);
  AccountHash hash;
  hash.bytes.fill(9);
  Salt16 salt{};
  salt.fill(3);
  Bytes r = *seal_quick_unlock_blob_fresh(key.span(), hash, 2, salt, secret.span());
  // 114 bytes is also the size that set-up writes to disk.
  ASSERT_EQ(r.size(), 114u);
  EXPECT_TRUE(open_quick_unlock_blob(key.span(), hash, r)->view().size() == 32);
  Bytes longer = r;
  // A byte after the record is tolerated here, unlike in the vault label record, which refuses it
  // as TrailingBytes.
  longer.push_back(0);
  EXPECT_TRUE(open_quick_unlock_blob(key.span(), hash, longer));
  Bytes cut(r.begin(), r.end() - 1);
  EXPECT_EQ(open_quick_unlock_blob(key.span(), hash, cut).error(), QuickUnlockBlobError::Truncated);
  Bytes len48 = r;
  // Byte 49 belongs to the stored length. A value of 48 is refused as a bad length before any
  // decryption.
  len48[49] = 48;
  EXPECT_EQ(open_quick_unlock_blob(key.span(), hash, len48).error(), QuickUnlockBlobError::BadLength);
  Bytes method1 = r;
  // Byte 5 is the method. 1 is a known value, so the header parses, but the record was sealed with
  // 2 and the method is part of the authenticated data, so opening fails. 3 is unknown and is
  // already refused when the header is read.
  method1[5] = 1;
  EXPECT_EQ(open_quick_unlock_blob(key.span(), hash, method1).error(), QuickUnlockBlobError::SealOrOpenFailed);
  Bytes method3 = r;
  method3[5] = 3;
  EXPECT_EQ(peek_quick_unlock_header(method3).error(), QuickUnlockBlobError::BadMethod);
  AccountHash other = hash;
  // The account hash is authenticated as well: one changed bit makes the same record and key fail.
  other.bytes[0] ^= 1;
  EXPECT_EQ(open_quick_unlock_blob(key.span(), other, r).error(), QuickUnlockBlobError::SealOrOpenFailed);
  // 49 bytes is one too few for the header.
  EXPECT_EQ(peek_quick_unlock_header(Bytes(r.begin(), r.begin() + 49)).error(), QuickUnlockBlobError::TooShort);
  EXPECT_EQ(quick_unlock_blob_aad(hash, 2).size(), 47u);
  // Three bytes are too short to tell the format. With a fourth, '8' is recognised and '2' is not.
  EXPECT_EQ(probe_meta_magic(Bytes{'Z', 'U', 'V'}), MetaMagic::Unrecognised);
  EXPECT_EQ(probe_meta_magic(Bytes{'Z', 'U', 'V', '8'}), MetaMagic::V02Family);
  EXPECT_EQ(probe_meta_magic(Bytes{'Z', 'U', 'V', '2'}), MetaMagic::Unrecognised);
}

TEST(LifecycleQuickUnlockRecord, AttemptsFileReadings) {
  // A plain TEST has no fixture folder, so this one makes and removes its own.
  char tmpl[] = "/tmp/zuvo-qu-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  // The stream closes when the lambda returns, so the bytes are on file before the next read.
  auto put = [&](Bytes b) {
    std::ofstream f(root / "vault.quickunlock.attempts", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  };
  // No file at all reads as 0, whereas an empty file further down reads as 5: only absence counts
  // as a fresh start.
  EXPECT_EQ(read_quick_unlock_attempts(root), 0u);
  // The marker is right but 9 is above the limit, so the reading is capped at 5.
  put({0xA7, 0x09});
  EXPECT_EQ(read_quick_unlock_attempts(root), 5u);
  put({0xA6, 0x00});
  EXPECT_EQ(read_quick_unlock_attempts(root), 5u);
  put({});
  EXPECT_EQ(read_quick_unlock_attempts(root), 5u);
  // A plausible marker and count followed by an extra byte still read as 5, because the file must
  // be exactly two bytes.
  put({0xA7, 0x02, 0x00});
  EXPECT_EQ(read_quick_unlock_attempts(root), 5u);
  // Writing caps as well: 7 is stored as 5, as the raw bytes below confirm.
  ASSERT_TRUE(write_quick_unlock_attempts(root, 7));
  std::ifstream f(root / "vault.quickunlock.attempts", std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(f), {}), (Bytes{0xA7, 0x05}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace zuvo::lifecycle_test
