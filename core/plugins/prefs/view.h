// JSON forms of the preferences document: the interface view (the document
// without the AI provider key, the pairing tokens and the opaque saved
// views), the full value form the clocks compare, and the shared subset.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/prefs.h"
#include "protocol/secure.h"

namespace zuvo::prefs {

// The 84 members of the interface view, in view order.
extern const std::array<std::string_view, 84> kViewMembers;

// The view as compact JSON text, members in view order.
std::string serialize_prefs_json(const Prefs& prefs);

// The value of one document key. Full form: every byte of the document
// (provider key, tokens and opaque views included); interface form: as the
// view shows it. Unknown keys give null.
enum class ValueForm : uint8_t { Full, Interface };
nlohmann::ordered_json prefs_member_value(const Prefs& prefs, std::string_view key, ValueForm form);

// JSON of the shared keys plus "field_clocks". Equal shared content and
// clocks give equal bytes.
// The provider key stands in it by its digest, never its text.
Bytes shared_subset_bytes(const Prefs& prefs);
// SHA-256 of shared_subset_bytes, 64 lowercase hex digits.
std::string shared_subset_digest(const Prefs& prefs);

// Sets to `clock` the clock of every whole shared value (the AI provider key
// included) that differs between `before` and `after`, the member clocks of
// the entries added, removed or changed in per-key maps, and those of the
// elements added or removed in sets whose removals travel. Sets and maps
// get no clock under their bare key.
void stamp_field_clocks(const Prefs& before, Prefs& after, uint64_t clock);

}  // namespace zuvo::prefs
