// The merge of two attachment catalogs, this device's and the server's.
// Deterministic and symmetric except in a full tie (the local entry stays),
// so two devices merging the same pair reach the same catalog. Tombstones
// stay in the catalog, so a deletion travels and wins over an edit of the
// same version.
#pragma once

#include "core/plugins/attachments/catalog.h"

namespace zuvo::sync {

using attachments::AttachmentCatalog;
using attachments::CatalogEntry;

AttachmentCatalog merge_attachment_catalogs(const AttachmentCatalog& local, const AttachmentCatalog& remote);

// Whether `remote` wins over `local` for one id (false on a full tie).
bool catalog_entry_beats(const CatalogEntry& remote, const CatalogEntry& local);

}  // namespace zuvo::sync
