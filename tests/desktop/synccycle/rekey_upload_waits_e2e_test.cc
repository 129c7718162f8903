// Re-keys (a password change, a recovery) beside a device's first cycle
// after its enrolment: one whose upload waits for that cycle is taken as
// this device's change, and one made on the other device before it is taken
// as the server's, whichever wrapped key is greater; the new password opens
// both devices.
#include <functional>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

std::string meta_of(Device& d, const std::string& id) { return sync_test::read_text(d.vault(id) / "vault.meta"); }

// The password-wrapped root key of a record (bytes 89..152), the part of
// it the cycle's tie-break compares.
std::string wrapped_key(const std::string& meta) { return meta.size() >= 153 ? meta.substr(89, 64) : std::string(); }

class RekeyUploadWaits : public TwoDevices {
 protected:
  // A, its loop running no cycle of its own, creates vaults until one's
  // wrapped key begins at 0x80 or above, so that a re-key soon gives one
  // below it; that vault is enrolled and B joins it. Answers its phrase.
  std::string enrol_both_with_a_high_key() {
    a_ = std::make_unique<Device>(dir_ / "a", std::vector<std::string>{"ZUVO_TEST_CLOCK=manual"});
    std::string phrase;
    for (int n = 0; n < 30 && (n == 0 || static_cast<unsigned char>(wrapped_key(meta_of(*a_, id_a_))[0]) < 0x80); ++n) {
      json ticket = a_->ok("vault-creation|begin", {{"password", kPassword}});
      if (!ticket.is_object()) return "";
      number_ = ticket["account_number"];
      phrase.clear();
      for (const auto& w : ticket["phrase"]) phrase += (phrase.empty() ? "" : " ") + w.get<std::string>();
      id_a_ = a_->ok("vault-creation|commit", {{"sessionToken", ticket["session_token"]}}).get<std::string>();
    }
    a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
    a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    EXPECT_EQ(a_->ok("sync|sync_enroll", {{"accountNumber", number_}, {"credential", kPassword},
                                          {"credentialKind", "password"}})["approved"],
              true);
    join_b();
    return phrase;
  }

  std::string served_meta() {
    const json account = server_->control(sync::HttpMethod::Get, "/account/" + account_hex());
    auto meta = base64_decode_strict(account.value("vault_meta_b64", std::string()));
    return meta ? std::string(meta->begin(), meta->end()) : std::string();
  }

  // With A's record served and its baseline forgotten, every upload refused:
  // each re-key (`rekey(n)`, answering the new password) is left to the
  // next cycle, and A re-keys again until the server's older record holds
  // the greater wrapped key. Then one cycle on each device, after which
  // only the last password opens either.
  void expect_the_next_cycle_keeps(const std::function<std::string(int)>& rekey) {
    // As a vault enrolled where the server already held its record (a
    // restored copy, a migrated vault) has none.
    const fs::path state = a_->vault(id_a_) / "sync-state.json";
    json recorded = json::parse(sync_test::read_text(state));
    ASSERT_TRUE(recorded.contains("meta_baseline_hex"));
    recorded.erase("meta_baseline_hex");
    write_text(state, recorded.dump());
    const std::string served = served_meta();
    ASSERT_TRUE(served == meta_of(*a_, id_a_));

    server_->fault({{"method", "PUT"}, {"path", "/vault.meta"}, {"status", 503}, {"count", -1}});
    std::string password;
    for (int n = 0; n < 40 && (n == 0 || wrapped_key(served) <= wrapped_key(meta_of(*a_, id_a_))); ++n)
      password = rekey(n);
    ASSERT_GT(wrapped_key(served), wrapped_key(meta_of(*a_, id_a_)));
    ASSERT_TRUE(fs::exists(a_->vault(id_a_) / "vault.meta-dirty"));
    server_->clear_faults();

    ASSERT_EQ(a_->sync()["state"], "idle");
    EXPECT_TRUE(served_meta() == meta_of(*a_, id_a_));
    expect_only_it_opens_both(password);
  }

  // After a cycle on B, `password` opens both devices and the first one
  // neither.
  void expect_only_it_opens_both(const std::string& password) {
    ASSERT_EQ(b_->sync()["state"], "idle");
    for (Device* d : {a_.get(), b_.get()}) {
      const std::string& id = d == a_.get() ? id_a_ : id_b_;
      d->call("vault-unlock|lock", {{"vaultId", id}});
      EXPECT_EQ(d->call("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}})["error"]["kind"],
                "InvalidCredentialOrVault")
          << (d == a_.get() ? "A" : "B");
      EXPECT_TRUE(d->call("vault-unlock|unlock", {{"vaultId", id}, {"password", password}}).contains("ok"))
          << (d == a_.get() ? "A" : "B");
    }
  }
};

TEST_F(RekeyUploadWaits, APasswordChangeOnAVaultWithNoBaselineYetIsWhatTheNextCycleKeeps) {
  enrol_both_with_a_high_key();
  ASSERT_FALSE(HasFatalFailure());
  std::string password = kPassword;
  expect_the_next_cycle_keeps([&](int n) {
    const std::string next = "changed on a, try " + std::to_string(n);
    a_->ok("vault-change-password|change_password", {{"currentPassword", password}, {"newPassword", next}});
    return password = next;
  });
}

TEST_F(RekeyUploadWaits, ARecoveryOnAVaultWithNoBaselineYetIsWhatTheNextCycleKeeps) {
  const std::string phrase = enrol_both_with_a_high_key();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(phrase.empty());
  expect_the_next_cycle_keeps([&](int n) {
    const std::string next = "recovered on a, try " + std::to_string(n);
    a_->ok("vault-unlock|lock", {{"vaultId", id_a_}});
    a_->ok("vault-recover|recover_with_phrase", {{"vaultId", id_a_}, {"phrase", phrase}});
    a_->ok("vault-recover|complete_recovery", {{"vaultId", id_a_}, {"newPassword", next}});
    return next;
  });
}

// B changes the password before A, which put the record up at its
// enrolment, has run a cycle: A's first cycle takes B's record, even where
// A's own holds the greater wrapped key.
TEST_F(RekeyUploadWaits, APasswordChangedElsewhereBeforeTheFirstCycleIsWhatThatCycleTakes) {
  enrol_both_with_a_high_key();
  ASSERT_FALSE(HasFatalFailure());
  const std::string enrolled = meta_of(*a_, id_a_);
  ASSERT_TRUE(served_meta() == enrolled);
  std::string password = kPassword;
  for (int n = 0; n < 40 && (n == 0 || wrapped_key(served_meta()) >= wrapped_key(enrolled)); ++n) {
    const std::string next = "changed on b, try " + std::to_string(n);
    b_->ok("vault-change-password|change_password", {{"currentPassword", password}, {"newPassword", next}});
    password = next;
  }
  ASSERT_LT(wrapped_key(served_meta()), wrapped_key(enrolled));
  ASSERT_TRUE(meta_of(*a_, id_a_) == enrolled) << "A's own loop ran a cycle";

  ASSERT_EQ(a_->sync()["state"], "idle");
  EXPECT_TRUE(served_meta() == meta_of(*a_, id_a_));
  expect_only_it_opens_both(password);
}

}  // namespace
}  // namespace zuvo::synccycle_test
