// The "backup" plug-in: verified backup export, restore, the schedule
// commands, cancellation and the default file name. Progress of export and
// restore goes out as "backup://progress" {done, total, phase}.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "core/session/state.h"
#include "desktop/plugins/backup/export.h"
#include "desktop/host/app.h"

namespace zuvo::desktop::backup {

// Managed state: the cancel flag shared by export, restore and the two ways
// to ask for cancellation.
struct BackupRuntime {
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
};

// Sets the flag when the auth permit is taken, then waits (25 ms polls, at
// most 80) for the permit to come free.
asio::awaitable<void> cancel_backup_and_wait(std::shared_ptr<std::atomic<bool>> flag, VaultRuntimeState& state);

// The export's two blocking steps: the worker under the slot map's write
// guard, then blobs, verify and the move over `destination`. A step that
// ends without an answer is JoinFailure and leaves no temporary file.
asio::awaitable<Result<BackupCounts, BackupExportError>> run_export_steps(VaultRuntimeState& state,
                                                                         std::filesystem::path vault_dir,
                                                                         std::filesystem::path destination,
                                                                         ContainerObserver observer);

// "Zuvo backup YYYY-MM-DD HHMM.zuvo-backup" (year at least 4 digits).
std::string backup_default_filename(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute);

}  // namespace zuvo::desktop::backup

namespace zuvo::desktop {
Dispatcher backup_dispatcher();
// The names of its commands (for the catalogue).
std::vector<std::string_view> backup_command_names();
SetupStep backup_setup();
}  // namespace zuvo::desktop
