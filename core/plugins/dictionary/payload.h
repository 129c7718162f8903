// The plaintext of a vault's "vault.dictionary": the personal and ignored
// words with one clock per entry, its normal form, its byte encoding (format
// 1 read only, format 2 written) and the entry-by-entry merge.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/secure.h"

namespace zuvo::dictionary {

inline constexpr std::string_view kPersonalWordsList = "personal_words";
inline constexpr std::string_view kIgnoreWordsList = "ignore_words";
inline constexpr uint8_t kDictionaryPayloadV1 = 1;
inline constexpr uint8_t kDictionaryPayloadV2 = 2;

struct DictionaryPayload {
  std::vector<std::string> personal_words;
  std::vector<std::string> ignore_words;
  std::map<std::string, uint64_t> entry_clocks;  // ordered by key bytes

  DictionaryPayload() = default;
  DictionaryPayload(const DictionaryPayload&) = default;
  DictionaryPayload(DictionaryPayload&&) noexcept = default;
  DictionaryPayload& operator=(const DictionaryPayload&) = default;
  DictionaryPayload& operator=(DictionaryPayload&&) noexcept = default;
  // Words are user text read from a sealed record: wiped when dropped.
  ~DictionaryPayload() { wipe(); }
  void wipe() noexcept;

  bool empty() const { return personal_words.empty() && ignore_words.empty() && entry_clocks.empty(); }
  bool operator==(const DictionaryPayload&) const = default;
};

// list name, "/", the NFC form of the word.
std::string dictionary_entry_key(std::string_view list, std::string_view word);

// Appends the NFC form of the word (no duplicate check) and sets its entry's
// clock to `clock_ms`, replacing any earlier value.
void add_personal_word(DictionaryPayload& payload, std::string_view word, uint64_t clock_ms);
void add_ignore_word(DictionaryPayload& payload, std::string_view word, uint64_t clock_ms);

// Words in NFC, each list sorted by bytes without duplicates; clock keys
// rebuilt around their first "/" (a clash keeps the larger clock).
DictionaryPayload dictionary_normal_form(const DictionaryPayload& payload);

// Format 2 of the normal form. Fails only for a text that is not UTF-8.
std::optional<SecretBytes> encode_dictionary_payload(const DictionaryPayload& payload);

// `format` is the record's kind byte (none for a record shorter than six
// bytes, which does not decode). Trailing bytes are ignored.
std::optional<DictionaryPayload> decode_dictionary_payload(std::optional<uint8_t> format, ByteView plaintext);

// Symmetric merge of two payloads in their normal forms: a word on one side
// only stays unless the other side's clock for it (its removal) is later;
// the merged clocks keep the later clock of every entry.
DictionaryPayload merge_dictionary_payloads(const DictionaryPayload& a, const DictionaryPayload& b);
// One list of that merge; writes the clocks it settles into `merged`.
std::vector<std::string> merge_dictionary_list(std::string_view list, const std::map<std::string, uint64_t>& a_clocks,
                                               const std::map<std::string, uint64_t>& b_clocks,
                                               const std::vector<std::string>& a, const std::vector<std::string>& b,
                                               std::map<std::string, uint64_t>& merged);

// 64 lowercase hex digits of SHA-256 over the encoding of the normal form:
// equal for payloads that differ only in order, duplicates or NFC forms.
std::string dictionary_content_hash(const DictionaryPayload& payload);

// Full Unicode lower-case mapping (not only ASCII).
std::string unicode_lower(std::string_view text);

}  // namespace zuvo::dictionary
