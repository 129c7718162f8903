// Catalog rows whose record this device lacks and the pull does not list.
//
// A row that comes with a catalog names a record (a memory entry, a
// conversation, an attachment blob) the server listed apart from it, maybe
// before the cursor this pull started at: such a record is never offered
// again by a listing from the cursor. The plane then keeps the cursor and
// asks the next cycle for the whole listing, which offers it. A whole
// listing that does not list it either means the server holds none; the row
// is remembered for as long as the program runs, so it does not ask again
// every cycle, until a listing names the record.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "core/plugins/sync/planes/orchestrator.h"

namespace zuvo::sync {

// A set of texts (a vault folder, maybe with an id) that the planes keep for
// as long as the program runs, shared by every cycle.
class KeptForTheRun {
 public:
  bool contains(const std::string& key) {
    std::lock_guard lock(mutex_);
    return keys_.count(key) > 0;
  }
  void set(const std::string& key, bool kept) {
    std::lock_guard lock(mutex_);
    if (kept) keys_.insert(key);
    else keys_.erase(key);
  }
  void erase_under(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    std::erase_if(keys_, [&](const std::string& k) { return k.starts_with(prefix); });
  }

 private:
  std::mutex mutex_;
  std::set<std::string> keys_;
};

// Called for a row whose record this device does not hold; `listed` says
// whether this pull lists the record (the plane then takes it as listed).
void note_row_without_record(PlaneContext& ctx, const BlobId& record, bool listed);
// Called for a row whose listed record was fetched and does not open here:
// asking again brings the same bytes, so it is remembered for the run as a
// row no listing names.
void note_row_record_refused(PlaneContext& ctx, const BlobId& record);
// The vault gained keys: a record remembered as refused may open now, so
// every row of the vault is looked at again.
void forget_unlisted_rows(PlaneContext& ctx);

}  // namespace zuvo::sync
