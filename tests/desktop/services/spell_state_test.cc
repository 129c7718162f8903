// Spell checking against the shipped Hunspell dictionaries: parity with the
// `hunspell` command, the accepted word sets, loading and dropping languages,
// and the state lock being held only for copies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/services/spell_state.h"

namespace fs = std::filesystem;
using namespace zuvo;
using namespace zuvo::desktop;
using namespace zuvo::dictionary;

namespace {

// Two levels are kept because the two loaders start at different ones: load_spell_dictionaries
// takes the resource folder and adds `dictionaries` itself, while load_hunspell_dictionary is
// handed that inner folder.
const fs::path kResources = ZUVO_BIN_DIR;
const fs::path kDicts = kResources / "dictionaries";

// One entry per word, in input order. A misspelled word with no suggestions has the flag set and
// an empty list.
struct CommandVerdict {
  bool misspelled = false;
  std::vector<std::string> suggestions;
};

// `hunspell -a` (ispell pipe mode) on one word a line.
std::vector<CommandVerdict> hunspell_command(const std::string& code, const std::vector<std::string>& words) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/zuvo-hunspell-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  {
    // The stream lives in its own block so that it is flushed and closed before the command opens
    // the file.
    std::ofstream in(dir / "in.txt");
    // In pipe mode some leading characters are commands; the caret makes hunspell take the rest of
    // the line as text to check.
    for (const auto& w : words) in << "^" << w << "\n";
  }
  // `-d` gets the path without an extension: hunspell adds .aff and .dic to `index`. The UTF-8
  // locale and `-i` keep words such as "naïve" whole.
  std::string cmd = "LC_ALL=C.UTF-8 hunspell -i utf-8 -a -d " + (kDicts / code / "index").string() + " < " +
                    (dir / "in.txt").string() + " > " + (dir / "out.txt").string() + " 2>/dev/null";
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function has
  // to return one.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(dir / "out.txt");
  std::string line;
  std::getline(out, line);  // version banner
  std::vector<CommandVerdict> verdicts;
  // Each input line yields its result followed by a blank line, which is skipped. A result that
  // starts with neither `&` nor `#` stands for an accepted word and leaves the default verdict.
  while (std::getline(out, line)) {
    if (line.empty()) continue;
    CommandVerdict v;
    // A line such as "& teh 2 1: the, tech" carries suggestions; what follows the first ": " is
    // the list "the, tech".
    if (line[0] == '&') {
      v.misspelled = true;
      std::string list = line.substr(line.find(": ") + 2);
      size_t pos = 0;
      // For "the, tech" the comma is found at 3, "the" is stored and pos becomes 5. The next
      // search finds no comma, so the rest, "tech", is stored and the loop ends.
      while (pos <= list.size()) {
        size_t comma = list.find(", ", pos);
        v.suggestions.push_back(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos) break;
        pos = comma + 2;
      }
    } else if (line[0] == '#') {
      // `#` means misspelled with nothing to suggest, so the list stays empty.
      v.misspelled = true;
    }
    verdicts.push_back(std::move(v));
  }
  fs::remove_all(dir);
  return verdicts;
}

// Owns a fresh folder and removes it with its contents on destruction, so a test that returns
// early through an ASSERT leaves nothing behind.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/zuvo-spell-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Creates the parent folders and replaces a file that already exists. Binary mode and string_view
// put bytes such as 0xff on disk unchanged.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// Fills the whole id with one byte, so equal arguments give equal ids and a test can name the same
// vault again without keeping the object.
VaultId vault(uint8_t b) {
  VaultId id;
  id.bytes.fill(b);
  return id;
}

}  // namespace

// Both sides read the same index files, so a difference comes from how they are used and not from
// the word data.
TEST(ServicesSpellCheck, AcceptsAndSuggestsAsTheHunspellCommandDoes) {
  const std::vector<std::string> words = {
      "colour", "color",  "teh",   "recieve", "definately", "spelling", "walked", "Mississippi", "qwzxv",
      "writting", "naïve", "café", "Zürich", "unbelievable", "runing", "THE", "Teh"};
  for (const std::string code : {"en-US", "en-GB", "de-DE"}) {
    // GTEST_SKIP returns from the test body, so a language that is not installed ends the loop as
    // well.
    if (!fs::exists(kDicts / code / "index.aff")) GTEST_SKIP() << code << " is not installed";
    SpellState state;
    // Loading is a step of its own: check_words works with the checkers already in the state and
    // does not fetch one.
    load_spell_dictionaries(state, kResources, {code});
    ASSERT_TRUE(state.checkers.contains(code)) << code;
    auto ours = check_words(state, words, {code});
    auto theirs = hunspell_command(code, words);
    // The sizes are asserted before the loop indexes both lists. They would also differ if the
    // command split a word in two and answered twice.
    ASSERT_EQ(ours.size(), words.size());
    ASSERT_EQ(theirs.size(), words.size()) << code;
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(ours[i].word, words[i]);
      EXPECT_EQ(ours[i].misspelled, theirs[i].misspelled) << code << " " << words[i];
      // Comparing the vectors covers the order of the suggestions as well as their text.
      EXPECT_EQ(ours[i].suggestions, theirs[i].suggestions) << code << " " << words[i];
    }
  }
}

// No checker is loaded for the first part, so acceptance there can come only from the personal and
// ignored words.
TEST(ServicesSpellCheck, PersonalAndIgnoredWordsAreAcceptedInAnyCase) {
  SpellState state;
  DictionaryPayload doc;
  add_personal_word(doc, "Zuvoish", 1);
  add_ignore_word(doc, "QWRTZ", 2);
  // The literal is split because C is a hex digit: written in one piece, the escape \x89 would run
  // on into "COLEX".
  add_personal_word(doc, "\xC3\x89" "COLEX", 3);  // ÉCOLEX
  // The payload is installed together with the vault it belongs to; the later calls that add or
  // forget words are compared with that vault.
  install_hydrated_dictionary(state, std::move(doc), vault(1));
  // No language requested: everything else is misspelled, with no suggestions.
  auto r = check_words(state, {"zuvoish", "ZUVOISH", "qwrtz", "Qwrtz", "\xC3\xA9" "colex", "colour", "zuvoish"}, {});
  ASSERT_EQ(r.size(), 7u);
  // Index 4 needs case folding beyond ASCII, é against É. Index 6 repeats the word of index 0 and
  // still gets an entry of its own; index 5, "colour", is in neither list.
  for (size_t i : {0, 1, 2, 3, 4, 6}) EXPECT_FALSE(r[i].misspelled) << r[i].word;
  EXPECT_TRUE(r[5].misspelled);
  EXPECT_TRUE(r[5].suggestions.empty());
  EXPECT_EQ(word_check_json(r[5]).dump(), R"({"word":"colour","misspelled":true,"suggestions":[]})");
  // An empty batch gives an empty answer, here even with a language named that has not been
  // loaded.
  EXPECT_TRUE(check_words(state, {}, {"en-US"}).empty());

  // A word is added only to the vault whose dictionary is held.
  EXPECT_FALSE(add_word_body(state, WordList::Personal, "other", 5, vault(2)));
  // On success the call hands back a copy of the changed document, with the new word at the end of
  // its list; a refusal gives an empty result.
  auto copy = add_word_body(state, WordList::Ignore, "Foobarish", 5, vault(1));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->ignore_words.back(), "Foobarish");
  // The word counts at once and in another case, without the dictionary being installed again.
  EXPECT_FALSE(check_words(state, {"FOOBARISH"}, {})[0].misspelled);

  // Hydrating another vault first forgets this one's words.
  forget_other_vault_dictionary(state, vault(1));
  // Naming the vault that is already held changes nothing; the next call, with vault 2, is the one
  // that drops the words.
  EXPECT_FALSE(check_words(state, {"FOOBARISH"}, {})[0].misspelled);
  forget_other_vault_dictionary(state, vault(2));
  EXPECT_TRUE(check_words(state, {"FOOBARISH"}, {})[0].misspelled);
  EXPECT_FALSE(spell_state_flag(state));
  // An empty dictionary is installed for vault 1 again, so the refusals after the lock below are
  // the work of the lock and not of the forgetting above.
  install_hydrated_dictionary(state, DictionaryPayload{}, vault(1));

  // A lock forgets the dictionary; the checkers stay.
  load_spell_dictionaries(state, kResources, {"en-US"});
  reset_spell_state_on_lock(state);
  EXPECT_FALSE(spell_state_flag(state));
  EXPECT_TRUE(state.checkers.contains("en-US"));
  // With en-US still loaded, this word could be accepted only through the personal list, which the
  // lock emptied.
  EXPECT_TRUE(check_words(state, {"zuvoish"}, {"en-US"})[0].misspelled);
  EXPECT_FALSE(add_word_body(state, WordList::Personal, "x", 1, vault(1)));
}

TEST(ServicesSpellCheck, SuggestionsOfTwoLanguagesAreMergedInOrder) {
  SpellState state;
  load_spell_dictionaries(state, kResources, {"en-US", "en-GB"});
  if (!state.checkers.contains("en-GB")) GTEST_SKIP() << "en-GB is not installed";
  // Each language is asked alone first; the expected merge is then built from those two answers
  // and not from fixed words.
  auto us = check_words(state, {"colr"}, {"en-US"})[0].suggestions;
  auto gb = check_words(state, {"colr"}, {"en-GB"})[0].suggestions;
  auto both = check_words(state, {"colr"}, {"en-US", "en-GB"})[0];
  std::vector<std::string> want = us;
  // The first language's list stays in front, and the second adds what is not there yet. With {a,
  // b} and {b, c} the result is {a, b, c}.
  for (const auto& s : gb)
    if (std::find(want.begin(), want.end(), s) == want.end()) want.push_back(s);
  EXPECT_EQ(both.suggestions, want);
  // Without a shared suggestion, plain concatenation would pass the comparison above too. In the
  // example, 3 is less than 2 + 2.
  EXPECT_LT(want.size(), us.size() + gb.size());  // some suggestion was shared
  // Either language accepting the word is enough; an unloaded code is passed over.
  EXPECT_FALSE(check_words(state, {"colour"}, {"xx-YY", "en-US", "en-GB"})[0].misspelled);
}

// The three folders fail at different points: `xx` has no .dic, `bad` has a .dic whose first line
// is not a count, and `latin` has an .aff with bytes that UTF-8 does not allow.
TEST(ServicesSpellCheck, LoadFailuresAreAttemptedOnceUntilTheLanguageIsDropped) {
  TempDir res;
  fs::path dicts = res.path / "dictionaries";
  write_text(dicts / "xx" / "index.aff", "SET UTF-8\n");
  write_text(dicts / "bad" / "index.aff", "SET UTF-8\n");
  write_text(dicts / "bad" / "index.dic", "not a count\nword\n");
  write_text(dicts / "latin" / "index.aff", "SET UTF-8\n\xff\xfe\n");
  write_text(dicts / "latin" / "index.dic", "1\nword\n");
  SpellState state;
  EXPECT_EQ(load_hunspell_dictionary(state, dicts, "xx"), "dic_read_failed");
  EXPECT_EQ(load_hunspell_dictionary(state, dicts, "bad"), "dict_parse_failed");
  EXPECT_EQ(load_hunspell_dictionary(state, dicts, "latin"), "aff_read_failed");
  // "../dictionaries/xx" leads to a folder whose .aff exists, so following it would give
  // dic_read_failed. The answer aff_read_failed shows that the code itself is refused.
  for (const std::string code : {"", ".", "..", "../dictionaries/xx", "a/b", "missing"})
    EXPECT_EQ(load_hunspell_dictionary(state, dicts, code), "aff_read_failed") << code;

  load_spell_dictionaries(state, res.path, {"xx"});
  // A failed load shows in the state as a language that is marked attempted but has no checker.
  EXPECT_TRUE(state.attempted.contains("xx"));
  EXPECT_FALSE(state.checkers.contains("xx"));
  // The dictionary is complete from here on, so when the next load still yields no checker, the
  // mark is the reason.
  write_text(dicts / "xx" / "index.dic", "2\nzuvo\nquark\n");
  load_spell_dictionaries(state, res.path, {"xx"});  // not retried
  EXPECT_FALSE(state.checkers.contains("xx"));
  // Making a set without `xx` active removes its mark, which allows another attempt.
  set_active_spell_languages(state, {"en-US"});
  load_spell_dictionaries(state, res.path, {"xx"});  // left and came back: loaded
  ASSERT_TRUE(state.checkers.contains("xx"));
  EXPECT_FALSE(check_words(state, {"quark"}, {"xx"})[0].misspelled);
  // The .aff holds no suffix rules, so "quark" in the word list does not cover its plural.
  EXPECT_TRUE(check_words(state, {"quarks"}, {"xx"})[0].misspelled);

  // Without a resource folder the languages are still marked attempted.
  SpellState none;
  load_spell_dictionaries(none, std::nullopt, {"en-US"});
  EXPECT_TRUE(none.attempted.contains("en-US"));
  // The folder is real this time, but the mark set by the call without one still stands in the
  // way.
  load_spell_dictionaries(none, kResources, {"en-US"});
  EXPECT_FALSE(none.checkers.contains("en-US"));
  reset_spell_state_on_lock(none);  // a lock clears the marks
  load_spell_dictionaries(none, kResources, {"en-US"});
  EXPECT_TRUE(none.checkers.contains("en-US"));
}

TEST(ServicesSpellCheck, DroppedLanguagesAreFreedAndLoadedAgainWhenNamed) {
  SpellState state;
  load_spell_dictionaries(state, kResources, {"en-US"});
  // A weak_ptr watches the checker without keeping it alive, so expired() below proves that the
  // state held the last owner.
  std::weak_ptr<SpellChecker> held = state.checkers.at("en-US");
  set_active_spell_languages(state, {"de-DE"});
  EXPECT_TRUE(held.expired());
  EXPECT_TRUE(state.checkers.empty());
  // With no checker and no personal words nothing can accept "color", and the check does not load
  // the language on its own.
  EXPECT_TRUE(check_words(state, {"color"}, {"en-US"})[0].misspelled);
  // Dropping the language cleared its mark along with its checker, so one call is enough to bring
  // it back.
  load_spell_dictionaries(state, kResources, {"en-US"});
  EXPECT_FALSE(check_words(state, {"color"}, {"en-US"})[0].misspelled);
}

TEST(ServicesSpellCheck, TheStateLockIsFreeWhileSuggestionsAreGathered) {
  SpellState state;
  load_spell_dictionaries(state, kResources, {"en-US"});
  // Misspelled words whose suggestions take a while to gather.
  std::vector<std::string> words;
  // i = 0 gives "qzxwvkaplorth", i = 25 puts a z in the middle, and 26 to 29 start again at a.
  for (int i = 0; i < 30; ++i) words.push_back("qzxwvk" + std::string(1, char('a' + i % 26)) + "plorth");
  // Written by the worker and polled by this thread at the same time, hence atomic.
  std::atomic<bool> done{false};
  // The lambda refers to locals of the test, so the worker must be joined before they go. For that
  // reason no ASSERT stands between here and join(): returning early would destroy a joinable
  // thread and end the process.
  std::thread worker([&] {
    check_words(state, words, {"en-US"});
    done = true;
  });
  // Gives the worker time to start and get past its first use of the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bool free_while_checking = false;
  while (!done) {
    // try_to_lock does not wait: if the worker holds the mutex, this turn simply ends and the loop
    // tries again.
    std::unique_lock lock(state.mutex, std::try_to_lock);
    // done is read again with the lock in hand, because a lock gained after the batch ended would
    // say nothing about the time during it.
    if (lock.owns_lock() && !done) {
      free_while_checking = true;
      // Another command's step completes meanwhile.
      state.attempted.insert("de-DE");
      break;
    }
  }
  // Has to be read before join(), after which done is true in any case.
  bool still_checking = !done;
  worker.join();
  EXPECT_TRUE(free_while_checking);
  EXPECT_TRUE(still_checking) << "the batch finished too soon to tell";
}
