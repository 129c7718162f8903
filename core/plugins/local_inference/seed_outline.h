// The vault outline a model is shown before it proposes first memory
// entries: counts, tags in use and titles folder by folder (at most 40 a
// folder, 800 in all), leaving out notes in folders excluded from AI; and
// the seed-memory error record and job registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zuvo::local_inference {

// One entry of the note table, as the outline reads it.
struct OutlineInput {
  std::string note_id;
  bool live = false;
  std::optional<std::string> folder, title;
  std::vector<std::string> tags;  // display forms
};

struct OutlineNote {
  std::string note_id, title;
  bool operator==(const OutlineNote&) const = default;
};
struct OutlineFolder {
  std::string label;
  std::vector<OutlineNote> notes;
};

struct SeedOutline {
  std::string text;
  std::vector<std::string> tags;
  uint64_t notes = 0, folders = 0, excluded_notes = 0, titles_omitted = 0;
  std::map<std::string, OutlineFolder> folder_map;
};

inline constexpr size_t kOutlineTitlesPerFolder = 40;
inline constexpr size_t kOutlineTitles = 800;

// `notes` in note id order; `excluded` are folder keys.
SeedOutline build_seed_payload(const std::vector<OutlineInput>& notes, const std::vector<std::string>& excluded);
// The answer of seed_memory_payload: {notes, folders, tags, excludedNotes,
// titlesOmitted, payload, chars}.
std::string seed_payload_json(const SeedOutline& outline);

enum class SeedErrorKind : uint8_t {
  AiDisabled,
  SlotNotUnlocked,
  JobBusy,
  RemoteConsentRequired,
  VaultUnreadable,
  Engine,
  MalformedOutput,
  Cancelled,
  NoBodiesReadable,
};
struct SeedError {
  SeedErrorKind kind;
  std::string detail;  // Engine only
};
// {"kind":"AiDisabled"}, {"kind":"Engine","detail":"no_model"}.
std::string seed_error_json(const SeedError& e);

// The running seed jobs by id, each with its cancel flag.
class SeedJobs {
 public:
  // None when the id is already registered.
  std::shared_ptr<std::atomic<bool>> register_seed_job(const std::string& id);
  void unregister_seed_job(const std::string& id);
  void cancel_seed_job(const std::string& id);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> jobs_;
};

}  // namespace zuvo::local_inference
