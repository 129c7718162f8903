/*
 * Turns text into token ids and back with a byte-pair model read from a tokenizer.json. from_json
 * checks the document and fills one Impl, which encode and decode then only read. Encoding cuts
 * added tokens out of the raw text, normalises what lies between, cuts again, runs the
 * pre-tokenizer steps, merges the symbols of each word by rank and sets the ids into the template.
 * One retry budget covers all pattern searches of an encode. Decoding joins the token strings and,
 * for a byte-level decoder, maps their characters back to bytes.
 */
#include "ml/text/tokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
// Oniguruma's own UChar would clash with ICU's.
#define ONIG_ESCAPE_UCHAR_COLLISION
#include <oniguruma.h>

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <queue>
#include <type_traits>
#include <unordered_map>

namespace zuvo::ml::text {
namespace {

using json = nlohmann::json;

// ---- UTF-8 ----

// Length of the valid sequence at s[i], or 0.
size_t utf8_len(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; that is also
  // why a two-byte result needs no range check below.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the loop below may then read n bytes
  // freely.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses overlong forms, surrogates and values above U+10FFFF. ED A0 80, for example, has
  // well-formed continuation bytes but decodes to 0xD800.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_len(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

// Does no checking of its own: n must come from utf8_len, or be 1 for a byte that starts no valid
// sequence, which is then returned as its own value.
uint32_t decode_at(std::string_view s, size_t i, size_t n) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (n == 1) return c;
  uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// U+0120, for example, takes the two-byte branch: 0xC0 | 4 and 0x80 | 0x20 give C4 A0.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Invalid sequences become U+FFFD, one for each maximal invalid prefix.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_len(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // Skip the longest prefix of a valid sequence that s[i] starts.
    const auto c = static_cast<unsigned char>(s[i]);
    // The length the lead byte promises, or 1 for a byte that can start nothing.
    size_t want = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
    // Starting at 1 means a bad byte is always consumed, so the outer loop moves on.
    size_t k = 1;
    while (k < want && i + k < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      // The second byte has a narrower range after four lead bytes, which shuts out the overlong,
      // surrogate and too large values that utf8_len refuses. So E2 82 41 gives one U+FFFD and
      // then A, while ED A0 80 gives three, as A0 may not follow ED.
      unsigned lo = 0x80, hi = 0xBF;
      if (k == 1) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      if (d < lo || d > hi) break;
      ++k;
    }
    append_utf8(out, 0xFFFD);
    i += k;
  }
  return out;
}

// ---- byte-level alphabet ----

struct ByteMap {
  // Gives every byte value a visible character of its own, so any byte string can be written as
  // text and found among the vocabulary's keys. to_byte is the exact inverse, which decode uses.
  uint32_t to_char[256];
  std::unordered_map<uint32_t, uint8_t> to_byte;
  ByteMap() {
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      // The 68 bytes outside these ranges take the code points from 256 on, in byte order. The
      // space is the 33rd of them and becomes 256 + 32 = U+0120; a newline becomes U+010A. The
      // order must not change, or the words stop matching the vocabulary.
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      to_char[b] = printable ? static_cast<uint32_t>(b) : static_cast<uint32_t>(256 + n++);
      to_byte[to_char[b]] = static_cast<uint8_t>(b);
    }
  }
};
const ByteMap& byte_map() {
  static const ByteMap m;
  return m;
}

std::string bytes_to_chars(std::string_view s) {
  std::string out;
  // The alphabet ends at U+0143, so a character takes at most two bytes and this reserve is
  // enough.
  out.reserve(s.size() * 2);
  for (unsigned char c : s) append_utf8(out, byte_map().to_char[c]);
  return out;
}

// ---- Oniguruma ----

// Opened on the first pattern, not linked: the library also exports the
// POSIX names regcomp and regexec, which would stand in for the C library's
// across the whole program once it is linked. Opened locally, they stay its
// own.
struct Onig {
  decltype(&onig_initialize) initialize = nullptr;
  decltype(&onig_set_retry_limit_in_search) set_retry_limit = nullptr;
  decltype(&onig_set_parse_depth_limit) set_depth_limit = nullptr;
  decltype(&onig_new) make = nullptr;
  decltype(&onig_free) free = nullptr;
  decltype(&onig_error_code_to_str) error_text = nullptr;
  decltype(&onig_region_new) region_new = nullptr;
  decltype(&onig_region_free) region_free = nullptr;
  decltype(&onig_search_with_param) search_with_param = nullptr;
  decltype(&onig_new_match_param) new_match_param = nullptr;
  decltype(&onig_free_match_param) free_match_param = nullptr;
  decltype(&onig_set_retry_limit_in_match_of_match_param) set_match_retries = nullptr;
  decltype(&onig_set_retry_limit_in_search_of_match_param) set_search_retries = nullptr;
  OnigEncoding utf8 = nullptr;
  OnigSyntaxType* syntax = nullptr;
};

// The library, initialised once; null when it cannot be opened.
const Onig* onig() {
  // Runs once, even when threads arrive together, and a failure is remembered as well: the library
  // is not looked for again. The handle stays open because the stored pointers lead into it.
  static const std::optional<Onig> lib = []() -> std::optional<Onig> {
    void* h = ::dlopen("libonig.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!h) return std::nullopt;
    Onig o;
    // Casts the symbol to the type of the field it fills, so the declarations from oniguruma.h
    // decide the signature.
    const auto entry = [h](auto& fn, const char* name) { fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name)); };
    entry(o.initialize, "onig_initialize");
    entry(o.set_retry_limit, "onig_set_retry_limit_in_search");
    entry(o.set_depth_limit, "onig_set_parse_depth_limit");
    entry(o.make, "onig_new");
    entry(o.free, "onig_free");
    entry(o.error_text, "onig_error_code_to_str");
    entry(o.region_new, "onig_region_new");
    entry(o.region_free, "onig_region_free");
    entry(o.search_with_param, "onig_search_with_param");
    entry(o.new_match_param, "onig_new_match_param");
    entry(o.free_match_param, "onig_free_match_param");
    entry(o.set_match_retries, "onig_set_retry_limit_in_match_of_match_param");
    entry(o.set_search_retries, "onig_set_retry_limit_in_search_of_match_param");
    o.utf8 = static_cast<OnigEncoding>(::dlsym(h, "OnigEncodingUTF8"));
    // This symbol is a pointer variable, so dlsym returns the address of the pointer and it is
    // read through once. OnigEncodingUTF8 above is the object itself.
    auto* syntax = static_cast<OnigSyntaxType**>(::dlsym(h, "OnigDefaultSyntax"));
    o.syntax = syntax ? *syntax : nullptr;
    // All or nothing: with one symbol missing the whole library counts as absent, so users of
    // onig() test a single pointer and none of the fields.
    if (!o.initialize || !o.set_retry_limit || !o.set_depth_limit || !o.make || !o.free || !o.error_text ||
        !o.region_new || !o.region_free || !o.search_with_param || !o.new_match_param ||
        !o.free_match_param || !o.set_match_retries || !o.set_search_retries || !o.utf8 || !o.syntax)
      return std::nullopt;
    OnigEncoding enc[] = {o.utf8};
    o.initialize(enc, 1);
    // The library's general limit; find_all sets its own, smaller ones for each search.
    o.set_retry_limit(100000000);
    // Bounds how deeply a pattern may nest, since the engine parses it by recursion.
    o.set_depth_limit(256);
    return o;
  }();
  return lib ? &*lib : nullptr;
}

// The backtracking the pattern searches of one encode may do, in the
// engine's retries. A pattern from a tokenizer.json can backtrack without
// end; each search is given a limit taken from what is left, so the whole
// encode stays within this however the pattern and text are made.
struct RetryBudget {
  uint64_t left;
  // Far more than the patterns of published tokenizers use on any text.
  static RetryBudget for_text(size_t bytes, size_t steps) {
    // For 1000 bytes and 2 steps this is 16777216 + 4096 * 1000 * 2 = 24969216 retries. The max
    // keeps the share for the text when there are no steps.
    return {(uint64_t{1} << 24) + uint64_t{4096} * bytes * std::max<size_t>(1, steps)};
  }
};

// Owns one compiled pattern. It is held by shared_ptr, and find_all is const: the match parameters
// and the region are made anew in each call.
class Regex {
 public:
  static Result<std::shared_ptr<Regex>> compile(const std::string& pattern) {
    const Onig* lib = onig();
    if (!lib) return std::unexpected(Error{ErrorKind::Failed, "bad pattern: the pattern library libonig.so.5 cannot be opened"});
    // The constructor is private, so make_shared could not reach it.
    auto r = std::shared_ptr<Regex>(new Regex);
    // Set before the pattern is made, because the destructor frees through it.
    r->lib_ = lib;
    OnigErrorInfo info;
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int rc = lib->make(&r->reg_, p, p + pattern.size(), ONIG_OPTION_NONE, lib->utf8, lib->syntax, &info);
    if (rc != ONIG_NORMAL) {
      OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
      lib->error_text(msg, rc, &info);
      // Keeps the destructor from freeing a pattern that was never made.
      r->reg_ = nullptr;
      return std::unexpected(Error{ErrorKind::Malformed, "bad pattern: " + std::string(reinterpret_cast<char*>(msg))});
    }
    return r;
  }
  ~Regex() {
    if (reg_) lib_->free(reg_);
  }
  // Non-empty matches, left to right, as [start, end) byte offsets; false
  // when a search fails or the budget runs out.
  bool find_all(std::string_view s, std::vector<std::pair<size_t, size_t>>& out, RetryBudget& budget) const {
    // A search first runs on a small limit, cheap for the usual short match,
    // and again on one 16 times larger while it runs out, up to a ceiling.
    // Each run is charged its whole limit, so what the engine really does
    // stays within the budget.
    constexpr uint64_t kFirstLimit = 1024, kLimitCeiling = uint64_t{1} << 22;
    OnigMatchParam* mp = lib_->new_match_param();
    if (!mp) return false;
    OnigRegion* region = lib_->region_new();
    const auto* str = reinterpret_cast<const OnigUChar*>(s.data());
    const OnigUChar* end = str + s.size();
    size_t pos = 0;
    bool ok = true;
    // pos may equal the size, so an empty text is searched too; a match there can only be empty
    // and ends the loop.
    while (pos <= s.size()) {
      int r = ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER;  // also when nothing is left to run on
      // The limits run 1024, 16384, 262144 and 4194304, the ceiling. A search that fails at all
      // four has been charged 4473856 retries.
      for (uint64_t limit = kFirstLimit;; limit *= 16) {
        // The last of the budget may be less than the limit; the run then gets what is left, and
        // the take < limit test below stops it from being tried again.
        const uint64_t take = std::min(limit, budget.left);
        if (take == 0) break;
        budget.left -= take;
        lib_->set_match_retries(mp, static_cast<unsigned long>(take));
        lib_->set_search_retries(mp, static_cast<unsigned long>(take));
        // The text is passed from its beginning and the search starts at pos, so a lookbehind or
        // an anchor sees what comes before pos.
        r = lib_->search_with_param(reg_, str, end, str + pos, end, region, ONIG_OPTION_NONE, mp);
        const bool over = r == ONIGERR_RETRY_LIMIT_IN_MATCH_OVER || r == ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER;
        if (!over || take < limit || limit >= kLimitCeiling) break;
      }
      // No further match is the normal end. This must come before the test for r < 0, since
      // ONIG_MISMATCH is negative too.
      if (r == ONIG_MISMATCH) break;
      if (r < 0) {
        ok = false;
        break;
      }
      const auto a = static_cast<size_t>(region->beg[0]), b = static_cast<size_t>(region->end[0]);
      if (b > a) {
        out.emplace_back(a, b);
        // Going on from the end of the match keeps the matches in order and apart from each other,
        // which split relies on to find the gaps.
        pos = b;
      } else {
        // An empty match is not reported. The search steps over one whole character, since it
        // would otherwise find the same empty match again, or resume inside a character.
        if (a >= s.size()) break;
        const size_t n = utf8_len(s, a);
        pos = a + (n ? n : 1);
      }
    }
    // The loop is left by break or by its condition, so these two frees are reached on each path.
    // The 1 frees the region itself along with its arrays.
    lib_->region_free(region, 1);
    lib_->free_match_param(mp);
    return ok;
  }

 private:
  Regex() = default;
  const Onig* lib_ = nullptr;
  OnigRegex reg_ = nullptr;
};

// Lets a literal separator go through the same Regex as a pattern: a.b becomes a\.b and matches
// just that text.
std::string escape_literal(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}-").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A leading space stays with the word after it. In the run \s+(?!\S) backs off by one space when a
// word follows, so "a  b" gives "a", " " and " b"; the last branch takes what whitespace remains.
constexpr const char* kByteLevelPattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

// ---- pipeline stages ----

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// One step of the pre-tokenizer. A Split step always has a regex, as read_pre fails without one;
// in a ByteLevel step null means that the piece is not cut. behavior and invert are read for
// Split, add_prefix_space for ByteLevel.
struct PreStep {
  enum Kind { Split, ByteLevel } kind = Split;
  std::shared_ptr<Regex> regex;
  Behavior behavior = Behavior::Isolated;
  bool invert = false;
  bool add_prefix_space = false;
};

// A token matched literally before the merges see the text. normalized chooses the pass of encode
// that looks for it: false for the raw text, true for the normalised one. lstrip and rstrip make
// it swallow the whitespace on that side.
struct AddedToken {
  uint32_t id;
  std::string content;
  bool special, normalized, lstrip, rstrip, single_word;
};

// One slot of the output: the fixed ids of a special token, or, when is_special is false, the
// place where the ids of the text go.
struct Template {
  bool is_special;
  std::vector<uint32_t> ids;  // for a special token
};

enum class Norm { NFC, NFD, NFKC, NFKD };

// Bytes from 0x80 up count as word bytes, so any character outside ASCII does, punctuation
// included, and no decoding is needed.
bool is_word_byte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

}  // namespace

// Everything read from the tokenizer.json. from_json completes it before a Tokenizer exists; the
// methods here are const or static, so encoding and decoding leave it unchanged.
struct Tokenizer::Impl {
  std::vector<Norm> normalizers;
  std::vector<PreStep> pre;
  bool byte_level_decoder = false;
  std::unordered_map<std::string, uint32_t> vocab;
  // Indexed by id, up to the highest one in use; an id that no token has holds an empty string.
  std::vector<std::string> id_to_token;
  struct PairHash {
    size_t operator()(uint64_t k) const { return std::hash<uint64_t>()(k); }
  };
  // The key packs the left id into the high 32 bits and the right id into the low ones, so (a,b)
  // and (b,a) differ. A lower rank is merged earlier.
  std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>, PairHash> merges;  // (a,b) -> (rank, id)
  // Stands in for a symbol missing from the vocabulary; when unset, such a symbol makes the encode
  // fail.
  std::optional<uint32_t> unk;
  bool ignore_merges = false;
  std::vector<AddedToken> added;
  std::vector<Template> template_single;

  // A linear scan; when two entries share an id, the first one is returned.
  const AddedToken* added_by_id(uint32_t id) const {
    for (const auto& a : added)
      if (a.id == id) return &a;
    return nullptr;
  }

  // Applies the forms in their listed order, each to the result of the one before, going through
  // UTF-16 and back. With no forms the text comes back unchanged.
  Result<std::string> normalize(std::string_view s) const {
    std::string out(s);
    for (Norm n : normalizers) {
      // Set afresh for each form, because ICU calls do nothing when handed an error code that
      // already holds a failure.
      UErrorCode err = U_ZERO_ERROR;
      // ICU owns these shared instances, so they are not deleted.
      const icu::Normalizer2* norm = n == Norm::NFC    ? icu::Normalizer2::getNFCInstance(err)
                                     : n == Norm::NFD  ? icu::Normalizer2::getNFDInstance(err)
                                     : n == Norm::NFKC ? icu::Normalizer2::getNFKCInstance(err)
                                                       : icu::Normalizer2::getNFKDInstance(err);
      if (U_FAILURE(err)) return std::unexpected(Error{ErrorKind::Failed, "normaliser unavailable"});
      icu::UnicodeString u = norm->normalize(icu::UnicodeString::fromUTF8(out), err);
      if (U_FAILURE(err)) return std::unexpected(Error{ErrorKind::Failed, "normalisation failed"});
      out.clear();
      u.toUTF8String(out);
    }
    return out;
  }

  // Splits `text` around the added tokens of one pass; a segment with a
  // token id is that token.
  struct Segment {
    std::string text;
    std::optional<uint32_t> id;
  };
  // Finds tokens from left to right, the longest one at each position. Text between tokens becomes
  // segments without an id. With `split_special` set, special tokens are passed over and their
  // characters stay in the text.
  void split_added(std::string_view text, bool normalized_pass, bool split_special, std::vector<Segment>& out) const {
    // start is the first byte not yet given to a segment, i the position being tried.
    size_t start = 0, i = 0;
    while (i < text.size()) {
      const AddedToken* best = nullptr;
      for (const auto& a : added) {
        // An empty token would match everywhere without moving i forward, so it is skipped.
        if (a.normalized != normalized_pass || (split_special && a.special) || a.content.empty()) continue;
        if (text.compare(i, a.content.size(), a.content) != 0) continue;
        if (a.single_word) {
          const bool before = i > 0 && is_word_byte(static_cast<unsigned char>(text[i - 1]));
          const size_t e = i + a.content.size();
          const bool after = e < text.size() && is_word_byte(static_cast<unsigned char>(text[e]));
          if (before || after) continue;
        }
        // Strictly longer wins, so the earlier entry is kept among equals. With <a> and <a><b>
        // both listed, the text <a><b> gives the second.
        if (!best || a.content.size() > best->content.size()) best = &a;
      }
      if (!best) {
        // Moving by single bytes cannot match inside a character, since both the text and the
        // tokens are valid UTF-8.
        ++i;
        continue;
      }
      size_t a = i, b = i + best->content.size();
      // Goes back no further than start, as earlier bytes already belong to a segment. Swallowed
      // whitespace ends up in no segment: with lstrip on <m>, "a <m> b" gives "a", the token and "
      // b".
      if (best->lstrip)
        while (a > start && std::isspace(static_cast<unsigned char>(text[a - 1]))) --a;
      if (best->rstrip)
        while (b < text.size() && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
      if (a > start) out.push_back({std::string(text.substr(start, a - start)), std::nullopt});
      out.push_back({std::string(text.substr(i, best->content.size())), best->id});
      // b, not the end of the content, so whitespace taken by rstrip is not seen again.
      start = i = b;
    }
    if (start < text.size()) out.push_back({std::string(text.substr(start)), std::nullopt});
  }

  // Starts with the whole text as one word and lets each step cut the words of the step before.
  // The old contents of `words` are replaced. False means that a search failed or the shared
  // budget ran out.
  bool pre_tokenize(const std::string& text, std::vector<std::string>& words, RetryBudget& budget) const {
    words = {text};
    for (const PreStep& step : pre) {
      std::vector<std::string> next;
      for (std::string& p : words) {
        if (step.kind == PreStep::ByteLevel) {
          // This applies to each piece that reaches the step, not just to the first one of the
          // text.
          if (step.add_prefix_space && (p.empty() || p[0] != ' ')) p.insert(p.begin(), ' ');
          std::vector<std::string> runs;
          if (step.regex) {
            if (!split(p, *step.regex, Behavior::Isolated, false, runs, budget)) return false;
          } else {
            runs = {p};
          }
          // From here on the words are in the byte alphabet, in which the vocabulary of such a
          // model is written: " hi" becomes U+0120 followed by hi. A later step would see these
          // characters and not the original ones.
          for (auto& run : runs) next.push_back(bytes_to_chars(run));
        } else if (!split(p, *step.regex, step.behavior, step.invert, next, budget)) {
          return false;
        }
      }
      words = std::move(next);
    }
    return true;
  }

  // Cuts s into matches and the gaps between them, then drops or joins these as `behavior` says.
  // Pieces are appended to `out`, so pre_tokenize can collect several words into one list.
  static bool split(const std::string& s, const Regex& re, Behavior behavior, bool invert, std::vector<std::string>& out,
                    RetryBudget& budget) {
    std::vector<std::pair<size_t, size_t>> matches;
    if (!re.find_all(s, matches, budget)) return false;
    struct Run {
      size_t a, b;
      bool match;
    };
    std::vector<Run> runs;
    size_t pos = 0;
    for (auto [a, b] : matches) {
      // Gaps and matches together cover s without overlap. invert swaps their roles, so a pattern
      // can describe the words instead of the separators.
      if (a > pos) runs.push_back({pos, a, invert});
      runs.push_back({a, b, !invert});
      pos = b;
    }
    if (pos < s.size()) runs.push_back({pos, s.size(), invert});
    std::vector<std::string> res;
    bool pending_next = false;
    bool last_was_match = false;
    for (const Run& p : runs) {
      std::string chunk = s.substr(p.a, p.b - p.a);
      // With the pattern - and the text a--b the runs are a, -, - and b. Removed leaves a and b;
      // Isolated keeps all four; MergedWithPrevious gives a-, - and b, as a match does not join
      // another match; Contiguous gives a, -- and b.
      switch (behavior) {
        case Behavior::Removed:
          if (!p.match) res.push_back(std::move(chunk));
          break;
        case Behavior::Isolated: res.push_back(std::move(chunk)); break;
        case Behavior::MergedWithPrevious:
          if (p.match && !res.empty() && !last_was_match)
            res.back() += chunk;
          else
            res.push_back(std::move(chunk));
          break;
        case Behavior::MergedWithNext:
          if (pending_next)
            res.back() += chunk;
          else
            res.push_back(std::move(chunk));
          pending_next = p.match;
          break;
        case Behavior::Contiguous:
          if (p.match && last_was_match && !res.empty())
            res.back() += chunk;
          else
            res.push_back(std::move(chunk));
          break;
      }
      last_was_match = p.match;
    }
    for (auto& r : res)
      if (!r.empty()) out.push_back(std::move(r));
    return true;
  }

  // Turns one word into ids: one symbol per character, then the best ranked adjacent pair merged
  // again and again until none is left. The ids are appended. False means a character outside the
  // vocabulary with no unk to replace it.
  bool bpe(const std::string& word, std::vector<uint32_t>& ids) const {
    // A word that is itself a token is taken whole; any other still goes through the merges below.
    if (ignore_merges) {
      auto it = vocab.find(word);
      if (it != vocab.end()) {
        ids.push_back(it->second);
        return true;
      }
    }
    // A list linked by index within one vector: a merge relinks its neighbours instead of shifting
    // the rest. -1 marks either end.
    struct Sym {
      uint32_t id;
      int prev, next;
      bool alive;
    };
    std::vector<Sym> syms;
    for (size_t i = 0; i < word.size();) {
      // A byte that starts no valid sequence is looked up alone, so the loop still advances.
      const size_t n = std::max<size_t>(utf8_len(word, i), 1);
      auto it = vocab.find(word.substr(i, n));
      i += n;
      if (it == vocab.end()) {
        if (!unk) return false;
        // Neighbouring unknown characters are not fused; each gives an unk of its own.
        syms.push_back({*unk, 0, 0, true});
      } else {
        syms.push_back({it->second, 0, 0, true});
      }
    }
    const int count = static_cast<int>(syms.size());
    for (int k = 0; k < count; ++k) {
      syms[static_cast<size_t>(k)].prev = k - 1;
      syms[static_cast<size_t>(k)].next = k + 1 < count ? k + 1 : -1;
    }
    struct Cand {
      uint32_t rank;
      int pos;
      uint32_t left, right, id;
      // With std::greater this puts the lowest rank on top and, among equal ranks, the leftmost
      // pair.
      bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::priority_queue<Cand, std::vector<Cand>, std::greater<Cand>> heap;
    // Queues the pair that starts at a, if the model merges it. A negative index, the missing
    // neighbour of an end, is ignored, so callers need not test for it.
    auto push = [&](int a) {
      if (a < 0) return;
      const int b = syms[static_cast<size_t>(a)].next;
      if (b < 0) return;
      const uint32_t l = syms[static_cast<size_t>(a)].id, r = syms[static_cast<size_t>(b)].id;
      auto it = merges.find((static_cast<uint64_t>(l) << 32) | r);
      // The ids of both sides are stored with the candidate, so that a change made to either
      // symbol later can be noticed.
      if (it != merges.end()) heap.push({it->second.first, a, l, r, it->second.second});
    };
    for (int k = 0; k + 1 < count; ++k) push(k);
    while (!heap.empty()) {
      const Cand c = heap.top();
      heap.pop();
      Sym& left = syms[static_cast<size_t>(c.pos)];
      // Outdated candidates stay in the heap and are dropped here. Say (b,c) has rank 0, (a,bc)
      // rank 1 and (a,b) rank 2: the word abc first becomes a and bc, then abc, and when (a,b)
      // comes up its left symbol is no longer a.
      if (!left.alive || left.id != c.left || left.next < 0) continue;
      Sym& right = syms[static_cast<size_t>(left.next)];
      // Merged symbols are unlinked, so next leads to a live one and comparing the id is enough.
      if (right.id != c.right) continue;
      // The result takes over the left slot, which keeps the slots in text order; the right one is
      // marked dead but stays, so indexes remain valid.
      left.id = c.id;
      right.alive = false;
      left.next = right.next;
      if (right.next >= 0) syms[static_cast<size_t>(right.next)].prev = c.pos;
      // Only the pairs on either side of the merged symbol are new; the others are already queued.
      push(left.prev);
      push(c.pos);
    }
    for (const Sym& s : syms)
      if (s.alive) ids.push_back(s.id);
    return true;
  }
};

namespace {

// Nesting deeper than this is refused before parsing.
bool nesting_within(std::string_view s, int limit) {
  // Counts brackets without checking that they match, which is left to the parser. Those inside
  // strings do not count, and an escaped quote does not end a string, so the bracket in "a\"[" is
  // ignored.
  int depth = 0;
  bool in_string = false, escape = false;
  for (char c : s) {
    if (in_string) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

Result<void> malformed(std::string m) { return fail(ErrorKind::Malformed, std::move(m)); }
Result<void> unsupported(std::string m) { return fail(ErrorKind::Unsupported, std::move(m)); }

// Ids are whole numbers below 2^24. The JSON library casts any other number
// without a check: a float out of range is undefined, a wider integer wraps.
std::optional<uint32_t> token_id(const json& v) {
  // Negative numbers, fractions and non-numbers all stop here.
  if (!v.is_number_unsigned()) return std::nullopt;
  const uint64_t id = v.get<uint64_t>();
  // The highest id is therefore 16777215. This also bounds id_to_token, whose length follows the
  // highest id, and keeps id + 1 from wrapping.
  if (id >= (1u << 24)) return std::nullopt;
  return static_cast<uint32_t>(id);
}

// Flattens nested sequences into one list, in order. A missing key or a wrong type throws from the
// JSON library and is caught in from_json; the depth check there bounds the recursion.
Result<void> read_normalizer(const json& n, std::vector<Norm>& out) {
  if (n.is_null()) return {};
  const std::string type = n.at("type").get<std::string>();
  if (type == "Sequence") {
    for (const json& e : n.at("normalizers"))
      if (auto r = read_normalizer(e, out); !r) return r;
    return {};
  }
  if (type == "NFC") out.push_back(Norm::NFC);
  else if (type == "NFD") out.push_back(Norm::NFD);
  else if (type == "NFKC") out.push_back(Norm::NFKC);
  else if (type == "NFKD") out.push_back(Norm::NFKD);
  else return unsupported("unsupported normalizer " + type);
  return {};
}

// Flattens sequences as read_normalizer does and compiles the patterns once, at load, so a bad one
// is reported here and not during an encode.
Result<void> read_pre(const json& p, std::vector<PreStep>& out) {
  if (p.is_null()) return {};
  const std::string type = p.at("type").get<std::string>();
  if (type == "Sequence") {
    for (const json& e : p.at("pretokenizers"))
      if (auto r = read_pre(e, out); !r) return r;
    return {};
  }
  PreStep step;
  if (type == "ByteLevel") {
    step.kind = PreStep::ByteLevel;
    step.add_prefix_space = p.value("add_prefix_space", false);
    // The pattern is used unless the file turns it off; without it the step just maps bytes to
    // characters.
    if (p.value("use_regex", true)) {
      auto re = Regex::compile(kByteLevelPattern);
      if (!re) return std::unexpected(re.error());
      step.regex = *re;
    }
  } else if (type == "Split") {
    const json& pat = p.at("pattern");
    std::string source;
    // Regex wins when both keys are present.
    if (pat.contains("Regex")) source = pat.at("Regex").get<std::string>();
    else if (pat.contains("String")) source = escape_literal(pat.at("String").get<std::string>());
    else return malformed("split pattern without Regex or String");
    auto re = Regex::compile(source);
    if (!re) return std::unexpected(re.error());
    step.regex = *re;
    const std::string b = p.at("behavior").get<std::string>();
    if (b == "Removed") step.behavior = Behavior::Removed;
    else if (b == "Isolated") step.behavior = Behavior::Isolated;
    else if (b == "MergedWithPrevious") step.behavior = Behavior::MergedWithPrevious;
    else if (b == "MergedWithNext") step.behavior = Behavior::MergedWithNext;
    else if (b == "Contiguous") step.behavior = Behavior::Contiguous;
    else return unsupported("unsupported split behaviour " + b);
    step.invert = p.value("invert", false);
  } else {
    return unsupported("unsupported pre-tokenizer " + type);
  }
  out.push_back(std::move(step));
  return {};
}

// Reads the vocabulary before the merges and unk_token, which are resolved against it. Options
// that would change the result but are not carried out here are refused rather than ignored.
Result<void> read_model(const json& m, Tokenizer::Impl& t) {
  if (m.value("type", std::string("BPE")) != "BPE") return unsupported("unsupported model " + m.value("type", std::string()));
  // Absent, null and empty all mean no prefix. The at() is reached only for a value that is not
  // null, so the key exists.
  if (!m.value("continuing_subword_prefix", json()).is_null() && !m.at("continuing_subword_prefix").get<std::string>().empty())
    return unsupported("unsupported continuing_subword_prefix");
  if (!m.value("end_of_word_suffix", json()).is_null() && !m.at("end_of_word_suffix").get<std::string>().empty())
    return unsupported("unsupported end_of_word_suffix");
  if (m.value("byte_fallback", false)) return unsupported("unsupported byte_fallback");
  t.ignore_merges = m.value("ignore_merges", false);
  for (auto it = m.at("vocab").begin(); it != m.at("vocab").end(); ++it) {
    const auto id = token_id(it.value());
    if (!id) return malformed("bad token id");
    t.vocab[it.key()] = *id;
  }
  // A merge's place in the list is its priority.
  uint32_t rank = 0;
  for (const json& e : m.at("merges")) {
    std::string a, b;
    if (e.is_string()) {
      const std::string s = e.get<std::string>();
      // Searching from index 1 lets the left part be a space itself: two spaces and an x split
      // into a space and x.
      const size_t sp = s.find(' ', 1);
      if (sp == std::string::npos) return malformed("bad merge");
      a = s.substr(0, sp);
      b = s.substr(sp + 1);
    } else {
      if (e.size() != 2) return malformed("bad merge");
      a = e.at(0).get<std::string>();
      b = e.at(1).get<std::string>();
    }
    // The result must be a token too, because bpe stores its id in place of the pair.
    auto ia = t.vocab.find(a), ib = t.vocab.find(b), ic = t.vocab.find(a + b);
    if (ia == t.vocab.end() || ib == t.vocab.end() || ic == t.vocab.end()) return malformed("merge of unknown tokens");
    // emplace keeps the first entry for a repeated pair, so the better rank stands.
    t.merges.emplace((static_cast<uint64_t>(ia->second) << 32) | ib->second, std::make_pair(rank++, ic->second));
  }
  const json unk = m.value("unk_token", json());
  if (unk.is_string()) {
    auto it = t.vocab.find(unk.get<std::string>());
    if (it == t.vocab.end()) return malformed("unknown unk_token");
    t.unk = it->second;
  }
  return {};
}

// Builds the template that encode fills in; a ByteLevel processor adds no ids and is accepted as
// it is. Sequences are read in order into the same list.
Result<void> read_post(const json& p, Tokenizer::Impl& t) {
  if (p.is_null()) return {};
  const std::string type = p.at("type").get<std::string>();
  if (type == "ByteLevel") return {};
  if (type == "Sequence") {
    for (const json& e : p.at("processors"))
      if (auto r = read_post(e, t); !r) return r;
    return {};
  }
  if (type != "TemplateProcessing") return unsupported("unsupported post-processor " + type);
  const json& specials = p.at("special_tokens");
  for (const json& e : p.at("single")) {
    if (e.contains("SpecialToken")) {
      const std::string id = e.at("SpecialToken").at("id").get<std::string>();
      // A template of a start token, the text and an end token becomes three entries: two with ids
      // and, between them, one that marks the text. The ids come from special_tokens, and one name
      // may stand for several.
      Template tp{true, {}};
      for (const json& v : specials.at(id).at("ids")) {
        const auto tid = token_id(v);
        if (!tid) return malformed("bad token id");
        tp.ids.push_back(*tid);
      }
      t.template_single.push_back(std::move(tp));
    } else if (e.contains("Sequence")) {
      t.template_single.push_back({false, {}});
    } else {
      return malformed("bad template entry");
    }
  }
  return {};
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  // Comes before the parse, since the recursion of read_normalizer, read_pre and read_post goes as
  // deep as the document does.
  if (!nesting_within(text, 64)) return std::unexpected(Error{ErrorKind::Malformed, "nested too deep"});
  // With exceptions turned off, a syntax error gives a discarded value, which the next line tests.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(Error{ErrorKind::Malformed, "not a JSON object"});
  auto impl = std::make_unique<Impl>();
  // Inside, at() and get() throw for a missing key or a wrong type; the handler below turns that
  // into a Malformed error, so the readers need not test each field.
  try {
    if (auto r = read_normalizer(doc.value("normalizer", json()), impl->normalizers); !r) return std::unexpected(r.error());
    if (auto r = read_pre(doc.value("pre_tokenizer", json()), impl->pre); !r) return std::unexpected(r.error());
    // The model is the one part that must be present; the others fall back to null, which means
    // nothing to do.
    if (auto r = read_model(doc.at("model"), *impl); !r) return std::unexpected(r.error());
    if (auto r = read_post(doc.value("post_processor", json()), *impl); !r) return std::unexpected(r.error());
    const json dec = doc.value("decoder", json());
    if (!dec.is_null()) {
      const std::string type = dec.at("type").get<std::string>();
      if (type != "ByteLevel") return std::unexpected(Error{ErrorKind::Unsupported, "unsupported decoder " + type});
      impl->byte_level_decoder = true;
    }
    for (const json& a : doc.value("added_tokens", json::array())) {
      const auto id = token_id(a.at("id"));
      if (!id) return std::unexpected(Error{ErrorKind::Malformed, "bad token id"});
      AddedToken t{*id, a.at("content").get<std::string>(), a.value("special", false),
                   a.value("normalized", true), a.value("lstrip", false), a.value("rstrip", false),
                   a.value("single_word", false)};
      // split_added compares bytes and counts on this to stay on character boundaries.
      if (!valid_utf8(t.content)) return std::unexpected(Error{ErrorKind::Malformed, "added token is not UTF-8"});
      impl->added.push_back(std::move(t));
    }
  } catch (const json::exception& e) {
    return std::unexpected(Error{ErrorKind::Malformed, std::string("malformed tokenizer.json: ") + e.what()});
  }
  // One past the highest id of the vocabulary and the added tokens. With ids 0, 1 and 5 it is 6,
  // and ids 2 to 4 stay empty.
  uint32_t size = 0;
  for (const auto& [tok, id] : impl->vocab) size = std::max(size, id + 1);
  for (const auto& a : impl->added) size = std::max(size, a.id + 1);
  // encode emits these ids unchecked, and decode refuses ids past the end of the table.
  for (const Template& tp : impl->template_single)
    for (uint32_t id : tp.ids)
      if (id >= size) return std::unexpected(Error{ErrorKind::Malformed, "post-processor token id outside the vocabulary"});
  impl->id_to_token.assign(size, std::string());
  for (const auto& [tok, id] : impl->vocab) impl->id_to_token[id] = tok;
  // Written after the vocabulary, so for a shared id the added token's text is the one decode
  // returns.
  for (const auto& a : impl->added) impl->id_to_token[a.id] = a.content;
  return Tokenizer(std::move(impl));
}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  // Binary, so that the bytes reach the parser unaltered.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error{ErrorKind::Unopened, "cannot open " + path.filename().string()});
  // read() turns a failed read (a folder in the file's place) into badbit;
  // reading through the buffer's iterators would throw instead.
  std::string text;
  // The last, shorter read fails but still has a gcount above zero, so its bytes are kept: a file
  // of 70000 bytes comes in as 65536 and then 4464.
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) text.append(chunk, static_cast<size_t>(in.gcount()));
  // Reaching the end sets eofbit and failbit but not badbit, so this singles out a real read
  // error.
  if (in.bad()) return std::unexpected(Error{ErrorKind::Unreadable, "cannot read " + path.filename().string()});
  return from_json(text);
}

// Added tokens go straight into the sequence; the text between them passes through normalize,
// pre_tokenize and bpe. All append to one list, so the ids keep the order of the text.
Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view text, bool add_special) const {
  // Checked once for everything after it: the byte-wise token search assumes whole characters.
  if (!valid_utf8(text)) return std::unexpected(Error{ErrorKind::Failed, "text is not UTF-8"});
  const Impl& t = *impl_;
  std::vector<Impl::Segment> raw;
  t.split_added(text, false, split_special_, raw);
  std::vector<uint32_t> seq;
  std::vector<std::string> words;
  // Made once, outside the loops, so that text cut into many segments does not get a fresh
  // allowance for each.
  RetryBudget budget = RetryBudget::for_text(text.size(), t.pre.size());
  for (const auto& seg : raw) {
    if (seg.id) {
      seq.push_back(*seg.id);
      continue;
    }
    auto norm = t.normalize(seg.text);
    if (!norm) return std::unexpected(norm.error());
    std::vector<Impl::Segment> runs;
    // The second pass looks for the tokens marked normalized, which must be compared with the text
    // as it is after normalisation.
    t.split_added(*norm, true, split_special_, runs);
    for (const auto& run : runs) {
      if (run.id) {
        seq.push_back(*run.id);
        continue;
      }
      if (!t.pre_tokenize(run.text, words, budget))
        return std::unexpected(Error{ErrorKind::Failed, "pattern search failed or backtracked beyond its limit"});
      for (const auto& p : words)
        if (!t.bpe(p, seq)) return std::unexpected(Error{ErrorKind::Failed, "text has a symbol outside the vocabulary"});
    }
  }
  // Without a template there is nothing to add, so the bare ids are returned even when add_special
  // is set.
  if (!add_special || t.template_single.empty()) return seq;
  std::vector<uint32_t> out;
  // A template may mark the text more than once; the whole sequence is then inserted at each mark.
  for (const Template& tp : t.template_single) {
    if (tp.is_special) out.insert(out.end(), tp.ids.begin(), tp.ids.end());
    else out.insert(out.end(), seq.begin(), seq.end());
  }
  return out;
}

// The strings are all joined before any byte is mapped back, because one character may be spread
// over several tokens: C3 and A9 can come from two ids and make é only together.
Result<std::string> Tokenizer::decode(const std::vector<uint32_t>& ids, bool skip_special) const {
  const Impl& t = *impl_;
  std::string joined;
  for (uint32_t id : ids) {
    if (id >= t.id_to_token.size()) return std::unexpected(Error{ErrorKind::Failed, "token id out of range"});
    const AddedToken* a = t.added_by_id(id);
    // Tokens are left out by the special flag of their added entry; an id that is just in the
    // vocabulary is kept.
    if (a && a->special && skip_special) continue;
    joined += t.id_to_token[id];
  }
  if (!t.byte_level_decoder) return joined;
  std::string bytes;
  const auto& map = byte_map().to_byte;
  for (size_t i = 0; i < joined.size();) {
    const size_t n = std::max<size_t>(utf8_len(joined, i), 1);
    const uint32_t cp = decode_at(joined, i, n);
    auto it = map.find(cp);
    // Characters outside the byte alphabet are copied as they stand. A plain space in an added
    // token is one, as the alphabet writes it as U+0120.
    if (it != map.end()) bytes += static_cast<char>(it->second);
    else bytes.append(joined, i, n);
    i += n;
  }
  // The ids may begin or end in the middle of a character, so the bytes need not be valid UTF-8;
  // broken parts become U+FFFD.
  return utf8_lossy(bytes);
}

// Added tokens are searched first, so their id wins when the same text is also in the vocabulary.
std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  for (const auto& a : impl_->added)
    if (a.content == token) return a.id;
  auto it = impl_->vocab.find(std::string(token));
  if (it == impl_->vocab.end()) return std::nullopt;
  return it->second;
}

// One past the highest id, counting unused ids as well, so it may exceed the number of tokens.
size_t Tokenizer::vocab_size() const { return impl_->id_to_token.size(); }

}  // namespace zuvo::ml::text
