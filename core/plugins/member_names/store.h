// The member-names store: "vault.member-names" in a shared vault's root
// folder, the context that addresses it, its loader and writer, and the
// process-wide write lock.
//
// Writers take member_names_store_singleton(), then quiesce_shared(), then
// build the context, load, change and write; they give the permit back
// before the lock. Readers take neither. Nothing is kept between calls.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "core/paths.h"
#include "core/singleton_quiesce.h"
#include "core/vault_io.h"
#include "protocol/member_names_blob.h"

namespace zuvo {
class VaultRuntimeState;
}

namespace zuvo::member_names {

inline constexpr std::string_view kMemberNamesFileName = "vault.member-names";
inline constexpr std::string_view kStoreLogTarget = "zuvo_core::plugins::member_names::store";

struct MemberNamesError {
  enum class Kind : uint8_t { Io, StoreUnreadable, NameEmpty, NameTooLong, Codec, SlotNotUnlocked, NotASharedVault };
  Kind kind = Kind::Io;
  IoFailureKind io = IoFailureKind::Other;         // with Io
  GroupBlobError blob = GroupBlobError::Malformed;  // with StoreUnreadable: the first copy's failure
  static MemberNamesError of(Kind k) { return MemberNamesError{k}; }
  bool operator==(const MemberNamesError&) const = default;
};
const char* member_names_error_name(MemberNamesError::Kind kind);
// Log form: the variant's name, with its payload for Io and StoreUnreadable.
std::string member_names_error_debug(const MemberNamesError& e);

template <typename T>
using NamesResult = Result<T, MemberNamesError>;

// The write lock of every vault's "vault.member-names", created on first use.
AsyncMutex& member_names_store_singleton();

// The context of the active vault: none unlocked SlotNotUnlocked, an
// owner-held tier NotASharedVault (no file read), a group tier through
// load_member_names_group_tier.
asio::awaitable<NamesResult<MemberNamesContext>> member_names_store_context(const VaultRuntimeState& state,
                                                                            VaultIo& io, Path root);
// Reads "vault.meta" in `root`: a failed read is Io, a record without the
// group extension NotASharedVault.
asio::awaitable<NamesResult<MemberNamesContext>> load_member_names_group_tier(VaultIo& io, Path root,
                                                                              const Key32& group_key);

// An absent file is an empty map; one that exists but of which no copy
// opens is logged and StoreUnreadable, never empty.
asio::awaitable<NamesResult<MemberNameMap>> load_member_names(VaultIo& io, Path root,
                                                              const MemberNamesContext& context);
// Codec when sealing fails, Io when the write does.
asio::awaitable<NamesResult<void>> write_member_names(VaultIo& io, Path root, const MemberNamesContext& context,
                                                      const MemberNameMap& map);

}  // namespace zuvo::member_names
