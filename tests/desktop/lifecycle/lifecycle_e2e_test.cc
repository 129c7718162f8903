// The vault lifecycle through zuvo_headless on a real keyring (a private
// D-Bus session with gnome-keyring): create, lock, unlock, change the
// password, recover by phrase with a new password, quick unlock by PIN, and
// the label key store sealed by the keyring; the picker's sealed labels on a
// locked or absent keyring.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/document.h"
#include "core/plugins/vault_unlock/commands.h"
#include "desktop/scratch_root.h"
#include "protocol/vault_meta.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using zuvo::Bytes;

namespace {

bool have(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The keyring a session runs with: unlocked, locked (the daemon started
// without the password) or absent (no D-Bus session at all).
enum class Keyring { Unlocked, Locked, Absent };

// One zuvo_headless inside a D-Bus session with a keyring; one invocation
// in, its answer out (event lines skipped).
class HeadlessSession {
 public:
  explicit HeadlessSession(const fs::path& root, Keyring keyring = Keyring::Unlocked) {
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    const std::string program = std::string(ZUVO_BIN_DIR) + "/zuvo_headless";
    const std::string daemon = keyring == Keyring::Locked
                                   ? "gnome-keyring-daemon --start --components=secrets"
                                   : "printf keyring-pw | gnome-keyring-daemon --unlock --components=secrets";
    const std::string inner = "eval $(" + daemon + ") >/dev/null; exec " + program;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = ::open((root / "err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      close(in[1]);
      close(out[0]);
      setenv("HOME", root.c_str(), 1);
      setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
      setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
      // No display: an unlock prompt of the locked keyring fails at once.
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      if (keyring == Keyring::Absent) {
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "run" / "no-bus").string()).c_str(), 1);
        execl(program.c_str(), program.c_str(), (char*)nullptr);
        _exit(127);
      }
      execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", inner.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~HeadlessSession() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  json call(const std::string& cmd, json args) {
    json line{{"cmd", "plugin:" + cmd}, {"args", std::move(args)}, {"window", "main"}};
    std::string text = line.dump() + "\n";
    fputs(text.c_str(), to_);
    fflush(to_);
    char* buf = nullptr;
    size_t cap = 0;
    json answer;
    while (getline(&buf, &cap, from_) > 0) {
      json j = json::parse(buf, nullptr, false);
      if (j.is_discarded() || j.contains("event")) continue;
      answer = std::move(j);
      break;
    }
    free(buf);
    return answer;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

Bytes read_file_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Seals a preferences document carrying `label` into the vault's
// "vault.prefs" under the key that unlock opens it with, from "vault.meta"
// and the password.
void write_prefs_with_label(const fs::path& vault, const std::string& password, const std::string& label) {
  const Bytes meta = read_file_bytes(vault / "vault.meta");
  ASSERT_GE(meta.size(), 4u);
  const std::string magic(meta.begin(), meta.begin() + 4);
  const bool extended = magic == "ZUV6" || magic == "ZUV7" || magic == "ZUV8";
  auto keys = extended ? zuvo::unlock_kdf_task_ext(meta, zuvo::SecretBytes(std::string_view(password)))
                       : zuvo::unlock_kdf_task(meta, zuvo::SecretBytes(std::string_view(password)));
  ASSERT_TRUE(keys.has_value());
  zuvo::KeyTier tier = keys->group_key ? zuvo::KeyTier{zuvo::KeyTier::Kind::Group, keys->group_key->copy()}
                                       : zuvo::KeyTier{zuvo::KeyTier::Kind::Owner, keys->owner_key->copy()};
  const bool current = magic != "ZUV1";
  zuvo::Key32 subkey = zuvo::singleton_subkey(tier, current, zuvo::subkey_label::kPreferences);
  auto parsed = zuvo::parse_vault_meta(meta);
  ASSERT_TRUE(parsed.has_value());
  zuvo::Prefs doc = zuvo::prefs::default_prefs();
  doc.label = label;
  auto sealed = zuvo::prefs::seal_prefs_blob(current, subkey.span(), parsed->vault_id, doc);
  ASSERT_TRUE(sealed.has_value());
  std::ofstream f(vault / "vault.prefs", std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(sealed->data()), std::streamsize(sealed->size()));
}

class ShellLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
      GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed (scripts/packages.d/lifecycle.txt)";
    char tmpl[] = "/tmp/zuvo-lifecycle-e2e-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // The keyring daemon may still be removing its own run folder as the
    // session ends, so a vanished entry is not an error here.
    zuvo::test_scratch::remove_root(root_);
  }
  fs::path root_;
};

TEST_F(ShellLifecycle, CreateChangeRecoverAndQuickUnlockOnARealKeyring) {
  HeadlessSession s(root_);
  json status = s.call("vault-label|vault_label_keychain_status", json::object());
  ASSERT_EQ(status, (json{{"ok", {{"available", true}}}})) << status.dump();

  json ticket = s.call("vault-creation|begin", {{"password", "first password 1"}});
  ASSERT_TRUE(ticket.contains("ok")) << ticket.dump();
  ASSERT_EQ(ticket["ok"]["phrase"].size(), 24u);
  EXPECT_EQ(ticket["ok"].begin().key(), "phrase");  // keys in their fixed order
  std::string phrase;
  for (const auto& w : ticket["ok"]["phrase"]) phrase += (phrase.empty() ? "" : " ") + w.get<std::string>();
  json committed = s.call("vault-creation|commit", {{"sessionToken", ticket["ok"]["session_token"]}});
  ASSERT_TRUE(committed.contains("ok")) << committed.dump();
  std::string id = committed["ok"];
  fs::path vault = root_ / "data" / "quvant.desktop" / "vaults" / id;
  // The account record's key sits in the keyring-sealed label store, and
  // the first vault.meta carries the membership wrap that it enabled.
  EXPECT_EQ(fs::file_size(vault / "vault.meta"), 417u);
  EXPECT_TRUE(fs::exists(vault / "vault.attachments"));
  const auto sealed_prefs = fs::file_size(vault / "vault.prefs");
  fs::path account_key = root_ / "data" / "quvant.desktop" / "device-keys" / "account-record.dpapi";
  ASSERT_TRUE(fs::exists(account_key));
  EXPECT_GT(fs::file_size(account_key), 32u + 24u);

  EXPECT_EQ(s.call("vault-recover|resolve_vault_by_account_number", {{"accountNumber", ticket["ok"]["account_number"]}}),
            (json{{"ok", id}}));
  EXPECT_EQ(s.call("vault-unlock|lock", json::object()), (json{{"ok", nullptr}}));
  EXPECT_EQ(s.call("vault-unlock|unlock", {{"vaultId", id}, {"password", "first password 1"}}), (json{{"ok", nullptr}}));
  // The first preferences document opens with the vault's keys: a write
  // reads it, changes it and seals it again.
  EXPECT_TRUE(s.call("prefs|prefs_read", json::object()).contains("ok"));
  EXPECT_FALSE(s.call("prefs|set_daily_folder", {{"folder", "Journal"}}).contains("error"));
  EXPECT_EQ(s.call("prefs|prefs_read", json::object())["ok"]["daily_folder"], "Journal");
  EXPECT_NE(fs::file_size(vault / "vault.prefs"), sealed_prefs);
  EXPECT_EQ(s.call("vault-change-password|change_password",
                   {{"currentPassword", "first password 1"}, {"newPassword", "second password 2"}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(s.call("vault-unlock|lock", json::object()), (json{{"ok", nullptr}}));
  EXPECT_EQ(s.call("vault-unlock|unlock", {{"vaultId", id}, {"password", "first password 1"}}),
            (json{{"error", {{"kind", "InvalidCredentialOrVault"}}}}));
  EXPECT_EQ(s.call("vault-unlock|unlock", {{"vaultId", id}, {"password", "second password 2"}}), (json{{"ok", nullptr}}));

  // A PIN while unlocked, then a quick unlock after a lock.
  EXPECT_EQ(s.call("quick-unlock|quick_unlock_setup_pin", {{"pin", "246810"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(s.call("vault-unlock|lock", json::object()), (json{{"ok", nullptr}}));
  EXPECT_EQ(s.call("quick-unlock|quick_unlock_with_pin", {{"pin", "111111"}, {"vaultId", id}}),
            (json{{"error", {{"kind", "WrongCredential"}, {"detail", {{"remaining", 4}}}}}}));
  EXPECT_EQ(s.call("quick-unlock|quick_unlock_with_pin", {{"pin", "246810"}, {"vaultId", id}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(s.call("vault-unlock|lock", json::object()), (json{{"ok", nullptr}}));

  // Recovery by phrase with a new password; the PIN is gone afterwards.
  EXPECT_EQ(s.call("vault-recover|recover_with_phrase", {{"vaultId", id}, {"phrase", phrase}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(s.call("vault-recover|complete_recovery", {{"vaultId", id}, {"newPassword", "third password 3"}}),
            (json{{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(vault / "vault.quickunlock"));
  EXPECT_EQ(s.call("vault-unlock|lock", json::object()), (json{{"ok", nullptr}}));
  EXPECT_EQ(s.call("vault-unlock|unlock", {{"vaultId", id}, {"password", "second password 2"}}),
            (json{{"error", {{"kind", "InvalidCredentialOrVault"}}}}));
  EXPECT_EQ(s.call("vault-unlock|unlock", {{"vaultId", id}, {"password", "third password 3"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(s.call("quick-unlock|quick_unlock_setup_biometric", json::object()),
            (json{{"error", {{"kind", "HardwareUnavailable"}}}}));

  // Hiding names erases the account record and its sealed key.
  EXPECT_EQ(s.call("vault-label|set_hide_vault_names", {{"hidden", true}}), (json{{"ok", {{"hidden", true}}}}));
  EXPECT_FALSE(fs::exists(account_key));
  EXPECT_EQ(s.call("vault-label|hide_vault_names", json::object()), (json{{"ok", {{"hidden", true}}}}));
  // Deleting the vault takes it off the device.
  EXPECT_EQ(s.call("vault-delete|vault_delete", {{"vaultId", id}}), (json{{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(vault));
}

TEST_F(ShellLifecycle, SealedLabelIsShownAndNeverDroppedForALockedOrAbsentKeyring) {
  const std::string password = "label password 1";
  std::string id;
  fs::path vault, label_file;
  {
    HeadlessSession s(root_);
    json ticket = s.call("vault-creation|begin", {{"password", password}});
    ASSERT_TRUE(ticket.contains("ok")) << ticket.dump();
    json committed = s.call("vault-creation|commit", {{"sessionToken", ticket["ok"]["session_token"]}});
    ASSERT_TRUE(committed.contains("ok")) << committed.dump();
    id = committed["ok"];
    vault = root_ / "data" / "quvant.desktop" / "vaults" / id;
    label_file = vault / "vault.label";
    EXPECT_EQ(s.call("vault-unlock|lock", json::object()), (json{{"ok", nullptr}}));
    write_prefs_with_label(vault, password, "Field notes");
    // The unlock writes the label back, sealed under this device's label key.
    EXPECT_EQ(s.call("vault-unlock|unlock", {{"vaultId", id}, {"password", password}}), (json{{"ok", nullptr}}));
    for (int i = 0; i < 200 && !fs::exists(label_file); ++i) usleep(25'000);
    ASSERT_TRUE(fs::exists(label_file));
    EXPECT_TRUE(fs::exists(root_ / "data" / "quvant.desktop" / "device-keys" / (id + ".dpapi")));
  }
  const Bytes record = read_file_bytes(label_file);
  const std::string plain = "Field notes";
  EXPECT_EQ(std::search(record.begin(), record.end(), plain.begin(), plain.end()), record.end());

  auto listed = [&](Keyring keyring) {
    HeadlessSession s(root_, keyring);
    json list = s.call("vault-unlock|vault_list", json::object());
    EXPECT_TRUE(list.contains("ok") && list["ok"].size() == 1) << list.dump();
    return list.contains("ok") && list["ok"].size() == 1 ? list["ok"][0] : json();
  };
  // A new process reads the label from the sealed file alone.
  json entry = listed(Keyring::Unlocked);
  EXPECT_EQ(entry["id"], id);
  EXPECT_EQ(entry["label"], "Field notes");
  // A locked or absent keyring hides the label and keeps its file as it is.
  for (Keyring keyring : {Keyring::Locked, Keyring::Absent}) {
    EXPECT_EQ(listed(keyring)["label"], nullptr) << int(keyring);
    ASSERT_TRUE(fs::exists(label_file)) << int(keyring);
    EXPECT_EQ(read_file_bytes(label_file), record) << int(keyring);
  }
  // Nothing replaced the keyring's key meanwhile: the label still opens.
  EXPECT_EQ(listed(Keyring::Unlocked)["label"], "Field notes");
}

}  // namespace
