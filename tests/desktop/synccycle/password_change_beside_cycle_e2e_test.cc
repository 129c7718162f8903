// A password change made while a cycle is taking the server's vault.meta:
// whatever the change answers, the record on the device is the one that
// answer promises.
#include <chrono>
#include <thread>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

std::string meta_of(Device& d, const std::string& id) { return sync_test::read_text(d.vault(id) / "vault.meta"); }

// A command line whose answer comes tagged with `tag`, while later lines run.
json tagged(const char* tag, const std::string& cmd, json args = json::object()) {
  json line = json::parse(headless_test::call(cmd, std::move(args)).dump());
  line["async"] = tag;
  return line;
}

TEST_F(TwoDevices, APasswordChangeDuringTheCyclesAdoptionKeepsTheRecordItAnswersFor) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  for (Device* d : {a_.get(), b_.get(), a_.get()}) ASSERT_EQ(d->sync()["state"], "idle");
  const std::string note = a_->create("# Kept through both changes\n");
  ASSERT_EQ(a_->sync()["state"], "idle");
  restart_on_manual_clock(a_, "a", id_a_);
  const std::string before = meta_of(*a_, id_a_);

  // B changes the password; the server holds B's record now.
  const std::string on_b = "password made on b 8";
  b_->ok("vault-change-password|change_password", {{"currentPassword", kPassword}, {"newPassword", on_b}});
  b_->end();
  b_.reset();

  // A's cycle has read its own record and waits for the server's.
  server_->fault({{"method", "GET"}, {"path", "/vault.meta"}, {"hold", true}});
  const json rule = server_->control(sync::HttpMethod::Get, "/faults")["rules"][0];
  a_->post_line(tagged("cycle", "sync|sync_now"));
  bool held = false;
  for (int i = 0; i < 3000 && !held; ++i) {
    held = server_->control(sync::HttpMethod::Get, "/faults")["rules"][0].value("hits", 0) > 0;
    if (!held) {
      ASSERT_FALSE(a_->answer_waiting(20)) << "A's cycle ended before it asked for vault.meta";
    }
  }
  ASSERT_TRUE(held);
  ASSERT_EQ(meta_of(*a_, id_a_), before);

  const std::string on_a = "password made on a 9";
  a_->post_line(tagged("change", "vault-change-password|change_password",
                       {{"currentPassword", kPassword}, {"newPassword", on_a}}));
  // A change that does not wait for the cycle writes its record while the
  // answer is held; one that waits writes nothing until it is let go.
  for (int i = 0; i < 750 && meta_of(*a_, id_a_) == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server_->control(sync::HttpMethod::Delete, "/faults/" + std::to_string(rule["id"].get<uint64_t>()));

  // The two answers, in whichever order they come.
  json change;
  for (int i = 0; i < 2; ++i) {
    json answer = a_->receive();
    ASSERT_TRUE(answer.is_object());
    if (answer.value("async", "") == "change") change = answer;
  }
  ASSERT_FALSE(change.is_null());

  const std::string kept = change.contains("ok") ? on_a : on_b;
  a_->call("vault-unlock|lock", {{"vaultId", id_a_}});
  ASSERT_TRUE(a_->call("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kept}}).contains("ok"))
      << "the change answered " << change.dump();
  EXPECT_EQ(a_->read(note), "# Kept through both changes\n");
  // After a cycle the server and A agree on that record.
  ASSERT_EQ(a_->sync()["state"], "idle");
  const json account = server_->control(sync::HttpMethod::Get, "/account/" + account_hex());
  auto served = base64_decode_strict(account.value("vault_meta_b64", std::string()));
  ASSERT_TRUE(served);
  EXPECT_EQ(std::string(served->begin(), served->end()), meta_of(*a_, id_a_));
}

}  // namespace
}  // namespace zuvo::synccycle_test
