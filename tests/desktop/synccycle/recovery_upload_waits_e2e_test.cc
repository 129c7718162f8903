// A recovery whose vault.meta upload waits for the next cycle, on a vault
// that has not yet agreed a record with the server: that cycle keeps the
// new password, whichever wrapped key is greater.
#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

std::string meta_of(Device& d, const std::string& id) { return sync_test::read_text(d.vault(id) / "vault.meta"); }

// The password-wrapped root key of a record (bytes 89..152), the part of
// it the cycle's tie-break compares.
std::string wrapped_key(const std::string& meta) { return meta.size() >= 153 ? meta.substr(89, 64) : std::string(); }

TEST_F(TwoDevices, ARecoveryWhoseUploadWaitsOnAVaultWithNoBaselineYetIsWhatTheNextCycleKeeps) {
  // A's loop runs no cycle of its own before the recovery.
  a_ = std::make_unique<Device>(dir_ / "a", std::vector<std::string>{"ZUVO_TEST_CLOCK=manual"});
  json ticket = a_->ok("vault-creation|begin", {{"password", kPassword}});
  ASSERT_TRUE(ticket.is_object());
  number_ = ticket["account_number"];
  std::string phrase;
  for (const auto& w : ticket["phrase"]) phrase += (phrase.empty() ? "" : " ") + w.get<std::string>();
  id_a_ = a_->ok("vault-creation|commit", {{"sessionToken", ticket["session_token"]}}).get<std::string>();
  a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
  a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  ASSERT_EQ(a_->ok("sync|sync_enroll", {{"accountNumber", number_}, {"credential", kPassword},
                                        {"credentialKind", "password"}})["approved"],
            true);
  join_b();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path state = a_->vault(id_a_) / "sync-state.json";
  ASSERT_TRUE(json::parse(sync_test::read_text(state))["meta_baseline_hex"].is_null());
  auto served_meta = [&] {
    const json account = server_->control(sync::HttpMethod::Get, "/account/" + account_hex());
    auto meta = base64_decode_strict(account.value("vault_meta_b64", std::string()));
    return meta ? std::string(meta->begin(), meta->end()) : std::string();
  };
  const std::string served = served_meta();
  ASSERT_TRUE(served == meta_of(*a_, id_a_));

  // Every upload refused: each recovery is left to the next cycle. Recovered
  // again until the server's older record holds the greater wrapped key.
  server_->fault({{"method", "PUT"}, {"path", "/vault.meta"}, {"status", 503}, {"count", -1}});
  std::string password = kPassword;
  for (int n = 0; n < 40 && (n == 0 || wrapped_key(served) <= wrapped_key(meta_of(*a_, id_a_))); ++n) {
    const std::string next = "recovered on a, try " + std::to_string(n);
    a_->ok("vault-unlock|lock", {{"vaultId", id_a_}});
    a_->ok("vault-recover|recover_with_phrase", {{"vaultId", id_a_}, {"phrase", phrase}});
    a_->ok("vault-recover|complete_recovery", {{"vaultId", id_a_}, {"newPassword", next}});
    password = next;
  }
  ASSERT_GT(wrapped_key(served), wrapped_key(meta_of(*a_, id_a_)));
  ASSERT_TRUE(fs::exists(a_->vault(id_a_) / "vault.meta-dirty"));
  server_->clear_faults();

  ASSERT_EQ(a_->sync()["state"], "idle");
  EXPECT_TRUE(served_meta() == meta_of(*a_, id_a_));
  ASSERT_EQ(b_->sync()["state"], "idle");
  for (Device* d : {a_.get(), b_.get()}) {
    const std::string& id = d == a_.get() ? id_a_ : id_b_;
    d->call("vault-unlock|lock", {{"vaultId", id}});
    EXPECT_EQ(d->call("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}})["error"]["kind"],
              "InvalidCredentialOrVault");
    EXPECT_TRUE(d->call("vault-unlock|unlock", {{"vaultId", id}, {"password", password}}).contains("ok"))
        << (d == a_.get() ? "A" : "B");
  }
}

}  // namespace
}  // namespace zuvo::synccycle_test
