// The desktop device-key provider on a real keyring: the test binary runs
// itself in one private D-Bus session, once per phase, each phase a new
// process:
//
//   create   the claim creates the key, seals and stores it, reads it back
//   absent   no keyring reachable: the claim publishes nothing, file kept
//   reopen   a new process and a fresh provider give the same public halves
//   locked   the keyring locked: the claim publishes nothing, file kept
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/plugins/device_binding/device_key.h"
#include "desktop/host/window_layer.h"
#include "desktop/lifecycle/data_protection.h"
#include "desktop/lifecycle/key_stores.h"
#include "desktop/scratch_root.h"
#include "desktop/shell/assemble.h"
#include "protocol/context_labels.h"
#include "protocol/hex.h"

namespace fs = std::filesystem;

namespace zuvo::desktop {
namespace {

// A file that is missing or cannot be opened gives empty bytes rather than an error. Tests that
// compare before and after therefore check first that the first read was not empty.
Bytes file_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Replaces whatever the file held. The stream closes on return, so a reader opened next sees all
// the bytes. The parent folder must already exist.
void put_file(const fs::path& p, ByteView bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool contains(ByteView hay, ByteView needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// One line of text that a later process can compare. The colon cannot occur in hex, so the two
// halves cannot run into each other.
std::string halves_text(const device_binding::DevicePublicHalves& h) {
  return hex_lower(h.ed25519_public_key) + ":" + hex_lower(h.ml_dsa_verifying_key);
}

// Core log events while alive.
class Events {
 public:
  // The sink is global and a plain function, so it finds its object through self(). Keep one
  // Events alive at a time: a second would take over the recording, and the first to be destroyed
  // would end it for both. The pointer is set before the sink so that no early event is dropped.
  Events() {
    self() = this;
    set_log_sink(&Events::sink);
  }
  // Undoes the constructor in reverse: the sink goes first, then the pointer it reads.
  ~Events() {
    set_log_sink(nullptr);
    self() = nullptr;
  }
  // Returns copies made under the lock, so the caller can index them while further events arrive.
  std::vector<LogEvent> with(std::string_view key, std::string_view value) {
    std::lock_guard l(mu_);
    std::vector<LogEvent> out;
    for (const auto& e : all_)
      if (e.field(key) == value) out.push_back(e);
    return out;
  }
  // The (op, result) pairs of the keychain trace, in order.
  std::vector<std::string> keychain() {
    // Takes no lock here because with() takes it, and std::mutex cannot be locked twice by one
    // thread. An event with op "store" and result "ok" becomes "store ok".
    std::vector<std::string> out;
    for (const auto& e : with("stage", "device_key_keychain"))
      out.push_back(std::string(e.field("op")) + " " + std::string(e.field("result")));
    return out;
  }

 private:
  static Events*& self() {
    static Events* p = nullptr;
    return p;
  }
  static void sink(const LogEvent& e) {
    if (Events* s = self()) {
      std::lock_guard l(s->mu_);
      s->all_.push_back(e);
    }
  }
  std::mutex mu_;
  std::vector<LogEvent> all_;
};

// The folder is captured by value, so a provider holding this function does not depend on the
// caller's path staying alive.
std::function<std::optional<fs::path>()> folder_of(const fs::path& dir) {
  return [dir] { return std::optional<fs::path>(dir); };
}

// An unset variable becomes an empty string, which matches no phase, so each phase test then skips
// itself.
const char* phase() {
  const char* p = std::getenv("ZUVO_DEVKEY_PHASE");
  return p ? p : "";
}

// Each child process runs all the tests of this fixture, and each test but the one named by the
// phase skips itself. What passes between phases lies in dir_: the key file and halves.txt.
// events_ is built before SetUp, so it also records what happens while a provider is installed.
class DesktopDeviceKeyInKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so an ordinary run of the binary never
    // reaches the keyring through these tests.
    if (std::getenv("ZUVO_KEYRING_CHILD") == nullptr || std::getenv("ZUVO_DEVKEY_DIR") == nullptr)
      GTEST_SKIP() << "runs inside DesktopDeviceKey.ClaimOnARealKeyringAcrossProcesses";
    dir_ = std::getenv("ZUVO_DEVKEY_DIR");
    device_binding::reset_device_key_provider_for_testing();
  }
  void TearDown() override { device_binding::reset_device_key_provider_for_testing(); }
  bool in(std::string_view name) const { return phase() == name; }
  // Each call hands over a new store object, so nothing an earlier provider held in memory can
  // answer for the file.
  void install() { device_binding::register_device_key_provider(std::make_unique<DesktopDeviceKeyStore>(folder_of(dir_))); }
  fs::path key_file() const { return dir_ / "device-key.dpapi"; }
  fs::path dir_;
  Events events_;
};

TEST_F(DesktopDeviceKeyInKeyring, Create) {
  if (!in("create")) GTEST_SKIP();
  install();
  device_binding::DeviceKeyClaim out = device_binding::claim_device_key();
  ASSERT_EQ(out.kind, device_binding::DeviceKeyClaim::Kind::Claimed);
  ASSERT_TRUE(out.halves);
  // The whole claim leaves exactly one keychain trace, the store. Reading the key back adds none.
  EXPECT_EQ(events_.keychain(), std::vector<std::string>{"store ok"});
  // Kept for the reopen phase, which runs in another process and has only this file to compare
  // with.
  std::ofstream(dir_ / "halves.txt") << halves_text(*out.halves);

  // The file is sealed: neither seed nor the seed form appears in it.
  Bytes sealed = file_bytes(key_file());
  // A store of its own, beside the registered provider. Its read has two layers: the outer one
  // tells failure from success, the inner one whether there is a key at all.
  DesktopDeviceKeyStore reader(folder_of(dir_));
  auto key = reader.read();
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(hex_lower((*key)->ed25519_public_key), hex_lower(out.halves->ed25519_public_key));
  EXPECT_FALSE(contains(sealed, (*key)->ed25519_seed.view()));
  EXPECT_FALSE(contains(sealed, (*key)->ml_dsa_seed.view()));
  // Any other extension here would be a leftover of the write. This has to run before the
  // "corrupt" folder is made, since that entry has no extension and would fail the check.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().extension(), e.path().filename() == "halves.txt" ? ".txt" : ".dpapi") << e.path();

  // Seeds that unseal but do not expand are Corrupt and stay on disk.
  fs::path other = dir_ / "corrupt";
  fs::create_directories(other);
  // Two bad contents: one keeps its length but has the top bit of byte 40 flipped, the other is
  // the Ed25519 seed filled with zeros to 95 bytes.
  DeviceKeySeed bad_middle = device_binding::encode_device_key_seed(**key);
  bad_middle.data()[40] ^= 0x80;
  Bytes short_seed((*key)->ed25519_seed.view().begin(), (*key)->ed25519_seed.view().end());
  short_seed.resize(95, 0);
  for (ByteView plain : {bad_middle.view(), ByteView(short_seed)}) {
    // Sealed properly under the device key's label, so the Corrupt answer must come from the
    // contents and not from a failed unseal.
    auto sealed_bad = dp_protect(plain, labels::kDataProtectionDeviceKey);
    ASSERT_TRUE(sealed_bad);
    put_file(other / "device-key.dpapi", *sealed_bad);
    DesktopDeviceKeyStore corrupt(folder_of(other));
    auto r = corrupt.read();
    ASSERT_FALSE(r) << plain.size();
    EXPECT_EQ(r.error(), device_binding::DeviceKeyError::Corrupt);
    EXPECT_EQ(file_bytes(other / "device-key.dpapi"), *sealed_bad);
  }
  fs::remove_all(other);
}

TEST_F(DesktopDeviceKeyInKeyring, KeyringAbsent) {
  if (!in("absent")) GTEST_SKIP();
  Bytes before = file_bytes(key_file());
  // Without this, a missing key file would read as empty both times and the comparison below would
  // pass.
  ASSERT_FALSE(before.empty());
  install();
  // The file is there but cannot be unsealed, which must stay distinct from Absent, the answer
  // when no file exists.
  EXPECT_EQ(device_binding::read_device_key_at_rest("signer_check").kind, device_binding::DeviceKeyAtRest::Kind::Unreadable);
  device_binding::DeviceKeyClaim out = device_binding::claim_device_key();
  EXPECT_EQ(out.kind, device_binding::DeviceKeyClaim::Kind::NoHalves);
  // The failed claim shows as one write failure, while the keychain trace stays empty and the old
  // file keeps its bytes.
  ASSERT_EQ(events_.with("event", "device_key_write_failed").size(), 1u);
  EXPECT_EQ(events_.with("event", "device_key_write_failed")[0].field("reason"), "Backend");
  EXPECT_EQ(file_bytes(key_file()), before);
  EXPECT_TRUE(events_.keychain().empty());
}

TEST_F(DesktopDeviceKeyInKeyring, Reopen) {
  if (!in("reopen")) GTEST_SKIP();
  std::ifstream f(dir_ / "halves.txt");
  std::string expected((std::istreambuf_iterator<char>(f)), {});
  Bytes before = file_bytes(key_file());
  install();
  device_binding::DeviceKeyClaim out = device_binding::claim_device_key();
  ASSERT_EQ(out.kind, device_binding::DeviceKeyClaim::Kind::Claimed);
  EXPECT_EQ(halves_text(*out.halves), expected);
  EXPECT_EQ(file_bytes(key_file()), before);  // read, not stored again
  EXPECT_TRUE(events_.keychain().empty());

  // A fresh provider object in this process reads the same key.
  device_binding::reset_device_key_provider_for_testing();
  // The claim above went through the provider just dropped, so this answer has to come from the
  // file and the keyring.
  install();
  auto again = device_binding::read_device_key_at_rest("reopen");
  ASSERT_EQ(again.kind, device_binding::DeviceKeyAtRest::Kind::Present);
  EXPECT_EQ(hex_lower(again.key->ml_dsa_verifying_key), hex_lower(out.halves->ml_dsa_verifying_key));
}

TEST_F(DesktopDeviceKeyInKeyring, Locked) {
  if (!in("locked")) GTEST_SKIP();
  Bytes before = file_bytes(key_file());
  ASSERT_FALSE(before.empty());
  install();
  EXPECT_EQ(device_binding::read_device_key_at_rest("signer_check").kind, device_binding::DeviceKeyAtRest::Kind::Unreadable);
  EXPECT_EQ(device_binding::claim_device_key().kind, device_binding::DeviceKeyClaim::Kind::NoHalves);
  EXPECT_EQ(file_bytes(key_file()), before);
  // Looks only for temporary files, because halves.txt from the create phase is rightly still
  // here.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// Writes a shell script that starts this binary once per phase inside a private bus session, then
// judges each phase by its log. The phases depend on their order: create makes the key file the
// others read, and the keyring is locked only before the last.
TEST(DesktopDeviceKey, ClaimOnARealKeyringAcrossProcesses) {
  if (std::getenv("ZUVO_KEYRING_CHILD")) GTEST_SKIP();
  if (std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null && "
                  "command -v gdbus >/dev/null") != 0)
    GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon and gdbus are needed";
  char tmpl[] = "/tmp/zuvo-devkey-XXXXXX";
  // mkdtemp writes the final name into its argument, hence the writable array.
  fs::path home = mkdtemp(tmpl);
  fs::create_directories(home / "run");
  fs::create_directories(home / "app");
  // The runtime directory is meant to be open to its owner alone, mode 0700.
  fs::permissions(home / "run", fs::perms::owner_all);
  // Resolved here because inside the shell the same link would name a different program.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // Builds one line of the script. The prefix stands before the assignments and holds for that
  // command only, so the absent phase gets a dead bus address while the next phase is back on the
  // session's bus.
  auto child = [&](const std::string& name, const std::string& prefix = "") {
    return prefix + " ZUVO_KEYRING_CHILD=1 ZUVO_DEVKEY_PHASE=" + name + " ZUVO_DEVKEY_DIR='" + (home / "app").string() +
           "' '" + self + "' --gtest_filter='DesktopDeviceKeyInKeyring.*' > '" + (home / (name + ".log")).string() +
           "' 2>&1\n";
  };
  // No display: a locked keyring must not wait for an unlock prompt.
  std::ofstream(home / "phases.sh")
      << "unset DISPLAY WAYLAND_DISPLAY\n"
      << "eval $(printf keyring-pw | gnome-keyring-daemon --unlock --components=secrets) >/dev/null\n"
      << child("create") << child("absent", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string())
      << child("reopen")
      << "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets --method "
         "org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" >/dev/null\n"
      << child("locked");
  // Home and runtime directory both lie in the scratch folder, which keeps the test's keyring
  // apart from the user's own.
  std::string cmd = "HOME='" + home.string() + "' XDG_RUNTIME_DIR='" + (home / "run").string() +
                    "' dbus-run-session -- sh '" + (home / "phases.sh").string() + "' > '" +
                    (home / "session.log").string() + "' 2>&1";
  // The script's status is that of its last command, the locked phase. A failure in an earlier
  // phase shows only in the logs read below.
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0);
  // A run in which every test skips also exits with 0, so the counts matter: of the fixture's four
  // tests one must pass and three must skip. A new test in the fixture changes these numbers.
  for (const char* name : {"create", "absent", "reopen", "locked"}) {
    std::ifstream log(home / (std::string(name) + ".log"));
    std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos) << name << ":\n" << text;
    EXPECT_NE(text.find("[  SKIPPED ] 3 tests"), std::string::npos) << name << ":\n" << text;
    EXPECT_EQ(text.find("FAILED"), std::string::npos) << name << ":\n" << text;
  }
  test_scratch::remove_root(home);
}

class DesktopDeviceKeyNoFolder : public ::testing::Test {
 protected:
  void TearDown() override { device_binding::reset_device_key_provider_for_testing(); }
};

TEST_F(DesktopDeviceKeyNoFolder, UnresolvedFolderHasNoKeyAndRefusesStores) {
  Events events;
  DesktopDeviceKeyStore store([] { return std::optional<fs::path>(); });
  auto read = store.read();
  // No folder counts as a successful read without a key, not as an error.
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  // A freshly generated key, so the refusal below is due to the folder and not to the key.
  auto key = device_binding::generate_device_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(store.store(*key).error(), device_binding::DeviceKeyError::Unsupported);
  EXPECT_FALSE(store.wipe());
  EXPECT_TRUE(events.keychain().empty());
  // As the installed provider: nothing stored, nothing claimed.
  device_binding::reset_device_key_provider_for_testing();
  device_binding::register_device_key_provider(std::make_unique<DesktopDeviceKeyStore>([] { return std::optional<fs::path>(); }));
  EXPECT_EQ(device_binding::claim_device_key().kind, device_binding::DeviceKeyClaim::Kind::NoHalves);
  EXPECT_EQ(device_binding::read_device_key_at_rest("s").kind, device_binding::DeviceKeyAtRest::Kind::Absent);
}

TEST_F(DesktopDeviceKeyNoFolder, WipeRemovesTheFileAndTracesEachDelete) {
  if (std::getenv("ZUVO_KEYRING_CHILD")) GTEST_SKIP();
  char tmpl[] = "/tmp/zuvo-devkey-wipe-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // Filler rather than a sealed key: wiping does not depend on the contents being readable.
  put_file(dir / "device-key.dpapi", Bytes(120, 7));
  Events events;
  DesktopDeviceKeyStore store(folder_of(dir));
  EXPECT_TRUE(store.wipe());
  EXPECT_FALSE(fs::exists(dir / "device-key.dpapi"));
  // With the file gone the second wipe returns false, yet it is still traced, as "delete refused".
  // A store without a folder leaves no trace at all.
  EXPECT_FALSE(store.wipe());
  EXPECT_EQ(events.keychain(), (std::vector<std::string>{"delete ok", "delete refused"}));
  fs::remove_all(dir);
}

TEST_F(DesktopDeviceKeyNoFolder, AssemblyInstallsTheProviderOverTheAppFolder) {
  if (std::getenv("ZUVO_KEYRING_CHILD")) GTEST_SKIP();
  device_binding::reset_device_key_provider_for_testing();
  char tmpl[] = "/tmp/zuvo-devkey-setup-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  // No socket exists at this path, so the keyring is out of reach. Both variables are set before
  // the assembly, which runs in this same process.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  Events events;
  AppFolders folders;
  folders.app_data = dir / "app";
  auto app = assemble_app(std::make_unique<HeadlessWindowLayer>(), folders, {"zuvo_desktop"});
  ASSERT_TRUE(app) << app.error();
  // The installed provider reads the app folder's key file: a sealed file
  // the keyring cannot reach is unreadable, no file is absent.
  EXPECT_EQ(device_binding::read_device_key_at_rest("s").kind, device_binding::DeviceKeyAtRest::Kind::Absent);
  fs::create_directories(dir / "app");
  put_file(dir / "app" / "device-key.dpapi", Bytes(120, 3));
  EXPECT_EQ(device_binding::read_device_key_at_rest("s").kind, device_binding::DeviceKeyAtRest::Kind::Unreadable);
  EXPECT_TRUE(fs::exists(dir / "app" / "device-key.dpapi"));
  // The reset at the start left no provider registered, so the first assembly met none.
  EXPECT_TRUE(events.with("event", "host_provider_already_installed").empty());
  // A second assembly is refused, and the first provider keeps answering.
  AppFolders other;
  other.app_data = dir / "other";
  fs::create_directories(dir / "run2");
  setenv("XDG_RUNTIME_DIR", (dir / "run2").c_str(), 1);  // not a second instance of the first
  auto second = assemble_app(std::make_unique<HeadlessWindowLayer>(), other, {"zuvo_desktop"});
  ASSERT_TRUE(second) << second.error();
  // The second assembly succeeds as a whole; only its provider is turned away, with one event.
  EXPECT_EQ(events.with("event", "host_provider_already_installed").size(), 1u);
  app->reset();
  // Tells the two providers apart: "other" was given no key file, so its provider would answer
  // Absent, while the first one's folder holds the filler file. It also shows that the provider
  // keeps working after the app that installed it is destroyed.
  EXPECT_EQ(device_binding::read_device_key_at_rest("s").kind, device_binding::DeviceKeyAtRest::Kind::Unreadable);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  second->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zuvo::desktop
