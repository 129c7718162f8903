// The merge of two custom-theme catalogs, this device's and the server's:
// theme by theme, the higher version wins, then a deletion, then a fixed
// order of the fields; only a full tie keeps the local entry. Deleted
// themes stay as tombstones so a deletion travels. Pure; cannot fail.
#pragma once

#include "core/plugins/themes/store.h"

namespace zuvo::sync {

themes::CustomThemes merge_themes(const themes::CustomThemes& local, const themes::CustomThemes& remote);

}  // namespace zuvo::sync
