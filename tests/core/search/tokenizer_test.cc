// Tests of word splitting, folding and stemming.
#include "core/search/tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/search/language_detector.h"

namespace zuvo::search {
namespace {

using Tokens = std::vector<std::string>;

// Checks the path from raw text to search terms: splitting, lowercasing and folding, the terms a
// document is indexed under, the groups a query expands to, and the stemmers with the choice of
// language. Expected values are written out literally, with escapes where a composed letter and a
// letter plus combining mark would look alike. The stemmer checks compare with the Snowball word
// lists and skip when these are not installed.
TEST(SearchTokenizer, SplitsAtSeparators) {
  const std::vector<std::pair<std::string, Tokens>> cases = {
      {"don't", {"don", "t"}},
      {"e-mail", {"e", "mail"}},
      {"snake_case", {"snake", "case"}},
      {"3.14", {"3", "14"}},
      {"x\u00B2", {"x\u00B2"}},
      {"  ~~ !! ", {}},
      {"", {}},
      {"Gr\u00FC\u00DFe, Stra\u00DFe", {"Gr\u00FC\u00DFe", "Stra\u00DFe"}},
      {"a \u0301 b", {"a", "\u0301", "b"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tokenize_search_text(text), want) << text;
}

TEST(SearchTokenizer, ComposesBeforeSplitting) {
  // The input ends in "e" plus a combining accent, and the token must hold the single composed
  // letter, so both spellings lead to one term.
  EXPECT_EQ(tokenize_search_text("cafe\u0301!"), Tokens{"caf\u00E9"});
  const auto ranges = split_words("ab, cd");
  ASSERT_EQ(ranges.size(), 2u);
  // A range is start and end with the end excluded: in "ab, cd" the second word covers positions 4
  // and 5.
  EXPECT_EQ(ranges[1], (std::pair<std::size_t, std::size_t>{4, 6}));
}

TEST(SearchTokenizer, CaseForms) {
  // Capital dotted I: full lowercase lengthens; Turkish and stripped forms are plain.
  EXPECT_EQ(lowered_form("\u0130stanbul"), "i\u0307stanbul");
  EXPECT_EQ(fold_search_text("\u0130stanbul"), "istanbul");
  EXPECT_EQ(strip_diacritics("\u0130stanbul"), "istanbul");
  EXPECT_EQ(lowered_form("I\u015EIK"), "i\u015Fik");
  EXPECT_EQ(fold_search_text("I\u015EIK"), "\u0131\u015F\u0131k");
  // Final sigma at the end of a word.
  EXPECT_EQ(lowered_form("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");
  EXPECT_EQ(strip_diacritics("Caf\u00E9"), "cafe");
  // A mark without a letter strips to nothing, so callers must expect an empty result; the query
  // groups below cover that case.
  EXPECT_EQ(strip_diacritics("\u0301"), "");
  EXPECT_EQ(strip_diacritics("\uFB01"), "\uFB01");  // compatibility forms stay
  // The tilde is a separator when text is split, so no word of a text can be mistaken for an
  // alias.
  EXPECT_EQ(folded_alias("cafe"), "~cafe");
}

TEST(SearchTokenizer, IndexTermsAndAliases) {
  DocTermCounts counts;
  add_token_terms(counts, {"\u0130stanbul", "Caf\u00E9", "plain"}, true, std::nullopt, false);
  // Two accented words give a lowered term and an alias each, and "plain" gives one term, as
  // stripping does not change it: 2 + 2 + 1 = 5.
  EXPECT_EQ(counts.size(), 5u);
  EXPECT_EQ(counts["i\u0307stanbul"].title, 1u);
  EXPECT_EQ(counts["~istanbul"].title, 1u);
  EXPECT_EQ(counts["caf\u00E9"].title, 1u);
  EXPECT_EQ(counts["~cafe"].title, 1u);
  EXPECT_EQ(counts["plain"].title, 1u);
  EXPECT_FALSE(counts.contains("cafe"));  // only attachments carry the plain stripped form

  DocTermCounts attachment;
  add_token_terms(attachment, {"Caf\u00E9"}, false, std::nullopt, true);
  EXPECT_EQ(attachment["cafe"].body, 1u);
  EXPECT_EQ(attachment["~cafe"].body, 1u);
  EXPECT_EQ(attachment["caf\u00E9"].body, 1u);

  DocTermCounts stemmed;
  add_token_terms(stemmed, {"Running", "running"}, false, StemLanguage::English, false);
  // Both spellings lower to "running" and share the stem, so each of the two terms is counted
  // twice.
  EXPECT_EQ(stemmed["run"].body, 2u);
  EXPECT_EQ(stemmed["running"].body, 2u);

  // A Turkish stem comes from the Turkish lowered form.
  DocTermCounts turkish;
  add_token_terms(turkish, {"I\u015EIK"}, false, StemLanguage::Turkish, false);
  EXPECT_TRUE(turkish.contains("i\u015Fik"));
  EXPECT_TRUE(turkish.contains("~isik"));
}

TEST(SearchTokenizer, QueryGroups) {
  const auto groups = query_term_groups("Caf\u00E9 running");
  ASSERT_EQ(groups.size(), 2u);
  // Each query word becomes one group of alternatives, with the lowered form first and the
  // stripped form last.
  EXPECT_EQ(groups[0].front(), "caf\u00E9");
  EXPECT_EQ(groups[0].back(), "cafe");
  // German leaves it unchanged; the Turkish stemmer appends a vowel after a final g.
  EXPECT_EQ(groups[1], (TermGroup{"running", "run", "runningi"}));
  EXPECT_TRUE(query_term_groups("!!").empty());
  // A repeated word keeps a group of its own; groups are not merged.
  EXPECT_EQ(query_term_groups("go go").size(), 2u);

  const auto folded = folded_term_groups(groups);
  ASSERT_EQ(folded.size(), 2u);
  // Both forms are needed: attachments are indexed under the plain "cafe" as well, while notes
  // have just the alias "~cafe".
  EXPECT_EQ(folded[0][0], "cafe");
  EXPECT_EQ(folded[0][1], "~cafe");
  // A term that folds to nothing leaves an empty group in its place, so the result still has one
  // group for each input group.
  EXPECT_EQ(folded_term_groups({{"\u0301"}}), std::vector<TermGroup>{TermGroup{}});
}

// The Snowball sample vocabularies: every 97th word of each list.
void check_vocabulary(StemLanguage language, const std::string& name) {
  const std::filesystem::path dir = "/usr/share/snowball/data/" + name;
  std::ifstream voc(dir / "voc.txt");
  std::ifstream out(dir / "output.txt");
  if (!voc || !out) GTEST_SKIP() << "snowball-data is not installed";
  std::string word, stem;
  std::size_t line = 0, checked = 0;
  while (std::getline(voc, word) && std::getline(out, stem)) {
    if (line++ % 97 != 0) continue;
    const std::string base = language == StemLanguage::Turkish ? word : lowered_form(word);
    EXPECT_EQ(stem_word(language, base), stem) << name << ": " << word;
    ++checked;
  }
  // Guards against a cut-off list: 251 checked words need at least 24251 lines.
  EXPECT_GT(checked, 250u);
}

TEST(SearchStemmer, EnglishVocabulary) { check_vocabulary(StemLanguage::English, "english"); }
TEST(SearchStemmer, GermanVocabulary) { check_vocabulary(StemLanguage::German, "german"); }
TEST(SearchStemmer, TurkishVocabulary) { check_vocabulary(StemLanguage::Turkish, "turkish"); }

TEST(SearchLanguage, DetectsTheThreeStemmingLanguages) {
  const auto& detector = system_language_detector();
  EXPECT_EQ(stem_language_for(detector,
                              "The quick brown fox jumps over the lazy dog while the farmers "
                              "are watching the weather and talking about their harvest."),
            StemLanguage::English);
  EXPECT_EQ(stem_language_for(detector,
                              "Der schnelle braune Fuchs springt über den faulen Hund, während "
                              "die Bauern das Wetter beobachten und über die Ernte sprechen."),
            StemLanguage::German);
  EXPECT_EQ(stem_language_for(detector,
                              "Hızlı kahverengi tilki tembel köpeğin üzerinden atlar, çiftçiler "
                              "havayı izlerken hasat hakkında konuşuyorlar ve çay içiyorlar."),
            StemLanguage::Turkish);
  // French is none of the three stemming languages, so the result must be empty and not the
  // nearest of them.
  EXPECT_EQ(stem_language_for(detector,
                              "Le renard brun rapide saute par-dessus le chien paresseux pendant "
                              "que les agriculteurs regardent le temps et parlent de la récolte."),
            std::nullopt);
}

}  // namespace
}  // namespace zuvo::search
