// The owner's two devices of one account for the move into shared form:
// A, which made and enrolled a single-owner vault before any person
// existed, and B, which joined the account; then the owner's person, set
// up on A and joined on B. Through zuvo_headless against zuvo_test_server.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/synccycle/sync_steps.h"
#include "desktop/synccycle/two_devices.h"

namespace zuvo::sharemigrate_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using synccycle_test::Device;
using synccycle_test::kPassword;
using syncsteps_test::file_bytes;
using syncsteps_test::file_text;
using syncsteps_test::kCheap;

class OwnerDevices : public synccycle_test::TwoDevices {
 protected:
  json account() { return server_->control(sync::HttpMethod::Get, "/account/" + account_hex()); }
  // A's vault folder, also while A is not running.
  fs::path a_vault() const { return dir_ / "a" / "data" / "quvant.desktop" / "vaults" / id_a_; }
  fs::path b_vault() const { return dir_ / "b" / "data" / "quvant.desktop" / "vaults" / id_b_; }
  json sync_state() { return json::parse(file_text(a_vault() / "sync-state.json")); }
  // B joins the account; both devices take the person at the test's cost.
  void join_b_cheap(std::vector<std::string> env = kCheap) {
    server_->control(sync::HttpMethod::Post, "/account", {{"account_hash_hex", account_hex()}, {"auto_approve", true}});
    b_ = std::make_unique<Device>(dir_ / "b", std::move(env));
    json joined = b_->ok("sync|sync_join_account",
                         {{"serverUrl", server_->plain_url()}, {"accountNumber", number_}, {"password", kPassword}});
    ASSERT_TRUE(joined.is_object());
    id_b_ = joined["vault_id"];
  }
  // A's person: set up, registered and unlocked.
  void person_on_a() {
    json made = a_->ok("sync|sync_person_setup");
    phrase_ = made.value("phrase", "");
    person_ = made.value("person_id_hex", "");
    json registered = a_->ok("sync|sync_person_register", {{"phrase", phrase_}});
    EXPECT_EQ(registered["approved"], true) << registered.dump();
    unlock_person(*a_);
  }
  // B joins the same person (the person's account approves new devices).
  void person_on_b() {
    server_->control(sync::HttpMethod::Post, "/account", {{"account_hash_hex", person_}, {"auto_approve", true}});
    b_->ok("sync|sync_person_join_device",
           {{"personIdHex", person_}, {"endpointUrl", server_->plain_url()}, {"phrase", phrase_}});
    EXPECT_EQ(b_->ok("sync|sync_person_claim_device")["approved"], true);
  }
  void unlock_person(Device& d) {
    if (d.ok("sync|sync_person_status")["identity_unlocked"] != true)
      d.ok("sync|sync_person_unlock", {{"phrase", phrase_}});
  }
  // The device started again as a person starts it: pointed at the server,
  // its vault unlocked with the password and its person unlocked.
  Device& start(std::unique_ptr<Device>& slot, const char* name, const std::string& vault_id,
                std::vector<std::string> env) {
    slot.reset();
    slot = std::make_unique<Device>(dir_ / name, std::move(env));
    slot->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    slot->ok("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", kPassword}});
    unlock_person(*slot);
    return *slot;
  }
  // B's cycle meets A's re-based head, stages the shared vault.meta and
  // locks the vault; the password unlock adopts it. Answers whether B holds
  // the shared record afterwards.
  bool b_takes_the_move() {
    json staged = b_->ok("sync|sync_now");
    if (!fs::exists(b_vault() / "vault.meta.incoming")) {
      ADD_FAILURE() << "B staged no newer vault.meta: " << staged.dump();
      return false;
    }
    if (b_->ok("vault-unlock|vault_is_unlocked") == true) b_->ok("vault-unlock|lock");
    b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
    unlock_person(*b_);
    return !fs::exists(b_vault() / "vault.meta.incoming");
  }
  std::string phrase_, person_;
};

}  // namespace zuvo::sharemigrate_test
