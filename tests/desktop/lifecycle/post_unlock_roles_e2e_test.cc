// What an unlock brings up to date on the real host: an older "ZUV5"
// vault.meta gains its membership wrap, sealing the id of the local account
// that now lists the vault, and the person binding of the person this
// device registered; a shared vault whose binding row names this device
// while the device key store has lost its key is reported at unlock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "desktop/synccycle/sync_steps.h"
#include "desktop/sharing/shared_vault.h"
#include "protocol/aead.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta.h"

namespace zuvo::post_unlock_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using synccycle_test::Device;
using synccycle_test::kPassword;

fs::path app_folder(const fs::path& device) { return device / "data" / "quvant.desktop"; }

Bytes meta_of(const fs::path& vault) { return sharing_test::bytes_of(sharing_test::file_text(vault / "vault.meta")); }

// The 16 bytes a wrap of the record seals under the root key's membership
// subkey; none when it does not open.
std::optional<std::string> opened_hex(const Key32& root_key, const Nonce24& nonce, const Sealed16& wrap,
                                      const Bytes& aad) {
  Key32 sub = derive_subkey_v2(root_key.span(), SubkeyLabel::Membership);
  auto opened = aead_open(sub.span(), nonce, wrap, aad);
  if (!opened) return std::nullopt;
  return hex_lower(opened->view());
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) out.push_back(line);
  return out;
}

class PostUnlockRoles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!synccycle_test::have("dbus-run-session") || !synccycle_test::have("gnome-keyring-daemon"))
      GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed (scripts/packages.d/lifecycle.txt)";
    dir_ = sync_test::make_temp_dir("post-unlock-roles");
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "kept " << dir_ << "\n";
    else if (!dir_.empty()) headless_test::remove_root(dir_);
  }
  fs::path dir_;
};

// A "ZUV5" record written without a membership wrap or a person binding,
// unlocked with and without a person on the device and with vault names
// hidden: the account record links the vault unless names are hidden, and
// the binding follows only a record whose person id is 32 lowercase digits.
TEST_F(PostUnlockRoles, AnOlderRecordGainsItsMembershipWrapAndPersonBindingAtUnlock) {
  enum class Person { None, Registered, UpperCaseId };
  struct Case {
    const char* name;
    Person person;
    bool names_hidden;
    bool linked;
    bool bound;
  };
  const Case cases[] = {
      {"no person", Person::None, false, true, false},
      {"a person of this device", Person::Registered, false, true, true},
      {"a person id in upper case", Person::UpperCaseId, false, true, false},
      {"vault names hidden", Person::Registered, true, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_ / ("d" + std::to_string(n++));
    const auto written = unlock_test::write_vault(unlock_test::Gen::ZUV5, kPassword);
    const auto before = parse_vault_meta(written.meta);
    ASSERT_TRUE(before);
    ASSERT_TRUE(std::holds_alternative<std::monostate>(before->membership));
    ASSERT_FALSE(before->person_binding);
    const std::string id = vault_id_to_string(*new_uuid_v7());
    const fs::path vault = headless_test::add_vault(root, id, written);

    Device d(root, sharing_test::kCheap);
    std::string person_hex;
    if (c.person != Person::None) {
      person_hex = d.ok("sync|sync_person_setup").value("person_id_hex", "");
      ASSERT_EQ(person_hex.size(), 32u);
    }
    if (c.person == Person::UpperCaseId) {
      const fs::path auth = app_folder(root) / "person-auth.json";
      json record = json::parse(sharing_test::file_text(auth));
      std::string upper = record["person_id_hex"];
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
      ASSERT_NE(upper, person_hex);
      record["person_id_hex"] = upper;
      synccycle_test::write_text(auth, record.dump(2));
    }
    if (c.names_hidden) d.ok("vault-label|set_hide_vault_names", {{"hidden", true}});
    d.ok("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}});

    const Bytes after_bytes = meta_of(vault);
    const auto after = parse_vault_meta(after_bytes);
    ASSERT_TRUE(after);
    const json accounts = d.ok("account|account_list");
    if (c.linked) {
      const auto* wrap = std::get_if<MembershipWrap>(&after->membership);
      ASSERT_TRUE(wrap) << "no membership wrap";
      ASSERT_EQ(accounts.size(), 1u) << accounts.dump();
      EXPECT_EQ(accounts[0]["vaults"], json::array({id})) << accounts.dump();
      EXPECT_EQ(opened_hex(written.root_key, wrap->membership_nonce, wrap->membership_wrap,
                           membership_wrap_aad(after->vault_id.span())),
                accounts[0].value("id", ""));
    } else {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(after->membership));
      EXPECT_EQ(accounts, json::array()) << accounts.dump();
    }
    if (c.bound) {
      ASSERT_TRUE(after->person_binding) << "no person binding";
      EXPECT_EQ(opened_hex(written.root_key, after->person_binding->binding_nonce, after->person_binding->binding_wrap,
                           person_binding_aad(after->vault_id.span())),
                person_hex);
    } else {
      EXPECT_FALSE(after->person_binding);
    }
    // The upgraded record still opens, and a second unlock finds nothing
    // left to change: the same bytes and the same account.
    d.ok("vault-unlock|lock");
    d.ok("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}});
    EXPECT_EQ(meta_of(vault), after_bytes);
    EXPECT_EQ(d.ok("account|account_list"), accounts);
  }
}

// O's device holds a signed binding row for a shared vault. With the person
// identity locked the unlock cannot claim the row again; while the device
// key is in its store nothing is said, and once the store has lost it the
// unlock warns that the row names a key this device no longer holds.
class PostUnlockOrphan : public sharing_test::SharedVault {};

TEST_F(PostUnlockOrphan, ABoundDeviceWhoseKeyStoreLostItsKeyIsReportedAtUnlock) {
  o_ = person("o");
  Device& o = *o_.device;
  const std::string id = vault_id_to_string(*new_uuid_v7());
  headless_test::add_vault(dir_ / "o", id, unlock_test::write_vault(unlock_test::Gen::ZUV6, kPassword));
  o.ok("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}});
  if (o.ok("sync|sync_person_status")["identity_unlocked"] != true)
    o.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
  ASSERT_TRUE(fs::exists(o.vault(id) / "vault.device-bindings")) << "no binding row was claimed";
  const fs::path key_file = app_folder(dir_ / "o") / "device-key.dpapi";
  ASSERT_TRUE(fs::exists(key_file));

  o.ok("sync|sync_person_lock");
  auto unlock_again = [&] {
    o.ok("vault-unlock|lock");
    o.ok("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}});
  };
  unlock_again();  // the key is still there
  fs::remove(key_file);
  unlock_again();
  ASSERT_TRUE(syncsteps_test::logged(dir_ / "o", "device_binding_orphan_suspected"));
  o_.device.reset();  // every line is in the log once the program has ended

  const std::string log = headless_test::read_log(dir_ / "o");
  const auto lines = lines_with(log, "device_binding_orphan_suspected");
  ASSERT_EQ(lines.size(), 1u) << log;
  for (const char* part : {"a binding row NAMING this device publishes a signing key that the key store does not hold",
                           "key_missing_while_bound", "vault_unlock", "identity_unlock_would_fix"})
    EXPECT_NE(lines[0].find(part), std::string::npos) << part << "\n" << lines[0];
  EXPECT_FALSE(fs::exists(key_file)) << "the check creates no key";
}

}  // namespace
}  // namespace zuvo::post_unlock_test
