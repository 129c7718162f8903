// suggest_tags: a local tag model's reply for a note's text, exactly as the
// model wrote it (the interface splits it into tags).
//
// It runs only with AI and automatic tagging switched on, never for a note
// in a folder excluded from AI (that answers ""), only on a local engine,
// and it gives way to foreground inference: Deferred while an infer,
// infer_batch or transcribe runs, also when one starts mid-suggestion (the
// model stops at its next step and the partial reply is dropped). The
// stored note is read only for its folder. Each call that got an engine
// leaves an idle-release pass 600 s later: the tag model goes once no
// suggestion has started or ended for that long.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/local_inference/commands.h"

namespace zuvo::local_inference {

inline constexpr uint64_t kTagIdleReleaseMs = 600000;

struct TagPrefs {
  bool ai_enabled = false;
  bool auto_tag_enabled = false;
  std::vector<std::string> excluded_folders;  // as stored
};

// What the command reads, supplied by the host.
struct TagSources {
  // The active vault's preferences; none when they cannot be read.
  std::function<asio::awaitable<std::optional<TagPrefs>>()> prefs;
  // The frontmatter folder of a note of the active vault ("" for none);
  // none when the vault's notes or the note cannot be read.
  std::function<asio::awaitable<std::optional<std::string>>(std::string note_id)> note_folder;
  // The process clock in milliseconds.
  std::function<uint64_t()> clock_ms;
  // Starts one idle-release pass; called by every call that got an engine.
  std::function<void()> start_idle_release;
};

asio::awaitable<Answer<std::string>> suggest_tags(const LocalInferenceContext& ctx, const TagSources& sources,
                                                  std::string note_id, std::string prompt);

// The note's folder lies in (or is) an excluded one; entries that
// normalise to the root are ignored, so a note without a folder never is.
bool folder_in_excluded(std::string_view folder, const std::vector<std::string>& excluded);

// The idle-release pass at `now_ms`: releases the tag models when idle long
// enough and logs whether it did.
bool tag_idle_release(inference::InferenceState& state, uint64_t now_ms);

}  // namespace zuvo::local_inference
