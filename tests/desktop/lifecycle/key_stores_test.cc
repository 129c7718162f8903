// The label key store and the device key store over the Secret Service: a
// real keyring in a private D-Bus session (the test binary runs itself
// there), and no keyring at all (every read answers unavailable and no file
// is ever removed for it).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/plugins/sync/state/sync_state.h"
#include "core/platform.h"
#include "core/support/test_support.h"
#include "desktop/lifecycle/data_protection.h"
#include "desktop/lifecycle/key_stores.h"
#include "desktop/scratch_root.h"

namespace fs = std::filesystem;

namespace zuvo::desktop {
namespace {

// Tests the sealed-file stores with and without a keyring, using one binary in two roles. The
// ordinary run starts the binary again inside a private D-Bus session with an unlocked
// gnome-keyring, and ZUVO_KEYRING_CHILD tells the roles apart: the keyring fixture skips without
// it, while the session launcher and the no-keyring test skip with it. Store tests work in a
// temporary folder handed to the stores as a callback, then look at the files directly to see what
// a call left on disk. Member token tests instead install a protector in the shared platform and
// reset it at the end.
bool in_keyring_child() { return std::getenv("ZUVO_KEYRING_CHILD") != nullptr; }

Bytes read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

std::string text_of(const fs::path& p) {
  Bytes b = read_bytes(p);
  return std::string(b.begin(), b.end());
}

class KeyStoreDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvo-keystores-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Captures the path by value, so a store keeps its own copy. Call it after SetUp has filled
  // dir_.
  std::function<std::optional<fs::path>()> folder() {
    return [d = dir_] { return std::optional<fs::path>(d); };
  }
  fs::path dir_;
};

class DesktopKeyStoresInKeyring : public KeyStoreDir {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so no folder is made and the test body does not run.
    if (!in_keyring_child()) GTEST_SKIP() << "runs inside DesktopKeyStores.RealKeyringSession";
    KeyStoreDir::SetUp();
  }
};

TEST_F(DesktopKeyStoresInKeyring, LabelKeysRoundTripSealed) {
  LabelKeyStore store(folder());
  Bytes key(32, 0x5a);
  ASSERT_TRUE(store.set("0190aa00-0000-7000-8000-000000000001", key));
  fs::path file = dir_ / "device-keys" / "0190aa00-0000-7000-8000-000000000001.dpapi";
  Bytes sealed = read_bytes(file);
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), key.begin(), key.end()), sealed.end());  // not the plain key
  auto got = store.get("0190aa00-0000-7000-8000-000000000001");
  // Two layers: the outer value says the read worked, the inner one whether a key was there. A
  // name that was never stored is therefore a successful read with nothing in it, not an error.
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->view().size() == 32 && std::equal(key.begin(), key.end(), (*got)->data()));
  EXPECT_FALSE(*store.get("never-stored"));
  EXPECT_TRUE(store.remove("never-stored"));
  // Another kind's label does not open it; the file stays.
  EXPECT_EQ(dp_unprotect(sealed, "zuvo-device-key-dp-1").error(), UnprotectError::DoesNotOpen);
  // Bytes that do not open read as "no key", yet the file stays until remove() is called. The
  // device seed store differs: it deletes such a file.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "other bytes, not sealed by this user";
  EXPECT_FALSE(*store.get("0190aa00-0000-7000-8000-000000000001"));
  EXPECT_TRUE(fs::exists(file));
  ASSERT_TRUE(store.remove("0190aa00-0000-7000-8000-000000000001"));
  EXPECT_FALSE(fs::exists(file));
  for (const auto& e : fs::directory_iterator(dir_ / "device-keys")) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(DesktopKeyStoresInKeyring, DeviceSeedRoundTripAndCorrupt) {
  DeviceKeySeedStore store(folder());
  EXPECT_FALSE(*store.read());
  DeviceKeySeed seed;
  // Values 0 to 95 make each byte distinct, so a shifted or swapped part of the seed would fail
  // the comparison.
  for (size_t i = 0; i < 96; ++i) seed.data()[i] = uint8_t(i);
  ASSERT_TRUE(store.store(seed));
  auto back = store.read();
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE(**back == seed);
  // Sealed properly but one byte short of the 96 a seed needs: it opens, then fails on length.
  // That is Corrupt, and the file is kept, unlike bytes that do not open at all.
  auto short_seed = dp_protect(Bytes(95, 1), "zuvo-device-key-dp-1");
  ASSERT_TRUE(short_seed);
  std::ofstream f(dir_ / "device-key.dpapi", std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(short_seed->data()), std::streamsize(short_seed->size()));
  // Closed by hand so the buffered bytes are in the file before the store reads it.
  f.close();
  EXPECT_EQ(store.read().error(), DeviceKeyStoreError::Corrupt);
  EXPECT_TRUE(fs::exists(dir_ / "device-key.dpapi"));
  store.remove();
  EXPECT_FALSE(fs::exists(dir_ / "device-key.dpapi"));

  // Bytes no key of this user opens: dropped on the first read, with one
  // warning; the second read is silent.
  std::ofstream(dir_ / "device-key.dpapi", std::ios::binary) << "sealed by someone else";
  test_support::LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    auto none = store.read();
    ASSERT_TRUE(none) << i;
    EXPECT_FALSE(*none) << i;
  }
  EXPECT_FALSE(fs::exists(dir_ / "device-key.dpapi"));
  size_t warned = 0;
  // Matches the full message text, so rewording the warning means changing it here too.
  for (const auto& e : logs.all())
    warned += e.field("stage") == "device_key_dpapi" && e.field("op") == "unprotect" &&
              e.field("message") == "the sealed device key does not open for this user; dropping it and signing with the "
                                    "person key";
  EXPECT_EQ(warned, 1u);
}

// A sealed seed that cannot be moved over "device-key.dpapi" says so, apart
// from a write that fails, and the store is reported refused.
TEST_F(DesktopKeyStoresInKeyring, DeviceSeedThatCannotBeMovedIntoPlace) {
  DeviceKeySeedStore store(folder());
  // A folder with something in it sits at the target path. A file cannot be renamed over it, while
  // writing the temporary beside it still works, so just the last step fails.
  fs::create_directories(dir_ / "device-key.dpapi" / "held");
  DeviceKeySeed seed;
  test_support::LogCapture logs;
  EXPECT_EQ(store.store(seed).error(), DeviceKeyStoreError::Backend);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& e : logs.all())
    if (e.field("stage") == "device_key_dpapi" || e.field("stage") == "device_key_keychain")
      seen.emplace_back(std::string(e.field("op")), std::string(e.field("message")));
  // Order counts: the failed move is logged first, then the general report of the refused store.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"rename", "the sealed device key could not be moved into place; this device will sign with the person key"},
      {"store", "device-key keychain operation"}};
  EXPECT_EQ(seen, expected);
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename(), "device-key.dpapi") << "a temporary file stayed";
}

TEST_F(DesktopKeyStoresInKeyring, MemberTokenSealedInSyncState) {
  // Writing and loading take no protector argument, so it has to be in the platform before both:
  // one seals the token, the other opens it.
  replace_platform({.token_protector = std::make_shared<MemberTokenProtector>()});
  sync::SyncState state;
  state.owner_member_token_hex = "owner-member-bearer-0123456789";
  ASSERT_TRUE(test_support::run(sync::write_sync_state(local_vault_io(), dir_, state)));
  EXPECT_EQ(text_of(dir_ / "sync-state.json").find("owner-member-bearer"), std::string::npos);
  auto back = test_support::run(sync::load_sync_state(local_vault_io(), dir_));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->owner_member_token_hex, state.owner_member_token_hex);
  replace_platform({});
}

TEST(DesktopKeyStores, RealKeyringSession) {
  if (in_keyring_child()) GTEST_SKIP();
  if (std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null") != 0)
    GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed";
  char tmpl[] = "/tmp/zuvo-keyring-XXXXXX";
  fs::path home = mkdtemp(tmpl);
  fs::create_directories(home / "run");
  // The XDG rules want the runtime folder open to its owner alone.
  fs::permissions(home / "run", fs::perms::owner_all);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The single quotes leave $(...) to the inner shell, so the daemon starts inside the new session
  // and finds its bus. The redirect stands outside them and collects the output of the whole
  // session in out.log.
  std::string cmd = "HOME=" + home.string() + " XDG_RUNTIME_DIR=" + (home / "run").string() +
                    " dbus-run-session -- sh -c 'eval $(printf keyring-pw | gnome-keyring-daemon --unlock "
                    "--components=secrets) >/dev/null; ZUVO_KEYRING_CHILD=1 " +
                    self + " --gtest_filter=DesktopKeyStoresInKeyring.*' > " + (home / "out.log").string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream log(home / "out.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(rc, 0) << text;
  // The exit code is not enough: a run whose tests all skip, or whose filter matches none, also
  // ends with 0. The count must follow the number of DesktopKeyStoresInKeyring tests.
  EXPECT_NE(text.find("[  PASSED  ] 4 tests"), std::string::npos) << text;
  test_scratch::remove_root(home);
}

class DesktopKeyStoresNoKeyring : public KeyStoreDir {};

TEST_F(DesktopKeyStoresNoKeyring, UnavailableNeverRemovesAnything) {
  if (in_keyring_child()) GTEST_SKIP();
  // No socket exists at this path, so the Secret Service is out of reach even on a desktop with a
  // running keyring.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  fs::create_directories(dir_ / "device-keys");
  // Neither file holds anything that opens. Were a missing keyring taken for "does not open", the
  // device read below would delete its file.
  std::ofstream(dir_ / "device-keys" / "acct.dpapi", std::ios::binary) << std::string(80, 'x');
  std::ofstream(dir_ / "device-key.dpapi", std::ios::binary) << std::string(150, 'y');
  LabelKeyStore labels(folder());
  auto got = labels.get("acct");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().cls, KeychainFailure::Class::Unavailable);
  EXPECT_EQ(labels.set("acct", Bytes(32, 1)).error().cls, KeychainFailure::Class::Unavailable);
  DeviceKeySeedStore device(folder());
  EXPECT_EQ(device.read().error(), DeviceKeyStoreError::Backend);
  EXPECT_TRUE(fs::exists(dir_ / "device-keys" / "acct.dpapi"));
  EXPECT_TRUE(fs::exists(dir_ / "device-key.dpapi"));
  // Also shows that the refused set() above did not touch the key already stored under "acct".
  EXPECT_EQ(read_bytes(dir_ / "device-keys" / "acct.dpapi"), Bytes(80, 'x'));
  // The member token is never written in the clear for want of a keyring,
  // and the state file keeps what it held.
  replace_platform({.token_protector = std::make_shared<MemberTokenProtector>()});
  std::ofstream(dir_ / "sync-state.json") << R"({"cursor":4})";
  sync::SyncState state;
  state.owner_member_token_hex = "owner-member-bearer-0123456789";
  EXPECT_FALSE(test_support::run(sync::write_sync_state(local_vault_io(), dir_, state)));
  EXPECT_EQ(text_of(dir_ / "sync-state.json"), R"({"cursor":4})");
  replace_platform({});
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(DesktopKeyStoresNames, AccountNameRule) {
  EXPECT_TRUE(account_name_accepted(std::string(64, 'a')));
  EXPECT_FALSE(account_name_accepted(std::string(65, 'a')));
  EXPECT_TRUE(account_name_accepted("Mixed-Case-09"));
  // The name becomes a file name, as in "acct.dpapi", so a slash would point into another folder.
  for (const char* bad : {"", "a.b", "a b", "a:b", "a/b", "\xC3\xA9t\xC3\xA9"}) EXPECT_FALSE(account_name_accepted(bad)) << bad;
  LabelKeyStore store([] { return std::optional<fs::path>("/nonexistent-zuvo"); });
  // A refused name answers Other; a folder that cannot be resolved answers Unavailable, the same
  // class as a missing keyring.
  EXPECT_EQ(store.get("a:b").error().cls, KeychainFailure::Class::Other);
  LabelKeyStore unresolved([] { return std::optional<fs::path>(); });
  EXPECT_EQ(unresolved.get("acct").error().cls, KeychainFailure::Class::Unavailable);
}

TEST(DesktopKeyStoresNames, SealedFileTemporariesAreUnique) {
  char tmpl[] = "/tmp/zuvo-sealed-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // The "sub" folder does not exist yet; the write creates it.
  ASSERT_TRUE(write_sealed_file(dir / "sub" / "k.dpapi", Bytes{1}));
  ASSERT_TRUE(write_sealed_file(dir / "sub" / "k.dpapi", Bytes{2}));
  EXPECT_EQ(read_bytes(dir / "sub" / "k.dpapi"), Bytes{2});
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir / "sub")) ++entries, (void)e;
  // Two writes leave one entry: the second replaced the first, and no temporary stayed beside it.
  EXPECT_EQ(entries, 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zuvo::desktop
