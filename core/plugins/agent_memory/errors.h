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
};

struct MemoryError {
  MemoryErrorKind kind = MemoryErrorKind::Io;
  IoFailureKind io = IoFailureKind::Other;  // for Io
  bool operator==(const MemoryError&) const = default;
};

std::string_view memory_error_name(MemoryErrorKind kind);
// {"kind": name}, and for Io {"kind":"Io","detail":{"io_error_kind": ...}}.
nlohmann::ordered_json memory_error_json(const MemoryError& error);

}  // namespace zuvo::agent_memory
