// `sync_list_roster`: the members of the active vault for the interface.
// A shared vault's signed group roster is shown only once it verifies under
// the keys trusted for the owner, each member with the name it chose when
// that name's signature verifies; any other vault shows, to its owner only,
// the owner-sealed membership roster. Only reads.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/plugins/sync/enrolment/command_error.h"
#include "core/vault_io.h"
#include "protocol/result.h"

namespace zuvo {
class VaultRuntimeState;
}

namespace zuvo::sync {

struct RosterViewMember {
  std::string fingerprint_hex;
  bool is_self = false;
  std::string display_name;
  std::string name_state;  // "verified", "unverified" or "absent"
  std::string role;        // "owner" or "member"
  uint64_t version = 0;
  std::optional<std::string> previous_fingerprint_hex;
  uint64_t joined_at = 0;
  std::string member_ed_pk_hex, member_kem_ek_hex, member_mldsa_vk_hex;
  std::optional<std::string> continuity;
  std::optional<std::string> transition_hex;
};

struct RosterView {
  std::vector<RosterViewMember> members;
  std::string authority;  // "owner" or "member"
  std::optional<uint64_t> group_key_epoch;
};

nlohmann::ordered_json roster_view_json(const RosterView& view);

asio::awaitable<Result<RosterView, SyncCommandError>> list_roster(const VaultPathProvider& paths, VaultIo& io,
                                                                  const VaultRuntimeState& state);

}  // namespace zuvo::sync
