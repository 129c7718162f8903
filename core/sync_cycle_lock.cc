#include "core/sync_cycle_lock.h"

namespace zuvo {

AsyncMutex& sync_cycle_mutex() {
  static auto* lock = new AsyncMutex();  // never destroyed: a job still running at exit may hold it
  return *lock;
}

}  // namespace zuvo
