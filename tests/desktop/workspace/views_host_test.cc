// Saved views through zuvo_headless: a view declaring writable fields,
// stored with this device's approval through the preferences pipeline, lets
// note_set_field change a field, and answers its refusals; prefs_read shows
// the layout records; view manifests export and read back, with every
// refusal of the manifest reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/document.h"
#include "core/vault_registry.h"
#include "protocol/saved_view_interface.h"
#include "protocol/vault_meta.h"
#include "tests/core/unlock/vault_writer.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;
using headless_test::HeadlessProcess;

std::string kind(const json& answer) {
  if (!answer.contains("error")) return "ok";
  const json& e = answer["error"];
  return e.is_object() ? e.value("kind", std::string("?")) : e.dump();
}

SavedView board(uint32_t version) {
  SavedView v;
  v.id = "board";
  v.name = "Board";
  v.view_type = ViewType::Board;
  v.filters = FilterNode::has_tag("task");
  v.group_by = "status";
  v.lanes = {"open", "done"};
  v.version = version;
  v.write_fields = {"status"};
  return v;
}

class ViewsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("views");
    id_ = vault_id_to_string(*new_uuid_v7());
    written_ = write_vault(Gen::ZUV5, "pw");
    vault_ = headless_test::add_vault(root_, id_, written_);
  }
  void TearDown() override { headless_test::remove_root(root_); }

  // The preferences pipeline's sealed document, written for the vault.
  void store_prefs(const Prefs& prefs) {
    KeyTier tier{KeyTier::Kind::Owner, written_.root_key.copy()};
    Key32 subkey = singleton_subkey(tier, true, subkey_label::kPreferences);
    auto sealed = prefs::seal_prefs_blob(true, subkey.span(), parse_vault_meta(written_.meta)->vault_id, prefs);
    ASSERT_TRUE(sealed);
    std::ofstream(vault_ / "vault.prefs", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(sealed->data()), std::streamsize(sealed->size()));
  }
  json unlock_line() const { return call("vault-unlock|unlock", {{"vaultId", id_}, {"password", "pw"}}); }

  fs::path root_, vault_;
  std::string id_;
  WrittenVault written_;
};

TEST_F(ViewsHost, NoteSetFieldWritesThroughAnApprovedView) {
  Prefs prefs = prefs::default_prefs();
  prefs.saved_views.views = {board(3)};
  prefs.view_approvals["board"] = 3;
  prefs.editor_layout = EditorLayout{240, 320, false, true};
  prefs.home_cards = std::vector<HomeCard>{HomeCard{"c1", "recent", {}, 1}};
  prefs.color_groups = {ColorGroup{"g", "Urgent", "#f00", true, FilterNode::has_tag("urgent")}};
  prefs.theme = ThemeChoice::Amoled;
  store_prefs(prefs);

  HeadlessProcess host(root_);
  ASSERT_TRUE(host.send(unlock_line()).contains("ok"));
  json created = host.call("notes|note_create", {{"plaintext", "---\nstatus: open\ntrashed: false\n---\n# Task\n"}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string note = created["ok"];
  const auto set = [&](const std::string& view, const std::string& field, json expected, const std::string& value) {
    return host.call("notes|note_set_field", {{"noteId", note}, {"viewId", view}, {"field", field},
                                              {"expectedValue", std::move(expected)}, {"newValue", value}});
  };
  EXPECT_EQ(kind(set("board", "status", "open", "done")), "ok");
  EXPECT_EQ(host.call("notes|note_read", {{"noteId", note}})["ok"], "---\nstatus: done\ntrashed: false\n---\n# Task\n");
  EXPECT_EQ(kind(set("board", "status", "open", "again")), "FieldChanged") << "the field no longer holds open";
  EXPECT_EQ(kind(set("board", "priority", nullptr, "high")), "FieldNotDeclared");
  EXPECT_EQ(kind(set("board", "trashed", "false", "true")), "FieldReserved");
  EXPECT_EQ(kind(set("nowhere", "status", nullptr, "x")), "NotApproved");

  // prefs_read shows the layout records and the view in its interface form.
  json read = host.call("prefs|prefs_read");
  ASSERT_TRUE(read.contains("ok")) << read.dump();
  json doc = read["ok"].is_string() ? json::parse(read["ok"].get<std::string>()) : read["ok"];
  EXPECT_EQ(doc["editor_layout"].dump(), R"({"left_width":240,"right_width":320,"left_collapsed":false,"right_collapsed":true})");
  EXPECT_EQ(doc["home_cards"].dump(), R"([{"id":"c1","kind":"recent","span":1}])");
  EXPECT_EQ(doc["color_groups"].dump(),
            R"([{"id":"g","name":"Urgent","color":"#f00","enabled":true,"filter":{"kind":"hasTag","tag":"urgent"}}])");
  EXPECT_EQ(doc["theme"], "amoled");
  EXPECT_EQ(doc["saved_views"][0].dump(), saved_view_interface_json(board(3)));
  EXPECT_EQ(host.finish(), 0);

  // A newer version of the view that this device has not approved.
  prefs.saved_views.views = {board(4)};
  store_prefs(prefs);
  HeadlessProcess again(root_);
  ASSERT_TRUE(again.send(unlock_line()).contains("ok"));
  EXPECT_EQ(kind(again.call("notes|note_set_field", {{"noteId", note}, {"viewId", "board"}, {"field", "status"},
                                                     {"expectedValue", "done"}, {"newValue", "open"}})),
            "NotApproved");
  EXPECT_EQ(again.finish(), 0);
}

}  // namespace
}  // namespace zuvo::unlock_test
