// The process-wide search state: index, pending changes and log knowledge.
#include "core/plugins/notes/search_sync_core/search_state.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/task.h"
#include "core/thread_stack.h"
#include "protocol/wipe.h"

namespace zuvo::search {
namespace {

std::uint64_t bump(SearchState& state) {
  return state.generation.fetch_add(1, std::memory_order_acq_rel) + 1;
}

PendingChange& entry_for(std::map<std::string, PendingChange, std::less<>>& pending,
                         std::string_view note_id) {
  auto it = pending.find(note_id);
  if (it == pending.end()) it = pending.emplace(std::string(note_id), PendingChange{}).first;
  return it->second;
}

void install_prepared(SearchState& state, std::string_view note_id, std::string title, std::string body,
                      PreparedDocument document) {
  auto slot = state.index.lock();
  if (slot.poisoned()) return;
  insert_prepared(slot->index, std::move(document));
  auto pending = state.pending.lock();
  if (pending.poisoned()) {
    bump(state);
    return;
  }
  auto& change = entry_for(*pending, note_id);
  change.content.emplace(std::move(title), std::move(body));
  change.removed = false;
  change.revision = bump(state);
}

std::vector<DeferredDocument> take_deferred(SearchState& state) {
  std::lock_guard held(state.deferred_mu);
  std::vector<DeferredDocument> out(std::make_move_iterator(state.deferred.begin()),
                                    std::make_move_iterator(state.deferred.end()));
  state.deferred.clear();
  return out;
}

// The analysis (language detection, stemming) of the documents taken
// together, on several threads once there are enough of them: a pull can
// defer thousands at once. settle is synchronous and runs on pool threads
// itself, so the threads are its own rather than the pool's.
std::vector<PreparedDocument> prepare_all(std::vector<DeferredDocument>& docs) {
  std::vector<PreparedDocument> prepared(docs.size());
  auto prepare = [&](std::size_t i) {
    prepared[i] = prepare_document({docs[i].note_id, docs[i].title, docs[i].body}, *docs[i].detector);
  };
  constexpr std::size_t kPerThread = 16;  // a thread must outweigh its start
  const std::size_t threads =
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, docs.size() / kPerThread});
  if (threads <= 1) {
    for (std::size_t i = 0; i < docs.size(); ++i) prepare(i);
    return prepared;
  }
  std::atomic<std::size_t> next{0};
  std::exception_ptr failed;
  std::mutex failed_mu;
  auto work = [&] {
    try {
      for (std::size_t i = next++; i < docs.size(); i = next++) prepare(i);
    } catch (...) {
      std::lock_guard held(failed_mu);
      if (!failed) failed = std::current_exception();
      next = docs.size();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  // The C library keeps an ended thread's stack, with the texts the work
  // left in it, for the next thread.
  for (std::size_t t = 1; t < threads; ++t)
    workers.emplace_back([&] {
      work();
      discard_stack_below_caller();
    });
  work();
  for (auto& w : workers) w.join();
  if (failed) std::rethrow_exception(failed);
  return prepared;
}

// Installs the deferred documents, oldest first. Called before every read
// or change of the index or the pending changes.
void settle(SearchState& state) {
  if (state.deferred_count.load(std::memory_order_acquire) == 0) return;
  std::lock_guard serial(state.settle_serial);
  for (auto docs = take_deferred(state); !docs.empty(); docs = take_deferred(state)) {
    auto prepared = prepare_all(docs);
    for (std::size_t i = 0; i < docs.size(); ++i) {
      install_prepared(state, docs[i].note_id, std::move(docs[i].title), std::move(docs[i].body),
                       std::move(prepared[i]));
      // Counted down once installed, so the index never reads as persisted
      // before this document's change is pending.
      state.deferred_count.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
}

// Installs the deferred documents on a background worker.
class InstallDeferred final : public PoolJob {
 public:
  explicit InstallDeferred(SearchState& state) : state_(state) {}
  void run() noexcept override {
    try {
      settle(state_);
    } catch (const std::exception& e) {
      report_panic(std::string("search install panicked: ") + e.what());
    } catch (...) {
      report_panic("search install panicked");
    }
    ended();
  }
  void cancel() noexcept override { ended(); }  // the next reader installs them

 private:
  void ended() noexcept {
    std::lock_guard held(state_.deferred_mu);
    if (--state_.installs_in_flight == 0) state_.installs_ended.notify_all();
  }
  SearchState& state_;
};

}  // namespace

SearchState::~SearchState() {
  submit_held_jobs();  // an install this thread's job still holds
  std::unique_lock held(deferred_mu);
  installs_ended.wait(held, [&] { return installs_in_flight == 0; });
}

void record_pending_upsert(SearchState& state, std::string_view note_id, std::string title,
                           std::string body, std::vector<AttachmentText> texts) {
  settle(state);
  auto pending = state.pending.lock();
  if (pending.poisoned()) return;
  auto& change = entry_for(*pending, note_id);
  change.content.emplace(std::move(title), std::move(body));
  change.attachment_texts = std::move(texts);
  change.removed = false;
  change.revision = bump(state);
}

void record_pending_removal(SearchState& state, std::string_view note_id) {
  settle(state);
  auto pending = state.pending.lock();
  if (pending.poisoned()) return;
  auto& change = entry_for(*pending, note_id);
  change.content.reset();
  change.attachment_texts.reset();
  change.removed = true;
  change.revision = bump(state);
}

void install_search_index(SearchState& state, SearchIndex index, std::optional<SearchVaultTag> vault) {
  settle(state);
  {
    auto slot = state.index.lock();
    if (!slot.poisoned()) {
      slot->index = std::move(index);
      slot->vault = vault;
    }
  }
  {
    auto pending = state.pending.lock();
    if (!pending.poisoned()) pending->clear();
  }
  bump(state);
}

// Does not wait for deferred documents: it touches only the note's
// attachment documents and the attachment texts of its pending change,
// which a deferred document leaves alone, so either order leaves the same
// documents and the same pending change.
void refresh_search_singletons(SearchState& state, std::string_view note_id,
                               const std::vector<AttachmentText>& texts, const LanguageDetector& detector) {
  auto slot = state.index.lock();
  if (slot.poisoned()) return;
  index_attachment_texts(slot->index, note_id, texts, detector);
  auto pending = state.pending.lock();
  if (pending.poisoned()) {
    bump(state);
    return;
  }
  auto& change = entry_for(*pending, note_id);
  change.attachment_texts = texts;
  change.revision = bump(state);
}

void forget_note(SearchState& state, std::string_view note_id) {
  settle(state);
  auto slot = state.index.lock();
  if (slot.poisoned()) return;
  remove_document(slot->index, note_id);
  remove_attachment_docs(slot->index, note_id);
  auto pending = state.pending.lock();
  if (pending.poisoned()) {
    bump(state);
    return;
  }
  auto& change = entry_for(*pending, note_id);
  change.content.reset();
  change.attachment_texts.reset();
  change.removed = true;
  // Raised under the pending lock, so a persist that checks the generation
  // under the same lock cannot drop this removal unseen.
  change.revision = bump(state);
}

void upsert_note_document(SearchState& state, std::string_view note_id, std::string title, std::string body,
                          const LanguageDetector& detector) {
  PreparedDocument document = prepare_document({std::string(note_id), title, body}, detector);
  settle(state);
  install_prepared(state, note_id, std::move(title), std::move(body), std::move(document));
}

void defer_note_document(SearchState& state, std::string_view note_id, std::string title, std::string body,
                         const LanguageDetector& detector) {
  bool idle = false;
  {
    std::lock_guard held(state.deferred_mu);
    idle = state.deferred.empty();
    state.deferred.push_back({std::string(note_id), std::move(title), std::move(body), &detector});
    state.deferred_count.fetch_add(1, std::memory_order_acq_rel);
    // A non-empty queue has an install on its way that takes this one too:
    // it empties the queue before it ends.
    if (idle) ++state.installs_in_flight;
  }
  if (!idle) {
    // A job that refreshes several documents does not keep their install
    // waiting until it ends.
    submit_held_jobs();
    return;
  }
  // The worker is woken once the answer of the job that changed the note
  // (a note update on a pool thread) is out.
  submit_after_this_job(background_pool(), std::make_unique<InstallDeferred>(state));
}

PendingSnapshot snapshot_pending_changes(SearchState& state) {
  settle(state);
  PendingSnapshot snap;
  snap.generation = state.generation.load(std::memory_order_acquire);
  auto pending = state.pending.lock();
  if (pending.poisoned()) {
    snap.full_write = true;
    return snap;
  }
  snap.entries.reserve(pending->size());
  for (const auto& [note, change] : *pending) {
    PendingEntry e;
    e.note_id = note;
    if (change.content) {
      e.title = change.content->first;
      e.body = change.content->second;
    }
    e.attachment_texts = change.attachment_texts;
    e.removed = change.removed;
    e.revision = change.revision;
    snap.entries.push_back(std::move(e));
  }
  return snap;
}

SearchIndex snapshot_search_index(SearchState& state) {
  settle(state);
  auto slot = state.index.lock();
  if (slot.poisoned()) return {};
  return slot->index;
}

std::optional<SearchVaultTag> search_state_vault(SearchState& state) {
  settle(state);
  auto slot = state.index.lock();
  if (slot.poisoned()) return std::nullopt;
  return slot->vault;
}

void mark_search_persisted(SearchState& state, std::uint64_t generation,
                           const std::vector<std::pair<std::string, std::uint64_t>>& persisted) {
  {
    auto pending = state.pending.lock();
    // Compared under the lock that every pending change is recorded under.
    if (!pending.poisoned() && state.generation.load(std::memory_order_acquire) == generation) {
      for (const auto& [note, revision] : persisted) {
        auto it = pending->find(note);
        if (it != pending->end() && it->second.revision == revision) pending->erase(it);
      }
    }
  }
  state.persisted_generation.store(generation, std::memory_order_release);
}

std::optional<DeltaStatus> search_sync_status(SearchState& state) {
  auto status = state.delta_status.lock();
  if (status.poisoned()) return std::nullopt;
  return *status;
}

void set_search_sync_status(SearchState& state, std::optional<DeltaStatus> value) {
  auto status = state.delta_status.lock();
  if (status.poisoned()) return;
  *status = value;
}

std::uint64_t search_sync_marker(const SearchState& state) {
  return state.generation.load(std::memory_order_acquire);
}

void set_search_sync_marker(SearchState& state, std::uint64_t generation) {
  state.persisted_generation.store(generation, std::memory_order_release);
}

bool search_index_is_persisted(const SearchState& state) {
  return state.deferred_count.load(std::memory_order_acquire) == 0 &&
         state.generation.load(std::memory_order_acquire) ==
         state.persisted_generation.load(std::memory_order_acquire);
}

void clear_search_state(SearchState& state) {
  std::deque<DeferredDocument> dropped;  // after the locks: an analysis may still run
  std::lock_guard serial(state.settle_serial);
  {
    std::lock_guard held(state.deferred_mu);
    dropped.swap(state.deferred);
    state.deferred_count.store(0, std::memory_order_release);
  }
  for (auto& doc : dropped) {
    wipe_string(doc.title);
    wipe_string(doc.body);
  }
  {
    auto slot = state.index.lock();
    if (!slot.poisoned()) {
      wipe_search_index(slot->index);
      slot->vault.reset();
    }
  }
  {
    auto pending = state.pending.lock();
    if (!pending.poisoned()) {
      for (auto& [id, change] : *pending) {
        if (change.content) {
          wipe_string(change.content->first);
          wipe_string(change.content->second);
        }
        if (change.attachment_texts)
          for (auto& text : *change.attachment_texts) {
            wipe_string(text.title);
            wipe_string(text.text);
          }
      }
      pending->clear();
    }
  }
  set_search_sync_status(state, std::nullopt);
  bump(state);
}

std::vector<ScoredDoc> search_exact(SearchState& state, std::string_view query, std::size_t limit) {
  settle(state);
  auto slot = state.index.lock();
  if (slot.poisoned()) return {};
  return exact_pass(slot->index, query, limit);
}

std::vector<ScoredDoc> search_folded(SearchState& state, std::string_view query, std::size_t limit) {
  settle(state);
  auto slot = state.index.lock();
  if (slot.poisoned()) return {};
  return folded_pass(slot->index, query, limit);
}

std::vector<std::string> in_flight_ids(
    PoisonLock<std::map<std::string, std::set<std::string>, std::less<>>>& refs, std::string_view x) {
  auto map = refs.lock();
  if (map.poisoned()) return {};
  std::vector<std::string> out;
  for (const auto& [key, set] : *map)
    if (set.find(std::string(x)) != set.end()) out.push_back(key);
  return out;
}

}  // namespace zuvo::search
