#include "core/plugins/sync/planes/unlisted_rows.h"

#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

// Vault folder and record id of every row a whole listing did not list.
KeptForTheRun& unlisted() {
  static KeptForTheRun rows;
  return rows;
}

}  // namespace

void note_row_without_record(PlaneContext& ctx, const BlobId& record, bool listed) {
  const std::string key = (ctx.in.vault_root / hex_lower(ByteView(record.data(), record.size()))).string();
  if (listed) {
    unlisted().set(key, false);
  } else if (ctx.whole_listing) {
    unlisted().set(key, true);
  } else if (!unlisted().contains(key)) {
    ctx.hold_cursor = true;
    ctx.hold_whole_listing = true;
  }
}

}  // namespace zuvo::sync
