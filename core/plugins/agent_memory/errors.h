// The memory plug-in's errors. The reading commands answer SlotNotUnlocked,
// InvalidVaultMeta, Io, AiDisabled, CatalogUnreadable, EntryUnreadable and
// PersonalityUnreadable; the changing ones every kind but EntryUnreadable
// and PersonalityUnreadable.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/vault_io.h"

namespace zuvo::agent_memory {

enum class MemoryErrorKind : uint8_t {
  SlotNotUnlocked,
  InvalidVaultMeta,
  Io,
  AiDisabled,
  CatalogUnreadable,
  EntryUnreadable,
  EntryNotFound,
  PersonalityUnreadable,
  ModelOverwriteRefused,
  ExcludedSource,
  ScanRejected,
  TextTooLong,
  EntryLimitReached,
  PayloadTooLarge,
  RandomnessUnavailable,
  SeedEmpty,
  SeedCandidateRefused,
  SeedCapExceeded,
};

struct MemoryError {
  MemoryErrorKind kind = MemoryErrorKind::Io;
  IoFailureKind io = IoFailureKind::Other;  // for Io
  // SeedCandidateRefused: the candidate's index and "empty", "textTooLong"
  // or "scanRejected"; SeedCapExceeded: what the store could still take and
  // how many were asked for (the cap is 100).
  uint64_t index = 0;
  std::string_view reason{};
  uint64_t remaining = 0, requested = 0;
  bool operator==(const MemoryError&) const = default;
};

std::string_view memory_error_name(MemoryErrorKind kind);
// {"kind": name}, for Io {"kind":"Io","detail":{"io_error_kind": ...}}; the
// seeding refusals carry {"index","reason"} and {"cap","remaining","requested"}.
nlohmann::ordered_json memory_error_json(const MemoryError& error);

}  // namespace zuvo::agent_memory
