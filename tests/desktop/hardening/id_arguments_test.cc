// Identifier arguments from outside: where an absent or malformed id has a
// defined fallback (the default vault for unlock and recovery, a null answer
// for a cached attachment text, free text for an index entry's note id) it is
// kept; where the id must be exact (note, attachment, device and vault ids)
// a malformed one is refused with the command's own answer; where the
// command's rule is wider (a template id of either case, a window's note id
// of letters, digits and hyphens) that rule holds.
// One process over the table, through the headless program.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"

namespace zuvo::headless_test {
namespace {

using unlock_test::Gen;
using unlock_test::write_vault;

json index_entry(const std::string& note_id) {
  return {{"noteId", note_id}, {"title", "T"},          {"wikilinks", json::array()}, {"tags", json::array()},
          {"properties", json::array()}, {"live", false}, {"grantable", true},          {"template", false}};
}

TEST(IdArguments, FallbacksAreKeptAndStrictIdsRefused) {
  const fs::path root = make_root("id-args");
  const VaultId id = *new_uuid_v7();
  const std::string id_text = vault_id_to_string(id);
  std::string upper = id_text;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  add_vault(root, id_text, write_vault(Gen::ZUV5, "correct horse"));
  const struct {
    const char* what;
    json call;
    json want;  // the whole answer, or {"error-kind": kind}
  } rows[] = {
      {"unlock: a vault id that is no UUID selects the only vault",
       call("vault-unlock|unlock", {{"vaultId", "not a uuid"}, {"password", "correct horse"}}), {{"ok", nullptr}}},
      {"lock", call("vault-unlock|lock"), {{"ok", nullptr}}},
      {"unlock: an upper-case vault id selects the only vault",
       call("vault-unlock|unlock", {{"vaultId", upper}, {"password", "correct horse"}}), {{"ok", nullptr}}},
      {"cached attachment text: a malformed id answers null",
       call("attachments|attachment_read_extracted_text", {{"id", "ZZ"}}), {{"ok", nullptr}}},
      {"index entry: any text is a note id", call("vault-indices|vault_indices_apply", index_entry("A")),
       {{"ok", nullptr}}},
      {"index entry: the empty text is a note id", call("vault-indices|vault_indices_apply", index_entry("")),
       {{"ok", nullptr}}},
      {"note read: a malformed note id is refused", call("notes|note_read", {{"noteId", "not-a-note"}}),
       {{"error-kind", "InvalidNoteId"}}},
      {"note read: an upper-case note id is refused", call("notes|note_read", {{"noteId", upper}}),
       {{"error-kind", "InvalidNoteId"}}},
      {"attachment delete: an id that is not 64 lower-case hex digits is refused",
       call("attachments|attachment_delete", {{"id", std::string(64, 'A')}}), {{"error-kind", "InvalidId"}}},
      {"daily template: a note id of either case is taken", call("prefs|set_daily_template", {{"templateId", upper}}),
       {{"ok", nullptr}}},
      {"daily template: a text that is no note id is refused",
       call("prefs|set_daily_template", {{"templateId", "not a note"}}), {{"error-kind", "InvalidValue"}}},
      {"device name: an upper-case device id changes nothing",
       call("prefs|set_device_name", {{"deviceIdHex", std::string(32, 'A')}, {"name", "n"}, {"selfName", false}}),
       {{"ok", false}}},
      {"note window: any letters, digits and hyphens name the note",
       call("detached-window|detached_window_open", {{"noteId", "Note-1"}}), {{"ok", nullptr}}},
      {"note window: other characters are refused", call("detached-window|detached_window_open", {{"noteId", "../x"}}),
       {{"error-kind", "invalid-note-id"}}},
      {"vault deletion: an upper-case vault id finds no vault and deletes nothing",
       call("vault-delete|vault_delete", {{"vaultId", upper}}), {{"error-kind", "VaultNotFound"}}},
      {"lock again", call("vault-unlock|lock"), {{"ok", nullptr}}},
      {"recovery: an upper-case vault id selects the only vault (a wrong phrase is then refused)",
       call("vault-recover|recover_with_phrase", {{"vaultId", upper}, {"phrase", "wrong words"}}),
       {{"error-kind", "InvalidCredentialOrVault"}}},
  };
  std::vector<json> calls;
  for (const auto& r : rows) calls.push_back(r.call);
  const auto answers = run_calls(root, calls);
  ASSERT_EQ(answers.size(), std::size(rows)) << read_log(root);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].what);
    if (rows[i].want.contains("error-kind")) {
      ASSERT_TRUE(answers[i].contains("error")) << answers[i].dump();
      const json& e = answers[i]["error"];
      EXPECT_EQ(e.is_object() && e.contains("kind") ? e["kind"] : e, rows[i].want["error-kind"]) << answers[i].dump();
    } else {
      EXPECT_EQ(answers[i], rows[i].want);
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace zuvo::headless_test
