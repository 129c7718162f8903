// A device killed in the middle of its first pull holds notes it wrote but
// never recorded. While it is down the other device edits notes it holds
// that way, notes it holds on record and notes it does not hold yet. After
// the restart every one of those edits survives on both devices: a CRDT
// note takes the edit in, a Markdown note keeps it beside as a conflict copy,
// and nothing the killed device holds is pushed over it.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

constexpr size_t kPage = 256;  // notes a batch fetch asks for at most

class FirstPullCut : public TwoDevices {
 protected:
  void make_notes_on_a(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const std::string text = "# Note " + std::to_string(i) + "\n\nfirst text\n";
      made_[a_->create(text)] = text;
    }
    ASSERT_EQ(a_->sync()["state"], "idle");
  }

  // The notes as the cut pull left B: written without a record, on record,
  // or not written at all.
  struct Held {
    std::vector<std::string> unrecorded, recorded, absent;
  };
  Held held_by_b() {
    Held out;
    const json state = json::parse(sync_test::read_text(b_vault_ / "sync-state.json"));
    const json blobs = state.value("blobs", json::object());
    for (const auto& [id, text] : made_) {
      const bool on_disk = fs::exists(b_vault_ / "notes" / (id + ".zuv"));
      if (!on_disk) out.absent.push_back(id);
      else if (blobs.contains(bare_hex(id))) out.recorded.push_back(id);
      else out.unrecorded.push_back(id);
    }
    return out;
  }

  // B's vault before its first pull, put back before each cut.
  void keep_fresh_b() {
    b_vault_ = b_->vault(id_b_);
    b_.reset();
    fresh_ = dir_ / "b-fresh";
    fs::copy(b_vault_, fresh_, fs::copy_options::recursive);
  }
  void cut_first_pull_of_b(int rename) {
    b_.reset();
    fs::remove_all(b_vault_);
    fs::copy(fresh_, b_vault_, fs::copy_options::recursive);
    b_ = std::make_unique<Device>(dir_ / "b", std::vector<std::string>{"ZUVO_TEST_REMOVAL_STOP=kill:files-together-rename:" +
                                                                           std::to_string(rename),
                                                                       "ZUVO_TEST_CLOCK=manual"});
    b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
    const json cut = b_->call("sync|sync_now");
    EXPECT_FALSE(cut.contains("ok")) << "the pull ran to its end: " << cut.dump();
    b_.reset();
  }

  // The version the server holds of each note.
  std::map<std::string, uint64_t> server_versions() {
    const json blobs = server_->control(sync::HttpMethod::Get, "/account/" + account_hex())["blobs"];
    std::map<std::string, uint64_t> out;
    for (const auto& [id, text] : made_) out[id] = blobs.value(bare_hex(id), json::object()).value("version", uint64_t{0});
    return out;
  }

  struct Cut {
    int rename;          // the rename of a note file the kill comes before
    bool some_recorded;  // whether a save of the pull has landed by then
  };
  // Kills B's first pull at each cut; meanwhile A edits a note of each kind.
  // `crdt`: the vault's notes are CRDT documents.
  void edits_elsewhere_survive_a_cut_first_pull(const std::vector<Cut>& cuts, bool crdt) {
    for (const Cut& cut : cuts) {
      const int rename = cut.rename;
      SCOPED_TRACE("killed at rename " + std::to_string(rename));
      cut_first_pull_of_b(rename);
      const Held held = held_by_b();
      ASSERT_FALSE(held.unrecorded.empty()) << "no note landed without a record";
      ASSERT_FALSE(held.absent.empty()) << "every note landed";
      if (cut.some_recorded) {
        ASSERT_FALSE(held.recorded.empty()) << "no save landed";
      }
      std::map<std::string, std::string> edited;  // id → A's edit
      for (const auto* group : {&held.unrecorded, &held.recorded, &held.absent}) {
        if (group->empty()) continue;
        const std::string& id = group->front();
        made_[id] = "# Edited on A\n\nwhile B was down, before rename " + std::to_string(rename) + "\n";
        a_->update(id, made_[id]);
        edited[id] = made_[id];
      }
      ASSERT_EQ(a_->sync()["state"], "idle");
      const auto versions = server_versions();

      restart_on_manual_clock(b_, "b", id_b_);
      const std::string b_state = b_->sync()["state"];
      EXPECT_EQ(a_->sync()["state"], "idle");
      const std::string& unrecorded = held.unrecorded.front();
      for (const auto& [id, text] : edited) {
        SCOPED_TRACE(id == unrecorded ? "held without a record" : "held on record or not held");
        EXPECT_EQ(a_->read(id), text) << "A's edit stays on A";
        if (crdt || id != unrecorded) {
          EXPECT_EQ(b_->read(id), text) << "B takes A's edit";
        }
      }
      if (crdt) {
        EXPECT_EQ(b_state, "idle");
        EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array());
      } else {
        // B's copy waits beside A's edit for the user.
        EXPECT_EQ(b_->settled_status()["state"], "conflicts");
        EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array({bare_hex(unrecorded)}));
        EXPECT_EQ(b_->ok("sync|sync_take_conflict", {{"originalIdHex", bare_hex(unrecorded)}}), edited[unrecorded]);
      }
      // Every other note is whole on B.
      for (const auto& [id, text] : made_)
        if (!edited.count(id) && (crdt || id != unrecorded)) {
          EXPECT_EQ(b_->read(id), text) << id;
        }
      EXPECT_EQ(b_->ids(), a_->ids());
      EXPECT_EQ(server_versions(), versions) << "B pushed a note";
      b_.reset();
    }
  }

  std::map<std::string, std::string> made_;  // id → text
  fs::path b_vault_, fresh_;
};

// Five full pages of the pull and part of a sixth. A page lands with the one
// after it, and the state is saved after each such landing, beside the
// pages after them: the kills come before any save, while the
// first is on its way, and once it has landed (the second on its way).
TEST_F(FirstPullCut, EditsMadeElsewhereWhileTheFirstPullWasCutSurviveInACrdtVault) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  keep_fresh_b();
  make_notes_on_a(5 * kPage + 20);
  ASSERT_FALSE(HasFatalFailure());
  edits_elsewhere_survive_a_cut_first_pull({{3, false}, {int(2 * kPage) + 3, false}, {int(4 * kPage) + 3, true}},
                                           true);
}

TEST_F(FirstPullCut, EditsMadeElsewhereWhileTheFirstPullWasCutSurviveInAMarkdownVault) {
  const AccountNumber number = format_account_number(0x2345, 0x0fedcba987654321ULL);
  enrol_written(unlock_test::write_vault(unlock_test::Gen::ZUV1, kPassword, unlock_test::smallest_kdf(), 1,
                                         number.hash.bytes),
                number);
  ASSERT_FALSE(HasFatalFailure());
  keep_fresh_b();
  make_notes_on_a(12);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(sync_test::read_text(a_->vault(id_a_) / "notes" / (made_.begin()->first + ".zuv")).substr(0, 4), "ZU01");
  edits_elsewhere_survive_a_cut_first_pull({{4, false}}, false);
}

}  // namespace
}  // namespace zuvo::synccycle_test
