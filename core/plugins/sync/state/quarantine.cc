// Quarantine reading, corpus completeness and published state.
#include "core/plugins/sync/state/quarantine.h"

#include "core/plugins/attachments/decode_jobs.h"
#include "core/plugins/notes/record.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "core/session/state.h"
#include "core/task.h"
#include "protocol/hex.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {

// Answers questions about a vault's sync state from local files, without contacting the server or
// writing anything. A quarantined note is found by a strictly checked file name, then decoded in a
// blocking job with the active vault's key. The other answers derive from the sync state,
// vault.meta and the sync token, and a failed load yields the cautious answer instead of an error.
Path quarantine_dir(const Path& root) { return root / kQuarantineDir; }

std::optional<std::array<uint8_t, 16>> note_id_from_file_name(std::string_view name) {
  constexpr std::string_view kExt = ".zuv";
  // The shortest valid name has 40 characters: 36 of uuid and 4 of extension.
  if (name.size() < 36 + kExt.size() || !name.ends_with(kExt)) return std::nullopt;
  std::string_view uuid = name.substr(0, 36);
  // Whatever lies between uuid and extension: empty for the plain form, "-12" for a name ending in
  // "-12.zuv".
  std::string_view rest = name.substr(36, name.size() - 36 - kExt.size());
  std::string hex;
  for (size_t i = 0; i < 36; ++i) {
    char c = uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (lower_hex_digit_value(c) < 0) return std::nullopt;
    hex.push_back(c);
  }
  if (!rest.empty()) {
    // A lone hyphen is refused. The digits after it are checked but not interpreted, so they have
    // no upper limit.
    if (rest.size() < 2 || rest[0] != '-') return std::nullopt;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  return decode_hex_16(hex);
}

asio::awaitable<Result<std::string, SyncCommandError>> read_quarantined_file(VaultIo& io, Path root,
                                                                           const VaultRuntimeState& state,
                                                                           std::string name) {
  // Checked before the name joins the path: what passes holds only hex digits, hyphens and the
  // extension, so it cannot lead out of the quarantine directory.
  auto id = note_id_from_file_name(name);
  if (!id) co_return std::unexpected(SyncCommandError::BadRequest);
  auto bytes = co_await io.read(quarantine_dir(root) / name);
  if (!bytes) co_return std::unexpected(SyncCommandError::BadRequest);
  // Looked up after the read, so no vault pointer is held across that suspension. The job then
  // takes its own copy of the key.
  auto vault = state.slots.active_vault();
  if (!vault) co_return std::unexpected(SyncCommandError::Internal);
  auto job = [record = std::move(*bytes), note_id = *id, key = vault->items_key.copy(),
              key_id = vault->meta_vault_id.bytes]() mutable {
    return attachments::decode_sync_note_text_job(std::move(record), note_id, std::move(key), key_id);
  };
  auto decoded = co_await run_blocking(std::move(job));
  if (!decoded || !*decoded) co_return std::unexpected(SyncCommandError::Internal);
  co_return std::move(**decoded);
}

asio::awaitable<CorpusCompleteness> corpus_complete(VaultIo& io, Path root) {
  auto loaded = co_await load_sync_state(io, root);
  // A failed load gives NotProven and not NoEnrolment, so a cleanup waiting for completeness does
  // not take it as a vault that has no sync.
  if (!loaded) co_return CorpusCompleteness::NotProven;
  if (!loaded->device_id_hex) co_return CorpusCompleteness::NoEnrolment;
  co_return loaded->corpus_complete ? CorpusCompleteness::Complete : CorpusCompleteness::NotProven;
}

asio::awaitable<PublishedState> published_state(VaultIo& io, Path root) {
  PublishedState out;
  auto meta = co_await io.read(root / "vault.meta");
  out.person_born = meta && is_meta_v7_or_v8(*meta);
  auto loaded = co_await load_sync_state(io, root);
  // Without a readable state the token is not consulted, and `published` stays false.
  if (!loaded) co_return out;
  out.published_at_ms = loaded->published_at_ms;
  if (loaded->namespace_hex) {
    out.published = true;
    out.namespace_hex = loaded->namespace_hex;
    co_return out;
  }
  // A vault can be published through its token alone; its namespace then stays empty and becomes
  // null in the JSON.
  auto token = co_await load_sync_token(io, root);
  out.published = token && token->has_value();
  co_return out;
}

nlohmann::ordered_json published_state_json(const PublishedState& s) {
  // The ordered type keeps the keys in the order they are inserted below.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["published"] = s.published;
  j["namespace_hex"] = s.namespace_hex ? nlohmann::ordered_json(*s.namespace_hex) : nlohmann::ordered_json(nullptr);
  j["published_at_ms"] =
      s.published_at_ms ? nlohmann::ordered_json(*s.published_at_ms) : nlohmann::ordered_json(nullptr);
  j["person_born"] = s.person_born;
  return j;
}

}  // namespace zuvo::sync
