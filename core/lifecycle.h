// What the vault-lifecycle plug-ins share: their handles, the command
// argument readers, text and I/O helpers, and locking every vault.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/hooks.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/plugins/vault_unlock/commands.h"
#include "core/plugins/vault_unlock/services.h"
#include "core/plugins/vault_unlock/state.h"
#include "core/command_args.h"
#include "core/vault_io.h"

namespace zuvo::lifecycle {

using J = nlohmann::ordered_json;
using CommandReply = Result<J, J>;

// The handles of a lifecycle command; borrowed, they outlive the command.
struct LifecycleContext {
  VaultRuntimeState& state;
  std::shared_ptr<Hooks> hooks;
  const VaultPathProvider& provider;
  VaultIo& io;
  std::shared_ptr<UnlockServices> services = default_unlock_services();

  UnlockContext unlock_context() { return UnlockContext{state, hooks, provider, io, services, {}}; }
};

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
// sources, person session, per-vault desktop state).
asio::awaitable<void> lock_all_vaults(VaultRuntimeState& state, std::shared_ptr<Hooks> hooks);

// NFKD, ASCII lower-casing, runs of White_Space collapsed to one space and
// trimmed. Nothing is checked against the word list.
SecretBytes normalize_phrase(ByteView typed);

}  // namespace zuvo::lifecycle
