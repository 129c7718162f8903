// Word splitting, folding and stemming shared by indexing and queries.
#include "core/search/tokenizer.h"

#include <libstemmer.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <vector>

#include "protocol/ascii.h"
#include "protocol/utf8.h"

namespace zuvo::search {
namespace {

// The callers use this to skip Unicode work: pure ASCII text is already NFC and has no marks to
// strip. Empty text counts as ASCII.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII letters and digits, and beyond ASCII whatever is alphabetic, a number or a mark. Marks
// belong to words so that a combining accent that NFC could not compose does not cut its word in
// two. Apostrophes, hyphens and underscores separate: "don't" gives "don" and "t".
bool is_word_char(UChar32 c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  return (U_GET_GC_MASK(c) & (U_GC_N_MASK | U_GC_M_MASK)) != 0;
}

// Full lowercase of one character without context: only U+0130 has a full
// mapping that differs from its simple one.
void append_lower_char(std::string& out, UChar32 c) {
  if (c == 0x130) {
    out += "i\xCC\x87";
    return;
  }
  append_utf8(out, static_cast<char32_t>(u_tolower(c)));
}

// Calls f with each character and its byte range [start, end). U8_NEXT moves i forward and yields
// a negative c for ill-formed bytes, so each callback has to handle c < 0 before treating it as a
// character.
template <typename F>
void for_each_char(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    f(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i));
  }
}

// Text that is already normalized comes back as a plain copy, and so does text ICU fails on, so
// callers get usable text either way.
std::string normalize(const icu::Normalizer2* norm, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::StringPiece piece(text.data(), static_cast<std::int32_t>(text.size()));
  if (norm->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
  // ICU functions return at once when handed a failed status, so an error from the check must not
  // reach the call below.
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  norm->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

// ICU owns the shared instance, so it must not be deleted. The static is looked up on the first
// call only.
const icu::Normalizer2* nfc() {
  UErrorCode status = U_ZERO_ERROR;
  static const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  return n;
}

const icu::Normalizer2* nfd() {
  UErrorCode status = U_ZERO_ERROR;
  static const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
  return n;
}

// libstemmer objects are not thread-safe; each thread keeps its own. A
// stemmer keeps the words it stemmed in its buffer (a shorter one over a
// longer one's tail), so each buffer is zeroed once the words of a text or
// a query are stemmed: stemming as many NULs as the longest word it held
// puts a NUL over every byte a word was copied into.
struct Stemmers {
  // Indexed by the numeric value of StemLanguage, so the constructor has to fill the slots in the
  // enum's order.
  std::array<sb_stemmer*, 3> stemmers{};
  std::array<int, 3> longest{};  // since the buffer was last zeroed
  Stemmers() {
    stemmers[0] = sb_stemmer_new("english", "UTF_8");
    stemmers[1] = sb_stemmer_new("german", "UTF_8");
    stemmers[2] = sb_stemmer_new("turkish", "UTF_8");
  }
  ~Stemmers() {
    scrub();
    for (auto* s : stemmers)
      if (s) sb_stemmer_delete(s);
  }
  Stemmers(const Stemmers&) = delete;
  Stemmers& operator=(const Stemmers&) = delete;

  // Expects a lowercase word, as the Snowball algorithms do. Gives an empty string for an empty
  // word, a stemmer that could not be created or a failed stemming.
  std::string stem(StemLanguage language, std::string_view lowered) {
    const auto i = static_cast<std::size_t>(language);
    sb_stemmer* s = stemmers[i];
    if (!s || lowered.empty()) return {};
    const int size = static_cast<int>(lowered.size());
    const sb_symbol* out = sb_stemmer_stem(s, reinterpret_cast<const sb_symbol*>(lowered.data()), size);
    // A stem can be longer than its word, so the larger of both lengths is what scrub has to
    // cover.
    longest[i] = std::max({longest[i], size, out ? sb_stemmer_length(s) : 0});
    if (!out) return {};
    // The result lies in the stemmer's own buffer, which the next call overwrites, hence the copy.
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(s)));
  }
  void scrub() noexcept {
    for (std::size_t i = 0; i < stemmers.size(); ++i) {
      // Nothing was stemmed since the last scrub, so a repeated scrub costs next to nothing.
      if (!stemmers[i] || longest[i] == 0) continue;
      const std::vector<sb_symbol> zeros(static_cast<std::size_t>(longest[i]), 0);
      sb_stemmer_stem(stemmers[i], zeros.data(), longest[i]);
      longest[i] = 0;
    }
  }
};

Stemmers& thread_stemmers() {
  thread_local Stemmers stemmers;
  return stemmers;
}

// Zeroes this thread's stemmers' buffers when the words of one text are done.
struct ScrubStemmersAfter {
  // Bound to the stemmers of the thread that creates the guard. Declared ahead of a loop over
  // words, it scrubs once for the whole text, also when an exception leaves the loop.
  Stemmers& stemmers = thread_stemmers();
  ~ScrubStemmersAfter() { stemmers.scrub(); }
};

// Keeps the order of first insertion and ignores empty terms, such as the result of a stemmer that
// gave nothing. The linear search suits groups of a handful of terms.
void push_distinct(TermGroup& group, std::string term) {
  if (term.empty()) return;
  if (std::find(group.begin(), group.end(), term) != group.end()) return;
  group.push_back(std::move(term));
}

}  // namespace

std::string_view stem_language_code(StemLanguage language) {
  switch (language) {
    case StemLanguage::English: return "en";
    case StemLanguage::German: return "de";
    case StemLanguage::Turkish: return "tr";
  }
  return "";
}

std::optional<StemLanguage> stem_language_from_code(std::string_view code) {
  if (code == "en") return StemLanguage::English;
  if (code == "de") return StemLanguage::German;
  if (code == "tr") return StemLanguage::Turkish;
  return std::nullopt;
}

// Ill-formed bytes have c < 0 and end a word as a separator does. "ab-c" gives [0, 2) and [3, 4).
std::vector<std::pair<std::size_t, std::size_t>> split_words(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> words;
  bool open = false;
  std::size_t start = 0;
  for_each_char(text, [&](UChar32 c, std::size_t at, std::size_t) {
    const bool word = c >= 0 && is_word_char(c);
    if (word && !open) {
      open = true;
      start = at;
    } else if (!word && open) {
      open = false;
      words.emplace_back(start, at);
    }
  });
  // A word that reaches the end of the text has no separator after it to close it.
  if (open) words.emplace_back(start, text.size());
  return words;
}

std::vector<std::string> tokenize_search_text(std::string_view text) {
  std::string normalized;
  std::string_view view = text;
  if (!is_ascii(text)) {
    normalized = normalize(nfc(), text);
    // The view now points into normalized, which therefore has to outlive the loop below.
    view = normalized;
  }
  std::vector<std::string> tokens;
  for (auto [start, end] : split_words(view)) tokens.emplace_back(view.substr(start, end - start));
  return tokens;
}

// The text goes to ICU as a whole because the final-sigma rule looks at neighbouring letters,
// which a character-by-character loop would not see. If ICU fails, the text is returned unchanged.
std::string lowered_form(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

// Prepares words for the Turkish stemmer: "ISI" becomes "ısı", and İ becomes a bare i without the
// combining dot that append_lower_char would add. Ill-formed bytes are dropped.
std::string fold_search_text(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for_each_char(token, [&](UChar32 c, std::size_t, std::size_t) {
    if (c < 0) return;
    if (c == 'I') {
      out += "\xC4\xB1";  // ı
    } else if (c == 0x130) {
      out += 'i';
    } else {
      append_lower_char(out, c);
    }
  });
  return out;
}

// The dotted and dotless i are mapped by hand first, since ı has no canonical decomposition. "Çığ"
// becomes "Çiğ", decomposes into letters and marks, and ends as "cig". Letters that do not
// decompose, such as ø, stay. The result is empty when the term holds nothing but marks.
std::string strip_diacritics(std::string_view term) {
  std::string dotless;
  dotless.reserve(term.size());
  for_each_char(term, [&](UChar32 c, std::size_t, std::size_t) {
    if (c < 0) return;
    if (c == 0x130) {
      dotless += 'I';
    } else if (c == 0x131) {
      dotless += 'i';
    } else {
      append_utf8(dotless, static_cast<char32_t>(c));
    }
  });
  const std::string decomposed = normalize(nfd(), dotless);
  std::string out;
  out.reserve(decomposed.size());
  for_each_char(decomposed, [&](UChar32 c, std::size_t, std::size_t) {
    if (c < 0) return;
    if (U_GET_GC_MASK(c) & U_GC_M_MASK) return;
    append_lower_char(out, c);
  });
  return out;
}

// "~" is no word character, so an alias can never collide with a word taken from a text.
std::string folded_alias(std::string_view stripped) {
  std::string out;
  out.reserve(stripped.size() + 1);
  out += '~';
  out += stripped;
  return out;
}

// Scrubs after this single word; code that stems many words holds one guard and calls the stemmers
// directly.
std::string stem_word(StemLanguage language, std::string_view lowered) {
  ScrubStemmersAfter scrub;
  return scrub.stemmers.stem(language, lowered);
}

namespace {
void count(DocTermCounts& counts, std::string term, bool in_title) {
  auto& c = counts[std::move(term)];
  if (in_title) {
    ++c.title;
  } else {
    ++c.body;
  }
}
}  // namespace

// Counts a term under each form it can be found by. With also_plain, "über" adds one to "uber",
// "~uber" and "über"; without it, "uber" is left out. ASCII terms, and terms that stripping leaves
// unchanged such as "straße", count only as themselves.
void add_term(DocTermCounts& counts, std::string_view term, bool in_title, bool also_plain) {
  if (!is_ascii(term)) {
    std::string stripped = strip_diacritics(term);
    if (!stripped.empty() && stripped != term) {
      if (also_plain) count(counts, stripped, in_title);
      count(counts, folded_alias(stripped), in_title);
    }
  }
  count(counts, std::string(term), in_title);
}

// Without a language no stems are added. A stem equal to the lowered word is skipped, or the token
// would count twice under one term. Stems pass also_plain as false, so an accented stem's stripped
// form is reachable only through its "~" alias.
void add_token_terms(DocTermCounts& counts, const std::vector<std::string>& tokens, bool in_title,
                     std::optional<StemLanguage> language, bool also_plain) {
  ScrubStemmersAfter scrub;
  for (const auto& token : tokens) {
    std::string lowered = lowered_form(token);
    if (language) {
      const std::string stem = *language == StemLanguage::Turkish
                                   ? scrub.stemmers.stem(*language, fold_search_text(token))
                                   : scrub.stemmers.stem(*language, lowered);
      if (!stem.empty() && stem != lowered) add_term(counts, stem, in_title, false);
    }
    add_term(counts, lowered, in_title, also_plain);
  }
}

// Gives one group per query word, in query order, with the lowered form first. No language is
// chosen for a query, so all three stemmers contribute, and a document matches whichever of them
// its own terms were built with.
std::vector<TermGroup> query_term_groups(std::string_view query) {
  std::vector<TermGroup> groups;
  ScrubStemmersAfter scrub;
  for (const auto& word : tokenize_search_text(query)) {
    TermGroup group;
    std::string lowered = lowered_form(word);
    push_distinct(group, lowered);
    push_distinct(group, scrub.stemmers.stem(StemLanguage::English, lowered));
    push_distinct(group, scrub.stemmers.stem(StemLanguage::German, lowered));
    push_distinct(group, scrub.stemmers.stem(StemLanguage::Turkish, fold_search_text(word)));
    push_distinct(group, strip_diacritics(word));
    groups.push_back(std::move(group));
  }
  return groups;
}

// The group {"über", "uber"} becomes {"uber", "~uber"}: the plain form finds text written without
// accents, the alias finds terms that lost theirs in add_term.
std::vector<TermGroup> folded_term_groups(const std::vector<TermGroup>& groups) {
  std::vector<TermGroup> out;
  out.reserve(groups.size());
  for (const auto& group : groups) {
    TermGroup folded;
    for (const auto& term : group) {
      std::string stripped = strip_diacritics(term);
      if (stripped.empty()) continue;
      // Has to be built before stripped is moved from below.
      std::string alias = folded_alias(stripped);
      push_distinct(folded, std::move(stripped));
      push_distinct(folded, std::move(alias));
    }
    // Pushed even when empty, so that group n still stands for query word n.
    out.push_back(std::move(folded));
  }
  return out;
}

}  // namespace zuvo::search
