// Both devices hold every note on record; A then changes them all, and B's
// pull of the changes fails at a later page of fetched notes, or B is
// killed while it writes them. After B's next cycle every note B wrote is on
// record: B files no conflict copy, pushes nothing back, and every note
// holds A's text.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "desktop/synccycle/two_devices.h"
#include "protocol/hex.h"

namespace zuvo::synccycle_test {
namespace {

constexpr size_t kPage = 256;  // notes a batch fetch asks for at most

class LaterPageCut : public TwoDevices {
 protected:
  std::map<std::string, uint64_t> server_versions() {
    const json blobs = server_->control(sync::HttpMethod::Get, "/account/" + account_hex())["blobs"];
    std::map<std::string, uint64_t> out;
    for (const auto& [id, text] : made_) out[id] = blobs.value(bare_hex(id), json::object()).value("version", uint64_t{0});
    return out;
  }

  // The notes whose file on B carries another content nonce than B's
  // record of it.
  size_t off_record_on_b() {
    const fs::path vault = b_->vault(id_b_);
    const json blobs = json::parse(sync_test::read_text(vault / "sync-state.json")).value("blobs", json::object());
    size_t off = 0;
    for (const auto& [id, text] : made_) {
      const std::string file = sync_test::read_text(vault / "notes" / (id + ".zuv"));
      const std::string nonce = file.size() >= 136 ? hex_lower(ByteView(reinterpret_cast<const uint8_t*>(file.data()) + 112, 24)) : std::string();
      const json record = blobs.value(bare_hex(id), json::object());
      if (record.value("content_nonce_hex", "") != nonce) ++off;
    }
    return off;
  }

  // KilledThenOwnLoop starts B again as a person does after the kill: its
  // real clock, its own loop, no sync_now.
  enum class Cut { FetchFails, Killed, KilledThenOwnLoop };
  void notes_changed_elsewhere_land_after_a_cut_pull(Cut how) {
    const size_t count = 3 * kPage + 20;
    for (size_t i = 0; i < count; ++i) {
      const std::string text = "# Note " + std::to_string(i) + "\n\nfirst text\n";
      made_[a_->create(text)] = text;
    }
    ASSERT_EQ(a_->sync()["state"], "idle");
    // B takes every note on record, then is down while A changes them.
    restart_on_manual_clock(b_, "b", id_b_);
    ASSERT_EQ(b_->sync()["state"], "idle");
    ASSERT_EQ(b_->ids().size(), count);
    ASSERT_EQ(off_record_on_b(), 0u);
    b_.reset();
    for (auto& [id, text] : made_) {
      text = "# Changed on A\n\n" + id + "\n";
      a_->update(id, text);
    }
    ASSERT_EQ(a_->sync()["state"], "idle");
    const auto versions = server_versions();

    if (how == Cut::FetchFails) {
      // The fourth batch fetch fails; three pages have landed by then.
      server_->control(sync::HttpMethod::Post, "/faults",
                       {{"method", "POST"}, {"path", "/sync/blobs"}, {"skip", 3}, {"status", 500},
                        {"error_code", "internal"}});
      restart_on_manual_clock(b_, "b", id_b_);
    } else {
      // Killed before the third rename of the first pages it writes, ahead
      // of any save of the pull.
      b_ = std::make_unique<Device>(dir_ / "b", std::vector<std::string>{"ZUVO_TEST_REMOVAL_STOP=kill:files-together-rename:3",
                                                                         "ZUVO_TEST_CLOCK=manual"});
      b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
    }
    const json cut = b_->call("sync|sync_now");
    const bool ended = cut.is_object() && cut.contains("ok") && cut["ok"].value("state", "") == "idle";
    EXPECT_FALSE(ended) << "the pull ran to its end: " << cut.dump();
    if (how == Cut::KilledThenOwnLoop) {
      b_.reset();
      b_ = std::make_unique<Device>(dir_ / "b");
      b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
      auto all_landed = [&] {
        for (const auto& [id, text] : made_)
          if (b_->read(id) != text) return false;
        return true;
      };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (!(b_->settled_status()["state"] == "idle" && all_landed()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(b_->settled_status()["state"], "idle");
      EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array());
      EXPECT_EQ(b_->ids(), a_->ids());
      for (const auto& [id, text] : made_) EXPECT_EQ(b_->read(id), text) << id;
      EXPECT_EQ(server_versions(), versions) << "B pushed a note back";
      EXPECT_EQ(off_record_on_b(), 0u);
      return;
    }
    if (how == Cut::Killed) restart_on_manual_clock(b_, "b", id_b_);
    size_t taken = 0;
    for (const auto& [id, text] : made_) taken += b_->read(id) == text;
    ASSERT_GE(taken, how == Cut::FetchFails ? 3 * kPage : 2);
    ASSERT_LT(taken, count);
    if (how == Cut::FetchFails) {
      EXPECT_EQ(off_record_on_b(), 0u) << "notes written under their earlier records";
    }

    EXPECT_EQ(b_->sync()["state"], "idle");
    EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array());
    EXPECT_EQ(b_->ids(), a_->ids());
    for (const auto& [id, text] : made_) EXPECT_EQ(b_->read(id), text) << id;
    EXPECT_EQ(server_versions(), versions) << "B pushed a note back";
    EXPECT_EQ(off_record_on_b(), 0u);
  }

  std::map<std::string, std::string> made_;  // id → A's latest text
};

TEST_F(LaterPageCut, NotesChangedElsewhereLandWithoutConflictCopiesInAMarkdownVault) {
  const AccountNumber number = format_account_number(0x2345, 0x0fedcba987654321ULL);
  enrol_written(unlock_test::write_vault(unlock_test::Gen::ZUV1, kPassword, unlock_test::smallest_kdf(), 1,
                                         number.hash.bytes),
                number);
  ASSERT_FALSE(HasFatalFailure());
  notes_changed_elsewhere_land_after_a_cut_pull(Cut::FetchFails);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(sync_test::read_text(b_->vault(id_b_) / "notes" / (made_.begin()->first + ".zuv")).substr(0, 4), "ZU01");
}

TEST_F(LaterPageCut, NotesChangedElsewhereLandWithoutConflictCopiesAfterAKillInAMarkdownVault) {
  const AccountNumber number = format_account_number(0x2345, 0x0fedcba987654321ULL);
  enrol_written(unlock_test::write_vault(unlock_test::Gen::ZUV1, kPassword, unlock_test::smallest_kdf(), 1,
                                         number.hash.bytes),
                number);
  ASSERT_FALSE(HasFatalFailure());
  notes_changed_elsewhere_land_after_a_cut_pull(Cut::Killed);
}

TEST_F(LaterPageCut, NotesChangedElsewhereLandThroughTheOwnLoopAfterAKillInAMarkdownVault) {
  const AccountNumber number = format_account_number(0x2345, 0x0fedcba987654321ULL);
  enrol_written(unlock_test::write_vault(unlock_test::Gen::ZUV1, kPassword, unlock_test::smallest_kdf(), 1,
                                         number.hash.bytes),
                number);
  ASSERT_FALSE(HasFatalFailure());
  notes_changed_elsewhere_land_after_a_cut_pull(Cut::KilledThenOwnLoop);
}

TEST_F(LaterPageCut, NotesChangedElsewhereLandWithoutBeingPushedBackInACrdtVault) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  notes_changed_elsewhere_land_after_a_cut_pull(Cut::FetchFails);
}

}  // namespace
}  // namespace zuvo::synccycle_test
