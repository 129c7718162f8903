// A fixed corpus and query list for the search ranking tests, generated
// from a fixed seed with its own generator, so it is the same everywhere.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/search/search_index.h"

namespace zuvo::search::testing {

// A small linear congruential generator: the same numbers everywhere.
struct Lcg {
  std::uint64_t s;
  std::uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(s >> 33);
  }
  std::size_t below(std::size_t n) { return next() % n; }
  // Skewed towards small values, so a few words are frequent.
  std::size_t skewed(std::size_t n) { return std::min(below(n), std::min(below(n), below(n))); }
};

std::vector<std::string> vocabulary(Lcg& rng) {
  static const char* kSyllables[] = {"har", "bour", "cra", "ne", "man", "i", "fest", "ri", "ver", "sto",
                                     "ne", "ing", "ed", "tion", "al", "ly", "er", "mo", "un", "ta"};
  std::vector<std::string> words;
  for (int i = 0; i < 600; ++i) {
    std::string w;
    const int n = 2 + static_cast<int>(rng.below(3));
    for (int k = 0; k < n; ++k) w += kSyllables[rng.below(std::size(kSyllables))];
    words.push_back(w);
  }
  // Plain English words (stemmed forms collide) and accented ones for the folded pass.
  for (const char* w : {"running", "runs", "runner", "harbours", "cranes", "walked", "walking", "notes",
                        "noted", "caf\u00E9", "cafe", "na\u00EFve", "naive", "r\u00E9sum\u00E9", "resume",
                        "\u00FCber", "stra\u00DFe", "strasse", "\u00C9cole", "ecole"})
    words.push_back(w);
  return words;
}

struct Corpus {
  std::vector<DocumentToIndex> docs;
  std::vector<std::string> queries;
};

Corpus make_corpus() {
  Lcg rng{20240611};
  const auto words = vocabulary(rng);
  Corpus c;
  for (int i = 0; i < 1500; ++i) {
    DocumentToIndex d;
    char id[48];
    std::snprintf(id, sizeof id, "0190a000-0000-7000-8000-%012d", i);
    d.key = id;
    const int title_words = static_cast<int>(rng.below(5));
    for (int t = 0; t < title_words; ++t) d.title += (t ? " " : "") + words[rng.skewed(words.size())];
    const std::size_t body_words = 5 + rng.below(120);
    for (std::size_t b = 0; b < body_words; ++b) {
      d.body += words[rng.skewed(words.size())];
      d.body += rng.below(10) == 0 ? ".\n" : " ";
    }
    c.docs.push_back(std::move(d));
  }
  // Twins: equal scores, ordered by key.
  for (int i = 0; i < 4; ++i)
    c.docs.push_back({"0190a000-0000-7000-8000-twin0000000" + std::to_string(i), "twin harbour", "twin crane harbour"});
  // Attachment texts of a few notes.
  for (int i = 0; i < 30; ++i) {
    const std::string att(64, "0123456789abcdef"[i % 16]);
    std::string text;
    for (int k = 0; k < 40; ++k) text += words[rng.skewed(words.size())] + " ";
    c.docs.push_back({attachment_doc_key(att, c.docs[static_cast<std::size_t>(i)].key), "scan.png", text});
  }
  // One to three words, the last sometimes cut to a prefix; a few with
  // quotes, punctuation, case and accents.
  for (int q = 0; q < 120; ++q) {
    const int n = 1 + static_cast<int>(rng.below(3));
    std::string query;
    for (int k = 0; k < n; ++k) {
      std::string w = words[rng.skewed(words.size())];
      if (k == n - 1 && w.size() > 4 && rng.below(2) == 0) w = w.substr(0, 2 + rng.below(w.size() - 3));
      query += (k ? " " : "") + w;
    }
    c.queries.push_back(query);
  }
  for (const char* q : {"", " ", "HARBOUR", "cafe", "caf\u00E9", "naive", "strasse", "ecole", "twin", "twin harbour",
                        "run", "r", "\"crane\"", "crane-harbour", "notes!", "zzzz", "scan"})
    c.queries.push_back(q);
  return c;
}

// One line of the recorded results: the query, the pass and each hit of
// the command's reply as [note id, title, score, in title, in body,
// attachment id].
template <typename Json>
std::string golden_line(const std::string& query, const nlohmann::json& pass, const Json& reply) {
  nlohmann::json hits = nlohmann::json::array();
  for (const auto& h : reply)
    hits.push_back({nlohmann::json(h["note_id"]), nlohmann::json(h["title"]), nlohmann::json(h["score"]),
                    nlohmann::json(h["matched_in"]["title"]), nlohmann::json(h["matched_in"]["body"]),
                    nlohmann::json(h["attachment_id"])});
  return nlohmann::json{{"query", query}, {"pass", pass}, {"hits", hits}}.dump();
}

}  // namespace zuvo::search::testing
