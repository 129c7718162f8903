#include "core/plugins/agent_memory/errors.h"

namespace zuvo::agent_memory {

std::string_view memory_error_name(MemoryErrorKind kind) {
  using K = MemoryErrorKind;
  switch (kind) {
    case K::SlotNotUnlocked: return "SlotNotUnlocked";
    case K::InvalidVaultMeta: return "InvalidVaultMeta";
    case K::Io: return "Io";
    case K::AiDisabled: return "AiDisabled";
    case K::CatalogUnreadable: return "CatalogUnreadable";
    case K::EntryUnreadable: return "EntryUnreadable";
    case K::EntryNotFound: return "EntryNotFound";
    case K::PersonalityUnreadable: return "PersonalityUnreadable";
    case K::ModelOverwriteRefused: return "ModelOverwriteRefused";
    case K::ExcludedSource: return "ExcludedSource";
    case K::ScanRejected: return "ScanRejected";
    case K::TextTooLong: return "TextTooLong";
    case K::EntryLimitReached: return "EntryLimitReached";
    case K::PayloadTooLarge: return "PayloadTooLarge";
    case K::RandomnessUnavailable: return "RandomnessUnavailable";
  }
  return "Io";
}

nlohmann::ordered_json memory_error_json(const MemoryError& error) {
  nlohmann::ordered_json out = {{"kind", memory_error_name(error.kind)}};
  if (error.kind == MemoryErrorKind::Io) {
    nlohmann::json kind = error.io;
    out["detail"] = {{"io_error_kind", kind.get<std::string>()}};
  }
  return out;
}

}  // namespace zuvo::agent_memory
