// Read-only answers about a vault's sync situation for commands outside
// the cycle: the text of a quarantined note, whether every remote blob has
// been fetched once (the attachment cleanup waits for it), and whether the
// vault is published.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/plugins/sync/enrolment/command_error.h"
#include "core/vault_io.h"

namespace zuvo {
class VaultRuntimeState;
}

namespace zuvo::sync {

inline constexpr std::string_view kQuarantineDir = "quarantine";
Path quarantine_dir(const Path& root);

// "<lowercase hyphenated uuid>.zuv" or "<uuid>-<digits>.zuv"; nothing else.
std::optional<std::array<uint8_t, 16>> note_id_from_file_name(std::string_view name);

// BadRequest for a name of another form or an unreadable file; Internal
// when no vault is unlocked or the record does not open as this note.
asio::awaitable<Result<std::string, SyncCommandError>> read_quarantined_file(VaultIo& io, Path root,
                                                                           const VaultRuntimeState& state,
                                                                           std::string name);

enum class CorpusCompleteness : uint8_t { NoEnrolment = 0, Complete = 1, NotProven = 2 };
asio::awaitable<CorpusCompleteness> corpus_complete(VaultIo& io, Path root);

struct PublishedState {
  bool published = false;
  std::optional<std::string> namespace_hex;
  std::optional<uint64_t> published_at_ms;
  bool person_born = false;
  bool operator==(const PublishedState&) const = default;
};
asio::awaitable<PublishedState> published_state(VaultIo& io, Path root);
// {"published", "namespace_hex", "published_at_ms", "person_born"}; absent is null.
nlohmann::ordered_json published_state_json(const PublishedState& s);

}  // namespace zuvo::sync
