// The per-vault preferences document as the prefs plug-in sees it: the
// default document, copy and equality, and the classification table that
// gives every key its merge class. The record itself and its canonical text
// live in protocol/prefs.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/prefs.h"

namespace zuvo::prefs {

// The default document: every list, set and map empty, every optional value
// absent, the booleans at their defaults. What a new vault starts with and
// what readers answer when "vault.prefs" is missing or unreadable.
Prefs default_prefs();
// A deep copy of every field, secrets, opaque saved views and clocks included.
Prefs clone_prefs(const Prefs& prefs);
// Field-by-field equality; lists compare in order, nothing is left out.
bool prefs_eq(const Prefs& a, const Prefs& b);
// Overwrites the provider key's whole storage with zeros and clears it.
void wipe_provider_key(Prefs& prefs);

namespace prefs_classification {

enum class MergeStrategyKind : uint8_t { ScalarLww, SetUnion, SequenceLww, WholeValueLww, PerKeyMapMerge };

struct MergeStrategy {
  MergeStrategyKind kind = MergeStrategyKind::ScalarLww;
  // SetUnion only: entries are folder paths compared by their folder key.
  bool folded = false;
  // SetUnion only: every entry carries its own member clock.
  bool removals_propagate = false;
  constexpr bool operator==(const MergeStrategy&) const = default;
};

enum class KeyClassKind : uint8_t { Shared, DeviceLocal, MergeMetadata };

struct KeyClass {
  KeyClassKind kind = KeyClassKind::DeviceLocal;
  MergeStrategy strategy{};  // Shared only
  constexpr bool operator==(const KeyClass&) const = default;
};

struct ClassRow {
  std::string_view key;
  KeyClass klass;
};

inline constexpr size_t kRowCount = 85;

// One row per document key, in the fixed row order.
extern const std::array<ClassRow, kRowCount> CLASSIFICATION;

// The row of a key; none for a text that is not a document key.
const ClassRow* find_row(std::string_view key);
// "DeviceLocal", "MergeMetadata", or "Shared(<strategy>)".
std::string_view key_class_name(const KeyClass& klass);

inline bool is_set_union(const KeyClass& k) {
  return k.kind == KeyClassKind::Shared && k.strategy.kind == MergeStrategyKind::SetUnion;
}

}  // namespace prefs_classification

}  // namespace zuvo::prefs
