// The owner O removes member K from a shared vault of 3,000 notes, both
// devices' own sync loops running as in real use. The re-key of so many
// notes takes long enough for other tasks of O's to come in between its
// steps; the removal still answers, delivers the rotation and leaves every
// note readable.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

constexpr size_t kNotes = 3000;

class RemovalInALargeVault : public SharedVault {
 protected:
  // O's vault of kNotes notes, shared with K, who has taken it.
  void share_large_vault() {
    o_ = person("o");
    m_ = person("k");
    vault_ = owner_vault(o_, ns_);
    ASSERT_EQ(ns_.size(), 32u);
    Device& o = *o_.device;
    for (size_t i = 0; i < kNotes; ++i) {
      const std::string text = "# Note " + std::to_string(i) + "\n\nthe line of note " + std::to_string(i) + "\n";
      notes_[o.create(text)] = text;
    }
    ASSERT_EQ(notes_.size(), kNotes);
    ASSERT_EQ(o.sync()["state"], "idle");
    json invited = invite(o, m_.code);
    ASSERT_TRUE(invited.contains("ok")) << invited.dump();
    k_fp_ = invited["ok"]["member_fingerprint_hex"];
    ASSERT_EQ(o.sync()["state"], "idle");
    const std::string invite_id = m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
    json joined = accept(m_, invite_id, o_.code);
    ASSERT_TRUE(joined.contains("ok")) << joined.dump();
    EXPECT_EQ(m_.device->sync()["state"], "idle");
  }
  std::string vault_, ns_, k_fp_;
  std::map<std::string, std::string> notes_;
};

// While the removal runs (as a window's command does, on a thread of its
// own) the vault's indices are saved again and again, as a window may ask
// at any moment; the periodic save of the search index takes the same locks.
// Each save waits for the re-key's stores to be written and the removal goes
// on: it answers, the rotation reaches the server, every note reads back.
TEST_F(RemovalInALargeVault, TheRemovalAnswersWhileTheVaultsIndicesAreSaved) {
  ASSERT_NO_FATAL_FAILURE(share_large_vault());
  Device& o = *o_.device;
  const uint64_t epoch = epoch_of(o.vault(vault_));
  ASSERT_GT(epoch, 0u);

  o.post_line(json{{"cmd", "plugin:sync|sync_remove_member"},
                   {"args", {{"memberFingerprintHex", k_fp_}}},
                   {"window", "main"},
                   {"async", "removal"}});
  // One save always waits for its answer; each answer read sends the next.
  o.post("vault-indices|vault_indices_persist");
  json removed;
  size_t saves = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (removed.is_null()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !o.answer_waiting(static_cast<int>(left.count()))) {
      o.kill9();
      FAIL() << "the removal and a save of the vault's indices wait for each other (" << saves << " saves answered)";
    }
    json line = o.call("vault-indices|vault_indices_persist");
    if (line.contains("async")) removed = line;
    else ++saves;
  }
  EXPECT_EQ(removed, json({{"async", "removal"}, {"ok", nullptr}})) << removed.dump();
  EXPECT_GT(saves, 0u);

  // A fresh process of O's reads the vault as the removal left it.
  o_.device.reset();
  o_.device = std::make_unique<Device>(dir_ / "o", kCheap);
  Device& again = *o_.device;
  again.ok("vault-unlock|unlock", {{"vaultId", vault_}, {"password", kPassword}});
  if (again.ok("sync|sync_person_status")["identity_unlocked"] != true)
    again.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
  EXPECT_EQ(epoch_of(again.vault(vault_)), epoch + 1);
  EXPECT_FALSE(fs::exists(again.vault(vault_) / "vault.rotation-outbox")) << "the rotation was not delivered";
  EXPECT_EQ(again.ids().size(), notes_.size());
  size_t i = 0;
  for (const auto& [id, text] : notes_) {
    if (i++ % 97 != 0) continue;
    EXPECT_EQ(again.read(id), text) << id;
  }
  EXPECT_EQ(again.sync()["state"], "idle");
  json state = json::parse(file_text(dir_ / "server-data" / "state.json"), nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_FALSE(state["accounts"][ns_]["members"].contains(m_.person_id)) << "K is still a member on the server";
}

}  // namespace
}  // namespace zuvo::sharing_test
