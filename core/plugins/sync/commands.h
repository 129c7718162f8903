// The sync plug-in's routing table: the 64 command names, matched exactly
// (case, length and every byte), and which of them have a body here.
//
// The plug-in's code lies in the folders below, each including only those
// before it: transport/, enrolment/, state/, planes/, person/, membership/,
// cycle/. The desktop shell binds the commands in sync_runtime.cc,
// enrol_runtime.cc, person_runtime.cc, names_runtime.cc and
// sync_cycle_runtime.cc.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "core/command_table.h"

namespace zuvo::sync {

enum class SyncCommand {
  AwarenessStats,
  SetEndpoint,
  GetEndpoint,
  SetTorRouting,
  GetTorState,
  // Enrolment, devices, pairing, verify hold, consent.
  Enrolment,
  // Cycles, status, conflicts and quarantine.
  Cycle,
  // The person identity and its devices.
  Person,
  // Routed, but the body belongs to a later part of sync: answers NotAvailable.
  Later,
};

// The plug-in's command table, sorted by name.
extern const std::array<CommandEntry<SyncCommand>, 64> kSyncCommands;

// nullopt: not a command of this plug-in.
std::optional<SyncCommand> route_sync_command(std::string_view name);
// The 64 names, in the table's order (for the catalogue).
std::vector<std::string_view> sync_command_names();

}  // namespace zuvo::sync
