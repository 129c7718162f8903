// The search index against the active vault's folder: hydration at unlock
// (snapshot, delta, freshness walk over the notes on disk), the persist
// step, the note document and attachment refreshes of the note hooks, and
// the note search command.
//
// Each run takes the active vault once (id, folder and keys under one slot
// guard) and uses it for every later step. An index loaded for one vault is
// never written into another vault's files.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/plugins/notes/search_sync_core/note_search.h"
#include "core/plugins/notes/search_sync_core/search_persist.h"
#include "core/plugins/notes/search_sync_core/search_state.h"
#include "core/session/state.h"
#include "core/vault_io.h"

namespace zuvo::search {

inline constexpr std::string_view kSearchFileName = "vault.search";
inline constexpr std::string_view kSearchDeltaFileName = "vault.search.delta";

// Attachment texts of notes, from the attachments catalog and the extracted
// text cache of one vault.
class AttachmentTextSource {
 public:
  virtual ~AttachmentTextSource() = default;
  // Hydration: may fill missing text caches first; then the note's entries.
  virtual std::vector<AttachmentText> backfill(std::string_view note_id, std::string_view title,
                                               std::string_view text) = 0;
  // Note refresh: the embedded attachments ("![[att:...]]") whose text is
  // already known; a text without an embed has none.
  virtual std::vector<AttachmentText> resolve(std::string_view note_id, std::string_view title,
                                              std::string_view text) = 0;
};

// Knows no attachment: every note has an empty list.
class NoAttachmentTexts final : public AttachmentTextSource {
 public:
  std::vector<AttachmentText> backfill(std::string_view, std::string_view, std::string_view) override { return {}; }
  std::vector<AttachmentText> resolve(std::string_view, std::string_view, std::string_view) override { return {}; }
};

// What a source needs of the vault it serves.
struct AttachmentSourceVault {
  Path root;
  const KeyTier& tier;
  bool v2_family = false;
  AccountHash account;
  const Key32& items_key;
  MetaVaultId items_key_id;
};
using AttachmentSourceFactory = std::function<std::unique_ptr<AttachmentTextSource>(const AttachmentSourceVault&)>;

struct SearchSyncContext {
  VaultRuntimeState& state;
  SearchState& search;
  VaultIo& io;
  const VaultPathProvider& provider;
  // None: no attachment texts. Called on the blocking-task runner.
  AttachmentSourceFactory attachments;
};

enum class SearchHydrateOutcome : std::uint8_t { Hydrated, SlotNotUnlocked, InvalidVaultMeta, Io, VaultDirUnresolved };
std::string_view search_hydrate_reason(SearchHydrateOutcome outcome);

asio::awaitable<SearchHydrateOutcome> load_search_singleton(SearchSyncContext& ctx);
// The hydration of the unlock: runs it and logs a skip.
asio::awaitable<void> search_hydration_step(SearchSyncContext& ctx);

// Nothing pending: answers Nothing without keys or files.
asio::awaitable<std::expected<PersistMode, SearchPersistError>> persist_active_search_index(SearchSyncContext& ctx);
// The persist of the flush task, the lock hook and the exit: logs a skip and
// records the persisted change marker.
asio::awaitable<void> persist_search_index_step(SearchSyncContext& ctx);

// The periodic flush: ticks at once, then every `interval` counted from its
// start (a tick missed during a persist comes at once, none is dropped);
// persists when `lookup` finds the states, a vault is unlocked and the index
// has changes not yet written. Never returns. Its time is the caller's
// clock, so a host whose tests move time by hand moves the flush's too.
using SearchFlushLookup = std::function<std::shared_ptr<SearchSyncContext>()>;
struct SearchFlushClock {
  std::function<uint64_t()> now_ms;                                     // monotonic
  std::function<asio::awaitable<void>(uint64_t deadline_ms)> wait_until;  // at once when due
};
asio::awaitable<void> periodic_search_flush(SearchFlushLookup lookup, std::chrono::milliseconds interval,
                                            SearchFlushClock clock);

// After a note's text was stored: its own document (title, body), analysed
// and installed in the background and before any later read of the index
// (defer_note_document) ...
void refresh_note_document(SearchState& search, std::string_view note_id, std::string_view title,
                           std::string_view body);
// ... and its attachment-text documents (an empty list removes them).
asio::awaitable<void> refresh_note_attachment_texts(SearchSyncContext& ctx, std::string note_id, std::string title,
                                                    std::string text);

// A sealed store's two files of one vault folder on the local file system.
class LocalSearchFiles final : public SearchFiles {
 public:
  explicit LocalSearchFiles(Path root);
  std::optional<Bytes> read_snapshot_prefix(std::size_t n) override;
  std::optional<std::uint64_t> snapshot_length() override;
  bool log_exists() override;
  bool write_snapshot(ByteView bytes) override;
  bool write_log(ByteView bytes) override;
  bool truncate_log(std::uint64_t length) override;
  bool append_log(ByteView bytes) override;

 private:
  Path snapshot_;
  Path log_;
};

using SearchReply = Result<nlohmann::ordered_json, nlohmann::ordered_json>;
// "note_search" of the notes plug-in: {"query": text, "pass": text|null}.
SearchReply invoke_note_search(const VaultRuntimeState& state, SearchState& search, const nlohmann::json& args);

}  // namespace zuvo::search
