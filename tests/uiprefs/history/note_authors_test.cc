// The authors a note's history lists, through zuvo_headless: every save of
// one device comes under one author, and two devices' saves under two.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

// The authors of a note's listed history, newest first, as "kind:code".
std::vector<std::string> authors(Device& d, const std::string& note) {
  std::vector<std::string> out;
  const json listed = d.ok("snapshots|snapshot_list", {{"noteId", note}});
  for (const auto& e : listed) out.push_back(e["resolved_author"].value("kind", "") + ":" +
                                             e["resolved_author"].value("code", ""));
  return out;
}

std::string device_code(Device& d, const std::string& vault) {
  const auto state = json::parse(sync_test::read_text(d.vault(vault) / "sync-state.json"));
  return state["device_id_hex"].get<std::string>().substr(0, 6);
}

// A device that has no enrolment (no recorded device id) keeps one actor.
TEST(NoteAuthors, SavesOfOneUnenrolledDeviceListOneAuthor) {
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
    GTEST_SKIP() << "vault creation needs a keyring: dbus-run-session and gnome-keyring are not installed";
  const fs::path root = headless_test::make_root("note-authors");
  {
    Device d(root);
    json ticket = d.ok("vault-creation|begin", {{"password", kPassword}});
    const std::string id = d.ok("vault-creation|commit", {{"sessionToken", ticket["session_token"]}});
    d.ok("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}});
    ASSERT_FALSE(fs::exists(d.vault(id) / "sync-state.json"));
    const std::string note = d.create("# Plan\none");
    for (const char* text : {"# Plan\ntwo", "# Plan\nthree", "# Plan\nfour"}) d.update(note, text);
    const auto listed = authors(d, note);
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), 1u) << json(listed).dump();
    EXPECT_EQ(listed[0].rfind("Device:", 0), 0u) << listed[0];
  }
  headless_test::remove_root(root);
}

class NoteAuthorsTwoDevices : public TwoDevices {};

// Enrolled devices write under their device ids: A's saves list A's code,
// B's save B's, both on either device once synced.
TEST_F(NoteAuthorsTwoDevices, SavesOfTwoDevicesListTwoAuthors) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string a = "Device:" + device_code(*a_, id_a_), b = "Device:" + device_code(*b_, id_b_);
  ASSERT_NE(a, b);
  const std::string note = a_->create("# Trip\none");
  a_->update(note, "# Trip\ntwo");
  a_->update(note, "# Trip\nthree");
  EXPECT_EQ(authors(*a_, note), (std::vector<std::string>{a, a, a}));
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  ASSERT_EQ(b_->read(note), "# Trip\nthree");
  b_->update(note, "# Trip\nfour");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  ASSERT_EQ(a_->read(note), "# Trip\nfour");
  const std::vector<std::string> both{b, a, a, a};
  EXPECT_EQ(authors(*a_, note), both);
  EXPECT_EQ(authors(*b_, note), both);
}

}  // namespace
}  // namespace zuvo::synccycle_test
