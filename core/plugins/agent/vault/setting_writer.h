// The write of one approved agent setting, or of the earlier value an undo
// puts back, into the active vault's preferences: one preference setter per
// target, run through the guarded read-modify-write of "vault.prefs" (prefs
// write lock, shared quiesce permit, active-vault check). The daily folder
// and daily date format have no clearing setter; their clears are the same
// write with the key made absent.
//
// The value the setting had is read inside that write, under the lock, so
// an undo restores what this write replaced even when another writer ran
// just before it.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "core/plugins/agent/agent_core.h"
#include "core/plugins/prefs/grants.h"
#include "core/plugins/prefs/pipeline.h"
#include "protocol/result.h"

namespace zuvo::agent {

struct PreviousSetting {
  std::optional<std::string> value;
  std::optional<std::string> folder;  // the new-note location's folder
};

// `restoring`: an undo's write, which skips the note-id checks of template
// values. Every failure is the setters' PrefsWriteError (logged there).
asio::awaitable<Result<PreviousSetting, prefs::PrefsWriteError>> write_agent_setting(
    prefs::PrefsWriteContext& ctx, prefs::HostSetting target, std::optional<std::string> value,
    std::optional<std::string> folder, bool restoring);

// The same write for the apply and undo: every failure is WriteFailed, with
// no detail (the cause is in the preference writers' log events).
asio::awaitable<Result<PreviousSetting, AgentError>> apply_agent_setting(prefs::PrefsWriteContext& ctx,
                                                                       prefs::HostSetting target,
                                                                       std::optional<std::string> value,
                                                                       std::optional<std::string> folder,
                                                                       bool restoring);

// The two clears, on their own.
asio::awaitable<Result<void, prefs::PrefsWriteError>> clear_daily_folder(prefs::PrefsWriteContext& ctx);
asio::awaitable<Result<void, prefs::PrefsWriteError>> clear_daily_date_format(prefs::PrefsWriteContext& ctx);

}  // namespace zuvo::agent
