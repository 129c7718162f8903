// The one read-modify-write of the preferences document that every writer
// runs:
//
//   PrefsWriteContext ctx{state, hooks, io, provider};
//   auto r = co_await prefs_read_modify_write(ctx, root, {"label", [&](Prefs& p, PrefsLoadStatus) {
//     p.label = "Work";
//     return MutationDecision{};
//   }});
//
// Locks in this order: the prefs write lock, a shared quiesce permit, the
// active vault's slot read guard (held until the file is written, so a lock
// waits for the write). The active vault is looked up once (id and key
// together) and must be the one the root names. "vault.prefs" is replaced
// atomically or left as it was.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hooks.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/plugins/prefs/load.h"
#include "core/vault_io.h"
#include "protocol/prefs.h"

namespace zuvo {
class VaultRuntimeState;
}

namespace zuvo::prefs {

enum class PrefsWriteErrorKind : uint8_t {
  SlotNotUnlocked = 0,
  Io = 1,
  InvalidVaultMeta = 2,
  VaultTargetMismatch = 3,
  PrefsEncodeFailed = 4,
  InvalidValue = 5,
  PrefsUnreadable = 6,
};
const char* name(PrefsWriteErrorKind kind);

struct PrefsWriteError {
  PrefsWriteErrorKind kind = PrefsWriteErrorKind::Io;
  std::optional<IoFailureKind> io;  // Io only
  bool operator==(const PrefsWriteError&) const = default;
};
PrefsWriteError write_error(PrefsWriteErrorKind kind, std::optional<IoFailureKind> io = std::nullopt);
// {"kind":...} or, for Io, {"detail":{"io_error_kind":...},"kind":"Io"}.
nlohmann::ordered_json serialize_prefs_write_error(const PrefsWriteError& error);

struct PrefsWriteContext {
  VaultRuntimeState& state;
  std::shared_ptr<Hooks> hooks;  // note_local_change is bump_change_counter
  VaultIo& io;
  const VaultPathProvider& provider;
};

// What the mutation asks of the rest of the run. Every ordinary writer
// keeps the defaults; `write` false ends the run without touching the file.
struct MutationDecision {
  bool write = true;
  bool stamp_clocks = true;
};

using LogFields = std::vector<std::pair<std::string, std::string>>;

struct PrefsWrite {
  std::string field;  // the "field" of the "prefs_written" event
  std::function<MutationDecision(Prefs& document, PrefsLoadStatus status)> mutation;
  // Further fields of the event, read after the write.
  std::function<LogFields()> log_fields;
  // False: the caller logs the event itself (or none).
  bool logged = true;
};

// One event of the prefs log target with these fields in order.
void log_prefs_event(LogLevel level, const LogFields& fields);

enum class PrefsWriteOutcome : uint8_t { Written, NotWritten };

asio::awaitable<Result<PrefsWriteOutcome, PrefsWriteError>> prefs_read_modify_write(PrefsWriteContext& ctx, Path root,
                                                                                   PrefsWrite write);

#ifdef ZUVO_TEST_HOOKS
// <setting_name>=<field>:<gate path> stops a run of that field: it leaves
// "<gate path>.held" and goes on once the gate file exists, so a test can
// act while the run waits. ZUVO_TEST_PREFS_WRITE_HOLD holds a write before
// it seals; ZUVO_TEST_PREFS_EFFECT_HOLD holds a setter after its write,
// before its effect on running state.
asio::awaitable<void> test_hold(const char* setting_name, const std::string& field);
#endif

// The active vault's root (or the default root when none is active); a
// resolution failure is Io with its class.
Result<Path, PrefsWriteError> resolve_target_root(PrefsWriteContext& ctx);

}  // namespace zuvo::prefs
