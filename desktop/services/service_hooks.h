// The spell entries of the core's hooks: the personal dictionary is hydrated
// after an unlock and dropped at a lock. Every other entry goes to the hooks
// that were in place before.
#pragma once

#include <memory>

#include "core/hooks.h"
#include "desktop/host/app.h"

namespace zuvo::desktop {

std::shared_ptr<Hooks> make_spell_hooks(std::shared_ptr<Hooks> inner, App& app);

}  // namespace zuvo::desktop
