// What the vault-lifecycle plug-ins share: the shape of their commands, the
// command argument readers, text and I/O helpers, and locking every vault.
// Their handles are `LifecycleContext`
// (core/plugins/vault_unlock/lifecycle_context.h).
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/command_args.h"
#include "core/command_set.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/session/state.h"
#include "core/vault_io.h"

namespace zuvo::lifecycle {

using J = nlohmann::ordered_json;
using CommandReply = Result<J, J>;

// A lifecycle plug-in's commands (core/command_set.h); secret arguments are
// wiped in `args` by the handler that takes them.
template <typename Ctx>
using CommandSet = zuvo::CommandSet<CommandReply, Ctx, nlohmann::json&>;

// Unicode scalar values of UTF-8 text.
size_t scalar_count(ByteView text);
// At least 12 scalar values.
bool meets_password_floor(ByteView password);

using zuvo::invalid_arg;
using zuvo::optional_text;
using zuvo::take_secret;

// Whole elapsed milliseconds cut down to a multiple of 10 (0 when the clock
// went backwards).
uint64_t duration_ms(uint64_t start, uint64_t end);
std::string to_text(uint64_t v);

// {"io_error_kind": name}
J io_error_detail(IoFailureKind kind);

// Drops every slot with its keys, then the shell's lock sequence (import
// sources, person session, per-vault desktop state), told `cause`.
asio::awaitable<void> lock_all_vaults(VaultRuntimeState& state, Hooks& hooks, LockCause cause);

// NFKD, ASCII lower-casing, runs of White_Space collapsed to one space and
// trimmed. Nothing is checked against the word list.
SecretBytes normalize_phrase(ByteView typed);

}  // namespace zuvo::lifecycle
