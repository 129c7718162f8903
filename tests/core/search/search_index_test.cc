// Tests of the full-text index and its ranking.
#include "core/search/search_index.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/search/search_fixtures.h"

namespace zuvo::search {
namespace {

using testing::FixedDetector;
using testing::hex_id;

// Checks the full-text index by building small indexes, querying them and comparing order, scores
// and matched words. Expected scores are worked out from the BM25 formula with a title occurrence
// counting three times. Further tests replace and remove documents, keep attachment documents
// apart from their notes, and compare batch indexing with one-by-one indexing. The shared detector
// names no language; tests that need stemming create an English one.
const FixedDetector kNone;

// Title and body words both count toward a document's length: 3, 4 and 3 words, 10 in total.
// "betamax" occurs in n3 alone, which makes it rarer than "beta".
SearchIndex corpus() {
  SearchIndex index;
  index_document(index, {"n1", "Alpha", "beta gamma"}, kNone);
  index_document(index, {"n2", "Beta", "alpha alpha delta"}, kNone);
  index_document(index, {"n3", "Other", "betamax gamma"}, kNone);
  return index;
}

// Keeps the order of the hits, so comparing the result with a list also checks the ranking.
std::vector<std::string> keys(const std::vector<ScoredDoc>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.key);
  return out;
}

TEST(SearchIndex, ScoresByBm25WithTitleWeight) {
  SearchIndex index;
  index_document(index, {"a", "Alpha", "x y"}, kNone);
  // The two other documents also have three words each, so the average length equals that of "a"
  // and the length factor is 1.
  index_document(index, {"b", "B", "z w"}, kNone);
  index_document(index, {"c", "C", "u v"}, kNone);
  const auto hits = exact_pass(index, "alpha");
  ASSERT_EQ(hits.size(), 1u);
  // N 3, df 1, tf 3 (one title occurrence), dl 3, avgdl 3:
  // ln(2.5 / 1.5 + 1) * 6.6 / ((0.75 + 0.25) * 1.2 + 3)
  EXPECT_NEAR(hits[0].score, 1.541302f, 1e-5);
  EXPECT_TRUE(hits[0].in_title);
  EXPECT_FALSE(hits[0].in_body);
  EXPECT_EQ(hits[0].terms, std::vector<std::string>{"alpha"});
}

// For "beta" the scores are about 1.02 for n3 (betamax, in 1 of 3 documents), 0.71 for n2 (title,
// weight 3) and 0.49 for n1 (body, weight 1).
TEST(SearchIndex, FixedCorpusRanking) {
  const auto index = corpus();
  EXPECT_EQ(index.total_length, 10u);
  // Single word: prefix search, "beta" also reaches "betamax".
  auto hits = exact_pass(index, "beta");
  // The rarer "betamax" outweighs a title occurrence of the commoner "beta".
  EXPECT_EQ(keys(hits), (std::vector<std::string>{"n3", "n2", "n1"}));
  EXPECT_EQ(hits[0].terms, std::vector<std::string>{"betamax"});
  EXPECT_TRUE(hits[1].in_title);
  EXPECT_FALSE(hits[1].in_body);
  EXPECT_FALSE(hits[2].in_title);
  // All words required; only the last is a prefix.
  EXPECT_EQ(keys(exact_pass(index, "alpha be")), (std::vector<std::string>{"n2", "n1"}));
  // "be" isn't the last word here, so it must match a whole term, and there is no such term.
  EXPECT_EQ(keys(exact_pass(index, "be alpha")), std::vector<std::string>{});
  EXPECT_EQ(keys(exact_pass(index, "gamma bet")), (std::vector<std::string>{"n3", "n1"}));
  EXPECT_TRUE(exact_pass(index, "alpha nothing").empty());
  EXPECT_TRUE(exact_pass(index, "").empty());
  // tf 3 + 2 = 5 for "alpha" in n2 versus 3 in n1: compare with the formula.
  hits = exact_pass(index, "alpha");
  ASSERT_EQ(hits.size(), 2u);
  const float n = 3, df = 2, avgdl = 10.0f / 3.0f;
  // The usual BM25 form with k1 = 1.2 and b = 0.75: 2.2 is k1 + 1, and 0.25 is 1 - b.
  auto bm25 = [&](float tf, float dl) {
    const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
    return (2.2f * tf) * idf / (((dl * 0.75f) / avgdl + 0.25f) * 1.2f + tf);
  };
  // n1 has "alpha" once in its title, so tf 3 at length 3, about 0.75. n2 has it twice in its
  // body, so tf 2 at length 4, about 0.61. Taking max and min leaves the check independent of
  // which document leads.
  const float n1 = bm25(3, 3), n2 = bm25(2, 4);
  EXPECT_FLOAT_EQ(hits[0].score, std::max(n1, n2));
  EXPECT_FLOAT_EQ(hits[1].score, std::min(n1, n2));
}

TEST(SearchIndex, TitleAndBodyOccurrencesAddUp) {
  SearchIndex index;
  index_document(index, {"k", "word", "word"}, kNone);
  EXPECT_EQ(index.terms.at("word").at(0), (TermCounts{1, 1}));
  // term_score reports through these two flags where the word occurred, so both start as false.
  bool in_title = false, in_body = false;
  // tf 4 with one document: the score follows from the formula.
  const float s = term_score(index, "word", 0, 2, 2, 1, in_title, in_body);
  // With one document that contains the word, the logarithm is ln(0.5 / 1.5 + 1). tf is 3 + 1 = 4,
  // giving 2.2 * 4 = 8.8 on top.
  EXPECT_NEAR(s, std::log(0.5f / 1.5f + 1.0f) * 8.8f / (1.2f + 4.0f), 1e-6);
  EXPECT_TRUE(in_title && in_body);
}

TEST(SearchIndex, EqualScoresOrderByKeyAndRepeatedWordsAddAgain) {
  SearchIndex index;
  // "b" goes in before "a", so the expected order can only come from the key and not from the
  // order of insertion.
  index_document(index, {"b", "", "same"}, kNone);
  index_document(index, {"a", "", "same"}, kNone);
  index_document(index, {"c", "", "other"}, kNone);
  const auto once = exact_pass(index, "same");
  EXPECT_EQ(keys(once), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(once[0].score, once[1].score);
  const auto twice = exact_pass(index, "same same");
  // Each repetition in the query adds the word's score again, but the word is listed only once
  // among the hit's terms.
  EXPECT_FLOAT_EQ(twice[0].score, 2 * once[0].score);
  EXPECT_EQ(twice[0].terms, std::vector<std::string>{"same"});
}

TEST(SearchIndex, ReindexReplacesDocument) {
  auto index = corpus();
  // Kept to show that a replaced document gets a new id and that no posting still refers to the
  // old one.
  const auto old_id = index.doc_ids.at("n3");
  index_document(index, {"n3", "Other", "only"}, kNone);
  EXPECT_NE(index.doc_ids.at("n3"), old_id);
  EXPECT_FALSE(index.terms.contains("betamax"));
  // n3 shrinks from 3 words to 2: 10 - 3 + 2 = 9. Removing it below leaves 7, and the unknown key
  // changes nothing.
  EXPECT_EQ(index.total_length, 9u);
  for (const auto& [term, postings] : index.terms) EXPECT_FALSE(postings.contains(old_id)) << term;
  remove_document(index, "n3");
  remove_document(index, "missing");
  EXPECT_EQ(index.docs.size(), 2u);
  EXPECT_EQ(index.total_length, 7u);
}

TEST(SearchIndex, LanguageIsAskedFromFiveTokens) {
  const FixedDetector english("en");
  SearchIndex index;
  // Title and body are counted together: 2 + 2 = 4 words stay below the threshold, while the next
  // document's 2 + 3 = 5 reach it.
  index_document(index, {"four", "one two", "three four"}, english);
  index_document(index, {"five", "one two", "three four running"}, english);
  EXPECT_EQ(index.docs.at(index.doc_ids.at("four")).language, std::nullopt);
  EXPECT_EQ(index.docs.at(index.doc_ids.at("five")).language, "en");
  EXPECT_TRUE(index.terms.at("run").contains(index.doc_ids.at("five")));
  // The query tries every stemmer, so "runs" meets the stem "run".
  EXPECT_EQ(keys(exact_pass(index, "runs thr")), std::vector<std::string>{"five"});
  EXPECT_EQ(keys(exact_pass(index, "thr")), (std::vector<std::string>{"four", "five"}));  // shorter first
}

TEST(SearchIndex, AttachmentDocuments) {
  SearchIndex index;
  const std::string att = hex_id('a');
  index_document(index, {"note", "R\u00E9sum\u00E9 note", "menu"}, kNone);
  index_attachment_texts(index, "note", {{att, "Scan title", "r\u00E9sum\u00E9 receipt"}, {att, "Scan", "later"}},
                         kNone);
  // Two texts of one attachment: only the last stays.
  EXPECT_EQ(index.docs.size(), 2u);
  EXPECT_TRUE(index_has_attachment_docs(index, "note"));
  EXPECT_TRUE(exact_pass(index, "scan").empty());  // attachment titles are not indexed
  // The call replaces the note's whole set of attachment documents, so the text "later" is gone
  // afterwards.
  index_attachment_texts(index, "note", {{att, "Scan title", "r\u00E9sum\u00E9 receipt"}}, kNone);

  // Exact "resume": the attachment carries the plain stripped term, the note does not.
  auto hits = exact_pass(index, "resume");
  ASSERT_EQ(hits.size(), 1u);
  const auto hit = to_search_hit(hits[0]);
  EXPECT_EQ(hit.note_id, "note");
  EXPECT_EQ(hit.attachment_id, att);
  // The attachment's title can't be searched but is stored for display in the hit.
  EXPECT_EQ(hit.title, "Scan title");
  EXPECT_TRUE(hit.matched_body);
  // Folded: both, and the alias shows without "~".
  hits = folded_pass(index, "resume");
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& h : hits) EXPECT_EQ(h.terms.front(), "resume") << h.key;

  remove_attachment_docs(index, "note");
  EXPECT_FALSE(index_has_attachment_docs(index, "note"));
  // The note's own document stays when its attachments are removed.
  EXPECT_EQ(index.docs.size(), 1u);
}

TEST(SearchIndex, AttachmentDocumentsAreFoundPerNoteThroughReindexAndRemoval) {
  SearchIndex index;
  const std::string a = hex_id('a'), b = hex_id('b');
  index_attachment_texts(index, "n1", {{a, "A", "harbour crane"}, {b, "B", "dock"}}, kNone);
  index_attachment_texts(index, "n10", {{a, "A", "harbour crane"}}, kNone);
  // The same attachment under two notes, and a note id that starts another.
  EXPECT_EQ(index.docs.size(), 3u);
  // Drops both of n1's documents and adds one: 3 - 2 + 1 = 2. The copy of attachment a under n10
  // must survive, although "n1" is a prefix of "n10".
  index_attachment_texts(index, "n1", {{b, "B", "pier"}}, kNone);
  EXPECT_EQ(index.docs.size(), 2u);
  EXPECT_EQ(keys(exact_pass(index, "harbour")), std::vector<std::string>{attachment_doc_key(a, "n10")});
  // Removing an attachment document directly by its key has to update the per-note record as well,
  // or n1 would still seem to have attachments.
  remove_document(index, attachment_doc_key(b, "n1"));
  EXPECT_FALSE(index_has_attachment_docs(index, "n1"));
  EXPECT_TRUE(index_has_attachment_docs(index, "n10"));
  remove_attachment_docs(index, "n10");
  EXPECT_TRUE(index.docs.empty());
  EXPECT_TRUE(index.attachment_keys.empty());
}

// An attachment key is "att:", 64 lowercase hex digits, ":" and a non-empty note id. Each false
// case breaks one of these parts.
TEST(SearchIndex, DocumentKeys) {
  const std::string id = hex_id('0');
  const std::vector<std::pair<std::string, bool>> cases = {
      {"att:" + id + ":n", true},
      {"att:" + id + ":", false},
      {"att:" + id, false},
      {"att:" + std::string(63, '0') + ":n", false},
      {"att:" + std::string(63, '0') + "A:n", false},
      {"att:" + std::string(63, '0') + "g:n", false},
      {"plain", false},
  };
  for (const auto& [key, attachment] : cases) {
    EXPECT_EQ(is_attachment_key(key), attachment) << key;
    const auto split = split_search_doc_key(key);
    EXPECT_EQ(split.attachment_id.has_value(), attachment) << key;
    // A key that doesn't fit the form is taken whole as the note id.
    EXPECT_EQ(split.note_id, attachment ? "n" : key);
  }
  // A key that only looks like an attachment key is a note: its title is indexed.
  SearchIndex index;
  const std::string fake = "att:" + std::string(64, 'A') + ":n";
  index_document(index, {fake, "Visible", ""}, kNone);
  const auto hits = exact_pass(index, "visible");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(to_search_hit(hits[0]).note_id, fake);
}

TEST(SearchIndex, BatchIndexingEqualsOneByOne) {
  const FixedDetector english("en");
  std::vector<DocumentToIndex> docs;
  // With i % 30 the keys k0 to k9 occur twice, so the batch must let the later document win, as
  // one-by-one indexing does.
  for (int i = 0; i < 40; ++i)
    docs.push_back({"k" + std::to_string(i % 30), "Title " + std::to_string(i),
                    "running caf\u00E9 words number " + std::to_string(i * 7)});
  SearchIndex one, batch;
  for (const auto& d : docs) index_document(one, d, english);
  index_documents(batch, docs, english, 4);
  EXPECT_EQ(testing::view_of(one), testing::view_of(batch));
  // Equal counters show that the batch also uses up ids for documents that are replaced later in
  // the same batch.
  EXPECT_EQ(one.next_doc, batch.next_doc);
  // A limit keeps the head of the same order.
  const auto all = exact_pass(one, "words");
  const auto head = exact_pass(one, "words", 5);
  ASSERT_EQ(head.size(), 5u);
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(head[i].key, all[i].key);
}

TEST(SearchIndex, HitTermsAreCappedAtEight) {
  SearchIndex index;
  index_document(index, {"d", "", "pa pb pc pd pe pf pg ph pi pj"}, kNone);
  const auto hits = exact_pass(index, "p");
  ASSERT_EQ(hits.size(), 1u);
  // All ten words match the prefix "p" with equal scores, so the order by text keeps "pa" to "ph"
  // and drops the last two.
  EXPECT_EQ(hits[0].terms.size(), 8u);
  EXPECT_EQ(hits[0].terms.front(), "pa");  // equal scores: by text
}

}  // namespace
}  // namespace zuvo::search
