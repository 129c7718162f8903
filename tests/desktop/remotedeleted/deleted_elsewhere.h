// Two zuvo_headless devices where A deletes a note that B holds: B keeps
// the note's file marked deleted. Shared by the host and window tests of
// what B answers about such a note.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/synccycle/two_devices.h"
#include "test_paths.h"

namespace zuvo::synccycle_test {

class DeletedElsewhere : public TwoDevices {
 protected:
  // The note A deletes: a word only it holds, a tag, a task with a date and
  // a link to the target note.
  static constexpr const char* kGoneText =
      "# Pier notes\n\nthe driftwood table #gone-tag, see [[Mooring plan]]\n\n- [ ] count the driftwood 📅 2026-12-30\n";
  static constexpr const char* kTargetText = "# Mooring plan\n\nberth four #kept-tag\n";
  static constexpr const char* kLinkerText = "# Harbour log\n\nsee [[Pier notes]] and [[Mooring plan]]\n";

  // The index entries the interface's indexer makes of `notes` (id → text).
  json indexer_entries(const json& notes) {
    const fs::path in = dir_ / "notes.json", out = dir_ / "entries.json";
    std::ofstream(in) << notes.dump();
    const std::string cmd = "node " + std::string(ZUVO_SOURCE_DIR) + "/tests/desktop/mcp/index_entries.mjs " +
                            in.string() + " > " + out.string();
    if (std::system(cmd.c_str()) != 0) return nullptr;
    return json::parse(std::ifstream(out), nullptr, false);
  }
  // B indexes its notes as its window does, and keeps the index on disk.
  void b_indexes(const json& notes) {
    const json entries = indexer_entries(notes);
    ASSERT_TRUE(entries.is_array()) << "node runs the interface's indexer";
    for (const auto& e : entries) b_->ok("vault-indices|vault_indices_apply", e);
    b_->ok("vault-indices|vault_indices_persist");
  }
  // Three notes on both devices, indexed on B; then A deletes one as its
  // window does and both sync.
  void delete_on_a_and_pull_on_b() {
    enrol_both();
    ASSERT_FALSE(HasFatalFailure());
    target_ = a_->create(kTargetText);
    gone_ = a_->create(kGoneText);
    linker_ = a_->create(kLinkerText);
    ASSERT_EQ(a_->sync()["state"], "idle");
    ASSERT_EQ(b_->sync()["state"], "idle");
    ASSERT_EQ(b_->read(gone_), kGoneText);
    b_indexes({{target_, kTargetText}, {gone_, kGoneText}, {linker_, kLinkerText}});
    ASSERT_FALSE(HasFatalFailure());
    a_->ok("notes|note_delete", {{"noteId", gone_}});
    a_->ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(gone_)}});
    ASSERT_EQ(a_->sync()["state"], "idle");
    ASSERT_EQ(b_->sync()["state"], "idle");
    ASSERT_NE(b_->read(gone_).find("deleted: "), std::string::npos) << b_->read(gone_);
  }
  void restart_b() {
    b_.reset();
    b_ = std::make_unique<Device>(dir_ / "b");
    b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
  }

  std::string target_, gone_, linker_;
};

}  // namespace zuvo::synccycle_test
