// A vault for the outside-access host tests: its sealed preferences written
// before the program starts, and the index entries the interface would send.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/document.h"
#include "core/vault_registry.h"
#include "protocol/vault_meta.h"
#include "tests/core/unlock/vault_writer.h"
#include "tests/desktop/headless_driver.h"

namespace zuvo::mcp_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using headless_test::call;

// Under the Exclude model the first list names folders kept from the connection and the second the
// folders it may write. An empty first list does not open writing: with only "Notes" in the
// second, a note for Inbox/Ideas is refused as folder_not_writable.
inline McpConnectionGrant exclude_grant(std::vector<std::string> excluded, std::vector<std::string> write,
                                        std::vector<std::string> disabled = {}) {
  McpConnectionGrant g;
  g.model = McpScopeModel::Exclude;
  g.excluded_folders = std::move(excluded);
  g.write_folders = std::move(write);
  g.disabled_verbs = std::move(disabled);
  g.approved_at = 1'700'000'000;
  return g;
}

// A board view declaring "status" writable, approved at `version`.
inline SavedView status_board(uint32_t version = 3) {
  SavedView v;
  v.id = "board";
  v.name = "Board";
  v.view_type = ViewType::Board;
  v.filters = FilterNode::has_tag("task");
  v.group_by = "status";
  v.lanes = {"open", "done"};
  // This sets the view's own version only. The approval is a separate entry in
  // Prefs::view_approvals, which the caller fills with the same number under "board".
  v.version = version;
  v.write_fields = {"status"};
  return v;
}

// A test calls store_prefs first, then starts HeadlessProcess on root_, then sends unlock_line.
class McpVault : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("mcp");
    id_ = vault_id_to_string(*new_uuid_v7());
    written_ = unlock_test::write_vault(unlock_test::Gen::ZUV5, "pw");
    vault_ = headless_test::add_vault(root_, id_, written_);
  }
  void TearDown() override { headless_test::remove_root(root_); }

  void store_prefs(const Prefs& prefs) {
    // The tier gets a copy, so written_ keeps its root key for a further call.
    KeyTier tier{KeyTier::Kind::Owner, written_.root_key.copy()};
    Key32 subkey = singleton_subkey(tier, true, subkey_label::kPreferences);
    // The vault id comes from vault.meta, not from id_, which SetUp makes separately and
    // unlock_line sends.
    auto sealed = prefs::seal_prefs_blob(true, subkey.span(), parse_vault_meta(written_.meta)->vault_id, prefs);
    ASSERT_TRUE(sealed);
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // host starts.
    std::ofstream(vault_ / "vault.prefs", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(sealed->data()), std::streamsize(sealed->size()));
  }
  // The password must stay the one SetUp gives to write_vault.
  json unlock_line() const { return call("vault-unlock|unlock", {{"vaultId", id_}, {"password", "pw"}}); }

  // The index entry the interface sends for a note.
  static json index_entry(const std::string& id, const std::string& title, const std::optional<std::string>& folder,
                          bool live = true) {
    json e = {{"noteId", id},       {"title", title},         {"wikilinks", json::array()},
              {"tags", json::array()}, {"properties", json::array()}, {"live", live},
              {"grantable", true},  {"template", false}};
    // A note at the top level has no folder key at all, rather than a null one.
    if (folder) e["folder"] = *folder;
    return e;
  }

  fs::path root_, vault_;
  std::string id_;
  unlock_test::WrittenVault written_;
};

}  // namespace zuvo::mcp_test
