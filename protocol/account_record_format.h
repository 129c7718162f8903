// The magic of the sealed account store, "account.json" ("ZUAC"; layout in
// core/account/store.h).
#pragma once

#include <string_view>

#include "protocol/record_magic.h"

namespace zuvo {

inline constexpr std::string_view kAccountMagic = "ZUAC";

inline bool is_account_record(ByteView record) { return record_opens_with(record, kAccountMagic); }

}  // namespace zuvo
