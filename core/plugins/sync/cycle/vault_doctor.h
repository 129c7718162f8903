// The vault doctor: how this device stands as a signer of the active
// vault's shared state (the meta generation, who signs the head, this
// device's binding row, its key at rest, the person session), read and
// decided without writing anything.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/plugins/sync/planes/head_authority.h"
#include "core/vault_io.h"

namespace zuvo::sync {

// "ZUV1", "ZUV5".."ZUV8" by the first four bytes, else "unknown".
std::string_view classify_vault_meta(ByteView bytes);

// What the doctor takes from the head-authority resolution.
struct DoctorVerdict {
  bool head_context = false;
  std::optional<AuthorityCause> cause;  // none: this device signs with its bound key
  bool person_held = false;
};
DoctorVerdict doctor_verdict(const std::optional<SignedHeadContext>& context, bool person_held);

// The answer for a generation ("absent", "unreadable" or a classified one),
// whether the meta was read, and, for a shared vault, whether it is locked
// or the verdict.
nlohmann::ordered_json identity_status(std::string_view generation, bool meta_read, bool locked,
                                       const std::optional<DoctorVerdict>& verdict);

// The whole command for the vault at `root`.
asio::awaitable<nlohmann::ordered_json> run_vault_doctor(const VaultPathProvider& paths, VaultIo& io, Path root,
                                                         const VaultRuntimeState& state);

}  // namespace zuvo::sync
