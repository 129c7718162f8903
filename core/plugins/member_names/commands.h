// The member-names commands: list the names the members of the active
// shared vault chose, set this user's own name, withdraw it. Only the row
// keyed by the user's own person id is ever written, signed with the user's
// own person keys. Every answer lists the live rows whose signatures verify
// against the vault's verified roster, so a row someone else signed for a
// member never shows as that member's name. The command table is the
// desktop shell's (names_runtime.cc).
#pragma once

#include <string_view>
#include <asio/awaitable.hpp>

#include <string>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/plugins/device_binding/list.h"
#include "core/plugins/member_names/store.h"
#include "core/vault_io.h"

namespace zuvo {
class VaultRuntimeState;
}

namespace zuvo::member_names {

// {"kind": name}; Io with {"io_error_kind"}, NameTooLong with {"max": 64}.
nlohmann::ordered_json member_names_error_json(const MemberNamesError& e);

// NFC, then Unicode White_Space trimmed from both ends; NameEmpty, or
// NameTooLong past 64 bytes of UTF-8.
NamesResult<std::string> normalize_member_name(std::string_view text);

// One more than the stored row's version (saturating), or 1 without a row.
// The row counts whether or not it verifies: the other devices keep the
// higher of two rows, so a new row under a stored one would never show.
uint64_t next_member_name_version(const MemberNameMap& map, const std::string& key);

// The answer: {"<person id>": {"name", "version", "tombstone", "signature_hex"}, ...}.
nlohmann::ordered_json member_names_json(const MemberNameMap& rows);

struct MemberNamesCall {
  const VaultPathProvider& paths;
  VaultIo& io;
  const VaultRuntimeState& state;
  device_binding::BindingTrustSource trust_source;
};

asio::awaitable<NamesResult<nlohmann::ordered_json>> member_names_list(MemberNamesCall call);
asio::awaitable<NamesResult<nlohmann::ordered_json>> member_names_set_mine(MemberNamesCall call, std::string name);
asio::awaitable<NamesResult<nlohmann::ordered_json>> member_names_clear_mine(MemberNamesCall call);

}  // namespace zuvo::member_names
