// The locks a re-key of a vault's files holds, in the one order every re-key
// takes them: a member's removal, the adoption of a rotation made elsewhere,
// and the unlock's finish of an interrupted one. First the note write lock,
// so no note writer seals under the retired key; then the stores' quiesce,
// so no store is written while the stores are re-sealed. A re-key run from
// a sync cycle holds the cycle lock (core/sync_cycle_lock.h) before both.
#pragma once

#include <optional>

#include "core/plugins/notes/ids.h"
#include "core/singleton_quiesce.h"

namespace zuvo::notes {

class RekeyLocks {
 public:
  // The note write lock alone: a re-key walks the notes under it before it
  // holds the stores still.
  static asio::awaitable<RekeyLocks> take();
  // The note write lock, then the stores' quiesce.
  static asio::awaitable<RekeyLocks> take_all();

  RekeyLocks(RekeyLocks&&) noexcept = default;
  RekeyLocks& operator=(RekeyLocks&&) = delete;

  // The stores' quiesce, after the note write lock (once).
  asio::awaitable<void> take_stores();
  // Note writers may go on; the stores stay held.
  void release_notes() { notes_.release(); }
  void release() {
    notes_.release();
    stores_.reset();
  }

 private:
  explicit RekeyLocks(NoteWriteGuard notes) : notes_(std::move(notes)) {}
  NoteWriteGuard notes_;
  std::optional<QuiesceGuard> stores_;
};

}  // namespace zuvo::notes
