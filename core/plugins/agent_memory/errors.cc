/*
 * Turns a MemoryError into the JSON record that a command answers with. memory_error_json takes
 * the kind's name from memory_error_name and adds a "detail" object for the three kinds that carry
 * data. Neither function keeps state.
 */
#include "core/plugins/agent_memory/errors.h"

namespace zuvo::agent_memory {

std::string_view memory_error_name(MemoryErrorKind kind) {
  using K = MemoryErrorKind;
  // There is no default label, so a compiler that checks enum switches can report a kind added
  // without a name.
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
    case K::SeedEmpty: return "SeedEmpty";
    case K::SeedCandidateRefused: return "SeedCandidateRefused";
    case K::SeedCapExceeded: return "SeedCapExceeded";
  }
  return "Io";
}

nlohmann::ordered_json memory_error_json(const MemoryError& error) {
  nlohmann::ordered_json out = {{"kind", memory_error_name(error.kind)}};
  if (error.kind == MemoryErrorKind::Io) {
    // The text comes from IoFailureKind's JSON conversion, which must yield a string, or get
    // throws.
    nlohmann::json kind = error.io;
    out["detail"] = {{"io_error_kind", kind.get<std::string>()}};
  } else if (error.kind == MemoryErrorKind::SeedCandidateRefused) {
    out["detail"] = {{"index", error.index}, {"reason", error.reason}};
  } else if (error.kind == MemoryErrorKind::SeedCapExceeded) {
    // This 100 repeats kMemoryEntryLimit, so change both together. With 3 places left and 5
    // candidates, remaining is 3 and requested 5.
    out["detail"] = {{"cap", 100}, {"remaining", error.remaining}, {"requested", error.requested}};
  }
  return out;
}

}  // namespace zuvo::agent_memory
