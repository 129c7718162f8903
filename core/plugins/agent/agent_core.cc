/*
 * Turns an agent error into its name, its snake_case code and its JSON record, and compares the
 * preferences a session was opened under with the present ones. The code and the record both start
 * from the name, so renaming a kind changes both.
 */
#include "core/plugins/agent/agent_core.h"

#include <algorithm>

#include "protocol/canonical_json.h"

namespace zuvo::agent {

std::string_view agent_error_name(AgentError::Kind kind) {
  // Indexed by the enum's value, so the order must match AgentError::Kind: RootGrant is 10 and
  // sits at kNames[10]. A value past the end reads as "ReadFailed".
  static constexpr std::string_view kNames[] = {
      "SlotNotUnlocked",  "NoSuchRun",           "AiDisabled",
      "Cancelled",        "OutOfScope",          "ExcludedNow",
      "EmptyGrant",       "MemoryScanRejected",  "MemoryAuthorshipRefused",
      "MemoryExcludedSource", "RootGrant",       "RestorePointFailed",
      "WriteFailed",      "EventWriteRefused",   "ReadFailed",
      "EditFormatUnsupported", "IndividualApprovalNotSingle", "StepAlreadyRunning",
      "ProviderRejected", "ProviderFailed",      "GateRefused",
  };
  auto i = static_cast<size_t>(kind);
  return i < std::size(kNames) ? kNames[i] : "ReadFailed";
}

// Each capital but the first gets an underscore before it: "NoSuchRun" becomes "no_such_run".
std::string agent_error_code(const AgentError& e) {
  std::string out;
  for (char c : agent_error_name(e.kind)) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string agent_error_json(const AgentError& e) {
  std::string out = "{";
  std::string_view detail_key;
  switch (e.kind) {
    case AgentError::OutOfScope: detail_key = "note_id"; break;
    case AgentError::EventWriteRefused: detail_key = "reason"; break;
    case AgentError::GateRefused: detail_key = "cause"; break;
    default: break;
  }
  if (!detail_key.empty()) {
    out.append("\"detail\":{\"").append(detail_key).append("\":");
    write_canonical_json_string(out, e.detail);
    out.append("},");
  }
  out.append("\"kind\":\"").append(agent_error_name(e.kind)).append("\"}");
  return out;
}

SessionFingerprint session_fingerprint(const Prefs& prefs) {
  SessionFingerprint f{prefs.ai_excluded_folders, prefs.ai_provider};
  // Sorting makes the order of the folders irrelevant: {"b","a"} and {"a","b"} match.
  std::stable_sort(f.excluded_folders.begin(), f.excluded_folders.end());
  return f;
}

bool session_matches(const SessionFingerprint& stored, const Prefs& prefs) {
  return stored == session_fingerprint(prefs);
}

}  // namespace zuvo::agent
