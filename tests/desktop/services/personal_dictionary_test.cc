// Tests of the personal dictionary plaintext and merge.
#include <gtest/gtest.h>

#include <string>

#include "desktop/services/personal_dictionary.h"

using namespace zuvo;
using namespace zuvo::desktop;

namespace {

// Builds expected and damaged plaintexts byte by byte, so that encoder and decoder are each held
// against fixed bytes and not merely against each other. A payload is a list of personal words, a
// list of ignored words and, in format 2, a map of clocks, each led by its count. The tests follow
// that plaintext through normal form, encoding, decoding and merging. Normal form is what makes
// equal content give equal bytes, whatever the order or spelling in which words were added.
Bytes bytes_of(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(uint8_t(x));
  return b;
}

// The length goes in as a single byte, which is enough for the texts here; the longest, such as
// "personal_words/a", has 16 bytes.
void append_text(Bytes& b, std::string_view s) {
  b.push_back(uint8_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

}  // namespace

TEST(ServicesDictionaryPayload, EncodesTheKnownBytesOfFormatTwo) {
  DictionaryPayload p;
  // "b" is added before "a" so that the sorted order in the expected bytes has to come from the
  // encoder.
  add_personal_word(p, "b", 300);
  add_personal_word(p, "a", 1);
  auto enc = encode_dictionary_payload(p);
  ASSERT_TRUE(enc);
  Bytes want = bytes_of({2});
  append_text(want, "a");
  append_text(want, "b");
  want.push_back(0);  // no ignored words
  // The clock map has two entries, each a "list/word" key followed by its number.
  want.push_back(2);
  append_text(want, "personal_words/a");
  want.push_back(1);
  append_text(want, "personal_words/b");
  // Seven bits per byte, lowest group first, with the high bit set while more follow: 300 is 2 ×
  // 128 + 44, so 44 + 128 = 0xac comes first and then 2.
  want.push_back(0xac);  // 300 = 0b10_0101100
  want.push_back(0x02);
  EXPECT_EQ(Bytes(enc->view().begin(), enc->view().end()), want);
}

TEST(ServicesDictionaryPayload, NormalFormRoundTripsSortedByBytes) {
  DictionaryPayload p;
  add_personal_word(p, "zebra", 5);
  add_personal_word(p, "Zebra", 6);
  add_personal_word(p, "zebra", 9);  // added twice: stored once, later clock
  add_ignore_word(p, "zebra", 7);    // the same word in the other list is its own entry
  auto enc = encode_dictionary_payload(p);
  ASSERT_TRUE(enc);
  auto back = decode_dictionary_payload(kDictionaryPayloadV2, enc->view());
  ASSERT_TRUE(back);
  // Order is by byte value, not by alphabet: 'Z' is 0x5a and 'z' is 0x7a.
  EXPECT_EQ(back->personal_words, (std::vector<std::string>{"Zebra", "zebra"}));
  EXPECT_EQ(back->ignore_words, (std::vector<std::string>{"zebra"}));
  EXPECT_EQ(back->entry_clocks, (std::map<std::string, uint64_t>{
                                    {"ignore_words/zebra", 7}, {"personal_words/Zebra", 6}, {"personal_words/zebra", 9}}));
  // Encoding the normal form again gives the same bytes.
  auto again = encode_dictionary_payload(*back);
  ASSERT_TRUE(again);
  // Encoding has to be stable, or the same dictionary would give different plaintexts after each
  // round trip.
  EXPECT_TRUE(*again == *enc);
}

TEST(ServicesDictionaryPayload, DecomposedAndPrecomposedWordsAreOneEntry) {
  DictionaryPayload p;
  add_personal_word(p, "caf\xC3\xA9", 1);   // é precomposed
  add_personal_word(p, "cafe\xCC\x81", 2);  // e + combining acute
  auto n = dictionary_normal_form(p);
  // Both spellings are brought to the precomposed form before duplicates are dropped. The clocks
  // meet under one key and the later one, 2, stays.
  EXPECT_EQ(n.personal_words, (std::vector<std::string>{"caf\xC3\xA9"}));
  EXPECT_EQ(n.entry_clocks, (std::map<std::string, uint64_t>{{"personal_words/caf\xC3\xA9", 2}}));
}

TEST(ServicesDictionaryPayload, ClockKeysAreRebuiltAroundTheirFirstSlash) {
  DictionaryPayload p;
  // Only the first slash parts list from word, so the word here is "and/or".
  p.entry_clocks["personal_words/and/or"] = 4;
  p.entry_clocks["personal_words/cafe\xCC\x81/x"] = 5;
  // After normalisation this key equals the one above it, and the larger clock, 5, wins although
  // this entry has 3.
  p.entry_clocks["personal_words/caf\xC3\xA9/x"] = 3;
  p.entry_clocks["noslash"] = 8;
  auto n = dictionary_normal_form(p);
  // The payload has no words at all, yet the clocks stay: normal form does not drop a clock for
  // lack of its word. A key without a slash is kept as it is.
  EXPECT_EQ(n.entry_clocks, (std::map<std::string, uint64_t>{{"noslash", 8},
                                                             {"personal_words/and/or", 4},
                                                             {"personal_words/caf\xC3\xA9/x", 5}}));
  EXPECT_EQ(dictionary_entry_key("personal_words", "colour"), "personal_words/colour");
}

TEST(ServicesDictionaryPayload, FormatOneHasNoClocksAndTrailingBytesAreIgnored) {
  Bytes b = bytes_of({1});
  append_text(b, "colour");
  b.push_back(1);
  append_text(b, "teh");
  b.push_back(0x7f);  // trailing garbage
  auto v1 = decode_dictionary_payload(kDictionaryPayloadV1, b);
  // The byte after the second list does not make decoding fail in format 1.
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->personal_words, (std::vector<std::string>{"colour"}));
  EXPECT_EQ(v1->ignore_words, (std::vector<std::string>{"teh"}));
  EXPECT_TRUE(v1->entry_clocks.empty());
  // The same bytes as format 2 lack a well-formed map: 0x7f entries.
  EXPECT_FALSE(decode_dictionary_payload(kDictionaryPayloadV2, b));
}

TEST(ServicesDictionaryPayload, RefusesWhatDoesNotParse) {
  // No personal words, no ignored words, one clock entry.
  Bytes max_clock = bytes_of({0, 0, 1});
  append_text(max_clock, "k");
  // Nine bytes of seven bits carry 63 bits, so the tenth may add only the last one. Its largest
  // valid value is 1.
  for (int i = 0; i < 9; ++i) max_clock.push_back(0xff);
  max_clock.push_back(0x01);  // 2^64 - 1 in ten bytes
  auto ok = decode_dictionary_payload(kDictionaryPayloadV2, max_clock);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->entry_clocks.at("k"), UINT64_MAX);

  // Repeats the valid prefix up to the ninth clock byte, so each case differs from the accepted
  // one only in its tail.
  auto clock_of = [](std::initializer_list<int> tail) {
    Bytes b = bytes_of({0, 0, 1});
    append_text(b, "k");
    for (int i = 0; i < 9; ++i) b.push_back(0xff);
    for (int x : tail) b.push_back(uint8_t(x));
    return b;
  };
  // A 2 in the tenth byte would set bit 64, beyond a 64-bit integer.
  Bytes tenth_too_big = clock_of({0x02});
  // The high bit of 0x81 asks for an eleventh byte. The number is refused for its length, though
  // that byte adds nothing.
  Bytes eleven = clock_of({0x81, 0x00});
  // 0xc3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  Bytes bad_utf8 = bytes_of({1, 2, 0xc3, 0x28, 0});
  // The text claims five bytes and two are left.
  Bytes cut_text = bytes_of({1, 5, 'a', 'b'});
  Bytes cut_count = bytes_of({1});
  // Decodes to a count of 33554431 with no items behind it.
  Bytes huge_count = bytes_of({0xff, 0xff, 0xff, 0x0f});
  struct Case {
    const char* name;
    // Empty when a record carries no format number, which is refused rather than read as some
    // default format.
    std::optional<uint8_t> format;
    Bytes bytes;
  } cases[] = {
      {"tenth byte above 1", 2, tenth_too_big},
      {"eleven-byte integer", 2, eleven},
      {"text not UTF-8", 2, bad_utf8},
      {"text cut short", 2, cut_text},
      {"list cut short", 1, cut_count},
      {"count beyond the end", 2, huge_count},
      {"unknown format", 3, bytes_of({0, 0, 0})},
      {"no format byte", std::nullopt, bytes_of({0, 0, 0})},
      {"empty plaintext", 2, Bytes{}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_dictionary_payload(c.format, c.bytes)) << c.name;
}

TEST(ServicesDictionaryPayload, MergeKeepsEveryWordAndTheLaterClock) {
  DictionaryPayload stored, mem;
  add_personal_word(stored, "alpha", 10);
  add_personal_word(stored, "beta", 50);
  add_personal_word(mem, "beta", 20);
  add_ignore_word(mem, "gamma", 30);
  // "beta" has 50 in the stored payload and 20 in the other, and 50 wins: the clock decides, not
  // the argument position. Words found on one side only are kept.
  auto m = merge_dictionary_payloads(stored, mem);
  EXPECT_EQ(m.personal_words, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(m.ignore_words, (std::vector<std::string>{"gamma"}));
  EXPECT_EQ(m.entry_clocks, (std::map<std::string, uint64_t>{
                                {"ignore_words/gamma", 30}, {"personal_words/alpha", 10}, {"personal_words/beta", 50}}));
  // An empty result is possible only when both sides are empty; the dictionary store removes its
  // file in that case.
  EXPECT_TRUE(merge_dictionary_payloads(DictionaryPayload{}, DictionaryPayload{}).empty());
}

TEST(ServicesDictionaryPayload, LowerCasingIsTheFullUnicodeMapping) {
  EXPECT_EQ(unicode_lower("COLOUR"), "colour");
  // The literal is split because a hex escape takes in every hex digit that follows, and the C of
  // "COLE" is one.
  EXPECT_EQ(unicode_lower("\xC3\x89" "COLE"), "\xC3\xA9" "cole");       // ÉCOLE
  EXPECT_EQ(unicode_lower("\xCE\xA3\xCE\x9F\xCE\xA6"), "\xCF\x83\xCE\xBF\xCF\x86");  // ΣΟΦ (no final-sigma context)
  // One character becomes two code points and two bytes become three, so the result can be longer
  // than the input.
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");                    // İ -> i + combining dot
}
