// The key-by-key merge of two versions of a vault's preferences document,
// settled by the clocks the setters stamp into `field_clocks` and by each
// key's row of the classification table. Pure: no lock, no I/O, no log.
//
// Ties between equal clocks are settled by the values (their comparison
// texts), never by which side is local, so two devices merging the same
// pair reach the same shared values. Device-local keys come from `local`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/prefs.h"

namespace zuvo::prefs {

Prefs merge_prefs(const Prefs& local, const Prefs& remote);

// The tie-break text of a value: compact JSON, an absent value the empty
// text. Exposed for the tests of the tie rules.
std::string comparison_text(const std::optional<std::string>& v);
SecretText comparison_text(const std::optional<SecretText>& v);
std::string comparison_text(bool v);
std::string comparison_text(const std::optional<bool>& v);
std::string comparison_text(const std::vector<std::string>& v);
std::string comparison_text(const std::optional<std::vector<HomeCard>>& v);

}  // namespace zuvo::prefs
