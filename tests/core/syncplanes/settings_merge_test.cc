// The settings merges: preferences by field clocks, the personal dictionary
// by entry clocks. Worked cases, then properties over generated documents:
// the shared result does not depend on which side is local, merging a
// document with itself changes nothing, and a later removal beats an older
// addition.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <random>

#include "core/plugins/dictionary/payload.h"
#include "core/plugins/prefs/document.h"
#include "core/plugins/prefs/merge.h"
#include "core/plugins/prefs/view.h"

namespace zuvo::prefs {
namespace {

using dictionary::DictionaryPayload;

Prefs base() { return default_prefs(); }

TEST(PrefsMerge, TiesAreSettledByValueWhicheverSideIsLocal) {
  Prefs a = base(), b = base();
  a.show_task_marker = true;
  b.show_task_marker = false;
  a.daily_folder = "Daily";
  b.daily_folder = "Journal";
  a.field_clocks = {{"show_task_marker", 7}, {"daily_folder", 7}};
  b.field_clocks = a.field_clocks;
  for (const auto& [l, r] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    Prefs m = merge_prefs(*l, *r);
    EXPECT_TRUE(m.show_task_marker);
    EXPECT_EQ(m.daily_folder, "Journal");
    EXPECT_EQ(m.field_clocks.at("daily_folder"), 7u);
  }
  // A present value beats an absent one; without clocks no clock is written.
  Prefs c = base(), d = base();
  c.ai_provider_key = "sk-1";
  EXPECT_EQ(merge_prefs(d, c).ai_provider_key, "sk-1");
  EXPECT_FALSE(merge_prefs(d, c).field_clocks.contains("ai_provider_key"));
  // home_cards: an empty list beats an absent one at equal clocks.
  c.home_cards = std::vector<HomeCard>{};
  EXPECT_TRUE(merge_prefs(d, c).home_cards.has_value());
  EXPECT_TRUE(merge_prefs(c, d).home_cards.has_value());
}

TEST(PrefsMerge, NewerClockWinsAndAClearedProviderKeyStaysCleared) {
  Prefs a = base(), b = base();
  a.favorites = {"a", "b"};
  a.field_clocks["favorites"] = 5;
  b.favorites = {"b", "a"};
  b.field_clocks["favorites"] = 9;
  EXPECT_EQ(merge_prefs(a, b).favorites, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(merge_prefs(a, b).field_clocks.at("favorites"), 9u);

  // B set a key at 10; A cleared it later at 20: cleared on both sides.
  Prefs before = base();
  Prefs set_b = base();
  set_b.ai_provider_key = "sk-old";
  stamp_field_clocks(before, set_b, 10);
  Prefs cleared_a = set_b;
  cleared_a.ai_provider_key.reset();
  stamp_field_clocks(set_b, cleared_a, 20);
  EXPECT_FALSE(merge_prefs(set_b, cleared_a).ai_provider_key);
  EXPECT_FALSE(merge_prefs(cleared_a, set_b).ai_provider_key);
}

TEST(PrefsMerge, MapMembersAndSetElementsFollowTheirOwnClocks) {
  Prefs a = base(), b = base();
  // A member removed locally at 20 while the remote still holds it at 12.
  b.folder_icons = {{"x", "star"}};
  a.field_clocks["folder_icons/x"] = 20;
  b.field_clocks["folder_icons/x"] = 12;
  Prefs m = merge_prefs(a, b);
  EXPECT_TRUE(m.folder_icons.empty());
  EXPECT_EQ(m.field_clocks.at("folder_icons/x"), 20u);
  b.field_clocks["folder_icons/x"] = 20;
  EXPECT_EQ(merge_prefs(a, b).folder_icons.at("x"), "star");
  // A member neither side holds loses its clock.
  a.field_clocks["folder_icons/gone"] = 3;
  EXPECT_FALSE(merge_prefs(a, b).field_clocks.contains("folder_icons/gone"));

  // Propagating set: removed at 30 beats held at 25; re-added at 31 stays;
  // a tie keeps it.
  Prefs l = base(), r = base();
  r.archived_folders = {"Old"};
  l.field_clocks["archived_folders/old/"] = 30;
  r.field_clocks["archived_folders/old/"] = 25;
  EXPECT_TRUE(merge_prefs(l, r).archived_folders.empty());
  EXPECT_EQ(merge_prefs(l, r).field_clocks.at("archived_folders/old/"), 30u);
  r.field_clocks["archived_folders/old/"] = 31;
  EXPECT_EQ(merge_prefs(l, r).archived_folders, (std::vector<std::string>{"Old"}));
  r.field_clocks["archived_folders/old/"] = 30;
  EXPECT_EQ(merge_prefs(l, r).archived_folders, (std::vector<std::string>{"Old"}));
  // Removal clocks of elements neither side holds travel on.
  l.field_clocks["archived_folders/elsewhere/"] = 4;
  EXPECT_EQ(merge_prefs(l, r).field_clocks.at("archived_folders/elsewhere/"), 4u);

  // Folded identity: one element, the smaller text.
  Prefs f = base(), g = base();
  f.archived_folders = {"Projects/Work"};
  g.archived_folders = {"Projects//Work/"};
  EXPECT_EQ(merge_prefs(f, g).archived_folders, (std::vector<std::string>{"Projects//Work/"}));
  // spell_languages is not folded.
  f.spell_languages = {"en"};
  g.spell_languages = {"EN"};
  EXPECT_EQ(merge_prefs(f, g).spell_languages, (std::vector<std::string>{"EN", "en"}));
}

TEST(PrefsMerge, ExcludedFoldersArePlainUnionsAndDeviceLocalKeysStayLocal) {
  Prefs a = base(), b = base();
  a.ai_excluded_folders = {"Private", "Shared"};
  b.ai_excluded_folders = {"Shared"};  // B removed "Private"
  b.field_clocks["ai_excluded_folders/private/"] = 99;
  a.cli_excluded_folders = {"x"};
  Prefs m = merge_prefs(b, a);
  EXPECT_EQ(m.ai_excluded_folders, (std::vector<std::string>{"Private", "Shared"}));
  EXPECT_EQ(m.cli_excluded_folders, (std::vector<std::string>{"x"}));
  for (const auto& [k, v] : m.field_clocks) EXPECT_FALSE(k.starts_with("ai_excluded_folders")) << k;

  a.theme = ThemeChoice::Dark;
  a.keymap = {{"save", {"Ctrl+S"}}};
  a.last_backup_at = 5;
  b.theme = ThemeChoice::Light;
  Prefs local_b = merge_prefs(b, a);
  EXPECT_EQ(local_b.theme, ThemeChoice::Light);
  EXPECT_TRUE(local_b.keymap.empty());
  EXPECT_FALSE(local_b.last_backup_at);
  // Clocks under device-local keys or the bare key of a set do not survive.
  a.field_clocks["theme"] = 4;
  a.field_clocks["archived_folders"] = 4;
  Prefs again = merge_prefs(a, a);
  EXPECT_FALSE(again.field_clocks.contains("theme"));
  EXPECT_FALSE(again.field_clocks.contains("archived_folders"));
}

// ---- generated documents

struct Gen {
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed) : rng(seed) {}
  uint64_t below(uint64_t n) { return rng() % n; }
  bool coin() { return below(2) == 0; }
  std::string word() {
    static const char* words[] = {"a", "b", "Work", "work", "Projects/Work", "Projects//Work/", "Z", "é"};
    return words[below(8)];
  }
  std::optional<std::string> maybe_word() { return coin() ? std::optional<std::string>(word()) : std::nullopt; }
  uint64_t clock() { return below(4) * 10; }  // 0 means none; collisions on purpose
  std::vector<std::string> words() {
    std::vector<std::string> out;
    for (uint64_t i = below(4); i > 0; --i) out.push_back(word());
    return out;
  }

  Prefs prefs() {
    Prefs p = default_prefs();
    p.date_format = maybe_word();
    p.daily_folder = maybe_word();
    p.ai_provider_key = maybe_word();
    p.show_task_marker = coin();
    p.archive_disabled = coin() ? std::optional<bool>(coin()) : std::nullopt;
    p.favorites = words();
    p.archived_folders = words();
    p.ai_excluded_folders = words();
    p.spell_languages = words();
    for (uint64_t i = below(3); i > 0; --i) p.folder_icons[word()] = word();
    for (uint64_t i = below(3); i > 0; --i) p.item_order[word()] = words();
    for (const char* k : {"date_format", "daily_folder", "ai_provider_key", "show_task_marker", "archive_disabled",
                          "favorites"})
      if (uint64_t c = clock()) p.field_clocks[k] = c;
    for (const char* k : {"archived_folders/", "folder_icons/", "item_order/", "spell_languages/"})
      for (uint64_t i = below(3); i > 0; --i)
        if (uint64_t c = clock()) p.field_clocks[std::string(k) + word() + (k[0] == 'a' ? "/" : "")] = c;
    p.theme = coin() ? ThemeChoice::Dark : ThemeChoice::Light;
    p.editor_vim_mode = coin();
    return p;
  }
};

// Shared values and clocks, the provider key included.
std::string shared_view(const Prefs& p) {
  Bytes b = shared_subset_bytes(p);
  return std::string(b.begin(), b.end()) + "|" + p.ai_provider_key.value_or("<none>").str();
}

Prefs without_clocks(Prefs p) {
  p.field_clocks.clear();
  return p;
}

TEST(PrefsMerge, GeneratedDocumentsMergeTheSameWayOnBothDevices) {
  Gen g(20261219);
  for (int i = 0; i < 400; ++i) {
    const Prefs l = g.prefs(), r = g.prefs();
    const Prefs lr = merge_prefs(l, r), rl = merge_prefs(r, l);
    // The generated texts never tie by comparison text while differing.
    ASSERT_EQ(shared_view(lr), shared_view(rl)) << i;
    EXPECT_EQ(lr.theme, l.theme);
    EXPECT_EQ(rl.theme, r.theme);
    EXPECT_EQ(lr.editor_vim_mode, l.editor_vim_mode);
    // Merging with itself keeps every value (clocks only lose the entries
    // of map members neither side holds), and is then stable; merging again
    // with either input changes nothing more.
    const Prefs twice = merge_prefs(lr, lr);
    EXPECT_TRUE(prefs_eq(without_clocks(twice), without_clocks(lr))) << i;
    EXPECT_TRUE(prefs_eq(merge_prefs(twice, twice), twice)) << i;
    EXPECT_EQ(shared_view(without_clocks(merge_prefs(lr, r))), shared_view(without_clocks(lr))) << i;
    EXPECT_EQ(shared_view(without_clocks(merge_prefs(l, lr))), shared_view(without_clocks(lr))) << i;
    const Prefs self = merge_prefs(l, l);
    EXPECT_EQ(self.date_format, l.date_format);
    EXPECT_EQ(self.favorites, l.favorites);
    EXPECT_EQ(self.folder_icons, l.folder_icons);
  }
}

TEST(PrefsMerge, GeneratedRemovalsBeatOlderAdditions) {
  Gen g(7);
  for (int i = 0; i < 200; ++i) {
    Prefs l = g.prefs(), r = g.prefs();
    const std::string folder = "Removed" + std::to_string(i);
    const std::string key = "archived_folders/removed" + std::to_string(i) + "/";
    const uint64_t added = 1 + g.below(100), removed = added + 1 + g.below(100);
    l.archived_folders.push_back(folder);
    l.field_clocks[key] = added;
    r.field_clocks[key] = removed;
    for (const Prefs& m : {merge_prefs(l, r), merge_prefs(r, l)}) {
      EXPECT_EQ(std::count(m.archived_folders.begin(), m.archived_folders.end(), folder), 0) << i;
      EXPECT_EQ(m.field_clocks.at(key), removed);
    }
  }
}

}  // namespace
}  // namespace zuvo::prefs

namespace zuvo::dictionary {
namespace {

DictionaryPayload payload(std::vector<std::string> personal, std::map<std::string, uint64_t> clocks,
                          std::vector<std::string> ignore = {}) {
  DictionaryPayload p;
  p.personal_words = std::move(personal);
  p.ignore_words = std::move(ignore);
  p.entry_clocks = std::move(clocks);
  return p;
}

TEST(DictionaryMerge, AdditionsAndRemovalsBothSurvive) {
  const DictionaryPayload a = payload({"alpha"}, {{"personal_words/alpha", 100}});
  const DictionaryPayload removed = payload({}, {{"personal_words/alpha", 200}});
  const DictionaryPayload readded = payload({"alpha"}, {{"personal_words/alpha", 300}});
  const DictionaryPayload tie = payload({}, {{"personal_words/alpha", 100}});
  const DictionaryPayload v1 = payload({"alpha", "beta"}, {});

  EXPECT_EQ(merge_dictionary_payloads(a, DictionaryPayload{}).personal_words, (std::vector<std::string>{"alpha"}));
  DictionaryPayload gone = merge_dictionary_payloads(a, removed);
  EXPECT_TRUE(gone.personal_words.empty());
  EXPECT_EQ(gone.entry_clocks.at("personal_words/alpha"), 200u);
  EXPECT_TRUE(merge_dictionary_payloads(gone, a).personal_words.empty());
  EXPECT_EQ(merge_dictionary_payloads(gone, readded).personal_words, (std::vector<std::string>{"alpha"}));
  EXPECT_EQ(merge_dictionary_payloads(a, tie).personal_words, (std::vector<std::string>{"alpha"}));
  // A format-1 side (no clocks) loses the words the other side removed.
  EXPECT_EQ(merge_dictionary_payloads(v1, removed).personal_words, (std::vector<std::string>{"beta"}));
  // Two NFC-equal spellings are one entry.
  const DictionaryPayload nfc = payload({"e\xCC\x81t\xC3\xA9"}, {{"personal_words/e\xCC\x81t\xC3\xA9", 5}});
  const DictionaryPayload pre = payload({"\xC3\xA9t\xC3\xA9"}, {{"personal_words/\xC3\xA9t\xC3\xA9", 9}});
  DictionaryPayload one = merge_dictionary_payloads(nfc, pre);
  EXPECT_EQ(one.personal_words, (std::vector<std::string>{"\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(one.entry_clocks.at("personal_words/\xC3\xA9t\xC3\xA9"), 9u);
}

TEST(DictionaryMerge, GeneratedPayloadsMergeSymmetricallyAndIdempotently) {
  std::mt19937_64 rng(42);
  auto below = [&](uint64_t n) { return rng() % n; };
  static const char* words[] = {"a", "b", "c", "B", "e\xCC\x81", "\xC3\xA9"};
  auto gen = [&] {
    DictionaryPayload p;
    for (uint64_t i = below(5); i > 0; --i) p.personal_words.push_back(words[below(6)]);
    for (uint64_t i = below(3); i > 0; --i) p.ignore_words.push_back(words[below(6)]);
    for (uint64_t i = below(5); i > 0; --i)
      p.entry_clocks[std::string(below(2) ? "personal_words/" : "ignore_words/") + words[below(6)]] = below(4) * 10;
    return p;
  };
  for (int i = 0; i < 500; ++i) {
    const DictionaryPayload a = gen(), b = gen();
    const DictionaryPayload ab = merge_dictionary_payloads(a, b);
    ASSERT_EQ(ab, merge_dictionary_payloads(b, a)) << i;
    EXPECT_EQ(merge_dictionary_payloads(a, a), dictionary_normal_form(a)) << i;
    EXPECT_EQ(merge_dictionary_payloads(ab, a), ab) << i;
    EXPECT_EQ(dictionary_content_hash(ab), dictionary_content_hash(merge_dictionary_payloads(b, a)));
    // A removal stamped after the addition wins on both sides.
    DictionaryPayload added = a, removal = b;
    added.personal_words.push_back("fresh");
    added.entry_clocks["personal_words/fresh"] = 50;
    removal.entry_clocks["personal_words/fresh"] = 51;
    for (const auto& m : {merge_dictionary_payloads(added, removal), merge_dictionary_payloads(removal, added)})
      EXPECT_EQ(std::count(m.personal_words.begin(), m.personal_words.end(), "fresh"), 0) << i;
  }
}

TEST(DictionaryPayloadForms, ContentHashIgnoresOrderDuplicatesAndForms) {
  const DictionaryPayload sorted = payload({"alpha", "beta"}, {{"personal_words/beta", 3}});
  const DictionaryPayload shuffled = payload({"beta", "alpha", "beta"}, {{"personal_words/beta", 3}});
  EXPECT_EQ(dictionary_content_hash(sorted), dictionary_content_hash(shuffled));
  EXPECT_EQ(dictionary_content_hash(sorted).size(), 64u);
  EXPECT_NE(dictionary_content_hash(sorted), dictionary_content_hash(payload({"alpha"}, {})));
  EXPECT_EQ(dictionary_normal_form(shuffled).personal_words, (std::vector<std::string>{"alpha", "beta"}));

  // Format 1 takes 00 00, format 2 needs the empty clock map too.
  const Bytes two = {0, 0}, three = {0, 0, 0}, one = {1};
  EXPECT_TRUE(decode_dictionary_payload(1, two));
  EXPECT_FALSE(decode_dictionary_payload(2, two));
  EXPECT_TRUE(decode_dictionary_payload(2, three));
  EXPECT_FALSE(decode_dictionary_payload(1, one));
  EXPECT_FALSE(decode_dictionary_payload(2, one));
  EXPECT_FALSE(decode_dictionary_payload(3, three));
  EXPECT_FALSE(decode_dictionary_payload(std::nullopt, three));
  // A ten-byte clock ending in 02 does not fit; a repeated key keeps the later value.
  Bytes big = {0, 0, 1, 1, 'k', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02};
  EXPECT_FALSE(decode_dictionary_payload(2, big));
  const Bytes twice = {0, 0, 2, 1, 'k', 9, 1, 'k', 4};
  auto p = decode_dictionary_payload(2, twice);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->entry_clocks.at("k"), 4u);
  const Bytes bad_utf8 = {1, 1, 0xff, 0, 0};
  EXPECT_FALSE(decode_dictionary_payload(2, bad_utf8));
}

}  // namespace
}  // namespace zuvo::dictionary
