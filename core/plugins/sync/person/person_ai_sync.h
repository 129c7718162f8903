// The person profile of a member vault across the person's devices: once a
// cycle the server's sealed copy is fetched, merged into "vault.person-ai"
// and, only when the merge changed something, written and uploaded.
//
//   local changed  (merged content differs from the local file, or the
//                   owner pin was adopted from the sync state)  -> write
//   remote lacks   (merged content the server's copy does not
//                   hold, or the server has none while the
//                   profile holds anything)                     -> upload
//
// Catalogs and conversations keep their local bytes when their merged
// content equals the local one (else the server's when it equals that), so
// an idle cycle re-seals and uploads nothing. The whole run holds
// `person_ai_state_lock()`; the local file is read again just before the
// write and merged again if anything replaced it meanwhile. finish_cycle
// (core/plugins/sync/cycle/cycle.h) runs it; the codec steps are
// profile_codecs.h.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <string>

#include "core/paths.h"
#include "core/plugins/person_ai/state.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/session/state.h"
#include "core/vault_io.h"
#include "protocol/aead.h"

namespace zuvo::sync {

inline constexpr std::string_view kPersonAiSyncTarget = "zuvo_core::plugins::sync::person_ai_sync";

// "/b2b/vaults/<vault id>/profiles/<profile id>", both as lowercase hex.
std::string person_profile_path(Id16View vault_id, Id16View profile_id);

// Copies the sync state's owner code into a state that has none; true when
// it did.
bool adopt_owner_identity_code(person_ai::PersonAiState& state, const SyncState& sync_state);

struct ProfileMergeFailed {
  bool operator==(const ProfileMergeFailed&) const = default;
};
struct ProfileMerge {
  person_ai::PersonAiState state;
  // The merged content holds something the remote state does not (the
  // deletion queues, which stay on their device, aside).
  bool remote_lacks = false;
};
// Pure: the personality (newest directive wins, a tie keeps the local one),
// the owner pin (the local one wins, a differing remote one is logged), the
// local deletion queues, and the two catalogs with their entries and
// conversations. `x5_generation` picks the subkey family and sealed forms.
Result<ProfileMerge, ProfileMergeFailed> merge_person_profile_detail(const person_ai::PersonAiState& local,
                                                                     const person_ai::PersonAiState& remote,
                                                                     bool x5_generation, KeyView profile_key,
                                                                     Id16View vault_id);
Result<person_ai::PersonAiState, ProfileMergeFailed> merge_person_profile(const person_ai::PersonAiState& local,
                                                                          const person_ai::PersonAiState& remote,
                                                                          bool x5_generation, KeyView profile_key,
                                                                          Id16View vault_id);

enum class ProfileSyncStep : uint8_t {
  NotAMemberVault = 0,  // the active vault keeps its AI data itself
  Unchanged = 1,        // nothing written, nothing sent
  Written = 2,          // the local file took the merge; the server had it all
  Uploaded = 3,         // the server's copy was replaced (the local file too when it changed)
};
enum class ProfileSyncError : uint8_t {
  NoProfileKeys = 0, VaultMeta = 1, LocalProfile = 2, NotEnrolled = 3, NotConfigured = 4, Fetch = 5,
  RemoteProfile = 6, Merge = 7, Write = 8, Upload = 9,
};
std::string_view profile_sync_error_name(ProfileSyncError e);

asio::awaitable<Result<ProfileSyncStep, ProfileSyncError>> sync_person_ai_profile(VaultRuntimeState& state,
                                                                                 const VaultPathProvider& paths,
                                                                                 VaultIo& io);

}  // namespace zuvo::sync
