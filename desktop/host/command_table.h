// The host's side of a plug-in's command table (core/command_table.h): the
// handler a table names for a call, and a dispatcher over a table whose
// handlers take the call alone.
#pragma once

#include <optional>
#include <utility>

#include "core/command_table.h"
#include "desktop/host/app.h"

namespace zuvo::desktop {

// The handler of a table whose handlers take the call alone.
using CallHandler = CommandResult (*)(CommandCall&);

// Runs the handler `table` names for the call, with `extra` after the call;
// none for a command the table does not take.
template <typename Table, typename... Extra>
std::optional<CommandResult> run_from_table(const Table& table, CommandCall& call, Extra&&... extra) {
  const auto* handler = find_command(table, call.command);
  if (!handler) return std::nullopt;
  return (*handler)(call, std::forward<Extra>(extra)...);
}

// `table` must outlive the dispatcher (a static table does).
template <typename Table>
Dispatcher table_dispatcher(const Table& table) {
  return [&table](CommandCall& call) { return run_from_table(table, call); };
}

}  // namespace zuvo::desktop
