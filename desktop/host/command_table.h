// The host's side of a plug-in's command table (core/command_table.h): the
// handler a table names for a call, on the call alone or on one of the app's
// states, and a dispatcher over a table whose handlers take the call alone.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/command_table.h"
#include "desktop/host/app.h"

namespace zuvo::desktop {

// The handler of a table whose handlers take the call alone, and such a
// table as a plug-in hands it out.
using CallHandler = CommandResult (*)(CommandCall&);
using CallTable = std::span<const CommandEntry<CallHandler>>;

// Runs the handler `table` names for the call, with `extra` after the call;
// none for a command the table does not take.
template <typename Table, typename... Extra>
std::optional<CommandResult> run_from_table(const Table& table, CommandCall& call, Extra&&... extra) {
  const auto* handler = find_command(table, call.command);
  if (!handler) return std::nullopt;
  return (*handler)(call, std::forward<Extra>(extra)...);
}

// The answer of the handler `table` names for the call, or the record of a
// command that is not available.
template <typename Table>
CommandResult answer_from_table(const Table& table, CommandCall& call) {
  if (auto answer = run_from_table(table, call)) return std::move(*answer);
  return std::unexpected(not_available(call));
}

// Runs the handler `table` names for the call on the app's state `S`; none
// for a command the table does not take. Without that state the answer is the
// missing state's record, naming `state_name`.
// With `context`, the handler takes what `context` builds from the state.
template <typename S, typename Table, typename Context>
std::optional<CommandResult> run_on_state(const Table& table, CommandCall& call, std::string_view state_name,
                                          Context context) {
  const auto* handler = find_command(table, call.command);
  if (!handler) return std::nullopt;
  auto state = call.app.state<S>();
  if (!state) return CommandResult(std::unexpected(missing_state(call, state_name)));
  decltype(auto) ctx = context(*state);
  return (*handler)(call, ctx);
}
template <typename S, typename Table>
std::optional<CommandResult> run_on_state(const Table& table, CommandCall& call, std::string_view state_name) {
  return run_on_state<S>(table, call, state_name, [](S& state) -> S& { return state; });
}

// `table` must outlive the dispatcher (a static table does).
template <typename Table>
Dispatcher table_dispatcher(const Table& table) {
  return [&table](CommandCall& call) { return run_from_table(table, call); };
}

}  // namespace zuvo::desktop
