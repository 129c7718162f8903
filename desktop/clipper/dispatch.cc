// Pending clip and pairing dispatches between the listener and the interface.
#include "desktop/clipper/dispatch.h"

namespace zuvo::desktop {

ClipDispatchOutcome clip_outcome_from(std::string_view text) {
  if (text == "accepted") return ClipAccepted{};
  if (text == "locked") return ClipLocked{};
  return ClipOther{std::string(text)};
}

PairingDispatchOutcome pairing_outcome_from(std::string_view text, std::optional<std::string> token) {
  if (text == "accepted" && token && !token->empty()) return PairingAccepted{std::move(*token)};
  if (text == "rejected") return PairingRejected{};
  return PairingOther{std::string(text)};
}

}  // namespace zuvo::desktop
