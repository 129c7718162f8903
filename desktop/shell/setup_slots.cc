// Empty steps of the setup hook, kept in their places until their features land.
#include "desktop/shell/setup_slots.h"

namespace zuvo::desktop {

void start_awareness_listener(App&) {}

}  // namespace zuvo::desktop
