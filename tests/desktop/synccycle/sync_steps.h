// Helpers of the tests of the sync steps as peers meet them: two devices
// of one account or persons sharing a vault, through zuvo_headless against
// zuvo_test_server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/sharing/shared_vault.h"
#include "desktop/synccycle/two_devices.h"
#include "protocol/base64.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::syncsteps_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using synccycle_test::Device;
using synccycle_test::kPassword;
using sharing_test::file_text;
using sharing_test::kCheap;

inline Bytes file_bytes(const fs::path& p) {
  const std::string t = file_text(p);
  return Bytes(t.begin(), t.end());
}

// The same extended record as a "ZUV8" one, which holds no recovery wrap.
inline std::optional<Bytes> as_zuv8(ByteView meta) {
  auto ext = parse_vault_meta_ext(meta);
  if (!ext) return std::nullopt;
  ext->base.recovery_salt = {};
  ext->base.recovery_wrap_nonce = {};
  ext->base.recovery_wrap = {};
  auto bytes = encode_vault_meta_gen8(*ext);
  if (!bytes) return std::nullopt;
  return *bytes;
}

// Until `text` is in the device's log, for at most a minute.
inline bool logged(const fs::path& root, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (headless_test::read_log(root).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A device again on a still clock, so only the test's cycles run there.
inline std::unique_ptr<Device> still_device(const fs::path& root) {
  std::vector<std::string> env = kCheap;
  env.push_back("ZUVO_TEST_CLOCK=manual");
  return std::make_unique<Device>(root, env);
}

// Two devices of one account; their vault.meta on the server.
class AccountSteps : public synccycle_test::TwoDevices {
 protected:
  json account() { return server_->control(sync::HttpMethod::Get, "/account/" + account_hex()); }
  std::string served_meta() { return account().value("vault_meta_b64", ""); }
  void serve_meta(const Bytes& meta) {
    server_->control(sync::HttpMethod::Post, "/tamper",
                     {{"account_hash_hex", account_hex()}, {"vault_meta_b64", base64_encode(meta)}});
  }
  void still(std::unique_ptr<Device>& d, const char* name, const std::string& vault) {
    d.reset();
    d = still_device(dir_ / name);
    d->ok("vault-unlock|unlock", {{"vaultId", vault}, {"password", kPassword}});
  }
  void join_b_cheap() {
    server_->control(sync::HttpMethod::Post, "/account", {{"account_hash_hex", account_hex()}, {"auto_approve", true}});
    b_ = std::make_unique<Device>(dir_ / "b", kCheap);
    json joined = b_->ok("sync|sync_join_account",
                         {{"serverUrl", server_->plain_url()}, {"accountNumber", number_}, {"password", kPassword}});
    ASSERT_TRUE(joined.is_object());
    id_b_ = joined["vault_id"];
  }
};

// O's person vault shared with M: O's device, M's, and one more.
class PersonSteps : public sharing_test::SharedVault {
 protected:
  // O's vault, its namespace, and M's copy of it once M accepted and synced.
  void share_with_m(std::string& o_vault, std::string& ns, std::string& m_vault) {
    o_ = person("o");
    m_ = person("m");
    o_vault = owner_vault(o_, ns);
    o_.device->create("# Plans\n");
    o_.device->sync();
    ASSERT_TRUE(invite(*o_.device, m_.code).contains("ok"));
    o_.device->sync();
    json accepted = accept(m_, m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
    ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
    m_vault = accepted["ok"].value("vault_id", "");
    EXPECT_EQ(m_.device->sync()["state"], "idle");
  }
};

}  // namespace zuvo::syncsteps_test
