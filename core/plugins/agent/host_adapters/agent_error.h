// The agent's errors, as far as its host adapters map to them. The memory
// host (memory_host.h) answers these five; the run turns the three memory
// refusals into messages to the model and any other error into the failure
// of the step.
#pragma once

#include <cstdint>
#include <string_view>

namespace zuvo::agent {

enum class AgentError : uint8_t {
  SlotNotUnlocked,
  ReadFailed,
  MemoryScanRejected,
  MemoryAuthorshipRefused,
  MemoryExcludedSource,
};

// The snake_case code of the error ("slot_not_unlocked", ...).
constexpr std::string_view agent_error_code(AgentError e) {
  switch (e) {
    case AgentError::SlotNotUnlocked: return "slot_not_unlocked";
    case AgentError::ReadFailed: return "read_failed";
    case AgentError::MemoryScanRejected: return "memory_scan_rejected";
    case AgentError::MemoryAuthorshipRefused: return "memory_authorship_refused";
    case AgentError::MemoryExcludedSource: return "memory_excluded_source";
  }
  return "read_failed";
}

}  // namespace zuvo::agent
