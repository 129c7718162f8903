#include "core/plugins/sync/planes/unlisted_rows.h"

#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

// Vault folder and record id of every row a whole listing did not list, or
// whose listed record does not open here.
KeptForTheRun& unlisted() {
  static auto* rows = new KeptForTheRun();  // lives for the whole process
  return *rows;
}

std::string row_key(const PlaneContext& ctx, const BlobId& record) {
  return (ctx.in.vault_root / hex_lower(ByteView(record.data(), record.size()))).string();
}

}  // namespace

void note_row_record_refused(PlaneContext& ctx, const BlobId& record) { unlisted().set(row_key(ctx, record), true); }

void forget_unlisted_rows(PlaneContext& ctx) { unlisted().erase_under((ctx.in.vault_root / "").string()); }

void note_row_without_record(PlaneContext& ctx, const BlobId& record, bool listed) {
  const std::string key = row_key(ctx, record);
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
