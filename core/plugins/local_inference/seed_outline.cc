#include "core/plugins/local_inference/seed_outline.h"

#include <algorithm>
#include <set>

#include "core/plugins/prefs/folder_keys.h"
#include "core/search/tokenizer.h"
#include "protocol/canonical_json.h"
#include "protocol/utf8.h"

namespace zuvo::local_inference {

namespace {

std::string shown_title(const std::optional<std::string>& title) {
  if (!title || prefs::trim_white_space(*title).empty()) return "(untitled)";
  return *title;
}

std::string folder_label(std::string_view folder) {
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

std::string json_string(std::string_view s) {
  std::string out;
  write_json_string(out, s, JsonControlEscapes::LineFeed);
  return out;
}

uint64_t scalar_count(std::string_view text) {
  uint64_t n = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = utf8_sequence_len(text, i);
    i += len ? len : 1;
    ++n;
  }
  return n;
}

}  // namespace

SeedOutline build_seed_payload(const std::vector<OutlineInput>& notes, const std::vector<std::string>& excluded) {
  SeedOutline out;
  std::set<std::string> tags;
  std::map<std::string, OutlineFolder> groups;
  for (const auto& n : notes) {
    if (!n.live) continue;
    const std::string folder = n.folder.value_or("");
    const std::string key = prefs::normalize_folder_prefix(folder);
    if (prefs::key_in_any_folder(key, excluded)) {
      ++out.excluded_notes;
      continue;
    }
    tags.insert(n.tags.begin(), n.tags.end());
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) it->second.label = key.empty() ? "(vault root)" : folder_label(folder);
    it->second.notes.push_back({n.note_id, shown_title(n.title)});
  }
  out.folders = groups.size();
  size_t listed = 0;
  std::string body;
  for (auto& [key, group] : groups) {
    out.notes += group.notes.size();
    std::vector<std::pair<std::string, OutlineNote>> sorted;
    for (const auto& n : group.notes) sorted.emplace_back(search::lowered_form(n.title), n);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    OutlineFolder taken{group.label, {}};
    for (const auto& [_, n] : sorted) {
      if (taken.notes.size() >= kOutlineTitlesPerFolder || listed >= kOutlineTitles) break;
      taken.notes.push_back(n);
      ++listed;
    }
    const uint64_t omitted = group.notes.size() - taken.notes.size();
    out.titles_omitted += omitted;
    body += "- " + (key.empty() ? group.label : group.label + "/") + " (" + std::to_string(group.notes.size()) +
            " notes" + (omitted ? ", " + std::to_string(omitted) + " titles omitted" : "") + ")\n";
    for (const auto& n : taken.notes) body += "  - " + n.title + "\n";
    out.folder_map.emplace(key, std::move(taken));
  }
  out.tags.assign(tags.begin(), tags.end());
  std::string text = "VAULT OUTLINE\nLive notes: " + std::to_string(out.notes) + "\nFolders: " + std::to_string(out.folders) + "\n";
  if (out.excluded_notes)
    text += "Notes omitted because their folder is excluded from AI: " + std::to_string(out.excluded_notes) + "\n";
  text += "Tags: ";
  if (out.tags.empty()) text += "(none)";
  for (size_t i = 0; i < out.tags.size(); ++i) text += (i ? ", " : "") + out.tags[i];
  out.text = text + "\n\n" + body;
  return out;
}

std::string seed_payload_json(const SeedOutline& o) {
  return "{\"notes\":" + std::to_string(o.notes) + ",\"folders\":" + std::to_string(o.folders) +
         ",\"tags\":" + std::to_string(o.tags.size()) + ",\"excludedNotes\":" + std::to_string(o.excluded_notes) +
         ",\"titlesOmitted\":" + std::to_string(o.titles_omitted) + ",\"payload\":" + json_string(o.text) +
         ",\"chars\":" + std::to_string(scalar_count(o.text)) + "}";
}

std::string seed_error_json(const SeedError& e) {
  static constexpr std::string_view kNames[] = {"AiDisabled",      "SlotNotUnlocked", "JobBusy",
                                                "RemoteConsentRequired", "VaultUnreadable", "Engine",
                                                "MalformedOutput", "Cancelled",       "NoBodiesReadable"};
  std::string out = "{\"kind\":\"" + std::string(kNames[static_cast<size_t>(e.kind)]) + "\"";
  if (e.kind == SeedErrorKind::Engine) out += ",\"detail\":" + json_string(e.detail);
  return out + "}";
}

std::shared_ptr<std::atomic<bool>> SeedJobs::register_seed_job(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto [it, fresh] = jobs_.try_emplace(id);
  if (!fresh) return nullptr;
  it->second = std::make_shared<std::atomic<bool>>(false);
  return it->second;
}

void SeedJobs::unregister_seed_job(const std::string& id) {
  std::lock_guard lock(mutex_);
  jobs_.erase(id);
}

void SeedJobs::cancel_seed_job(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto it = jobs_.find(id); it != jobs_.end()) it->second->store(true);
}

}  // namespace zuvo::local_inference
