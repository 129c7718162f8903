// `ApplyVault` over the active vault: notes read through the note verbs, restore
// points taken as forced snapshots, the batch written by agent_write_batch
// (live notes through their sessions), new notes by host_create_note,
// settings by the agent setting writer, undo's restore by the snapshot
// restore (live notes too). The command's own checks (vault, AI use) and
// the intent table come from the caller.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/agent/apply/apply.h"
#include "core/plugins/live/registry.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/prefs/pipeline.h"

namespace zuvo::agent {

struct VaultApplyStates {
  notes::NotesContext& notes;
  prefs::PrefsWriteContext& prefs;
  std::shared_ptr<live::LiveRegistry> live;
  // The folder of every indexed note.
  std::function<std::vector<std::optional<std::string>>()> indexed_folders;
  std::function<VaultTask<void>()> check_vault;
  std::function<std::optional<ApplySettingIntent>(std::string_view id)> classify_setting;
  std::function<std::optional<ApplySettingIntent>(std::string_view id)> find_setting;
  std::function<void()> notes_changed;
};

// `states` must outlive every use of the answer.
ApplyVault make_apply_vault(VaultApplyStates& states);

}  // namespace zuvo::agent
