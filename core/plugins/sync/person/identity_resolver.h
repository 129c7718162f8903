// Who wrote a record, for a person to read: the device that an actor id
// names resolves to the chosen name of the vault member it is bound to, to
// the name this user gave the device, or to its short code. Only proven
// material names anyone: the binding row, the roster entry of its person
// and that person's name row must all verify, else the device stays
// anonymous. Nothing here writes or keeps anything.
//
// Here: resolve_binding_trust (the shell hands it to the device-binding and
// member-names commands as their trust source), build_device_names_map (the
// snapshot listing names its authors through it) and resolve_identity. Names
// in a shared vault show only once proven, also in
// core/plugins/device_binding/roster_names.h (verify_served_member_names),
// roster_listing.h (sync_list_roster), core/plugins/device_binding/list.h and
// core/plugins/member_names/commands.h.
// The desktop shell binds them in names_runtime.cc; the page is
// ui/src/views/sync-members.js.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/plugins/device_binding/identity.h"
#include "core/plugins/device_binding/list.h"
#include "core/vault_io.h"
#include "protocol/result.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo {
class VaultRuntimeState;
}

namespace zuvo::sync {

inline constexpr std::string_view kIdentityResolverTarget = "zuvo_core::plugins::sync::identity_resolver";

enum class ResolveIdentityError : uint8_t { VaultNotUnlocked, InvalidActor, Prefs };
std::string_view resolve_identity_error_name(ResolveIdentityError e);
// {"kind": name}, never a detail.
nlohmann::ordered_json resolve_identity_error_json(ResolveIdentityError e);

using ActorId = std::array<uint8_t, 16>;
// None for the empty text; the id for exactly 32 hex digits of either case.
Result<std::optional<ActorId>, ResolveIdentityError> parse_actor_hex(std::string_view text);

// The roster of a shared vault that this device can trust, and the vault's
// stored member names. The roster is checked against the owner code kept in
// "sync-state.json" when there is one (a member's roster is the owner's,
// never its own), else against the held person's keys; the owner's device
// keys come from the pinned attestation and the owner's binding rows.
// None whenever no roster verifies; member names that do not load are empty.
asio::awaitable<std::optional<device_binding::BindingTrust>> resolve_binding_trust(
    VaultIo& io, Path root, std::optional<PersonPublicKeys> held, const Key32& group_key, const VaultMetaExt& meta);

// Device id text as stored in the bindings to the proven name of the member
// behind it. Empty for a vault that is not shared, or when nothing verifies.
using DeviceNamesMap = std::map<std::string, std::string>;
asio::awaitable<DeviceNamesMap> build_device_names_map(VaultIo& io, Path root, const VaultRuntimeState& state);

// The decision for one actor id: a member's proven name, else the user's
// own non-empty name for the device, else the bare short code.
using device_binding::ResolvedIdentity;
ResolvedIdentity identity_for_actor(const std::optional<ActorId>& actor,
                                    const std::map<std::string, std::string>& device_names,
                                    const DeviceNamesMap& members);

// The command body: active vault, then the argument, then the vault's
// preferences, then the names map.
asio::awaitable<Result<nlohmann::ordered_json, ResolveIdentityError>> resolve_identity(const VaultPathProvider& paths,
                                                                                       VaultIo& io,
                                                                                       const VaultRuntimeState& state,
                                                                                       std::string actor_hex);

}  // namespace zuvo::sync
