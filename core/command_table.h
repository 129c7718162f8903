// A plug-in's command table: each command name written once, beside the
// handler that answers it. A plug-in keeps one static array of entries (or,
// where one body answers every name, of names); its `*_handles` check, its
// dispatch and the catalogue the access table is built from
// (desktop/context/catalog.h) all read that array.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <vector>

namespace zuvo {

template <typename Handler>
struct CommandEntry {
  std::string_view name;
  Handler handler;
};

// The name of one table row: an entry's name, or the row itself in a table
// of names.
constexpr std::string_view command_name(std::string_view name) { return name; }
template <typename Handler>
constexpr std::string_view command_name(const CommandEntry<Handler>& entry) {
  return entry.name;
}

// The handler of `name`; null when the table does not take it.
template <typename Table>
constexpr auto find_command(const Table& table, std::string_view name) -> decltype(&std::begin(table)->handler) {
  for (const auto& entry : table)
    if (entry.name == name) return &entry.handler;
  return nullptr;
}

template <typename Table>
constexpr bool table_has(const Table& table, std::string_view name) {
  for (const auto& row : table)
    if (command_name(row) == name) return true;
  return false;
}

// The names of a table, in its order.
template <typename Table>
std::vector<std::string_view> command_names(const Table& table) {
  std::vector<std::string_view> out;
  for (const auto& row : table) out.push_back(command_name(row));
  return out;
}

// The names of several tables, sorted (the order of a catalogue entry).
inline std::vector<std::string_view> sorted_names(std::initializer_list<std::vector<std::string_view>> parts) {
  std::vector<std::string_view> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zuvo
