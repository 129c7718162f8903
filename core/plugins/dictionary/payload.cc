// The plaintext of "vault.dictionary": entries, clocks, encoding and merge.
#include "core/plugins/dictionary/payload.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>

#include "protocol/canonical_json.h"
#include "protocol/hex.h"
#include "protocol/wipe.h"

namespace zuvo::dictionary {
namespace {


// Writes 7 bits a byte, lowest group first, with the high bit set while more follow: 300 becomes
// ac 02. The loop tests at its end so that 0 still gives one byte.
void put_uint(Bytes& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
}

void put_text(Bytes& out, std::string_view s) {
  // The length counts bytes, not characters: "é" in its composed form is written as 02 c3 a9.
  put_uint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// A cursor over borrowed bytes, which must outlive it. A failed read does not move the position
// back, so the caller has to give up on the whole payload after the first failure.
class Reader {
 public:
  explicit Reader(ByteView b) : b_(b) {}

  std::optional<uint64_t> uint() {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= b_.size()) return std::nullopt;
      uint8_t byte = b_[pos_++];
      // Nine bytes have given 63 bits, so the tenth can add only bit 63 and must be 0 or 1.
      if (i == 9) {
        if (byte > 1) return std::nullopt;  // over-long, or more than 64 bits
        return v | (uint64_t(byte) << 63);
      }
      v |= uint64_t(byte & 0x7f) << (7 * i);
      if (!(byte & 0x80)) return v;
    }
    return std::nullopt;
  }

  std::optional<std::string> text() {
    auto n = uint();
    // `pos_` never exceeds the size, so the subtraction cannot wrap, whereas adding a huge length
    // to `pos_` could.
    if (!n || *n > b_.size() - pos_) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(b_.data() + pos_), size_t(*n));
    pos_ += size_t(*n);
    if (!is_valid_utf8(s)) {
      wipe_string(s);
      return std::nullopt;
    }
    return s;
  }

  bool list(std::vector<std::string>& out) {
    auto n = uint();
    // The check also bounds the reserve below: a count of 1000000 with 10 bytes left is refused
    // before memory is asked for.
    if (!n || *n > b_.size() - pos_) return false;  // each text takes a byte at least
    out.reserve(size_t(*n));
    for (uint64_t i = 0; i < *n; ++i) {
      auto s = text();
      if (!s) return false;
      out.push_back(std::move(*s));
    }
    return true;
  }

 private:
  ByteView b_;
  size_t pos_ = 0;
};

// `list` must be the word list of `p` that `name` stands for. The word is appended even if it is
// there already, and dictionary_normal_form removes the repeat; the clock is replaced even by an
// earlier one.
void add_word(DictionaryPayload& p, std::vector<std::string>& list, std::string_view name,
              std::string_view word, uint64_t clock_ms) {
  list.push_back(normalize_nfc(word));
  p.entry_clocks[dictionary_entry_key(name, word)] = clock_ms;
}

std::vector<std::string> normal_list(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  // Normalizing comes first so that a composed and a decomposed "é" become one word. Sorting comes
  // before std::unique, which drops only neighbours that are equal.
  for (const auto& w : words) out.push_back(normalize_nfc(w));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void keep_later(std::map<std::string, uint64_t>& clocks, std::string key, uint64_t clock) {
  auto [it, inserted] = clocks.try_emplace(std::move(key), clock);
  // Two stored keys can become the same after normalization; with clocks 5 and 9 the entry keeps
  // 9, whichever comes first.
  if (!inserted) it->second = std::max(it->second, clock);
}

}  // namespace

void DictionaryPayload::wipe() noexcept {
  for (auto& w : personal_words) wipe_string(w);
  for (auto& w : ignore_words) wipe_string(w);
  while (!entry_clocks.empty()) {
    // Keys inside a std::map are const. Extracting the node gives a key that can be overwritten
    // before its memory is freed.
    auto node = entry_clocks.extract(entry_clocks.begin());
    wipe_string(node.key());
  }
  personal_words.clear();
  ignore_words.clear();
}

std::string dictionary_entry_key(std::string_view list, std::string_view word) {
  std::string key(list);
  key += '/';
  key += normalize_nfc(word);
  return key;
}

void add_personal_word(DictionaryPayload& payload, std::string_view word, uint64_t clock_ms) {
  add_word(payload, payload.personal_words, kPersonalWordsList, word, clock_ms);
}

void add_ignore_word(DictionaryPayload& payload, std::string_view word, uint64_t clock_ms) {
  add_word(payload, payload.ignore_words, kIgnoreWordsList, word, clock_ms);
}

// Brings payloads with the same content to the same lists and keys, so that encoding, hashing and
// merging do not depend on the order or spelling in which words were added.
DictionaryPayload dictionary_normal_form(const DictionaryPayload& payload) {
  DictionaryPayload out;
  out.personal_words = normal_list(payload.personal_words);
  out.ignore_words = normal_list(payload.ignore_words);
  for (const auto& [key, clock] : payload.entry_clocks) {
    // Only the first slash divides, so a word may contain one: "list/and/or" gives "list" and
    // "and/or". A key without a slash is kept unchanged.
    auto slash = key.find('/');
    if (slash == std::string::npos) keep_later(out.entry_clocks, key, clock);
    else keep_later(out.entry_clocks, dictionary_entry_key(std::string_view(key).substr(0, slash),
                                                           std::string_view(key).substr(slash + 1)),
                    clock);
  }
  return out;
}

std::optional<SecretBytes> encode_dictionary_payload(const DictionaryPayload& payload) {
  DictionaryPayload n = dictionary_normal_form(payload);
  auto all_utf8 = [](const std::vector<std::string>& l) {
    return std::all_of(l.begin(), l.end(), [](const std::string& s) { return is_valid_utf8(s); });
  };
  // The reader refuses text that is not UTF-8, so one such word would make the whole encoded
  // payload undecodable.
  if (!all_utf8(n.personal_words) || !all_utf8(n.ignore_words)) return std::nullopt;
  for (const auto& [k, v] : n.entry_clocks)
    if (!is_valid_utf8(k)) return std::nullopt;
  Bytes out;
  // An upper bound, since a number takes at most 10 bytes: 30 for the three counts, 10 for each
  // word's length, and 20 for a key's length and its clock.
  size_t estimate = 30;
  for (const auto& w : n.personal_words) estimate += w.size() + 10;
  for (const auto& w : n.ignore_words) estimate += w.size() + 10;
  for (const auto& [k, v] : n.entry_clocks) estimate += k.size() + 20;
  out.reserve(estimate);  // no reallocation leaves a copy behind
  auto put_list = [&](const std::vector<std::string>& l) {
    put_uint(out, l.size());
    for (const auto& w : l) put_text(out, w);
  };
  put_list(n.personal_words);
  put_list(n.ignore_words);
  // The clocks are written even when there are none, so these bytes must be read as
  // kDictionaryPayloadV2; the first format ends after the two lists.
  put_uint(out, n.entry_clocks.size());
  for (const auto& [k, v] : n.entry_clocks) {
    put_text(out, k);
    put_uint(out, v);
  }
  return SecretBytes::adopt(std::move(out));
}

std::optional<DictionaryPayload> decode_dictionary_payload(std::optional<uint8_t> format, ByteView plaintext) {
  if (!format || (*format != kDictionaryPayloadV1 && *format != kDictionaryPayloadV2)) return std::nullopt;
  Reader r(plaintext);
  DictionaryPayload p;
  if (!r.list(p.personal_words) || !r.list(p.ignore_words)) return std::nullopt;
  // Without clocks each word counts as clock 0 in a merge, so a removal with any later clock wins
  // over it.
  if (*format == kDictionaryPayloadV1) return p;
  auto n = r.uint();
  if (!n) return std::nullopt;
  // The count is not used to reserve memory; one that is too large ends at the first key that
  // cannot be read.
  for (uint64_t i = 0; i < *n; ++i) {
    auto key = r.text();
    if (!key) return std::nullopt;
    auto clock = r.uint();
    if (!clock) return std::nullopt;
    p.entry_clocks[std::move(*key)] = *clock;  // a repeated key: the later value holds
  }
  return p;
}

std::vector<std::string> merge_dictionary_list(std::string_view list, const std::map<std::string, uint64_t>& a_clocks,
                                               const std::map<std::string, uint64_t>& b_clocks,
                                               const std::vector<std::string>& a, const std::vector<std::string>& b,
                                               std::map<std::string, uint64_t>& merged) {
  // Both lists must be in normal form, or the words would not match across sides. The sets are
  // ordered, so the result is again sorted and without repeats.
  const std::set<std::string> in_a(a.begin(), a.end()), in_b(b.begin(), b.end());
  std::set<std::string> all = in_a;
  all.insert(in_b.begin(), in_b.end());
  auto clock = [](const std::map<std::string, uint64_t>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? uint64_t{0} : it->second;
  };
  std::vector<std::string> out;
  for (const auto& w : all) {
    const std::string key = dictionary_entry_key(list, w);
    // Say only `a` has the word, at clock 5. If `b` has clock 8 for it, the word goes; if `b` has
    // 5 or no clock, it stays.
    const uint64_t ca = clock(a_clocks, key), cb = clock(b_clocks, key);
    const bool has_a = in_a.contains(w), has_b = in_b.contains(w);
    // A word one side lacks stays unless that side's clock (its removal) is
    // the later one; a tie keeps it.
    const bool keep = (has_a && has_b) || (has_a ? ca >= cb : cb >= ca);
    const uint64_t c = std::max(ca, cb);
    // The clock is kept for a dropped word too, so the removal still wins when an older copy is
    // merged later. Zero is not stored, since a missing clock reads as 0.
    if (c != 0) merged[key] = c;
    if (keep) out.push_back(w);
  }
  return out;
}

DictionaryPayload merge_dictionary_payloads(const DictionaryPayload& a, const DictionaryPayload& b) {
  const DictionaryPayload na = dictionary_normal_form(a), nb = dictionary_normal_form(b);
  DictionaryPayload out;
  out.entry_clocks = na.entry_clocks;
  // Starting from the clocks of both sides keeps those of words that neither list holds any more;
  // the list merges below visit only words that are present.
  for (const auto& [k, v] : nb.entry_clocks) keep_later(out.entry_clocks, k, v);
  out.personal_words = merge_dictionary_list(kPersonalWordsList, na.entry_clocks, nb.entry_clocks, na.personal_words,
                                             nb.personal_words, out.entry_clocks);
  out.ignore_words = merge_dictionary_list(kIgnoreWordsList, na.entry_clocks, nb.entry_clocks, na.ignore_words,
                                           nb.ignore_words, out.entry_clocks);
  return out;
}

std::string dictionary_content_hash(const DictionaryPayload& payload) {
  // The clocks are part of the hashed bytes, so equal words with different clocks give different
  // hashes. A payload that cannot be encoded gives an empty string.
  auto encoded = encode_dictionary_payload(payload);
  if (!encoded) return {};
  return sha256_hex(encoded->view());
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  // The root locale keeps the result independent of the user's language: "I" becomes "i" even on a
  // Turkish system.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace zuvo::dictionary
