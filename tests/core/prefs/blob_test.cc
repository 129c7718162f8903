// The sealed preferences record, the document's defaults, copy, equality
// and classification table.
// GCC 12 reports the optional<string> members of a test document as maybe
// uninitialized (a false positive inside <optional>).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/document.h"
#include "protocol/aead.h"
#include "protocol/context_labels.h"

namespace zuvo::prefs {
namespace {

using namespace prefs_classification;

// Fills the key with 32 consecutive byte values from seed, modulo 256, so seed 1 gives 1 to 32 and
// two seeds differ in every byte. Each sealing test takes its own seed.
Key32 test_key(uint8_t seed) {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < 32; ++i) b[i] = uint8_t(seed + i);
  return Key32(std::span<const uint8_t, 32>(b));
}

// Sixteen consecutive bytes from 0xA0 + seed: seed 1 gives A1 to B0, seed 2 gives A2 to B1. Hashes
// of different seeds thus differ at every position.
AccountHash test_hash(uint8_t seed) {
  AccountHash h;
  for (size_t i = 0; i < 16; ++i) h.bytes[i] = uint8_t(0xA0 + seed + i);
  return h;
}

// A document whose canonical text is exactly `size` bytes (label padded).
Prefs prefs_of_size(size_t size) {
  // The label is set to an empty string before measuring, so that base already holds the cost of a
  // present label and its quotes. Each 'x' then adds exactly one byte, because it needs no escape.
  // size must be at least base: the subtraction is unsigned and would wrap to a huge length.
  Prefs p;
  p.label = "";
  const size_t base = encoded_prefs_len(p);
  p.label = std::string(size - base, 'x');
  return p;
}

TEST(PrefsDocument, DefaultsEqualThemselvesAndHoldNothing) {
  const Prefs d = default_prefs();
  EXPECT_TRUE(prefs_eq(d, d));
  EXPECT_TRUE(d.field_clocks.empty());
  EXPECT_TRUE(d.mcp_connections.empty());
  EXPECT_TRUE(d.saved_views.empty());
  EXPECT_FALSE(d.theme.has_value());
  for (bool b : {d.screen_capture_protection, d.show_note_timestamps, d.reminders_enabled, d.ribbon_visible,
                 d.reminder_show_text, d.show_task_marker, d.attachment_compression_enabled,
                 d.attachment_ocr_enabled, d.transcription_enabled})
    EXPECT_TRUE(b);
  for (bool b : {d.developer_mode, d.auto_tag_enabled, d.ai_enabled, d.folder_notes_enabled, d.home_open_on_start,
                 d.cli_enabled})
    EXPECT_FALSE(b);
}

TEST(PrefsDocument, EqualityTakesEveryFieldIntoAccount) {
  const Prefs base = default_prefs();
  // Each entry edits one part of a cloned default document. The first two assign an empty list and
  // still expect inequality, so an absent list and an empty one count as different values.
  std::vector<std::pair<std::string, std::function<void(Prefs&)>>> changes = {
      {"ribbon_items empty", [](Prefs& p) { p.ribbon_items = std::vector<std::string>{}; }},
      {"home_cards empty", [](Prefs& p) { p.home_cards = std::vector<HomeCard>{}; }},
      {"one clock", [](Prefs& p) { p.field_clocks["label"] = 1; }},
      {"provider key", [](Prefs& p) { p.ai_provider_key = "sk"; }},
      {"token", [](Prefs& p) { p.paired_extensions.push_back({"ext", "tok", false, std::nullopt}); }},
      {"opaque view", [](Prefs& p) { p.saved_views.unknown_views.push_back({"v", "{\"id\":\"v\"}"}); }},
      {"set order", [](Prefs& p) { p.spell_languages = {"b", "a"}; }},
  };
  for (auto& [name, change] : changes) {
    Prefs changed = clone_prefs(base);
    change(changed);
    EXPECT_FALSE(prefs_eq(base, changed)) << name;
    // The changed document must also equal its own clone, which fails if clone_prefs drops the
    // field that was just edited.
    EXPECT_TRUE(prefs_eq(changed, clone_prefs(changed))) << name;
  }
  // The members are the same and only their order differs. List order is part of equality, even
  // for a field that is merged as a set.
  Prefs a, b;
  a.spell_languages = {"a", "b"};
  b.spell_languages = {"b", "a"};
  EXPECT_FALSE(prefs_eq(a, b));
  // Only the token text differs here, so a comparison that stopped at the extension id would fail
  // this check.
  Prefs t1, t2;
  t1.paired_extensions.push_back({"ext", "tok1", false, 5});
  t2.paired_extensions.push_back({"ext", "tok2", false, 5});
  EXPECT_FALSE(prefs_eq(t1, t2));
}

TEST(PrefsClassification, TableHasOneRowPerKeyWithTheFixedClasses) {
  std::set<std::string_view> keys;
  std::map<std::string, int> counts;
  for (const auto& row : CLASSIFICATION) {
    // insert gives false in second for a key already seen, so a duplicated row is reported by its
    // name and not only through the total below.
    EXPECT_TRUE(keys.insert(row.key).second) << row.key;
    counts[std::string(key_class_name(row.klass))]++;
  }
  // The class counts that follow add up to this total: 48 + 19 + 3 + 2 + 6 + 6 + 1 = 85. A new key
  // therefore changes two numbers, the total and the count of its class.
  EXPECT_EQ(keys.size(), 85u);
  EXPECT_EQ(counts["DeviceLocal"], 48);
  EXPECT_EQ(counts["Shared(ScalarLww)"], 19);
  EXPECT_EQ(counts["Shared(SequenceLww)"], 3);
  EXPECT_EQ(counts["Shared(WholeValueLww)"], 2);
  EXPECT_EQ(counts["Shared(PerKeyMapMerge)"], 6);
  EXPECT_EQ(counts["Shared(SetUnion)"], 6);
  EXPECT_EQ(counts["MergeMetadata"], 1);
  EXPECT_EQ(CLASSIFICATION.front().key, "active_workspace");
  EXPECT_EQ(CLASSIFICATION.back().key, "view_order");

  for (auto k : {"favorites", "home_cards", "view_order"})
    EXPECT_EQ(find_row(k)->klass.strategy.kind, MergeStrategyKind::SequenceLww) << k;
  for (auto k : {"color_groups", "saved_views"})
    EXPECT_EQ(find_row(k)->klass.strategy.kind, MergeStrategyKind::WholeValueLww) << k;
  for (const auto& row : CLASSIFICATION) {
    if (row.key.starts_with("editor_") || row.key == "theme") {
      EXPECT_EQ(row.klass.kind, KeyClassKind::DeviceLocal) << row.key;
    }
    if (is_set_union(row.klass)) {
      // Set members are compared in folded form except for spell_languages, whose entries keep
      // their case: "en-US" and "en-us" are two members there.
      EXPECT_EQ(row.klass.strategy.folded, row.key != "spell_languages") << row.key;
    }
  }
  // Where removals_propagate is set, taking a member out leaves a clock for that member. The two
  // exclusion lists leave none, so a later addUnlessRemoved brings a removed folder back.
  EXPECT_TRUE(find_row("deliberate_folders")->klass.strategy.removals_propagate);
  EXPECT_FALSE(find_row("ai_excluded_folders")->klass.strategy.removals_propagate);
  EXPECT_FALSE(find_row("cli_excluded_folders")->klass.strategy.removals_propagate);
  EXPECT_EQ(find_row("opaque_saved_views"), nullptr);
}

TEST(PrefsSealedRecord, SealsAndOpensBothGenerations) {
  Key32 key = test_key(1);
  const AccountHash id = test_hash(1);
  Prefs p;
  p.label = "Work";
  p.ai_provider_key = "secret";
  p.field_clocks["label"] = 42;
  // The flag picks the record generation: true writes the magic ZUP5 and false writes ZUP1.
  // Everything after the magic has the same layout in both.
  for (bool current : {true, false}) {
    auto a = seal_prefs_blob(current, key.span(), id, p);
    auto b = seal_prefs_blob(current, key.span(), id, p);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);  // fresh nonce
    EXPECT_EQ(std::string(a->begin(), a->begin() + 4), current ? "ZUP5" : "ZUP1");
    EXPECT_EQ((*a)[4], 1);
    EXPECT_EQ((*a)[5], 0);
    // The header takes 34 bytes: 4 of magic, 1 of version, 1 reserved, 24 of nonce and 4 of length
    // at offset 30. The length field counts the ciphertext, which is the canonical JSON plus the
    // 32 bytes that sealing adds.
    const size_t n = write_prefs_canonical_json(p).size() + 32;
    EXPECT_EQ(a->size(), 34 + n);
    EXPECT_EQ(detail::read_u32be(a->data() + 30), n);
    auto opened = open_prefs_blob(key.span(), id, *a);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(prefs_eq(*opened, p));
    // open_prefs_blob works out the generation from the record, while open_prefs_record is told
    // which one to expect and refuses the other, even under the right key and account.
    auto known = open_prefs_record(current, key.span(), id, *b);
    ASSERT_TRUE(known);
    EXPECT_FALSE(open_prefs_record(!current, key.span(), id, *b));
  }
  EXPECT_EQ(blob_aad(BlobForm::V2, labels::kAadPrefs, id.span()).size(), 39u);
  EXPECT_EQ(blob_aad(BlobForm::V1, labels::kAadPrefs, id.span()).size(), 39u);
}

TEST(PrefsSealedRecord, OpenRefusesEachDamageWithItsReason) {
  Key32 key = test_key(2);
  const AccountHash id = test_hash(2);
  auto sealed = seal_prefs_blob(true, key.span(), id, default_prefs());
  ASSERT_TRUE(sealed);
  const Bytes good = *sealed;
  // Turns the outcome into one word, so that each damage can be compared with its error label. The
  // default account repeats test_hash(2) because a default argument cannot use the local id.
  auto reason = [&](const Bytes& record, const AccountHash& h = test_hash(2)) -> std::string {
    auto r = open_prefs_blob(key.span(), h, record);
    return r ? "ok" : std::string(prefs_blob_error_label(r.error()));
  };
  // Applies the damage to a fresh copy of the good record, so each case carries one fault and
  // cases do not add up.
  auto with = [&](std::function<void(Bytes&)> f) {
    Bytes b = good;
    f(b);
    return b;
  };
  // Overwrites the big-endian length at bytes 30 to 33 and leaves the ciphertext as it is.
  auto set_len = [](Bytes& b, uint32_t n) {
    b[30] = uint8_t(n >> 24);
    b[31] = uint8_t(n >> 16);
    b[32] = uint8_t(n >> 8);
    b[33] = uint8_t(n);
  };
  EXPECT_EQ(reason(good), "ok");
  // The record is intact here. The account hash is part of the authenticated data, so a record
  // opened for another account fails to decrypt.
  EXPECT_EQ(reason(good, test_hash(9)), "aead_fail");
  // Changing the 5 to a 1 gives the other valid magic, so the header checks pass and it is
  // decryption that refuses the swapped generation.
  EXPECT_EQ(reason(with([](Bytes& b) { b[3] = '1'; })), "aead_fail");
  EXPECT_EQ(reason(Bytes(good.begin(), good.begin() + 20)), "header_too_short");
  // Length is judged before the magic: 20 wrong bytes are too short, and only a record that can
  // hold the 34-byte header reaches the magic check.
  EXPECT_EQ(reason(Bytes(20, 'Q')), "header_too_short");
  EXPECT_EQ(reason(Bytes(40, 'Q')), "magic_mismatch");
  EXPECT_EQ(reason(Bytes{'Z', 'U'}), "header_too_short");
  EXPECT_EQ(reason(Bytes{}), "header_too_short");
  EXPECT_EQ(reason(with([](Bytes& b) { b[4] = 2; })), "protocol_version_mismatch");
  EXPECT_EQ(reason(with([](Bytes& b) { b[5] = 1; })), "reserved_byte_non_zero");
  // 65,568 is the cap of 65,536 plus the 32 bytes of sealing, the largest length allowed. It
  // passes the limit and fails because the record holds fewer bytes. One more is refused by the
  // limit itself.
  EXPECT_EQ(reason(with([&](Bytes& b) { set_len(b, 65'568); })), "ciphertext_truncated");
  EXPECT_EQ(reason(with([&](Bytes& b) { set_len(b, 65'569); })), "ciphertext_len_overflow");
  EXPECT_EQ(reason(with([](Bytes& b) { b.resize(b.size() - 1); })), "ciphertext_truncated");
  EXPECT_EQ(reason(with([](Bytes& b) { b.back() ^= 1; })), "aead_fail");
  // The length field marks where the ciphertext ends, so bytes after it are ignored and the record
  // still opens.
  EXPECT_EQ(reason(with([](Bytes& b) { b.push_back(7); b.push_back(8); })), "ok");

  // A well-sealed plaintext that is not a preferences document.
  const std::string junk = "{\"screen_capture_protection\":maybe}";
  Nonce24 nonce{};
  // seal_prefs_blob takes only a document, so the junk is sealed one level lower with the same
  // key, magic, account data and cap. Decryption then succeeds and the parser is the one to
  // refuse, as maybe is not a JSON value.
  auto bad = write_sealed_blob(key.span(), "ZUP5", 0, blob_aad(BlobForm::V2, labels::kAadPrefs, id.span()), 65'536,
                               ByteView(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()), nonce);
  ASSERT_TRUE(bad);
  EXPECT_EQ(reason(*bad), "plaintext_parse_failed");
}

TEST(PrefsSealedRecord, CapIsExactly65536EncodedBytes) {
  Key32 key = test_key(3);
  const AccountHash id = test_hash(3);
  const Prefs at_cap = prefs_of_size(65'536);
  ASSERT_EQ(encoded_prefs_len(at_cap), 65'536u);
  auto ok = seal_prefs_blob(true, key.span(), id, at_cap);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 34u + 65'536u + 32u);
  EXPECT_TRUE(open_prefs_blob(key.span(), id, *ok));
  // One byte over the cap is refused at sealing time. The other generation is used here, so the
  // two halves of the test show the same cap for both.
  auto over = seal_prefs_blob(false, key.span(), id, prefs_of_size(65'537));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), PrefsBlobError::CiphertextLenOverflow);
}

TEST(PrefsSealedRecord, RandomSourceFailureIsReported) {
  Key32 key = test_key(4);
  set_random_source_for_testing([](std::span<uint8_t>) { return false; });
  auto r = seal_prefs_blob(true, key.span(), test_hash(4), default_prefs());
  // The override is cleared before the assertion, because a failing ASSERT returns at once and
  // would leave the failing source in place for later tests.
  set_random_source_for_testing(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(prefs_blob_error_label(r.error()), "randomness_unavailable");
}

TEST(PrefsSealedRecord, EntryMeasures) {
  // Five characters, two quotes and a comma make 8.
  EXPECT_EQ(set_entry_encoded_len("work/"), 8u);       // "work/" and a comma
  EXPECT_EQ(set_entry_encoded_len("a\"b"), 7u);        // escaped quote
  // The second argument is the number of digits of the clock value: 5 + 2 for the quoted name, 13
  // digits, then a colon and a comma, 22 in all.
  EXPECT_EQ(clock_entry_encoded_len("label", 13), 7u + 13u + 2u);
  // NFC: e + combining acute is measured as the precomposed letter.
  EXPECT_EQ(set_entry_encoded_len("e\xCC\x81"), set_entry_encoded_len("\xC3\xA9"));
}

}  // namespace
}  // namespace zuvo::prefs
