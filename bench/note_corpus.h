// Shared by the benchmarks over a vault of many notes: a note of about 400
// words, NC05 records of such notes written straight into a notes folder
// (seeded, or with edits appended), and the median of a run's samples.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "crdt/document.h"

namespace zuvo::bench {

inline std::string words_note(std::mt19937& rng, int n) {
  static const char* kWords[] = {"alder", "birch", "cedar", "delta", "ember", "fjord", "grove", "heath",
                                 "inlet", "juniper", "knoll", "larch", "meadow", "north", "orchard", "pine",
                                 "quarry", "ridge", "spruce", "tundra", "upland", "valley", "willow", "yarrow"};
  std::string t = "# Note " + std::to_string(n) + "\n\n";
  for (int w = 0; w < 400; ++w) {
    t += kWords[rng() % std::size(kWords)];
    t += w % 12 == 11 ? ".\n" : " ";
  }
  return t;
}

// `count` notes as seeded NC05 documents; every tenth embeds an attachment.
// With `appended_edits`, each record then holds that many edits after the
// document, as change chunks, as updating a note in place leaves it.
inline std::vector<notes::NoteId> write_nc05_notes(const std::filesystem::path& notes_dir, KeyView items_key,
                                                   const notes::ItemsKeyIdBytes& items_key_id, int count,
                                                   int appended_edits = 0) {
  std::filesystem::create_directories(notes_dir);
  std::mt19937 rng(3);
  crdt::ActorId actor{};
  actor.fill(0x42);
  std::vector<notes::NoteId> ids;
  for (int n = 0; n < count; ++n) {
    const notes::NoteId id = notes::new_note_id();
    std::string text = words_note(rng, n);
    if (n % 10 == 0) text += "\n![[att:" + std::string(64, "0123456789abcdef"[n % 16]) + "]]\n";
    auto doc = live::seed_crdt_doc(text, actor, 1'700'000'000'000 + n);
    if (appended_edits > 0) {
      auto edited = crdt::Document::load(*doc).value();
      for (int e = 0; e < appended_edits; ++e) {
        text.insert(text.find('\n') + 1, "edited " + std::to_string(e) + "\n");
        edited.update_text(text).value();
        const auto hash = edited.commit(1'700'000'001'000 + n * 100 + e);
        const Bytes change = edited.change_bytes(*hash).value();
        doc->insert(doc->end(), change.begin(), change.end());
      }
    }
    auto record = notes::seal_note_blob(items_key, items_key_id, id, *doc);
    std::ofstream(notes_dir / (notes::note_id_text(id) + ".zuv"), std::ios::binary)
        .write(reinterpret_cast<const char*>(record->data()), static_cast<std::streamsize>(record->size()));
    ids.push_back(id);
  }
  return ids;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace zuvo::bench
