// The process-wide spell state: checkers, languages and the dictionary.
#include "desktop/services/spell_state.h"

#include <hunspell.hxx>
#include <sys/mman.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/vault_io.h"
#include "desktop/runtime/logging.h"
#include "protocol/canonical_json.h"
#include "protocol/wipe.h"

namespace zuvo::desktop {
namespace fs = std::filesystem;
namespace {

// Loads Hunspell dictionaries, checks words against them and against the vault's personal and
// ignore lists, and keeps those lists up to date. Loading marks a language as attempted, parses it
// without the state lock and stores the checker if the mark is still there. A check copies shared
// pointers under the lock and works on that snapshot, so the accepted sets are replaced whole and
// not edited in place. Word changes name their vault and do nothing unless that vault's dictionary
// is the one held.
constexpr std::string_view kTarget = "zuvo_desktop_lib::spell";

// A memory file holding `text`, open until destroyed; the engine reads it
// through /proc, so it parses exactly the bytes that were checked.
class MemoryFile {
 public:
  // Leaves fd_ at -1 when the file cannot be created or filled, so a caller tests ok() before
  // using path(). The loop is needed because write may take fewer bytes than asked.
  explicit MemoryFile(std::string_view text) {
    fd_ = ::memfd_create("zuvo-dictionary", MFD_CLOEXEC);
    if (fd_ < 0) return;
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      done += size_t(n);
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Opening this path gives the reader its own offset, starting at 0, although the writes above
  // moved fd_ to the end. The path is valid only while this object lives.
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

// The engine refuses a word list whose first line is not a positive count
// (it then loads no words but reports nothing).
bool word_list_has_count(std::string_view dic) {
  if (dic.starts_with("\xEF\xBB\xBF")) dic.remove_prefix(3);
  // Without a newline, end is npos and the whole text is the first line. atoi reads the leading
  // digits: "52000\r" gives 52000 and passes, while "hello" gives 0 and is refused.
  size_t end = dic.find('\n');
  std::string first(dic.substr(0, end));
  return std::atoi(first.c_str()) > 0;
}

std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = fs_sync::read_file(path);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The code becomes one path component under the dictionaries folder. A separator or ".." could
// lead out of it, a leading slash would replace the folder altogether, and an embedded NUL would
// cut the path short in the system call.
bool single_folder_name(const std::string& code) {
  return !code.empty() && code != "." && code != ".." && code.find('/') == std::string::npos &&
         code.find('\\') == std::string::npos && code.find('\0') == std::string::npos;
}

std::optional<std::string> convert(const std::string& from_enc, const std::string& to_enc, const std::string& in) {
  UErrorCode status = U_ZERO_ERROR;
  std::string out(in.size() * 4 + 16, '\0');
  int32_t n = ucnv_convert(to_enc.c_str(), from_enc.c_str(), out.data(), int32_t(out.size()), in.data(),
                           int32_t(in.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(size_t(n));
  return out;
}

// The words are the vault's own: each is wiped before the set's memory goes.
void wipe_words(WordSet& set) noexcept {
  while (!set.empty()) {
    // Elements of a set are const. Extracting the node gives write access to the string, which is
    // wiped once it is outside the set and its hash no longer matters.
    auto node = set.extract(set.begin());
    wipe_string(node.value());
  }
}

// A set a check may still hold after the state moved on: the last holder
// wipes it.
std::shared_ptr<WordSet> lowered_set(const std::vector<std::string>& words) {
  std::shared_ptr<WordSet> set(new WordSet, [](WordSet* held) {
    wipe_words(*held);
    delete held;
  });
  for (const auto& w : words) set->insert(unicode_lower(w));
  return set;
}

}  // namespace

// ---------------------------------------------------------------- checker

SpellChecker::~SpellChecker() = default;

std::shared_ptr<SpellChecker> SpellChecker::parse(std::string_view aff, std::string_view dic) {
  if (!word_list_has_count(dic)) return nullptr;
  // Both files must outlive the engine's constructor below, which opens them by path; they close
  // when parse returns.
  MemoryFile aff_file(aff), dic_file(dic);
  if (!aff_file.ok() || !dic_file.ok()) return nullptr;
  std::shared_ptr<SpellChecker> checker(new SpellChecker);
  try {
    checker->engine_ = std::make_unique<Hunspell>(aff_file.path().c_str(), dic_file.path().c_str());
    checker->encoding_ = checker->engine_->get_dict_encoding();
  } catch (...) {
    return nullptr;
  }
  return checker;
}

std::optional<std::string> SpellChecker::to_engine(const std::string& utf8) const {
  if (encoding_ == "UTF-8" || encoding_ == "utf-8") return utf8;
  return convert("UTF-8", encoding_, utf8);
}

// Converts before taking the mutex, which is there for the engine. A word that cannot be converted
// counts as not accepted.
bool SpellChecker::accepts(const std::string& word) {
  auto w = to_engine(word);
  if (!w) return false;
  std::lock_guard lock(mu_);
  return engine_->spell(*w);
}

std::vector<std::string> SpellChecker::suggestions(const std::string& word) {
  auto w = to_engine(word);
  if (!w) return {};
  std::vector<std::string> raw;
  {
    std::lock_guard lock(mu_);
    raw = engine_->suggest(*w);
  }
  if (encoding_ == "UTF-8" || encoding_ == "utf-8") return raw;
  std::vector<std::string> out;
  for (const auto& s : raw)
    if (auto u = convert(encoding_, "UTF-8", s)) out.push_back(std::move(*u));
  return out;
}

// ---------------------------------------------------------------- state

Json word_check_json(const WordCheck& check) {
  Json j = Json::object();
  j["word"] = check.word;
  j["misspelled"] = check.misspelled;
  j["suggestions"] = check.suggestions;
  return j;
}

// Test and mark happen under one lock, so overlapping calls do not both pick a code that is still
// marked, and a code repeated in langs is selected once. The mark outlives a failed load: the code
// is not tried again until set_active_spell_languages or reset_spell_state_on_lock drops it.
std::vector<std::string> select_languages_to_load(SpellState& state, const std::vector<std::string>& langs) {
  std::vector<std::string> selected;
  std::lock_guard lock(state.mutex);
  for (const auto& code : langs) {
    if (state.checkers.contains(code) || state.attempted.contains(code)) continue;
    state.attempted.insert(code);
    selected.push_back(code);
  }
  return selected;
}

std::optional<std::string_view> load_hunspell_dictionary(SpellState& state, const fs::path& dicts,
                                                         const std::string& code) {
  if (!single_folder_name(code)) return "aff_read_failed";
  auto aff = read_text(dicts / code / "index.aff");
  if (!aff) return "aff_read_failed";
  auto dic = read_text(dicts / code / "index.dic");
  if (!dic) return "dic_read_failed";
  auto checker = SpellChecker::parse(*aff, *dic);
  if (!checker) return "dict_parse_failed";
  std::lock_guard lock(state.mutex);
  // Dropped from the active languages (or reset by a lock) while parsing:
  // keep nothing, the next check that names it loads it again.
  if (state.attempted.contains(code)) state.checkers[code] = std::move(checker);
  return std::nullopt;
}

void load_spell_dictionaries(SpellState& state, const std::optional<fs::path>& resources,
                             const std::vector<std::string>& langs) {
  auto selected = select_languages_to_load(state, langs);
  if (selected.empty()) return;
  if (!resources) {
    log_event(LogLevel::Warn, kTarget, "", {{"event", "spell_dicts_skip"}, {"reason", "resource_dir_unavailable"}});
    return;
  }
  fs::path dicts = *resources / "dictionaries";
  for (const auto& code : selected) {
    if (auto reason = load_hunspell_dictionary(state, dicts, code))
      log_event(LogLevel::Warn, kTarget, "",
                {{"event", "spell_dict_skip"}, {"lang", code}, {"reason", std::string(*reason)}});
    else
      log_event(LogLevel::Info, kTarget, "", {{"event", "spell_dict_loaded"}, {"lang", code}});
  }
}

// One set or one checker is enough to accept a word, so with two languages a word known to either
// passes. Without a loaded checker, a word outside both sets is reported misspelled with no
// suggestions.
std::vector<WordCheck> check_words(SpellState& state, const std::vector<std::string>& words,
                                   const std::vector<std::string>& langs) {
  std::shared_ptr<const WordSet> personal, ignore;
  std::vector<std::shared_ptr<SpellChecker>> checkers;
  {
    // Copying the pointers keeps sets and checkers alive after the unlock, even if the state drops
    // them meanwhile. A code without a loaded checker is passed over.
    std::lock_guard lock(state.mutex);
    personal = state.personal_set;
    ignore = state.ignore_set;
    for (const auto& code : langs)
      if (auto it = state.checkers.find(code); it != state.checkers.end()) checkers.push_back(it->second);
  }
  std::vector<WordCheck> out;
  out.reserve(words.size());
  for (const auto& word : words) {
    WordCheck c{word, false, {}};
    std::string lower = unicode_lower(word);
    bool accepted = (!ignore->empty() && ignore->contains(lower)) || (!personal->empty() && personal->contains(lower));
    for (size_t i = 0; !accepted && i < checkers.size(); ++i) accepted = checkers[i]->accepts(word);
    if (!accepted) {
      c.misspelled = true;
      // The linear search keeps first-seen order: the lists cat, car and car, cart merge to cat,
      // car, cart.
      for (const auto& checker : checkers)
        for (auto& s : checker->suggestions(word))
          if (std::find(c.suggestions.begin(), c.suggestions.end(), s) == c.suggestions.end())
            c.suggestions.push_back(std::move(s));
    }
    out.push_back(std::move(c));
  }
  return out;
}

void set_active_spell_languages(SpellState& state, const std::vector<std::string>& langs) {
  std::unordered_set<std::string> keep(langs.begin(), langs.end());
  // Declared before the guard and so destroyed after it: freeing a large dictionary does not hold
  // the mutex. A checker that a running check still uses lives on until that check lets go.
  std::vector<std::shared_ptr<SpellChecker>> dropped;  // freed after the lock
  std::lock_guard lock(state.mutex);
  for (auto it = state.checkers.begin(); it != state.checkers.end();) {
    if (keep.contains(it->first)) {
      ++it;
    } else {
      dropped.push_back(std::move(it->second));
      it = state.checkers.erase(it);
    }
  }
  // Dropping the mark does two things: the language can be loaded again when next asked for, and a
  // load still parsing it discards its result.
  std::erase_if(state.attempted, [&](const std::string& code) { return !keep.contains(code); });
}

void install_hydrated_dictionary(SpellState& state, DictionaryPayload document, const VaultId& vault) {
  // Both sets are built before the lock is taken, and before the document is moved from below.
  auto personal = lowered_set(document.personal_words);
  auto ignore = lowered_set(document.ignore_words);
  std::lock_guard lock(state.mutex);
  state.personal_set = std::move(personal);
  state.ignore_set = std::move(ignore);
  state.document = std::move(document);
  state.hydrated = true;
  state.hydrated_vault = vault;
}

void forget_other_vault_dictionary(SpellState& state, const std::optional<VaultId>& vault) {
  std::lock_guard lock(state.mutex);
  // Two empty optionals compare equal, so the extra test makes a call without a vault always
  // forget.
  if (state.hydrated_vault == vault && vault) return;
  state.document.wipe();
  // Fresh empty sets rather than null, since check_words dereferences both without a test.
  state.personal_set = std::make_shared<WordSet>();
  state.ignore_set = std::make_shared<WordSet>();
  state.hydrated = false;
  state.hydrated_vault.reset();
}

void reset_spell_state_on_lock(SpellState& state) {
  std::lock_guard lock(state.mutex);
  state.document.wipe();
  state.personal_set = std::make_shared<WordSet>();
  state.ignore_set = std::make_shared<WordSet>();
  // Clearing the marks makes a load in progress drop its checker. Checkers already stored are
  // still skipped by select_languages_to_load, so they are not parsed again.
  state.attempted.clear();
  state.hydrated = false;
  state.hydrated_vault.reset();
}

std::optional<DictionaryPayload> add_word_body(SpellState& state, WordList list, std::string_view word,
                                               uint64_t clock_ms, const VaultId& vault) {
  std::lock_guard lock(state.mutex);
  if (!state.hydrated || state.hydrated_vault != vault) return std::nullopt;
  if (list == WordList::Personal) {
    add_personal_word(state.document, word, clock_ms);
    // Built anew and swapped in, because a running check may be reading the old set without the
    // lock.
    state.personal_set = lowered_set(state.document.personal_words);
  } else {
    add_ignore_word(state.document, word, clock_ms);
    state.ignore_set = lowered_set(state.document.ignore_words);
  }
  return state.document;
}

std::optional<std::pair<DictionaryPayload, uint64_t>> merge_personal_words(SpellState& state,
                                                                            const std::vector<std::string>& words,
                                                                            uint64_t clock_ms, const VaultId& vault) {
  std::lock_guard lock(state.mutex);
  if (!state.hydrated || state.hydrated_vault != vault) return std::nullopt;
  DictionaryPayload copy = state.document;
  WordSet known;
  for (const auto& w : copy.personal_words) known.insert(unicode_lower(w));
  uint64_t added = 0;
  for (const auto& w : words) {
    // insert also records the word, so repeats inside the import are caught: with Tea held,
    // importing tea, Mug, mug adds just Mug and counts 1.
    if (!known.insert(unicode_lower(w)).second) continue;
    add_personal_word(copy, w, clock_ms);
    ++added;
  }
  // These lower-cased copies of vault words are in a plain local set, which has no wiping deleter
  // like that of lowered_set.
  wipe_words(known);
  return std::make_pair(std::move(copy), added);
}

bool install_personal_dictionary(SpellState& state, const DictionaryPayload& merged, const VaultId& vault) {
  std::lock_guard lock(state.mutex);
  if (!state.hydrated || state.hydrated_vault != vault) return false;
  // Merging instead of assigning keeps a word that add_word_body added after the copy was taken.
  // The result may change either list, so both sets are rebuilt.
  state.document = merge_dictionary_payloads(state.document, merged);
  state.personal_set = lowered_set(state.document.personal_words);
  state.ignore_set = lowered_set(state.document.ignore_words);
  return true;
}

bool spell_state_flag(SpellState& state) {
  std::lock_guard lock(state.mutex);
  return state.hydrated;
}

}  // namespace zuvo::desktop
