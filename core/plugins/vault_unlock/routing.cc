#include "core/plugins/vault_unlock/routing.h"

#include <array>

namespace zuvo {

VaultUnlockRoute vault_unlock_route(std::string_view command) {
  static constexpr std::array<std::string_view, 10> kTasks = {
      "lock",         "unlock",          "unlock_with_person_phrase", "vault_list",
      "vault_status", "vault_slot_kind", "vault_active_id",           "vault_is_unlocked",
      "vault_is_person_wrapped", "vault_storage_health"};
  if (command == "report_user_activity") return VaultUnlockRoute::Inline;
  for (auto name : kTasks)
    if (command == name) return VaultUnlockRoute::Task;
  return VaultUnlockRoute::NotHandled;
}

}  // namespace zuvo
