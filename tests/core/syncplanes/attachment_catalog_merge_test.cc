// The attachment catalog merge: the listed cases, then properties over
// generated catalogs (order does not matter except in full ties, a merge
// with itself changes nothing, a newer deletion beats an older addition).
#include <gtest/gtest.h>

#include <random>

#include "core/plugins/sync/planes/attachment_merge.h"

namespace zuvo::sync {
namespace {

// Content type and size are fixed, so only the arguments can decide between two entries.
CatalogEntry live(uint64_t version, std::string filename, uint64_t created_at = 100,
                  std::optional<uint64_t> updated_at = std::nullopt) {
  CatalogEntry e;
  e.content_type = "image/png";
  e.created_at = created_at;
  e.updated_at = updated_at;
  e.filename = std::move(filename);
  e.size = 10;
  e.version = version;
  return e;
}
// Starts from live, so a deletion carries created_at 100 and no updated_at.
CatalogEntry gone(uint64_t version, uint64_t deleted_at, std::string filename = "a.png") {
  CatalogEntry e = live(version, std::move(filename));
  e.deleted_at = deleted_at;
  return e;
}

const std::string kId = std::string(64, 'a');

TEST(AttachmentCatalogMerge, ListedCases) {
  struct Case {
    const char* what;
    std::optional<CatalogEntry> local, remote;
    CatalogEntry expected;
  };
  // At equal versions a deletion wins even against later times and a greater name: gone(4, 50)
  // beats an entry changed at 950. The change time is the later of created_at and updated_at, so
  // 100 updated at 200 counts as 200 and loses to one created at 300. Only after that do the names
  // decide.
  const std::vector<Case> cases = {
      {"only on the server", std::nullopt, live(1, "r.png"), live(1, "r.png")},
      {"only here", live(1, "l.png"), std::nullopt, live(1, "l.png")},
      {"renamed remotely at a higher version revives", gone(2, 50), live(3, "new.png"), live(3, "new.png")},
      {"same version, deleted here", gone(4, 50), live(4, "zzz.png", 900, 950), gone(4, 50)},
      {"same version, deleted there", live(4, "zzz.png", 900, 950), gone(4, 50), gone(4, 50)},
      {"both deleted: the later deletion", gone(2, 70), gone(2, 90), gone(2, 90)},
      {"both deleted: the later deletion, other side", gone(2, 90), gone(2, 70), gone(2, 90)},
      {"change time: created 300 beats updated 200", live(1, "a.png", 100, 200), live(1, "a.png", 300),
       live(1, "a.png", 300)},
      {"change time, other side", live(1, "a.png", 300), live(1, "a.png", 100, 200), live(1, "a.png", 300)},
      {"names differing in their first letter", live(1, "apple.png"), live(1, "bpple.png"), live(1, "bpple.png")},
      {"a prefix is the smaller", live(1, "ab.png.x"), live(1, "ab.png"), live(1, "ab.png.x")},
      {"identical", live(1, "same.png"), live(1, "same.png"), live(1, "same.png")},
  };
  for (const auto& c : cases) {
    AttachmentCatalog l, r;
    // An absent side leaves the id out of its catalog, which is not the same as holding an empty
    // entry.
    if (c.local) l[kId] = *c.local;
    if (c.remote) r[kId] = *c.remote;
    AttachmentCatalog m = merge_attachment_catalogs(l, r);
    ASSERT_EQ(m.size(), 1u) << c.what;
    EXPECT_EQ(m.begin()->second, c.expected) << c.what;
  }
  AttachmentCatalog one = {{kId, live(1, "x")}, {std::string(64, 'b'), gone(1, 5)}};
  EXPECT_EQ(merge_attachment_catalogs(one, {}), one);
  EXPECT_EQ(merge_attachment_catalogs({}, one), one);
  EXPECT_TRUE(merge_attachment_catalogs({}, {}).empty());
}

TEST(AttachmentCatalogMerge, BytesAboveSevenBitOrderAfterAscii) {
  // Names are compared as bytes, not as signed chars.
  AttachmentCatalog l = {{kId, live(1, "z.png")}};
  // The first byte 0xc3 is 195 unsigned and beats 'z' at 122. As a signed char it would be -61 and
  // lose.
  AttachmentCatalog r = {{kId, live(1, "\xc3\xa9.png")}};
  EXPECT_EQ(merge_attachment_catalogs(l, r)[kId].filename, "\xc3\xa9.png");
  EXPECT_EQ(merge_attachment_catalogs(r, l)[kId].filename, "\xc3\xa9.png");
}

// Small domains, so that equal fields are frequent.
CatalogEntry generated(std::mt19937_64& rng) {
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  CatalogEntry e;
  e.version = pick(3);
  // A deletion time of 0 is possible and still counts as deleted.
  if (pick(3) == 0) e.deleted_at = pick(3);
  if (pick(2) == 0) e.updated_at = pick(4);
  e.created_at = pick(4);
  e.filename = std::string(1, static_cast<char>('a' + pick(2)));
  e.folder = pick(2) ? "" : "f/";
  e.content_type = pick(2) ? "text/plain" : "image/png";
  e.size = pick(2);
  e.chat = pick(4) == 0;
  return e;
}
AttachmentCatalog generated_catalog(std::mt19937_64& rng) {
  AttachmentCatalog c;
  const size_t n = std::uniform_int_distribution<size_t>(0, 6)(rng);
  for (size_t i = 0; i < n; ++i) {
    // Ids differ only in their last digit, 0 to 7, so two catalogs of up to six entries often
    // overlap. A repeated id overwrites the earlier entry.
    std::string id(64, '0');
    id[63] = static_cast<char>('0' + std::uniform_int_distribution<int>(0, 7)(rng));
    c[id] = generated(rng);
  }
  return c;
}

TEST(AttachmentCatalogMerge, PropertiesOverGeneratedCatalogs) {
  std::mt19937_64 rng(20261219);
  size_t ties = 0;
  for (int round = 0; round < 4000; ++round) {
    const AttachmentCatalog l = generated_catalog(rng);
    AttachmentCatalog shared = generated_catalog(rng);
    // Some entries the other side holds unchanged, so full ties occur.
    for (const auto& [id, e] : l)
      if (rng() % 4 == 0) shared[id] = e;
    const AttachmentCatalog r = shared;
    const AttachmentCatalog lr = merge_attachment_catalogs(l, r), rl = merge_attachment_catalogs(r, l);
    EXPECT_EQ(merge_attachment_catalogs(l, l), l);
    // The ids are the union; every entry comes from one of the sides.
    for (const auto& [id, e] : lr) {
      auto a = l.find(id), b = r.find(id);
      ASSERT_TRUE(a != l.end() || b != r.end());
      EXPECT_TRUE((a != l.end() && a->second == e) || (b != r.end() && b->second == e));
    }
    EXPECT_EQ(lr.size(), rl.size());
    for (const auto& [id, e] : lr) {
      auto a = l.find(id), b = r.find(id);
      // A tie means that neither entry beats the other under the merge's own comparison. Each
      // merge then keeps the entry of its first argument, so lr takes the one from l and rl the
      // one from r; without a tie both must agree.
      const bool tie = a != l.end() && b != r.end() && !catalog_entry_beats(a->second, b->second) &&
                       !catalog_entry_beats(b->second, a->second);
      if (tie) {
        ++ties;
        EXPECT_EQ(e, a->second) << "a full tie keeps the local entry";
        EXPECT_EQ(rl.at(id), b->second);
      } else {
        EXPECT_EQ(e, rl.at(id)) << id;
      }
    }
    // Merging again with either side adds nothing.
    EXPECT_EQ(merge_attachment_catalogs(lr, r), lr);
  }
  // Guards the test itself, since without a single tie the branch above would pass untried.
  EXPECT_GT(ties, 0u) << "the generator never made a full tie";
}

TEST(AttachmentCatalogMerge, ADeletionAtAHigherVersionBeatsAnOlderAddition) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 2000; ++round) {
    CatalogEntry added = generated(rng);
    // Makes this side live whatever the generator drew, and the lines below make the other side
    // deleted.
    added.deleted_at.reset();
    CatalogEntry removed = generated(rng);
    if (!removed.deleted_at) removed.deleted_at = 1;
    // Puts the higher version on the deletion: 0 against 2 becomes 2 against 0. Equal versions are
    // left as they are, so the deletion has to win those as well.
    if (removed.version < added.version) std::swap(removed.version, added.version);
    AttachmentCatalog a = {{kId, added}}, d = {{kId, removed}};
    // The whole entry is compared, so the deletion must come through with its own fields and
    // nothing mixed in from the addition.
    EXPECT_EQ(merge_attachment_catalogs(a, d).at(kId), removed);
    EXPECT_EQ(merge_attachment_catalogs(d, a).at(kId), removed);
  }
}

}  // namespace
}  // namespace zuvo::sync
