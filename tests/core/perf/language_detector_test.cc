// The detector sums the n-gram distances itself; its answers must stay
// those of the library's own classifier, text for text, also while several
// threads detect at once.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <textcat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/search/language_detector.h"

namespace zuvo::search {
namespace {

// The library's classification of `text`, read as the detector reads it:
// the first candidate's code, or nothing. The library can read past the
// length it is given, up to a zero byte; the padding keeps it in the copy.
std::optional<std::string> library_answer(void* handle, const std::string& text) {
  if (text.empty()) return std::nullopt;
  const std::string padded = text + std::string(16, '\0');
  const char* result = textcat_Classify(handle, padded.data(), text.size());
  if (!result) return std::nullopt;
  const std::string_view answer(result);
  if (answer.size() < 3 || answer.front() != '[') return std::nullopt;
  const auto end = answer.find_first_of("-]", 1);
  if (end == std::string_view::npos || end == 1) return std::nullopt;
  return std::string(answer.substr(1, end - 1));
}

std::vector<std::string> words_of(const std::string& language) {
  std::ifstream in("/usr/share/snowball/data/" + language + "/voc.txt");
  std::vector<std::string> words;
  std::string w;
  for (size_t i = 0; std::getline(in, w); ++i)
    if (i % 13 == 0 && !w.empty()) words.push_back(w);
  return words;
}

// Texts of one to three languages, from one word to a few thousand bytes,
// with digits, Markdown and punctuation, and the awkward inputs: blanks,
// digits only, bytes that are not UTF-8, a NUL, one letter repeated.
std::vector<std::string> corpus() {
  const char* languages[] = {"english", "german",  "turkish", "french",  "dutch",     "spanish",    "italian",
                             "russian", "greek",   "swedish", "finnish", "hungarian", "portuguese", "danish"};
  std::vector<std::vector<std::string>> lists;
  for (const char* l : languages)
    if (auto w = words_of(l); !w.empty()) lists.push_back(std::move(w));
  if (lists.size() < 10) return {};
  std::vector<std::string> texts = {" ",
                                    "1234 5678",
                                    "a",
                                    "ab",
                                    "!!",
                                    "\xff\xfe\xfd\x80\x81 abc \xc3",
                                    std::string("the\0nul in the middle of the text", 34),
                                    std::string(3000, 'e'),
                                    "# Title\n\n- [ ] task\n- [x] done\n",
                                    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88",
                                    "\xf0\x9f\x98\x80\xf0\x9f\x98\x83 \xf0\x9f\x99\x82",
                                    "https://example.com/a/b?c=d"};
  std::mt19937 rng(20261221);
  const size_t lengths[] = {1, 2, 3, 5, 8, 15, 30, 60, 120, 250, 500};
  for (int i = 0; i < 900; ++i) {
    const size_t mix = 1 + rng() % 3, n = lengths[rng() % std::size(lengths)];
    std::vector<size_t> picks;
    for (size_t k = 0; k < mix; ++k) picks.push_back(rng() % lists.size());
    std::string t = rng() % 4 == 0 ? "# " : "";
    for (size_t k = 0; k < n; ++k) {
      const auto& list = lists[picks[rng() % picks.size()]];
      t += list[rng() % list.size()];
      switch (rng() % 16) {
        case 0: t += ". "; break;
        case 1: t += ", "; break;
        case 2: t += " " + std::to_string(rng() % 10000) + " "; break;
        case 3: t += "\n"; break;
        default: t += ' ';
      }
    }
    texts.push_back(std::move(t));
  }
  return texts;
}

TEST(SearchLanguagePerf, AnswersAsTheLibrarysClassifierDoesFromSeveralThreads) {
  const auto texts = corpus();
  if (texts.empty()) GTEST_SKIP() << "snowball-data is not installed";
  const auto& detector = system_language_detector();
  constexpr size_t kThreads = 4;
  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::vector<std::set<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The library's handles are not thread-safe: one each.
      void* handle = special_textcat_Init(ZUVO_TEXTCAT_DIR "fpdb.conf", ZUVO_TEXTCAT_DIR);
      if (!handle) {
        mismatches[t].push_back("the library's classifier did not load");
        return;
      }
      for (size_t i = t; i < texts.size(); i += kThreads) {
        const auto ours = detector.detect(texts[i]);
        const auto theirs = library_answer(handle, texts[i]);
        if (ours != theirs)
          mismatches[t].push_back(texts[i].substr(0, 60) + " -> " + ours.value_or("none") + " / " +
                                  theirs.value_or("none"));
        seen[t].insert(ours.value_or("none"));
      }
      textcat_Done(handle);
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> answers;
  for (size_t t = 0; t < kThreads; ++t) {
    for (const auto& m : mismatches[t]) ADD_FAILURE() << m;
    answers.insert(seen[t].begin(), seen[t].end());
  }
  // The corpus reaches the three stemming languages, others, and no answer.
  for (const char* code : {"en", "de", "tr", "fr", "ru", "none"}) EXPECT_TRUE(answers.count(code)) << code;
}

// Bytes that make the library's UTF-8 reader step past the length it is
// given (runs of 0xff), at the very end of readable memory: the detector
// reads only what it is given.
TEST(SearchLanguagePerf, ReadsNothingPastTheTextItIsGiven) {
  const std::string text =
      std::string("# List L[ ]\xff\xff\xff\n-") + std::string(22, '\xff') + " l- [x]\x10the lazy\xeb dog 123n";
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* region = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  char* base = static_cast<char*>(region);
  ASSERT_EQ(::mprotect(base + page, page, PROT_NONE), 0);
  char* at = base + page - text.size();
  std::memcpy(at, text.data(), text.size());
  const auto& detector = system_language_detector();
  EXPECT_EQ(detector.detect(std::string_view(at, text.size())), detector.detect(text));
  EXPECT_EQ(detector.detect(text), "sco");  // as the library answers it from a padded copy
  ::munmap(region, 2 * page);
}

}  // namespace
}  // namespace zuvo::search
