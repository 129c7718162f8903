// The agent's one error, its wire record and codes, and the session
// fingerprint: the privacy-relevant preferences a session was opened under.
//
// A failure reaches the interface as {"detail":{...},"kind":"Name"}, members
// in alphabetical order; the detail is there only for the three kinds that
// carry data (OutOfScope, EventWriteRefused, GateRefused).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/prefs.h"

namespace zuvo::agent {

struct AgentError {
  enum Kind : uint8_t {
    SlotNotUnlocked,
    NoSuchRun,
    AiDisabled,
    Cancelled,
    OutOfScope,
    ExcludedNow,
    EmptyGrant,
    MemoryScanRejected,
    MemoryAuthorshipRefused,
    MemoryExcludedSource,
    RootGrant,
    RestorePointFailed,
    WriteFailed,
    EventWriteRefused,
    ReadFailed,
    EditFormatUnsupported,
    IndividualApprovalNotSingle,
    StepAlreadyRunning,
    ProviderRejected,
    ProviderFailed,
    GateRefused,
  };
  Kind kind = ReadFailed;
  // OutOfScope: the note id; EventWriteRefused: the reason; GateRefused: the cause.
  std::string detail;

  AgentError(Kind k = ReadFailed) : kind(k) {}  // NOLINT: kinds convert
  AgentError(Kind k, std::string d) : kind(k), detail(std::move(d)) {}
  static AgentError out_of_scope(std::string note_id) { return {OutOfScope, std::move(note_id)}; }
  static AgentError event_write_refused(std::string reason) { return {EventWriteRefused, std::move(reason)}; }
  static AgentError gate_refused(std::string cause) { return {GateRefused, std::move(cause)}; }

  friend bool operator==(const AgentError& a, const AgentError& b) {
    return a.kind == b.kind && a.detail == b.detail;
  }
};

// "NoSuchRun", ...
std::string_view agent_error_name(AgentError::Kind kind);
// The snake_case code of the error ("slot_not_unlocked", "step_already_running", ...).
std::string agent_error_code(const AgentError& e);
// The wire record, compact JSON text.
std::string agent_error_json(const AgentError& e);

struct SessionFingerprint {
  std::vector<std::string> excluded_folders;  // ai_excluded_folders, sorted by bytes
  std::optional<std::string> provider;        // ai_provider
  bool operator==(const SessionFingerprint&) const = default;
};
SessionFingerprint session_fingerprint(const Prefs& prefs);
bool session_matches(const SessionFingerprint& stored, const Prefs& prefs);

}  // namespace zuvo::agent
