/*
 * Holds re-key guards by move: both factories await the note write lock first, and take_stores
 * awaits the quiesce only while stores_ is empty.
 */
#include "core/plugins/notes/rekey_locks.h"

namespace zuvo::notes {

asio::awaitable<RekeyLocks> RekeyLocks::take() { co_return RekeyLocks(co_await note_write_lock()); }

asio::awaitable<RekeyLocks> RekeyLocks::take_all() {
  RekeyLocks locks(co_await note_write_lock());
  co_await locks.take_stores();
  co_return locks;
}

asio::awaitable<void> RekeyLocks::take_stores() {
  if (!stores_) stores_.emplace(co_await quiesce_exclusive());
}

}  // namespace zuvo::notes
