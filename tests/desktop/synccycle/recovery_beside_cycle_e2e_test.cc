// A recovery completed while a cycle that began before the vault was locked
// is still under way, through zuvo_headless against zuvo_test_server: the
// cycle, held where it writes the record it adopts from the server, must
// not put that record over the recovered one.
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "desktop/scratch_root.h"
#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

using headless_test::wait_for;

class RecoveryBesideCycle : public TwoDevices {
 protected:
  static json async_line(const std::string& cmd, const json& args, const std::string& tag) {
    return json{{"cmd", "plugin:" + cmd}, {"args", args}, {"window", "main"}, {"async", tag}};
  }
};

// B changes the password; A's cycle, on its manual clock so that only the
// test's cycle runs there, is held as it adopts B's record. Meanwhile A is
// locked and recovered with the phrase under a third password. Once the
// cycle goes on, that password opens both devices and B's opens neither.
TEST_F(RecoveryBesideCycle, TheRecoveredPasswordStillOpensTheVaultOnceTheCycleGoesOn) {
  const fs::path gate = dir_ / "adoption-gate";
  a_ = std::make_unique<Device>(
      dir_ / "a", std::vector<std::string>{"ZUVO_TEST_CLOCK=manual", "ZUVO_TEST_REMOVAL_STOP=hold:meta_adoption:" +
                                                                         gate.string()});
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
  ASSERT_EQ(a_->sync()["state"], "idle");

  const std::string on_b = "changed on b 1", recovered = "recovered on a 1";
  b_->ok("vault-change-password|change_password", {{"currentPassword", kPassword}, {"newPassword", on_b}});
  a_->post_line(async_line("sync|sync_now", json::object(), "cycle"));
  ASSERT_TRUE(wait_for([&] { return fs::exists(gate.string() + ".held"); })) << "A's cycle adopted no record";
  const fs::path meta_a = a_->vault(id_a_) / "vault.meta";
  const std::string before = sync_test::read_text(meta_a);

  a_->ok("vault-unlock|lock", {{"vaultId", id_a_}});
  a_->ok("vault-recover|recover_with_phrase", {{"vaultId", id_a_}, {"phrase", phrase}});
  a_->post_line(async_line("vault-recover|complete_recovery", {{"vaultId", id_a_}, {"newPassword", recovered}},
                           "recovery"));
  // The recovery either writes its record while the cycle is held or
  // waits for the cycle.
  ASSERT_TRUE(wait_for([&] {
    return sync_test::read_text(meta_a) != before ||
           test_scratch::read_log(dir_ / "a").find("recovery_waits_for_cycle") != std::string::npos;
  }));
  std::ofstream(gate) << "open\n";
  std::map<std::string, json> answers;
  while (answers.size() < 2) {
    json line = a_->receive();
    ASSERT_TRUE(line.contains("async")) << line.dump();
    answers[line["async"]] = line;
  }
  ASSERT_TRUE(answers["recovery"].contains("ok")) << answers["recovery"].dump();
  EXPECT_TRUE(answers["cycle"].contains("ok")) << answers["cycle"].dump();

  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  for (Device* d : {a_.get(), b_.get()}) {
    SCOPED_TRACE(d == a_.get() ? "A" : "B");
    const std::string& id = d == a_.get() ? id_a_ : id_b_;
    d->call("vault-unlock|lock", {{"vaultId", id}});
    EXPECT_EQ(d->call("vault-unlock|unlock", {{"vaultId", id}, {"password", on_b}})["error"]["kind"],
              "InvalidCredentialOrVault");
    EXPECT_TRUE(d->call("vault-unlock|unlock", {{"vaultId", id}, {"password", recovered}}).contains("ok"));
  }
}

}  // namespace
}  // namespace zuvo::synccycle_test
