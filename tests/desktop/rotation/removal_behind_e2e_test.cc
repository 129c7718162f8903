// An owner device one rotation behind removes a member and is killed
// (SIGKILL) in it. O has two devices, A1 and A2, and shares the vault with K
// and L. A1 removes K while A2 is away, and L writes a note after it; A2
// writes a note and edits two that A1 edits too, then removes L: its removal
// takes A1's rotation first and rotates once more from there.
//
// The cut lands once A2's own re-key is staged (not committed), once its
// journal is written, once its vault.meta is, or while the server holds the
// committed rotation's upload. After a restart A2 syncs and makes the
// removal again; A1, which edits one of those notes once more before it
// syncs, takes the newest rotation. Then both devices are at the newest
// epoch, read every note as written, hold both edits of each note edited on
// both (in it, or in a conflict copy that opens), answer idle, and K and L
// are out.
#include <chrono>
#include <map>
#include <thread>
#include <tuple>

#include "desktop/scratch_root.h"
#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

using synccycle_test::bare_hex;

const std::vector<std::string> kStill = {"ZUVO_TEST_PERSON_KDF=cheap", "ZUVO_TEST_CLOCK=manual"};

// A folder a killed program's keyring daemon may still be tidying.
void remove_tree(const fs::path& p) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "could not remove " << p;
}

// Where the removal is cut: a named point of a re-key ("<point>:<hit>"; the
// first hit is A2's adoption of A1's rotation, the second its own removal),
// or a request whose answer the server holds until the kill.
struct Cut {
  const char* name;
  const char* point;
  const char* held_path;
};

// A note both devices edit: what each adds to it.
struct Contested {
  std::string id, on_a1, on_a2;
};

class RemovalFromBehind : public SharedVault {
 protected:
  fs::path a2_vault_dir() const { return dir_ / "a2" / "data" / "quvant.desktop" / "vaults" / a2_vault_; }

  void prepare() {
    o_ = person("o");
    r_ = person("k");
    m_ = person("l");
    a1_vault_ = owner_vault(o_, ns_);
    ASSERT_EQ(ns_.size(), 32u);
    Device& a1 = *o_.device;
    std::vector<std::string> ids;
    for (const char* title : {"Harbour", "Plans", "Moorings"}) {
      const std::string text = std::string("# ") + title + "\n\nwritten on the first device\n";
      ids.push_back(a1.create(text));
      ASSERT_FALSE(ids.back().empty());
      written_[ids.back()] = text;
    }
    EXPECT_EQ(a1.sync()["state"], "idle");
    x_.device = owner_device("a2");
    const json listed = x_.device->ok("sync|sync_person_list_vaults");
    ASSERT_EQ(listed.size(), 1u);
    a2_vault_ = listed[0].value("vault_id", "");
    EXPECT_EQ(x_.device->sync()["state"], "idle");

    json to_k = invite(a1, r_.code);
    json to_l = invite(a1, m_.code);
    ASSERT_TRUE(to_k.contains("ok") && to_l.contains("ok")) << to_k.dump() << to_l.dump();
    k_fp_ = to_k["ok"]["member_fingerprint_hex"];
    l_fp_ = to_l["ok"]["member_fingerprint_hex"];
    EXPECT_EQ(a1.sync()["state"], "idle");
    for (Person* p : {&r_, &m_}) {
      const std::string invite_id = p->device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
      json joined = accept(*p, invite_id, o_.code);
      ASSERT_TRUE(joined.contains("ok")) << joined.dump();
      (p == &r_ ? k_vault_ : l_vault_) = joined["ok"]["vault_id"];
      EXPECT_EQ(p->device->sync()["state"], "idle");
    }
    EXPECT_EQ(a1.sync()["state"], "idle");
    EXPECT_EQ(x_.device->sync()["state"], "idle");
    const uint64_t shared_epoch = epoch_of(a2_vault_dir());

    // A2 is away (its sync loop stands still): it writes a note and edits
    // two; A1 removes K and edits the first of them at once, the second
    // only once A2 made its removal.
    x_.device.reset();
    start_a2(kStill);
    contested_ = {{ids[0], "edited on A1 after the removal", "edited on A2 while away"},
                  {ids[1], "edited on A1 before it took the second rotation", "also edited on A2 while away"}};
    for (const Contested& c : contested_) {
      x_.device->update(c.id, written_[c.id] + c.on_a2 + "\n");
      written_.erase(c.id);
    }
    const std::string away = "# Gull\n\nwritten on A2 while away\n";
    written_[x_.device->create(away)] = away;
    ASSERT_EQ(a1.call("sync|sync_remove_member", {{"memberFingerprintHex", k_fp_}}), json({{"ok", nullptr}}));
    a1.update(contested_[0].id, "# Harbour\n\nwritten on the first device\n" + contested_[0].on_a1 + "\n");
    EXPECT_EQ(a1.sync()["state"], "idle");
    // L, which stays for now, takes that rotation and writes a note: the
    // server's latest head is its device's.
    Device& l = *m_.device;
    EXPECT_EQ(l.sync()["state"], "idle");
    const std::string by_l = "# Buoys\n\nwritten by L before its removal\n";
    written_[l.create(by_l)] = by_l;
    EXPECT_EQ(l.sync()["state"], "idle");
    newest_ = epoch_of(a1.vault(a1_vault_)) + 1;
    ASSERT_EQ(newest_, shared_epoch + 2);
    ASSERT_EQ(epoch_of(a2_vault_dir()), shared_epoch);

    o_.device.reset();
    x_.device.reset();
    r_.device.reset();
    m_.device.reset();
    server_.reset();
    for (const char* part : {"o", "a2", "k", "l", "server-data"})
      test_scratch::copy_tree(dir_ / part, dir_ / "saved" / part);
  }

  void restore() {
    o_.device.reset();
    x_.device.reset();
    r_.device.reset();
    m_.device.reset();
    server_.reset();
    for (const char* part : {"o", "a2", "k", "l", "server-data"}) {
      remove_tree(dir_ / part);
      test_scratch::copy_tree(dir_ / "saved" / part, dir_ / part);
    }
    server_ = std::make_unique<TestServer>(dir_, std::vector<std::string>{"--data", (dir_ / "server-data").string(),
                                                                          "--keepalive-ms", "1000"});
    ASSERT_TRUE(server_->up());
  }
  // An owner device as its person opens it again.
  Device& start_owner(Person& p, const std::string& name, const std::string& vault, std::vector<std::string> env) {
    p.device = std::make_unique<Device>(dir_ / name, std::move(env));
    Device& d = *p.device;
    d.ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    d.ok("vault-unlock|unlock", {{"vaultId", vault}, {"password", kPassword}});
    if (d.ok("sync|sync_person_status")["identity_unlocked"] != true)
      d.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
    return d;
  }
  Device& start_a2(std::vector<std::string> env) { return start_owner(x_, "a2", a2_vault_, std::move(env)); }
  Device& start_a1() { return start_owner(o_, "o", a1_vault_, kStill); }
  // The member's device, as its person opens it.
  Device& start_member(Person& p, const std::string& name, const std::string& vault) {
    p.device = std::make_unique<Device>(dir_ / name, kStill);
    Device& d = *p.device;
    d.ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    d.call("sync|sync_person_unlock_member_vault_with_password", {{"vaultIdHex", vault}, {"password", kMemberPassword}});
    return d;
  }

  // A2 removes L and is cut there.
  void cut_removal(const Cut& c) {
    std::vector<std::string> env = kStill;
    if (c.point) env.push_back(std::string("ZUVO_TEST_REMOVAL_STOP=kill:") + c.point);
    Device& a2 = start_a2(env);
    const json args = {{"memberFingerprintHex", l_fp_}};
    if (c.held_path) {
      server_->fault({{"method", "PUT"}, {"path", c.held_path}, {"count", 1}, {"delay_ms", 600000}});
      a2.post("sync|sync_remove_member", args);
      bool held = false, ended = false;
      for (int i = 0; i < 6000 && !held && !ended; ++i) {
        const json rules = server_->control(sync::HttpMethod::Get, "/faults");
        held = rules.is_object() && !rules["rules"].empty() && rules["rules"][0].value("hits", 0) > 0;
        if (!held) ended = a2.answer_waiting(20);
      }
      EXPECT_TRUE(held) << "the removal never sent " << c.held_path;
      EXPECT_TRUE(a2.kill9());
      server_->clear_faults();
    } else if (c.point) {
      const json answer = a2.call("sync|sync_remove_member", args);
      EXPECT_FALSE(answer.contains("ok")) << "the removal ran to its end: " << answer.dump();
    } else {
      EXPECT_EQ(a2.call("sync|sync_remove_member", args), json({{"ok", nullptr}}));
    }
    x_.device.reset();
  }

  void expect_whole() {
    Device& a2 = start_a2(kStill);
    EXPECT_EQ(a2.sync()["state"], "idle");
    EXPECT_EQ(a2.call("sync|sync_remove_member", {{"memberFingerprintHex", l_fp_}}), json({{"ok", nullptr}}));
    // A1 edits a note A2 edited while away before it syncs again.
    Device& a1 = start_a1();
    const Contested& late = contested_[1];
    a1.update(late.id, "# Plans\n\nwritten on the first device\n" + late.on_a1 + "\n");
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(a1.sync()["state"], "idle") << round;
      EXPECT_EQ(a2.sync()["state"], "idle") << round;
    }
    EXPECT_EQ(epoch_of(a2_vault_dir()), newest_);
    EXPECT_EQ(epoch_of(a1.vault(a1_vault_)), newest_);
    for (const auto& [id, text] : written_) {
      EXPECT_EQ(a2.read(id), text) << "A2: " << id;
      EXPECT_EQ(a1.read(id), text) << "A1: " << id;
    }
    // Each note both edited holds both edits, or one of them is in a
    // conflict copy that opens.
    for (auto [d, name] : {std::pair{&a1, "A1"}, std::pair{&a2, "A2"}}) {
      std::map<std::string, std::string> held;
      for (const Contested& c : contested_) held[bare_hex(c.id)] = d->read(c.id);
      for (const auto& original : d->ok("sync|sync_pending_conflicts")) {
        const json taken = d->call("sync|sync_take_conflict", {{"originalIdHex", original}});
        EXPECT_TRUE(taken.contains("ok") && taken["ok"].is_string())
            << name << ": a conflict copy does not open: " << taken.dump();
        if (taken.contains("ok") && taken["ok"].is_string()) held[original] += taken["ok"].get<std::string>();
      }
      for (const Contested& c : contested_) {
        const std::string& text = held[bare_hex(c.id)];
        EXPECT_NE(text.find(c.on_a1), std::string::npos) << name << ": " << text;
        EXPECT_NE(text.find(c.on_a2), std::string::npos) << name << ": " << text;
      }
    }
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(a2.sync()["state"], "idle") << round;
      EXPECT_EQ(a1.sync()["state"], "idle") << round;
    }
    // Both members are out.
    for (auto [p, name, vault] : {std::tuple{&r_, "k", k_vault_}, std::tuple{&m_, "l", l_vault_}}) {
      Device& d = start_member(*p, name, vault);
      d.call("sync|sync_now");
      const json again = d.call("sync|sync_now");
      EXPECT_EQ(again.value("ok", json()).value("detail", ""), "device_revoked") << name << ": " << again.dump();
      p->device.reset();
    }
  }

  std::string ns_, a1_vault_, a2_vault_, k_vault_, l_vault_, k_fp_, l_fp_;
  std::vector<Contested> contested_;
  std::map<std::string, std::string> written_;  // the notes only one device wrote
  uint64_t newest_ = 0;
};

TEST_F(RemovalFromBehind, AnOwnerDeviceOneRotationBehindKilledInItsRemovalLeavesEveryNoteReadable) {
  prepare();
  ASSERT_FALSE(HasFatalFailure());
  const Cut cuts[] = {
      {"uncut", nullptr, nullptr},
      {"its removal staged, not committed", "staging:2", nullptr},
      {"its removal journaled", "journal:2", nullptr},
      {"its removal's vault.meta written", "vault.meta:2", nullptr},
      {"the rotation's vault.meta upload held", nullptr, "/vault.meta"},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    restore();
    ASSERT_FALSE(HasFatalFailure());
    cut_removal(c);
    expect_whole();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zuvo::sharing_test
