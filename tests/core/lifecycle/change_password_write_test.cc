// A password change whose write of the new vault.meta fails: the failure is
// logged as the write of the atomic file, the answer is IoError, and the old
// vault.meta stays whole and opens with the old password.
#include <signal.h>
#include <sys/resource.h>

#include "core/lifecycle/lifecycle_fixture.h"
#include "core/plugins/vault_change_password/commands.h"

namespace zuvo::lifecycle_test {
namespace {

using namespace vault_change_password;

// Files of this process may not grow past `bytes` while it lives; a write
// beyond that fails with EFBIG instead of raising SIGXFSZ.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit cap{bytes, saved_.rlim_max};
    ok_ = ::setrlimit(RLIMIT_FSIZE, &cap) == 0;
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool ok_ = false;
};

class ChangePasswordWrite : public LifecycleFixture {};

TEST_F(ChangePasswordWrite, AFailedWriteOfTheNewMetaIsLoggedAsTheAtomicWrite) {
  CreatedVault v = create("first password!");
  ASSERT_TRUE(unlock(v, "first password!"));
  const Bytes before = read_bytes(v.root / "vault.meta");
  LogCapture logs;
  Result<void, VaultChangePasswordError> changed;
  {
    FileSizeCap cap(16);
    ASSERT_TRUE(cap.ok());
    auto c = ctx();
    changed = run(change_password(c, SecretBytes(std::string_view("first password!")),
                                  SecretBytes(std::string_view("second password!"))));
  }
  ASSERT_FALSE(changed);
  EXPECT_EQ(to_json(changed.error()).dump(), R"({"kind":"IoError","detail":{"io_error_kind":"Other"}})");

  const auto events = logs.with("stage", "atomic_write");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Error);
  EXPECT_EQ(events[0].target, kLogTarget);
  EXPECT_EQ(events[0].field("message"), "atomic write of new vault.meta failed during change_password");
  EXPECT_EQ(events[0].field("error_kind"), "IoError");
  EXPECT_EQ(events[0].field("io_failure_kind"), "Other");

  EXPECT_EQ(read_bytes(v.root / "vault.meta"), before);
  for (const auto& e : fs::directory_iterator(v.root))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  EXPECT_EQ(state_.slots.kind(v.id), SlotKind::Unlocked);
  lock();
  EXPECT_TRUE(unlock(v, "first password!"));
}

}  // namespace
}  // namespace zuvo::lifecycle_test
