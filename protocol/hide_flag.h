// The names-hidden flag file, "vault-names.json": {"hidden": bool}, read by the
// vault labels and the account store alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zuvo {

// The flag, false when the object has no "hidden" (or as the positional form,
// [] or [bool]); none when the text does not decode, a repeated "hidden"
// included.
std::optional<bool> decode_hide_flag(std::string_view text);
std::string hide_flag_to_json(bool hidden);

}  // namespace zuvo
