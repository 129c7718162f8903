// The magic of a backup container (layout in format/backup_container.h):
// "ZUB1" for the generation this program reads and writes, "ZUB5" for a
// newer one that it only recognises to say so.
#pragma once

#include <string_view>

#include "protocol/record_magic.h"

namespace zuvo {

inline constexpr std::string_view kBackupContainerMagic = "ZUB1";
inline constexpr std::string_view kFutureBackupContainerMagic = "ZUB5";

inline bool is_backup_container(ByteView head) { return record_opens_with(head, kBackupContainerMagic); }
inline bool is_future_backup_container(ByteView head) { return record_opens_with(head, kFutureBackupContainerMagic); }

}  // namespace zuvo
