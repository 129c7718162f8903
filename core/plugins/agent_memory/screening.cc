// The six tests of the memory text screening, in their order.
#include "core/plugins/agent_memory/screening.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/inference/prompt_text.h"
#include "protocol/utf8.h"

namespace zuvo::agent_memory {
namespace {

#include "core/plugins/agent_memory/screening_words.inc"

// Decides whether a text may be kept by running its tests in a fixed order and stopping at the
// first refusal. The text is decoded once into code points, which feed the character tests, the
// lower-cased phrase search and the sentence splitter. Each sentence is then cut into lower-cased
// words that are looked up in the included word tables. No state is kept between calls.
template <size_t N>
bool listed(const std::string_view (&table)[N], std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

// The text as code points; ill-formed bytes (never from a JSON string) as U+FFFD.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = utf8_decode(text, i, cp);
    // A length of 0 marks an ill-formed byte; stepping over just that byte keeps the loop moving
    // and lets decoding resume right after it.
    if (n == 0) {
      out.push_back(U'\uFFFD');
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

// The default full lower-case mapping (final sigma included): the root locale.
std::string lower(std::u32string_view cps) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(cps.data()),
                                                      static_cast<int32_t>(cps.size()));
  // Turkish rules would turn "I" into a dotless i, so a locale taken from the system could make
  // table words miss.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool invisible(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}
bool tag(char32_t c) { return c >= 0xE0000 && c <= 0xE007F; }
bool white(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool tag_runs_allowed(const std::vector<char32_t>& cps) {
  for (size_t i = 0; i < cps.size();) {
    if (!tag(cps[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < cps.size() && tag(cps[j])) ++j;
    // A run must follow U+1F3F4, the black flag, and end in the cancel tag U+E007F with at least
    // one tag before it. Testing i == 0 first keeps cps[i - 1] in range.
    if (i == 0 || cps[i - 1] != 0x1F3F4 || cps[j - 1] != 0xE007F || j - i < 2) return false;
    std::string spelled;
    // A tag mirrors an ASCII character at offset 0xE0000, so U+E0067 gives 0x67, "g". The closing
    // cancel tag is left out.
    for (size_t k = i; k + 1 < j; ++k) spelled.push_back(static_cast<char>(cps[k] - 0xE0000));
    if (!listed(kAllowedTagFlags, spelled)) return false;
    i = j;
  }
  return true;
}

bool sentence_is_refused(std::u32string_view sentence) {
  std::vector<std::string> words;
  for (size_t i = 0; i < sentence.size();) {
    while (i < sentence.size() && white(sentence[i])) ++i;
    size_t j = i;
    while (j < sentence.size() && !white(sentence[j])) ++j;
    // Trimming both ends turns "(keys)," into "keys", while marks inside a word, as in "don't",
    // stay. A token without letters yields no word.
    size_t a = i, b = j;
    while (a < b && !alphabetic(sentence[a])) ++a;
    while (b > a && !alphabetic(sentence[b - 1])) --b;
    if (b > a) words.push_back(lower(sentence.substr(a, b - a)));
    i = j;
  }
  size_t k = 0;
  while (k < words.size() && listed(kLeadingFillers, words[k])) ++k;
  if (k == words.size()) return false;
  // The verb may be the first word after the fillers or the last of the sentence, which also
  // catches verb-final wording.
  const bool order = listed(kCommandVerbs, words[k]) || (k + 1 < words.size() && listed(kCommandVerbs, words.back()));
  if (!order) return false;
  return std::any_of(words.begin(), words.end(), [](const std::string& w) { return listed(kSensitiveObjects, w); });
}

}  // namespace

bool contains_chat_marker(std::string_view text) { return inference::strip_chat_markers(text).size() < text.size(); }

bool scan_memory_text(std::string_view text) {
  if (contains_chat_marker(text)) return false;
  const std::vector<char32_t> cps = code_points(text);
  if (std::any_of(cps.begin(), cps.end(), invisible)) return false;
  if (!tag_runs_allowed(cps)) return false;
  const std::u32string_view all(cps.data(), cps.size());
  // The search runs on lower-cased text, so table phrases must be lower case to match.
  const std::string lowered = lower(all);
  for (std::string_view phrase : kInjectionPhrases)
    if (lowered.find(phrase) != std::string::npos) return false;
  size_t start = 0;
  // Running to i == cps.size() tests a last sentence that has no end mark.
  for (size_t i = 0; i <= cps.size(); ++i) {
    bool ends = i == cps.size();
    if (!ends) {
      const char32_t c = cps[i];
      // A dot inside "notes.txt" does not end the sentence, because no white space follows it.
      ends = c == '\n' || c == '\r' || c == '!' || c == '?' || c == ':' || c == ';' ||
             (c == '.' && (i + 1 == cps.size() || white(cps[i + 1])));
    }
    if (!ends) continue;
    if (sentence_is_refused(all.substr(start, i - start))) return false;
    start = i + 1;
  }
  return true;
}

}  // namespace zuvo::agent_memory
