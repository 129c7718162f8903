// Password change on a created vault: the happy path and each refusal, the
// snapshot guard, and a kill -9 at any moment of a change leaving a
// vault.meta that opens with the old or the new password.
#include "lifecycle_fixture.h"

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "core/plugins/vault_change_password/commands.h"
#include "core/unlock/vault_writer.h"

namespace zuvo::lifecycle_test {
namespace {

using namespace vault_change_password;
using K = VaultChangePasswordErrorKind;

// Drives password changes through the command and through the lower task, comparing error kinds,
// slot states and the bytes of vault.meta. A vault is created and unlocked first, because a change
// works from the open slot and the digest it holds of the file. After a success that digest has to
// match the new file, or the next change would be refused. The last test forks a child that keeps
// changing the password and is killed, then reopens the vault in the parent with whichever
// password holds.
class LifecycleChangePassword : public LifecycleFixture {
 protected:
  // Builds a fresh context per call and runs the coroutine to its end while that context is still
  // alive, so a test sees a plain result.
  Result<void, VaultChangePasswordError> change(const std::string& current, const std::string& next) {
    auto c = ctx();
    return run(change_password(c, SecretBytes(std::string_view(current)), SecretBytes(std::string_view(next))));
  }
};

TEST_F(LifecycleChangePassword, NewPasswordOpensTheOldDoesNot) {
  CreatedVault v = create("first password!");
  ASSERT_TRUE(unlock(v, "first password!"));
  // Taken before the change, since the slot's digest is replaced when the change succeeds.
  Digest32 old_digest = state_.slots.active_vault()->meta_digest;
  ASSERT_TRUE(change("first password!", "second password!"));
  EXPECT_EQ(state_.slots.kind(v.id), SlotKind::Unlocked);  // still open
  Digest32 digest = state_.slots.active_vault()->meta_digest;
  EXPECT_NE(digest, old_digest);
  // The slot must hold the hash of exactly what is on disk: the next change compares the two to
  // notice a file altered by someone else.
  EXPECT_EQ(digest, sha256_digest(read_bytes(v.root / "vault.meta")));
  // A slot still holding the digest of the first file would make this call fail with
  // VaultMetaChangedExternally.
  ASSERT_TRUE(change("second password!", "third password!!"));  // the snapshot followed
  lock();
  EXPECT_FALSE(unlock(v, "first password!"));
  EXPECT_FALSE(unlock(v, "second password!"));
  EXPECT_TRUE(unlock(v, "third password!!"));
}

TEST_F(LifecycleChangePassword, Refusals) {
  // No vault exists yet and "same" is also too short, so this pins the order: equality is tested
  // before length, and both before the slot.
  EXPECT_EQ(change("same", "same").error().kind, K::SamePasswordRejected);
  // "eleven char" has 11 characters, one fewer than the 12 required; with no vault open, the
  // length answer still comes first.
  EXPECT_EQ(change("first password!", "eleven char").error().kind, K::WeakNewPassword);
  // Both passwords pass the text checks here, so the call gets as far as looking for an open
  // vault.
  EXPECT_EQ(change("first password!", "second password!").error().kind, K::VaultNotUnlocked);
  CreatedVault v = create("first password!");
  ASSERT_TRUE(unlock(v, "first password!"));
  Bytes before = read_bytes(v.root / "vault.meta");
  EXPECT_EQ(change("not the password", "second password!").error().kind, K::InvalidCredentialOrVault);
  // A wrong current password costs the user nothing: the vault stays open.
  EXPECT_EQ(state_.slots.kind(v.id), SlotKind::Unlocked);
  {
    // Holding the permit for this scope stands in for another password operation under way; it is
    // released at the closing brace, before the check below that it can be taken.
    auto permit = state_.auth_permits.try_take();
    EXPECT_EQ(change("first password!", "second password!").error().kind, K::ChangePasswordInProgress);
  }
  EXPECT_EQ(read_bytes(v.root / "vault.meta"), before);
  EXPECT_TRUE(state_.auth_permits.try_take().has_value());  // free again
  EXPECT_EQ(to_json(VaultChangePasswordError::of(K::VaultLockedDuringChange)).dump(),
            R"({"kind":"VaultLockedDuringChange"})");
}

TEST_F(LifecycleChangePassword, OutsideChangeDropsEveryVault) {
  CreatedVault v = create("first password!");
  ASSERT_TRUE(unlock(v, "first password!"));
  Bytes meta = read_bytes(v.root / "vault.meta");
  // One flipped bit is enough to make the file's digest differ from the one remembered at unlock.
  meta[300] ^= 1;
  write_bytes(v.root / "vault.meta", meta);
  // The current password is right, so the refusal comes from the digest comparison and not from
  // the credentials.
  EXPECT_EQ(change("first password!", "second password!").error().kind, K::VaultMetaChangedExternally);
  EXPECT_EQ(state_.slots.kind(v.id), SlotKind::Empty);
  EXPECT_TRUE(hooks_->called("clear_search_state"));  // the shell's lock sequence ran
  // The altered file is left as it was found, not overwritten with a record built from the old
  // snapshot.
  EXPECT_EQ(read_bytes(v.root / "vault.meta"), meta);
}

TEST_F(LifecycleChangePassword, TaskChecks) {
  LogCapture logs;
  // Calls the task directly, with no slot or permit. The digest and root key that an open vault
  // would supply come from the generated test vault instead.
  auto w = unlock_test::write_vault(unlock_test::Gen::ZUV1, "old password");
  fs::path p = base_ / "vault.meta";
  write_bytes(p, w.meta);
  // "new pw!!" has 8 characters and still succeeds below: the 12-character rule belongs to the
  // command, not to this task.
  ChangePasswordInput in{p, SecretBytes(std::string_view("old password")), SecretBytes(std::string_view("new pw!!")),
                         sha256_digest(w.meta), w.root_key.copy()};
  auto out = change_password_task(std::move(in));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 345u);
  // The record keeps its generation; a change does not turn a ZUV1 file into a newer one.
  EXPECT_EQ(std::string(out->begin(), out->begin() + 4), "ZUV1");
  // A root key that does not open the items-key wrap.
  ChangePasswordInput wrong_root{p, SecretBytes(std::string_view("old password")),
                                 SecretBytes(std::string_view("new pw!!")), sha256_digest(w.meta),
                                 unlock_test::key_of(99)};
  EXPECT_EQ(change_password_task(std::move(wrong_root)).error().kind, K::InvalidVaultMeta);
  // InvalidVaultMeta has several causes, so the logged stage is what shows that the items-key
  // check refused.
  EXPECT_EQ(logs.with("stage", "items_key_wrap_verify").size(), 1u);
  // Costs out of range: refused before any derivation.
  for (auto kdf : {KdfParams{8191, 1, 1, 0x13}, KdfParams{8192, 17, 1, 0x13}, KdfParams{8192, 1, 0, 0x13}}) {
    auto bad = unlock_test::write_vault(unlock_test::Gen::ZUV5, "old password", kdf);
    write_bytes(p, bad.meta);
    ChangePasswordInput i{p, SecretBytes(std::string_view("old password")), SecretBytes(std::string_view("new pw!!")),
                          sha256_digest(bad.meta), bad.root_key.copy()};
    EXPECT_EQ(change_password_task(std::move(i)).error().kind, K::InvalidVaultMeta);
  }
  // One event per triple; the wrong root key above logged a different stage and is not counted.
  EXPECT_EQ(logs.with("stage", "kdf_params_range").size(), 3u);
}

// A child changes the password back and forth in a loop and is killed with
// SIGKILL at a random moment; vault.meta must open with one of the two.
TEST_F(LifecycleChangePassword, KillNineDuringChangeLeavesAnOpenableVault) {
  CreatedVault v = create("password number A");
  const std::string a = "password number A", b = "password number B";
  // A fixed seed gives the same series of delays on each run, though where the kill lands still
  // depends on the machine.
  std::mt19937 rng(1234);
  for (int round = 0; round < 12; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child builds its own state and unlocks for itself; it shares only the paths, and so
      // the files, with the parent.
      VaultRuntimeState state;
      auto hooks = std::make_shared<unlock_test::RecordingHooks>();
      LocalVaultIo io;
      lifecycle::LifecycleContext c{state, hooks, *paths_, io, core_unlock_services()};
      auto u = c.unlock_context();
      // An earlier round may have left either password in place, so the child tries A, then B; the
      // assignment inside the second attempt keeps `current` in step with what opened.
      std::string current = a;
      if (!run(zuvo::unlock(u, v.id_text, SecretBytes(std::string_view(a)))))
        if (!run(zuvo::unlock(u, v.id_text, SecretBytes(std::string_view(current = b))))) _exit(3);
      // Ends only by the kill or by _exit, which skips the cleanup of the test process the child
      // was copied from.
      for (;;) {
        const std::string& next = current == a ? b : a;
        if (!run(change_password(c, SecretBytes(std::string_view(current)), SecretBytes(std::string_view(next)))))
          _exit(4);
        current = next;
      }
    }
    // Waits from 20000 to 79999 microseconds, so that the kill can fall in different parts of the
    // work.
    usleep(20000 + rng() % 60000);
    kill(pid, SIGKILL);
    int status = 0;
    // Reaping the child first means nothing is still writing when the parent reads the file.
    waitpid(pid, &status, 0);
    // Exit codes 3 and 4 mean an unlock or a change failed before the kill, which would make the
    // round prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;
    lock();
    bool opens = unlock(v, a).has_value();
    if (!opens) {
      lock();
      opens = unlock(v, b).has_value();
    }
    EXPECT_TRUE(opens) << "round " << round;
    lock();
  }
}

}  // namespace
}  // namespace zuvo::lifecycle_test
