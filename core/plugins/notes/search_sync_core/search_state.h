// The process-wide search state: the open vault's index, the note changes
// not yet persisted, the change generation and what is known of the delta
// log. Lock order: the deferred-install lock, then the index lock, then the
// pending-changes lock; the status lock is taken alone.
//
// A note's own search document after a write is deferred
// (defer_note_document): analysed and installed on the background pool
// (core/task.h), handed over with submit_after_this_job, while every read or
// change of the index or of the pending changes first installs what is
// deferred, in order. A writer such as note_update so answers without
// waiting for the analysis, and no search misses what was written.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/search/persist/search_snapshot.h"
#include "core/search/poison_lock.h"
#include "core/search/search_index.h"
#include "protocol/vault_ids.h"

namespace zuvo::search {

// The account hash of the vault whose index the state holds: a persist
// writes only into that vault.
using SearchVaultTag = AccountHash;

struct PendingChange {
  std::optional<std::pair<std::string, std::string>> content;  // title, body
  std::optional<std::vector<AttachmentText>> attachment_texts;
  bool removed = false;
  // Generation at which the entry last changed; a persist drops an entry
  // only when it wrote exactly this revision.
  std::uint64_t revision = 0;
};

struct PendingEntry {
  std::string note_id;
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::vector<AttachmentText>> attachment_texts;
  bool removed = false;
  std::uint64_t revision = 0;
};

struct PendingSnapshot {
  std::vector<PendingEntry> entries;
  std::uint64_t generation = 0;
  bool full_write = false;
};

// A note's own document, written to its file, still to be analysed and
// installed.
struct DeferredDocument {
  std::string note_id;
  std::string title;
  std::string body;
  const LanguageDetector* detector = nullptr;
};

struct IndexSlot {
  SearchIndex index;
  std::optional<SearchVaultTag> vault;
};

class SearchState {
 public:
  SearchState() = default;
  // Waits for the background installs of deferred documents.
  ~SearchState();
  SearchState(const SearchState&) = delete;
  SearchState& operator=(const SearchState&) = delete;

  PoisonLock<IndexSlot> index;
  PoisonLock<std::optional<DeltaStatus>> delta_status;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> persisted_generation{0};
  PoisonLock<std::map<std::string, PendingChange, std::less<>>> pending;
  // Held by a persist for its whole run, so two persists never interleave.
  std::mutex persist_serial;

  // Documents installed before the index or the pending changes are next
  // read or changed, in the order they were deferred. `settle_serial` is
  // held while they are installed and while the index is emptied, so none
  // lands in an index that was cleared after it was taken out.
  std::mutex settle_serial;
  std::mutex deferred_mu;
  std::deque<DeferredDocument> deferred;
  std::atomic<std::size_t> deferred_count{0};
  // Background installs handed to the pool and not yet ended (under
  // deferred_mu).
  std::size_t installs_in_flight = 0;
  std::condition_variable installs_ended;
};

void record_pending_upsert(SearchState& state, std::string_view note_id, std::string title,
                           std::string body, std::vector<AttachmentText> texts);
void record_pending_removal(SearchState& state, std::string_view note_id);

// Installs an index loaded for `vault`; drops the pending changes.
void install_search_index(SearchState& state, SearchIndex index, std::optional<SearchVaultTag> vault);
void refresh_search_singletons(SearchState& state, std::string_view note_id,
                               const std::vector<AttachmentText>& texts,
                               const LanguageDetector& detector = system_language_detector());
void forget_note(SearchState& state, std::string_view note_id);
// A note's own document after its text was stored: indexed at once and
// recorded pending (its attachment texts stay as they were recorded). The
// document is analysed before the index lock is taken.
void upsert_note_document(SearchState& state, std::string_view note_id, std::string title, std::string body,
                          const LanguageDetector& detector = system_language_detector());
// The same without waiting for the analysis: a background worker analyses
// and installs the document, and whatever reads or changes the index or the
// pending changes before it has installs it first, so no search misses it.
// Deferred documents are installed in the order they were deferred;
// `detector` must outlive the install.
void defer_note_document(SearchState& state, std::string_view note_id, std::string title, std::string body,
                         const LanguageDetector& detector = system_language_detector());

PendingSnapshot snapshot_pending_changes(SearchState& state);
SearchIndex snapshot_search_index(SearchState& state);
std::optional<SearchVaultTag> search_state_vault(SearchState& state);
void mark_search_persisted(SearchState& state, std::uint64_t generation,
                           const std::vector<std::pair<std::string, std::uint64_t>>& persisted);

std::optional<DeltaStatus> search_sync_status(SearchState& state);
void set_search_sync_status(SearchState& state, std::optional<DeltaStatus> status);

std::uint64_t search_sync_marker(const SearchState& state);
void set_search_sync_marker(SearchState& state, std::uint64_t generation);
// False while a deferred document waits to be installed.
bool search_index_is_persisted(const SearchState& state);

// Empties index, pending changes and status and forgets the vault; deferred
// documents are dropped (an analysis under way is waited for).
void clear_search_state(SearchState& state);

// The best `limit` documents of a pass, ranked.
std::vector<ScoredDoc> search_exact(SearchState& state, std::string_view query, std::size_t limit = SIZE_MAX);
std::vector<ScoredDoc> search_folded(SearchState& state, std::string_view query, std::size_t limit = SIZE_MAX);

// The keys whose set holds `x`, ascending.
std::vector<std::string> in_flight_ids(
    PoisonLock<std::map<std::string, std::set<std::string>, std::less<>>>& refs, std::string_view x);

}  // namespace zuvo::search
