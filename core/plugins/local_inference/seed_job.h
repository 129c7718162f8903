// The seed-memory job: shows a model the vault outline and the memory
// entries that exist, lets it name up to ten folders to read, shows it
// excerpts of their notes and returns at most ten proposed entries. It
// writes nothing; the interface applies the entries the user keeps.
//
// The engine is taken once, from one slot, and that slot's class is what
// the consent check judges: a settings refresh during the run cannot move
// the run to a remote provider the user did not agree to.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/inference/state.h"
#include "core/plugins/local_inference/seed_outline.h"
#include "protocol/result.h"

namespace zuvo::local_inference {

inline constexpr size_t kSeedMemoryRead = 100;
inline constexpr size_t kSeedCandidates = 10;
inline constexpr size_t kSeedFolderReads = 10;
inline constexpr size_t kSeedExcerptBudget = 60000;
inline constexpr size_t kSeedRepairEcho = 4000;

struct SeedPrefs {
  bool ai_enabled = false;
  std::vector<std::string> excluded_folders;  // as stored
};
struct SeedMemoryRow {
  std::string id;
  std::optional<std::string> origin;
  uint64_t created_at = 0;
  bool quarantined = false;
};

// What the job reads, supplied by the host. Failures are the job's own
// error kinds (SlotNotUnlocked, VaultUnreadable).
struct SeedSources {
  std::function<asio::awaitable<Result<SeedPrefs, SeedErrorKind>>()> prefs;
  std::function<std::vector<OutlineInput>()> note_table;
  std::function<asio::awaitable<Result<std::vector<SeedMemoryRow>, SeedErrorKind>>()> memory_rows;
  std::function<asio::awaitable<std::optional<std::string>>(std::string id)> memory_text;
  // The active vault's notes folder can be found.
  std::function<asio::awaitable<bool>()> notes_dir;
  // A note's Markdown by id, none when it cannot be read.
  std::function<asio::awaitable<std::optional<std::string>>(std::string note_id)> read_note;
};

struct SeedJobContext {
  std::shared_ptr<inference::InferenceState> engines;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::function<void(std::string)> on_progress;  // one SeedProgress JSON object
  bool remote_consent = false;
  SeedSources sources;
};

struct SeedOutcome {
  std::vector<std::string> candidates;
  std::vector<std::string> folders_read;
  uint64_t notes_read = 0;
};
// {candidates, notesRead, foldersRead}
std::string seed_outcome_json(const SeedOutcome& o);

struct RawCandidate {
  std::string text;
};
struct ReadRequest {
  std::string folder, reason;
};
struct PhaseOne {
  std::vector<RawCandidate> entries;
  std::vector<ReadRequest> read;
};
struct PhaseTwo {
  std::vector<RawCandidate> entries;
};

std::string build_phase_one_prompt(std::string_view outline, const std::vector<std::string>& memory);
std::string build_phase_two_prompt(const std::vector<std::string>& entries, std::string_view excerpts);
std::string build_repair_prompt(std::string_view previous);
std::optional<std::string_view> extract_json_object(std::string_view reply);
std::optional<PhaseOne> parse_phase_one(std::string_view reply);
std::optional<PhaseTwo> parse_phase_two(std::string_view reply);
// Trimmed, empty ones dropped, the first ten.
std::vector<std::string> seed_candidates(const std::vector<RawCandidate>& entries);

asio::awaitable<Result<SeedOutcome, SeedError>> run_seed_memory_job(SeedJobContext ctx);

// seed_memory_status: {notes, folders, tags, seedEntries, seededAt, provider, remote}.
asio::awaitable<Result<std::string, SeedErrorKind>> seed_memory_status(inference::InferenceState& engines,
                                                                       const SeedSources& sources);

}  // namespace zuvo::local_inference
