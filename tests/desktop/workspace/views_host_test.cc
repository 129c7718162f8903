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
#include "tests/desktop/workspace/store_files.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;
using headless_test::HeadlessProcess;
using namespace store_test;

// Seals preferences with saved views straight into a written vault, then drives the host to change
// note fields through those views and to export and read view manifests. A field write depends on
// three things kept together: the view's version, the version this device approved and the view's
// list of writable fields. Preferences go to disk before a host starts, and a new process is
// started after they change. The manifest test sends its calls in batches and matches answers by
// position. This function reduces an answer to ok or its refusal, with bare string errors given as
// their JSON text.
std::string kind(const json& answer) {
  if (!answer.contains("error")) return "ok";
  const json& e = answer["error"];
  return e.is_object() ? e.value("kind", std::string("?")) : e.dump();
}

// The version is left to the caller because approval is tied to it. Only status is declared
// writable; the tests' refusals of other fields rest on that.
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
    // The subkey comes from the vault's own root key and the preferences label, and the blob is
    // bound to the id in vault.meta. trunc lets a second call replace the first document.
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
  // Approval records a version, not just an id: 3 here matches board(3).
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
  // Compares and then sets: the write goes through only if the field still holds the expected
  // value. A null expectation is used below for a field the note doesn't have.
  const auto set = [&](const std::string& view, const std::string& field, json expected, const std::string& value) {
    return host.call("notes|note_set_field", {{"noteId", note}, {"viewId", view}, {"field", field},
                                              {"expectedValue", std::move(expected)}, {"newValue", value}});
  };
  EXPECT_EQ(kind(set("board", "status", "open", "done")), "ok");
  // Only the value of status changes; the other field and the body keep their text.
  EXPECT_EQ(host.call("notes|note_read", {{"noteId", note}})["ok"], "---\nstatus: done\ntrashed: false\n---\n# Task\n");
  EXPECT_EQ(kind(set("board", "status", "open", "again")), "FieldChanged") << "the field no longer holds open";
  // The note has no priority, so the null expectation is right and the refusal comes from the
  // missing declaration.
  EXPECT_EQ(kind(set("board", "priority", nullptr, "high")), "FieldNotDeclared");
  // trashed isn't declared either, yet the answer is FieldReserved, so the reserved names are
  // checked before the declared ones.
  EXPECT_EQ(kind(set("board", "trashed", "false", "true")), "FieldReserved");
  EXPECT_EQ(kind(set("nowhere", "status", nullptr, "x")), "NotApproved");

  // prefs_read shows the layout records and the view in its interface form.
  json read = host.call("prefs|prefs_read");
  ASSERT_TRUE(read.contains("ok")) << read.dump();
  json doc = read["ok"].is_string() ? json::parse(read["ok"].get<std::string>()) : read["ok"];
  // Comparing the dumped text checks the order of the members as well, and that home_cards leaves
  // out the card's empty third member.
  EXPECT_EQ(doc["editor_layout"].dump(), R"({"left_width":240,"right_width":320,"left_collapsed":false,"right_collapsed":true})");
  EXPECT_EQ(doc["home_cards"].dump(), R"([{"id":"c1","kind":"recent","span":1}])");
  EXPECT_EQ(doc["color_groups"].dump(),
            R"([{"id":"g","name":"Urgent","color":"#f00","enabled":true,"filter":{"kind":"hasTag","tag":"urgent"}}])");
  EXPECT_EQ(doc["theme"], "amoled");
  EXPECT_EQ(doc["saved_views"][0].dump(), saved_view_interface_json(board(3)));
  EXPECT_EQ(host.finish(), 0);

  // A newer version of the view that this device has not approved.
  prefs.saved_views.views = {board(4)};
  // The approval stays at 3 while the view is now version 4. The first host has finished, so the
  // new document meets a fresh process.
  store_prefs(prefs);
  HeadlessProcess again(root_);
  ASSERT_TRUE(again.send(unlock_line()).contains("ok"));
  // status is declared and done is its current value, so the stale approval is the only ground for
  // refusal.
  EXPECT_EQ(kind(again.call("notes|note_set_field", {{"noteId", note}, {"viewId", "board"}, {"field", "status"},
                                                     {"expectedValue", "done"}, {"newValue", "open"}})),
            "NotApproved");
  EXPECT_EQ(again.finish(), 0);
}

TEST_F(ViewsHost, ManifestsExportAndReadBackWithEveryRefusal) {
  // This folder lies beside the data folder under the root, because targets inside the data folder
  // are refused.
  const fs::path out = root_ / "exports";
  fs::create_directories(out);
  SavedView view = board(2);
  view.name = "Bo\x61\xCC\x88rd";  // a decomposed umlaut: NFC in the file
  const json interface = json::parse(saved_view_interface_json(view));
  const auto exported = [&](const fs::path& target, bool overwrite, json v) {
    return call("prefs|export_view_manifest", {{"view", std::move(v)}, {"targetPath", target.string()}, {"overwrite", overwrite}});
  };
  const auto read = [&](const fs::path& target) { return call("prefs|read_view_manifest", {{"targetPath", target.string()}}); };
  // Gives null for ok and for errors of another kind, so a wrong kind of refusal fails the
  // comparison too.
  const auto reason = [](const json& answer) {
    return answer.contains("error") && answer["error"].value("kind", "") == "Invalid" ? answer["error"]["detail"]["reason"] : json(nullptr);
  };
  // The order matters: the first export makes the file that the read, the refused second export
  // and the overwriting third one need.
  auto answers = headless_test::run_calls(root_, {exported(out / "board.view", false, interface), read(out / "board.view"),
                                                   exported(out / "board.view", false, interface),
                                                   exported(out / "board.view", true, interface),
                                                   exported(root_ / "data" / "quvant.desktop" / "x.view", false, interface),
                                                   exported(out / "missing" / "x.view", false, interface),
                                                   read(out / "absent.view")});
  ASSERT_EQ(answers.size(), 7u);
  EXPECT_EQ(answers[0], (json{{"ok", nullptr}})) << answers[0].dump();
  EXPECT_EQ(read_bytes(out / "board.view"), saved_view_canonical_json(view));
  SavedView nfc = view;
  // U+00E4 as C3 A4 replaces the letter a followed by U+0308, so the view read back has the
  // composed name.
  nfc.name = "Bo\xC3\xA4rd";
  EXPECT_EQ(answers[1], (json{{"ok", json::parse(saved_view_interface_json(nfc))}})) << answers[1].dump();
  EXPECT_EQ(kind(answers[2]), "TargetAlreadyExists");
  EXPECT_EQ(kind(answers[3]), "ok");
  // A target inside the data folder and one without a parent folder answer alike; the log lines
  // below tell them apart.
  EXPECT_EQ(kind(answers[4]), "InvalidDestination");
  EXPECT_EQ(kind(answers[5]), "InvalidDestination");
  EXPECT_EQ(answers[6], (json{{"error", {{"kind", "Unreadable"}, {"detail", {{"io_error_kind", "NotFound"}}}}}}));
  const std::string log = headless_test::read_log(root_);
  EXPECT_NE(log.find("InsideRoot"), std::string::npos);
  EXPECT_NE(log.find("ParentNotADirectory"), std::string::npos);

  // A view whose canonical form is just over 64 KiB is not written.
  SavedView big = board(1);
  // 70,000 bytes in one column name already pass the limit of 65,536.
  big.columns = {std::string(70'000, 'c')};
  // Every refusal of the reader, each from its own file.
  const std::string ok_member = saved_view_canonical_json(board(1)).substr(1);
  // The rows also fix which check wins. 65,537 spaces are TooLarge, so size is tested before
  // parsing. Version with a capital V is unknown, as keys are matched by case. title passes and
  // trashed is named rather than archived, so the first reserved field is reported. A fraction in
  // card_size is Malformed, while a number for name is WrongType.
  const std::vector<std::pair<std::string, json>> files = {
      {"{\"foo\":1," + ok_member, {{"kind", "UnknownKey"}, {"detail", "foo"}}},
      {"{\"Version\":1," + ok_member, {{"kind", "UnknownKey"}, {"detail", "Version"}}},
      {R"({"filters":{"kind":"all"},"id":"v","name":"n","version":0,"view_type":"list","write_fields":["title","trashed","archived"]})",
       {{"kind", "ReservedWriteField"}, {"detail", "trashed"}}},
      {R"({"filters":{"kind":"all"},"id":"v","name":"n","view_type":"list"})", {{"kind", "VersionRequired"}}},
      {std::string(65'537, ' '), {{"kind", "TooLarge"}}},
      {"", {{"kind", "Malformed"}}},
      {"\xEF\xBB\xBF{}", {{"kind", "Malformed"}}},
      {saved_view_canonical_json(board(1)) + "x", {{"kind", "Malformed"}}},
      {R"({"card_size":1.5,"filters":{"kind":"all"},"id":"v","name":"n","version":1,"view_type":"list"})", {{"kind", "Malformed"}}},
      {R"({"filters":{"kind":"all"},"name":"n","version":1,"view_type":"list"})", {{"kind", "MissingField"}}},
      {"[]", {{"kind", "WrongType"}}},
      {R"({"filters":{"kind":"all"},"id":"v","name":5,"version":1,"view_type":"list"})", {{"kind", "WrongType"}}},
      {R"({"filters":{"kind":"all"},"id":"v","name":"n","version":1,"view_type":"timeline"})", {{"kind", "Unrepresentable"}}},
  };
  std::vector<json> calls{exported(out / "big.view", false, json::parse(saved_view_interface_json(big))),
                          exported(root_ / "data" / "big.view", false, json::parse(saved_view_interface_json(big))),
                          exported(out / "same", false, interface), exported(out / "same.txt", false, interface)};
  for (size_t i = 0; i < files.size(); ++i) {
    std::ofstream(out / ("f" + std::to_string(i)), std::ios::binary) << files[i].first;
    calls.push_back(read(out / ("f" + std::to_string(i))));
  }
  // Exactly 64 KiB of valid manifest (padded with spaces) reads; trailing line feeds are fine.
  std::string padded = saved_view_canonical_json(board(1));
  // The sum is exactly 65,536 bytes, one less than the TooLarge row. The subtraction is unsigned
  // and needs a manifest shorter than that.
  padded.append(65'536 - padded.size(), ' ');
  std::ofstream(out / "padded.view", std::ios::binary) << padded;
  calls.push_back(read(out / "padded.view"));
  std::ofstream(out / "lf.view", std::ios::binary) << saved_view_canonical_json(board(1)) << "\n\n";
  calls.push_back(read(out / "lf.view"));
  answers = headless_test::run_calls(root_, calls);
  ASSERT_EQ(answers.size(), calls.size());
  EXPECT_EQ(kind(answers[0]), "TooLarge");
  EXPECT_FALSE(fs::exists(out / "big.view"));
  EXPECT_EQ(kind(answers[1]), "TooLarge") << "the size is checked before the destination";
  // Any file name; the same view twice gives the same bytes.
  EXPECT_EQ(kind(answers[2]), "ok");
  EXPECT_EQ(kind(answers[3]), "ok");
  EXPECT_EQ(read_bytes(out / "same"), read_bytes(out / "same.txt"));
  // Four exports come first, so the 13 rows sit at 4 to 16, the padded file at 17 and the line
  // feeds at 18.
  const size_t first_read = 4;
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(reason(answers[first_read + i]), files[i].second) << i << answers[first_read + i].dump();
  EXPECT_EQ(kind(answers[first_read + files.size()]), "ok") << answers[first_read + files.size()].dump();
  EXPECT_EQ(kind(answers[first_read + files.size() + 1]), "ok");
  EXPECT_NE(headless_test::read_log(root_).find("view_manifest_read_failed"), std::string::npos);
}

}  // namespace
}  // namespace zuvo::unlock_test
