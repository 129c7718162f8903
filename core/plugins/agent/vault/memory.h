// What an agent run reads of the user's memory and personality, and its
// remember action. `MemoryHostAdapter` runs the memory commands' own flows
// (memory_list, memory_read, personality_read, memory_write as the model),
// so the agent sees and writes exactly what the user would. Nothing is kept
// between calls: each resolves the vault, its preferences and its store anew.
//
//   MemoryHostAdapter host(paths, state, hooks);
//   auto entries = co_await host.memory_entries();   // quarantined ones left out
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "core/paths.h"
#include "core/plugins/agent/agent_core.h"
#include "core/plugins/agent_memory/personality.h"
#include "core/session/state.h"

namespace zuvo::agent {

// At most this many of the newest live rows reach a prompt.
inline constexpr size_t kInjectedMemoryLimit = 100;

struct InjectedMemoryEntry {
  std::string id;
  std::string text;
  bool seeded = false;  // the row's origin is exactly "seed"
  bool operator==(const InjectedMemoryEntry&) const = default;
};

struct RememberRequest {
  std::string text;
  std::string source_conversation;        // the run's id without hyphens
  std::vector<std::string> source_paths;  // folders of the notes the run read
  std::optional<std::string> entry_id;    // none: a new entry
};

struct RememberOutcome {
  std::string id;
  bool quarantined = false;
  bool operator==(const RememberOutcome&) const = default;
};

class MemoryHost {
 public:
  virtual ~MemoryHost() = default;
  virtual asio::awaitable<Result<std::vector<InjectedMemoryEntry>, AgentError>> memory_entries() = 0;
  virtual asio::awaitable<Result<std::vector<agent_memory::PersonalityDirective>, AgentError>> personality() = 0;
  virtual asio::awaitable<Result<RememberOutcome, AgentError>> remember(RememberRequest request) = 0;
};

class MemoryHostAdapter final : public MemoryHost {
 public:
  MemoryHostAdapter(const VaultPathProvider& paths, VaultRuntimeState& vault, std::shared_ptr<Hooks> hooks,
                    VaultIo& io);

  // The newest 100 live rows, quarantined ones passed over (they still
  // count); an entry that does not read is left out with a warning.
  asio::awaitable<Result<std::vector<InjectedMemoryEntry>, AgentError>> memory_entries() override;
  asio::awaitable<Result<std::vector<agent_memory::PersonalityDirective>, AgentError>> personality() override;
  asio::awaitable<Result<RememberOutcome, AgentError>> remember(RememberRequest request) override;

 private:
  const VaultPathProvider& paths_;
  VaultRuntimeState& vault_;
  std::shared_ptr<Hooks> hooks_;
  VaultIo& io_;
};

}  // namespace zuvo::agent
