// Detached windows, capture protection and the update preference through the
// zuvo_headless program: its answers, the events it delivers and the state
// of the windows it records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Each test feeds JSON lines to the headless program and gets back one flat list, in which a
// command's answer stands ahead of the events it delivered. The tests index that list by position,
// so a line or event added in the middle shifts the indexes behind it. The root folder is made
// anew for each test and shared by the runs inside it, and the log and stored files are read from
// below it once a run has returned.
class ServicesHeadless : public ::testing::Test {
 protected:
  void SetUp() override { root_ = zuvo::headless_test::make_root("winsvc-headless"); }
  void TearDown() override { ::zuvo::headless_test::remove_root(root_); }

  // The log checks look for plain text such as site="lock_reset", so the run asks for output
  // without colour and for the info level. The args string carries switches for the program's own
  // command line.
  std::vector<json> run(const std::vector<std::string>& lines, const std::string& args = "") {
    return zuvo::headless_test::run_lines(root_, lines, "NO_COLOR=1 ZUVO_LOG=info", args);
  }
  std::string log() const { return zuvo::headless_test::read_log(root_); }
  // The result points into the listing, so it is good only while the vector holding that listing
  // stays unchanged. A label that is not listed gives nullptr. The listing must have a windows
  // array, because the const operator[] cannot insert a missing key.
  static const json* window(const json& listing, const std::string& label) {
    for (const auto& w : listing["windows"])
      if (w["label"] == label) return &w;
    return nullptr;
  }

  fs::path root_;
};

// The fractions are there to show how geometry becomes whole pixels; the lifecycle test checks the
// outcome.
const std::string kOpen = R"({"cmd":"plugin:detached-window|detached_window_open","args":{"noteId":"n1","geometry":{"x":-50.5,"y":20,"width":800.9,"height":600}}})";
const std::string kOpenPlain = R"({"cmd":"plugin:detached-window|detached_window_open","args":{"noteId":"n1"}})";
const std::string kSnapshot = R"({"cmd":"plugin:detached-window|detached_window_snapshot"})";
const std::string kWindows = R"({"driver":"windows"})";

}  // namespace

TEST_F(ServicesHeadless, DetachedWindowLifecycle) {
  auto out = run({
      kOpen,                                                     // 0 answer, 1-2 events
      kWindows,                                                  // 3
      kSnapshot,                                                 // 4
      R"({"driver":"minimize","window":"note-n1"})",             // 5
      kOpenPlain,                                                // 6 answer, 7-8 events
      kWindows,                                                  // 9
      R"({"driver":"vanish","window":"note-n1"})",               // 10
      kOpenPlain,                                                // 11 answer, 12-13 events
      R"({"driver":"close","window":"note-n1"})",                // 14 answer, 15 event
      kSnapshot,                                                 // 16
      R"({"cmd":"plugin:detached-window|detached_window_open","args":{"noteId":"../x"}})",  // 17
  });
  // Eleven lines give eleven answers. Each of the three accepted opens adds two events and the
  // close adds one, so 11 + 7 = 18; vanish and the refused open add none.
  ASSERT_EQ(out.size(), 18u);
  EXPECT_EQ(out[0], json::parse(R"({"ok":null})"));
  EXPECT_EQ(out[1], json::parse(R"({"event":"detached://opened","window":"main","payload":"n1"})"));
  // One open is announced twice, first to the main window and then to the detached window itself,
  // while a close is announced to the main window alone.
  EXPECT_EQ(out[2]["window"], "note-n1");

  const json* w = window(out[3], "note-n1");
  ASSERT_TRUE(w) << out[3].dump();
  // Fractions are cut toward zero: -50.5 becomes -50, where rounding down would give -51, and
  // 800.9 becomes 800, where rounding to nearest would give 801.
  EXPECT_EQ((*w)["x"], -50);
  EXPECT_EQ((*w)["y"], 20);
  EXPECT_EQ((*w)["width"], 800);
  EXPECT_EQ((*w)["height"], 600);
  EXPECT_EQ((*w)["visible"], true);
  EXPECT_EQ((*w)["protected"], true);
  EXPECT_EQ((*w)["url"], "index.html");
  EXPECT_EQ((*w)["title"], "Zuvo");
  // The url is the bare index.html, so this script is what tells the page that it is detached and
  // which note it shows.
  EXPECT_EQ((*w)["init_script"],
            "window.__ZUVO_DETACHED__ = true; window.__ZUVO_DETACHED_NOTE_ID__ = \"n1\";");
  // Compared as text because a JSON comparison treats -50 and -50.0 as equal. The text also pins
  // the key order and shows that the snapshot holds the cut values, not the requested ones.
  EXPECT_EQ(out[4]["ok"].dump(), R"([{"noteId":"n1","geometry":{"x":-50.0,"y":20.0,"width":800.0,"height":600.0}}])");

  EXPECT_EQ(out[6], json::parse(R"({"ok":null})"));
  EXPECT_EQ(out[7]["event"], "detached://opened");
  w = window(out[9], "note-n1");
  ASSERT_TRUE(w);
  // The window was minimized just before the second open, so that open has to restore and focus it
  // rather than create another.
  EXPECT_EQ((*w)["minimized"], false) << "revealed";
  EXPECT_EQ((*w)["focused"], true);
  // The two are main and note-n1.
  EXPECT_EQ(out[9]["windows"].size(), 2u) << "no second window";

  EXPECT_EQ(out[11], json::parse(R"({"ok":null})"));
  // Vanish takes the window away without a closed event, which leaves the record of it behind. The
  // next open must notice that the record has no window and create one, not try to reveal it.
  EXPECT_EQ(out[12]["event"], "detached://opened") << "the vanished window is opened again";
  EXPECT_EQ(out[14], json::parse(R"({"ok":null})"));
  EXPECT_EQ(out[15], json::parse(R"({"event":"detached://closed","window":"main","payload":"n1"})"));
  // A regular close also drops the record, so the snapshot is empty.
  EXPECT_EQ(out[16]["ok"], json::array());
  EXPECT_EQ(out[17], json::parse(R"({"error":"invalid-note-id"})"));

  // The three accepted opens give the same null answer, so the log is what tells a reveal from a
  // stale record that was replaced.
  std::string text = log();
  EXPECT_NE(text.find("detached_window_revealed"), std::string::npos);
  EXPECT_NE(text.find("detached_window_stale_entry"), std::string::npos);
  EXPECT_NE(text.find("detached_window_closed"), std::string::npos);
  EXPECT_NE(text.find("site=\"detached_window_create\""), std::string::npos);
  EXPECT_NE(text.find("error_kind=\"invalid-note-id\""), std::string::npos);
}

TEST_F(ServicesHeadless, CaptureOverrideReachesEveryWindow) {
  auto out = run({
      kOpen,
      R"({"cmd":"plugin:screen-capture|screen_capture_override_set","args":{"disabled":true}})",
      kWindows,
      R"({"cmd":"plugin:screen-capture|screen_capture_override_set","args":{"disabled":false}})",
      kWindows,
  });
  ASSERT_EQ(out.size(), 7u);
  // Here effective speaks of the disabling, not of the protection: true goes with protected being
  // false in the listing that follows.
  EXPECT_EQ(out[3]["ok"].dump(), R"({"disabled":true,"via_flag":false,"effective":true,"supported":false})");
  EXPECT_EQ((*window(out[4], "main"))["protected"], false);
  EXPECT_EQ((*window(out[4], "note-n1"))["protected"], false);
  EXPECT_EQ(out[5]["ok"]["effective"], false);
  // Clearing the override must bring protection back on windows that are already open, not just on
  // those opened later.
  EXPECT_EQ((*window(out[6], "main"))["protected"], true);
  EXPECT_EQ((*window(out[6], "note-n1"))["protected"], true);
  EXPECT_NE(log().find("screen_capture_override_written"), std::string::npos);

  // The switch keeps new windows capturable; a deep link beside it does not.
  out = run({kOpen, kWindows, R"({"cmd":"plugin:screen-capture|screen_capture_override_get"})"},
            "--disable-screen-capture-protection");
  ASSERT_EQ(out.size(), 5u);
  // This run sets no override, so the missing protection comes from the switch, which via_flag
  // reports below.
  EXPECT_EQ((*window(out[3], "note-n1"))["protected"], false);
  EXPECT_EQ((*window(out[3], "main"))["protected"], false);
  EXPECT_EQ(out[4]["ok"]["via_flag"], true);
  out = run({kWindows}, "--disable-screen-capture-protection zuvo://open/x");
  EXPECT_EQ((*window(out[0], "main"))["protected"], true);
  EXPECT_NE(log().find("via_flag=false"), std::string::npos);
}

TEST_F(ServicesHeadless, UpdatePreferenceIsStored) {
  auto out = run({
      R"({"cmd":"plugin:update|update_get_auto_check"})",
      R"({"cmd":"plugin:update|update_set_auto_check","args":{"enabled":false}})",
      R"({"cmd":"plugin:update|update_get_auto_check"})",
      R"({"cmd":"plugin:update|update_set_auto_check","args":{"enabled":"no"}})",
  });
  ASSERT_EQ(out.size(), 4u);
  // Nothing has been stored yet in the fresh root, so this is the default.
  EXPECT_EQ(out[0]["ok"], true);
  EXPECT_EQ(out[1]["ok"], nullptr);
  EXPECT_EQ(out[2]["ok"], false);
  EXPECT_TRUE(out[3]["error"].is_string());
  std::ifstream f(root_ / "data" / "quvant.desktop" / "update-prefs.json");
  // Compared byte for byte: two spaces of indent and no newline at the end. It also shows that the
  // refused "no" left the stored false alone.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), "{\n  \"auto_check\": false\n}");
}

TEST_F(ServicesHeadless, UnlockAppliesThePreferenceAndLockClosesDetachedWindows) {
  using namespace zuvo;
  using namespace zuvo::unlock_test;
  const VaultId id = *new_uuid_v7();
  const std::string id_text = vault_id_to_string(id);
  zuvo::headless_test::add_vault(root_, id_text, write_vault(Gen::ZUV5, "correct horse"));
  json unlock = {{"cmd", "plugin:vault-unlock|unlock"}, {"args", {{"vaultId", id_text}, {"password", "correct horse"}}}};
  auto out = run({kOpen, unlock.dump(), R"({"cmd":"plugin:vault-unlock|lock","args":{}})", kWindows});
  std::vector<json> answers, closed;
  // Unlock and lock may deliver events of their own, so fixed positions would not hold here. With
  // events set aside, the answers are open, unlock, lock and window listing, in that order.
  for (const auto& o : out) {
    if (!o.contains("event")) answers.push_back(o);
    else if (o["event"] == "detached://closed") closed.push_back(o);
  }
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_FALSE(answers[1].contains("error")) << answers[1].dump();
  EXPECT_FALSE(answers[2].contains("error")) << answers[2].dump();
  EXPECT_EQ(answers[3]["windows"].size(), 1u) << "the lock closed the detached window";
  EXPECT_EQ((*window(answers[3], "main"))["protected"], true);
  // Exactly one, so the lock must not announce the same window twice.
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["payload"], "n1");
  std::string text = log();
  EXPECT_NE(text.find("site=\"runtime_apply\""), std::string::npos) << "the vault preference after unlock";
  EXPECT_NE(text.find("site=\"lock_reset\""), std::string::npos);
}

TEST_F(ServicesHeadless, CommandLineBridgeStateIsItsRecord) {
  // No use recorded: the whole record, its time null.
  auto out = run({R"({"cmd":"plugin:cli-bridge|cli_access_state"})"});
  ASSERT_EQ(out.size(), 1u) << log();
  // Comparing the text makes a key that is added, dropped or moved fail the test too.
  EXPECT_EQ(out[0].dump(), R"({"ok":{"last_used_secs_ago":null,"command_on_path":false,"shim_dir":null}})");
}
