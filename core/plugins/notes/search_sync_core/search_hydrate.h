// Hydration after unlock over explicit inputs: the stored snapshot copies
// and log, the notes on disk and a reader of their texts. Builds the index
// privately, installs it for the vault and records what it re-indexed or
// dropped so the next persist writes it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/notes/search_sync_core/search_state.h"
#include "protocol/aead.h"

namespace zuvo::search {

// A note's document as the notes subsystem reads it: title (empty when
// none), body (a drawing's text for drawings) and attachment texts (none
// for drawings). A note marked deleted is read as `deleted` alone: it
// keeps no document in the index.
struct NoteDocument {
  std::string title;
  std::string body;
  std::vector<AttachmentText> attachment_texts;
  bool deleted = false;
};
// Nothing when the note cannot be read; it is then left as it is.
using NoteReader = std::function<std::optional<NoteDocument>(std::string_view note_id)>;

struct SearchHydration {
  std::size_t reindexed = 0;
  std::size_t total = 0;
};

SearchHydration hydrate_search_state(SearchState& state, KeyView key, const AccountHash& vault,
                                     const std::vector<ByteView>& snapshot_copies, std::optional<ByteView> log,
                                     std::optional<std::uint64_t> log_length, const Manifest& current_notes,
                                     const NoteReader& read_note,
                                     const LanguageDetector& detector = system_language_detector());

}  // namespace zuvo::search
