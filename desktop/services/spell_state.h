// The process-wide spell state: loaded Hunspell checkers by language code,
// the languages whose load was started, and the active vault's personal
// dictionary with its lower-cased accepted sets.
//
// The state's mutex is held only to select, copy or replace: reading and
// parsing dictionary files and asking the checkers happen outside it, each
// checker serialising its own calls, so a slow suggestion never holds up
// other commands.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "desktop/json/json.h"
#include "core/plugins/dictionary/payload.h"
#include "protocol/vault_ids.h"

class Hunspell;

namespace zuvo::desktop {

// The dictionary record and its store belong to the core plug-in.
using namespace zuvo::dictionary;

// One parsed dictionary. The engine is not safe for concurrent calls.
class SpellChecker {
 public:
  // The texts are the affix file and the word list, both valid UTF-8.
  // nullptr when they do not parse.
  static std::shared_ptr<SpellChecker> parse(std::string_view aff, std::string_view dic);
  ~SpellChecker();
  SpellChecker(const SpellChecker&) = delete;
  SpellChecker& operator=(const SpellChecker&) = delete;

  bool accepts(const std::string& word);
  std::vector<std::string> suggestions(const std::string& word);

 private:
  SpellChecker() = default;
  std::optional<std::string> to_engine(const std::string& utf8) const;
  std::mutex mu_;
  std::unique_ptr<Hunspell> engine_;
  std::string encoding_;  // the engine's own ("UTF-8" for most)
};

using WordSet = std::unordered_set<std::string>;

struct SpellState {
  std::mutex mutex;
  DictionaryPayload document;
  std::shared_ptr<const WordSet> personal_set = std::make_shared<WordSet>();
  std::shared_ptr<const WordSet> ignore_set = std::make_shared<WordSet>();
  std::map<std::string, std::shared_ptr<SpellChecker>> checkers;
  std::unordered_set<std::string> attempted;
  bool hydrated = false;
  // The vault whose dictionary `document` is; words are only ever written
  // back into that vault.
  std::optional<VaultId> hydrated_vault;
};

struct WordCheck {
  std::string word;
  bool misspelled = false;
  std::vector<std::string> suggestions;
};
Json word_check_json(const WordCheck& check);

// Under the lock: each requested code not loaded and not yet attempted is
// marked attempted and selected, in request order.
std::vector<std::string> select_languages_to_load(SpellState& state, const std::vector<std::string>& langs);

// Reads "<dicts>/<code>/index.aff" and "index.dic", parses them and stores
// the checker (unless the language left the attempted set meanwhile).
// Answers nullopt or "aff_read_failed", "dic_read_failed", "dict_parse_failed".
std::optional<std::string_view> load_hunspell_dictionary(SpellState& state, const std::filesystem::path& dicts,
                                                         const std::string& code);

// Blocking: loads every requested language neither loaded nor attempted
// from "<resources>/dictionaries"; logs each outcome.
void load_spell_dictionaries(SpellState& state, const std::optional<std::filesystem::path>& resources,
                             const std::vector<std::string>& langs);

// Blocking: checks the words in order against the accepted sets, then the
// loaded checkers of `langs` in order; suggestions merged without repeats.
std::vector<WordCheck> check_words(SpellState& state, const std::vector<std::string>& words,
                                   const std::vector<std::string>& langs);

// Drops checkers and attempted marks of every language not in `langs`.
void set_active_spell_languages(SpellState& state, const std::vector<std::string>& langs);

// Replaces the held document and rebuilds both sets; sets the flag.
void install_hydrated_dictionary(SpellState& state, DictionaryPayload document, const VaultId& vault);

// Before hydrating `vault`: a dictionary held for another vault is
// forgotten, so its words are neither accepted nor written elsewhere.
void forget_other_vault_dictionary(SpellState& state, const std::optional<VaultId>& vault);

// At a vault lock: document, sets, attempted marks and the flag are reset;
// checkers stay.
void reset_spell_state_on_lock(SpellState& state);

enum class WordList { Personal, Ignore };

// Under the lock: when the dictionary of `vault` is hydrated, adds the word
// to the list, rebuilds that list's set and answers a copy of the document;
// nullopt (and nothing changed) otherwise.
std::optional<DictionaryPayload> add_word_body(SpellState& state, WordList list, std::string_view word,
                                               uint64_t clock_ms, const VaultId& vault);

bool spell_state_flag(SpellState& state);
// An import's words on a copy of the held document of `vault`: each word
// whose lower-case form the copy lacks is added with `clock_ms`. Answers
// the copy and the number added; none when no dictionary of that vault is held.
std::optional<std::pair<DictionaryPayload, uint64_t>> merge_personal_words(SpellState& state,
                                                                            const std::vector<std::string>& words,
                                                                            uint64_t clock_ms, const VaultId& vault);
// Puts a merged copy in, joined with whatever the held document gained
// meanwhile; false when the dictionary held is no longer that vault's.
bool install_personal_dictionary(SpellState& state, const DictionaryPayload& merged, const VaultId& vault);

}  // namespace zuvo::desktop
