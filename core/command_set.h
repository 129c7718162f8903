// A core plug-in's commands as one value: its table of coroutine handlers,
// read by the check the host dispatches on, the names the catalogue lists and
// the dispatch itself. The plug-in keeps the table (core/command_table.h) and
// hands out the set from one accessor:
//
//   constexpr NotesCommands::Entry kCommands[] = {{"note_read", read_command}, ...};
//   const NotesCommands& notes_commands() {
//     static constexpr NotesCommands kSet{kCommands, unknown_command};
//     return kSet;
//   }
//   NotesReply r = co_await notes_commands().invoke(ctx, "note_read", args);
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/command_table.h"

namespace zuvo {

template <typename Reply, typename Ctx, typename... Args>
class CommandSet {
 public:
  using Handler = asio::awaitable<Reply> (*)(Ctx&, Args...);
  using Entry = CommandEntry<Handler>;
  // What a name the table does not take answers; it may read the arguments.
  using Unknown = Reply (*)(std::string_view command, Args... args);

  // {"kind": "UnknownCommand"}
  static Reply unknown_command(std::string_view, Args...) {
    return std::unexpected(typename Reply::error_type{{"kind", "UnknownCommand"}});
  }

  constexpr explicit CommandSet(std::span<const Entry> table, Unknown unknown = &CommandSet::unknown_command)
      : table_(table), unknown_(unknown) {}

  bool handles(std::string_view command) const { return table_has(table_, command); }
  // In the table's order.
  std::vector<std::string_view> names() const { return command_names(table_); }
  asio::awaitable<Reply> invoke(Ctx& ctx, std::string_view command, Args... args) const {
    if (const Handler* handler = find_command(table_, command)) co_return co_await (*handler)(ctx, args...);
    co_return unknown_(command, args...);
  }

 private:
  std::span<const Entry> table_;
  Unknown unknown_;
};

}  // namespace zuvo
